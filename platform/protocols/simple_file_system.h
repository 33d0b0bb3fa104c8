// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL: a volume and the
// files on it, with the file and file-system information records.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_SIMPLE_FILE_SYSTEM_H
#define AMTBOOT_PLATFORM_PROTOCOLS_SIMPLE_FILE_SYSTEM_H

#include "platform/efi_types.h"

// Describes the binary interface through which firmware exposes volumes and files as tables of
// function pointers. A caller finds the volume protocol by GUID, calls OpenVolume for the root
// directory handle, and opens everything else from that handle with Open. A directory and a file
// share the same handle type, and each handle obtained has to be closed. Member order is a
// contract with the firmware, so the assertions pin the offsets.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid =
    EFI_GUID_INIT(0x964E5B22, 0x6459, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
// This GUID and the next two are passed as InformationType to GetInfo and SetInfo; the one chosen
// decides which record layout the buffer holds.
inline constexpr EFI_GUID gEfiFileInfoGuid =
    EFI_GUID_INIT(0x09576E92, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID gEfiFileSystemInfoGuid =
    EFI_GUID_INIT(0x09576E93, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID gEfiFileSystemVolumeLabelInfoIdGuid =
    EFI_GUID_INIT(0xDB47D7D3, 0xFE81, 0x11D3, 0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);

#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000ULL
#define EFI_FILE_PROTOCOL_REVISION 0x00010000ULL
#define EFI_FILE_PROTOCOL_REVISION2 0x00020000ULL
#define EFI_FILE_PROTOCOL_LATEST_REVISION EFI_FILE_PROTOCOL_REVISION2

// Open modes: READ, READ|WRITE, or READ|WRITE|CREATE.
#define EFI_FILE_MODE_READ 0x0000000000000001ULL
#define EFI_FILE_MODE_WRITE 0x0000000000000002ULL
// Create is the top bit of the 64-bit mode, so a mode kept in a 32-bit variable would lose it.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ULL

// File attributes.
#define EFI_FILE_READ_ONLY 0x0000000000000001ULL
#define EFI_FILE_HIDDEN 0x0000000000000002ULL
#define EFI_FILE_SYSTEM 0x0000000000000004ULL
#define EFI_FILE_RESERVED 0x0000000000000008ULL
#define EFI_FILE_DIRECTORY 0x0000000000000010ULL
#define EFI_FILE_ARCHIVE 0x0000000000000020ULL
// Union of the attributes above without the reserved bit: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37,
// leaving out 0x08.
#define EFI_FILE_VALID_ATTR 0x0000000000000037ULL

struct EFI_FILE_PROTOCOL;
typedef EFI_FILE_PROTOCOL *EFI_FILE_HANDLE;

// For the revision 2 asynchronous calls: Event NULL makes the call blocking.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
} EFI_FILE_IO_TOKEN;

// FileName is resolved relative to This, or from the volume root when it starts with a backslash.
// Attributes matter only when the mode includes create.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                         CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// Closes the handle even when the file could not be deleted, so This must not be used or closed
// afterwards.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize carries the capacity in and the byte count out; zero out with success means the end.
// On a directory, each call returns one EFI_FILE_INFO record instead of raw bytes.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// A position of all one bits seeks to the end of the file, which is how a caller appends. A
// directory accepts only 0, which restarts its listing.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// When the buffer is too small, the call fails with EFI_BUFFER_TOO_SMALL and stores the needed
// size in BufferSize, so callers can ask first and allocate after.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                             UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                             UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                            CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes,
                                            EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

// Revision 1 ends with Flush; revision 2 adds the four ...Ex members.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // Check Revision before touching this or a later member: a revision 1 table ends after 88 bytes,
  // exactly where this slot begins.
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == 32, "slot");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64, "slot");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Flush) == 80, "slot");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120, "layout");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                       EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

// Variable size: the NUL-terminated file name follows the fixed part, and
// Size counts the whole record including the name.
typedef struct {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
} EFI_FILE_INFO;
// Bytes before the name: three UINT64 (24), three 16-byte EFI_TIME (48) and Attribute (8). Use
// this rather than sizeof, which also counts the one-element array and tail padding.
#define SIZE_OF_EFI_FILE_INFO 80u
static_assert(__builtin_offsetof(EFI_FILE_INFO, FileName) == SIZE_OF_EFI_FILE_INFO, "layout");

// Variable size: the NUL-terminated volume label follows the fixed part.
typedef struct {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_INFO;
// Seven padding bytes follow ReadOnly, so the label starts at 8 + 8 + 8 + 8 + 4 = 36, while sizeof
// rounds up to 40.
#define SIZE_OF_EFI_FILE_SYSTEM_INFO 36u
static_assert(__builtin_offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == SIZE_OF_EFI_FILE_SYSTEM_INFO, "layout");

typedef struct {
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_VOLUME_LABEL;

#endif
