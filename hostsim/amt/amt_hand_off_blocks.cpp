/*
 * Lays out two platform data structures as raw bytes, zeroing the whole structure and then writing
 * the given fields at their offsets. Multi-byte fields are written byte by byte, so the layout
 * does not depend on the host's byte order.
 */
#include "hostsim/amt/amt_hand_off_blocks.h"

namespace hostsim {

std::vector<uint8_t> AmtPlatformDataBytes(uint8_t flags, uint16_t os_watchdog_timeout,
                                          uint16_t firmware_watchdog_timeout) {
  std::vector<uint8_t> data(sizeof(AmtPlatformData), 0);
  data[__builtin_offsetof(AmtPlatformData, Flags)] = flags;
  // Least significant byte first: a timeout of 300, which is 0x012C, is stored as 2C 01.
  data[__builtin_offsetof(AmtPlatformData, OsWatchdogTimeout)] = static_cast<uint8_t>(os_watchdog_timeout);
  data[__builtin_offsetof(AmtPlatformData, OsWatchdogTimeout) + 1] = static_cast<uint8_t>(os_watchdog_timeout >> 8);
  data[__builtin_offsetof(AmtPlatformData, FirmwareWatchdogTimeout)] = static_cast<uint8_t>(firmware_watchdog_timeout);
  data[__builtin_offsetof(AmtPlatformData, FirmwareWatchdogTimeout) + 1] =
      static_cast<uint8_t>(firmware_watchdog_timeout >> 8);
  return data;
}

std::vector<uint8_t> MePlatformDataBytes(uint8_t firmware_type) {
  std::vector<uint8_t> data(sizeof(MePlatformData), 0);
  // The mask drops bits that do not fit the field, so they cannot spill into its neighbours. Type
  // 3 gives 0x300, stored as 00 03 00 00.
  uint32_t info = static_cast<uint32_t>(firmware_type & ME_FIRMWARE_TYPE_MASK) << ME_FIRMWARE_TYPE_SHIFT;
  for (int i = 0; i < 4; ++i) data[__builtin_offsetof(MePlatformData, MeInfo) + i] = static_cast<uint8_t>(info >> (8 * i));
  return data;
}

}  // namespace hostsim
