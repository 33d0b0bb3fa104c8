// PE/COFF image headers: the DOS stub header, the PE32 and PE32+ headers and
// section headers, as they stand at the start of an EFI image file.
// File layouts: packed, little-endian.
#ifndef AMTBOOT_PLATFORM_PE_IMAGE_H
#define AMTBOOT_PLATFORM_PE_IMAGE_H

#include "platform/efi_types.h"

#define EFI_IMAGE_DOS_SIGNATURE 0x5A4D      // "MZ"
#define EFI_IMAGE_NT_SIGNATURE 0x00004550u  // "PE\0\0"

// The magic selects the optional header layout. Test it before reading ImageBase, the stack and
// heap sizes or the data directories, whose offsets or widths differ between the two forms.
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x10B
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x20B

// Machine types.
#define IMAGE_FILE_MACHINE_I386 0x014C
#define IMAGE_FILE_MACHINE_EBC 0x0EBC
#define IMAGE_FILE_MACHINE_X64 0x8664
#define IMAGE_FILE_MACHINE_ARM64 0xAA64

// Subsystems.
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12

#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16
#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT 0
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT 1
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE 2
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION 3
// Unlike the other directories, the certificate table is located by file offset: its
// VirtualAddress is not relative to the loaded image.
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6

// Section characteristics.
#define EFI_IMAGE_SCN_CNT_CODE 0x00000020u
#define EFI_IMAGE_SCN_CNT_INITIALIZED_DATA 0x00000040u
#define EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA 0x00000080u
#define EFI_IMAGE_SCN_MEM_DISCARDABLE 0x02000000u
#define EFI_IMAGE_SCN_MEM_EXECUTE 0x20000000u
#define EFI_IMAGE_SCN_MEM_READ 0x40000000u
// The characteristics are separate bits to be combined and tested with a mask. A typical code
// section carries 0x60000020: code, execute and read.
#define EFI_IMAGE_SCN_MEM_WRITE 0x80000000u

#pragma pack(push, 1)

typedef struct {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // The value comes from the file and can be as large as 0xFFFFFFFF, so adding a header size in 32
  // bits can wrap.
  UINT32 e_lfanew;  // file offset of the PE signature
} EFI_IMAGE_DOS_HEADER;
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64, "DOS header");
static_assert(__builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 60, "layout");

typedef struct {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section table, which starts at e_lfanew + 4 + 20 + this value. With the full
  // 240-byte PE32+ header that is e_lfanew + 264; a header with fewer directories puts it earlier.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} EFI_IMAGE_FILE_HEADER;
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20, "COFF file header");

typedef struct {
  UINT32 VirtualAddress;
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8, "data directory");

typedef struct {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // PE32 only. The PE32+ header drops this field and widens ImageBase to eight bytes over the same
  // space, so SectionAlignment is at offset 32 in both and the fields from there through
  // DllCharacteristics line up.
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Says how many directory entries the file really has, which can be fewer than the 16 declared
  // below. An entry is meaningful only if its index is below this count; past it, the bytes may
  // already belong to the section table.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224, "PE32 optional header");
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68, "layout");

typedef struct {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  // These four sizes are 64-bit here and 32-bit in PE32. The 4 * 4 extra bytes account for the
  // whole difference between 240 and 224, and move the directories from offset 96 to 112.
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER64;
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240, "PE32+ optional header");
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68, "layout");

typedef struct {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;
// 16 bytes less than the PE32+ headers, so a 264-byte read at e_lfanew also takes in 16 bytes that
// follow a full PE32 header.
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248, "PE32 headers");

// The 264 bytes a removable-media boot image check reads at e_lfanew:
// machine at 4, optional header magic at 24, subsystem at 92. The magic and
// subsystem sit at the same offsets in PE32 headers.
typedef struct {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} EFI_IMAGE_NT_HEADERS64;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264, "PE32+ headers");
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Machine) == 4, "layout");
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic) == 24, "layout");
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem) == 92, "layout");
// 4 + 20 + 68 = 92 in both forms, so the subsystem can be read through either structure before the
// magic is known.
static_assert(__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.Subsystem) == 92, "layout");

#define EFI_IMAGE_SIZEOF_SHORT_NAME 8

typedef struct {
  // Padded with NULs, but a name of exactly eight characters has no terminator, so compare it by
  // length and not as a C string.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  // The size in memory. Where it exceeds SizeOfRawData, the loader fills the rest with zeros; raw
  // data can also be the larger one, because it is rounded up to FileAlignment.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  // A file offset, while VirtualAddress is relative to the image base. With VirtualAddress 0x1000
  // and raw data at 0x400, address 0x1250 is found in the file at 0x1250 - 0x1000 + 0x400 = 0x650.
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} EFI_IMAGE_SECTION_HEADER;
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40, "section header");

#pragma pack(pop)

#endif
