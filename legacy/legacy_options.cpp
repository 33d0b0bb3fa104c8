#include "legacy/legacy_options.h"

#include "boot_manager/boot_order.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/option_index.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/hardware_io.h"
#include "platform/unaligned.h"
#include "services/debug.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/format.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/wide_string.h"

namespace {

// A real-mode text: at most 60 bytes are read, and what remains after the
// cut is at most 59 characters (the 120-byte buffer it is formatted into).
constexpr UINTN kTextBytes = 60;
constexpr UINTN kTextBufferBytes = 120;
// Real-mode texts lie in the first MiB.
constexpr UINT64 kRealModeLimit = 0x100000;

constexpr UINTN kBbsNodeFixedSize = 8;  // header, DeviceType, StatusFlag

// These names become the description of an entry without texts, and stored descriptions are
// compared character by character, so changing a spelling here makes options that are already
// stored stop matching.
const CHAR16 *DeviceTypeName(UINT16 DeviceType) {
  switch (DeviceType) {
    case BBS_FLOPPY: return u"Floppy";
    case BBS_HARDDISK: return u"Harddisk";
    case BBS_CDROM: return u"CDROM";
    case BBS_PCMCIA: return u"PCMCIAe";
    case BBS_USB: return u"USB";
    case BBS_EMBED_NETWORK: return u"Network";
    case BBS_BEV_DEVICE: return u"BEVe";
    default: return u"Unknown";
  }
}

// The text at Address as this system shows it (Text holds
// kTextBufferBytes): the bytes up to the first NUL of the first 60, each
// widened with sign extension, cut to 59 characters.
VOID ReadRealModeText(UINT32 Address, CHAR16 *Text) {
  CHAR8 bytes[kTextBytes + 3];
  MemZero(bytes, sizeof bytes);
  UINTN length = kTextBytes;
  // For Address 0xFFFF0 the 60 bytes would end at 0x10002C, so length shrinks to 16; the rest of
  // the buffer is still zero from MemZero and ends the text there.
  if (Address >= kRealModeLimit) length = 0;
  else if (Address + length > kRealModeLimit) length = (UINTN)(kRealModeLimit - Address);
  if (length != 0) PhysicalRead(Address, bytes, length);
  bytes[kTextBytes] = 0;
  CHAR16 wide[kTextBytes + 1];
  UINTN i = 0;
  // The loop fills at most 60 elements of the 61 in wide, which leaves room for the NUL even when
  // none of the bytes read was zero.
  for (; i < kTextBytes && bytes[i] != 0; ++i) wide[i] = (CHAR16)(INT16)(INT8)bytes[i];
  wide[i] = 0;
  WideFormat(Text, kTextBufferBytes, u"%s", wide);
}

// A new path of the BBS node for Entry with Text's low bytes as its string,
// and an end node.
EFI_DEVICE_PATH_PROTOCOL *BuildBbsNodePath(const BBS_TABLE *Entry, const CHAR16 *Text) {
  const UINTN length = WideStrLength(Text);
  // The fixed part, the string and its NUL: "CDROM" gives 8 + 5 + 1 = 14 bytes. The end node
  // follows in the same block but is not counted in the node's own length.
  const UINTN node_size = kBbsNodeFixedSize + length + 1;
  UINT8 *path = (UINT8 *)PoolAllocZeroed(node_size + END_DEVICE_PATH_LENGTH);
  if (path == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *node = (EFI_DEVICE_PATH_PROTOCOL *)path;
  node->Type = BBS_DEVICE_PATH;
  node->SubType = BBS_BBS_DP;
  SetDevicePathNodeLength(node, (UINT16)node_size);
  WriteUnaligned16(path + __builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType), Entry->DeviceType);
  UINT16 flags = 0;
  // Copied as a raw 16-bit value, so the node carries the table's flag word bit for bit.
  // FindLegacyBootOption relies on that when it swaps and compares flags.
  MemCopy(&flags, &Entry->StatusFlags, sizeof flags);
  WriteUnaligned16(path + __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag), flags);
  // Taking the low byte undoes the sign extension of ReadRealModeText: 0xFFE9 is stored as 0xE9.
  // The string's NUL comes from the zeroed allocation.
  for (UINTN i = 0; i < length; ++i) path[kBbsNodeFixedSize + i] = (UINT8)Text[i];
  SetDevicePathEndNode((EFI_DEVICE_PATH_PROTOCOL *)(path + node_size));
  return node;
}


}  // namespace


BOOLEAN PathBytesEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, UINTN Size) {
  const UINTN size_a = DevicePathSize(A);
  const UINTN size_b = DevicePathSize(B);
  // A size of 0 marks an invalid path. Both bounds are checked before the compare, so it cannot
  // run past the shorter path.
  if (size_a == 0 || size_b == 0 || Size > size_a || Size > size_b) return FALSE;
  return MemCompare(A, B, Size) == 0 ? TRUE : FALSE;
}

BOOLEAN BbsPathTailsEqual(const EFI_DEVICE_PATH_PROTOCOL *Stored, const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  // An end node has no successor, so stepping over it would read beyond the path; such a path
  // counts as having no tail.
  if (DevicePathSize(Stored) == 0 || DevicePathSize(Candidate) == 0 || IsDevicePathEnd(Stored) ||
      IsDevicePathEnd(Candidate))
    return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *candidate_tail = NextDevicePathNode(Candidate);
  return PathBytesEqual(NextDevicePathNode(Stored), candidate_tail, DevicePathSize(candidate_tail));
}

BOOLEAN BbsNodeStatusFlag(const LoadOption *Option, UINT16 *Flag) {
  // The length check ensures that StatusFlag, at bytes 6 and 7, lies inside the node. Code that
  // writes the field relies on this function having returned TRUE first.
  if (!IsBbsOption(Option) || DevicePathNodeLength(Option->FilePath) < kBbsNodeFixedSize) return FALSE;
  *Flag = ReadUnaligned16((const UINT8 *)Option->FilePath + __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag));
  return TRUE;
}

VOID DescribeBbsEntry(const BBS_TABLE *Entry, UINTN BufferSize, CHAR16 *Buffer) {
  if (Entry == nullptr || Buffer == nullptr) return;
  // Written first, so that both early returns below leave a usable text in Buffer.
  WideFormat(Buffer, BufferSize, u"%s", DeviceTypeName(Entry->DeviceType));
  const UINT32 manufacturer = BbsLinearAddress(Entry->MfgStringSegment, Entry->MfgStringOffset);
  const UINT32 description = BbsLinearAddress(Entry->DescStringSegment, Entry->DescStringOffset);
  if (manufacturer == 0 && description == 0) return;

  // X, then ": " and Y: two texts of at most 59 characters and the separator.
  constexpr UINTN kJoinedBytes = 2 * kTextBufferBytes + 3 * sizeof(CHAR16);
  // Holds 246 bytes, or 123 characters, while the longest result needs 59 + 2 + 59 + 1 = 121. The
  // block is zeroed, so without a manufacturer text the append starts from an empty string and
  // gives ": " and the description.
  PoolPtr<CHAR16> joined((CHAR16 *)PoolAllocZeroed(kJoinedBytes));
  if (!joined) return;
  if (manufacturer != 0) ReadRealModeText(manufacturer, joined.Get());
  if (description != 0 && description != manufacturer) {
    CHAR16 text[kTextBufferBytes / sizeof(CHAR16)];
    ReadRealModeText(description, text);
    WideStrAppend(joined.Get(), u": ");
    WideStrAppend(joined.Get(), text);
  }
  // The cut to the caller's size happens here. With LEGACY_DESCRIPTION_SIZE 60 characters fit, so
  // a manufacturer text of 59 leaves room only for the colon.
  WideFormat(Buffer, BufferSize, u"%s", joined.Get());
}

EFI_STATUS BuildLegacyBootOption(LoadOption *Option, const BBS_TABLE *Entry, UINT16 BbsIndex) {
  RETURN_STATUS_IF(Option == nullptr || Entry == nullptr, EFI_INVALID_PARAMETER);
  CHAR16 description[LEGACY_DESCRIPTION_SIZE / sizeof(CHAR16)];
  DescribeBbsEntry(Entry, sizeof description, description);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> device;
  RETURN_IF_ERROR(EntryDevicePath(Entry, BbsIndex, device.Out()));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> node(BuildBbsNodePath(Entry, description));
  RETURN_STATUS_IF(!node, EFI_OUT_OF_RESOURCES);
  // The BBS node must come first: IsBbsOption recognises a legacy option by it, and
  // BbsPathTailsEqual skips exactly one node to reach the device part.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathAppend(node.Get(), device.Get()));
  RETURN_STATUS_IF(!path, EFI_OUT_OF_RESOURCES);

  // The index is stored low byte first, so 18 becomes the bytes 12 00 in hexadecimal.
  // Reconciliation reads it back to find the table entry.
  UINT8 index[sizeof(UINT16)];
  WriteUnaligned16(index, BbsIndex);
  // Assembled in a local record, so that a failure on the way leaves *Option as the caller had it;
  // Candidates::Build depends on this to reuse a slot.
  LoadOption built;
  RETURN_IF_ERROR(BuildLoadOption(&built, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                  description, path.Get(), index, sizeof index, nullptr));
  built.OptionFlags = Entry->DeviceType == BBS_CDROM ? OPTION_CLASS_REMOVABLE : OPTION_CLASS_FIXED;
  *Option = built;
  return EFI_SUCCESS;
}


BOOLEAN UpdateRenamedLegacyOption(LoadOption *Stored, const LoadOption *Candidate) {
  if (WideStrCompareBounded(Stored->Description, Candidate->Description, WIDE_STRING_MAX_LENGTH + 1) == 0)
    return FALSE;
  if (!BbsPathTailsEqual(Stored->FilePath, Candidate->FilePath) ||
      Stored->OptionalDataSize != Candidate->OptionalDataSize ||
      !BuffersEqual(Stored->OptionalData, Stored->OptionalDataSize, Candidate->OptionalData,
                    Candidate->OptionalDataSize))
    return FALSE;
  PoolPtr<CHAR16> description((CHAR16 *)PoolAllocCopy(
      (WideStrLength(Candidate->Description) + 1) * sizeof(CHAR16), Candidate->Description));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathDuplicate(Candidate->FilePath));
  if (!description || !path) return FALSE;
  DEBUG_INFO(u"legacy refresh: Boot%04x renamed \"%s\" -> \"%s\": its device reports a new name",
             (UINT32)Stored->OptionNumber, Stored->Description, description.Get());
  PoolFree(Stored->Description);
  PoolFree(Stored->FilePath);
  Stored->Description = description.Release();
  Stored->FilePath = path.Release();
  if (Stored->OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(Stored));
  return TRUE;
}

UINT64 OptionalDataKey(const LoadOption *Option) { return BytesKey(Option->OptionalData, Option->OptionalDataSize); }

INTN FindLegacyBootOption(LoadOption *Candidate, LoadOption *Stored, UINTN Count, const OptionIndex *StoredByData) {
  UINT16 own_flag = 0;
  if (Candidate == nullptr || !BbsNodeStatusFlag(Candidate, &own_flag)) return -1;
  UINT8 *flag_field = (UINT8 *)Candidate->FilePath + __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag);
  const UINTN candidate_size = DevicePathSize(Candidate->FilePath);
  // Both kinds of match below need optional data equal to the candidate's,
  // so the index's candidates are the only stored options that can match.
  const UINT64 key = OptionalDataKey(Candidate);
  for (UINTN k = StoredByData != nullptr ? StoredByData->First(key) : 0; k < Count;
       k = StoredByData != nullptr ? StoredByData->Next(k, key) : k + 1) {
    LoadOption *stored = &Stored[k];
    if (!IsBbsOption(stored)) continue;
    if (UpdateRenamedLegacyOption(stored, Candidate)) {
      const BOOLEAN network = IsBbsOptionOfDeviceType(Candidate, BBS_EMBED_NETWORK) &&
                              IsBbsOptionOfDeviceType(stored, BBS_EMBED_NETWORK);
      return network ? (INTN)k : -1;
    }
    // The comparison with the candidate's flag set to the stored one's.
    UINT16 stored_flag = 0;
    if (!BbsNodeStatusFlag(stored, &stored_flag)) continue;
    WriteUnaligned16(flag_field, stored_flag);
    const BOOLEAN same =
        WideStrCompareBounded(stored->Description, Candidate->Description, WIDE_STRING_MAX_LENGTH + 1) == 0 &&
        PathBytesEqual(stored->FilePath, Candidate->FilePath, candidate_size) &&
        BuffersEqual(stored->OptionalData, stored->OptionalDataSize, Candidate->OptionalData,
                     Candidate->OptionalDataSize);
    WriteUnaligned16(flag_field, own_flag);
    if (!same) continue;
    if (stored_flag != own_flag) {
      WriteUnaligned16((UINT8 *)stored->FilePath + __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag), own_flag);
      if (stored->OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(stored));
    }
    return (INTN)k;
  }
  return -1;
}
