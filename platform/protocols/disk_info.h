// EFI_DISK_INFO_PROTOCOL: the identification data of a disk (ATA IDENTIFY,
// SCSI INQUIRY...), tagged with the kind of interface the disk sits on.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_DISK_INFO_H
#define AMTBOOT_PLATFORM_PROTOCOLS_DISK_INFO_H

#include "platform/efi_types.h"

// Gives access to the raw identification data of a disk. A caller first compares the Interface
// member with the GUIDs below to learn the bus type, then picks Inquiry or Identify and cuts the
// vendor, product or model text out of the returned block with the offsets defined here. The text
// fields have fixed lengths and no terminating NUL.
inline constexpr EFI_GUID gEfiDiskInfoProtocolGuid =
    EFI_GUID_INIT(0xD432A67F, 0x14DC, 0x484B, 0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27);

// Values of the Interface member.
inline constexpr EFI_GUID gEfiDiskInfoIdeInterfaceGuid =
    EFI_GUID_INIT(0x5E948FE3, 0x26D3, 0x42B5, 0xAF, 0x17, 0x61, 0x02, 0x87, 0x18, 0x8D, 0xEC);
inline constexpr EFI_GUID gEfiDiskInfoScsiInterfaceGuid =
    EFI_GUID_INIT(0x08F74BAA, 0xEA36, 0x41D9, 0x95, 0x21, 0x21, 0xA7, 0x0F, 0x87, 0x80, 0xBC);
inline constexpr EFI_GUID gEfiDiskInfoUsbInterfaceGuid =
    EFI_GUID_INIT(0xCB871572, 0xC11A, 0x47B5, 0xB4, 0x92, 0x67, 0x5E, 0xAF, 0xA7, 0x77, 0x27);
inline constexpr EFI_GUID gEfiDiskInfoAhciInterfaceGuid =
    EFI_GUID_INIT(0x9E498932, 0x4ABC, 0x45AF, 0xA3, 0x4D, 0x02, 0x47, 0x78, 0x7B, 0xE7, 0xC6);
inline constexpr EFI_GUID gEfiDiskInfoNvmeInterfaceGuid =
    EFI_GUID_INIT(0x3AB14680, 0x5D3F, 0x4A4D, 0xBC, 0xDC, 0xCC, 0x38, 0x00, 0x18, 0xC7, 0xF7);

// Sizes of the identification blocks the system asks for.
#define ATA_IDENTIFY_DATA_SIZE 512u
// Words are two bytes wide, so word 27 starts at byte 54, and the 20 words up to 46 give the 40
// bytes of the length below. ATA stores the characters of each word swapped, so they need swapping
// back before display.
#define ATA_IDENTIFY_MODEL_NUMBER_OFFSET 54u  // words 27 to 46
#define ATA_IDENTIFY_MODEL_NUMBER_LENGTH 40u
#define SCSI_INQUIRY_VENDOR_OFFSET 8u  // bytes 8 to 15
#define SCSI_INQUIRY_VENDOR_LENGTH 8u
#define SCSI_INQUIRY_PRODUCT_OFFSET 16u  // bytes 16 to 31
#define SCSI_INQUIRY_PRODUCT_LENGTH 16u
// The vendor and product fields end at byte 31, so a reply of this size holds both in full.
#define SCSI_INQUIRY_STANDARD_SIZE 36u

// Peripheral device types (INQUIRY byte 0, low five bits).
#define SCSI_PERIPHERAL_DIRECT_ACCESS 0x00
#define SCSI_PERIPHERAL_CDROM 0x05
#define SCSI_PERIPHERAL_OPTICAL_MEMORY 0x07

struct EFI_DISK_INFO_PROTOCOL;

// The size is passed by pointer: it holds the buffer's capacity on entry and the data's size on
// return.
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_INQUIRY)(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData,
                                                  UINT32 *InquiryDataSize);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_IDENTIFY)(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData,
                                                   UINT32 *IdentifyDataSize);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_SENSE_DATA)(EFI_DISK_INFO_PROTOCOL *This, VOID *SenseData,
                                                     UINT32 *SenseDataSize, UINT8 *SenseDataNumber);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_WHICH_IDE)(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel,
                                                    UINT32 *IdeDevice);

struct EFI_DISK_INFO_PROTOCOL {
  // The GUID is stored here by value, not as a pointer, and its 16 bytes put Inquiry at 0x10.
  EFI_GUID Interface;
  EFI_DISK_INFO_INQUIRY Inquiry;
  EFI_DISK_INFO_IDENTIFY Identify;
  EFI_DISK_INFO_SENSE_DATA SenseData;
  EFI_DISK_INFO_WHICH_IDE WhichIde;
};
static_assert(__builtin_offsetof(EFI_DISK_INFO_PROTOCOL, Inquiry) == 0x10, "slot");
static_assert(__builtin_offsetof(EFI_DISK_INFO_PROTOCOL, Identify) == 0x18, "slot");
static_assert(sizeof(EFI_DISK_INFO_PROTOCOL) == 0x30, "layout");

#endif
