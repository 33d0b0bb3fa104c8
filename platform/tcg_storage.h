// TCG Storage Level 0 discovery, as far as this system reads it: through
// the storage security commands, security protocol 1 with ComID 0x0001
// (protocol-specific value 0x0100) answers with a header and feature
// descriptors; the locking feature tells whether a self-encrypting drive is
// locked.
#ifndef AMTBOOT_PLATFORM_TCG_STORAGE_H
#define AMTBOOT_PLATFORM_TCG_STORAGE_H

#include "platform/efi_types.h"

#define TCG_SECURITY_PROTOCOL_1 0x01
#define TCG_LEVEL0_DISCOVERY_COMID 0x0100  // as passed in SecurityProtocolSpecificData
#define TCG_LEVEL0_DISCOVERY_BUFFER_SIZE 512u
#define TCG_LEVEL0_DISCOVERY_TIMEOUT 0x1000000ULL  // 100-ns units

// The 48-byte discovery header is followed by feature descriptors; a
// locking-capable drive reports the TPer feature (code 0x0001, 16 bytes)
// first and the locking feature (code 0x0002) next, so that the locking
// feature's code ends at byte 65 and its flags sit at byte 68.
#define TCG_LEVEL0_HEADER_SIZE 48u
#define TCG_LEVEL0_LOCKING_FEATURE_CODE_LOW_OFFSET 65u
#define TCG_LEVEL0_LOCKING_FEATURE_VERSION_OFFSET 66u  // high nibble: descriptor version
#define TCG_LEVEL0_LOCKING_FEATURE_FLAGS_OFFSET 68u
#define TCG_LOCKING_SUPPORTED 0x01
#define TCG_LOCKING_ENABLED 0x02

#endif
