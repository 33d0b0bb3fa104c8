// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL: the I/O, memory and configuration
// accesses behind one PCI root bridge. Connecting a root bridge handle makes
// the PCI bus driver enumerate the functions below it.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_PCI_ROOT_BRIDGE_IO_H
#define AMTBOOT_PLATFORM_PROTOCOLS_PCI_ROOT_BRIDGE_IO_H

#include "platform/efi_system_table.h"
#include "platform/efi_types.h"

// Describes access to the whole PCI segment part behind one root bridge, a level below the
// per-function protocol. Addresses here are absolute memory, I/O or encoded configuration
// addresses, so there is no BAR index and the caller must know where a function's registers lie.
// Transfers, DMA mapping and buffer allocation otherwise follow the same pattern: Map before the
// device starts, Unmap after it is done.
inline constexpr EFI_GUID gEfiPciRootBridgeIoProtocolGuid =
    EFI_GUID_INIT(0x2F707EBB, 0x4A1A, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);

// The values match EFI_PCI_IO_PROTOCOL_WIDTH one for one, with the same plain, Fifo and Fill
// groups. They are still separate enum types, so C++ needs a cast to pass one as the other.
typedef enum {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH;

// The first three values equal those of the per-function enum. The 64 variants say that the device
// can address memory above 4 GB; with the others, a buffer up there may have to be bounced through
// low memory.
typedef enum {
  EfiPciOperationBusMasterRead,
  EfiPciOperationBusMasterWrite,
  EfiPciOperationBusMasterCommonBuffer,
  EfiPciOperationBusMasterRead64,
  EfiPciOperationBusMasterWrite64,
  EfiPciOperationBusMasterCommonBuffer64,
  EfiPciOperationMaximum
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION;

// Configuration address as the Pci accessors take it.
#define EFI_PCI_ADDRESS(bus, dev, func, reg)                                                  \
  ((UINT64)((((UINT64)(bus)) << 24) | (((UINT64)(dev)) << 16) | (((UINT64)(func)) << 8) | \
            ((UINT64)(reg))))

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

// Address takes the place of the BAR index and offset pair; Mask, Value and Delay work as in the
// per-function poll.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM)(
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINT64 Mask,
    UINT64 Value, UINT64 Delay, UINT64 *Result);
// One signature serves memory, I/O and configuration space; the member it is called through
// decides how Address is read.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                   EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                   UINT64 Address, UINTN Count, VOID *Buffer);
typedef struct {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS;

typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                     EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                     UINT64 DestAddress, UINT64 SrcAddress,
                                                                     UINTN Count);
// The device must be given DeviceAddress and never HostAddress, as the two can differ behind a
// bridge that translates addresses.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
                                                                VOID *HostAddress, UINTN *NumberOfBytes,
                                                                EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                                                VOID **Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                  VOID *Mapping);
// Returns whole pages of 4 KB: a 6000-byte ring needs Pages = 2.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                            EFI_ALLOCATE_TYPE Type,
                                                                            EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                                            VOID **HostAddress, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                        UINTN Pages, VOID *HostAddress);
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This);
// Supports tells which attributes the bridge can change, Attributes which ones are set now. Asking
// for a bit outside Supports makes SetAttributes fail.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                           UINT64 *Supports, UINT64 *Attributes);
// ResourceBase and ResourceLength are read and written back, and matter only for attributes that
// apply to a memory range, such as write combining.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                           UINT64 Attributes, UINT64 *ResourceBase,
                                                                           UINT64 *ResourceLength);
// Resources receives a pointer to a list of ACPI resource descriptors, closed by an end tag, that
// gives the bus, I/O and memory ranges of this bridge.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                          VOID **Resources);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  // This leading data member moves the function slots eight bytes further than in
  // EFI_PCI_IO_PROTOCOL, so the tables are not interchangeable.
  EFI_HANDLE ParentHandle;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  // Takes addresses built with EFI_PCI_ADDRESS: bus 0, device 0x1F, function 3, register 0x10
  // gives 0x1F0310. The macro does not mask its arguments, so the register must stay below 0x100
  // or it runs into the function field.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP Map;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES GetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES SetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION Configuration;
  // Bus numbers are unique only within a segment, so a function is identified by this number
  // together with bus, device and function.
  UINT32 SegmentNumber;
};
// One handle, two poll pointers and two access pairs come first: seven slots of eight bytes, 0x38.
static_assert(__builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 0x38, "slot");
static_assert(__builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Configuration) == 0x88, "slot");
static_assert(__builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SegmentNumber) == 0x90, "slot");
// SegmentNumber ends at 0x94, and four bytes of tail padding round the size up to a multiple of
// eight.
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 0x98, "layout");

#endif
