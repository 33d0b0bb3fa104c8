// Terminal type GUIDs: the vendor-defined messaging node that ends a serial
// console device path names the terminal emulation.
#ifndef AMTBOOT_PLATFORM_TERMINAL_H
#define AMTBOOT_PLATFORM_TERMINAL_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiPcAnsiGuid =
    EFI_GUID_INIT(0xE0C14753, 0xF9BE, 0x11D2, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
inline constexpr EFI_GUID gEfiVT100Guid =
    EFI_GUID_INIT(0xDFA66065, 0xB419, 0x11D3, 0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
inline constexpr EFI_GUID gEfiVT100PlusGuid =
    EFI_GUID_INIT(0x7BAEC70B, 0x57E0, 0x4C76, 0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43);
inline constexpr EFI_GUID gEfiVTUTF8Guid =
    EFI_GUID_INIT(0xAD15A0D6, 0x8BEC, 0x4ACF, 0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88);

// UART node settings of a serial console: 8 data bits, no parity, one stop bit.
#define UART_PARITY_NONE 1
#define UART_STOP_BITS_ONE 1

#endif
