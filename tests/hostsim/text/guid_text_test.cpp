/*
 * Checks the printing of GUIDs and the strict parsing of their text. One known GUID serves as
 * input for the printer and as expected value for the parser, so both are held to the same field
 * order; a second one goes through print and parse in both cases.
 */
#include "hostsim/text/guid_text.h"

#include <gtest/gtest.h>

namespace hostsim {
namespace {

constexpr EFI_GUID kGlobal = EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);

// Without a second argument the printer uses upper case, which the first line relies on.
TEST(GuidText, PrintsRegistryFormInEitherCase) {
  EXPECT_EQ(GuidToText(kGlobal), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  EXPECT_EQ(GuidToText(kGlobal, GuidCase::Lower), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  // Leading zeros are kept in every field.
  EXPECT_EQ(GuidToText(EFI_GUID_INIT(0x1, 0x2, 0x3, 0, 4, 0, 0, 0, 0, 0, 5)), "00000001-0002-0003-0004-000000000005");
}

// Data1 to Data3 are compared as numbers, Data4 byte by byte: its first two bytes are the fourth
// group of the text, the other six the last group.
TEST(GuidText, ParsesFieldsInTheirByteOrder) {
  auto g = GuidFromText("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Data1, 0x8BE4DF61u);
  EXPECT_EQ(g->Data2, 0x93CA);
  EXPECT_EQ(g->Data3, 0x11D2);
  const uint8_t data4[8] = {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g->Data4[i], data4[i]) << i;
}

TEST(GuidText, AcceptsLowerCaseAndBraces) {
  for (const char *text : {"8be4df61-93ca-11d2-aa0d-00e098032b8c", "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}",
                           "{8be4df61-93CA-11d2-Aa0d-00e098032b8C}"}) {
    auto g = GuidFromText(text);
    ASSERT_TRUE(g.has_value()) << text;
    EXPECT_TRUE(GuidEqual(*g, kGlobal)) << text;
  }
}

TEST(GuidText, RefusesAnythingButTheExactForm) {
  // Several entries keep the full 36 characters, so a check of the length alone would let them
  // pass; dash positions and each digit have to be checked too. The sign matters because number
  // parsers such as strtoul accept one.
  const char *bad[] = {
      "",
      "8BE4DF61-93CA-11D2-AA0D-00E098032B8",     // one digit short
      "8BE4DF61-93CA-11D2-AA0D-00E098032B8C0",   // one digit too many
      "8BE4DF6193CA-11D2-AA0D-00E098032B8C0",    // dash missing, length kept
      "8BE4DF61-93CA11D2--AA0D-00E098032B8C",    // dash moved
      "8BE4DF61-93CA-11D2-AA0D-00E098032B8G",    // not a hex digit
      "8BE4DF61-93CA-11D2-AA0D-00E09803 B8C",    // space
      " 8BE4DF61-93CA-11D2-AA0D-00E098032B8C",   // leading space
      "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C",   // one brace
      "8BE4DF61-93CA-11D2-AA0D-00E098032B8C}",   // the other brace
      "(8BE4DF61-93CA-11D2-AA0D-00E098032B8C)",  // other brackets
      "{{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}}",
      "+BE4DF61-93CA-11D2-AA0D-00E098032B8C",    // a sign is not a digit
      "8BE4DF61-93CA-11D2-AA0D00-E098032B8C",    // last dash moved
  };
  // The quotes make an empty text or a leading space visible in the failure message.
  for (const char *text : bad) EXPECT_FALSE(GuidFromText(text).has_value()) << "'" << text << "'";
}

TEST(GuidText, RoundTripsThroughBothCases) {
  const EFI_GUID g = EFI_GUID_INIT(0xFB3B9ECE, 0x4ABA, 0x4933, 0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51);
  for (GuidCase c : {GuidCase::Upper, GuidCase::Lower}) {
    auto back = GuidFromText(GuidToText(g, c));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(GuidEqual(*back, g));
  }
}

}  // namespace
}  // namespace hostsim
