/*
 * Checks the text WideFormat writes and the count it returns, from hexadecimal variable names down
 * to buffers with no room for a character. Format passes a 512-byte buffer to FormatIn, which
 * calls WideFormat and then checks the characters behind the buffer, the terminator and the count,
 * so tests that just compare text run those checks too. Buffer sizes are in bytes, while the
 * returned count is in characters without the NUL.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/format.h"

namespace {

constexpr CHAR16 kCanary = u'#';

// The text ends at the first NUL and stays empty when the buffer cannot hold one; count is
// WideFormat's own return value.
struct Formatted {
  std::u16string text;
  UINTN count;
};

// Formats into a buffer of BufferSize bytes inside a larger array filled
// with a canary, and checks that nothing past the buffer was touched.
template <class... Args>
Formatted FormatIn(UINTN buffer_size, const CHAR16 *format, Args... args) {
  // Eight guard characters follow the buffer. For 7 bytes the array has 3 + 8 = 11 characters, and
  // the loop checks indexes 3 to 10, so the odd last byte counts as out of bounds.
  std::vector<CHAR16> storage(buffer_size / 2 + 8, kCanary);
  const UINTN count = WideFormat(storage.data(), buffer_size, format, args...);
  for (size_t i = buffer_size / 2; i < storage.size(); ++i) {
    EXPECT_EQ(storage[i], kCanary) << "wrote past the buffer at character " << i;
  }
  Formatted result{{}, count};
  // Below 2 bytes there is no room even for the NUL, so there is no text to look at.
  if (buffer_size >= 2) {
    // The search stops at the capacity, so a missing terminator is reported instead of read past.
    size_t n = 0;
    while (n < buffer_size / 2 && storage[n] != 0) ++n;
    EXPECT_LT(n, buffer_size / 2) << "output not terminated";
    result.text.assign(storage.data(), n);
    EXPECT_EQ(count, n);
  }
  return result;
}

template <class... Args>
std::u16string Format(const CHAR16 *format, Args... args) {
  return FormatIn(512, format, args...).text;
}

TEST(WideFormat, BuildsTheVariableNamesWithUpperCaseHex) {
  EXPECT_EQ(Format(u"Boot%04x", 0x000A), u"Boot000A");
  EXPECT_EQ(Format(u"Boot%04x", 0x1234), u"Boot1234");
  EXPECT_EQ(Format(u"Boot%04x", 0xBEEF), u"BootBEEF");
  EXPECT_EQ(Format(u"Boot%08x", 1), u"Boot00000001");
  EXPECT_EQ(Format(u"Boot%08x", 0x1234), u"Boot00001234");
  EXPECT_EQ(Format(u"Driver%04x", 0x00FE), u"Driver00FE");
  EXPECT_EQ(Format(u"%sBackup", u"ConIn"), u"ConInBackup");
  EXPECT_EQ(Format(u"%sModify", u"ConIn"), u"ConInModify");
}

TEST(WideFormat, BuildsDescriptionsFromStrings) {
  EXPECT_EQ(Format(u"%s", u"UEFI Non-Block Boot Device"), u"UEFI Non-Block Boot Device");
  EXPECT_EQ(Format(u"%s - %s", u"PXE", u"Intel(R) I219"), u"PXE - Intel(R) I219");
  EXPECT_EQ(Format(u"%s%s%s", u"NVMe ", u"Samsung", u" 970"), u"NVMe Samsung 970");
  EXPECT_EQ(Format(u"[%s]", static_cast<const CHAR16 *>(nullptr)), u"[<null string>]");
}

TEST(WideFormat, NumberWidthFillAndSize) {
  struct Case {
    const CHAR16 *format;
    UINT64 value;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"%x", 0, u"0"},
      {u"%x", 0xABCDEF, u"ABCDEF"},
      {u"%04x", 0x12345, u"12345"},  // a width never cuts digits
      {u"%4x", 0xA, u"   A"},         // without zero fill: spaces
      {u"%X", 0xA, u"A"},
      {u"%8X", 0xAB, u"000000AB"},    // 'X' implies zero fill
      {u"%lx", 0x123456789ABCDEF0ULL, u"123456789ABCDEF0"},
      {u"%016lX", 0xFULL, u"000000000000000F"},
      {u"%u", 4000000000ULL, u"4000000000"},
      {u"%5u", 42, u"   42"},
  };
  for (const Case &c : cases) {
    // The argument must have the width its conversion reads: formats with an 'l' get the 64-bit
    // value, the others a UINT32.
    const bool wide = std::u16string(c.format).find(u'l') != std::u16string::npos;
    if (wide) {
      EXPECT_EQ(Format(c.format, c.value), c.expected);
    } else {
      EXPECT_EQ(Format(c.format, static_cast<UINT32>(c.value)), c.expected);
    }
  }
}

TEST(WideFormat, PlainXReadsOnly32Bits) {
  // A 64-bit value passed to a plain 'x' shows its low half, and the next
  // conversion still gets the next argument.
  EXPECT_EQ(Format(u"%x/%x", 0xFFFFFFFF00000010ULL, 7), u"10/7");
}

TEST(WideFormat, SignedCharactersAndPercent) {
  EXPECT_EQ(Format(u"%d", -42), u"-42");
  // The width of 5 includes the sign, and the zeros go between the sign and the digits.
  EXPECT_EQ(Format(u"%05d", -42), u"-0042");
  EXPECT_EQ(Format(u"%ld", (INT64)-9000000000LL), u"-9000000000");
  // This is the lowest 32-bit value, whose magnitude does not fit in a signed 32-bit integer.
  EXPECT_EQ(Format(u"%d", (INT32)0x80000000), u"-2147483648");
  EXPECT_EQ(Format(u"%c%c", u'O', u'K'), u"OK");
  EXPECT_EQ(Format(u"100%%"), u"100%");
  EXPECT_EQ(Format(u"%a", "ascii"), u"ascii");
  EXPECT_EQ(Format(u"%q|"), u"q|") << "an unknown conversion prints itself and reads nothing";
  EXPECT_EQ(Format(u"ends in %0"), u"ends in ");
}

TEST(WideFormat, TruncatesToCapacityMinusOneAndTerminates) {
  // 20 bytes are 10 characters: nine of text and the NUL. The count is what was written, not the
  // length the full text would have had.
  const Formatted out = FormatIn(20, u"%s - %s", u"Windows Boot Manager", u"SATA");
  EXPECT_EQ(out.text, u"Windows B");
  EXPECT_EQ(out.count, 9u);
  const Formatted odd = FormatIn(7, u"Boot%04x", 1);  // 3 characters of room
  EXPECT_EQ(odd.text, u"Bo");
  // The cut also applies within the fill: 4 characters leave room for three zeros, and the digit 5
  // is lost.
  const Formatted padded = FormatIn(8, u"%08x", 5);
  EXPECT_EQ(padded.text, u"000");
}

TEST(WideFormat, TinyBuffers) {
  CHAR16 one[2] = {kCanary, kCanary};
  EXPECT_EQ(WideFormat(one, 1, u"Boot%04x", 1), 0u);
  EXPECT_EQ(one[0], kCanary) << "a 1-byte buffer is not written";
  EXPECT_EQ(WideFormat(one, 0, u"x"), 0u);
  EXPECT_EQ(one[0], kCanary);
  // Two bytes hold just the NUL, which FormatIn requires to be there.
  const Formatted two = FormatIn(2, u"Boot%04x", 1);
  EXPECT_EQ(two.text, u"");
  EXPECT_EQ(two.count, 0u);
  EXPECT_EQ(WideFormat(nullptr, 64, u"x"), 0u);
}

// A null format must still terminate the buffer, since FormatIn fails on output without a NUL.
TEST(WideFormat, NullFormatGivesTheEmptyString) {
  EXPECT_EQ(FormatIn(16, static_cast<const CHAR16 *>(nullptr)).text, u"");
}

}  // namespace
