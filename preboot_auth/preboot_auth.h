// The pre-boot authentication launch that runs before a local disk option
// boots: it tells the operating-system side that boot-order filtering is
// supported, runs the pre-boot authentication application through the
// platform's application launcher when outside software asked for it
// ("FilterBootOrder") and the application is on a disk, and acts on the
// application's result: the OS recovery environment, the firmware-resident
// application, or a message in the platform language.
//
// Boot-services thread, called at TPL_APPLICATION or TPL_CALLBACK by the
// boot of a load option; the caller's TPL is the same on return.
#ifndef AMTBOOT_PREBOOT_AUTH_PREBOOT_AUTH_H
#define AMTBOOT_PREBOOT_AUTH_PREBOOT_AUTH_H

#include "boot_manager/boot_execution.h"
#include "platform/efi_types.h"
#include "platform/hii.h"

// Vendor GUID of the boot-order filter variables: "FilterBootOrderSupport"
// (written: one byte 1, boot-service and runtime access, volatile) and
// "FilterBootOrder" (read: its presence asks for the application).
inline constexpr EFI_GUID gFilterBootOrderVariableGuid =
    EFI_GUID_INIT(0xAD3DD830, 0x54C9, 0x4335, 0xBE, 0x28, 0xCD, 0xCA, 0x33, 0x61, 0x87, 0x13);
#define FILTER_BOOT_ORDER_SUPPORT_VARIABLE_NAME u"FilterBootOrderSupport"
#define FILTER_BOOT_ORDER_VARIABLE_NAME u"FilterBootOrder"

// The package list GUID of the message package list (PrebootMessagePackage).
// The driver's start-up string package list owns the driver's GUID
// {D77C900D-A1C7-41C5-B989-0C3D37FCA432}: the HII database keeps one package
// list per GUID (a second NewPackageList with a registered GUID is refused
// with EFI_INVALID_PARAMETER, as the UEFI Specification has it), and the
// platform's boot menu finds the menu entry texts by that GUID. So the
// messages are registered under a GUID of their own.
inline constexpr EFI_GUID gPrebootMessagePackageListGuid =
    EFI_GUID_INIT(0x46167E69, 0xBAC3, 0x434D, 0x98, 0x35, 0xED, 0x19, 0x0E, 0x63, 0xBF, 0xC1);

// String IDs of PrebootMessagePackage, the same in all 15 languages.
#define PREBOOT_STRING_LANGUAGE_NAME 1
#define PREBOOT_STRING_ERROR_REPORTED 2
#define PREBOOT_STRING_CONTACT_SUPPORT 3
#define PREBOOT_STRING_NOT_FOUND 4
#define PREBOOT_STRING_PRESS_ENTER 5
#define PREBOOT_STRING_EMPTY 6

// The line array of a message: at most 4 lines and the null after them.
#define PREBOOT_MESSAGE_LINE_SLOTS 5

// In this order: writes "FilterBootOrderSupport"; when "FilterBootOrder"
// can be read, the application is on a file system and the launcher is
// present, takes the launch data from the launch data provider (none
// without one), sets PCD token PCD_TOKEN_PREBOOT_AUTH_RUNNING TRUE, and
// calls the launcher at TPL_APPLICATION inside an interactive section; then
// acts on the result (PREBOOT_AUTH_RESULT_RECOVERY: the OS recovery boot
// when a recovery environment is available; PREBOOT_AUTH_RESULT_FV_APPLICATION:
// the firmware-resident application with option word 0x00F9;
// PREBOOT_AUTH_RESULT_ERROR: the error message; EFI_NOT_FOUND: the
// not-found message when PCD token 324 is TRUE; anything else: nothing),
// gives the PCD token its former value back, and clears the launch data to
// zero before freeing it. For a request that skips the authentication (a
// boot of the recovery boot that the application asked for: its boots run
// this again), only "FilterBootOrderSupport" is written.
VOID RunPrebootAuthentication(const BootRequest &Request);

// TRUE when some Simple File System volume holds PREBOOT_AUTH_APPLICATION_PATH
// (opened for reading). Volumes whose root cannot be opened are skipped.
BOOLEAN IsPrebootAppPresent();

// Shows the message for Code in the platform prompt and waits for Enter:
//   PREBOOT_AUTH_RESULT_ERROR  strings 2 and 3, the empty line, string 5
//   otherwise (EFI_NOT_FOUND)  string 4, the empty line, string 5
// The message package list is registered on the first call and kept. A
// line that cannot be fetched is left out; without the prompt nothing is
// shown.
VOID ShowPrebootAuthMessage(EFI_STATUS Code);

// String StringId of the message package list in the language that fits
// "PlatformLang" best, else in en-US; a new pool block owned by the caller.
// Null when the list is not registered or has no such string.
CHAR16 *GetMessageString(EFI_STRING_ID StringId);

// Stores GetMessageString (StringId) at Lines[*Count] (an array of
// PREBOOT_MESSAGE_LINE_SLOTS pointers) and counts it.
//   EFI_SUCCESS            stored; *Count grew by one
//   EFI_INVALID_PARAMETER  Lines or Count null
//   EFI_OUT_OF_RESOURCES   *Count is 4 or more (the last slot stays null)
//   EFI_NOT_FOUND          no string: the slot stays null, *Count unchanged
[[nodiscard]] EFI_STATUS AppendMessageLine(CHAR16 **Lines, UINTN *Count, EFI_STRING_ID StringId);

#endif
