// The data of the ME platform's GUID hand-off blocks, for descriptions and
// tests: the AMT platform data (watchdog gate and timeouts, hot keys) and
// the ME platform data (the ME firmware type). Both go into the HOB list
// with HobList::AddGuidHob.
#ifndef AMTBOOT_HOSTSIM_AMT_AMT_HAND_OFF_BLOCKS_H
#define AMTBOOT_HOSTSIM_AMT_AMT_HAND_OFF_BLOCKS_H

#include <cstdint>
#include <vector>

#include "platform/amt/hand_off_blocks.h"

namespace hostsim {

// 36 bytes: flags at 28, OS watchdog timeout at 32, firmware watchdog at 34.
std::vector<uint8_t> AmtPlatformDataBytes(uint8_t flags, uint16_t os_watchdog_timeout,
                                          uint16_t firmware_watchdog_timeout);

// 32 bytes: the ME firmware type in bits 8 to 11 of the word at 28.
std::vector<uint8_t> MePlatformDataBytes(uint8_t firmware_type);

}  // namespace hostsim

#endif
