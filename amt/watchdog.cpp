/*
 * Decides whether the ME's watchdog may be used and sends it the start and stop messages. Both
 * senders ask the gate first, then whether the ME is ready, and only then fill a zeroed message on
 * the stack and pass it to MeSend. No state is kept between calls, so the gate is evaluated afresh
 * each time and a stop does not depend on an earlier start.
 */
#include "amt/watchdog.h"

#include "platform/amt/amt_config_block.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/amt/hand_off_blocks.h"
#include "platform/unaligned.h"
#include "services/platform_services.h"
#include "support/status.h"

BOOLEAN WatchdogEnabled() {
  const UINT8 *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(GetAmtPlatformData(&data, &size))) return FALSE;
  UINT32 flags = 0;
  if (!AmtConfigFlags(&flags) || (flags & AMT_CONFIG_WATCHDOG_ALLOWED) == 0) return FALSE;
  const UINT8 required = AMT_PLATFORM_WATCHDOG_ENABLED | AMT_PLATFORM_WATCHDOG_GATE;
  // Both bits must be set; a plain non-zero test would let either one alone open the gate.
  return (data[__builtin_offsetof(AmtPlatformData, Flags)] & required) == required ? TRUE : FALSE;
}

VOID StartWatchdog(BOOLEAN OsWatchdog) {
  if (!WatchdogEnabled()) return;
  const UINT8 *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(GetAmtPlatformData(&data, &size))) return;
  const UINT16 timeout =
      ReadUnaligned16(data + (OsWatchdog ? __builtin_offsetof(AmtPlatformData, OsWatchdogTimeout)
                                         : __builtin_offsetof(AmtPlatformData, FirmwareWatchdogTimeout)));
  if (timeout == 0) return;
  if (!MeReadyForMessage()) return;

  AsfStartWatchdogMessage message = {};
  message.Command = ASF_MESSAGE_COMMAND_MANAGEMENT_CONTROL;
  // The count is two less than the message size: 18 for the 20 bytes here, 2 for the 4-byte stop
  // message.
  message.ByteCount = sizeof(message) - 2;
  message.SubCommand = ASF_MESSAGE_SUBCOMMAND_START_WATCHDOG;
  message.Version = ASF_MESSAGE_VERSION;
  // The 16-bit timeout is split over two byte fields: 300 (0x012C) gives 0x2C here and 0x01 in
  // TimeoutHigh.
  message.TimeoutLow = (UINT8)(timeout & 0xFF);
  message.TimeoutHigh = (UINT8)(timeout >> 8);
  message.EventSensorType = ASF_WATCHDOG_EVENT_SENSOR_TYPE;
  message.EventType = ASF_WATCHDOG_EVENT_TYPE;
  message.EventOffset = ASF_WATCHDOG_EVENT_OFFSET;
  message.EventSourceType = OsWatchdog ? ASF_WATCHDOG_OS_EVENT_SOURCE : ASF_WATCHDOG_FIRMWARE_EVENT_SOURCE;
  message.EventSeverity = ASF_WATCHDOG_EVENT_SEVERITY;
  message.SensorDevice = ASF_WATCHDOG_SENSOR_DEVICE;
  message.SensorNumber = ASF_WATCHDOG_SENSOR_NUMBER;
  message.Entity = 0;
  message.EntityInstance = 0;
  message.EventData[0] = ASF_WATCHDOG_EVENT_DATA1;
  message.EventData[1] = OsWatchdog ? ASF_WATCHDOG_OS_EVENT_DATA2 : ASF_WATCHDOG_FIRMWARE_EVENT_DATA2;
  // Event data 3 to 5 stay 0.
  IgnoreStatus(MeSend(&message, sizeof(message)));
}

VOID StopWatchdog() {
  if (!WatchdogEnabled()) return;
  if (!MeReadyForMessage()) return;
  AsfStopWatchdogMessage message = {};
  message.Command = ASF_MESSAGE_COMMAND_MANAGEMENT_CONTROL;
  message.ByteCount = sizeof(message) - 2;
  message.SubCommand = ASF_MESSAGE_SUBCOMMAND_STOP_WATCHDOG;
  message.Version = ASF_MESSAGE_VERSION;
  IgnoreStatus(MeSend(&message, sizeof(message)));
}
