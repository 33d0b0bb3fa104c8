#include "support/device_path_lib.h"

#include "platform/firmware.h"
#include "platform/unaligned.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/wide_string.h"

namespace {

const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return (const UINT8 *)Node; }
const EFI_DEVICE_PATH_PROTOCOL *NodeAt(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Offset) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)(Bytes(Path) + Offset);
}

// The size of Path including its end node when it is valid within Limit
// bytes (0 = no limit), else 0. Each node header is read only after the
// running total has shown that it lies inside the limit.
UINTN MeasuredSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Limit) {
  if (Path == nullptr) return 0;
  if (Limit == 0) Limit = ~(UINTN)0;
  if (Limit < END_DEVICE_PATH_LENGTH) return 0;
  // Room for the closing end node is set aside up front. With Limit 20, room is 16: a 16-byte node
  // still leaves bytes 16 to 19 for the next header, while a 17-byte node is refused.
  const UINTN room = Limit - END_DEVICE_PATH_LENGTH;
  UINTN total = 0;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *node = NodeAt(Path, total);
    const UINTN length = DevicePathNodeLength(node);
    // Only the end of the entire path stops the walk. End-of-instance nodes are stepped over like
    // other nodes, so the size covers every instance.
    if (IsDevicePathEnd(node)) return length == END_DEVICE_PATH_LENGTH ? total + END_DEVICE_PATH_LENGTH : 0;
    // A length below the 4-byte header is malformed, and a length of 0 would keep the loop on the
    // same node forever.
    if (length < END_DEVICE_PATH_LENGTH) return 0;
    // Without a limit, room is close to the largest UINTN, so a wrapped sum would look small and
    // pass the check below.
    if (total + length < total) return 0;
    total += length;
    if (total > room) return 0;
  }
}

// An instance of a valid multi-instance path: the bytes before its end node
// and the end node that closes it.
struct InstanceSpan {
  // Both pointers lead into the path that was walked, so a span is usable only as long as that
  // path exists.
  const EFI_DEVICE_PATH_PROTOCOL *Start;
  UINTN Length;  // bytes before the end node
  const EFI_DEVICE_PATH_PROTOCOL *End;
};

// The instance starting at Start, which must lie in a valid path.
InstanceSpan InstanceAt(const EFI_DEVICE_PATH_PROTOCOL *Start) {
  // Stops at either kind of end node. There is no bound here: a path without an end node, or with
  // a zero node length, would never finish, hence the need for a measured path.
  UINTN offset = 0;
  while (!IsDevicePathEndType(NodeAt(Start, offset))) offset += DevicePathNodeLength(NodeAt(Start, offset));
  return InstanceSpan{Start, offset, NodeAt(Start, offset)};
}

// The instance after Span, or null when Span ended the entire path.
const EFI_DEVICE_PATH_PROTOCOL *InstanceAfter(const InstanceSpan &Span) {
  if (IsDevicePathEnd(Span.End)) return nullptr;
  return NextDevicePathNode(Span.End);
}

EFI_DEVICE_PATH_PROTOCOL *EndNodeAt(VOID *Block, UINTN Offset) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Block + Offset);
}

EFI_DEVICE_PATH_PROTOCOL *NewEmptyPath() {
  EFI_DEVICE_PATH_PROTOCOL *path = (EFI_DEVICE_PATH_PROTOCOL *)PoolAlloc(END_DEVICE_PATH_LENGTH);
  if (path != nullptr) SetDevicePathEndNode(path);
  return path;
}

// The first node of a valid path with this messaging subtype and at least
// MinLength bytes, or null.
const EFI_DEVICE_PATH_PROTOCOL *FindMessagingNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 SubType,
                                                  UINTN MinLength) {
  // Also rejects a null path, which measures 0. The loop below passes end-of-instance nodes, so
  // later instances are searched too.
  if (DevicePathSize(Path) == 0) return nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) == MESSAGING_DEVICE_PATH && DevicePathSubType(node) == SubType &&
        DevicePathNodeLength(node) >= MinLength) {
      return node;
    }
  }
  return nullptr;
}

}  // namespace

BOOLEAN DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  return MeasuredSize(Path, MaxSize) != 0 ? TRUE : FALSE;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) { return MeasuredSize(Path, 0); }

EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINTN size = DevicePathSize(Path);
  if (size == 0) return nullptr;
  return (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocCopy(size, Path);
}

// Second continues the last instance of First; it does not start a new one. A null side counts as
// empty, but a malformed side makes the result null.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) return Second == nullptr ? NewEmptyPath() : DevicePathDuplicate(Second);
  if (Second == nullptr) return DevicePathDuplicate(First);
  const UINTN first_size = DevicePathSize(First);
  const UINTN second_size = DevicePathSize(Second);
  if (first_size == 0 || second_size == 0) return nullptr;
  // First gives up its end node and Second keeps its own. Sizes 16 and 20 give 12 + 20 = 32 bytes.
  const UINTN first_body = first_size - END_DEVICE_PATH_LENGTH;
  UINT8 *block = (UINT8 *)PoolAlloc(first_body + second_size);
  if (block == nullptr) return nullptr;
  MemCopy(block, First, first_body);
  MemCopy(block + first_body, Second, second_size);
  return (EFI_DEVICE_PATH_PROTOCOL *)block;
}

// Wraps the node in a temporary one-node path so that DevicePathAppend does the validation and
// joining. With a null Path the result is that one node and an end node.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return Path == nullptr ? NewEmptyPath() : DevicePathDuplicate(Path);
  const UINTN node_length = DevicePathNodeLength(Node);
  if (node_length < END_DEVICE_PATH_LENGTH) return nullptr;
  UINT8 *single = (UINT8 *)PoolAlloc(node_length + END_DEVICE_PATH_LENGTH);
  if (single == nullptr) return nullptr;
  MemCopy(single, Node, node_length);
  SetDevicePathEndNode(EndNodeAt(single, node_length));
  EFI_DEVICE_PATH_PROTOCOL *result = DevicePathAppend(Path, (EFI_DEVICE_PATH_PROTOCOL *)single);
  // The result is a separate copy, so the temporary goes whether or not the append succeeded.
  PoolFree(single);
  return result;
}

// Unlike DevicePathAppend, both end nodes stay, so sizes 16 and 20 give 36 bytes.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendInstance(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (Path == nullptr) return DevicePathDuplicate(Instance);
  if (Instance == nullptr) return nullptr;
  const UINTN path_size = DevicePathSize(Path);
  const UINTN instance_size = DevicePathSize(Instance);
  if (path_size == 0 || instance_size == 0) return nullptr;
  UINT8 *block = (UINT8 *)PoolAlloc(path_size + instance_size);
  if (block == nullptr) return nullptr;
  MemCopy(block, Path, path_size);
  // The old final end node becomes a separator; left as it was, walkers would stop there and never
  // reach the new instance.
  EndNodeAt(block, path_size - END_DEVICE_PATH_LENGTH)->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  MemCopy(block + path_size, Instance, instance_size);
  return (EFI_DEVICE_PATH_PROTOCOL *)block;
}

// Hands out one instance per call as a complete path of its own. The cursor moves through the
// caller's original block and becomes null after the last instance, so the caller must keep the
// start pointer if it has to free that block.
EFI_DEVICE_PATH_PROTOCOL *DevicePathNextInstance(EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *Size) {
  if (Cursor == nullptr || *Cursor == nullptr) {
    if (Size != nullptr) *Size = 0;
    return nullptr;
  }
  if (DevicePathSize(*Cursor) == 0) return nullptr;
  const InstanceSpan span = InstanceAt(*Cursor);
  const UINTN copy_size = span.Length + END_DEVICE_PATH_LENGTH;
  UINT8 *copy = (UINT8 *)PoolAlloc(copy_size);
  // The cursor has not moved yet, so the same instance can be asked for again.
  if (copy == nullptr) {
    if (Size != nullptr) *Size = 0;
    return nullptr;
  }
  // Only the body is copied. The source may close it with an end-of-instance node, while the copy
  // needs an end of the entire path.
  MemCopy(copy, span.Start, span.Length);
  SetDevicePathEndNode(EndNodeAt(copy, span.Length));
  if (Size != nullptr) *Size = copy_size;
  *Cursor = (EFI_DEVICE_PATH_PROTOCOL *)InstanceAfter(span);
  return (EFI_DEVICE_PATH_PROTOCOL *)copy;
}

BOOLEAN DevicePathsEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  const UINTN size = DevicePathSize(A);
  // Null or malformed paths measure 0 and are equal to nothing, not even to each other.
  if (size == 0 || size != DevicePathSize(B)) return FALSE;
  return MemCompare(A, B, size) == 0 ? TRUE : FALSE;
}

// Null can mean a malformed MultiPath, no instance left or no memory; the caller cannot tell these
// apart.
EFI_DEVICE_PATH_PROTOCOL *RemoveMatchingInstances(const EFI_DEVICE_PATH_PROTOCOL *MultiPath,
                                                  const EFI_DEVICE_PATH_PROTOCOL *SinglePath) {
  if (DevicePathSize(MultiPath) == 0) return nullptr;
  const UINTN single_size = DevicePathSize(SinglePath);
  const UINTN single_body = single_size == 0 ? 0 : single_size - END_DEVICE_PATH_LENGTH;

  // Both passes must use this same test, or the block size would not fit what is copied. Only the
  // shorter length is compared, so a prefix in either direction matches: against a 12-byte single
  // body, a 30-byte instance is judged by its first 12 bytes.
  auto keep = [&](const InstanceSpan &span) -> BOOLEAN {
    // A null or malformed SinglePath matches nothing, so the result is a copy with every instance.
    if (single_size == 0) return TRUE;
    // With L = 0 (an empty instance or single path) nothing differs: dropped.
    const UINTN l = span.Length < single_body ? span.Length : single_body;
    return MemCompare(span.Start, SinglePath, l) != 0 ? TRUE : FALSE;
  };

  // Measure what stays, then build it: each kept instance with a 4-byte
  // end-of-instance node, the last one closed as the end of the entire path.
  UINTN result_size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *at = MultiPath; at != nullptr;) {
    const InstanceSpan span = InstanceAt(at);
    if (keep(span)) result_size += span.Length + END_DEVICE_PATH_LENGTH;
    at = InstanceAfter(span);
  }
  // Each kept instance adds at least 4 bytes, so 0 means that none stayed. Past this point
  // last_end is sure to be set.
  if (result_size == 0) return nullptr;

  UINT8 *block = (UINT8 *)PoolAlloc(result_size);
  if (block == nullptr) return nullptr;
  UINTN offset = 0;
  EFI_DEVICE_PATH_PROTOCOL *last_end = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *at = MultiPath; at != nullptr;) {
    const InstanceSpan span = InstanceAt(at);
    if (keep(span)) {
      MemCopy(block + offset, span.Start, span.Length);
      last_end = EndNodeAt(block, offset + span.Length);
      SetDevicePathEndNode(last_end);
      // Which instance is last is not known yet, so each is closed as a separator. Kept bodies of
      // 12 and 20 bytes put end nodes at offsets 12 and 36, and the one at 36 is changed after the
      // loop.
      last_end->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
      offset += span.Length + END_DEVICE_PATH_LENGTH;
    }
    at = InstanceAfter(span);
  }
  last_end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  return (EFI_DEVICE_PATH_PROTOCOL *)block;
}

BOOLEAN InstanceIsPresent(const EFI_DEVICE_PATH_PROTOCOL *MultiPath, const EFI_DEVICE_PATH_PROTOCOL *SinglePath) {
  const UINTN single_size = DevicePathSize(SinglePath);
  if (single_size == 0 || DevicePathSize(MultiPath) == 0) return FALSE;
  const UINTN single_body = single_size - END_DEVICE_PATH_LENGTH;
  for (const EFI_DEVICE_PATH_PROTOCOL *at = MultiPath; at != nullptr;) {
    const InstanceSpan span = InstanceAt(at);
    // The whole body must match here, whereas RemoveMatchingInstances accepts a prefix.
    if (span.Length == single_body && MemCompare(span.Start, SinglePath, single_body) == 0) return TRUE;
    at = InstanceAfter(span);
  }
  return FALSE;
}

BOOLEAN DevicePathHasUsbNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // A valid path has no node shorter than this minimum, so the subtype alone decides.
  return FindMessagingNode(Path, MSG_USB_DP, END_DEVICE_PATH_LENGTH) != nullptr ? TRUE : FALSE;
}

BOOLEAN DevicePathFindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const SATA_DEVICE_PATH **Node) {
  // The minimum length lets the caller read the whole structure; a shorter SATA node is passed
  // over and the search goes on. The result points into Path.
  const EFI_DEVICE_PATH_PROTOCOL *found = FindMessagingNode(Path, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH));
  if (found == nullptr) return FALSE;
  if (Node != nullptr) *Node = (const SATA_DEVICE_PATH *)found;
  return TRUE;
}

BOOLEAN DevicePathFindNvmeNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const NVME_NAMESPACE_DEVICE_PATH **Node) {
  const EFI_DEVICE_PATH_PROTOCOL *found =
      FindMessagingNode(Path, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH));
  if (found == nullptr) return FALSE;
  if (Node != nullptr) *Node = (const NVME_NAMESPACE_DEVICE_PATH *)found;
  return TRUE;
}

BOOLEAN IsBbsNodeOfDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 DeviceType) {
  if (Node == nullptr || DevicePathType(Node) != BBS_DEVICE_PATH || DevicePathSubType(Node) != BBS_BBS_DP) return FALSE;
  // The node must reach up to StatusFlag, which covers DeviceType; the fields after it are not
  // needed.
  if (DevicePathNodeLength(Node) < __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag)) return FALSE;
  // Nodes are packed without padding, so the 16-bit field may lie at an odd address.
  return ReadUnaligned16(Bytes(Node) + __builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType)) == DeviceType ? TRUE
                                                                                                          : FALSE;
}

EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  return ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(Handle, gEfiDevicePathProtocolGuid);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathForFile(EFI_HANDLE Handle, const CHAR16 *FileName) {
  if (FileName == nullptr) return nullptr;
  // The size includes the NUL: a name of 6 characters takes 14 bytes.
  const UINTN name_size = (WideStrLength(FileName) + 1) * sizeof(CHAR16);
  const UINTN node_length = SIZE_OF_FILEPATH_DEVICE_PATH + name_size;
  // A node's length field has 16 bits, so a longer name cannot be described.
  if (node_length > 0xFFFF) return nullptr;
  UINT8 *node = (UINT8 *)PoolAlloc(node_length);
  if (node == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *header = (EFI_DEVICE_PATH_PROTOCOL *)node;
  header->Type = MEDIA_DEVICE_PATH;
  header->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(header, (UINT16)node_length);
  MemCopy(node + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, name_size - sizeof(CHAR16));
  node[node_length - 2] = 0;
  node[node_length - 1] = 0;
  // A handle without a device path gives null here, and the result is then the file node alone
  // with its end node.
  EFI_DEVICE_PATH_PROTOCOL *result = DevicePathAppendNode(HandleDevicePath(Handle), header);
  PoolFree(node);
  return result;
}
