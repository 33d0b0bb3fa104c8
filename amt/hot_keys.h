// The F4 (remote assistance, CIRA) and F6 (ME setup, MEBx) hot keys: the
// prompt and key list the platform's boot code shows and listens for, what
// each key does, the MEBx launch, and the key notifications this driver
// registers on every text input device.
//
// The user's choice reaches the platform through the AmtConfigBlock flags:
// AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST (bit 3) set = CIRA requested,
// AMT_CONFIG_MEBX_LAUNCHED (bit 11) set = the MEBx launch call succeeded;
// both are cleared whenever a new request is made. The first accepted key
// wins: after it, HotKeyHandle accepts nothing for the rest of the boot.
//
// Prompt gate (HotKeyGetPrompt, HotKeyHandle), in this order: AmtRefresh and
// ReadMebxSetup run; the remote console gate answers FALSE; the AMT policy's
// query 8 answers FALSE; AmtPlatformData exists with
// AMT_PLATFORM_HOT_KEYS_ALLOWED set; MeReadyForPrompts.
//
// Everything here runs at TPL_CALLBACK or below, except KeyPressed, which
// runs at the TPL the text input driver notifies at (up to TPL_NOTIFY).
#ifndef AMTBOOT_AMT_HOT_KEYS_H
#define AMTBOOT_AMT_HOT_KEYS_H

#include "platform/efi_system_table.h"
#include "platform/efi_types.h"
#include "platform/protocols/simple_text_in_ex.h"

// ---- AmtServicesProtocol slots 12 to 14 -----------------------------------------

// Slot 12. *Prompt is set to null first; on success it designates a static
// string (the caller does not free it): the F4-and-F6 text when the AMT
// block is found, "MeBiosExtensionSetup" was read, AMT_CONFIG_F4_PROMPT_
// WITHHELD is clear and setup byte 13 is 1, else the F6-only text. There is
// one prompt, index 0; *Index is incremented on success.
//   EFI_SUCCESS            *Prompt set, *Index incremented
//   EFI_INVALID_PARAMETER  Index or Prompt is null
//   EFI_NOT_FOUND          the prompt gate is closed, or *Index >= 1
[[nodiscard]] EFI_STATUS EFIAPI HotKeyGetPrompt(UINTN *Index, CHAR16 **Prompt);

// Slot 13. Only Key->Key.ScanCode is read. F6 clears flags bits 11 and 3
// and launches the MEBx (LaunchMebx); F4, when CiraAllowed, clears bit 11
// and sets bit 3.
//   EFI_SUCCESS            the key acted
//   EFI_NOT_FOUND          a hot key acted already, the prompt gate is
//                          closed, or the key is not an offered hot key
//   EFI_INVALID_PARAMETER  Key is null (tested where the key would be read,
//                          after the two checks above)
[[nodiscard]] EFI_STATUS EFIAPI HotKeyHandle(EFI_KEY_DATA *Key);

// Slot 14. Sets *Count to 0 and *List to null first; does not refresh and
// only asks MeReadyForPrompts. On success *List is a new pool array of
// *Count = 2 records that the caller owns and frees: record 0 is F4 when
// CiraAllowed, else all zero; record 1 is F6.
//   EFI_SUCCESS            the list
//   EFI_INVALID_PARAMETER  Count or List is null
//   EFI_NOT_FOUND          the ME is not ready for prompts
//   EFI_OUT_OF_RESOURCES   the pool refused (*Count 2, *List null)
[[nodiscard]] EFI_STATUS EFIAPI HotKeyGetList(UINTN *Count, EFI_KEY_DATA **List);

// ---- The pieces -------------------------------------------------------------------

// Reads "MeBiosExtensionSetup" into the driver's 26-byte copy once per boot:
// nothing without an AMT block or when read already; marks it read when the
// read does not fail.
VOID ReadMebxSetup();

// TRUE when the ME interface is present, MeFirmwareType is not 3 and the
// ME's mode query (preset to 3, status not looked at) answers 0.
BOOLEAN MeReadyForPrompts();

// Menu entry actions (MENU_ENTRY_ACTION). RequestCira clears flags bit 11
// and sets bit 3; RequestMebx clears both, then LaunchMebx.
VOID EFIAPI RequestCira();
VOID EFIAPI RequestMebx();

// Runs the launch step now when the MEBx readiness protocol is installed
// (EFI_SUCCESS); otherwise registers it to run at that protocol's
// installation and returns the status of NotifyOnProtocol.
// The launch step lowers the TPL to TPL_APPLICATION for a moment (pending
// notifications above it run), raises it back to the caller's level, calls
// MebxProtocol slot 5 and sets flags bit 11 when that succeeds.
[[nodiscard]] EFI_STATUS LaunchMebx();

// Creates a TPL_CALLBACK event with KeyDeviceArrived as its notification,
// registers it for installations of the simple text input ex protocol and
// signals it once so devices present already are served (the firmware's
// ByRegisterNotify search starts from the protocol's first handle for a new
// registration). Returns the event,
// or null when it could not be created or registered (nothing left behind).
EFI_EVENT RegisterHotKeyNotifications();

// Notification of RegisterHotKeyNotifications (TPL_CALLBACK): unless the ME
// handed over boot options, registers KeyPressed for every record of the
// hot-key list on every newly arrived text input device. A handle without
// the text input ex protocol is passed over. The list is freed afterwards
// (RegisterKeyNotify copies the key data).
VOID EFIAPI KeyDeviceArrived(EFI_EVENT Event, VOID *Context);

// Key notification: HotKeyHandle of the installed AmtServicesProtocol, or
// the status of locating it.
[[nodiscard]] EFI_STATUS EFIAPI KeyPressed(EFI_KEY_DATA *KeyData);

#endif
