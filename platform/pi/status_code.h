// PI status codes: the type and value encodings, the extended data header,
// and the status code runtime protocol through which drivers report them.
//
// A type carries its kind in the low byte (progress, error, debug) and, for
// errors, a severity in the high byte. A value is class (bits 24..31),
// subclass (bits 16..23) and operation (bits 0..15); operations from 0x1000
// are specific to the subclass, from 0x8000 to the OEM.
#ifndef AMTBOOT_PLATFORM_PI_STATUS_CODE_H
#define AMTBOOT_PLATFORM_PI_STATUS_CODE_H

#include "platform/efi_types.h"

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// ---- Type ------------------------------------------------------------------
#define EFI_STATUS_CODE_TYPE_MASK 0x000000FFu
#define EFI_STATUS_CODE_SEVERITY_MASK 0xFF000000u
#define EFI_STATUS_CODE_RESERVED_MASK 0x00FFFF00u

#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
#define EFI_DEBUG_CODE 0x00000003u

#define EFI_ERROR_MINOR 0x40000000u
#define EFI_ERROR_MAJOR 0x80000000u
#define EFI_ERROR_UNRECOVERED 0x90000000u
#define EFI_ERROR_UNCONTAINED 0xA0000000u

// ---- Value -----------------------------------------------------------------
#define EFI_STATUS_CODE_CLASS_MASK 0xFF000000u
#define EFI_STATUS_CODE_SUBCLASS_MASK 0x00FF0000u
#define EFI_STATUS_CODE_OPERATION_MASK 0x0000FFFFu

#define EFI_SUBCLASS_SPECIFIC 0x1000u
#define EFI_OEM_SPECIFIC 0x8000u

// Classes.
#define EFI_COMPUTING_UNIT 0x00000000u
#define EFI_PERIPHERAL 0x01000000u
#define EFI_IO_BUS 0x02000000u
#define EFI_SOFTWARE 0x03000000u

// Computing unit subclasses.
#define EFI_COMPUTING_UNIT_UNSPECIFIED (EFI_COMPUTING_UNIT | 0x00000000u)
#define EFI_COMPUTING_UNIT_HOST_PROCESSOR (EFI_COMPUTING_UNIT | 0x00010000u)
#define EFI_COMPUTING_UNIT_FIRMWARE_PROCESSOR (EFI_COMPUTING_UNIT | 0x00020000u)
#define EFI_COMPUTING_UNIT_IO_PROCESSOR (EFI_COMPUTING_UNIT | 0x00030000u)
#define EFI_COMPUTING_UNIT_CACHE (EFI_COMPUTING_UNIT | 0x00040000u)
#define EFI_COMPUTING_UNIT_MEMORY (EFI_COMPUTING_UNIT | 0x00050000u)
#define EFI_COMPUTING_UNIT_CHIPSET (EFI_COMPUTING_UNIT | 0x00060000u)

// Peripheral subclasses.
#define EFI_PERIPHERAL_UNSPECIFIED (EFI_PERIPHERAL | 0x00000000u)
#define EFI_PERIPHERAL_KEYBOARD (EFI_PERIPHERAL | 0x00010000u)
#define EFI_PERIPHERAL_MOUSE (EFI_PERIPHERAL | 0x00020000u)
#define EFI_PERIPHERAL_LOCAL_CONSOLE (EFI_PERIPHERAL | 0x00030000u)
#define EFI_PERIPHERAL_REMOTE_CONSOLE (EFI_PERIPHERAL | 0x00040000u)
#define EFI_PERIPHERAL_SERIAL_PORT (EFI_PERIPHERAL | 0x00050000u)
#define EFI_PERIPHERAL_PARALLEL_PORT (EFI_PERIPHERAL | 0x00060000u)
#define EFI_PERIPHERAL_FIXED_MEDIA (EFI_PERIPHERAL | 0x00070000u)
#define EFI_PERIPHERAL_REMOVABLE_MEDIA (EFI_PERIPHERAL | 0x00080000u)
#define EFI_PERIPHERAL_AUDIO_INPUT (EFI_PERIPHERAL | 0x00090000u)
#define EFI_PERIPHERAL_AUDIO_OUTPUT (EFI_PERIPHERAL | 0x000A0000u)
#define EFI_PERIPHERAL_LCD_DEVICE (EFI_PERIPHERAL | 0x000B0000u)
#define EFI_PERIPHERAL_NETWORK (EFI_PERIPHERAL | 0x000C0000u)
#define EFI_PERIPHERAL_DOCKING (EFI_PERIPHERAL | 0x000D0000u)
#define EFI_PERIPHERAL_TPM (EFI_PERIPHERAL | 0x000E0000u)

// I/O bus subclasses.
#define EFI_IO_BUS_UNSPECIFIED (EFI_IO_BUS | 0x00000000u)
#define EFI_IO_BUS_PCI (EFI_IO_BUS | 0x00010000u)
#define EFI_IO_BUS_USB (EFI_IO_BUS | 0x00020000u)
#define EFI_IO_BUS_IBA (EFI_IO_BUS | 0x00030000u)
#define EFI_IO_BUS_AGP (EFI_IO_BUS | 0x00040000u)
#define EFI_IO_BUS_PC_CARD (EFI_IO_BUS | 0x00050000u)
#define EFI_IO_BUS_LPC (EFI_IO_BUS | 0x00060000u)
#define EFI_IO_BUS_SCSI (EFI_IO_BUS | 0x00070000u)
#define EFI_IO_BUS_ATA_ATAPI (EFI_IO_BUS | 0x00080000u)
#define EFI_IO_BUS_FC (EFI_IO_BUS | 0x00090000u)
#define EFI_IO_BUS_IP_NETWORK (EFI_IO_BUS | 0x000A0000u)
#define EFI_IO_BUS_SMBUS (EFI_IO_BUS | 0x000B0000u)
#define EFI_IO_BUS_I2C (EFI_IO_BUS | 0x000C0000u)

// Software subclasses.
#define EFI_SOFTWARE_UNSPECIFIED (EFI_SOFTWARE | 0x00000000u)
#define EFI_SOFTWARE_SEC (EFI_SOFTWARE | 0x00010000u)
#define EFI_SOFTWARE_PEI_CORE (EFI_SOFTWARE | 0x00020000u)
#define EFI_SOFTWARE_PEI_MODULE (EFI_SOFTWARE | 0x00030000u)
#define EFI_SOFTWARE_DXE_CORE (EFI_SOFTWARE | 0x00040000u)
#define EFI_SOFTWARE_DXE_BS_DRIVER (EFI_SOFTWARE | 0x00050000u)
#define EFI_SOFTWARE_DXE_RT_DRIVER (EFI_SOFTWARE | 0x00060000u)
#define EFI_SOFTWARE_SMM_DRIVER (EFI_SOFTWARE | 0x00070000u)
#define EFI_SOFTWARE_EFI_APPLICATION (EFI_SOFTWARE | 0x00080000u)
#define EFI_SOFTWARE_EFI_OS_LOADER (EFI_SOFTWARE | 0x00090000u)
#define EFI_SOFTWARE_EFI_RT (EFI_SOFTWARE | 0x000A0000u)
#define EFI_SOFTWARE_EFI_AL (EFI_SOFTWARE | 0x000B0000u)
#define EFI_SOFTWARE_EBC_EXCEPTION (EFI_SOFTWARE | 0x000C0000u)
#define EFI_SOFTWARE_IA32_EXCEPTION (EFI_SOFTWARE | 0x000D0000u)
#define EFI_SOFTWARE_IPF_EXCEPTION (EFI_SOFTWARE | 0x000E0000u)
#define EFI_SOFTWARE_PEI_SERVICE (EFI_SOFTWARE | 0x000F0000u)
#define EFI_SOFTWARE_EFI_BOOT_SERVICE (EFI_SOFTWARE | 0x00100000u)
#define EFI_SOFTWARE_EFI_RUNTIME_SERVICE (EFI_SOFTWARE | 0x00110000u)
#define EFI_SOFTWARE_EFI_DXE_SERVICE (EFI_SOFTWARE | 0x00120000u)
#define EFI_SOFTWARE_X64_EXCEPTION (EFI_SOFTWARE | 0x00130000u)
#define EFI_SOFTWARE_ARM_EXCEPTION (EFI_SOFTWARE | 0x00140000u)

// Software progress operations common to every subclass.
#define EFI_SW_PC_INIT 0x00000000u
#define EFI_SW_PC_LOAD 0x00000001u
#define EFI_SW_PC_INIT_BEGIN 0x00000002u
#define EFI_SW_PC_INIT_END 0x00000003u
#define EFI_SW_PC_AUTHENTICATE_BEGIN 0x00000004u
#define EFI_SW_PC_AUTHENTICATE_END 0x00000005u
#define EFI_SW_PC_INPUT_WAIT 0x00000006u
#define EFI_SW_PC_USER_SETUP 0x00000007u

// Software error operations common to every subclass.
#define EFI_SW_EC_NON_SPECIFIC 0x00000000u
#define EFI_SW_EC_LOAD_ERROR 0x00000001u
#define EFI_SW_EC_INVALID_PARAMETER 0x00000002u
#define EFI_SW_EC_UNSUPPORTED 0x00000003u
#define EFI_SW_EC_INVALID_BUFFER 0x00000004u
#define EFI_SW_EC_OUT_OF_RESOURCES 0x00000005u
#define EFI_SW_EC_ABORTED 0x00000006u
#define EFI_SW_EC_ILLEGAL_SOFTWARE_STATE 0x00000007u
#define EFI_SW_EC_ILLEGAL_HARDWARE_STATE 0x00000008u
#define EFI_SW_EC_START_ERROR 0x00000009u
#define EFI_SW_EC_BAD_DATE_TIME 0x0000000Au
#define EFI_SW_EC_CFG_INVALID 0x0000000Bu
#define EFI_SW_EC_CFG_CLR_REQUEST 0x0000000Cu
#define EFI_SW_EC_CFG_DEFAULT 0x0000000Du
#define EFI_SW_EC_PWD_INVALID 0x0000000Eu
#define EFI_SW_EC_PWD_CLR_REQUEST 0x0000000Fu
#define EFI_SW_EC_PWD_CLEARED 0x00000010u
#define EFI_SW_EC_EVENT_LOG_FULL 0x00000011u

// Operations specific to the DXE boot-services driver subclass.
#define EFI_SW_DXE_BS_PC_LEGACY_OPROM_INIT (EFI_SUBCLASS_SPECIFIC | 0x00000000u)
#define EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT (EFI_SUBCLASS_SPECIFIC | 0x00000001u)
#define EFI_SW_DXE_BS_PC_LEGACY_BOOT_EVENT (EFI_SUBCLASS_SPECIFIC | 0x00000002u)
#define EFI_SW_DXE_BS_PC_EXIT_BOOT_SERVICES_EVENT (EFI_SUBCLASS_SPECIFIC | 0x00000003u)
#define EFI_SW_DXE_BS_PC_VIRTUAL_ADDRESS_CHANGE_EVENT (EFI_SUBCLASS_SPECIFIC | 0x00000004u)
#define EFI_SW_DXE_BS_PC_VARIABLE_SERVICES_INIT (EFI_SUBCLASS_SPECIFIC | 0x00000005u)
#define EFI_SW_DXE_BS_PC_VARIABLE_RECLAIM (EFI_SUBCLASS_SPECIFIC | 0x00000006u)
#define EFI_SW_DXE_BS_PC_ATTEMPT_BOOT_ORDER_EVENT (EFI_SUBCLASS_SPECIFIC | 0x00000007u)
#define EFI_SW_DXE_BS_PC_CONFIG_RESET (EFI_SUBCLASS_SPECIFIC | 0x00000008u)
#define EFI_SW_DXE_BS_PC_CSM_INIT (EFI_SUBCLASS_SPECIFIC | 0x00000009u)

#define EFI_SW_DXE_BS_EC_LEGACY_OPROM_NO_SPACE (EFI_SUBCLASS_SPECIFIC | 0x00000000u)
#define EFI_SW_DXE_BS_EC_INVALID_PASSWORD (EFI_SUBCLASS_SPECIFIC | 0x00000001u)
#define EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR (EFI_SUBCLASS_SPECIFIC | 0x00000002u)
#define EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED (EFI_SUBCLASS_SPECIFIC | 0x00000003u)
#define EFI_SW_DXE_BS_EC_INVALID_IDE_PASSWORD (EFI_SUBCLASS_SPECIFIC | 0x00000004u)

// ---- Extended data ---------------------------------------------------------
// Placed in front of a report's extended data: HeaderSize is the size of this
// header (20), Size the number of data bytes that follow it, Type says what
// they are.
typedef struct {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20, "status code data header is 20 bytes");

inline constexpr EFI_GUID gEfiStatusCodeSpecificDataGuid =
    EFI_GUID_INIT(0x335984BD, 0xE805, 0x409A, 0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6);
inline constexpr EFI_GUID gEfiStatusCodeDataTypeStringGuid =
    EFI_GUID_INIT(0x92D11080, 0x496F, 0x4D95, 0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A);

// ---- Debug codes -------------------------------------------------------------
// The operation of a debug code value that says nothing more than its class
// and subclass.
#define EFI_DC_UNSPECIFIED 0x00000000u

// ---- String data ---------------------------------------------------------------
// The extended data of a code that carries a text for a listener to show
// (header Type gEfiStatusCodeDataTypeStringGuid): the string is held by the
// reporter and designated by pointer, as ASCII, UCS-2 or an HII string token.
typedef UINT32 EFI_STRING_TYPE;
#define EfiStringAscii 0u
#define EfiStringUnicode 1u
#define EfiStringToken 2u

typedef struct {
  VOID *Handle;  // EFI_HII_HANDLE
  UINT16 Token;  // EFI_STRING_ID
} EFI_STATUS_CODE_STRING_TOKEN;

typedef union {
  CHAR8 *Ascii;
  CHAR16 *Unicode;
  EFI_STATUS_CODE_STRING_TOKEN Hii;
} EFI_STATUS_CODE_STRING;

typedef struct {
  EFI_STATUS_CODE_DATA DataHeader;
  EFI_STRING_TYPE StringType;
  EFI_STATUS_CODE_STRING String;
} EFI_STATUS_CODE_STRING_DATA;
static_assert(__builtin_offsetof(EFI_STATUS_CODE_STRING_DATA, StringType) == 20, "string data layout");
static_assert(__builtin_offsetof(EFI_STATUS_CODE_STRING_DATA, String) == 24, "string data layout");
static_assert(sizeof(EFI_STATUS_CODE_STRING_DATA) == 40, "string data layout");

// Type of the debug data a DEBUG-style print reports instead (error level,
// arguments, format string); this system reports string data only.
inline constexpr EFI_GUID gEfiStatusCodeDataTypeDebugGuid =
    EFI_GUID_INIT(0x9A4E9246, 0xD553, 0x11D5, 0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9);

// ---- The status code runtime protocol ---------------------------------------
inline constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid =
    EFI_GUID_INIT(0xD2B2B828, 0x0826, 0x48A7, 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0);

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);

typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8, "one operation");

#endif
