// PlatformBootHookTable: the table that the platform's boot code publishes
// and that this driver fills at start-up with console and controller device
// paths and with the entry points through which the boot code reaches the
// AMT functions. The platform owns the table; the layout below is what this
// system writes and reads, at fixed byte offsets.
#ifndef AMTBOOT_PLATFORM_AMT_PLATFORM_BOOT_HOOK_TABLE_H
#define AMTBOOT_PLATFORM_AMT_PLATFORM_BOOT_HOOK_TABLE_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

// The protocol's interface is the table.
inline constexpr EFI_GUID gPlatformBootHookTableProtocolGuid =
    EFI_GUID_INIT(0x1B1872A5, 0x8765, 0x4AFA, 0xAD, 0xCB, 0x8C, 0x9E, 0x64, 0x8A, 0x2A, 0x12);

// The GUID this system stores at offset 0x0E0; its meaning is the platform's.
inline constexpr EFI_GUID gPlatformBootHookTableTagGuid =
    EFI_GUID_INIT(0xC358B1F8, 0x8A88, 0x40B6, 0x89, 0xBB, 0x28, 0xEC, 0xD6, 0xED, 0xDB, 0x24);

// Event group signalled when the console is ready.
inline constexpr EFI_GUID gPlatformConsoleReadyEventGroupGuid =
    EFI_GUID_INIT(0xB441DF87, 0x8D94, 0x4811, 0x85, 0xF7, 0x0F, 0x9A, 0x7B, 0xF8, 0x9D, 0x2A);

// Its installation makes the remote console update run (after the remote
// console hook registered for it). Installed by another component.
inline constexpr EFI_GUID gRemoteConsoleTriggerProtocolGuid =
    EFI_GUID_INIT(0x97D59F89, 0x7B5B, 0x477D, 0x9F, 0xC4, 0x72, 0xB3, 0x06, 0x5B, 0x5A, 0x51);

// Vendor GUID of the ConIn backup pair kept while the remote console empties
// ConIn.
inline constexpr EFI_GUID gRemoteConsoleConInBackupGuid =
    EFI_GUID_INIT(0xD9AAF1E5, 0xCD14, 0x4312, 0x9C, 0xA4, 0x85, 0xC3, 0x0A, 0xDE, 0x43, 0xE8);

// Option ROM files of the firmware volumes that the option ROM hook may
// install for PCI devices.
inline constexpr EFI_GUID gPlatformOptionRomFile0Guid =
    EFI_GUID_INIT(0xC865FBE5, 0x112C, 0xAF43, 0x9F, 0xAE, 0x90, 0x5C, 0x50, 0xEA, 0xB3, 0x8D);
inline constexpr EFI_GUID gPlatformOptionRomFile1Guid =
    EFI_GUID_INIT(0x70727203, 0x5519, 0x480A, 0xB2, 0x0F, 0xAC, 0x05, 0xD6, 0x44, 0x91, 0xE6);

// A list of device paths with a platform-defined value each, ended by an
// entry whose DevicePath is NULL.
struct PlatformDeviceListEntry {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  UINT64 Value;
};
static_assert(sizeof(PlatformDeviceListEntry) == 16, "layout");

// Descriptions of boot options that the option refresh must never touch.
struct PlatformExclusionList {
  CHAR16 **Descriptions;  // Count pointers to NUL-terminated UCS-2 strings
  UINT64 Count;
};
static_assert(sizeof(PlatformExclusionList) == 16, "layout");

// Entry point shapes. Arguments marked as ignored are passed by the
// platform and not read.
typedef BOOLEAN(EFIAPI *PLATFORM_HOOK_BOOLEAN)(VOID);
typedef EFI_STATUS(EFIAPI *PLATFORM_HOOK_STATUS)(VOID);
typedef VOID(EFIAPI *PLATFORM_HOOK_VOID)(VOID);
typedef EFI_STATUS(EFIAPI *PLATFORM_HOOK_WATCH_REMOTE_CONSOLE)(VOID *Ignored1, VOID *Ignored2);
typedef EFI_EVENT(EFIAPI *PLATFORM_HOOK_REGISTER_HOT_KEYS)(VOID *Ignored1, VOID *Ignored2);
typedef VOID(EFIAPI *PLATFORM_HOOK_INSTALL_FV_OPTION_ROMS)(BOOLEAN Enable);
typedef VOID(EFIAPI *PLATFORM_HOOK_DISPATCH_ADD_IN_OPTION_ROMS)(BOOLEAN Storage, BOOLEAN Other);

// Sizes of the device paths stored in the table itself (end node included).
#define HOOK_TABLE_USB_KEYBOARD_PATH_SIZE 15u  // UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)
#define HOOK_TABLE_PS2_KEYBOARD_PATH_SIZE 34u  // PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0)
#define HOOK_TABLE_DISPLAY_PATH_SIZE 30u       // PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80013400)
#define HOOK_TABLE_SERIAL_CONSOLE_PATH_SIZE 73u
// PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/VenPcAnsi()
static_assert(HOOK_TABLE_USB_KEYBOARD_PATH_SIZE ==
                  sizeof(USB_CLASS_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL), "path size");
static_assert(HOOK_TABLE_PS2_KEYBOARD_PATH_SIZE == 2 * sizeof(ACPI_HID_DEVICE_PATH) + sizeof(PCI_DEVICE_PATH) +
                                                       sizeof(EFI_DEVICE_PATH_PROTOCOL), "path size");
static_assert(HOOK_TABLE_DISPLAY_PATH_SIZE == sizeof(ACPI_HID_DEVICE_PATH) + sizeof(PCI_DEVICE_PATH) +
                                                  sizeof(ACPI_ADR_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
              "path size");
static_assert(HOOK_TABLE_SERIAL_CONSOLE_PATH_SIZE ==
                  2 * sizeof(ACPI_HID_DEVICE_PATH) + sizeof(PCI_DEVICE_PATH) + sizeof(UART_DEVICE_PATH) +
                      sizeof(VENDOR_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
              "path size");

struct PlatformBootHookTable {
  UINT8 UsbKeyboardPath[HOOK_TABLE_USB_KEYBOARD_PATH_SIZE];      // 0x000
  UINT8 Ps2KeyboardPath[HOOK_TABLE_PS2_KEYBOARD_PATH_SIZE];      // 0x00F
  UINT8 DisplayPath[HOOK_TABLE_DISPLAY_PATH_SIZE];               // 0x031
  UINT8 Reserved04F[1];
  PlatformDeviceListEntry *ConsoleList;                          // 0x050
  PlatformDeviceListEntry *ControllerList;                       // 0x058
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath17;                    // 0x060: PciRoot(0x0)/Pci(0x17,0x0)
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath1F6;                   // 0x068: PciRoot(0x0)/Pci(0x1F,0x6)
  UINT8 SerialConsolePath[HOOK_TABLE_SERIAL_CONSOLE_PATH_SIZE];  // 0x070
  UINT8 Reserved0B9[7];
  PLATFORM_HOOK_BOOLEAN HookNoAmtBootPending;                    // 0x0C0
  PLATFORM_HOOK_WATCH_REMOTE_CONSOLE HookWatchRemoteConsole;     // 0x0C8
  PLATFORM_HOOK_VOID HookNoOp;                                   // 0x0D0
  PLATFORM_HOOK_STATUS HookAmtBoot;                              // 0x0D8
  EFI_GUID TagGuid;                                              // 0x0E0
  PLATFORM_HOOK_REGISTER_HOT_KEYS HookRegisterHotKeys;           // 0x0F0
  PLATFORM_HOOK_VOID HookConsoleReady;                           // 0x0F8
  UINT8 Setting100;                                              // 0x100: 1
  UINT8 Reserved101[7];
  PLATFORM_HOOK_INSTALL_FV_OPTION_ROMS HookInstallFvOptionRoms;  // 0x108
  UINT8 Setting110;                                              // 0x110: 3
  UINT8 Reserved111[7];
  PLATFORM_HOOK_DISPATCH_ADD_IN_OPTION_ROMS HookDispatchAddInOptionRoms;  // 0x118
  UINT8 Setting120;                                                       // 0x120: 1
  UINT8 Reserved121[7];
  PLATFORM_HOOK_BOOLEAN HookAmtPolicyQuery6;                     // 0x128
  PLATFORM_HOOK_STATUS HookMeStateWarnings;                      // 0x130
  UINT8 Reserved138[0x30];
  // Filled by another component, read by the option refresh; never written
  // by this system.
  PlatformExclusionList *ExclusionList;                          // 0x168
};

static_assert(__builtin_offsetof(PlatformBootHookTable, UsbKeyboardPath) == 0x000, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, Ps2KeyboardPath) == 0x00F, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, DisplayPath) == 0x031, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, ConsoleList) == 0x050, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, ControllerList) == 0x058, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, ControllerPath17) == 0x060, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, ControllerPath1F6) == 0x068, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, SerialConsolePath) == 0x070, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookNoAmtBootPending) == 0x0C0, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookWatchRemoteConsole) == 0x0C8, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookNoOp) == 0x0D0, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookAmtBoot) == 0x0D8, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, TagGuid) == 0x0E0, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookRegisterHotKeys) == 0x0F0, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookConsoleReady) == 0x0F8, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, Setting100) == 0x100, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookInstallFvOptionRoms) == 0x108, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, Setting110) == 0x110, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookDispatchAddInOptionRoms) == 0x118, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, Setting120) == 0x120, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookAmtPolicyQuery6) == 0x128, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, HookMeStateWarnings) == 0x130, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, ExclusionList) == 0x168, "layout");
static_assert(__builtin_offsetof(PlatformBootHookTable, ExclusionList) == 360, "exclusion list at byte 360");
static_assert(sizeof(PlatformBootHookTable) == 0x170, "the table is at least 0x170 bytes");

// Values stored in the table's setting bytes; their meaning is the platform's.
#define HOOK_TABLE_SETTING_100 1u
#define HOOK_TABLE_SETTING_110 3u
#define HOOK_TABLE_SETTING_120 1u

// The AcpiAdr value of the display path as stored in the table.
#define HOOK_TABLE_DISPLAY_ACPI_ADR 0x80013400u

#endif
