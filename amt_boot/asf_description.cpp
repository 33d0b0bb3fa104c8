#include "amt_boot/asf_description.h"

#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES

#include "platform/amt/asf_boot_options.h"
#include "services/debug.h"
#include "support/format.h"

namespace {

// IANA enterprise numbers the record may carry.
constexpr UINT32 kAsfIana = 4542;
constexpr UINT32 kIntelIana = 343;

// The record's 16-bit fields, low byte first.
UINT16 Field16(const UINT8 *Record, UINTN Offset) { return (UINT16)(Record[Offset] | (Record[Offset + 1] << 8)); }

}  // namespace

const CHAR16 *AsfSpecialCommandName(UINT8 Command, CHAR16 *Buffer, UINTN BufferSize) {
  switch (Command) {
    case ASF_SPECIAL_COMMAND_NONE: return u"no special command";
    case ASF_SPECIAL_COMMAND_FORCE_PXE: return u"force PXE boot";
    case ASF_SPECIAL_COMMAND_FORCE_HARD_DRIVE: return u"force hard-drive boot";
    case ASF_SPECIAL_COMMAND_FORCE_HARD_DRIVE_SAFE_MODE: return u"force hard-drive safe-mode boot";
    case ASF_SPECIAL_COMMAND_FORCE_DIAGNOSTIC: return u"force diagnostic boot";
    case ASF_SPECIAL_COMMAND_FORCE_CD_DVD: return u"force CD/DVD boot";
    default: WideFormat(Buffer, BufferSize, u"special command 0x%02x", (UINT32)Command); return Buffer;
  }
}

VOID DebugAsfRequest(const UINT8 *Record) {
  if (Record == nullptr) return;
  CHAR16 name[32];
  const UINT8 command = Record[__builtin_offsetof(AsfBootOptions, SpecialCommand)];
  const UINT8 *iana = Record + __builtin_offsetof(AsfBootOptions, IanaId);
  const UINT32 iana_number = ((UINT32)iana[0] << 24) | ((UINT32)iana[1] << 16) | ((UINT32)iana[2] << 8) | iana[3];
  DEBUG_INFO(u"ASF request: %s (0x%02x), parameter 0x%04x (redirection interface %u), boot options 0x%04x, "
             u"OEM parameters 0x%04x, version 0x%02x, IANA %u%s",
             AsfSpecialCommandName(command, name, sizeof name), (UINT32)command, (UINT32)Field16(Record, __builtin_offsetof(AsfBootOptions, SpecialCommandParam)),
             (UINT32)(Record[ASF_SPECIAL_COMMAND_PARAM_HIGH_BYTE] & 0x01),
             (UINT32)Field16(Record, __builtin_offsetof(AsfBootOptions, BootOptions)),
             (UINT32)Field16(Record, __builtin_offsetof(AsfBootOptions, OemParameters)),
             (UINT32)Record[__builtin_offsetof(AsfBootOptions, Version)], iana_number,
             iana_number == kAsfIana ? u" (ASF)" : iana_number == kIntelIana ? u" (Intel)" : u"");
}

#endif
