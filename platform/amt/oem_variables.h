// The maker's UEFI variables: the setup program's boot configuration
// (QV_UefiBootOrder, QV_LegacyBootOrder, QV_BootOptions, QV_DeviceOptions),
// the ME and factory settings, the secure boot switch and the markers and
// caches other parts of the platform keep. Variable data are byte streams:
// these layouts are packed and little-endian.
#ifndef AMTBOOT_PLATFORM_AMT_OEM_VARIABLES_H
#define AMTBOOT_PLATFORM_AMT_OEM_VARIABLES_H

#include "platform/efi_types.h"

// ---- Vendor GUIDs ----------------------------------------------------------------

// The maker's boot configuration, Boot######## backups, "MeOptions" and the
// recovery variables.
inline constexpr EFI_GUID gQvVendorGuid =
    EFI_GUID_INIT(0xFB3B9ECE, 0x4ABA, 0x4933, 0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51);

// "MeoptionsFactoryConfigFlags" and "FactoryConfigFlags".
inline constexpr EFI_GUID gFactoryConfigVendorGuid =
    EFI_GUID_INIT(0x20AB3EB1, 0x3C8F, 0x4A4C, 0xB8, 0x7E, 0x37, 0x24, 0x26, 0x06, 0x6D, 0x97);

inline constexpr EFI_GUID gMeBiosExtensionSetupGuid =
    EFI_GUID_INIT(0xAF013532, 0xC828, 0x4FBD, 0x20, 0xAE, 0xFE, 0xE6, 0xAF, 0xBE, 0xDD, 0x4E);

inline constexpr EFI_GUID gSecureBootEnableVendorGuid =
    EFI_GUID_INIT(0xF0A30BC7, 0xAF08, 0x4556, 0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44);

inline constexpr EFI_GUID gRestoreBootSettingsVendorGuid =
    EFI_GUID_INIT(0x118B3C6F, 0x98D6, 0x4D05, 0x96, 0xB2, 0x90, 0xE4, 0xCB, 0xB7, 0x40, 0x34);

// The partition cache "HDDP".
inline constexpr EFI_GUID gHddpVendorGuid =
    EFI_GUID_INIT(0xFAB7E9E1, 0x39DD, 0x4F2B, 0x84, 0x08, 0xE2, 0x0E, 0x90, 0x6C, 0xB6, 0xDE);

// "FilterBootOrderSupport" and "FilterBootOrder".
inline constexpr EFI_GUID gFilterBootOrderVendorGuid =
    EFI_GUID_INIT(0xAD3DD830, 0x54C9, 0x4335, 0xBE, 0x28, 0xCD, 0xCA, 0x33, 0x61, 0x87, 0x13);

// ---- Names ----------------------------------------------------------------------------

#define QV_UEFI_BOOT_ORDER_VARIABLE_NAME u"QV_UefiBootOrder"
#define QV_LEGACY_BOOT_ORDER_VARIABLE_NAME u"QV_LegacyBootOrder"
#define QV_BOOT_OPTIONS_VARIABLE_NAME u"QV_BootOptions"
#define QV_DEVICE_OPTIONS_VARIABLE_NAME u"QV_DeviceOptions"
#define ME_OPTIONS_VARIABLE_NAME u"MeOptions"
#define ME_BIOS_EXTENSION_SETUP_VARIABLE_NAME u"MeBiosExtensionSetup"
#define ME_OPTIONS_FACTORY_CONFIG_FLAGS_VARIABLE_NAME u"MeoptionsFactoryConfigFlags"
#define FACTORY_CONFIG_FLAGS_VARIABLE_NAME u"FactoryConfigFlags"
#define SECURE_BOOT_ENABLE_VARIABLE_NAME u"SecureBootEnable"
#define RESTORE_BOOT_SETTINGS_VARIABLE_NAME u"RestoreBootSettings"
#define HDDP_VARIABLE_NAME u"HDDP"
#define FILTER_BOOT_ORDER_SUPPORT_VARIABLE_NAME u"FilterBootOrderSupport"
#define FILTER_BOOT_ORDER_VARIABLE_NAME u"FilterBootOrder"
#define GPT_OS_RECOVERY_HANDLE_VARIABLE_NAME u"Gpt_OS_Recovery_Handle"
#define MBR_OS_RECOVERY_HANDLE_VARIABLE_NAME u"Mbr_OS_Recovery_Handle"
#define F11_COLD_RESET_VARIABLE_NAME u"F11ColdReset"
#define F11_REQUEST_VARIABLE_NAME u"F11RequestVar"

// ---- QV_UefiBootOrder and QV_LegacyBootOrder ------------------------------------

#define QV_BOOT_ORDER_MAX_ENTRIES 25u

#pragma pack(push, 1)

// The setup program's ordered list of UEFI (or legacy) boot options.
struct QvBootOrder {
  UINT16 EntryCount;                                // entries in use, 0 to 25
  UINT8 Positions[QV_BOOT_ORDER_MAX_ENTRIES];       // display order: 1-based entry indexes
  UINT16 OptionNumbers[QV_BOOT_ORDER_MAX_ENTRIES];  // Boot#### number of each entry
  UINT8 TableEnabled;                               // 0: the table is switched off
  UINT8 Reserved78;
  UINT8 EntryEnabled[QV_BOOT_ORDER_MAX_ENTRIES];    // 0: this entry may not boot
};

#pragma pack(pop)

static_assert(sizeof(QvBootOrder) == 104, "QV boot order variables are 104 bytes");
static_assert(__builtin_offsetof(QvBootOrder, EntryCount) == 0, "layout");
static_assert(__builtin_offsetof(QvBootOrder, Positions) == 2, "layout");
static_assert(__builtin_offsetof(QvBootOrder, OptionNumbers) == 27, "layout");
static_assert(__builtin_offsetof(QvBootOrder, TableEnabled) == 77, "layout");
static_assert(__builtin_offsetof(QvBootOrder, EntryEnabled) == 79, "layout");

// ---- QV_BootOptions -----------------------------------------------------------------

#pragma pack(push, 1)

struct QvBootOptions {
  UINT8 NetworkBoot;  // 1: network (load-file) boot devices are listed
  UINT8 Reserved1[3];
  UINT8 RemovableBoot;  // non-zero: removable media other than USB may boot
  UINT8 UsbBoot;        // non-zero: USB devices may boot, USB mass storage may appear
};

#pragma pack(pop)

static_assert(sizeof(QvBootOptions) == 6, "QV_BootOptions is 6 bytes");
static_assert(__builtin_offsetof(QvBootOptions, RemovableBoot) == 4, "layout");
static_assert(__builtin_offsetof(QvBootOptions, UsbBoot) == 5, "layout");

#define QV_BOOT_OPTIONS_NETWORK_BOOT_ENABLED 1u

// ---- QV_DeviceOptions (read as far as this system uses it) ---------------------

#pragma pack(push, 1)

struct QvDeviceOptions {
  UINT8 Reserved0[3];
  UINT8 NetworkOptionRomDisabled;  // non-zero: add-in Ethernet option ROMs are not dispatched
};

#pragma pack(pop)

static_assert(__builtin_offsetof(QvDeviceOptions, NetworkOptionRomDisabled) == 3, "layout");

// ---- ME settings ------------------------------------------------------------------------

#pragma pack(push, 1)

struct MeOptions {
  UINT8 Reserved0;
  UINT8 TerminalType;  // non-zero: the serial-over-LAN terminal is VT100+, else PC-ANSI
  UINT8 Reserved2[40];
};

struct MeBiosExtensionSetup {
  UINT8 Reserved0[10];
  UINT8 RemoteConsole;  // bit 0: the remote console request may be honoured
  UINT8 Reserved11[2];
  UINT8 CiraPrompt;  // 1: the F4 prompt is shown
  UINT8 Reserved14[12];
};

#pragma pack(pop)

static_assert(sizeof(MeOptions) == 42, "MeOptions is read into 42 bytes");
static_assert(__builtin_offsetof(MeOptions, TerminalType) == 1, "layout");
static_assert(sizeof(MeBiosExtensionSetup) == 26, "MeBiosExtensionSetup is read into 26 bytes");
static_assert(__builtin_offsetof(MeBiosExtensionSetup, RemoteConsole) == 10, "layout");
static_assert(__builtin_offsetof(MeBiosExtensionSetup, CiraPrompt) == 13, "layout");

#define ME_BIOS_EXTENSION_REMOTE_CONSOLE_ALLOWED 0x01u
#define ME_BIOS_EXTENSION_CIRA_PROMPT_ON 1u

// ---- FactoryConfigFlags (read as far as this system uses it) -------------------

#pragma pack(push, 1)

struct FactoryConfigFlags {
  UINT8 Reserved0[19];
  UINT8 FactoryMode;  // non-zero: factory configuration mode
};

#pragma pack(pop)

static_assert(__builtin_offsetof(FactoryConfigFlags, FactoryMode) == 19, "layout");
static_assert(sizeof(FactoryConfigFlags) == 20, "at least 20 bytes are needed");

#endif
