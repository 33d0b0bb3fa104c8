// Pool and page memory of the host platform.
//
// Every block is real memory, tracked with its size, memory type, the
// return address of the caller that asked for it and the owner tag a test or
// scenario set at the time. New blocks are filled with kAllocatedPoison,
// freed ones with kFreedPoison and held in quarantine for a while, so a read
// after free sees the pattern instead of another block's data (and, in an
// ASan build, is reported by ASan). Our driver's and the models' pool blocks
// are host heap memory; a program's are carved from pool pages of the
// machine's memory, so that what it sees repeats from run to run; pages
// (AllocatePages) are the machine's memory. Page blocks over 16 MiB (a
// loader's heap) are poisoned in their first and last MiB only and unmapped
// when freed, so that what a program never touches costs the host nothing.
// What is still allocated when a boot ends normally is reported as a leak,
// except blocks marked resident.
#ifndef AMTBOOT_HOSTSIM_CORE_POOL_H
#define AMTBOOT_HOSTSIM_CORE_POOL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostsim/core/platform.h"

namespace hostsim {

class Node;
struct BuildContext;

const char *MemoryTypeName(UINT32 type);

class Pool : public Component {
 public:
  static constexpr uint8_t kAllocatedPoison = 0xA5;
  static constexpr uint8_t kFreedPoison = 0xDF;
  static constexpr size_t kPageSize = 4096;
  // No single block may exceed 1 GiB, half of the smallest machine.
  static constexpr size_t kMaxPoolBytes = size_t{1} << 30;
  // The machine's memory: 2 GiB below 4 GiB laid out as the map below
  // shows, and what a larger machine has beyond that as conventional memory
  // from 4 GiB up. 2 GiB is the default and the least; it holds what GRUB,
  // shim and Linux's EFI stub ask for.
  static constexpr uint64_t kLowMachineBytes = uint64_t{2} << 30;
  void SetMemorySize(uint64_t bytes) { memory_bytes_ = bytes; }
  uint64_t MemorySize() const { return memory_bytes_; }

  explicit Pool(Platform &platform);
  ~Pool() override;
  void Finish(bool ended_by_reset) override;

  // The same rules as AllocatePool/FreePool, for models and for the
  // services that hand out pool buffers on a caller's behalf (the block is
  // charged to `caller`).
  //   Allocate: EFI_SUCCESS; EFI_INVALID_PARAMETER for a null `out` or a
  //   memory type a pool may not have; EFI_OUT_OF_RESOURCES when injected.
  //   Free: EFI_SUCCESS; EFI_INVALID_PARAMETER (and a defect) for null, an
  //   unknown pointer or a block already freed. The bytes are never touched
  //   unless the block is live.
  EFI_STATUS Allocate(UINT32 type, size_t size, void **out, const void *caller);
  EFI_STATUS Free(void *buffer, const void *caller);

  // Pages are the modelled machine's EfiConventionalMemory, mapped at the
  // address the memory map shows them at: AllocateAnyPages and
  // AllocateMaxAddress take the highest free pages (below 4 GiB first, for
  // AllocateAnyPages), AllocateAddress the pages asked for. AllocateAddress of
  // pages that are not all free conventional memory in the memory map
  // (reserved, in use, or beyond the modelled memory) is EFI_NOT_FOUND, as is
  // an address the host cannot map, and AllocateMaxAddress with nothing free
  // below the limit. Only when the host holds every free range do
  // AllocateAnyPages come from the host heap (named "pages#N").
  EFI_STATUS AllocatePages(UINT32 how, UINT32 type, size_t pages, EFI_PHYSICAL_ADDRESS *memory,
                           const void *caller);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, size_t pages, const void *caller);
  // Memory for a loaded image of `bytes` (a multiple of the page size):
  // the highest free conventional pages below 4 GiB, mapped read-write,
  // owned by the caller (munmap). Null when none can be mapped. AddImage
  // then shows the range in the memory map as `type` (the image's code type)
  // until ForgetImage.
  void *MapImage(size_t bytes);
  void AddImage(const void *base, size_t bytes, UINT32 type);
  void ForgetImage(const void *base);
  // The key GetMemoryMap hands out now; every allocation and free changes it.
  UINTN MapKey() const { return map_key_; }
  // The modelled machine (MemorySize) with every live page block shown as its
  // memory type where it lies (splitting the conventional memory around it,
  // or as a range of its own above the modelled memory), ordered by address,
  // no two descriptors overlapping. Pool blocks grow the boot-services data
  // range.
  EFI_STATUS GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                          UINT32 *descriptor_version);
  struct MapRange {
    UINT32 type;
    UINT64 start;
    UINT64 pages;
    UINT64 attribute;
  };
  std::vector<MapRange> MemoryMap() const;

  // The tag recorded with every allocation from now on ("" for none).
  void SetOwner(std::string owner) { owner_ = std::move(owner); }
  const std::string &Owner() const { return owner_; }
  // Sets the owner tag for a scope and puts the previous one back.
  class OwnerScope {
   public:
    OwnerScope(Pool &pool, std::string owner) : pool_(pool), saved_(pool.Owner()) { pool.SetOwner(std::move(owner)); }
    ~OwnerScope() { pool_.SetOwner(saved_); }
    OwnerScope(const OwnerScope &) = delete;
    OwnerScope &operator=(const OwnerScope &) = delete;

   private:
    Pool &pool_;
    std::string saved_;
  };

  // Declares a live block (pool or pages) to stay allocated for the rest of
  // the boot; it is not a leak. False when `ptr` is not the start of a live
  // block.
  bool MarkResident(const void *ptr);

  // Calls `watch` once with the block's bytes when the live block that
  // starts at `block` is freed, before the pool poisons it: a model that
  // hands out a block on a caller's behalf checks with it what the caller
  // left in the block. False when `block` is not the start of a live block.
  using FreeWatch = std::function<void(const uint8_t *bytes, size_t size)>;
  bool WatchFree(const void *block, FreeWatch watch);

  // Makes the k-th pool allocation from now on fail with
  // EFI_OUT_OF_RESOURCES (k = 1: the next one). 0 cancels.
  void FailAllocation(uint64_t k);
  // Pool allocations asked for since the pool was made (those refused for
  // an argument a firmware rejects aside): the ordinals FailAllocation counts.
  uint64_t AllocationAttempts() const { return attempts_; }

  struct PoolStats {
    size_t live_blocks = 0;
    size_t live_bytes = 0;
    uint64_t total_allocations = 0;  // successful pool allocations this boot
    uint64_t failed_allocations = 0;  // refused or injected failures
    uint64_t frees = 0;
  };
  PoolStats Stats() const { return stats_; }

  struct BlockInfo {
    const void *address;
    size_t size;
    UINT32 type;
    const void *caller;
    std::string owner;
    bool resident;
    bool pages;
    uint64_t serial;  // allocation order
    std::string program;  // the program that asked for it (Platform::ProgramOf), "" for none
    std::string program_caller;  // and where in it (DescribeCaller then: the program may be gone at the end)
  };
  bool IsLive(const void *ptr) const;
  // When `ptr` points into a live block: true, with the bytes from `ptr` to
  // the block's end.
  bool BytesAvailableAt(const void *ptr, size_t *available) const;
  // Null when `ptr` is not the start of a live block.
  const BlockInfo *Block(const void *ptr) const;
  std::vector<BlockInfo> LiveBlocks() const;

  // Who asked for memory, as the trace names it: the image RVA of a loaded
  // image's code, or the function (or the offset in the host binary) of
  // code linked into the host; never a host address.
  static std::string DescribeCaller(const void *caller, const std::string &owner);
  // The name the trace gives memory the pool handed out this boot, stable
  // from run to run: "pool#41" for the 41st block of the boot, "pages#7"
  // for pages from the host heap, "+0x10" after it for an address inside,
  // " (freed)" for a block given back. Pages at an address of the modelled
  // machine are that address. Empty for memory the pool never handed out.
  std::string NameOf(const void *ptr) const;
  // NameOf, or for any other address what it is without its value (a host
  // address differs from run to run): "null", "image RVA 0x1234", a place
  // in the host binary ("amtboot-sim+0x2531fd1"), "memory outside the pool".
  std::string DescribeAddress(const void *ptr) const;
  // Gives every quarantined block back to the host heap at once (a fuzz
  // target that runs many inputs on one platform does so after each input,
  // so that an input leaves the heap as it found it).
  void ReleaseQuarantine();

 private:
  struct Freed {
    void *base;
    size_t bytes;   // bytes of host memory behind the block
    bool pages;
    bool mapped;    // from mmap rather than the heap
  };
  struct FreedRecord {
    size_t size;
    UINT32 type;
    const void *caller;
    std::string owner;
    uint64_t freed_at_us;
    uint64_t serial;
    bool pages;
  };

  static bool PoolTypeAllowed(UINT32 type);
  void Quarantine(Freed freed);
  void Release(const Freed &freed);
  EFI_STATUS FreeBlock(void *ptr, bool pages, size_t pages_given, const void *caller, const char *service);
  // True when [start, start + bytes) lies in one free conventional range.
  bool IsFreeConventional(UINT64 start, UINT64 bytes) const;
  // The highest free conventional pages of `bytes` wholly at or below
  // `limit`, mapped; null when none can be.
  void *MapHighest(size_t bytes, UINT64 limit);
  static constexpr UINT64 kFourGiB = UINT64{1} << 32;
  struct ImageRange {
    size_t size;
    UINT32 type;
  };
  std::map<const void *, ImageRange> images_;
  // Pool pages of the machine's memory that programs' pool blocks are carved
  // from, one open chunk per memory type; a chunk goes when its last block
  // has left the quarantine (the open one starts over instead).
  static constexpr size_t kPoolChunkBytes = 64u << 10;
  struct PoolChunk {
    size_t bytes;
    UINT32 type;
    size_t used;   // bytes carved so far
    size_t live;   // blocks carved and not yet released
  };
  std::map<const void *, PoolChunk> chunks_;
  std::map<UINT32, const void *> open_chunks_;
  // A block of a program's pool in a chunk; null when no chunk can be mapped.
  void *CarveProgramBlock(UINT32 type, size_t size);
  // False when `block` lies in no chunk.
  bool ReleaseProgramBlock(const void *block);
  std::map<const void *, PoolChunk>::iterator ChunkOf(const void *block);
  bool InChunk(const void *block) { return ChunkOf(block) != chunks_.end(); }
  size_t carved_bytes_ = 0;  // of live_bytes, those of programs' blocks in chunks
  void DropChunk(const void *base);
  // Maps [start, start + bytes) at that address; null when the host refuses.
  // Freed page blocks held in quarantine there are given back first.
  void *MapAt(UINT64 start, size_t bytes);

  // The record of a new live block, and of a block just freed, in a node of
  // the map that an earlier block left: a pool call then makes one host
  // allocation (the block) rather than three.
  // `program`: the program that asked for it (Platform::ProgramOf of its
  // caller), if any, which the block is charged to.
  void RecordLive(void *base, BlockInfo info, std::optional<std::string> program);
  void RecordFreed(void *base, FreedRecord record);
  void ForgetFreed(const void *base);

  std::string owner_;
  std::map<const void *, BlockInfo> live_;
  std::map<const void *, bool> mapped_;  // page blocks that came from mmap
  std::unordered_map<const void *, FreedRecord> freed_;
  std::unordered_map<const void *, FreeWatch> free_watches_;
  std::vector<std::map<const void *, BlockInfo>::node_type> spare_live_;
  std::vector<std::unordered_map<const void *, FreedRecord>::node_type> spare_freed_;
  std::deque<Freed> quarantine_;
  size_t quarantine_bytes_ = 0;
  PoolStats stats_;
  uint64_t fail_at_ = 0;  // allocation ordinal that fails, 0 = none
  uint64_t attempts_ = 0;
  uint64_t serial_ = 0;
  size_t page_bytes_ = 0;  // of live_bytes, those in page blocks
  UINTN map_key_ = 1;
  uint64_t memory_bytes_ = kLowMachineBytes;
};

// Scenario member "memory_size_mib": the machine's memory in MiB (2048, the
// default, up to 1048576).
void ConfigureMemorySize(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
