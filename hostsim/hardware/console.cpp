#include "hostsim/hardware/console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hostsim/core/service_rules.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/events.h"
#include "hostsim/pe/image_calls.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/text/text_encoding.h"
#include "platform/device_path.h"

namespace hostsim {

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes &path, const void *node, size_t size) {
  const auto *p = static_cast<const uint8_t *>(node);
  path.insert(path.end(), p, p + size);
}

// The node is built in a zeroed struct and copied out as raw bytes, with the struct's size as its
// length field.
Bytes AcpiNode(UINT32 hid, UINT32 uid) {
  ACPI_HID_DEVICE_PATH n{};
  n.Header.Type = ACPI_DEVICE_PATH;
  n.Header.SubType = ACPI_DP;
  SetDevicePathNodeLength(&n.Header, sizeof n);
  n.HID = hid;
  n.UID = uid;
  Bytes out;
  Append(out, &n, sizeof n);
  return out;
}

Bytes PciNode(UINT8 device, UINT8 function) {
  PCI_DEVICE_PATH n{};
  n.Header.Type = HARDWARE_DEVICE_PATH;
  n.Header.SubType = HW_PCI_DP;
  SetDevicePathNodeLength(&n.Header, sizeof n);
  n.Device = device;
  n.Function = function;
  Bytes out;
  Append(out, &n, sizeof n);
  return out;
}

Bytes AcpiAdrNode(UINT32 adr) {
  ACPI_ADR_DEVICE_PATH n{};
  n.Header.Type = ACPI_DEVICE_PATH;
  n.Header.SubType = ACPI_ADR_DP;
  SetDevicePathNodeLength(&n.Header, sizeof n);
  n.ADR = adr;
  Bytes out;
  Append(out, &n, sizeof n);
  return out;
}

// The nodes must come without an end node: exactly one is added here, after the last.
Bytes Join(std::initializer_list<Bytes> nodes) {
  Bytes out;
  for (const Bytes &n : nodes) out.insert(out.end(), n.begin(), n.end());
  EFI_DEVICE_PATH_PROTOCOL end{};
  SetDevicePathEndNode(&end);
  Append(out, &end, sizeof end);
  return out;
}

// One UCS-2 character; a lone surrogate half shows as U+FFFD.
std::string Utf8(CHAR16 c) {
  const char16_t unit = c;
  return Utf16ToUtf8Lossy(std::u16string_view(&unit, 1));
}

// The drawing characters the UEFI Specification defines for Simple Text
// Output: its box-drawing names (U+2500 to U+256C, not every one of them),
// the full block and light shade, four triangles and two arrows.
constexpr GlyphRange kDrawingGlyphs[] = {
    {0x2500, 0x2500}, {0x2502, 0x2502}, {0x250C, 0x250C}, {0x2510, 0x2510}, {0x2514, 0x2514},
    {0x2518, 0x2518}, {0x251C, 0x251C}, {0x2524, 0x2524}, {0x252C, 0x252C}, {0x2534, 0x2534},
    {0x253C, 0x253C}, {0x2550, 0x256C}, {0x2588, 0x2588}, {0x2591, 0x2591}, {0x25B2, 0x25B2},
    {0x25BA, 0x25BA}, {0x25BC, 0x25BC}, {0x25C4, 0x25C4}, {0x2191, 0x2191}, {0x2193, 0x2193},
};

bool InRanges(CHAR16 c, const GlyphRange *first, const GlyphRange *last) {
  // Both ends of a range belong to it. An empty table gives false.
  return std::any_of(first, last, [c](const GlyphRange &r) { return c >= r.first && c <= r.last; });
}

std::string PathText(const Bytes &path) {
  // A keyboard may be configured without a path; this wording keeps it from being printed as an
  // invalid node.
  if (path.empty()) return "no device path";
  return DevicePathToText(path.data(), path.size());
}

// Indexed by scan code, so the order is fixed: Up is 1, F1 is 11 and Esc is 23.
constexpr const char *kScanNames[] = {
    "NULL", "Up", "Down", "Right", "Left", "Home", "End", "Insert", "Delete", "PageUp", "PageDown", "F1",
    "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "Esc",
};

}  // namespace

bool HasGlyph(CHAR16 c, const std::vector<GlyphRange> &extra) {
  // Printable ASCII and the upper half of Latin-1; the control codes and 0x7F to 0x9F are left
  // out.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return true;
  if (InRanges(c, std::begin(kDrawingGlyphs), std::end(kDrawingGlyphs))) return true;
  return InRanges(c, extra.data(), extra.data() + extra.size());
}

void AddShownRow(std::vector<std::string> &lines, const std::string &row, bool wrapped) {
  // A row reached by wrapping continues the line before it, so 100 characters on an 80 column
  // screen come out as one line, not two.
  if (wrapped && !lines.empty()) {
    lines.back() += row;
  } else {
    lines.push_back(row);
  }
}

EFI_KEY_DATA KeyStroke(UINT16 scan_code, CHAR16 unicode_char) {
  EFI_KEY_DATA key{};
  key.Key.ScanCode = scan_code;
  key.Key.UnicodeChar = unicode_char;
  // Marked valid with no modifier set, which says that no shift key is down. Press adds the
  // keyboard's toggle bits where asked to.
  key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;
  key.KeyState.KeyToggleState = EFI_TOGGLE_STATE_VALID;
  return key;
}

std::string KeyText(const EFI_KEY_DATA &key) {
  std::string text;
  char buf[48];
  // The scan code takes precedence, and a character is only added to it. A code past the table,
  // such as 0x100, prints as "scan 0x100".
  if (key.Key.ScanCode != SCAN_NULL) {
    if (key.Key.ScanCode < sizeof kScanNames / sizeof kScanNames[0]) {
      text = kScanNames[key.Key.ScanCode];
    } else {
      std::snprintf(buf, sizeof buf, "scan 0x%02X", key.Key.ScanCode);
      text = buf;
    }
    if (key.Key.UnicodeChar != 0) {
      std::snprintf(buf, sizeof buf, " char 0x%04X", key.Key.UnicodeChar);
      text += buf;
    }
  } else if (key.Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
    text = "Enter";
  } else if (key.Key.UnicodeChar == CHAR_BACKSPACE) {
    text = "Backspace";
  } else if (key.Key.UnicodeChar == CHAR_TAB) {
    text = "Tab";
  } else if (key.Key.UnicodeChar == u' ') {
    text = "Space";
  } else if (key.Key.UnicodeChar >= 0x21) {
    text = "'" + Utf8(key.Key.UnicodeChar) + "'";
  } else {
    // Left for the remaining control characters and for a key with neither code nor character,
    // which prints as "char 0x0000".
    std::snprintf(buf, sizeof buf, "char 0x%04X", key.Key.UnicodeChar);
    text = buf;
  }
  const UINT32 shift = key.KeyState.KeyShiftState;
  // The bits mean something only with the valid flag, and the flag alone means no modifier, so
  // neither case adds text.
  if ((shift & EFI_SHIFT_STATE_VALID) != 0 && (shift & ~EFI_SHIFT_STATE_VALID) != 0) {
    std::snprintf(buf, sizeof buf, " shift 0x%X", shift & ~EFI_SHIFT_STATE_VALID);
    text += buf;
  }
  return text;
}

// ---- TextOutput ------------------------------------------------------------

TextOutput::TextOutput(Console &console, std::vector<std::optional<TextMode>> modes, INT32 initial_mode,
                       std::vector<GlyphRange> extra_glyphs)
    : console_(console), modes_(std::move(modes)), extra_glyphs_(std::move(extra_glyphs)) {
  thunk_.owner = this;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &p = thunk_.protocol;
  p.Reset = &ResetThunk;
  p.OutputString = &OutputStringThunk;
  p.TestString = &TestStringThunk;
  p.QueryMode = &QueryModeThunk;
  p.SetMode = &SetModeThunk;
  p.SetAttribute = &SetAttributeThunk;
  p.ClearScreen = &ClearScreenThunk;
  p.SetCursorPosition = &SetCursorPositionThunk;
  p.EnableCursor = &EnableCursorThunk;
  // Clients read the cursor and attribute through this pointer, so changes to mode_ are visible to
  // them at once.
  p.Mode = &mode_;
  mode_.MaxMode = static_cast<INT32>(modes_.size());
  mode_.Mode = initial_mode;
  mode_.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  mode_.CursorVisible = TRUE;
  // Comes after Mode is set, because the grid takes its size from that mode.
  Clear();
}

EFI_STATUS TextOutput::Install(const std::vector<uint8_t> &device_path) {
  EFI_BOOT_SERVICES *bs = console_.GetPlatform().BootServices();
  // The path goes on first, so whoever is notified of the text protocol finds it on the handle
  // already. The vector's own storage becomes the interface, so the caller has to keep it alive
  // and unmoved; Start passes the one in config_.
  EFI_STATUS status = bs->InstallProtocolInterface(&handle_, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   const_cast<uint8_t *>(device_path.data()));
  if (EFI_ERROR(status)) return status;
  if (auto *db = console_.GetPlatform().Find<ProtocolDb>()) db->SetHandleLabel(handle_, "ConOut");
  return bs->InstallProtocolInterface(&handle_, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                      &thunk_.protocol);
}

// Shared entry of the output thunks: a null This is reported and gives null, which they turn into
// EFI_INVALID_PARAMETER. The cast relies on the protocol standing at the start of Thunk.
TextOutput *TextOutput::From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const char *service) {
  if (This == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, std::string(service) + " with a null This");
    return nullptr;
  }
  CheckServiceCall(Service::SimpleTextOutput, service);
  return reinterpret_cast<Thunk *>(This)->owner;
}

const TextMode *TextOutput::ModeAt(UINTN number) const {
  // Null covers both a number past the end and a gap in the list. A negative mode cast to UINTN
  // becomes huge and is refused too.
  if (number >= modes_.size() || !modes_[number]) return nullptr;
  return &*modes_[number];
}

std::string TextOutput::RowText(size_t row) const {
  const std::u16string &cells = cells_[row];
  // Cells start out as spaces, so trailing ones cannot be told from unwritten cells and are
  // dropped. A row of spaces gives the empty string.
  const size_t end = cells.find_last_not_of(u' ');
  if (end == std::u16string::npos) return std::string();
  return Utf16ToUtf8Lossy(std::u16string_view(cells).substr(0, end + 1));
}

std::vector<std::string> TextOutput::Lines() const {
  std::vector<std::string> out = shown_;
  // The row under the cursor is not in shown_ yet, so it is added to the copy. State stays as it
  // is, and the row is still logged when the cursor leaves it.
  if (row_changed_) {
    const std::string row = RowText(static_cast<size_t>(mode_.CursorRow));
    if (!row.empty()) AddShownRow(out, row, row_wrapped_);
  }
  return out;
}

std::vector<std::string> TextOutput::Screen() const {
  std::vector<std::string> out;
  for (size_t row = 0; row < cells_.size(); ++row) out.push_back(RowText(row));
  return out;
}

void TextOutput::ShowCursorRow() {
  if (!row_changed_) return;
  row_changed_ = false;
  const std::string row = RowText(static_cast<size_t>(mode_.CursorRow));
  if (row.empty()) return;
  nlohmann::json data = {{"line", row}, {"row", mode_.CursorRow}};
  if (row_wrapped_) data["wrapped"] = true;
  console_.GetPlatform().GetTrace().Add("console", row, std::move(data));
  AddShownRow(shown_, row, row_wrapped_);
  console_.RowShown(row);
}

void TextOutput::LeaveRow() {
  // Has to run while CursorRow still names the row being left, since the text is read from there.
  ShowCursorRow();
  row_wrapped_ = false;
}

void TextOutput::LineFeed() {
  // The column is kept, as a line feed only moves down: "AB", line feed, "C" puts the C in column
  // 2.
  LeaveRow();
  if (static_cast<size_t>(mode_.CursorRow) + 1 < cells_.size()) {
    ++mode_.CursorRow;
    return;
  }
  // The last row: the screen scrolls up one row under the cursor.
  const size_t columns = cells_.back().size();
  // Dropping the top row and adding a blank one keeps the height, so CursorRow remains a valid
  // index.
  cells_.erase(cells_.begin());
  cells_.push_back(std::u16string(columns, u' '));
}

void TextOutput::Clear() {
  // Logs the pending row while the old cells still exist; after the assign below its text would be
  // gone.
  LeaveRow();
  const TextMode *geometry = ModeAt(static_cast<UINTN>(mode_.Mode));
  // A mode number without an entry falls back to 80 by 25, so the grid is not left empty.
  const size_t columns = geometry ? geometry->columns : 80;
  const size_t rows = geometry ? geometry->rows : 25;
  cells_.assign(rows, std::u16string(columns, u' '));
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
}

// Prints a string into the grid and returns how many characters had no glyph. Those neither fill a
// cell nor move the cursor; *skipped receives their codes.
size_t TextOutput::Write(const CHAR16 *text, std::string *skipped) {
  constexpr size_t kSkippedShown = 8;
  size_t skipped_count = 0;
  const size_t columns = cells_.front().size();
  for (const CHAR16 *p = text; *p != 0; ++p) {
    switch (*p) {
      case CHAR_LINEFEED:
        LineFeed();
        break;
      case CHAR_CARRIAGE_RETURN:
        // The row is not logged here, so a progress display that rewrites itself, such as "10%",
        // carriage return, "20%", leaves only "20%" in the log.
        mode_.CursorColumn = 0;
        break;
      case CHAR_BACKSPACE:
        // Moves without erasing, and stops at column 0 instead of going back to the row above.
        if (mode_.CursorColumn > 0) --mode_.CursorColumn;
        break;
      default:
        if (!HasGlyph(*p, extra_glyphs_)) {
          // Eight codes are listed and the ninth adds " ..." once, so ten skipped characters give
          // eight codes and the dots, while the returned count is 10.
          if (skipped_count++ < kSkippedShown) {
            char code[16];
            std::snprintf(code, sizeof code, "%sU+%04X", skipped->empty() ? "" : " ", *p);
            *skipped += code;
          } else if (skipped_count == kSkippedShown + 1) {
            *skipped += " ...";
          }
          break;
        }
        cells_[static_cast<size_t>(mode_.CursorRow)][static_cast<size_t>(mode_.CursorColumn)] = *p;
        row_changed_ = true;
        // The wrap comes with the character that fills the last column, not with the next one: on
        // 80 columns the 80th character already moves the cursor to column 0 of the next row.
        if (static_cast<size_t>(++mode_.CursorColumn) >= columns) {
          mode_.CursorColumn = 0;
          LineFeed();
          // Set after LineFeed, because LeaveRow inside it clears the flag for the row just
          // finished.
          row_wrapped_ = true;
        }
        break;
    }
  }
  return skipped_count;
}

EFI_STATUS EFIAPI TextOutput::ResetThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  TextOutput *self = From(This, "ConOut Reset");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Set before Clear so that the grid takes the size of mode 0. A reset does not count as a
  // ClearScreen call.
  self->mode_.Mode = 0;
  self->Clear();
  self->mode_.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  self->mode_.CursorVisible = TRUE;
  self->console_.GetPlatform().GetTrace().Add("console", "-- console reset --", {{"op", "reset"}});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::OutputStringThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  TextOutput *self = From(This, "OutputString");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (String == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, "OutputString with a null string");
    return EFI_INVALID_PARAMETER;
  }
  std::string skipped;
  const size_t count = self->Write(String, &skipped);
  if (count == 0) return EFI_SUCCESS;
  self->console_.GetPlatform().GetTrace().Add(
      "console", "OutputString skipped " + std::to_string(count) + " character(s) without a glyph: " + skipped,
      {{"op", "unknown_glyph"}, {"count", count}, {"characters", skipped}});
  // A warning, which EFI_ERROR does not treat as a failure: the characters that have a glyph were
  // written.
  return EFI_WARN_UNKNOWN_GLYPH;
}

EFI_STATUS EFIAPI TextOutput::TestStringThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  TextOutput *self = From(This, "TestString");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (String == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, "TestString with a null string");
    return EFI_INVALID_PARAMETER;
  }
  for (const CHAR16 *p = String; *p != 0; ++p) {
    // These are the control characters Write acts on. Another one, such as a tab, needs an extra
    // glyph range to pass.
    if (*p == CHAR_LINEFEED || *p == CHAR_CARRIAGE_RETURN || *p == CHAR_BACKSPACE) continue;
    if (!HasGlyph(*p, self->extra_glyphs_)) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::QueryModeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                             UINTN *Columns, UINTN *Rows) {
  TextOutput *self = From(This, "QueryMode");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (Columns == nullptr || Rows == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, "QueryMode with a null output");
    return EFI_INVALID_PARAMETER;
  }
  const TextMode *mode = self->ModeAt(ModeNumber);
  // A gap in the mode list answers like a number past the end, and the outputs are left untouched.
  if (mode == nullptr) return EFI_UNSUPPORTED;
  *Columns = mode->columns;
  *Rows = mode->rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetModeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  TextOutput *self = From(This, "SetMode");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  const TextMode *mode = self->ModeAt(ModeNumber);
  Trace &trace = self->console_.GetPlatform().GetTrace();
  // A refused mode leaves the screen, the cursor and the current mode as they were.
  if (mode == nullptr) {
    trace.Add("console", "SetMode " + std::to_string(ModeNumber) + ": EFI_UNSUPPORTED",
              {{"op", "set_mode"}, {"mode", ModeNumber}, {"status", "EFI_UNSUPPORTED"}});
    return EFI_UNSUPPORTED;
  }
  // Clear reads the new mode for its size but still logs the pending row from the old grid.
  // Setting the current mode again clears the screen as well.
  self->mode_.Mode = static_cast<INT32>(ModeNumber);
  self->Clear();
  trace.Add("console",
            "SetMode " + std::to_string(ModeNumber) + " (" + std::to_string(mode->columns) + "x" +
                std::to_string(mode->rows) + ")",
            {{"op", "set_mode"}, {"mode", ModeNumber}, {"columns", mode->columns}, {"rows", mode->rows}});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetAttributeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  TextOutput *self = From(This, "SetAttribute");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Four foreground bits and three background bits are allowed: 0x1F passes, 0x80 does not.
  if ((Attribute & ~static_cast<UINTN>(0x7F)) != 0) return EFI_UNSUPPORTED;
  self->mode_.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::ClearScreenThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TextOutput *self = From(This, "ClearScreen");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->Clear();
  // Counts calls of this service alone; the clears done by Reset and SetMode are not included.
  ++self->clear_count_;
  self->console_.GetPlatform().GetTrace().Add("console", "-- screen cleared --",
                                              {{"op", "clear"}, {"count", self->clear_count_}});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetCursorPositionThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                                     UINTN Row) {
  TextOutput *self = From(This, "SetCursorPosition");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  const TextMode *mode = self->ModeAt(static_cast<UINTN>(self->mode_.Mode));
  if (mode == nullptr || Column >= mode->columns || Row >= mode->rows) return EFI_UNSUPPORTED;
  // A move within the row keeps it pending, so text rewritten in place is logged once in its final
  // form. The check has to precede the change of CursorRow.
  if (static_cast<INT32>(Row) != self->mode_.CursorRow) self->LeaveRow();
  self->mode_.CursorColumn = static_cast<INT32>(Column);
  self->mode_.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::EnableCursorThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  TextOutput *self = From(This, "EnableCursor");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->mode_.CursorVisible = Visible != 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// ---- TextInput -------------------------------------------------------------

TextInput::TextInput(Console &console, Kind kind, std::string name, std::vector<uint8_t> device_path)
    : console_(console), kind_(kind), name_(std::move(name)), device_path_(std::move(device_path)) {
  // The two protocols get separate thunks, since either This pointer must lead back to the same
  // object.
  in_.owner = this;
  in_.protocol.Reset = &ResetThunk;
  in_.protocol.ReadKeyStroke = &ReadKeyStrokeThunk;
  in_ex_.owner = this;
  in_ex_.protocol.Reset = &ResetExThunk;
  in_ex_.protocol.ReadKeyStrokeEx = &ReadKeyStrokeExThunk;
  in_ex_.protocol.SetState = &SetStateThunk;
  in_ex_.protocol.RegisterKeyNotify = &RegisterKeyNotifyThunk;
  in_ex_.protocol.UnregisterKeyNotify = &UnregisterKeyNotifyThunk;
}

TextInput::~TextInput() = default;

EFI_STATUS TextInput::Install() {
  EFI_BOOT_SERVICES *bs = console_.GetPlatform().BootServices();
  // The events are made before the protocols are published, so a client that finds a protocol can
  // wait on its event straight away.
  EFI_STATUS status =
      bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, &WaitNotify, this, &in_.protocol.WaitForKey);
  if (!EFI_ERROR(status))
    status = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, &WaitNotify, this, &in_ex_.protocol.WaitForKeyEx);
  // Only a keyboard needs this event: keys are pressed on keyboards, and the splitter passes its
  // registrations on to them.
  if (!EFI_ERROR(status) && kind_ == Kind::Keyboard)
    status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &KeyNotifyProcess, this, &notify_event_);
  if (EFI_ERROR(status)) return status;
  // The splitter is created with an empty path and so gets no device path protocol.
  if (!device_path_.empty()) {
    status = bs->InstallProtocolInterface(&handle_, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                          device_path_.data());
    if (EFI_ERROR(status)) return status;
  }
  status = bs->InstallProtocolInterface(&handle_, &gEfiSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE, &in_.protocol);
  if (EFI_ERROR(status)) return status;
  if (auto *db = console_.GetPlatform().Find<ProtocolDb>())
    db->SetHandleLabel(handle_, name_);
  return bs->InstallProtocolInterface(&handle_, &gEfiSimpleTextInputExProtocolGuid, EFI_NATIVE_INTERFACE,
                                      &in_ex_.protocol);
}

TextInput *TextInput::From(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, const char *service) {
  if (This == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, std::string(service) + " with a null This");
    return nullptr;
  }
  CheckServiceCall(Service::SimpleTextInput, service);
  return reinterpret_cast<InThunk *>(This)->owner;
}

TextInput *TextInput::FromEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, const char *service) {
  if (This == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, std::string(service) + " with a null This");
    return nullptr;
  }
  CheckServiceCall(Service::SimpleTextInputEx, service);
  return reinterpret_cast<InExThunk *>(This)->owner;
}

// The splitter has no keys of its own; its count is the sum over the keyboards attached now.
size_t TextInput::QueuedKeys() const {
  if (kind_ == Kind::Keyboard) return queue_.size();
  size_t n = 0;
  for (size_t i = 0; i < console_.KeyboardCount(); ++i) n += console_.Keyboard(i).QueuedKeys();
  return n;
}

bool TextInput::HasKey() const { return QueuedKeys() != 0; }

void TextInput::PollKeys() { console_.PressDueKeys(); }

void TextInput::NoteRead(EFI_STATUS status) {
  if (status == EFI_NOT_READY) console_.NoKeyFound();
  else console_.KeyFound();
}

// The comparison is not symmetric: shift and toggle states count only if the registration marks
// them valid. A registration for F2 with shift state 0 matches F2 under any modifier, while one
// with just the valid flag matches only a press without modifiers.
bool TextInput::Matches(const EFI_KEY_DATA &registered, const EFI_KEY_DATA &pressed) {
  if (registered.Key.ScanCode != pressed.Key.ScanCode || registered.Key.UnicodeChar != pressed.Key.UnicodeChar)
    return false;
  if ((registered.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) != 0 &&
      registered.KeyState.KeyShiftState != pressed.KeyState.KeyShiftState)
    return false;
  if ((registered.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) != 0 &&
      registered.KeyState.KeyToggleState != pressed.KeyState.KeyToggleState)
    return false;
  return true;
}

void TextInput::PressKey(const EFI_KEY_DATA &key) {
  Platform &platform = console_.GetPlatform();
  // Queued whether or not a registration matches: a notification does not consume the key, and a
  // reader still gets it.
  queue_.push_back(key);
  bool matched = false;
  for (const auto &n : notifies_) matched = matched || Matches(n->key, key);
  platform.GetTrace().Add("console", "key " + KeyText(key) + " pressed on " + name_,
                          {{"op", "key"}, {"device", name_}, {"scan", key.Key.ScanCode},
                           {"char", key.Key.UnicodeChar}, {"notify", matched}});
  if (matched) {
    notify_queue_.push_back(key);
    // The callbacks are left to the event's notify function at TPL_CALLBACK, because a timed key
    // gets here at TPL_NOTIFY.
    platform.BootServices()->SignalEvent(notify_event_);
  }
}

VOID EFIAPI TextInput::WaitNotify(EFI_EVENT Event, VOID *Context) {
  auto *self = static_cast<TextInput *>(Context);
  self->PollKeys();
  if (self->HasKey()) self->console_.GetPlatform().BootServices()->SignalEvent(Event);
}

VOID EFIAPI TextInput::KeyNotifyProcess(EFI_EVENT Event, VOID *Context) {
  auto *self = static_cast<TextInput *>(Context);
  // Drains the whole queue, since several keys may have been pressed before this function gets to
  // run.
  while (!self->notify_queue_.empty()) {
    EFI_KEY_DATA key = self->notify_queue_.front();
    self->notify_queue_.pop_front();
    // A notification may register or unregister others: walk a snapshot of
    // the registrations and skip what is gone by the time its turn comes.
    std::vector<uint64_t> snapshot;
    // Ids are kept rather than pointers: unregistering frees the record, and a new record could
    // get the same address but not the same id.
    for (const auto &n : self->notifies_) snapshot.push_back(n->id);
    size_t ran = 0;
    for (uint64_t id : snapshot) {
      Notify *n = self->FindNotifyById(id);
      if (n == nullptr || !Matches(n->key, key)) continue;
      // A fresh copy per callback, so that one callback changing the data does not affect the
      // next.
      EFI_KEY_DATA copy = key;
      ++ran;
      // The record must not be used after this call, as the callback may have unregistered itself.
      CallCode(n->fn, &copy);
    }
    self->console_.GetPlatform().GetTrace().Add(
        "console", "key " + KeyText(key) + " on " + self->name_ + ": " + std::to_string(ran) + " notification(s) ran",
        {{"op", "key_notify"}, {"device", self->name_}, {"ran", ran}});
  }
}

TextInput::Notify *TextInput::FindNotifyById(uint64_t id) const {
  for (const auto &n : notifies_)
    if (n->id == id) return n.get();
  return nullptr;
}

EFI_STATUS TextInput::Reset() {
  if (kind_ == Kind::Splitter) {
    // The splitter holds no keys, so its reset empties the queues of the keyboards.
    for (size_t i = 0; i < console_.KeyboardCount(); ++i) console_.Keyboard(i).Reset();
    return EFI_SUCCESS;
  }
  // Only unread keys are dropped. Registrations, the toggle state and notifications already
  // pending remain.
  queue_.clear();
  return EFI_SUCCESS;
}

EFI_STATUS TextInput::ReadKey(EFI_KEY_DATA *key, bool skip_partial) {
  if (kind_ == Kind::Splitter) {
    // Keyboards are asked in order of arrival, so a key waiting on keyboard 0 is returned before
    // an older one on keyboard 1.
    for (size_t i = 0; i < console_.KeyboardCount(); ++i)
      if (console_.Keyboard(i).ReadKey(key, skip_partial) == EFI_SUCCESS) return EFI_SUCCESS;
    return EFI_NOT_READY;
  }
  while (!queue_.empty()) {
    EFI_KEY_DATA front = queue_.front();
    queue_.pop_front();
    // A key with neither scan code nor character is thrown away for ReadKeyStroke, whose result
    // could not describe it. The extended call passes false and receives it.
    if (skip_partial && front.Key.ScanCode == SCAN_NULL && front.Key.UnicodeChar == CHAR_NULL) continue;
    *key = front;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS TextInput::SetState(const EFI_KEY_TOGGLE_STATE *state) {
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  // Without the valid flag the other bits carry no request, so nothing is changed.
  if ((*state & EFI_TOGGLE_STATE_VALID) == 0) return EFI_UNSUPPORTED;
  // The valid flag itself is not stored: 0x82 is kept as 0x02. Press later adds the bits to a key
  // state that has the flag already.
  toggle_ = *state & static_cast<EFI_KEY_TOGGLE_STATE>(EFI_SCROLL_LOCK_ACTIVE | EFI_NUM_LOCK_ACTIVE |
                                                       EFI_CAPS_LOCK_ACTIVE | EFI_KEY_STATE_EXPOSED);
  if (kind_ == Kind::Splitter)
    for (size_t i = 0; i < console_.KeyboardCount(); ++i) console_.Keyboard(i).SetState(state);
  return EFI_SUCCESS;
}

EFI_STATUS TextInput::RegisterNotify(const EFI_KEY_DATA *key, EFI_KEY_NOTIFY_FUNCTION fn, VOID **handle) {
  if (key == nullptr || fn == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  // Since Matches is not symmetric, it is tested both ways; otherwise a registration for any
  // modifier would swallow a later one for a certain modifier. A repeat returns the existing
  // handle.
  for (const auto &n : notifies_) {
    // Same key data (as matching sees it) and same function: already there.
    if (n->fn == fn && Matches(n->key, *key) && Matches(*key, n->key)) {
      *handle = n.get();
      return EFI_SUCCESS;
    }
  }
  // Allocated on the heap because its address is the handle given out, which has to stay valid
  // while the vector grows.
  auto record = std::make_unique<Notify>();
  record->id = next_notify_id_++;
  record->key = *key;
  record->fn = fn;
  if (kind_ == Kind::Splitter) {
    for (size_t i = 0; i < console_.KeyboardCount(); ++i) {
      TextInput &keyboard = console_.Keyboard(i);
      VOID *on = nullptr;
      // The keyboard's own handle is kept with it, as UnregisterNotify needs the pair to undo
      // this.
      if (keyboard.RegisterNotify(key, fn, &on) == EFI_SUCCESS) record->on_keyboards.emplace_back(&keyboard, on);
    }
  }
  *handle = record.get();
  notifies_.push_back(std::move(record));
  return EFI_SUCCESS;
}

EFI_STATUS TextInput::UnregisterNotify(VOID *handle) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = notifies_.begin(); it != notifies_.end(); ++it) {
    // The handle is compared but not dereferenced, so an unknown value just ends in the defect
    // below.
    if (it->get() != handle) continue;
    // Done before the erase, which destroys the list of keyboards along with the record.
    for (auto &[keyboard, on] : (*it)->on_keyboards) keyboard->UnregisterNotify(on);
    notifies_.erase(it);
    return EFI_SUCCESS;
  }
  Platform::Current().ReportDefect(DefectKind::InvalidArgument,
                                   "UnregisterKeyNotify on " + name_ + " with a handle it never gave out");
  return EFI_INVALID_PARAMETER;
}

// Called on the splitter. Together with the loop in RegisterNotify it makes the order irrelevant:
// a registration reaches keyboards that came earlier and those that come later.
void TextInput::KeyboardArrived(TextInput &keyboard) {
  for (auto &n : notifies_) {
    VOID *on = nullptr;
    if (keyboard.RegisterNotify(&n->key, n->fn, &on) == EFI_SUCCESS) n->on_keyboards.emplace_back(&keyboard, on);
  }
}

EFI_STATUS EFIAPI TextInput::ResetThunk(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  TextInput *self = From(This, "ConIn Reset");
  return self == nullptr ? EFI_INVALID_PARAMETER : self->Reset();
}

EFI_STATUS EFIAPI TextInput::ReadKeyStrokeThunk(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  TextInput *self = From(This, "ReadKeyStroke");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (Key == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, "ReadKeyStroke with a null key");
    return EFI_INVALID_PARAMETER;
  }
  self->PollKeys();
  EFI_KEY_DATA data;
  EFI_STATUS status = self->ReadKey(&data, true);
  if (status == EFI_SUCCESS) *Key = data.Key;
  self->NoteRead(status);
  return status;
}

EFI_STATUS EFIAPI TextInput::ResetExThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  TextInput *self = FromEx(This, "ConIn Ex Reset");
  return self == nullptr ? EFI_INVALID_PARAMETER : self->Reset();
}

EFI_STATUS EFIAPI TextInput::ReadKeyStrokeExThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData) {
  TextInput *self = FromEx(This, "ReadKeyStrokeEx");
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (KeyData == nullptr) {
    Platform::Current().ReportDefect(DefectKind::InvalidArgument, "ReadKeyStrokeEx with a null key");
    return EFI_INVALID_PARAMETER;
  }
  self->PollKeys();
  const EFI_STATUS status = self->ReadKey(KeyData, false);
  self->NoteRead(status);
  return status;
}

EFI_STATUS EFIAPI TextInput::SetStateThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                           EFI_KEY_TOGGLE_STATE *KeyToggleState) {
  TextInput *self = FromEx(This, "SetState");
  return self == nullptr ? EFI_INVALID_PARAMETER : self->SetState(KeyToggleState);
}

EFI_STATUS EFIAPI TextInput::RegisterKeyNotifyThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                                                    EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                    VOID **NotifyHandle) {
  TextInput *self = FromEx(This, "RegisterKeyNotify");
  return self == nullptr ? EFI_INVALID_PARAMETER : self->RegisterNotify(KeyData, KeyNotificationFunction, NotifyHandle);
}

EFI_STATUS EFIAPI TextInput::UnregisterKeyNotifyThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                      VOID *NotificationHandle) {
  TextInput *self = FromEx(This, "UnregisterKeyNotify");
  return self == nullptr ? EFI_INVALID_PARAMETER : self->UnregisterNotify(NotificationHandle);
}

// ---- Console ---------------------------------------------------------------

std::vector<uint8_t> Console::DefaultKeyboardPath() {
  // The nodes run from the PCI root through a PCI device to the PNP0303 keyboard, and Join adds
  // the end node.
  return Join({AcpiNode(EISA_PNP_ID(0x0A03), 0), PciNode(0x1F, 0), AcpiNode(EISA_PNP_ID(0x0303), 0)});
}

std::vector<uint8_t> Console::DefaultOutputPath() {
  return Join({AcpiNode(EISA_PNP_ID(0x0A03), 0), PciNode(0x02, 0), AcpiAdrNode(0x80010100)});
}

Console::Console(Platform &platform, Config config) : Component(platform), config_(std::move(config)) {
  // An empty path stands for the default. Resolving it here means that Start can pass a complete
  // path to Install.
  if (config_.out_device_path.empty()) config_.out_device_path = DefaultOutputPath();
}

Console::~Console() = default;

void Console::Start() {
  EFI_SYSTEM_TABLE *st = platform_.SystemTable();
  if (config_.console_out) {
    out_ = std::make_unique<TextOutput>(*this, config_.modes, config_.initial_mode, config_.extra_glyphs);
    if (EFI_ERROR(out_->Install(config_.out_device_path))) {
      platform_.ReportDefect(DefectKind::Other, "console output could not be installed");
    } else {
      // The table is pointed at the screen only if the install succeeded. Standard error shares
      // the same output.
      st->ConsoleOutHandle = out_->Handle();
      st->ConOut = out_->Protocol();
      st->StandardErrorHandle = out_->Handle();
      st->StdErr = out_->Protocol();
    }
  }
  // Must exist before the first keyboard: Arrive uses splitter_ without a check.
  splitter_ = std::make_unique<TextInput>(*this, TextInput::Kind::Splitter, "ConIn", std::vector<uint8_t>{});
  if (EFI_ERROR(splitter_->Install())) {
    platform_.ReportDefect(DefectKind::Other, "console input splitter could not be installed");
  } else {
    st->ConsoleInHandle = splitter_->Handle();
    st->ConIn = splitter_->SimpleTextIn();
  }
  // Set before the loops, so a callback that adds a keyboard during an arrival attaches it
  // directly instead of growing the list being walked.
  started_ = true;
  for (auto &path : config_.keyboards) Arrive(path);
  for (auto &timed : timed_) Schedule(*timed);
  // Comes last because the table fields written above are covered by its checksum.
  platform_.UpdateTableCrcs();
}

void Console::Finish(bool ended_by_reset) {
  if (out_) out_->ShowCursorRow();
  for (const Awaited &a : awaited_)
    platform_.GetTrace().Add("console",
                             "key " + KeyText(a.key) + " never pressed: the screen never showed \"" + a.text + "\"",
                             {{"op", "key_never_pressed"}, {"waited_for", a.text}});
  for (const Awaited &a : due_)
    platform_.GetTrace().Add("console",
                             "key " + KeyText(a.key) + " never pressed: no program looked for a key after \"" +
                                 a.text + "\" was shown",
                             {{"op", "key_never_pressed"}, {"waited_for", a.text}});
  awaited_.clear();
  due_.clear();
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  for (auto &timed : timed_) {
    if (timed->event != nullptr && bs->CloseEvent != nullptr) bs->CloseEvent(timed->event);
    timed->event = nullptr;
  }
}

void Console::AddKeyboard(std::vector<uint8_t> device_path) {
  // Before Start there is no splitter to attach to, so the path joins the configured keyboards and
  // arrives with them.
  if (!started_) {
    config_.keyboards.push_back(std::move(device_path));
    return;
  }
  Arrive(std::move(device_path));
}

void Console::Arrive(std::vector<uint8_t> device_path) {
  // The number in the name is the index that PressKey and PressKeyAt take: the first keyboard is
  // 0.
  std::string name = "keyboard " + std::to_string(keyboards_.size());
  // Taken now, because the path is moved into the keyboard on the next line.
  const std::string path_text = PathText(device_path);
  auto keyboard = std::make_unique<TextInput>(*this, TextInput::Kind::Keyboard, name, std::move(device_path));
  // Refers to the heap object, so it holds even if keyboards_ grows; the splitter's records keep
  // its address as well.
  TextInput &ref = *keyboard;
  keyboards_.push_back(std::move(keyboard));
  // The splitter repeats its registrations on the keyboard before the
  // keyboard's protocols appear, so no key escapes them.
  splitter_->KeyboardArrived(ref);
  platform_.GetTrace().Add("console", "keyboard arrived: " + ref.Name() + " (" + path_text + ")",
                           {{"op", "keyboard"}, {"device", ref.Name()}, {"path", path_text}});
  if (EFI_ERROR(ref.Install())) platform_.ReportDefect(DefectKind::Other, "keyboard could not be installed");
}

void Console::AddKeyboardAt(uint64_t time_us, std::vector<uint8_t> device_path) {
  // On the heap because the timer event keeps its address as context, and timed_ may grow
  // afterwards.
  auto timed = std::make_unique<Timed>();
  timed->console = this;
  timed->time_us = time_us;
  timed->is_key = false;
  timed->keyboard_state = false;
  timed->device_path = std::move(device_path);
  timed_.push_back(std::move(timed));
  // Before Start the entry merely waits in timed_; Start schedules what has gathered there.
  if (started_) Schedule(*timed_.back());
}

// The caller gave the full key state, so it is used unchanged. The overload for a bare key passes
// true and has the keyboard's toggle state added.
void Console::PressKey(const EFI_KEY_DATA &key, size_t keyboard) { Press(key, false, keyboard); }

void Console::PressKey(EFI_INPUT_KEY key, size_t keyboard) {
  Press(KeyStroke(key.ScanCode, key.UnicodeChar), true, keyboard);
}

void Console::PressKeyAt(uint64_t time_us, const EFI_KEY_DATA &key, size_t keyboard) {
  PressAt(time_us, key, false, keyboard);
}

void Console::PressKeyAt(uint64_t time_us, EFI_INPUT_KEY key, size_t keyboard) {
  PressAt(time_us, KeyStroke(key.ScanCode, key.UnicodeChar), true, keyboard);
}

void Console::PressKeyWhenShown(std::string text, EFI_INPUT_KEY key, size_t keyboard) {
  awaited_.push_back(Awaited{std::move(text), KeyStroke(key.ScanCode, key.UnicodeChar), keyboard});
}

void Console::RowShown(const std::string &row) {
  size_t count = 0;
  std::string text;
  for (auto it = awaited_.begin(); it != awaited_.end();) {
    if (row.find(it->text) == std::string::npos) {
      ++it;
      continue;
    }
    text = it->text;
    ++count;
    due_.push_back(std::move(*it));
    it = awaited_.erase(it);
  }
  if (count != 0)
    platform_.GetTrace().Add("console",
                             "the screen shows \"" + text + "\": " + std::to_string(count) + " key(s) due",
                             {{"op", "keys_due"}, {"text", text}, {"count", count}});
}

void Console::PressDueKeys() {
  if (due_.empty()) return;
  std::vector<Awaited> due = std::move(due_);
  due_.clear();
  for (const Awaited &a : due) Press(a.key, true, a.keyboard);
}

void Console::NoKeyFound() {
  const bool to_come = !awaited_.empty() || !due_.empty() ||
                       std::any_of(timed_.begin(), timed_.end(), [](const auto &t) { return t->is_key && !t->done; });
  if (to_come) {
    empty_polls_ = 0;
    return;
  }
  if (++empty_polls_ < kUnattendedPolls) return;
  empty_polls_ = 0;
  const std::string what = "a program waits for a key nobody will press (" + std::to_string(kUnattendedPolls) +
                           " reads found none, and no key is to come)";
  platform_.GetTrace().Add("console", what, {{"op", "unattended"}});
  throw BootEnded{BootEnded::Reason::Halt, EfiResetCold, what};
}

void Console::Press(const EFI_KEY_DATA &key, bool keyboard_state, size_t keyboard) {
  // A key for a keyboard that has not arrived is traced and dropped; it is not kept for later and
  // is not a defect.
  if (keyboard >= keyboards_.size()) {
    platform_.GetTrace().Add("console",
                             "key " + KeyText(key) + " lost: no keyboard " + std::to_string(keyboard),
                             {{"op", "key_lost"}, {"keyboard", keyboard}});
    return;
  }
  EFI_KEY_DATA data = key;
  // Taken at the moment of the press, so a timed key reflects the toggle state then, not the one
  // when it was scheduled.
  if (keyboard_state) data.KeyState.KeyToggleState |= keyboards_[keyboard]->ToggleState();
  keyboards_[keyboard]->PressKey(data);
}

void Console::PressAt(uint64_t time_us, const EFI_KEY_DATA &key, bool keyboard_state, size_t keyboard) {
  auto timed = std::make_unique<Timed>();
  timed->console = this;
  timed->time_us = time_us;
  timed->is_key = true;
  timed->keyboard_state = keyboard_state;
  timed->key = key;
  timed->keyboard = keyboard;
  timed_.push_back(std::move(timed));
  if (started_) Schedule(*timed_.back());
}

void Console::Schedule(Timed &timed) {
  // An entry that has its event or has fired is left alone, so calling this twice does not set a
  // second timer.
  if (timed.event != nullptr || timed.done) return;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // Keys arrive from the keyboard's interrupt (TPL_NOTIFY); a keyboard from
  // its bus driver's enumeration (TPL_CALLBACK).
  EFI_TPL tpl = timed.is_key ? TPL_NOTIFY : TPL_CALLBACK;
  if (EFI_ERROR(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, &TimedFire, &timed, &timed.event))) {
    platform_.ReportDefect(DefectKind::Other, "console could not create a timer event");
    return;
  }
  const uint64_t now = platform_.GetClock().NowUs();
  // SetTimer counts in units of 100 ns, ten to a microsecond: time 5000 at now 2000 gives 30000. A
  // time already past gives 0, which means the next timer tick.
  const uint64_t delay_100ns = timed.time_us > now ? (timed.time_us - now) * 10 : 0;
  bs->SetTimer(timed.event, TimerRelative, delay_100ns);
}

VOID EFIAPI Console::TimedFire(EFI_EVENT Event, VOID *Context) {
  auto *timed = static_cast<Timed *>(Context);
  if (timed->done) return;
  // Marked before acting, so the entry cannot run twice even if the action leads back here. Its
  // event stays open until Finish.
  timed->done = true;
  if (timed->is_key) {
    timed->console->Press(timed->key, timed->keyboard_state, timed->keyboard);
  } else {
    timed->console->Arrive(timed->device_path);
  }
}

// Without console output there is no screen, and the result is empty.
std::vector<std::string> Console::Lines() const { return out_ ? out_->Lines() : std::vector<std::string>{}; }

uint64_t Console::ClearScreenCount() const { return out_ ? out_->ClearScreenCount() : 0; }

// ---- Scenario configuration ------------------------------------------------------

Console::Config ConsoleConfig(const Node *n) {
  Console::Config config;
  // No console member in the scenario gives the defaults of Config.
  if (!n) return config;
  n->OnlyKeys({"output", "modes", "initial_mode", "glyphs", "out_path", "keyboards"});
  config.console_out = n->Bool("output", true);
  if (auto modes = n->Get("modes")) {
    // A given list replaces the default modes instead of adding to them.
    config.modes.clear();
    for (const Node &m : modes->Items()) {
      if (m.Json().is_null()) {
        // A null entry keeps its place so that later modes keep their numbers: with 80x25, null,
        // 100x31 the last is mode 2, and mode 1 is unsupported.
        config.modes.push_back(std::nullopt);
        continue;
      }
      m.OnlyKeys({"columns", "rows"});
      const UINTN columns = m.At("columns").Unsigned(1000);
      const UINTN rows = m.At("rows").Unsigned(1000);
      if (columns == 0 || rows == 0) m.Fail("a mode has at least one column and one row");
      config.modes.push_back(TextMode{columns, rows});
    }
    // Reset returns to mode 0, so it has to exist. The check also keeps size() - 1 below from
    // wrapping on an empty list.
    if (config.modes.empty() || !config.modes[0]) modes->Fail("mode 0 (80x25) must exist");
  }
  config.initial_mode = static_cast<INT32>(n->Unsigned("initial_mode", 0, config.modes.size() - 1));
  if (auto glyphs = n->Get("glyphs")) {
    for (const Node &g : glyphs->Items()) {
      g.OnlyKeys({"first", "last"});
      const auto first = static_cast<CHAR16>(g.At("first").Unsigned(0xFFFF));
      // Without "last" the range is the single character "first".
      const auto last = static_cast<CHAR16>(g.Unsigned("last", first, 0xFFFF));
      if (last < first) g.Fail("\"last\" comes before \"first\"");
      config.extra_glyphs.push_back(GlyphRange{first, last});
    }
  }
  if (auto out = n->Get("out_path")) config.out_device_path = out->DevicePath();
  if (auto kbd = n->Get("keyboards")) {
    // Here too the list replaces the default, so an empty one means a machine that starts without
    // a keyboard.
    config.keyboards.clear();
    for (const Node &k : kbd->Items()) config.keyboards.push_back(k.DevicePath());
  }
  return config;
}

void ConfigureConsole(const Node &n, Platform *p, const BuildContext &) {
  Console::Config config = ConsoleConfig(n.IsAbsent() ? nullptr : &n);
  if (p) p->Add<Console>(std::move(config));
}

void ConfigureKeyboard(const Node &n, Platform *p, const BuildContext &) {
  n.OnlyKeys({"kind", "name", "path", "arrives_at_us"});
  std::vector<uint8_t> path = n.At("path").DevicePath();
  uint64_t at = n.Unsigned("arrives_at_us", 0);
  // With no platform the call is a validation run, so it returns only after all members have been
  // read and checked.
  if (!p) return;
  // Time 0 means present from the start, without a timer event.
  if (at == 0) p->Get<Console>().AddKeyboard(path);
  else p->Get<Console>().AddKeyboardAt(at, path);
}

}  // namespace hostsim
