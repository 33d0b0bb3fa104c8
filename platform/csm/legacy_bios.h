// EFI_LEGACY_BIOS_PROTOCOL: the CSM's interface to the legacy BIOS, with the
// BIOS Boot Specification table (BBS_TABLE) and the IDE drive information
// it hands out. The CSM's tables are packed structures that legacy code
// shares; their layouts are fixed to the byte.
#ifndef AMTBOOT_PLATFORM_CSM_LEGACY_BIOS_H
#define AMTBOOT_PLATFORM_CSM_LEGACY_BIOS_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiLegacyBiosProtocolGuid =
    EFI_GUID_INIT(0xDB9A1E3D, 0x45CB, 0x4ABB, 0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D);

// ---- BBS table ---------------------------------------------------------------

// BootPriority values with a special meaning; every other value is a
// priority, 0 first.
#define BBS_DO_NOT_BOOT_FROM 0xFFFC
#define BBS_LOWEST_PRIORITY 0xFFFD
#define BBS_UNPRIORITIZED_ENTRY 0xFFFE
#define BBS_IGNORE_ENTRY 0xFFFF

// DeviceType values (the same codes as BBS device path nodes carry).
#define BBS_FLOPPY 0x01
#define BBS_HARDDISK 0x02
#define BBS_CDROM 0x03
#define BBS_PCMCIA 0x04
#define BBS_USB 0x05
#define BBS_EMBED_NETWORK 0x06
#define BBS_BEV_DEVICE 0x80
#define BBS_UNKNOWN 0xFF

typedef struct {
  UINT16 OldPosition : 4;
  UINT16 Reserved1 : 4;
  UINT16 Enabled : 1;
  UINT16 Failed : 1;
  UINT16 MediaPresent : 2;
  UINT16 Reserved2 : 4;
} BBS_STATUS_FLAGS;
static_assert(sizeof(BBS_STATUS_FLAGS) == 2, "BBS status flags are 16 bits");

#pragma pack(push, 1)

// One BBS table entry. Texts are reached through real-mode pointers
// (segment * 16 + offset); IBV1 and IBV2 are the CSM vendor's own fields.
typedef struct {
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  BBS_STATUS_FLAGS StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
} BBS_TABLE;

#pragma pack(pop)

static_assert(sizeof(BBS_TABLE) == 69, "BBS table entry is 69 bytes");
static_assert(__builtin_offsetof(BBS_TABLE, BootPriority) == 0, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, Bus) == 2, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, Device) == 6, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, Function) == 10, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, Class) == 14, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, SubClass) == 15, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, MfgStringOffset) == 16, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, MfgStringSegment) == 18, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, DeviceType) == 20, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, StatusFlags) == 22, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, DescStringOffset) == 28, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, DescStringSegment) == 30, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, AssignedDriveNumber) == 52, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, IBV1) == 61, "layout");
static_assert(__builtin_offsetof(BBS_TABLE, IBV2) == 65, "layout");

// The linear address a real-mode pointer of the table designates (32-bit
// arithmetic); 0 means the entry has no such text.
inline UINT32 BbsLinearAddress(UINT16 Segment, UINT16 Offset) { return ((UINT32)Segment << 4) + (UINT32)Offset; }

// How this platform's CSM fills the vendor fields: for a SATA disk on an
// AHCI controller IBV1 carries this bit and the HBA port number in the other
// bits, IBV2 the port multiplier port; for an NVMe disk IBV2 is the
// namespace ID.
#define BBS_IBV1_AHCI_PORT_VALID 0x10u

// How this platform's CSM lays out the table.
#define BBS_INDEX_STORAGE_FIRST 1u  // disks on AHCI or NVMe controllers
#define BBS_INDEX_STORAGE_LAST 16u
#define BBS_INDEX_FIXED_DISK_FIRST 1u  // the fixed disks among them
#define BBS_INDEX_FIXED_DISK_LAST 8u
#define BBS_INDEX_USB_FIRST 17u  // devices reached through USB
#define BBS_INDEX_USB_LAST 20u
#define BBS_INDEX_USB_BOOT_FIRST 18u  // the USB boot devices
#define BBS_INDEX_USB_CDROM 18u       // the USB CD/DVD drive
#define BBS_INDEX_ADD_IN_FIRST 21u    // add-in devices with their own option ROM
#define BBS_INDEX_ADD_IN_LAST 28u

// ---- IDE drive information -----------------------------------------------------

#define MAX_IDE_CONTROLLER 8

// HDD_INFO Status bits.
#define HDD_PRIMARY 0x01
#define HDD_SECONDARY 0x02
#define HDD_MASTER_ATAPI_CDROM 0x04
#define HDD_SLAVE_ATAPI_CDROM 0x08
#define HDD_MASTER_IDE 0x20
#define HDD_SLAVE_IDE 0x40
#define HDD_MASTER_ATAPI_ZIPDISK 0x10
#define HDD_SLAVE_ATAPI_ZIPDISK 0x80

#pragma pack(push, 1)

typedef struct {
  UINT16 Raw[256];
} ATAPI_IDENTIFY;
static_assert(sizeof(ATAPI_IDENTIFY) == 512, "one IDENTIFY block");

// One IDE controller channel: the master and slave drives' IDENTIFY data.
typedef struct {
  UINT16 Status;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT16 CommandBaseAddress;
  UINT16 ControlBaseAddress;
  UINT16 BusMasterAddress;
  UINT8 HddIrq;
  ATAPI_IDENTIFY IdentifyDrive[2];
} HDD_INFO;
static_assert(sizeof(HDD_INFO) == 1045, "layout");

#pragma pack(pop)

// ---- The protocol ---------------------------------------------------------------

// CheckPciRom and InstallPciRom Flags bits.
#define NO_ROM 0x00
#define ROM_FOUND 0x01
#define VALID_LEGACY_ROM 0x02
#define ROM_WITH_CONFIG 0x04

typedef struct {
  UINT8 DirectoryServiceValidity : 1;
  UINT8 RabcaUsedFlag : 1;
  UINT8 ExecuteHddDiagnosticsFlag : 1;
  UINT8 Reserved : 5;
} UDC_ATTRIBUTES;
static_assert(sizeof(UDC_ATTRIBUTES) == 1, "layout");

// The real-mode register image of Int86 and FarCall86.

typedef struct {
  UINT32 CF : 1;
  UINT32 Reserved1 : 1;
  UINT32 PF : 1;
  UINT32 Reserved2 : 1;
  UINT32 AF : 1;
  UINT32 Reserved3 : 1;
  UINT32 ZF : 1;
  UINT32 SF : 1;
  UINT32 TF : 1;
  UINT32 IF : 1;
  UINT32 DF : 1;
  UINT32 OF : 1;
  UINT32 IOPL : 2;
  UINT32 NT : 1;
  UINT32 Reserved4 : 2;
  UINT32 VM : 1;
  UINT32 Reserved5 : 14;
} EFI_EFLAGS_REG;
static_assert(sizeof(EFI_EFLAGS_REG) == 4, "layout");

typedef struct {
  UINT32 EAX;
  UINT32 EBX;
  UINT32 ECX;
  UINT32 EDX;
  UINT32 ESI;
  UINT32 EDI;
  EFI_EFLAGS_REG EFlags;
  UINT16 ES;
  UINT16 CS;
  UINT16 SS;
  UINT16 DS;
  UINT16 FS;
  UINT16 GS;
  UINT32 EBP;
  UINT32 ESP;
} EFI_DWORD_REGS;
static_assert(sizeof(EFI_DWORD_REGS) == 48, "layout");

typedef struct {
  UINT16 CF : 1;
  UINT16 Reserved1 : 1;
  UINT16 PF : 1;
  UINT16 Reserved2 : 1;
  UINT16 AF : 1;
  UINT16 Reserved3 : 1;
  UINT16 ZF : 1;
  UINT16 SF : 1;
  UINT16 TF : 1;
  UINT16 IF : 1;
  UINT16 DF : 1;
  UINT16 OF : 1;
  UINT16 IOPL : 2;
  UINT16 NT : 1;
  UINT16 Reserved4 : 1;
} EFI_FLAGS_REG;
static_assert(sizeof(EFI_FLAGS_REG) == 2, "layout");

typedef struct {
  UINT16 AX;
  UINT16 ReservedAX;
  UINT16 BX;
  UINT16 ReservedBX;
  UINT16 CX;
  UINT16 ReservedCX;
  UINT16 DX;
  UINT16 ReservedDX;
  UINT16 SI;
  UINT16 ReservedSI;
  UINT16 DI;
  UINT16 ReservedDI;
  EFI_FLAGS_REG Flags;
  UINT16 ReservedFlags;
  UINT16 ES;
  UINT16 CS;
  UINT16 SS;
  UINT16 DS;
  UINT16 FS;
  UINT16 GS;
  UINT16 BP;
  UINT16 ReservedBP;
  UINT16 SP;
  UINT16 ReservedSP;
} EFI_WORD_REGS;
static_assert(sizeof(EFI_WORD_REGS) == 48, "layout");

typedef struct {
  UINT8 AL;
  UINT8 AH;
  UINT16 ReservedAX;
  UINT8 BL;
  UINT8 BH;
  UINT16 ReservedBX;
  UINT8 CL;
  UINT8 CH;
  UINT16 ReservedCX;
  UINT8 DL;
  UINT8 DH;
  UINT16 ReservedDX;
} EFI_BYTE_REGS;
static_assert(sizeof(EFI_BYTE_REGS) == 16, "layout");

// The same registers seen as 32-bit, 16-bit and 8-bit parts.
typedef union {
  EFI_DWORD_REGS E;
  EFI_WORD_REGS X;
  EFI_BYTE_REGS H;
} EFI_IA32_REGISTER_SET;
static_assert(sizeof(EFI_IA32_REGISTER_SET) == 48, "layout");
static_assert(__builtin_offsetof(EFI_IA32_REGISTER_SET, X.ES) == __builtin_offsetof(EFI_IA32_REGISTER_SET, E.ES),
              "segment registers line up");

struct EFI_LEGACY_BIOS_PROTOCOL;

typedef BOOLEAN(EFIAPI *EFI_LEGACY_BIOS_INT86)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt,
                                               EFI_IA32_REGISTER_SET *Regs);
typedef BOOLEAN(EFIAPI *EFI_LEGACY_BIOS_FARCALL86)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset,
                                                   EFI_IA32_REGISTER_SET *Regs, VOID *Stack, UINTN StackSize);
// Tells whether the PCI function has a legacy option ROM. RomImage and
// RomSize may be NULL; when given with a NULL image they receive the
// function's own ROM.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_CHECK_ROM)(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                                      VOID **RomImage, UINTN *RomSize, UINTN *Flags);
// Shadows and runs a legacy option ROM for the PCI function: the image given
// through RomImage, or the function's own ROM when RomImage is NULL or
// designates NULL. DiskStart, DiskEnd, RomShadowAddress and ShadowedRomSize
// may be NULL.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_INSTALL_ROM)(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                                        VOID **RomImage, UINTN *Flags, UINT8 *DiskStart,
                                                        UINT8 *DiskEnd, VOID **RomShadowAddress,
                                                        UINT32 *ShadowedRomSize);
// Boots the legacy device the BBS node names; returns only when that failed.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_BOOT)(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                                 UINT32 LoadOptionsSize, VOID *LoadOptions);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 Leds);
// The tables returned are the CSM's own, not copies: priorities written into
// BbsTable are the ones LegacyBoot uses.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_GET_BBS_INFO)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount,
                                                         HDD_INFO **HddInfo, UINT16 *BbsCount,
                                                         BBS_TABLE **BbsTable);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS)(EFI_LEGACY_BIOS_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *BbsCount,
                                                                BBS_TABLE **BbsTable);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_GET_LEGACY_REGION)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                              UINTN LegacyMemorySize, UINTN Region,
                                                              UINTN Alignment, VOID **LegacyMemoryAddress);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_COPY_LEGACY_REGION)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                               UINTN LegacyMemorySize, VOID *LegacyMemoryAddress,
                                                               VOID *LegacyMemorySourceAddress);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                                       UDC_ATTRIBUTES Attributes, UINTN BbsEntry,
                                                                       VOID *BeerData, VOID *ServiceAreaData);

struct EFI_LEGACY_BIOS_PROTOCOL {
  EFI_LEGACY_BIOS_INT86 Int86;
  EFI_LEGACY_BIOS_FARCALL86 FarCall86;
  EFI_LEGACY_BIOS_CHECK_ROM CheckPciRom;
  EFI_LEGACY_BIOS_INSTALL_ROM InstallPciRom;
  EFI_LEGACY_BIOS_BOOT LegacyBoot;
  EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS UpdateKeyboardLedStatus;
  EFI_LEGACY_BIOS_GET_BBS_INFO GetBbsInfo;
  EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS ShadowAllLegacyOproms;
  EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI PrepareToBootEfi;
  EFI_LEGACY_BIOS_GET_LEGACY_REGION GetLegacyRegion;
  EFI_LEGACY_BIOS_COPY_LEGACY_REGION CopyLegacyRegion;
  EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE BootUnconventionalDevice;
};
static_assert(__builtin_offsetof(EFI_LEGACY_BIOS_PROTOCOL, CheckPciRom) == 0x10, "slot");
static_assert(__builtin_offsetof(EFI_LEGACY_BIOS_PROTOCOL, InstallPciRom) == 0x18, "slot");
static_assert(__builtin_offsetof(EFI_LEGACY_BIOS_PROTOCOL, LegacyBoot) == 0x20, "slot");
static_assert(__builtin_offsetof(EFI_LEGACY_BIOS_PROTOCOL, GetBbsInfo) == 0x30, "slot");
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 0x60, "layout");

#endif
