// Base UEFI data types, status codes, GUIDs and task priority levels.
//
// Written for both builds: the freestanding PE32+ image (no standard headers
// at all) and the host library. Everything here is plain data.
#ifndef AMTBOOT_PLATFORM_EFI_TYPES_H
#define AMTBOOT_PLATFORM_EFI_TYPES_H

// Every protocol and service function uses the Microsoft x64 calling
// convention, in the host build as in the image.
#define EFIAPI __attribute__((ms_abi))

#define IN
#define OUT
#define OPTIONAL
#define CONST const

// The widths hold in both builds because long is avoided: it is 32 bits under the Windows data
// model and 64 on a Linux host.
typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
// A byte, not bool: storing a wider value keeps its low 8 bits, so 0x100 becomes FALSE. Store the
// result of a comparison instead of a masked flag.
typedef unsigned char BOOLEAN;
typedef char CHAR8;
// char16_t makes u"" literals fit without a cast; wchar_t differs in width between platforms.
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(void *) == 8, "x86-64 only");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// Error codes carry the high bit; warnings do not.
#define EFI_MAX_BIT 0x8000000000000000ULL
// EFIERR(14), for instance, is 0x800000000000000E.
#define EFIERR(a) ((EFI_STATUS)(EFI_MAX_BIT | (a)))
// The signed cast turns the high bit into the sign, so errors are negative. Warnings come out
// false just as EFI_SUCCESS does; compare with EFI_SUCCESS where a warning matters.
#define EFI_ERROR(s) (((INTN)(EFI_STATUS)(s)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_CORRUPTED EFIERR(10)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NO_MEDIA EFIERR(12)
#define EFI_MEDIA_CHANGED EFIERR(13)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_NO_RESPONSE EFIERR(16)
#define EFI_NO_MAPPING EFIERR(17)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_NOT_STARTED EFIERR(19)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_ABORTED EFIERR(21)
#define EFI_ICMP_ERROR EFIERR(22)
#define EFI_TFTP_ERROR EFIERR(23)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION EFIERR(26)
#define EFI_CRC_ERROR EFIERR(27)
#define EFI_END_OF_MEDIA EFIERR(28)
#define EFI_END_OF_FILE EFIERR(31)
#define EFI_INVALID_LANGUAGE EFIERR(32)
#define EFI_COMPROMISED_DATA EFIERR(33)

#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)

// The first three fields are integers in native byte order, so Data1 0x09576E91 lies in memory as
// 91 6E 57 09; Data4 keeps its written order.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// Spelled as the registry text {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}.
#define EFI_GUID_INIT(a, b, c, d0, d1, e0, e1, e2, e3, e4, e5) \
  { a, b, c, { d0, d1, e0, e1, e2, e3, e4, e5 } }

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Explicit padding keeps Nanosecond at offset 8 without packing.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes from UTC, -1440 to 1440, or 2047 when unspecified.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");

#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

// The fixed underlying type pins the size at 4 bytes. Values count up from 0 and are shared with
// the firmware (EfiConventionalMemory is 7), so entries must not be reordered or inserted.
typedef enum : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "enums are 32-bit");

// Not packed: 4 bytes of padding after Type put PhysicalStart at offset 8. Firmware may use larger
// descriptors, so step through a memory map by its reported descriptor size, not by sizeof.
typedef struct {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;

#endif
