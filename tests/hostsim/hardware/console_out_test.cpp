// Simple Text Output: line capture, modes, attributes, cursor, system table.
#include <string>
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/core/crc32.h"
#include "hostsim/hardware/console.h"
#include "hostsim/core/events.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/config/node.h"
#include "platform/device_path.h"

namespace host_test {
namespace {

using hostsim::Console;
using hostsim::TextMode;

class ConsoleOutTest : public PlatformTest {
 protected:
  // The console is added before the components start, and ConOut is read after that, because the
  // system table gets its console pointers during the start. With `console_out` set to false,
  // `out` is null afterwards and Print must not be called.
  void Start(Console::Config config = {}) {
    console = &platform.Add<Console>(std::move(config));
    platform.StartComponents();
    out = st->ConOut;
  }
  // OutputString takes a pointer to non-const text, hence the cast. The raw status is returned so
  // that a test can expect a warning as well as success.
  EFI_STATUS Print(const char16_t *text) { return out->OutputString(out, const_cast<CHAR16 *>(text)); }

  // Points at the component the platform holds, so it is not deleted here. It gives the host's
  // view (lines, screen, counters), while `out` gives the firmware's view.
  Console *console = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = nullptr;
};

// A screen case: the writes (each answering `status`), then the screen's
// top rows, the lines it showed and where the cursor stands. Mode 1 is a
// 10x3 screen that wraps and scrolls after a few characters, mode 2 a
// screen of one row.
struct ScreenCase {
  const char *name;
  // Index into the three modes that the test body configures, not a mode of the default
  // configuration.
  UINTN mode;
  std::vector<const char16_t *> writes;
  // One status for the whole case: each write in `writes` must return it, so writes with different
  // results can't share a case.
  EFI_STATUS status;
  // Compared from row 0 down, and rows below the last one given are not checked. Rows read back
  // without trailing blanks, so a row of three spaces is expected as an empty string.
  std::vector<std::string> top_rows;
  // Unlike `top_rows`, this keeps text that has scrolled off, leaves out blank rows and joins a
  // wrapped row with its continuation.
  std::vector<std::string> lines;
  INT32 column;
  INT32 row;
};

class ScreenTest : public ConsoleOutTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ScreenTest, OutputStringWritesAtTheCursor) {
  const ScreenCase &c = GetParam();
  Console::Config config;
  // The order sets the mode numbers. Modes 1 and 2 are small enough for a few characters to reach
  // the wrap and scroll paths.
  config.modes = {TextMode{80, 25}, TextMode{10, 3}, TextMode{4, 1}};
  Start(config);
  ASSERT_EQ(out->SetMode(out, c.mode), EFI_SUCCESS);
  for (const char16_t *w : c.writes) ASSERT_EQ(Print(w), c.status);
  std::vector<std::string> screen = console->Out()->Screen();
  // The size is checked before the resize because resize would pad a screen that is too short with
  // empty strings, which would then match expected blank rows.
  ASSERT_GE(screen.size(), c.top_rows.size());
  screen.resize(c.top_rows.size());
  EXPECT_EQ(screen, c.top_rows);
  EXPECT_EQ(console->Lines(), c.lines);
  EXPECT_EQ(out->Mode->CursorColumn, c.column);
  EXPECT_EQ(out->Mode->CursorRow, c.row);
}

// Three cases worth tracing. On 10 columns, "0123456789AB" fills row 0 and puts AB on row 1, so
// the cursor ends at column 2, row 1, yet the text is one line. "Second" written after a carriage
// return replaces six characters of "Warning one" and leaves "Secondg one". On the 4x1 screen,
// "cdefg" fills the row with cdef, then scrolls it away and leaves g with the cursor at column 1.
INSTANTIATE_TEST_SUITE_P(
    Screen, ScreenTest,
    ::testing::Values(
        ScreenCase{"crlf", 0, {u"Hello\r\n", u"World\r\n"}, EFI_SUCCESS, {"Hello", "World", ""},
                   {"Hello", "World"}, 0, 2},
        ScreenCase{"cr_lets_later_text_overwrite", 0, {u"Warning one\r", u"Second\r"}, EFI_SUCCESS,
                   {"Secondg one", ""}, {"Secondg one"}, 0, 0},
        ScreenCase{"cr_then_lf_keeps_the_row", 0, {u"Warning one\r", u"\n\nPress"}, EFI_SUCCESS,
                   {"Warning one", "", "Press"}, {"Warning one", "Press"}, 5, 2},
        ScreenCase{"lf_keeps_the_column", 0, {u"ab\ncd"}, EFI_SUCCESS, {"ab", "  cd"}, {"ab", "  cd"}, 4, 1},
        ScreenCase{"hot_key_prompt",
                   0,
                   {u"\n\nPress [F4] to initiate CIRA.\n\rPress [F6] to enter the MEBx Setup Menu."},
                   EFI_SUCCESS,
                   {"", "", "Press [F4] to initiate CIRA.", "Press [F6] to enter the MEBx Setup Menu."},
                   {"Press [F4] to initiate CIRA.", "Press [F6] to enter the MEBx Setup Menu."},
                   40,
                   3},
        ScreenCase{"split_across_calls", 0, {u"par", u"tial", u" line\r\n"}, EFI_SUCCESS, {"partial line"},
                   {"partial line"}, 0, 1},
        ScreenCase{"backspace_then_overwrite", 0, {u"ab\bc"}, EFI_SUCCESS, {"ac"}, {"ac"}, 2, 0},
        ScreenCase{"backspace_keeps_the_character", 0, {u"abc\b\b"}, EFI_SUCCESS, {"abc"}, {"abc"}, 1, 0},
        ScreenCase{"backspace_at_column_0_stays", 0, {u"\bx"}, EFI_SUCCESS, {"x"}, {"x"}, 1, 0},
        ScreenCase{"wrap_after_the_last_column", 1, {u"0123456789AB"}, EFI_SUCCESS, {"0123456789", "AB", ""},
                   {"0123456789AB"}, 2, 1},
        ScreenCase{"full_row_then_crlf_leaves_an_empty_row", 1, {u"0123456789\r\nx"}, EFI_SUCCESS,
                   {"0123456789", "", "x"}, {"0123456789", "x"}, 1, 2},
        ScreenCase{"scroll_at_the_bottom", 1, {u"one\r\ntwo\r\nthree\r\nfour"}, EFI_SUCCESS,
                   {"two", "three", "four"}, {"one", "two", "three", "four"}, 4, 2},
        ScreenCase{"wrap_on_the_last_row_scrolls", 1, {u"a\r\nb\r\n0123456789xy"}, EFI_SUCCESS,
                   {"b", "0123456789", "xy"}, {"a", "b", "0123456789xy"}, 2, 2},
        ScreenCase{"one_row_scrolls_under_the_cursor", 2, {u"ab\r\ncdefg"}, EFI_SUCCESS, {"g"},
                   {"ab", "cdefg"}, 1, 0},
        ScreenCase{"unknown_glyphs_are_skipped", 0, {u"a\u7E41b\u0001c\td"}, EFI_WARN_UNKNOWN_GLYPH, {"abcd"},
                   {"abcd"}, 4, 0},
        ScreenCase{"latin1_and_drawing_characters", 0, {u"\u2554\u2550\u00AE\u2191\u2588"}, EFI_SUCCESS,
                   {"\xE2\x95\x94\xE2\x95\x90\xC2\xAE\xE2\x86\x91\xE2\x96\x88"},
                   {"\xE2\x95\x94\xE2\x95\x90\xC2\xAE\xE2\x86\x91\xE2\x96\x88"}, 5, 0},
        ScreenCase{"blank_row_is_no_line", 0, {u"   \r\n"}, EFI_SUCCESS, {""}, {}, 0, 1},
        ScreenCase{"empty_string", 0, {u""}, EFI_SUCCESS, {""}, {}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// What the trace shows is the screen: a row when the cursor leaves it or
// the boot ends, never the text a carriage return let later text overwrite.
TEST_F(ConsoleOutTest, TraceShowsRowsAsTheyWereLeft) {
  Console::Config config;
  config.modes = {TextMode{80, 25}, TextMode{10, 3}};
  Start(config);
  // Ten columns are needed here so that the twelve characters printed below wrap.
  ASSERT_EQ(out->SetMode(out, 1), EFI_SUCCESS);
  ASSERT_EQ(Print(u"first\r"), EFI_SUCCESS);
  ASSERT_EQ(Print(u"later\r"), EFI_SUCCESS);
  // Both writes ended in a carriage return, which moves the cursor to column 0 but not off row 0,
  // so nothing has been traced yet.
  EXPECT_EQ(TraceCount("console", "first"), 0u);
  EXPECT_EQ(TraceCount("console", "later"), 0u);  // still being written
  // The line feed leaves row 0 and releases "later". The ten digits then fill row 1, and A goes to
  // row 2, which releases row 1. AB stays untraced because the cursor is still on its row.
  ASSERT_EQ(Print(u"\n0123456789AB"), EFI_SUCCESS);
  EXPECT_EQ(TraceCount("console", "later"), 1u);
  EXPECT_EQ(TraceCount("console", "0123456789"), 1u);  // left by the wrap
  console->Out()->ShowCursorRow();                      // the boot ends
  console->Out()->ShowCursorRow();                      // shown once
  std::vector<nlohmann::json> rows;
  // Other console events may be in the trace, so the filter keeps those whose data has a "line"
  // key.
  for (const auto &e : platform.GetTrace().Events())
    if (e.category == "console" && e.data.contains("line")) rows.push_back(e.data);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (nlohmann::json{{"line", "later"}, {"row", 0}}));
  EXPECT_EQ(rows[1], (nlohmann::json{{"line", "0123456789"}, {"row", 1}}));
  // The `wrapped` flag sits on the continuation row, not on the row that overflowed. The trace
  // therefore has two rows where Lines() has the single entry "0123456789AB".
  EXPECT_EQ(rows[2], (nlohmann::json{{"line", "AB"}, {"row", 2}, {"wrapped", true}}));
  EXPECT_EQ(console->Lines(), (std::vector<std::string>{"later", "0123456789AB"}));
}

TEST_F(ConsoleOutTest, SetCursorPositionWritesOverTheScreen) {
  Start();
  ASSERT_EQ(Print(u"Hello World\r\n"), EFI_SUCCESS);
  // Column 6 is the W of "World". "There" has the same five letters' length, so it replaces the
  // word exactly and the cursor stops at column 11.
  ASSERT_EQ(out->SetCursorPosition(out, 6, 0), EFI_SUCCESS);
  ASSERT_EQ(Print(u"There"), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorColumn, 11);
  EXPECT_EQ(out->Mode->CursorRow, 0);
  ASSERT_EQ(out->SetCursorPosition(out, 0, 0), EFI_SUCCESS);  // the same row: not shown yet
  EXPECT_EQ(TraceCount("console", "Hello There"), 0u);
  // Row 24 is the last of the 25 rows in mode 0. Moving there leaves row 0, and that is what puts
  // the rewritten row into the trace.
  ASSERT_EQ(out->SetCursorPosition(out, 2, 24), EFI_SUCCESS);
  EXPECT_EQ(TraceCount("console", "Hello There"), 1u);
  ASSERT_EQ(Print(u"end"), EFI_SUCCESS);
  EXPECT_EQ(console->Out()->Screen().front(), "Hello There");
  EXPECT_EQ(console->Out()->Screen().back(), "  end");
  // Row 0 appears twice, once for each time the cursor left it with new text. The two leading
  // blanks of the last line come from starting at column 2.
  EXPECT_EQ(console->Lines(), (std::vector<std::string>{"Hello World", "Hello There", "  end"}));
}

TEST_F(ConsoleOutTest, TestStringRefusesCharactersWithoutAGlyph) {
  Console::Config config;
  // Both ends of the range are included: U+0416 lies inside it, and U+0450, tested below, is the
  // first character past its end.
  config.extra_glyphs = {hostsim::GlyphRange{0x0410, 0x044F}};
  Start(config);
  struct TestCase {
    const char16_t *text;
    EFI_STATUS status;
  };
  // Carriage return, line feed and backspace pass although they draw nothing, while tab and U+007F
  // are refused. U+2500 passes and its neighbour U+2501 does not, so the drawing characters are
  // not accepted as one solid block.
  for (const TestCase &c : {TestCase{u"plain ASCII ~", EFI_SUCCESS}, TestCase{u"line\r\n\b", EFI_SUCCESS},
                            TestCase{u"\u00A0\u00FF\u2500\u256C\u25C4\u2193", EFI_SUCCESS},
                            TestCase{u"\u0416", EFI_SUCCESS},  // widened by the configuration
                            TestCase{u"\u7E41", EFI_UNSUPPORTED}, TestCase{u"a\tb", EFI_UNSUPPORTED},
                            TestCase{u"\u007F", EFI_UNSUPPORTED}, TestCase{u"\u2501", EFI_UNSUPPORTED},
                            TestCase{u"\u0450", EFI_UNSUPPORTED}}) {
    // The failure message gives the length of the text in UTF-16 units, which is enough to tell
    // many of the cases apart.
    EXPECT_EQ(out->TestString(out, const_cast<CHAR16 *>(c.text)), c.status) << std::u16string(c.text).size();
  }
  // TestString refuses such text outright, but OutputString prints what it can: U+0416 reaches the
  // line as the UTF-8 bytes D0 96, and U+7E41 is dropped with a warning status and a trace entry.
  EXPECT_EQ(Print(u"\u0416\u7E41"), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(TraceCount("console", "OutputString skipped 1 character(s) without a glyph: U+7E41"), 1u);
  EXPECT_EQ(console->Lines(), (std::vector<std::string>{"\xD0\x96"}));
}

TEST_F(ConsoleOutTest, ClearScreenIsCountedBlanksTheScreenAndHomesTheCursor) {
  Start();
  ASSERT_EQ(Print(u"abc\r\nxyz"), EFI_SUCCESS);
  EXPECT_EQ(console->ClearScreenCount(), 0u);
  ASSERT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  // Twenty-five empty strings, one for each row of mode 0.
  EXPECT_EQ(console->Out()->Screen(), std::vector<std::string>(25));
  EXPECT_EQ(out->Mode->CursorColumn, 0);
  EXPECT_EQ(out->Mode->CursorRow, 0);
  // The screen is already blank, but the call still counts. It adds no blank line to Lines().
  ASSERT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  ASSERT_EQ(Print(u"def"), EFI_SUCCESS);
  EXPECT_EQ(console->ClearScreenCount(), 2u);
  // Clearing wipes the screen, not the record: "xyz" had no line end, yet it is kept as a line of
  // its own and "def" does not join it.
  EXPECT_EQ(console->Lines(), (std::vector<std::string>{"abc", "xyz", "def"}));
  EXPECT_EQ(out->Mode->CursorColumn, 3);
  EXPECT_EQ(out->Mode->CursorRow, 0);
  EXPECT_EQ(TraceCount("console", "abc"), 1u);
  EXPECT_EQ(TraceCount("console", "xyz"), 1u);  // shown when the screen was cleared
}

TEST(ConsoleConfigTest, GlyphRangesWidenTheSetAndBadModesAreRefused) {
  // The second range has no "last" and so covers the single character U+2022, which is why U+2023
  // is expected to have no glyph below.
  const nlohmann::json good = {{"glyphs", {{{"first", "0x0410"}, {"last", "0x044F"}}, {{"first", "0x2022"}}}}};
  const hostsim::Node good_node(good, "/platform/console");
  Console::Config config = hostsim::ConsoleConfig(&good_node);
  ASSERT_EQ(config.extra_glyphs.size(), 2u);
  EXPECT_TRUE(hostsim::HasGlyph(0x0416, config.extra_glyphs));
  EXPECT_TRUE(hostsim::HasGlyph(0x2022, config.extra_glyphs));
  EXPECT_FALSE(hostsim::HasGlyph(0x2023, config.extra_glyphs));
  EXPECT_FALSE(hostsim::HasGlyph(0x2022, {}));
  // In order: a range that ends before it starts, a character beyond 16 bits, a range without
  // "first", a mode with no rows and a mode with no columns. The bad modes come second in their
  // lists, so checking mode 0 alone would miss them.
  for (const nlohmann::json &bad : {
           nlohmann::json{{"glyphs", {{{"first", "0x44F"}, {"last", "0x410"}}}}},
           nlohmann::json{{"glyphs", {{{"first", "0x10000"}}}}},
           nlohmann::json{{"glyphs", {{{"last", "0x41"}}}}},
           nlohmann::json{{"modes", {{{"columns", 80}, {"rows", 25}}, {{"columns", 80}, {"rows", 0}}}}},
           nlohmann::json{{"modes", {{{"columns", 80}, {"rows", 25}}, {{"columns", 0}, {"rows", 25}}}}},
       }) {
    // The node is built outside the expectation, so the exception has to come from ConsoleConfig
    // itself.
    hostsim::Node node(bad, "/platform/console");
    EXPECT_THROW(hostsim::ConsoleConfig(&node), hostsim::ScenarioInvalid) << bad.dump();
  }
}

// For a refused mode, `columns` and `rows` hold the 7 that the test stored beforehand, meaning
// that QueryMode must leave its outputs untouched on failure.
struct ModeCase {
  UINTN mode;
  EFI_STATUS status;
  UINTN columns;
  UINTN rows;
};

TEST_F(ConsoleOutTest, QueryModeAnswersEachModeAndRefusesMissingOnes) {
  Console::Config config;
  // The empty entry keeps its number: MaxMode is 3, mode 1 is refused and 100x31 stays mode 2.
  config.modes = {TextMode{80, 25}, std::nullopt, TextMode{100, 31}};
  Start(config);
  EXPECT_EQ(out->Mode->MaxMode, 3);
  // Mode 3 is the first number past the end, and ~UINTN{0} is the largest possible one, which
  // would turn negative in a signed comparison.
  for (const ModeCase &c : {ModeCase{0, EFI_SUCCESS, 80, 25}, ModeCase{1, EFI_UNSUPPORTED, 7, 7},
                            ModeCase{2, EFI_SUCCESS, 100, 31}, ModeCase{3, EFI_UNSUPPORTED, 7, 7},
                            ModeCase{~UINTN{0}, EFI_UNSUPPORTED, 7, 7}}) {
    UINTN columns = 7, rows = 7;
    EXPECT_EQ(out->QueryMode(out, c.mode, &columns, &rows), c.status) << "mode " << c.mode;
    EXPECT_EQ(columns, c.columns) << "mode " << c.mode;
    EXPECT_EQ(rows, c.rows) << "mode " << c.mode;
  }
}

TEST_F(ConsoleOutTest, SetModeRefusesMissingModesAndKeepsTheCurrentOne) {
  Console::Config config;
  config.modes = {TextMode{80, 25}, std::nullopt, TextMode{100, 31}};
  Start(config);
  ASSERT_EQ(Print(u"xy"), EFI_SUCCESS);
  EXPECT_EQ(out->SetMode(out, 1), EFI_UNSUPPORTED);
  // Neither a gap in the list nor a number past its end may disturb the state: the mode stays 0
  // and the cursor stays at column 2, after "xy".
  EXPECT_EQ(out->SetMode(out, 3), EFI_UNSUPPORTED);
  EXPECT_EQ(out->Mode->Mode, 0);
  EXPECT_EQ(out->Mode->CursorColumn, 2);

  EXPECT_EQ(out->SetMode(out, 2), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Mode, 2);
  EXPECT_EQ(out->Mode->CursorColumn, 0);
  EXPECT_EQ(out->Mode->CursorRow, 0);
  EXPECT_EQ(console->ClearScreenCount(), 0u);  // SetMode clears, but is not a ClearScreen call
  // The 100-column mode lets the cursor go where 80 columns would not.
  EXPECT_EQ(out->SetCursorPosition(out, 99, 30), EFI_SUCCESS);
  // Positions count from zero, so 99,30 is the last cell of 100x31, and column 100 or row 31 is
  // one too far. The refused moves leave the cursor at 99,30.
  EXPECT_EQ(out->SetCursorPosition(out, 100, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetCursorPosition(out, 0, 31), EFI_UNSUPPORTED);
  EXPECT_EQ(out->Mode->CursorColumn, 99);
  EXPECT_EQ(out->Mode->CursorRow, 30);
}

TEST_F(ConsoleOutTest, SetAttributeRefusesUndefinedBits) {
  Start();
  EXPECT_EQ(out->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  EXPECT_EQ(out->SetAttribute(out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  // The foreground takes the low four bits and the background the next three: yellow 0x0E plus
  // blue 0x01 shifted left by four gives 0x1E.
  EXPECT_EQ(out->Mode->Attribute, 0x1E);
  // Bit 7 belongs to neither colour, so the value is refused and the earlier attribute stays.
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(out->Mode->Attribute, 0x1E);
}

TEST_F(ConsoleOutTest, ResetGoesBackToModeZeroAndTheDefaultAttribute) {
  Start();
  // Mode, attribute and cursor visibility are all moved off their defaults first, otherwise the
  // checks after Reset would pass even if it did nothing.
  ASSERT_EQ(out->SetMode(out, 1), EFI_SUCCESS);
  ASSERT_EQ(out->SetAttribute(out, 0x1F), EFI_SUCCESS);
  ASSERT_EQ(out->EnableCursor(out, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(out->Mode->CursorVisible);
  EXPECT_EQ(out->Reset(out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Mode, 0);
  EXPECT_EQ(out->Mode->Attribute, 0x07);
  EXPECT_TRUE(out->Mode->CursorVisible);
}

TEST_F(ConsoleOutTest, NullStringIsADefect) {
  Start();
  EXPECT_EQ(out->OutputString(out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 1u);
  UINTN columns = 0;
  // One missing output pointer is enough for the refusal, even though `columns` is valid. Each
  // such call adds one defect on top of the error status.
  EXPECT_EQ(out->QueryMode(out, 0, &columns, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 2u);
}

TEST_F(ConsoleOutTest, CallAboveNotifyIsATplDefect) {
  Start();
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Print(u"at notify\r\n"), EFI_SUCCESS);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::TplMisuse), 0u);
  // The level returned here is not kept, because `old` already holds the level from before both
  // raises and a single RestoreTPL goes straight back to it.
  bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Print(u"at high level\r\n"), EFI_SUCCESS);
  bs->RestoreTPL(old);
  // The call at the high level still prints and returns success. The misuse shows up as a defect
  // and not as an error status.
  EXPECT_EQ(DefectCount(hostsim::DefectKind::TplMisuse), 1u);
  EXPECT_EQ(console->Lines(), (std::vector<std::string>{"at notify", "at high level"}));
}

TEST_F(ConsoleOutTest, SystemTableCarriesTheConsolesOnTheirHandles) {
  Start();
  auto &db = platform.Get<hostsim::ProtocolDb>();
  ASSERT_NE(st->ConOut, nullptr);
  EXPECT_EQ(st->StdErr, st->ConOut);
  EXPECT_EQ(db.InterfaceOf(st->ConsoleOutHandle, gEfiSimpleTextOutProtocolGuid), st->ConOut);
  EXPECT_NE(db.InterfaceOf(st->ConsoleOutHandle, gEfiDevicePathProtocolGuid), nullptr);
  EXPECT_EQ(db.InterfaceOf(st->ConsoleInHandle, gEfiSimpleTextInProtocolGuid), st->ConIn);
  EXPECT_NE(db.InterfaceOf(st->ConsoleInHandle, gEfiSimpleTextInputExProtocolGuid), nullptr);
  // The header stays sealed after the consoles were filled in.
  EFI_SYSTEM_TABLE copy = *st;
  // The checksum is defined with its own field set to zero, so it is worked out on a copy and the
  // live table is left alone.
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(hostsim::Crc32(&copy, sizeof copy), st->Hdr.CRC32);
}

TEST_F(ConsoleOutTest, NoConsoleOutputLeavesTheSystemTableEmpty) {
  Console::Config config;
  config.console_out = false;
  Start(config);
  // With no output console, `out` is null as well, so this test looks at the table and never
  // prints. Input is independent of the setting and stays available.
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st->StdErr, nullptr);
  EXPECT_NE(st->ConIn, nullptr);
  EXPECT_TRUE(console->Lines().empty());
}

}  // namespace
}  // namespace host_test
