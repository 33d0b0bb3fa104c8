// EFI_USB_IO_PROTOCOL: one interface of a USB device, with the standard USB
// descriptors it hands out. Descriptors are the device's wire layouts:
// packed, little-endian.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_USB_IO_H
#define AMTBOOT_PLATFORM_PROTOCOLS_USB_IO_H

#include "platform/efi_types.h"

// Declares the call table through which a driver talks to one USB interface, and the packed
// records those calls fill in. A driver typically reads the interface descriptor to decide whether
// it supports the device, walks the endpoint descriptors for addresses, then passes those
// addresses to the transfer calls. Transfers report twice: the returned EFI_STATUS gives the
// overall outcome, and the Status output gives USB error bits. The order of the table's members is
// fixed by the firmware that fills it.
inline constexpr EFI_GUID gEfiUsbIoProtocolGuid =
    EFI_GUID_INIT(0x2B2F68D6, 0x0CD2, 0x44CF, 0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75);

#pragma pack(push, 1)

// The eight bytes of a control transfer's setup stage, sent to the device as they lie in memory.
// Without packing and this field order the device would see a different request.
typedef struct {
  // Bit 7 gives the direction of the data stage (set means device to host) and has to agree with
  // the Direction argument of the control transfer.
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
} EFI_USB_DEVICE_REQUEST;
static_assert(sizeof(EFI_USB_DEVICE_REQUEST) == 8, "USB setup packet");

// The Str fields are string descriptor indexes, not text; 0 means the device has no such string.
// The others are passed as StringID to UsbGetStringDescriptor.
typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  // Zero here means the class is declared per interface, so a class match then has to use the
  // interface descriptor.
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
} EFI_USB_DEVICE_DESCRIPTOR;
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18, "USB device descriptor");
static_assert(__builtin_offsetof(EFI_USB_DEVICE_DESCRIPTOR, IdVendor) == 8, "layout");
static_assert(__builtin_offsetof(EFI_USB_DEVICE_DESCRIPTOR, StrManufacturer) == 14, "layout");

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Counts this descriptor plus the interface, endpoint and other descriptors sent after it. With
  // one interface and two endpoints and nothing else, that is 9 + 9 + 7 + 7 = 32.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  // The value that selects this configuration in a SET_CONFIGURATION request; it is not an array
  // index. Configuration below is a string index.
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
} EFI_USB_CONFIG_DESCRIPTOR;
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9, "USB configuration descriptor");

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  // Leaves out the control endpoint 0, so it bounds EndpointIndex in UsbGetEndpointDescriptor:
  // with 2, the valid indexes are 0 and 1.
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
} EFI_USB_INTERFACE_DESCRIPTOR;
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9, "USB interface descriptor");
// The USB device filter reads the class at byte 5.
static_assert(__builtin_offsetof(EFI_USB_INTERFACE_DESCRIPTOR, InterfaceClass) == 5, "layout");

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Bit 7 is the direction (set for IN) and the low four bits are the number, so 0x81 is IN
  // endpoint 1. The transfer calls take this whole byte as DeviceEndpoint.
  UINT8 EndpointAddress;
  // The low two bits give the transfer type: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
} EFI_USB_ENDPOINT_DESCRIPTOR;
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7, "USB endpoint descriptor");

// Followed by (Length - 2) / 2 UCS-2 characters, not NUL-terminated.
typedef struct {
  // In bytes and including this two-byte header: a Length of 10 holds four characters.
  UINT8 Length;
  UINT8 DescriptorType;
  CHAR16 String[1];
} EFI_USB_STRING_DESCRIPTOR;

#pragma pack(pop)

// Descriptor types.
#define USB_DESC_TYPE_DEVICE 0x01
#define USB_DESC_TYPE_CONFIG 0x02
#define USB_DESC_TYPE_STRING 0x03
#define USB_DESC_TYPE_INTERFACE 0x04
#define USB_DESC_TYPE_ENDPOINT 0x05

// Class codes (device or interface).
#define USB_CLASS_AUDIO 0x01
#define USB_CLASS_CDCCONTROL 0x02
#define USB_CLASS_HID 0x03
#define USB_CLASS_PRINTER 0x07
#define USB_CLASS_MASS_STORAGE 0x08
#define USB_CLASS_HUB 0x09
#define USB_CLASS_CDCDATA 0x0A
#define USB_CLASS_VENDOR 0xFF

// Mass storage subclasses and the bulk-only protocol.
#define USB_MASS_STORE_RBC 0x01
#define USB_MASS_STORE_8020I 0x02
#define USB_MASS_STORE_QIC 0x03
#define USB_MASS_STORE_UFI 0x04
#define USB_MASS_STORE_8070I 0x05
#define USB_MASS_STORE_SCSI 0x06
// A protocol code, compared with InterfaceProtocol, while the values above are compared with
// InterfaceSubClass.
#define USB_MASS_STORE_BOT 0x50

// HID boot interface.
#define USB_HID_SUBCLASS_BOOT 0x01
// Identifies a boot keyboard only together with the HID class and the boot subclass, since
// protocol numbers have meaning only within their class.
#define USB_HID_PROTOCOL_KEYBOARD 0x01

// String descriptor language of English (United States).
#define USB_US_LANG_ID 0x0409

// Transfer result bits (the Status outputs).
#define EFI_USB_NOERROR 0x0000
// From here on each value is a separate bit, so test with a mask; success is the absence of all of
// them and needs a comparison with zero.
#define EFI_USB_ERR_NOTEXECUTE 0x0001
#define EFI_USB_ERR_STALL 0x0002
#define EFI_USB_ERR_BUFFER 0x0004
#define EFI_USB_ERR_BABBLE 0x0008
#define EFI_USB_ERR_NAK 0x0010
#define EFI_USB_ERR_CRC 0x0020
#define EFI_USB_ERR_TIMEOUT 0x0040
#define EFI_USB_ERR_BITSTUFF 0x0080
#define EFI_USB_ERR_SYSTEM 0x0100

typedef enum { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData } EFI_USB_DATA_DIRECTION;

struct EFI_USB_IO_PROTOCOL;

// Runs once per completed asynchronous transfer, with the Context given at submission. Check
// Status before using Data, because a failed transfer also arrives here.
typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(VOID *Data, UINTN DataLength, VOID *Context,
                                                            UINT32 Status);

// Timeout is in milliseconds, and 0 waits without limit. DataLength is input only, so the caller
// is not told how many bytes a short answer had.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_CONTROL_TRANSFER)(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request,
                                                        EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout,
                                                        VOID *Data, UINTN DataLength, UINT32 *Status);
// DataLength is in and out: the size wanted, then the bytes actually moved. The direction comes
// from bit 7 of DeviceEndpoint, not from an argument.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_BULK_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data,
                                                     UINTN *DataLength, UINTN Timeout, UINT32 *Status);
// IsNewTransfer TRUE starts periodic polling, and FALSE cancels the one on that endpoint. A driver
// has to cancel before it frees what Context points to, or a later callback would use freed
// memory.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                                BOOLEAN IsNewTransfer, UINTN PollingInterval,
                                                                UINTN DataLength,
                                                                EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack,
                                                                VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_SYNC_INTERRUPT_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                               VOID *Data, UINTN *DataLength, UINTN Timeout,
                                                               UINT32 *Status);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ISOCHRONOUS_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                            VOID *Data, UINTN DataLength, UINT32 *Status);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                                  VOID *Data, UINTN DataLength,
                                                                  EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack,
                                                                  VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                             EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
// Fills only the fixed 9 bytes. Reading the descriptors that follow takes a control transfer of
// TotalLength bytes.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_CONFIG_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                             EFI_USB_CONFIG_DESCRIPTOR *ConfigurationDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                                EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This, UINT8 EndpointIndex,
                                                               EFI_USB_ENDPOINT_DESCRIPTOR *EndpointDescriptor);
// The string is a NUL-terminated pool allocation that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_STRING_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This, UINT16 LangID,
                                                             UINT8 StringID, CHAR16 **String);
// The table belongs to the USB I/O instance; TableSize is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_SUPPORTED_LANGUAGE)(EFI_USB_IO_PROTOCOL *This, UINT16 **LangIDTable,
                                                              UINT16 *TableSize);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_PORT_RESET)(EFI_USB_IO_PROTOCOL *This);

struct EFI_USB_IO_PROTOCOL {
  EFI_USB_IO_CONTROL_TRANSFER UsbControlTransfer;
  EFI_USB_IO_BULK_TRANSFER UsbBulkTransfer;
  EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER UsbAsyncInterruptTransfer;
  EFI_USB_IO_SYNC_INTERRUPT_TRANSFER UsbSyncInterruptTransfer;
  EFI_USB_IO_ISOCHRONOUS_TRANSFER UsbIsochronousTransfer;
  EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER UsbAsyncIsochronousTransfer;
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_GET_CONFIG_DESCRIPTOR UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGE UsbGetSupportedLanguages;
  EFI_USB_IO_PORT_RESET UsbPortReset;
};
// Offsets follow from 8-byte pointers: six members precede this one (6 * 8 = 0x30), ten precede
// the string call (0x50), and thirteen make 0x68. A member inserted or moved would send calls to
// the wrong firmware function.
static_assert(__builtin_offsetof(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor) == 0x30, "slot");
static_assert(__builtin_offsetof(EFI_USB_IO_PROTOCOL, UsbGetStringDescriptor) == 0x50, "slot");
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 0x68, "layout");

#endif
