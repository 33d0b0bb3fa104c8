// AsfBootOptionsProtocol and the AsfBootOptions record: the ASF 2.0 boot
// options response that the ME hands over, and the ASF 2.0 watchdog
// messages this system sends back to the ME.
#ifndef AMTBOOT_PLATFORM_AMT_ASF_BOOT_OPTIONS_H
#define AMTBOOT_PLATFORM_AMT_ASF_BOOT_OPTIONS_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gAsfBootOptionsProtocolGuid =
    EFI_GUID_INIT(0x45DE9920, 0xCD54, 0x446A, 0xA0, 0x3C, 0x22, 0xE6, 0xFB, 0xB4, 0x51, 0xE4);

#pragma pack(push, 1)

// The record as the ME hands it over. It stays valid while the system runs
// and is used in place, never copied.
struct AsfBootOptions {
  UINT8 SubCommand;  // ASF_BOOT_OPTIONS_PRESENT when boot options are present
  UINT8 Version;
  UINT8 IanaId[4];  // IANA enterprise number, most significant byte first
  UINT8 SpecialCommand;
  UINT16 SpecialCommandParam;  // bit 0 of its high byte selects the redirection interface
  UINT16 BootOptions;          // boot options bit mask
  UINT16 OemParameters;
};

#pragma pack(pop)

static_assert(sizeof(AsfBootOptions) == 13, "ASF boot options response");
static_assert(__builtin_offsetof(AsfBootOptions, SubCommand) == 0, "layout");
static_assert(__builtin_offsetof(AsfBootOptions, SpecialCommand) == 6, "layout");
static_assert(__builtin_offsetof(AsfBootOptions, SpecialCommandParam) == 7, "layout");
static_assert(__builtin_offsetof(AsfBootOptions, BootOptions) == 9, "layout");
static_assert(__builtin_offsetof(AsfBootOptions, OemParameters) == 11, "layout");

// The sub-command that returns boot options.
#define ASF_BOOT_OPTIONS_PRESENT 0x16

// Byte offset of the special command parameter's high byte, whose bit 0
// selects the redirection interface.
#define ASF_SPECIAL_COMMAND_PARAM_HIGH_BYTE 8u

// ASF 2.0 special commands.
#define ASF_SPECIAL_COMMAND_NONE 0x00
#define ASF_SPECIAL_COMMAND_FORCE_PXE 0x01
#define ASF_SPECIAL_COMMAND_FORCE_HARD_DRIVE 0x02
#define ASF_SPECIAL_COMMAND_FORCE_HARD_DRIVE_SAFE_MODE 0x03
#define ASF_SPECIAL_COMMAND_FORCE_DIAGNOSTIC 0x04
#define ASF_SPECIAL_COMMAND_FORCE_CD_DVD 0x05

struct AsfBootOptionsProtocol;

// On success *Record designates the ME's record.
typedef EFI_STATUS(EFIAPI *ASF_BOOT_OPTIONS_GET)(AsfBootOptionsProtocol *This, AsfBootOptions **Record);

struct AsfBootOptionsProtocol {
  VOID *Reserved0;
  VOID *Reserved1;
  VOID *Reserved2;
  ASF_BOOT_OPTIONS_GET GetBootOptions;
};
static_assert(__builtin_offsetof(AsfBootOptionsProtocol, GetBootOptions) == 3 * sizeof(VOID *), "slot 3");

// ---- ASF 2.0 watchdog messages --------------------------------------------------

#define ASF_MESSAGE_COMMAND_MANAGEMENT_CONTROL 0x02
#define ASF_MESSAGE_SUBCOMMAND_START_WATCHDOG 0x13
#define ASF_MESSAGE_SUBCOMMAND_STOP_WATCHDOG 0x14
#define ASF_MESSAGE_VERSION 0x10

#define ASF_WATCHDOG_EVENT_SENSOR_TYPE 0x23
#define ASF_WATCHDOG_EVENT_TYPE 0x6F
#define ASF_WATCHDOG_EVENT_OFFSET 0x00
#define ASF_WATCHDOG_EVENT_SEVERITY 0x10
#define ASF_WATCHDOG_SENSOR_DEVICE 0xFF
#define ASF_WATCHDOG_SENSOR_NUMBER 0xFF
#define ASF_WATCHDOG_EVENT_DATA1 0x40
// Event source type and event data 2 for the two watchdogs.
#define ASF_WATCHDOG_FIRMWARE_EVENT_SOURCE 0x00
#define ASF_WATCHDOG_FIRMWARE_EVENT_DATA2 0x02
#define ASF_WATCHDOG_OS_EVENT_SOURCE 0x48
#define ASF_WATCHDOG_OS_EVENT_DATA2 0x04

#pragma pack(push, 1)

struct AsfStartWatchdogMessage {
  UINT8 Command;
  UINT8 ByteCount;  // bytes after this one: 18
  UINT8 SubCommand;
  UINT8 Version;
  UINT8 TimeoutLow;
  UINT8 TimeoutHigh;
  UINT8 EventSensorType;
  UINT8 EventType;
  UINT8 EventOffset;
  UINT8 EventSourceType;
  UINT8 EventSeverity;
  UINT8 SensorDevice;
  UINT8 SensorNumber;
  UINT8 Entity;
  UINT8 EntityInstance;
  UINT8 EventData[5];
};

struct AsfStopWatchdogMessage {
  UINT8 Command;
  UINT8 ByteCount;  // bytes after this one: 2
  UINT8 SubCommand;
  UINT8 Version;
};

#pragma pack(pop)

static_assert(sizeof(AsfStartWatchdogMessage) == 20, "start-watchdog message");
static_assert(__builtin_offsetof(AsfStartWatchdogMessage, TimeoutLow) == 4, "layout");
static_assert(__builtin_offsetof(AsfStartWatchdogMessage, EventSourceType) == 9, "layout");
static_assert(__builtin_offsetof(AsfStartWatchdogMessage, EventData) == 15, "layout");
static_assert(sizeof(AsfStopWatchdogMessage) == 4, "stop-watchdog message");

#endif
