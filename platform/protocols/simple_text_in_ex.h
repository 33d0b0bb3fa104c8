// EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL: keystrokes with shift and toggle state,
// and key notifications (a function run when a matching key is pressed).
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_SIMPLE_TEXT_IN_EX_H
#define AMTBOOT_PLATFORM_PROTOCOLS_SIMPLE_TEXT_IN_EX_H

#include "platform/efi_types.h"
#include "platform/protocols/simple_text_in.h"

inline constexpr EFI_GUID gEfiSimpleTextInputExProtocolGuid =
    EFI_GUID_INIT(0xDD9E7534, 0x7762, 0x4698, 0x8C, 0x14, 0xF5, 0x85, 0x17, 0xA6, 0x25, 0xAA);

typedef UINT8 EFI_KEY_TOGGLE_STATE;

typedef struct {
  UINT32 KeyShiftState;
  EFI_KEY_TOGGLE_STATE KeyToggleState;
} EFI_KEY_STATE;
static_assert(sizeof(EFI_KEY_STATE) == 8, "EFI_KEY_STATE is 8 bytes");

typedef struct {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
} EFI_KEY_DATA;
static_assert(sizeof(EFI_KEY_DATA) == 12, "EFI_KEY_DATA is 12 bytes");
static_assert(__builtin_offsetof(EFI_KEY_DATA, KeyState) == 4, "key state follows the key");
static_assert(__builtin_offsetof(EFI_KEY_DATA, KeyState.KeyToggleState) == 8, "toggle state at byte 8");

// KeyShiftState: the high bit says the other bits are valid.
#define EFI_SHIFT_STATE_VALID 0x80000000u
#define EFI_RIGHT_SHIFT_PRESSED 0x00000001u
#define EFI_LEFT_SHIFT_PRESSED 0x00000002u
#define EFI_RIGHT_CONTROL_PRESSED 0x00000004u
#define EFI_LEFT_CONTROL_PRESSED 0x00000008u
#define EFI_RIGHT_ALT_PRESSED 0x00000010u
#define EFI_LEFT_ALT_PRESSED 0x00000020u
#define EFI_RIGHT_LOGO_PRESSED 0x00000040u
#define EFI_LEFT_LOGO_PRESSED 0x00000080u
#define EFI_MENU_KEY_PRESSED 0x00000100u
#define EFI_SYS_REQ_PRESSED 0x00000200u

// KeyToggleState: likewise with bit 7.
#define EFI_TOGGLE_STATE_VALID 0x80u
#define EFI_KEY_STATE_EXPOSED 0x40u
#define EFI_SCROLL_LOCK_ACTIVE 0x01u
#define EFI_NUM_LOCK_ACTIVE 0x02u
#define EFI_CAPS_LOCK_ACTIVE 0x04u

typedef EFI_STATUS(EFIAPI *EFI_KEY_NOTIFY_FUNCTION)(EFI_KEY_DATA *KeyData);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification);
// EFI_NOT_READY when no keystroke is waiting.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData);
typedef EFI_STATUS(EFIAPI *EFI_SET_STATE)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                          EFI_KEY_TOGGLE_STATE *KeyToggleState);
// The notification runs for every later keystroke that matches KeyData: equal
// ScanCode and UnicodeChar, and equal shift (toggle) state when the registered
// shift (toggle) state carries its valid bit.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_KEYSTROKE_NOTIFY)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                          EFI_KEY_DATA *KeyData,
                                                          EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                          VOID **NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_UNREGISTER_KEYSTROKE_NOTIFY)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                            VOID *NotificationHandle);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_INPUT_RESET_EX Reset;
  EFI_INPUT_READ_KEY_EX ReadKeyStrokeEx;
  EFI_EVENT WaitForKeyEx;
  EFI_SET_STATE SetState;
  EFI_REGISTER_KEYSTROKE_NOTIFY RegisterKeyNotify;
  EFI_UNREGISTER_KEYSTROKE_NOTIFY UnregisterKeyNotify;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, RegisterKeyNotify) == 0x20, "slot");
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 0x30, "protocol size");

#endif
