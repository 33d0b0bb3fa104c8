// The PI firmware volume protocol (EFI_FIRMWARE_VOLUME2_PROTOCOL): files of
// a flash volume by name GUID, their sections, and the volume's attributes;
// with the file types, section types and the common section header.
#ifndef AMTBOOT_PLATFORM_PI_FIRMWARE_VOLUME_H
#define AMTBOOT_PLATFORM_PI_FIRMWARE_VOLUME_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid =
    EFI_GUID_INIT(0x220E73B6, 0x6BDB, 0x4413, 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A);

typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_WRITE_POLICY;

// File types.
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

// Section types.
#define EFI_SECTION_ALL 0x00
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C

// File attributes.
#define EFI_FV_FILE_ATTRIB_ALIGNMENT 0x0000001Fu
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100u
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200u
#define EFI_FV_FILE_ATTRIB_ALIGNMENT_2 0x80000000u

// Volume attributes.
#define EFI_FV2_READ_DISABLE_CAP 0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP 0x0000000000000002ULL
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP 0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP 0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP 0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS 0x0000000000000080ULL
#define EFI_FV2_WRITE_POLICY_RELIABLE 0x0000000000000100ULL
#define EFI_FV2_READ_LOCK_CAP 0x0000000000001000ULL
#define EFI_FV2_READ_LOCK_STATUS 0x0000000000002000ULL
#define EFI_FV2_WRITE_LOCK_CAP 0x0000000000004000ULL
#define EFI_FV2_WRITE_LOCK_STATUS 0x0000000000008000ULL
#define EFI_FV2_ALIGNMENT 0x00000000001F0000ULL

// Write policies.
#define EFI_FV_UNRELIABLE_WRITE 0x00000000u
#define EFI_FV_RELIABLE_WRITE 0x00000001u

// Authentication status bits returned by ReadFile and ReadSection.
#define EFI_AUTH_STATUS_PLATFORM_OVERRIDE 0x01u
#define EFI_AUTH_STATUS_IMAGE_SIGNED 0x02u
#define EFI_AUTH_STATUS_NOT_TESTED 0x04u
#define EFI_AUTH_STATUS_TEST_FAILED 0x08u
#define EFI_AUTH_STATUS_ALL 0x0Fu

// Sections are 4-byte aligned within a file. Size counts the header; a size
// of 0xFFFFFF means the 32-bit ExtendedSize of the second form holds it.
#pragma pack(push, 1)
typedef struct {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
} EFI_COMMON_SECTION_HEADER;
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "layout");

typedef struct {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8, "layout");
#pragma pack(pop)

#define EFI_SECTION_SIZE_EXTENDED 0xFFFFFFu

typedef struct {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 EFI_FV_ATTRIBUTES *FvAttributes);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 EFI_FV_ATTRIBUTES *FvAttributes);
// Buffer NULL: only type, attributes and size are returned. *Buffer NULL:
// the volume allocates the buffer from pool and the caller frees it. A
// caller's buffer smaller than the file receives the first *BufferSize bytes
// and the result is EFI_WARN_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid,
                                            VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                            EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
// *Buffer NULL: the volume allocates the section data from pool; otherwise
// the same truncation rule as ReadFile.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               CONST EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                               UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                               UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                             EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
// Key is KeySize bytes, zeroed by the caller to start a walk.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                           CONST EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                           CONST EFI_GUID *InformationType, UINTN BufferSize, CONST VOID *Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
// KeySize and ParentHandle sit between GetNextFile and GetInfo, as in the
// protocol's published definition.
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24, "slot");
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48, "slot");
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo) == 64, "slot");
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80, "layout");

#endif
