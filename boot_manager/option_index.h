// A hash index over the records of an option array, built once per refresh
// so that looking an option up costs about as much as one comparison
// instead of a walk over every record.
//
// The index only narrows the search: for a key it gives the records whose
// key is the same, in ascending record order, and the caller compares each
// candidate in full as it would without the index (keys may collide). The
// first candidate that passes is therefore the first match in array order,
// the answer a walk over the array gives. Without memory for the index every
// record is a candidate: the answers stay the same, only slower.
//
// Keys are 64-bit FNV-1a hashes of bytes: of a whole device path
// (PathKey), of one node (NodeKey), of a path's last node (LastNodeKey), of
// a buffer such as an option's optional data (BytesKey).
#ifndef AMTBOOT_BOOT_MANAGER_OPTION_INDEX_H
#define AMTBOOT_BOOT_MANAGER_OPTION_INDEX_H

#include "platform/device_path.h"
#include "platform/efi_types.h"
#include "support/pool.h"
#include "support/pool_ptr.h"

// The bytes of a valid Path (end node included); 0 for a null or invalid one.
UINT64 PathKey(const EFI_DEVICE_PATH_PROTOCOL *Path);
// The bytes of one node, its length as its header gives it.
UINT64 NodeKey(const EFI_DEVICE_PATH_PROTOCOL *Node);
// NodeKey of the last node of a valid Path before its first end node (of
// either kind); 0 for a path without such a node, a null or an invalid one.
UINT64 LastNodeKey(const EFI_DEVICE_PATH_PROTOCOL *Path);
// The Size bytes at Data; a null Data counts as no bytes, so that buffers
// BuffersEqual finds equal have equal keys.
UINT64 BytesKey(const VOID *Data, UINTN Size);

class OptionIndex {
 public:
  OptionIndex() = default;
  OptionIndex(const OptionIndex &) = delete;
  OptionIndex &operator=(const OptionIndex &) = delete;

  // Indexes Count records; KeyOf(i) is the key of record i.
  template <class KeyOf>
  VOID Build(UINTN Count, KeyOf Key) {
    count_ = Count;
    mask_ = 0;
    heads_.Reset();
    links_.Reset();
    keys_.Reset();
    if (Count == 0 || Count >= 0xFFFFFFFFu) return;
    UINTN buckets = 1;
    while (buckets < 2 * Count) buckets <<= 1;
    heads_.Reset((UINT32 *)PoolAllocZeroed(buckets * sizeof(UINT32)));
    links_.Reset((UINT32 *)PoolAlloc(Count * sizeof(UINT32)));
    keys_.Reset((UINT64 *)PoolAlloc(Count * sizeof(UINT64)));
    if (!heads_ || !links_ || !keys_) return;  // every record a candidate
    mask_ = buckets - 1;
    // From the last record down, each in front of its bucket's chain: the
    // chains run in ascending record order.
    for (UINTN i = Count; i-- > 0;) {
      const UINT64 key = Key(i);
      keys_[i] = key;
      UINT32 &head = heads_[Bucket(key)];
      links_[i] = head;
      head = (UINT32)(i + 1);
    }
  }

  // The first candidate for Key, or End().
  UINTN First(UINT64 Key) const {
    if (mask_ == 0) return 0;
    return Walk(heads_[Bucket(Key)], Key);
  }
  // The candidate for Key after Index (a candidate), or End().
  UINTN Next(UINTN Index, UINT64 Key) const {
    if (mask_ == 0) return Index + 1;
    return Walk(links_[Index], Key);
  }
  UINTN End() const { return count_; }

 private:
  UINTN Bucket(UINT64 Key) const { return (UINTN)(Key ^ (Key >> 29)) & mask_; }
  UINTN Walk(UINT32 Link, UINT64 Key) const {
    while (Link != 0 && keys_[Link - 1] != Key) Link = links_[Link - 1];
    return Link != 0 ? Link - 1 : count_;
  }

  UINTN count_ = 0;
  UINTN mask_ = 0;  // 0: no index, every record is a candidate
  PoolPtr<UINT32> heads_;  // per bucket: 1 + the first record of its chain, 0 for none
  PoolPtr<UINT32> links_;  // per record: 1 + the next record of its chain, 0 at the end
  PoolPtr<UINT64> keys_;
};

#endif
