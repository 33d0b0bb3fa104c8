// The PI DXE services table: global coherency domain (memory and I/O space)
// services and the dispatcher services, published as the configuration
// table gEfiDxeServicesTableGuid. Member order is the DXE core's; the
// dispatcher's Dispatch is what this system calls.
#ifndef AMTBOOT_PLATFORM_PI_DXE_SERVICES_H
#define AMTBOOT_PLATFORM_PI_DXE_SERVICES_H

#include "platform/efi_system_table.h"
#include "platform/efi_types.h"

// Describes the binary interface to services that the firmware's DXE core implements; no function
// is defined here. A caller looks for this GUID among the system table's configuration tables,
// reads the entry's pointer as an EFI_DXE_SERVICES, and calls through its members. The memory and
// I/O halves follow one pattern: space is added, then allocated, and is freed before it is
// removed, while descriptors and maps read the state back. The assertions at the end turn a layout
// mistake into a build error instead of a call through the wrong slot.
inline constexpr EFI_GUID gEfiDxeServicesTableGuid =
    EFI_GUID_INIT(0x05AD34BA, 0x6F02, 0x4214, 0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9);

// Stored little-endian, so the lowest byte, 0x44 ('D'), comes first in memory and the eight bytes
// read as text in order.
#define DXE_SERVICES_SIGNATURE 0x565245535f455844ULL  // "DXE_SERV"
// Major version in the upper 16 bits, minor in the lower: (1 << 16) | 70 is 0x00010046, or 1.70.
#define DXE_SERVICES_REVISION ((1 << 16) | 70)

// The values cross the firmware boundary as plain numbers counted from 0, so a new type goes
// directly before EfiGcdMemoryTypeMaximum, which is a bound and not a type.
typedef enum {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

typedef enum {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
} EFI_GCD_IO_TYPE;

// Decides how *BaseAddress is read on an allocate call: the exact address wanted for
// EfiGcdAllocateAddress, the upper limit for the two MaxAddress forms, and no constraint for the
// two Any forms.
typedef enum {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;

// The 4-byte enum is followed by 4 bytes of padding on a 64-bit build, which puts ImageHandle at
// offset 40 and makes the stride of a returned map 56 bytes.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_IO_SPACE_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 UINT64 Length, UINT64 Capabilities);
// Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KB boundary and 0 for
// none. BaseAddress is both input and output, so it has to be set before the call for the
// address-bound allocation types.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                                      UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
// The attributes have to lie within the Capabilities recorded for the range, so a missing
// capability is added first.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
// The service allocates the array and stores its address in *MemorySpaceMap; the caller frees it
// to pool.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                     EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                             UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
// Loads and starts the drivers that became dispatchable. EFI_SUCCESS when at
// least one ran, EFI_NOT_FOUND when none did, EFI_ALREADY_STARTED when the
// dispatcher is running already (it is the caller's caller).
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// Only marks a file that was waiting for an explicit request; the file is loaded by a later
// Dispatch.
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
// Takes a volume image already in memory and yields the handle that Schedule and Trust expect.
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);

// Each member after the header is one 8-byte pointer, so inserting or moving one shifts the calls
// made through everything behind it.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain: memory space.
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  // Global coherency domain: I/O space.
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  // Dispatcher.
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Added with PI 1.2.
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;
// The common table header takes 24 bytes, so the first service is at 0x18.
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 0x18, "slot");
// Twelve pointers precede this one: 0x18 + 12 * 8 = 0x78.
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, GetIoSpaceMap) == 0x78, "slot");
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, Dispatch) == 0x80, "slot");
// Eighteen services after the header: 0x18 + 18 * 8 = 0xA8. This also covers the members behind
// Dispatch.
static_assert(sizeof(EFI_DXE_SERVICES) == 0xA8, "DXE services table size");

#endif
