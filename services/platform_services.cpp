#include "services/platform_services.h"

#include "platform/amt/amt_config_block.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/amt/hand_off_blocks.h"
#include "platform/amt/me_interface.h"
#include "platform/amt/mebx.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/pi/pcd.h"
#include "platform/unaligned.h"
#include "services/guid_compare.h"
#include "services/hob_lookup.h"
#include "services/pcd_access.h"
#include "support/firmware_access.h"
#include "support/status.h"

DRIVER_STATE AmtPolicyProtocol *gAmtPolicy = nullptr;
DRIVER_STATE MeInterfaceProtocol *gMeInterface = nullptr;
// Points into the firmware's own table, not to a copy, so updates through it change the shared
// block.
DRIVER_STATE UINT8 *gAmtConfigBlock = nullptr;
DRIVER_STATE EFI_PCD_PROTOCOL *gEfiPcd = nullptr;

namespace {

MeInterfaceProtocol *MeInterface() { return LocateOnce(gMeInterface, gMeInterfaceProtocolGuid); }

EFI_PCD_PROTOCOL *EfiPcd() { return LocateOnce(gEfiPcd, gEfiPcdProtocolGuid); }

}  // namespace

// ---- AMT policy -------------------------------------------------------------------

AmtPolicyProtocol *AmtPolicy() { return gAmtPolicy; }

BOOLEAN AmtPolicyLocate() { return LocateOnce(gAmtPolicy, gAmtPolicyProtocolGuid) != nullptr; }

// Drops only the kept pointer. Until the next AmtPolicyLocate, AmtPolicyPresent and each
// AmtPolicyQuery answer FALSE.
VOID AmtPolicyForget() { gAmtPolicy = nullptr; }

BOOLEAN AmtPolicyPresent() { return gAmtPolicy != nullptr; }

// Maps a slot number to one of the policy's query functions. A missing policy and an unlisted slot
// both give FALSE, so a caller cannot tell them from a real "no".
BOOLEAN AmtPolicyQuery(UINTN Slot) {
  AmtPolicyProtocol *policy = gAmtPolicy;
  if (policy == nullptr) return FALSE;
  AMT_POLICY_QUERY query = nullptr;
  switch (Slot) {
    case AMT_POLICY_QUERY_REDIRECTION: query = policy->Query2; break;
    case AMT_POLICY_QUERY_KEEP_SECURE_BOOT: query = policy->Query4; break;
    case AMT_POLICY_QUERY_6: query = policy->Query6; break;
    case AMT_POLICY_QUERY_7: query = policy->Query7; break;
    case AMT_POLICY_QUERY_8: query = policy->Query8; break;
    case AMT_POLICY_QUERY_9: query = policy->Query9; break;
    case AMT_POLICY_QUERY_10: query = policy->Query10; break;
    case AMT_POLICY_QUERY_REMOTE_CONSOLE: query = policy->Query12; break;
    default: return FALSE;
  }
  // The answer counts whatever the status: the policy's contract.
  BOOLEAN answer = FALSE;
  IgnoreStatus(query(policy, &answer));
  // Folds whatever nonzero byte the policy stored into TRUE, so callers may compare the result
  // directly.
  return answer ? TRUE : FALSE;
}

// ---- ASF boot options -------------------------------------------------------------

EFI_STATUS GetAsfBootOptionsRecord(const UINT8 **Record) {
  RETURN_STATUS_IF(Record == nullptr, EFI_INVALID_PARAMETER);
  *Record = nullptr;
  AsfBootOptionsProtocol *protocol = Located<AsfBootOptionsProtocol>(gAsfBootOptionsProtocolGuid);
  RETURN_STATUS_IF(protocol == nullptr, EFI_NOT_FOUND);
  AsfBootOptions *record = nullptr;
  RETURN_IF_ERROR(protocol->GetBootOptions(protocol, &record));
  // A success without a record would leave every later reader a null record.
  RETURN_STATUS_IF(record == nullptr, EFI_NOT_FOUND);
  *Record = (const UINT8 *)record;
  return EFI_SUCCESS;
}

// ---- ME interface -------------------------------------------------------------

EFI_STATUS MeSend(const VOID *Message, UINT32 Length) {
  MeInterfaceProtocol *me = MeInterface();
  RETURN_STATUS_IF(me == nullptr, EFI_NOT_FOUND);
  // The cast only fits the protocol's non-const parameter; the message is passed on in place, with
  // its length unchecked here.
  return me->SendMessage(ME_INTERFACE_DEVICE, (VOID *)Message, Length, ME_INTERFACE_HOST_ADDRESS,
                         ME_INTERFACE_ME_ADDRESS);
}

BOOLEAN MeReadyForMessage() {
  MeInterfaceProtocol *me = MeInterface();
  if (me == nullptr) return FALSE;
  UINT32 mode = 0;
  // A failed query counts as not ready, the same as a mode other than normal.
  if (EFI_ERROR(me->GetMeMode(&mode)) || mode != ME_MODE_NORMAL) return FALSE;
  UINT32 status = 0;
  // Bits in ME_STATUS_IGNORED_BITS are masked off first; a single other bit that is set makes the
  // answer FALSE.
  if (EFI_ERROR(me->GetMeStatus(&status)) || (status & ~ME_STATUS_IGNORED_BITS) != 0) return FALSE;
  return TRUE;
}

EFI_STATUS MeModeQuery(UINT32 *Mode) {
  RETURN_STATUS_IF(Mode == nullptr, EFI_INVALID_PARAMETER);
  MeInterfaceProtocol *me = MeInterface();
  RETURN_STATUS_IF(me == nullptr, EFI_NOT_FOUND);
  return me->GetMeMode(Mode);
}

// ---- MEBx ------------------------------------------------------------------------

EFI_STATUS MebxCall(UINTN Slot) {
  RETURN_STATUS_IF(Slot != MEBX_SLOT_PREPARE_MANAGEMENT_APPLICATION && Slot != MEBX_SLOT_LAUNCH,
                   EFI_INVALID_PARAMETER);
  MebxProtocol *mebx = Located<MebxProtocol>(gMebxProtocolGuid);
  RETURN_STATUS_IF(mebx == nullptr, EFI_NOT_FOUND);
  return Slot == MEBX_SLOT_LAUNCH ? mebx->Launch() : mebx->PrepareManagementApplication();
}

// ---- AMT configuration block ------------------------------------------------------

EFI_STATUS FindAmtConfigBlockInTable(const UINT8 *Table, UINT8 **Block) {
  RETURN_STATUS_IF(Block == nullptr, EFI_INVALID_PARAMETER);
  *Block = nullptr;
  RETURN_STATUS_IF(Table == nullptr, EFI_UNSUPPORTED);
  const UINTN total = ReadUnaligned16(Table + __builtin_offsetof(ConfigBlockTableHeader, TotalLength));
  const UINTN count = ReadUnaligned16(Table + __builtin_offsetof(ConfigBlockTableHeader, NumberOfBlocks));
  // Offsets below are from the first block, which begins right after the
  // table header; a block is read only when it lies wholly inside the total.
  UINTN offset = 0;
  for (UINTN index = 0; index < count; ++index) {
    // Each block starts where the previous one ended: after blocks of 40 and 24 bytes, the third
    // starts 64 bytes past the table header.
    const UINTN start = CONFIG_BLOCK_TABLE_HEADER_SIZE + offset;
    // The first test must come first, since total - start would wrap if start lay beyond the
    // total. It also stops a table whose total is smaller than its own header.
    if (start > total || total - start < sizeof(ConfigBlockHeader)) break;
    const UINT8 *block = Table + start;
    const UINTN size = ReadUnaligned16(block + __builtin_offsetof(ConfigBlockHeader, Size));
    // A size below the header's, 0 included, would stall or misalign the walk, and a larger one
    // would run past the table; either ends the search with EFI_NOT_FOUND.
    if (size < sizeof(ConfigBlockHeader) || size > total - start) break;
    // A block with the right GUID but too short for the AmtConfigBlock layout is passed over, and
    // the walk goes on behind it.
    if (size >= sizeof(AmtConfigBlock) && GuidEquals(block + __builtin_offsetof(ConfigBlockHeader, Guid),
                                                     &gAmtConfigBlockGuid)) {
      *Block = (UINT8 *)block;
      return EFI_SUCCESS;
    }
    offset += size;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FindAmtConfigBlock(UINT8 **Block) {
  RETURN_STATUS_IF(Block == nullptr, EFI_INVALID_PARAMETER);
  if (gAmtConfigBlock != nullptr) {
    *Block = gAmtConfigBlock;
    return EFI_SUCCESS;
  }
  *Block = nullptr;
  VOID *table = nullptr;
  RETURN_STATUS_IF(EFI_ERROR(LocateInterface(gAmtConfigBlockTableProtocolGuid, &table)), EFI_UNSUPPORTED);
  RETURN_IF_ERROR(FindAmtConfigBlockInTable((const UINT8 *)table, &gAmtConfigBlock));
  *Block = gAmtConfigBlock;
  return EFI_SUCCESS;
}

// On FALSE the caller's Flags is left unwritten, so it must not be used without checking the
// result.
BOOLEAN AmtConfigFlags(UINT32 *Flags) {
  UINT8 *block = nullptr;
  if (Flags == nullptr || EFI_ERROR(FindAmtConfigBlock(&block))) return FALSE;
  *Flags = ReadUnaligned32(block + __builtin_offsetof(AmtConfigBlock, Flags));
  return TRUE;
}

VOID AmtConfigFlagsUpdate(UINT32 Clear, UINT32 Set) {
  UINT8 *block = nullptr;
  if (EFI_ERROR(FindAmtConfigBlock(&block))) return;
  UINT8 *flags = block + __builtin_offsetof(AmtConfigBlock, Flags);
  // Clear is applied before Set, so a bit named in both ends up set. Flags 0x5 with Clear 0x1 and
  // Set 0x8 become 0xC.
  WriteUnaligned32(flags, (ReadUnaligned32(flags) & ~Clear) | Set);
}

// ---- AMT platform data --------------------------------------------------------------

EFI_STATUS GetAmtPlatformData(const UINT8 **Data, UINTN *Size) {
  RETURN_STATUS_IF(Data == nullptr || Size == nullptr, EFI_INVALID_PARAMETER);
  *Data = nullptr;
  *Size = 0;
  VOID *hob = FindGuidHob(&gAmtPlatformDataHobGuid);
  RETURN_STATUS_IF(hob == nullptr, EFI_UNSUPPORTED);
  // A malformed length gives size 0 here, which the next check turns away like a block that is too
  // short.
  const UINTN size = GuidHobDataSize(hob);
  // Every field read lies inside the layout; a shorter block is not used.
  RETURN_STATUS_IF(size < sizeof(AmtPlatformData), EFI_UNSUPPORTED);
  *Data = (const UINT8 *)GuidHobData(hob);
  *Size = size;
  return EFI_SUCCESS;
}

// ---- PCD tokens ---------------------------------------------------------------------

BOOLEAN PcdGetBool(UINTN Token) {
  // A missing protocol reads as FALSE, whereas PcdSetBool reports it as EFI_NOT_FOUND.
  PCD_PROTOCOL *pcd = GetPcdProtocol();
  if (pcd == nullptr) return FALSE;
  return pcd->GetBool(Token) ? TRUE : FALSE;
}

EFI_STATUS PcdSetBool(UINTN Token, BOOLEAN Value) {
  PCD_PROTOCOL *pcd = GetPcdProtocol();
  RETURN_STATUS_IF(pcd == nullptr, EFI_NOT_FOUND);
  return pcd->SetBool(Token, Value);
}

BOOLEAN PcdExGetBool(const EFI_GUID *Space, UINTN Token) {
  // This pair uses the other PCD protocol, whose tokens are numbered within a GUID-named space, so
  // the same token number may mean different settings in different spaces.
  EFI_PCD_PROTOCOL *pcd = EfiPcd();
  if (pcd == nullptr) return FALSE;
  return pcd->GetBool(Space, Token) ? TRUE : FALSE;
}

EFI_STATUS PcdExSetBool(const EFI_GUID *Space, UINTN Token, BOOLEAN Value) {
  EFI_PCD_PROTOCOL *pcd = EfiPcd();
  RETURN_STATUS_IF(pcd == nullptr, EFI_NOT_FOUND);
  return pcd->SetBool(Space, Token, Value);
}
