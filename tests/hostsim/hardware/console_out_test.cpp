// Simple Text Output: line capture, modes, attributes, cursor, system table.
#include <string>
#include <vector>

#include "tests/hostsim/pi/fw_fixture.h"
#include "hostsim/core/crc32.h"
#include "hostsim/hardware/console.h"
#include "hostsim/core/events.h"
#include "hostsim/core/protocol_db.h"
#include "platform/device_path.h"

namespace fw_test {
namespace {

using hostsim::Console;
using hostsim::TextMode;

class ConsoleOutTest : public FwTest {
 protected:
  void Start(Console::Config config = {}) {
    console = &platform.Add<Console>(std::move(config));
    platform.StartComponents();
    out = st->ConOut;
  }
  EFI_STATUS Print(const char16_t *text) { return out->OutputString(out, const_cast<CHAR16 *>(text)); }

  Console *console = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = nullptr;
};

struct CaptureCase {
  const char *name;
  std::vector<const char16_t *> writes;
  std::vector<std::string> lines;
};

class CaptureTest : public ConsoleOutTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, LinesFollowCarriageReturnAndLineFeed) {
  Start();
  for (const char16_t *w : GetParam().writes) ASSERT_EQ(Print(w), EFI_SUCCESS);
  EXPECT_EQ(console->Lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Capture, CaptureTest,
    ::testing::Values(
        CaptureCase{"crlf", {u"Hello\r\n", u"World\r\n"}, {"Hello", "World"}},
        CaptureCase{"leading_blank_lines", {u"\n\nPress [F6] to enter the MEBx Setup Menu."},
                    {"", "", "Press [F6] to enter the MEBx Setup Menu."}},
        CaptureCase{"lf_then_cr_starts_one_line", {u"\n\nPress [F4] to initiate CIRA.\n\rPress [F6] to enter."},
                    {"", "", "Press [F4] to initiate CIRA.", "Press [F6] to enter."}},
        CaptureCase{"cr_without_lf_overwrite_is_a_new_line", {u"Warning one\r", u"Warning two\r"},
                    {"Warning one", "Warning two"}},
        CaptureCase{"split_across_calls", {u"par", u"tial", u" line\r\n"}, {"partial line"}},
        CaptureCase{"backspace", {u"ab\bc"}, {"ac"}},
        CaptureCase{"empty_string", {u""}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConsoleOutTest, NonAsciiIsCapturedAsUtf8) {
  Start();
  ASSERT_EQ(Print(u"\u7E41\u00AE\r\n"), EFI_SUCCESS);
  EXPECT_EQ(console->Lines(), (std::vector<std::string>{"\xE7\xB9\x81\xC2\xAE"}));
}

TEST_F(ConsoleOutTest, CursorFollowsTheText) {
  Start();
  ASSERT_EQ(Print(u"abc"), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorColumn, 3);
  EXPECT_EQ(out->Mode->CursorRow, 0);
  ASSERT_EQ(Print(u"\r\n"), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorColumn, 0);
  EXPECT_EQ(out->Mode->CursorRow, 1);
}

TEST_F(ConsoleOutTest, ClearScreenIsCountedEndsTheLineAndHomesTheCursor) {
  Start();
  ASSERT_EQ(Print(u"abc"), EFI_SUCCESS);
  EXPECT_EQ(console->ClearScreenCount(), 0u);
  ASSERT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  ASSERT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  ASSERT_EQ(Print(u"def"), EFI_SUCCESS);
  EXPECT_EQ(console->ClearScreenCount(), 2u);
  EXPECT_EQ(console->Lines(), (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(out->Mode->CursorColumn, 3);
  EXPECT_EQ(out->Mode->CursorRow, 0);
  EXPECT_EQ(TraceCount("console", "abc"), 1u);
}

struct ModeCase {
  UINTN mode;
  EFI_STATUS status;
  UINTN columns;
  UINTN rows;
};

TEST_F(ConsoleOutTest, QueryModeAnswersEachModeAndRefusesMissingOnes) {
  Console::Config config;
  config.modes = {TextMode{80, 25}, std::nullopt, TextMode{100, 31}};
  Start(config);
  EXPECT_EQ(out->Mode->MaxMode, 3);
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
  EXPECT_EQ(out->SetCursorPosition(out, 100, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetCursorPosition(out, 0, 31), EFI_UNSUPPORTED);
  EXPECT_EQ(out->Mode->CursorColumn, 99);
  EXPECT_EQ(out->Mode->CursorRow, 30);
}

TEST_F(ConsoleOutTest, SetAttributeRefusesUndefinedBits) {
  Start();
  EXPECT_EQ(out->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  EXPECT_EQ(out->SetAttribute(out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Attribute, 0x1E);
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(out->Mode->Attribute, 0x1E);
}

TEST_F(ConsoleOutTest, ResetGoesBackToModeZeroAndTheDefaultAttribute) {
  Start();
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
  EXPECT_EQ(out->QueryMode(out, 0, &columns, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 2u);
}

TEST_F(ConsoleOutTest, CallAboveNotifyIsATplDefect) {
  Start();
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Print(u"at notify\r\n"), EFI_SUCCESS);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::TplMisuse), 0u);
  bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Print(u"at high level\r\n"), EFI_SUCCESS);
  bs->RestoreTPL(old);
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
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(hostsim::Crc32(&copy, sizeof copy), st->Hdr.CRC32);
}

TEST_F(ConsoleOutTest, NoConsoleOutputLeavesTheSystemTableEmpty) {
  Console::Config config;
  config.console_out = false;
  Start(config);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st->StdErr, nullptr);
  EXPECT_NE(st->ConIn, nullptr);
  EXPECT_TRUE(console->Lines().empty());
}

}  // namespace
}  // namespace fw_test
