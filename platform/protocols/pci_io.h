// EFI_PCI_IO_PROTOCOL: access to one PCI function (configuration space, its
// BARs, DMA mapping, attributes) and the option ROM image the PCI bus driver
// found for it.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_PCI_IO_H
#define AMTBOOT_PLATFORM_PROTOCOLS_PCI_IO_H

#include "platform/efi_system_table.h"
#include "platform/efi_types.h"

// Describes how a driver reaches one PCI function without knowing its bus addresses: registers by
// BAR index and offset, configuration space by offset alone. For DMA, a driver maps a host buffer
// with Map, gives the device the returned address, and calls Unmap once the transfer is over.
// Decoding and bus mastering are switched through Attributes, and have to be on before registers
// are touched or DMA starts. The asserts fix the slot positions that calls into the firmware rely
// on.
inline constexpr EFI_GUID gEfiPciIoProtocolGuid =
    EFI_GUID_INIT(0x4CF5B200, 0x68B8, 0x4CA5, 0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A);

// The order matters: the low two bits give the element size as a power of two, and the group of
// four gives the stepping. EfiPciIoWidthFifoUint32 is 6, and 6 & 3 = 2 means 4 bytes. Plain widths
// advance both device address and buffer, Fifo widths keep the device address fixed, and Fill
// widths keep the buffer position fixed.
typedef enum {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
} EFI_PCI_IO_PROTOCOL_WIDTH;
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4, "enums are 32-bit");

// BAR index that addresses the function's own registers, not a BAR.
#define EFI_PCI_IO_PASS_THROUGH_BAR 0xFF

// Directions are seen from the device: BusMasterRead means the device reads system memory, so it
// suits data the host sends out. A common buffer is accessed by both sides while it stays mapped.
typedef enum {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
} EFI_PCI_IO_PROTOCOL_OPERATION;

// Get and Supported deliver their answer through Result, while Set, Enable and Disable act on the
// Attributes argument. Set replaces the whole current set, so Enable is the one to use for adding
// bits without clearing others.
typedef enum {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
} EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION;

// Attribute bits.
#define EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO 0x0001ULL
#define EFI_PCI_IO_ATTRIBUTE_ISA_IO 0x0002ULL
#define EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO 0x0004ULL
#define EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY 0x0008ULL
#define EFI_PCI_IO_ATTRIBUTE_VGA_IO 0x0010ULL
#define EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO 0x0020ULL
#define EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO 0x0040ULL
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE 0x0080ULL
#define EFI_PCI_IO_ATTRIBUTE_IO 0x0100ULL
#define EFI_PCI_IO_ATTRIBUTE_MEMORY 0x0200ULL
#define EFI_PCI_IO_ATTRIBUTE_BUS_MASTER 0x0400ULL
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED 0x0800ULL
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE 0x1000ULL
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE 0x2000ULL
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM 0x4000ULL
#define EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE 0x8000ULL
// The _16 variants ask for full 16-bit decoding of the I/O address, where the older bits above
// allow aliases.
#define EFI_PCI_IO_ATTRIBUTE_ISA_IO_16 0x10000ULL
#define EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16 0x20000ULL
#define EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 0x40000ULL

// I/O decode, memory decode and bus mastering together: what "enable the
// device" means.
#define EFI_PCI_DEVICE_ENABLE \
  (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER)
// The three bits are 0x100, 0x200 and 0x400, which add up to 0x700.
static_assert(EFI_PCI_DEVICE_ENABLE == 0x700, "I/O, memory and bus master");

struct EFI_PCI_IO_PROTOCOL;

// Reads repeatedly until the value read, ANDed with Mask, equals Value, or until Delay runs out.
// Delay counts units of 100 ns, so 10000 is one millisecond. Result receives the last value read.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                            UINT64 Offset, UINT64 Mask, UINT64 Value,
                                                            UINT64 Delay, UINT64 *Result);
// Count is in elements of Width, not bytes: 4 with EfiPciIoWidthUint32 moves 16 bytes, and Buffer
// must be that large.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count,
                                                       VOID *Buffer);
typedef struct {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
} EFI_PCI_IO_PROTOCOL_ACCESS;

// Takes no BAR index, because the offset counts from the start of the function's configuration
// space.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);
typedef struct {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
} EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS;

typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_COPY_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                         UINT8 DestBarIndex, UINT64 DestOffset, UINT8 SrcBarIndex,
                                                         UINT64 SrcOffset, UINTN Count);
// NumberOfBytes goes in and out, and may come back smaller than asked; the rest then needs another
// mapping. Mapping is an opaque token to keep for Unmap.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL *This,
                                                    EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                                                    UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                                    VOID **Mapping);
// For a device write, the data can be relied on in host memory only after this call, since Map may
// have placed a bounce buffer in between.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
// Memory for a common-buffer mapping has to come from here, as ordinary pool memory may not be
// reachable for both sides.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                                                EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                                VOID **HostAddress, UINT64 Attributes);
// Pages must be the count given to AllocateBuffer; the table keeps no size for the caller.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages,
                                                            VOID *HostAddress);
// Pushes posted writes from the PCI bus out to system memory.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                                             UINTN *BusNumber, UINTN *DeviceNumber,
                                                             UINTN *FunctionNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64 *Result);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex,
                                                                   UINT64 *Supports, VOID **Resources);
// Attributes comes before BarIndex here, the reverse of what the getter's leading BarIndex
// suggests. Offset and Length are pointers because the range actually set is written back.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes,
                                                                   UINT8 BarIndex, UINT64 *Offset, UINT64 *Length);

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  // Each access pair takes two slots, Read before Write, so Mem covers 0x10 to 0x1F and Io 0x20 to
  // 0x2F.
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
  // The option ROM image the bus driver found for this function, or NULL
  // with RomSize 0.
  UINT64 RomSize;
  VOID *RomImage;
};
// Two poll pointers and two access pairs make six slots of eight bytes, 0x30.
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30, "slot");
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70, "slot");
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 0x78, "slot");
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x90, "slot");
// RomSize and RomImage add 16 bytes to the 0x90 before them.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 0xA0, "layout");

#endif
