/*
 * Checks the byte helpers and the wide string helpers against tables of small cases. Beside the
 * result, the tests look at what must not change: targets are filled with '#', so a character
 * written too far, or written by a call that refused, is visible. The bounded copy reports a
 * status and always terminates on success, while the padded copy reports nothing and may leave its
 * target without a NUL.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/memory.h"
#include "support/wide_string.h"

namespace {

TEST(MemCompare, ReturnsTheUnsignedDifferenceOfTheFirstDifferingByte) {
  struct Case {
    const char *a;
    const char *b;
    UINTN length;
    INTN result;
  };
  // The result is the difference itself and not just its sign: "abcd" against "abce" gives 'd' -
  // 'e' = -1, and 0x01 against 0xFF gives -254.
  const Case cases[] = {
      {"abcd", "abcd", 4, 0},
      {"abcd", "abce", 4, 'd' - 'e'},
      {"abcd", "abce", 3, 0},       // the difference lies beyond the length
      {"\x01", "\xFF", 1, 1 - 255},  // bytes compare unsigned
      {"\xFF", "\x01", 1, 255 - 1},
      {"xbcd", "abcz", 4, 'x' - 'a'},  // the first difference decides
  };
  for (const Case &c : cases) EXPECT_EQ(MemCompare(c.a, c.b, c.length), c.result) << c.a << " vs " << c.b;
}

TEST(MemCopy, HandlesOverlapInBothDirections) {
  char forward[] = "0123456789";
  // Copying upwards here would read characters already overwritten and give "0101010189".
  MemCopy(forward + 2, forward, 6);  // destination inside the source: copies backwards
  EXPECT_STREQ(forward, "0101234589");
  char backward[] = "0123456789";
  // Here the destination lies below the source, so the copy has to run upwards for the same
  // reason.
  MemCopy(backward, backward + 2, 6);
  EXPECT_STREQ(backward, "2345676789");
}

TEST(MemZero, ClearsExactlyTheLength) {
  char buffer[] = "abcdef";
  MemZero(buffer + 1, 3);
  // memcmp over 7 bytes is used because a string comparison would stop at the first cleared byte.
  // It covers the byte before the range, those after it and the final NUL.
  EXPECT_EQ(std::memcmp(buffer, "a\0\0\0ef", 7), 0);
}

TEST(BuffersEqual, FollowsTheNullSizeAndIdentityRules) {
  // x and y are separate arrays with the same text, so comparing them tests the contents and not
  // the address.
  const char x[] = "same";
  const char y[] = "same";
  const char z[] = "diff";
  struct Case {
    const void *a;
    UINTN a_size;
    const void *b;
    UINTN b_size;
    BOOLEAN equal;
  };
  // Size 0 makes two different buffers equal, as there is nothing to compare. One null pointer
  // against a real buffer is unequal even when the sizes match.
  const Case cases[] = {
      {nullptr, 0, nullptr, 0, TRUE},
      {nullptr, 7, nullptr, 3, TRUE},  // both null: equal whatever the sizes
      {x, 4, nullptr, 4, FALSE},
      {nullptr, 4, x, 4, FALSE},
      {x, 4, y, 3, FALSE},
      {x, 0, z, 0, TRUE},
      {x, 4, x, 4, TRUE},
      {x, 4, y, 4, TRUE},
      {x, 4, z, 4, FALSE},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case &c = cases[i];
    EXPECT_EQ(BuffersEqual(c.a, c.a_size, c.b, c.b_size), c.equal) << "case " << i;
  }
}

TEST(WideStrLength, CountsToTheNulAndStopsAtTheMaximum) {
  EXPECT_EQ(WideStrLength(nullptr), 0u);
  EXPECT_EQ(WideStrLength(u""), 0u);
  EXPECT_EQ(WideStrLength(u"ConIn"), 5u);
  // The NUL sits after WIDE_STRING_MAX_LENGTH + 9 characters, so the scan has to stop at the
  // maximum before it gets there.
  std::vector<CHAR16> huge(WIDE_STRING_MAX_LENGTH + 10, u'a');
  huge.back() = 0;
  EXPECT_EQ(WideStrLength(huge.data()), WIDE_STRING_MAX_LENGTH);
}

TEST(WideStrAppend, AppendsWithTheNul) {
  CHAR16 buffer[16] = u"Con";
  // "Con" and its NUL take indexes 0 to 3; the rest is marked. After appending "In" the NUL is at
  // index 5, so index 6 must still be '#'.
  for (size_t i = 4; i < 16; ++i) buffer[i] = u'#';
  WideStrAppend(buffer, u"In");
  EXPECT_EQ(std::u16string(buffer), u"ConIn");
  EXPECT_EQ(buffer[6], u'#');
  WideStrAppend(buffer, u"");
  EXPECT_EQ(std::u16string(buffer), u"ConIn");
}

// A destination of 32 characters filled with '#' so untouched characters
// can be told from written ones.
struct CopyTarget {
  CopyTarget() { std::fill(std::begin(chars), std::end(chars), u'#'); }
  CHAR16 chars[32];
};

TEST(WideStrCopyBounded, CopiesAtMostTheCountAndTerminates) {
  const CHAR16 *source30 = u"abcdefghijklmnopqrstuvwxyz0123";
  // The capacity cases depend on this source being longer than 20 characters.
  ASSERT_EQ(WideStrLength(source30), 30u);
  struct Case {
    UINTN capacity;
    const CHAR16 *source;
    UINTN max_count;
    std::u16string expected;
  };
  // The count limits the characters copied and the capacity must also hold the NUL: 19 characters
  // and a NUL fill 20 exactly. What matters is the number really copied, so a count of 20 passes
  // with a source of five characters.
  const Case cases[] = {
      {20, source30, 19, u"abcdefghijklmnopqrs"},  // fills the buffer exactly
      {20, u"short", 19, u"short"},
      {20, u"short", 3, u"sho"},
      {20, u"short", 20, u"short"},  // a count above the capacity is fine while the source fits
      {1, u"", 5, u""},
      {20, source30, 0, u""},
  };
  for (const Case &c : cases) {
    CopyTarget target;
    EXPECT_EQ(WideStrCopyBounded(target.chars, c.capacity, c.source, c.max_count), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(target.chars), c.expected);
    // This index is the one after the NUL. In the case that fills the buffer it is 20, the first
    // character beyond the capacity.
    EXPECT_EQ(target.chars[c.expected.size() + 1], u'#') << "wrote past the NUL";
  }
}

TEST(WideStrCopyBounded, RefusesWithoutWriting) {
  const CHAR16 *source30 = u"abcdefghijklmnopqrstuvwxyz0123";
  struct Case {
    bool null_destination;
    UINTN capacity;
    const CHAR16 *source;
    UINTN max_count;
    EFI_STATUS status;
  };
  // With a count of 20 the long source needs 21 characters, and "abcde" needs 6 where 5 are given.
  // These calls must fail rather than shorten the text. The maximum length itself limits both the
  // capacity and the count.
  const Case cases[] = {
      {false, 20, source30, 20, EFI_BUFFER_TOO_SMALL},
      {false, 20, source30, 25, EFI_BUFFER_TOO_SMALL},
      {false, 0, u"", 0, EFI_BUFFER_TOO_SMALL},  // capacity 0 never fits
      {false, 5, u"abcde", 5, EFI_BUFFER_TOO_SMALL},
      {true, 20, u"abc", 3, EFI_INVALID_PARAMETER},
      {false, 20, nullptr, 3, EFI_INVALID_PARAMETER},
      {false, WIDE_STRING_MAX_LENGTH + 1, u"abc", 3, EFI_INVALID_PARAMETER},
      {false, 20, u"abc", WIDE_STRING_MAX_LENGTH + 1, EFI_INVALID_PARAMETER},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case &c = cases[i];
    CopyTarget target;
    EXPECT_EQ(WideStrCopyBounded(c.null_destination ? nullptr : target.chars, c.capacity, c.source, c.max_count),
              c.status)
        << "case " << i;
    // A refused call must not even store an empty string, so the first character keeps its mark.
    EXPECT_EQ(target.chars[0], u'#') << "case " << i;
  }
}

TEST(WideStrCopyBounded, RefusesOverlappingRanges) {
  CHAR16 buffer[40];
  for (size_t i = 0; i < 39; ++i) buffer[i] = (CHAR16)(u'a' + i % 26);
  buffer[39] = 0;
  // Destination inside the source's characters to be copied.
  EXPECT_EQ(WideStrCopyBounded(buffer + 3, 10, buffer, 5), EFI_ACCESS_DENIED);
  // Destination just past the copied characters and their NUL: allowed.
  EXPECT_EQ(WideStrCopyBounded(buffer + 6, 10, buffer, 5), EFI_SUCCESS);
  // Source inside the destination's capacity.
  EXPECT_EQ(WideStrCopyBounded(buffer, 10, buffer + 9, 3), EFI_ACCESS_DENIED);
  // The source starts right after the 10 characters of capacity, so the ranges just touch. It
  // reads "e" and a NUL, left at indexes 10 and 11 by the copy to buffer + 6.
  EXPECT_EQ(WideStrCopyBounded(buffer, 10, buffer + 10, 3), EFI_SUCCESS);
}

TEST(WideStrCopyPadded, PadsWithZerosAndWritesNothingBeyondTheCount) {
  CopyTarget target;
  WideStrCopyPadded(target.chars, u"abc", 6);
  // The string is built with an explicit length so that the padding zeros are compared as well as
  // the text.
  EXPECT_EQ(std::u16string(target.chars, 7), (std::u16string{u'a', u'b', u'c', 0, 0, 0, u'#'}));
  CopyTarget exact;
  WideStrCopyPadded(exact.chars, u"abcdefgh", 4);  // cut, and left unterminated
  EXPECT_EQ(std::u16string(exact.chars, 5), u"abcd#");
}

TEST(WideStrCompareBounded, ComparesAtMostCountCharacters) {
  struct Case {
    const CHAR16 *a;
    const CHAR16 *b;
    UINTN count;
    INTN result;
  };
  // "Intel USBr CD-ROM" equals "Intel USBr" over 10 characters, which makes this usable as a
  // prefix test. With "Intel USB" the NUL at index 9 is compared with 'r', and nothing behind it
  // is read.
  const Case cases[] = {
      {u"Intel USBr CD-ROM", u"Intel USBr", 10, 0},
      {u"Intel USBr", u"Intel USBr", 10, 0},
      {u"Intel USB", u"Intel USBr", 10, 0 - (INTN)u'r'},  // stops at the shorter string's NUL
      {u"Intel usbr", u"Intel USBr", 10, (INTN)u'u' - (INTN)u'U'},
      {u"abc", u"abd", 2, 0},
      {u"abc", u"abd", 3, (INTN)u'c' - (INTN)u'd'},
      {u"\xFFFF", u"a", 1, 0xFFFF - (INTN)u'a'},  // characters compare unsigned
      {u"", u"", 5, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(WideStrCompareBounded(c.a, c.b, c.count), c.result);
}

}  // namespace
