// The consoles: Simple Text Output on a console-out handle (ConOut and StdErr
// of the system table), the ConIn splitter with Simple Text Input and Simple
// Text Input Ex (ConIn), and physical keyboards, each on its own handle with
// its device path, Simple Text Input and Simple Text Input Ex.
//
// Output (TextOutput) is a screen: the rows and columns of the current mode,
// each cell one character, and a cursor that Mode->CursorColumn and
// Mode->CursorRow always show.
//   QueryMode/SetMode  EFI_UNSUPPORTED for a mode number at or beyond
//                      MaxMode or one the device does not have (a gap in
//                      the mode list). SetMode clears the screen and puts
//                      the cursor at (0, 0).
//   OutputString       writes at the cursor, over what the cell showed, and
//                      moves it right; after the last column the cursor
//                      goes to column 0 of the next row at once (80
//                      characters then CR LF leave an empty row). A line
//                      feed moves it down a row in its column, a carriage
//                      return to column 0 of its row, a backspace one
//                      column left (nothing at column 0; the cell keeps its
//                      character). Going down from the last row scrolls the
//                      screen up one row. A character without a glyph (see
//                      HasGlyph) is skipped: the cursor stays, the call
//                      answers EFI_WARN_UNKNOWN_GLYPH and traces what it
//                      skipped.
//   TestString         EFI_UNSUPPORTED when a character has no glyph.
//   ClearScreen        counted; blanks the screen, cursor at (0, 0).
//   SetAttribute       EFI_UNSUPPORTED above 0x7F.
//   SetCursorPosition  EFI_UNSUPPORTED outside the current mode.
//   EnableCursor, Reset (mode 0, light grey on black, cleared).
// What the screen showed is traced row by row in category "console": a
// row is shown when the cursor leaves it (line feed, the wrap after its
// last column, SetCursorPosition to another row), when the screen is
// cleared (ClearScreen, SetMode, Reset) and when the boot ends; the row is
// traced as it then stands, trailing blanks dropped, when it changed since
// it was last shown and is not blank. Only the cursor's row can be changed
// and not yet shown, so the rows traced are every state a row was left in,
// in time order, and what a carriage return let later text overwrite is
// not among them. A row entered by the wrap continues the one above: its
// event carries "wrapped" and Lines() joins the two.
// A null This or string, or null QueryMode outputs, are defects and answer
// EFI_INVALID_PARAMETER. Every console service, output and input, may be
// called up to TPL_NOTIFY; a call above that is a TPL defect (and is served).
//
// Input (TextInput): every device keeps its own key queue. ReadKeyStroke
// and ReadKeyStrokeEx answer EFI_NOT_READY when it is empty (ReadKeyStroke
// skips partial keystrokes, ScanCode and UnicodeChar both 0). WaitForKey and
// WaitForKeyEx are EVT_NOTIFY_WAIT events at TPL_NOTIFY whose notify
// function signals them while a key is queued (the splitter's: while any of
// its keyboards has one), so CheckEvent and WaitForEvent see a key as soon
// as it is queued and never after it was read. SetState wants
// EFI_TOGGLE_STATE_VALID (EFI_UNSUPPORTED otherwise) and sets the toggle
// state later keys carry. RegisterKeyNotify (EFI_INVALID_PARAMETER for null
// arguments) returns the existing handle when the same key data and
// function are registered already; UnregisterKeyNotify of an unknown handle
// is EFI_INVALID_PARAMETER and a defect.
//
// A key press on a keyboard queues the key and, when registered
// notifications match, signals the keyboard's notify event
// (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, as keyboard drivers deliver them). Its notify function runs every
// matching notification in registration order, the key still queued. A
// registration matches when ScanCode and UnicodeChar are equal and, when the
// registered KeyShiftState (KeyToggleState) carries its valid bit, the shift
// (toggle) states are equal.
//
// The splitter reads keys from its keyboards in the order they arrived; its
// RegisterKeyNotify registers the notification on every keyboard, present
// and arriving later, as a console splitter does.
//
// Scenario and test API: PressKey (now) and PressKeyAt (virtual time, through
// a timer event at TPL_NOTIFY); PressKeyWhenShown (once a row the screen
// shows contains a text, as a person presses a key after reading the menu);
// AddKeyboard (now) and AddKeyboardAt (a timer event at TPL_CALLBACK installs
// it). A key for a keyboard that is not there is lost, and traced so.
// A key waiting for a text becomes due when a row containing the text is
// shown (traced, see above) and is pressed when a program next looks for a
// key (ReadKeyStroke, ReadKeyStrokeEx, CheckEvent or WaitForEvent on
// WaitForKey), never inside an output call; keys due together are pressed
// in the order they were given. A key still waiting when the boot ends is
// traced as never pressed. A program that keeps reading keys when none will
// come ends its boot (NoKeyFound).
#ifndef AMTBOOT_HOSTSIM_HARDWARE_CONSOLE_H
#define AMTBOOT_HOSTSIM_HARDWARE_CONSOLE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/protocols/simple_text_in.h"
#include "platform/protocols/simple_text_in_ex.h"
#include "platform/protocols/simple_text_out.h"

namespace hostsim {

class Console;

struct TextMode {
  UINTN columns;
  UINTN rows;
};

// Characters from `first` to `last`, both included.
struct GlyphRange {
  CHAR16 first;
  CHAR16 last;
};

// The characters the console has glyphs for: printable ASCII (0x20-0x7E),
// Latin-1 (0xA0-0xFF), and the box-drawing, block, geometric-shape and
// arrow characters the UEFI Specification lists for Simple Text Output
// (U+2500-U+256C as it names them, U+2588, U+2591, U+25B2, U+25BA,
// U+25BC, U+25C4, U+2191, U+2193); `extra` adds ranges.
bool HasGlyph(CHAR16 c, const std::vector<GlyphRange> &extra);

// Adds a row the screen showed to `lines`: joined to the last line when the
// row continues it (entered by the wrap), a line of its own otherwise.
void AddShownRow(std::vector<std::string> &lines, const std::string &row, bool wrapped);

// The usual keystroke of a keyboard: shift and toggle state reported valid
// with nothing pressed or locked.
EFI_KEY_DATA KeyStroke(UINT16 scan_code, CHAR16 unicode_char);
// "F4", "'a'", "Enter", "scan 0x30 char 0x0000"...
std::string KeyText(const EFI_KEY_DATA &key);

class TextOutput {
 public:
  TextOutput(Console &console, std::vector<std::optional<TextMode>> modes, INT32 initial_mode,
             std::vector<GlyphRange> extra_glyphs = {});
  TextOutput(const TextOutput &) = delete;
  TextOutput &operator=(const TextOutput &) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &thunk_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  const SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return mode_; }

  // The lines the screen showed, in order: every row as traced (a row the
  // wrap entered joined to the one before), then the cursor's row when it
  // changed since it was last shown and is not blank.
  std::vector<std::string> Lines() const;
  // The rows on the screen now, top to bottom, trailing blanks dropped.
  std::vector<std::string> Screen() const;
  uint64_t ClearScreenCount() const { return clear_count_; }
  // Shows the cursor's row (the boot is over).
  void ShowCursorRow();

  EFI_STATUS Install(const std::vector<uint8_t> &device_path);

 private:
  struct Thunk {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;  // first: the interface is the thunk's address
    TextOutput *owner;
  };
  static TextOutput *From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const char *service);
  static EFI_STATUS EFIAPI ResetThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI OutputStringThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI TestStringThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI QueryModeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                          UINTN *Rows);
  static EFI_STATUS EFIAPI SetModeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
  static EFI_STATUS EFIAPI SetAttributeThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreenThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI SetCursorPositionThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI EnableCursorThunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

  const TextMode *ModeAt(UINTN number) const;
  // Writes the string; answers how many characters it skipped for want of
  // a glyph (their code points, up to a few, in `skipped`).
  size_t Write(const CHAR16 *text, std::string *skipped);
  std::string RowText(size_t row) const;
  // The cursor goes to another row, or down from the last one.
  void LeaveRow();
  void LineFeed();
  // Blanks the screen in the current mode's size, cursor at (0, 0).
  void Clear();

  Console &console_;
  std::vector<std::optional<TextMode>> modes_;
  std::vector<GlyphRange> extra_glyphs_;
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  Thunk thunk_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::u16string> cells_;  // one string of `columns` characters per row
  bool row_changed_ = false;           // the cursor's row changed since it was last shown
  bool row_wrapped_ = false;           // the cursor's row was entered by the wrap
  std::vector<std::string> shown_;     // Lines() without the cursor's row
  uint64_t clear_count_ = 0;
};

class TextInput {
 public:
  enum class Kind { Keyboard, Splitter };
  TextInput(Console &console, Kind kind, std::string name, std::vector<uint8_t> device_path);
  ~TextInput();
  TextInput(const TextInput &) = delete;
  TextInput &operator=(const TextInput &) = delete;

  // Creates the events and installs the protocols (and the device path, when
  // there is one) on a new handle.
  EFI_STATUS Install();

  Kind GetKind() const { return kind_; }
  const std::string &Name() const { return name_; }
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<uint8_t> &DevicePath() const { return device_path_; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SimpleTextIn() { return &in_.protocol; }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *SimpleTextInEx() { return &in_ex_.protocol; }
  EFI_KEY_TOGGLE_STATE ToggleState() const { return toggle_; }
  size_t QueuedKeys() const;
  size_t Registrations() const { return notifies_.size(); }

  // A key press on this keyboard (not on the splitter).
  void PressKey(const EFI_KEY_DATA &key);

  // The protocols' work.
  EFI_STATUS Reset();
  EFI_STATUS ReadKey(EFI_KEY_DATA *key, bool skip_partial);
  EFI_STATUS SetState(const EFI_KEY_TOGGLE_STATE *state);
  EFI_STATUS RegisterNotify(const EFI_KEY_DATA *key, EFI_KEY_NOTIFY_FUNCTION fn, VOID **handle);
  EFI_STATUS UnregisterNotify(VOID *handle);
  bool HasKey() const;
  // A program looks for a key on this device: the console's due keys are pressed.
  void PollKeys();
  // What a read found: the console counts reads that found no key.
  void NoteRead(EFI_STATUS status);

  // Splitter: a keyboard joined; its registrations are repeated on it.
  void KeyboardArrived(TextInput &keyboard);

 private:
  struct InThunk {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    TextInput *owner;
  };
  struct InExThunk {
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL protocol;
    TextInput *owner;
  };
  struct Notify {
    uint64_t id;  // registration number, never reused
    EFI_KEY_DATA key;
    EFI_KEY_NOTIFY_FUNCTION fn;
    std::vector<std::pair<TextInput *, VOID *>> on_keyboards;  // splitter registrations
  };

  static TextInput *From(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, const char *service);
  static TextInput *FromEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, const char *service);
  static EFI_STATUS EFIAPI ResetThunk(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadKeyStrokeThunk(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  static EFI_STATUS EFIAPI ResetExThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadKeyStrokeExThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData);
  static EFI_STATUS EFIAPI SetStateThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                         EFI_KEY_TOGGLE_STATE *KeyToggleState);
  static EFI_STATUS EFIAPI RegisterKeyNotifyThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                                                  EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                  VOID **NotifyHandle);
  static EFI_STATUS EFIAPI UnregisterKeyNotifyThunk(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                    VOID *NotificationHandle);
  static VOID EFIAPI WaitNotify(EFI_EVENT Event, VOID *Context);
  static VOID EFIAPI KeyNotifyProcess(EFI_EVENT Event, VOID *Context);

  static bool Matches(const EFI_KEY_DATA &registered, const EFI_KEY_DATA &pressed);
  Notify *FindNotifyById(uint64_t id) const;

  Console &console_;
  Kind kind_;
  std::string name_;
  std::vector<uint8_t> device_path_;
  EFI_HANDLE handle_ = nullptr;
  InThunk in_{};
  InExThunk in_ex_{};
  EFI_EVENT notify_event_ = nullptr;
  std::deque<EFI_KEY_DATA> queue_;
  std::deque<EFI_KEY_DATA> notify_queue_;
  std::vector<std::unique_ptr<Notify>> notifies_;  // registration order; a handle is a Notify*
  EFI_KEY_TOGGLE_STATE toggle_ = 0;
  uint64_t next_notify_id_ = 1;
};

class Console : public Component {
 public:
  struct Config {
    bool console_out = true;
    // Mode 0 must be 80x25; a missing entry is a mode number the device lacks.
    std::vector<std::optional<TextMode>> modes = {TextMode{80, 25}, TextMode{80, 50}, TextMode{100, 31}};
    INT32 initial_mode = 0;
    std::vector<GlyphRange> extra_glyphs;  // beyond the built-in set (HasGlyph)
    std::vector<uint8_t> out_device_path;  // empty: PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)
    // Keyboards present from the start; by default one PS/2 keyboard at
    // PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0).
    std::vector<std::vector<uint8_t>> keyboards = {DefaultKeyboardPath()};
  };
  static std::vector<uint8_t> DefaultKeyboardPath();
  static std::vector<uint8_t> DefaultOutputPath();

  explicit Console(Platform &platform) : Console(platform, Config{}) {}
  Console(Platform &platform, Config config);
  ~Console() override;
  void Start() override;
  void Finish(bool ended_by_reset) override;

  Platform &GetPlatform() { return platform_; }

  // Null when the platform has no console output.
  TextOutput *Out() { return out_.get(); }
  TextInput &ConIn() { return *splitter_; }
  // Keyboards in order of arrival.
  size_t KeyboardCount() const { return keyboards_.size(); }
  TextInput &Keyboard(size_t index) { return *keyboards_.at(index); }

  // A keyboard arriving now, or at a virtual time. Before the console
  // starts, AddKeyboard adds one present from the start (as Config does).
  void AddKeyboard(std::vector<uint8_t> device_path);
  void AddKeyboardAt(uint64_t time_us, std::vector<uint8_t> device_path);

  // A key press on keyboard `keyboard` (0: the first), now or at a virtual time.
  // The EFI_INPUT_KEY forms press the key as the keyboard reports it: shift
  // state valid with nothing pressed, toggle state valid with the locks
  // SetState set. The EFI_KEY_DATA forms deliver exactly the data given.
  void PressKey(const EFI_KEY_DATA &key, size_t keyboard = 0);
  void PressKey(EFI_INPUT_KEY key, size_t keyboard = 0);
  void PressKeyAt(uint64_t time_us, const EFI_KEY_DATA &key, size_t keyboard = 0);
  void PressKeyAt(uint64_t time_us, EFI_INPUT_KEY key, size_t keyboard = 0);
  void PressKeyWhenShown(std::string text, EFI_INPUT_KEY key, size_t keyboard = 0);

  // A row the screen showed (TextOutput): keys waiting for its text are due.
  void RowShown(const std::string &row);
  // A program looks for a key: the keys that are due are pressed.
  void PressDueKeys();
  // A program found no key. Nobody sits at a scenario's machine: when no key
  // is queued, due, waiting for a text or timed, kUnattendedPolls empty
  // reads in a row end the boot (halt, "waits for a key nobody will press"),
  // as a boot manager's prompt would wait forever.
  static constexpr uint64_t kUnattendedPolls = 200000;
  void NoKeyFound();
  void KeyFound() { empty_polls_ = 0; }

  // The output's shown lines and clear count (empty / 0 without output).
  std::vector<std::string> Lines() const;
  uint64_t ClearScreenCount() const;

 private:
  struct Timed {
    Console *console;
    uint64_t time_us;
    bool is_key;
    bool keyboard_state;  // the key takes the keyboard's state when pressed
    EFI_KEY_DATA key;
    size_t keyboard;
    std::vector<uint8_t> device_path;
    EFI_EVENT event = nullptr;
    bool done = false;
  };
  struct Awaited {
    std::string text;
    EFI_KEY_DATA key;
    size_t keyboard;
  };
  static VOID EFIAPI TimedFire(EFI_EVENT Event, VOID *Context);
  void Schedule(Timed &timed);
  void Arrive(std::vector<uint8_t> device_path);
  void Press(const EFI_KEY_DATA &key, bool keyboard_state, size_t keyboard);
  void PressAt(uint64_t time_us, const EFI_KEY_DATA &key, bool keyboard_state, size_t keyboard);

  Config config_;
  bool started_ = false;
  std::unique_ptr<TextOutput> out_;
  std::unique_ptr<TextInput> splitter_;
  std::vector<std::unique_ptr<TextInput>> keyboards_;
  std::vector<std::unique_ptr<Timed>> timed_;
  std::vector<Awaited> awaited_;  // keys waiting for a text, in the order given
  std::vector<Awaited> due_;      // keys whose text was shown, pressed at the next look for a key
  uint64_t empty_polls_ = 0;      // reads that found no key, in a row, with none to come
};

// Scenario member "console" (none gives the default console) and the
// device kind "console_keyboard".
Console::Config ConsoleConfig(const Node *description);
void ConfigureConsole(const Node &description, Platform *platform, const BuildContext &context);
void ConfigureKeyboard(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
