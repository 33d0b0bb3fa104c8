// AmtServicesProtocol: what this driver offers the platform's boot code
// about AMT: what the ME asked for this boot, the ASF watchdog, the
// serial-over-LAN terminal, the ME-requested boot and the F4/F6 hot keys.
//
// A table of 15 operations; none takes an interface pointer. The interface
// is one static table of the driver, installed on its image handle.
#ifndef AMTBOOT_PLATFORM_AMT_AMT_SERVICES_H
#define AMTBOOT_PLATFORM_AMT_AMT_SERVICES_H

#include "platform/efi_system_table.h"
#include "platform/efi_types.h"
#include "platform/protocols/simple_text_in_ex.h"

inline constexpr EFI_GUID gAmtServicesProtocolGuid =
    EFI_GUID_INIT(0x919383DE, 0xEBAC, 0x4924, 0x01, 0x94, 0x52, 0x59, 0xE0, 0x0D, 0x65, 0x7A);

// AmtGetInfo kinds.
#define AMT_INFO_TERMINAL_DEVICE_PATH 1u  // Data: EFI_DEVICE_PATH_PROTOCOL ** (static path)
#define AMT_INFO_BOOT_OPTIONS 2u          // Data: UINT16 *, the ASF boot options mask
#define AMT_INFO_IS_SOL_CONTROLLER 3u     // Data: UINTN *, a handle in, 1 or 0 out

// AmtWatchdogControl requests.
#define AMT_WATCHDOG_START_FIRMWARE 1u
#define AMT_WATCHDOG_STOP 2u
#define AMT_WATCHDOG_SERIAL_CONSOLE_MARKER 3u  // installs the serial console marker
#define AMT_WATCHDOG_START_OS 4u

// The hot keys.
#define AMT_HOT_KEY_SCAN_F4 0x0E  // remote assistance (CIRA)
#define AMT_HOT_KEY_SCAN_F6 0x10  // ME setup (MEBx)

// Both arguments are ignored.
typedef EFI_STATUS(EFIAPI *AMT_INITIALIZE)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef BOOLEAN(EFIAPI *AMT_GET_INFO)(UINTN Kind, VOID *Data);
typedef BOOLEAN(EFIAPI *AMT_WATCHDOG_CONTROL)(UINTN Request);
typedef BOOLEAN(EFIAPI *AMT_QUERY)(VOID);
typedef EFI_STATUS(EFIAPI *AMT_BOOT_DISPATCH)(VOID);
// The prompt is a static string; Index counts prompts (there is one, 0).
typedef EFI_STATUS(EFIAPI *HOT_KEY_GET_PROMPT)(UINTN *Index, CHAR16 **Prompt);
typedef EFI_STATUS(EFIAPI *HOT_KEY_HANDLE)(EFI_KEY_DATA *Key);
// The list is a pool array of Count records that the caller frees.
typedef EFI_STATUS(EFIAPI *HOT_KEY_GET_LIST)(UINTN *Count, EFI_KEY_DATA **List);

struct AmtServicesProtocol {
  AMT_INITIALIZE AmtInitialize;
  AMT_GET_INFO AmtGetInfo;
  AMT_WATCHDOG_CONTROL AmtWatchdogControl;
  AMT_QUERY AmtBootOptionsPresent;
  AMT_QUERY AmtRedirectionRequested;
  AMT_QUERY AmtPolicyQuery6;
  AMT_QUERY AmtPolicyQuery7;
  AMT_QUERY AmtPolicyQuery8;
  AMT_QUERY AmtPolicyQuery9;
  AMT_QUERY AmtPolicyQuery10;
  AMT_QUERY RemoteConsoleRequested;
  AMT_BOOT_DISPATCH AmtBootDispatch;
  HOT_KEY_GET_PROMPT HotKeyGetPrompt;
  HOT_KEY_HANDLE HotKeyHandle;
  HOT_KEY_GET_LIST HotKeyGetList;
};
static_assert(__builtin_offsetof(AmtServicesProtocol, AmtInitialize) == 0 * sizeof(VOID *), "slot 0");
static_assert(__builtin_offsetof(AmtServicesProtocol, AmtGetInfo) == 1 * sizeof(VOID *), "slot 1");
static_assert(__builtin_offsetof(AmtServicesProtocol, AmtWatchdogControl) == 2 * sizeof(VOID *), "slot 2");
static_assert(__builtin_offsetof(AmtServicesProtocol, AmtBootOptionsPresent) == 3 * sizeof(VOID *), "slot 3");
static_assert(__builtin_offsetof(AmtServicesProtocol, AmtRedirectionRequested) == 4 * sizeof(VOID *), "slot 4");
static_assert(__builtin_offsetof(AmtServicesProtocol, AmtPolicyQuery6) == 5 * sizeof(VOID *), "slot 5");
static_assert(__builtin_offsetof(AmtServicesProtocol, AmtPolicyQuery10) == 9 * sizeof(VOID *), "slot 9");
static_assert(__builtin_offsetof(AmtServicesProtocol, RemoteConsoleRequested) == 10 * sizeof(VOID *), "slot 10");
static_assert(__builtin_offsetof(AmtServicesProtocol, AmtBootDispatch) == 11 * sizeof(VOID *), "slot 11");
static_assert(__builtin_offsetof(AmtServicesProtocol, HotKeyGetPrompt) == 12 * sizeof(VOID *), "slot 12");
static_assert(__builtin_offsetof(AmtServicesProtocol, HotKeyHandle) == 13 * sizeof(VOID *), "slot 13");
static_assert(__builtin_offsetof(AmtServicesProtocol, HotKeyGetList) == 14 * sizeof(VOID *), "slot 14");
static_assert(sizeof(AmtServicesProtocol) == 15 * sizeof(VOID *), "15 operations");

#endif
