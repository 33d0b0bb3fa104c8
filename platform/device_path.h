// Device path nodes: the generic header, node types and subtypes, and the
// fixed layouts of the node kinds this system reads or builds.
//
// Nodes are packed and may sit at any byte address: read their multi-byte
// fields with the helpers of platform/unaligned.h or through these packed
// structures, never through a cast to an aligned type.
#ifndef AMTBOOT_PLATFORM_DEVICE_PATH_H
#define AMTBOOT_PLATFORM_DEVICE_PATH_H

#include "platform/efi_types.h"
#include "platform/unaligned.h"

// An inline constexpr variable is one object however many files include this header, so its
// address can be passed wherever a GUID pointer is wanted.
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid =
    EFI_GUID_INIT(0x09576E91, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);

// All members are bytes, so the struct has alignment 1 and can be laid over any address; a UINT16
// Length would break that. Length counts the whole node, header included, low byte first.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "node header is 4 bytes");

// Node types.
#define HARDWARE_DEVICE_PATH 0x01
// Subtype numbers repeat from type to type: 0x01 is HW_PCI_DP, ACPI_DP and MSG_ATAPI_DP alike.
// Compare Type before SubType means anything.
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

// End subtypes.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
// Ends one instance of a multi-instance path; another instance follows, so a walk over the whole
// path must carry on past it to subtype 0xFF.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// Hardware subtypes.
#define HW_PCI_DP 0x01
#define HW_PCCARD_DP 0x02
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05

// ACPI subtypes.
#define ACPI_DP 0x01
#define ACPI_EXTENDED_DP 0x02
#define ACPI_ADR_DP 0x03

// Messaging subtypes.
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_USB_DP 0x05
#define MSG_VENDOR_DP 0x0A
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_IPv6_DP 0x0D
#define MSG_UART_DP 0x0E
#define MSG_USB_CLASS_DP 0x0F
#define MSG_USB_WWID_DP 0x10
#define MSG_DEVICE_LOGICAL_UNIT_DP 0x11
#define MSG_SATA_DP 0x12
#define MSG_VLAN_DP 0x14
#define MSG_NVME_NAMESPACE_DP 0x17
#define MSG_URI_DP 0x18

// Media subtypes.
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09

// BBS subtypes.
#define BBS_BBS_DP 0x01

// An end node is a bare header with no payload.
#define END_DEVICE_PATH_LENGTH 4u

inline UINT8 DevicePathType(const EFI_DEVICE_PATH_PROTOCOL *n) { return n->Type; }
inline UINT8 DevicePathSubType(const EFI_DEVICE_PATH_PROTOCOL *n) { return n->SubType; }
// The payload size is this value minus 4. Length bytes 2A 00 give 42, a HARDDRIVE_DEVICE_PATH with
// 38 bytes after its header.
inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *n) { return ReadUnaligned16(n->Length); }
// The UINT16 parameter caps a node at 65535 bytes; a larger size is truncated on the way in, so
// callers must bound it first.
inline VOID SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL *n, UINT16 len) { WriteUnaligned16(n->Length, len); }
// Steps by the node's own Length in bytes, hence the cast to UINT8 pointer. The length is taken as
// it stands: 0 returns the same node and would loop forever, and 1 to 3 land inside the header.
// Callers need a length of at least 4 that stays within their buffer, and must stop at the end
// node.
inline EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)n + DevicePathNodeLength(n));
}
// True for both end subtypes, so a loop using this test stops at the end of the current instance,
// not of the whole path.
inline BOOLEAN IsDevicePathEndType(const EFI_DEVICE_PATH_PROTOCOL *n) { return n->Type == END_DEVICE_PATH_TYPE; }
inline BOOLEAN IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline BOOLEAN IsDevicePathEndInstance(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}
// Overwrites the 4 bytes at n, which must be writable; n need not hold a valid node beforehand.
inline VOID SetDevicePathEndNode(EFI_DEVICE_PATH_PROTOCOL *n) {
  n->Type = END_DEVICE_PATH_TYPE;
  n->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(n, END_DEVICE_PATH_LENGTH);
}

#pragma pack(push, 1)

// Function comes before Device in memory: device 0x1F, function 2 is stored as 02 1F.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
} PCI_DEVICE_PATH;
static_assert(sizeof(PCI_DEVICE_PATH) == 6, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
} MEMMAP_DEVICE_PATH;
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24, "node size");

// Shared by the vendor subtypes of the hardware, messaging and media types. Vendor-defined data
// may follow the GUID, so Length can exceed 20.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
} CONTROLLER_DEVICE_PATH;
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8, "node size");

// HID is a compressed identifier to compare with EISA_PNP_ID values; UID tells apart devices with
// the same HID.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
} ACPI_HID_DEVICE_PATH;
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12, "node size");

// More 32-bit ADR values may follow the first; a node holds (Length - 4) / 4 of them.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
} ACPI_ADR_DEVICE_PATH;
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8, "node size");

// Compressed EISA identifier as ACPI nodes carry it: "PNP0A03" is EISA_PNP_ID(0x0A03).
#define EISA_PNP_ID(id) ((UINT32)(((id) << 16) | 0x41D0))
// Recovers the product number: EISA_PNP_ID(0x0A03) is 0x0A0341D0, and shifting right by 16 gives
// 0x0A03.
#define EISA_ID_TO_NUM(id) ((id) >> 16)
// The low half encodes the letters "PNP". Check (HID & PNP_EISA_ID_MASK) against this constant
// before comparing product numbers, since other vendors number their devices independently.
#define PNP_EISA_ID_CONST 0x41D0
#define PNP_EISA_ID_MASK 0xFFFF

// ACPI devices this system names in its paths.
#define PNP_ID_PCI_ROOT_BRIDGE 0x0A03  // PNP0A03
#define PNP_ID_PS2_KEYBOARD 0x0303     // PNP0303
#define PNP_ID_SERIAL_PORT 0x0501      // PNP0501
#define PNP_ID_FLOPPY_CONTROLLER 0x0604  // PNP0604

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
} ATAPI_DEVICE_PATH;
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
} SCSI_DEVICE_PATH;
static_assert(sizeof(SCSI_DEVICE_PATH) == 8, "node size");

// A device behind hubs is described by a chain of these nodes, one for each port on the way down.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
} USB_DEVICE_PATH;
static_assert(sizeof(USB_DEVICE_PATH) == 6, "node size");

// Matches devices by class rather than location; 0xFFFF in an identifier or 0xFF in a class field
// matches any value. Packing matters here: the three trailing bytes would otherwise be padded to a
// size of 12.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
} USB_CLASS_DEVICE_PATH;
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11, "node size");

// Followed by the serial number as UCS-2 characters (no NUL), to the node's end.
typedef struct {
  // With no NUL to look for, the serial number's character count comes from (Length - 10) / 2.
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
} USB_WWID_DEVICE_PATH;
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
} DEVICE_LOGICAL_UNIT_DEVICE_PATH;
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  // 0xFFFF when the device is attached directly to the controller, without a port multiplier.
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
} SATA_DEVICE_PATH;
static_assert(sizeof(SATA_DEVICE_PATH) == 10, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;  // the IEEE extended unique identifier, 8 bytes
} NVME_NAMESPACE_DEVICE_PATH;
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Sized for the longest hardware address; an Ethernet address fills only the first 6 bytes.
  UINT8 MacAddress[32];
  UINT8 IfType;
} MAC_ADDR_DEVICE_PATH;
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[4];
  UINT8 RemoteIpAddress[4];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  // Starts at offset 19. A node shorter than 27 bytes does not hold both this and the mask, so
  // check Length before reading either.
  UINT8 GatewayIpAddress[4];
  UINT8 SubnetMask[4];
} IPv4_DEVICE_PATH;
static_assert(sizeof(IPv4_DEVICE_PATH) == 27, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[16];
  UINT8 RemoteIpAddress[16];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  // 0 for a manually set address, 1 for stateless and 2 for stateful autoconfiguration.
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  UINT8 GatewayIpAddress[16];
} IPv6_DEVICE_PATH;
static_assert(sizeof(IPv6_DEVICE_PATH) == 60, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // 0 stands for the device's default rate.
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
} UART_DEVICE_PATH;
static_assert(sizeof(UART_DEVICE_PATH) == 19, "node size");

// Followed by the URI as 8-bit characters, to the node's end.
typedef struct {
  // The URI is Length - 4 bytes long and has no terminator; a Length of 4 means an empty URI.
  EFI_DEVICE_PATH_PROTOCOL Header;
} URI_DEVICE_PATH;

#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

// Start and size are counted in logical blocks, not bytes. Without packing, the two final bytes
// would be padded and the struct would take 48 bytes instead of 42.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType decides how to read this: a GUID fills all 16 bytes, while an MBR signature uses
  // only the first 4.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "node size");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Index into the El Torito boot catalog; 0 is the initial/default entry.
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
} CDROM_DEVICE_PATH;
static_assert(sizeof(CDROM_DEVICE_PATH) == 24, "node size");

// Followed by the NUL-terminated UCS-2 path name.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The one-element array only marks where the name starts; the real extent comes from Length.
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;
// Use this rather than sizeof, which is 6 because it counts PathName[1]. A name of two characters
// plus NUL takes 6 bytes, so its node Length is 4 + 6 = 10.
#define SIZE_OF_FILEPATH_DEVICE_PATH 4u

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "node size");

// Same layout as the firmware file node above; only SubType tells a volume name from a file name.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} MEDIA_FW_VOL_DEVICE_PATH;
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20, "node size");

// Followed by the NUL-terminated 8-bit description string.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  CHAR8 String[1];
} BBS_BBS_DEVICE_PATH;
// sizeof would give 9, counting String[1]. For "HDD" the Length is 8 + 4 = 12, NUL included.
#define SIZE_OF_BBS_BBS_DEVICE_PATH 8u

#pragma pack(pop)

// BBS device types.
#define BBS_TYPE_FLOPPY 0x01
#define BBS_TYPE_HARDDRIVE 0x02
#define BBS_TYPE_CDROM 0x03
#define BBS_TYPE_PCMCIA 0x04
#define BBS_TYPE_USB 0x05
#define BBS_TYPE_EMBEDDED_NETWORK 0x06
#define BBS_TYPE_BEV 0x80
#define BBS_TYPE_UNKNOWN 0xFF

#endif
