/*
 * Renders a format string and its arguments into a caller's fixed buffer, without allocating.
 * WideFormat only gathers its arguments into a list; WideFormatList walks the format once, copying
 * plain characters and decoding flags, width and size before a value is written. All text passes
 * through one Output, which keeps the count and drops what does not fit, so the helpers need no
 * space checks of their own to stay in bounds. The walk stops when the format ends or the output
 * is full, and Finish then adds the NUL.
 */
#include "support/format.h"

#include "support/wide_string.h"

namespace {

// The output side: a cursor that refuses writes once capacity - 1 characters
// are in the buffer.
class Output {
 public:
  // Capacity must be at least 1, or the subtraction wraps to a huge limit; WideFormatList returns
  // before this for smaller buffers.
  Output(CHAR16 *Buffer, UINTN Capacity) : buffer_(Buffer), limit_(Capacity - 1) {}
  bool Full() const { return count_ >= limit_; }
  void Put(CHAR16 C) {
    if (!Full()) buffer_[count_++] = C;
  }
  void Repeat(CHAR16 C, UINTN Times) {
    for (UINTN i = 0; i < Times && !Full(); ++i) Put(C);
  }
  UINTN Finish() {
    // count_ never exceeds limit_, which is capacity - 1, so the NUL has a slot even after a cut.
    buffer_[count_] = 0;
    return count_;
  }

 private:
  CHAR16 *buffer_;
  UINTN limit_;
  UINTN count_ = 0;
};

const CHAR16 kNullString[] = u"<null string>";
const char kDigits[] = "0123456789ABCDEF";

// Widths above this are cut down; they could only pad past any buffer.
constexpr UINTN kMaxWidth = WIDE_STRING_MAX_LENGTH;

// Digits are collected lowest first and written back in reverse. The sign counts toward the width:
// -42 in width 6 has field 3 and pad 3, giving "-00042" with zero fill and "   -42" without.
void PutNumber(Output &Out, UINT64 Value, UINT32 Base, bool Negative, bool ZeroFill, UINTN Width) {
  CHAR16 digits[24];  // 20 decimal digits at most for 64 bits
  UINTN count = 0;
  // The body runs once even for 0, which therefore prints as "0".
  do {
    digits[count++] = (CHAR16)kDigits[Value % Base];
    Value /= Base;
  } while (Value != 0);
  const UINTN field = count + (Negative ? 1 : 0);
  const UINTN pad = Width > field ? Width - field : 0;
  if (ZeroFill) {
    if (Negative) Out.Put(u'-');
    Out.Repeat(u'0', pad);
  } else {
    Out.Repeat(u' ', pad);
    if (Negative) Out.Put(u'-');
  }
  while (count != 0) Out.Put(digits[--count]);
}

CHAR16 Widen(CHAR16 C) { return C; }
// Going through UINT8 keeps a byte such as 0xE9 at 0x00E9 instead of sign-extending it.
CHAR16 Widen(CHAR8 C) { return (CHAR16)(UINT8)C; }

// Pads to Width, then writes the text until its NUL, the output is full, or
// the longest accepted string has been written.
template <class Char>
void PutString(Output &Out, const Char *Text, UINTN Width) {
  UINTN length = 0;
  while (length < Width && Text[length] != 0) ++length;  // only as far as the width matters
  // length stopped at Width at the latest, so this cannot wrap.
  Out.Repeat(u' ', Width - length);
  for (UINTN i = 0; i < WIDE_STRING_MAX_LENGTH && Text[i] != 0 && !Out.Full(); ++i) Out.Put(Widen(Text[i]));
}

}  // namespace

UINTN WideFormatList(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, __builtin_va_list Arguments) {
  if (Buffer == nullptr || BufferSize < sizeof(CHAR16)) return 0;
  Output out(Buffer, BufferSize / sizeof(CHAR16));
  if (Format == nullptr) return out.Finish();

  UINTN at = 0;
  // Peeks without advancing; past the length limit it reports a NUL, which ends the walk like a
  // real one.
  auto next = [&]() -> CHAR16 { return at < WIDE_STRING_MAX_LENGTH ? Format[at] : (CHAR16)0; };
  while (!out.Full()) {
    CHAR16 c = next();
    if (c == 0) break;
    ++at;
    if (c != u'%') {
      out.Put(c);
      continue;
    }
    bool zero_fill = false;
    bool wide = false;
    UINTN width = 0;
    for (c = next(); c == u'0'; c = next()) {
      zero_fill = true;
      ++at;
    }
    for (; c >= u'0' && c <= u'9'; c = next()) {
      width = width * 10 + (UINTN)(c - u'0');
      // Clamping after each digit keeps a long run of digits from overflowing width.
      if (width > kMaxWidth) width = kMaxWidth;
      ++at;
    }
    for (; c == u'l' || c == u'L'; c = next()) {
      wide = true;
      ++at;
    }
    if (c == 0) break;
    ++at;
    switch (c) {
      case u'X':
        zero_fill = true;
        [[fallthrough]];
      case u'x':
      case u'u': {
        const UINT64 value = wide ? __builtin_va_arg(Arguments, UINT64) : __builtin_va_arg(Arguments, UINT32);
        PutNumber(out, value, c == u'u' ? 10 : 16, false, zero_fill, width);
        break;
      }
      case u'd': {
        const INT64 value = wide ? __builtin_va_arg(Arguments, INT64) : __builtin_va_arg(Arguments, INT32);
        // Negating in unsigned arithmetic also works for the lowest INT64, whose magnitude does
        // not fit in INT64.
        const UINT64 magnitude = value < 0 ? (UINT64)0 - (UINT64)value : (UINT64)value;
        PutNumber(out, magnitude, 10, value < 0, zero_fill, width);
        break;
      }
      case u'c':
        out.Repeat(u' ', width > 1 ? width - 1 : 0);
        out.Put((CHAR16)__builtin_va_arg(Arguments, UINT32));
        break;
      case u's': {
        const CHAR16 *text = __builtin_va_arg(Arguments, const CHAR16 *);
        PutString(out, text != nullptr ? text : kNullString, width);
        break;
      }
      case u'a': {
        const CHAR8 *text = __builtin_va_arg(Arguments, const CHAR8 *);
        if (text != nullptr) {
          PutString(out, text, width);
        } else {
          PutString(out, kNullString, width);
        }
        break;
      }
      default:  // '%' and conversions this formatter does not know
        out.Put(c);
        break;
    }
  }
  return out.Finish();
}

UINTN WideFormat(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  __builtin_va_list arguments;
  __builtin_va_start(arguments, Format);
  const UINTN count = WideFormatList(Buffer, BufferSize, Format, arguments);
  __builtin_va_end(arguments);
  return count;
}
