// Formatted UCS-2 text, after the usual firmware conventions: hexadecimal
// digits are upper case, 's' takes a UCS-2 string, and a plain 'x' reads a
// 32-bit argument.
//
// Format syntax: '%' [flags] [width] [size] conversion.
//   flags       '0' zero fill (numbers only)
//   width       decimal digits: the minimum field width; shorter fields are
//               padded before the value, with zeros for a zero-filled number
//               and with spaces otherwise
//   size        'l' or 'L': the integer argument is 64 bits (else 32 bits)
//   conversion  'x'  unsigned hexadecimal, digits "0123456789ABCDEF"
//               'X'  the same with zero fill implied
//               'u'  unsigned decimal
//               'd'  signed decimal
//               'c'  one UCS-2 character (a 32-bit argument)
//               's'  a UCS-2 string, printed whole; null prints
//                    "<null string>"
//               'a'  an 8-bit string, each byte widened; null prints
//                    "<null string>"
//               '%'  a literal '%'
// Any other conversion character is printed as itself and reads no
// argument; a format that ends inside a conversion ends the output there.
//
// Integer arguments are read as 32 bits without a size flag, so callers pass
// UINT16/UINT32 values (or wider ones whose upper half is ignored) and use
// 'l' for UINT64/UINTN.
#ifndef AMTBOOT_SUPPORT_FORMAT_H
#define AMTBOOT_SUPPORT_FORMAT_H

#include "platform/efi_types.h"

// Writes the formatted text into Buffer, whose size is BufferSize bytes:
// capacity = BufferSize / 2 characters, of which at most capacity - 1 are
// text, always followed by a NUL. Output that does not fit is cut off
// silently. Returns the number of characters written, not counting the NUL.
// A BufferSize below 2 bytes (or a null Buffer) writes nothing and returns
// 0; a null Format writes the empty string. The format and every string
// argument are read to at most 1,000,000 characters.
UINTN WideFormat(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);

// WideFormat with the arguments as a list.
UINTN WideFormatList(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, __builtin_va_list Arguments);

#endif
