#include "hostsim/core/pool.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "hostsim/config/build_context.h"
#include "hostsim/core/events.h"
#include "hostsim/core/firmware_memory.h"
#include "hostsim/pe/image_calls.h"
#include "hostsim/pe/pe_loader.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/core/service_rules.h"
#include "hostsim/text/text_encoding.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define HOSTSIM_ASAN 1
#endif
#endif

namespace hostsim {

namespace {

// Freed blocks stay poisoned and unreusable until the quarantine holds more
// than this; then the oldest go back to the host heap.
constexpr size_t kQuarantineMaxBlocks = 8192;
constexpr size_t kQuarantineMaxBytes = 64u << 20;
// Page blocks of the machine's memory larger than this (the heaps loaders
// take: GRUB asks for 500 MB and uses a fraction) are poisoned only in their
// first and last MiB, so that pages a program never touches cost the host
// nothing; freed, they are unmapped at once, so that a later access faults.
constexpr size_t kFullyPoisonedPageBytes = 16u << 20;
constexpr size_t kPoisonedEndBytes = 1u << 20;

// Pool types from the OEM and OS ranges are allowed as firmware allows them.
constexpr UINT32 kOemTypeFirst = 0x70000000u;

// The pattern is written before the sanitizer poisons the range, as the write would itself be
// reported afterwards. Without the sanitizer the pattern is what shows a read after free.
void PoisonFreed(void *base, size_t bytes) {
  std::memset(base, Pool::kFreedPoison, bytes);
#ifdef HOSTSIM_ASAN
  ASAN_POISON_MEMORY_REGION(base, bytes);
#endif
}

void Unpoison(void *base, size_t bytes) {
#ifdef HOSTSIM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(base, bytes);
#else
  (void)base;
  (void)bytes;
#endif
}

Pool &ThePool() { return Platform::Current().Get<Pool>(); }

// The return address is taken here, in the function the driver called; one call deeper it would
// point into this function. The other allocating and freeing services do the same.
EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  CheckServiceCall(Service::AllocatePool);
  return ThePool().Allocate(RawEnum(PoolType), Size, Buffer, __builtin_return_address(0));
}

EFI_STATUS EFIAPI FreePoolService(VOID *Buffer) {
  CheckServiceCall(Service::FreePool);
  return ThePool().Free(Buffer, __builtin_return_address(0));
}

EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory) {
  CheckServiceCall(Service::AllocatePages);
  return ThePool().AllocatePages(RawEnum(Type), RawEnum(MemoryType), Pages, Memory, __builtin_return_address(0));
}

EFI_STATUS EFIAPI FreePagesService(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  CheckServiceCall(Service::FreePages);
  return ThePool().FreePages(Memory, Pages, __builtin_return_address(0));
}

EFI_STATUS EFIAPI GetMemoryMapService(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  CheckServiceCall(Service::GetMemoryMap);
  return ThePool().GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

}  // namespace

const char *MemoryTypeName(UINT32 type) {
  static const char *const kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode", "EfiBootServicesData",
      "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
      "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace", "EfiPalCode",
      "EfiPersistentMemory"};
  // The table is indexed by the memory type value, so its order must follow the enumeration. The
  // range tests run from the top down: 0x80000000 stops at the second test, 0x70000001 at the
  // third, and 0x20 falls through to "invalid".
  if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
  if (type >= 0x80000000u) return "OS-defined";
  if (type >= kOemTypeFirst) return "OEM-defined";
  return "invalid";
}

Pool::Pool(Platform &platform) : Component(platform) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  bs->AllocatePool = &AllocatePoolService;
  bs->FreePool = &FreePoolService;
  bs->AllocatePages = &AllocatePagesService;
  bs->FreePages = &FreePagesService;
  bs->GetMemoryMap = &GetMemoryMapService;
}

Pool::~Pool() {
  for (auto &[ptr, block] : live_) {
    void *base = const_cast<void *>(ptr);
    size_t bytes = block.pages ? block.size : std::max<size_t>(block.size, 1);
    if (block.pages) ForgetAllocatedCode(ptr);
    Release(Freed{base, bytes, block.pages, mapped_.count(ptr) != 0});
  }
  for (const Freed &f : quarantine_) Release(f);
  while (!chunks_.empty()) DropChunk(chunks_.begin()->first);
}

namespace {
// Where an address in the host binary or a library lies: the function when
// the binary exports its symbols, else the offset in the binary for
// addr2line. Empty for memory no object maps (the heap, the stack).
std::string HostObjectName(const void *address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return {};
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    int status = -1;
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name + "+" + HexLower(at - reinterpret_cast<uintptr_t>(info.dli_saddr));
  }
  if (info.dli_fname != nullptr && info.dli_fbase != nullptr) {
    std::string file = info.dli_fname;
    return file.substr(file.find_last_of('/') + 1) + "+" + HexLower(at - reinterpret_cast<uintptr_t>(info.dli_fbase));
  }
  return {};
}

std::string ImageOffsetName(const void *address) {
  const std::optional<ImageCode> code =
      address != nullptr ? ImageCodeAt(reinterpret_cast<uintptr_t>(address)) : std::nullopt;
  if (!code) return {};
  const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - code->begin;
  // Code pages an image allocated lie anywhere: their offset says where.
  return (code->allocated ? "image code pages +" : "image RVA ") + HexLower(offset);
}
}  // namespace

std::string Pool::DescribeCaller(const void *caller, const std::string &owner) {
  std::string text = "the platform";
  if (caller != nullptr) {
    // Code of a loaded image: the RVA, for a look-up in the image's map.
    text = ImageOffsetName(caller);
    if (text.empty()) text = HostObjectName(caller);
    if (text.empty()) text = "code outside the host binary and the loaded images";
  }
  if (!owner.empty()) text += " (owner \"" + owner + "\")";
  return text;
}

namespace {
std::string BlockName(bool pages, uint64_t serial) { return (pages ? "pages#" : "pool#") + std::to_string(serial); }
}  // namespace

std::string Pool::NameOf(const void *ptr) const {
  if (ptr == nullptr) return {};
  if (mapped_.count(ptr) != 0) return HexLower(reinterpret_cast<uintptr_t>(ptr));
  auto it = live_.upper_bound(ptr);
  if (it != live_.begin()) {
    --it;
    const BlockInfo &block = it->second;
    const auto offset = reinterpret_cast<uintptr_t>(ptr) - reinterpret_cast<uintptr_t>(it->first);
    if (offset == 0 || offset < block.size) {
      if (mapped_.count(it->first) != 0) return HexLower(reinterpret_cast<uintptr_t>(ptr));
      return BlockName(block.pages, block.serial) + (offset == 0 ? "" : "+" + HexLower(offset));
    }
  }
  if (auto freed = freed_.find(ptr); freed != freed_.end())
    return BlockName(freed->second.pages, freed->second.serial) + " (freed)";
  return {};
}

std::string Pool::DescribeAddress(const void *ptr) const {
  if (ptr == nullptr) return "null";
  if (std::string name = NameOf(ptr); !name.empty()) return name;
  if (std::string name = ImageOffsetName(ptr); !name.empty()) return name;
  if (std::string name = HostObjectName(ptr); !name.empty()) return name;
  return "memory outside the pool";
}

// Used for pool and page requests alike. Types from EfiMaxMemoryType up to just below 0x70000000
// are refused; so are conventional and persistent memory, though they lie below that limit.
bool Pool::PoolTypeAllowed(UINT32 type) {
  if (type >= kOemTypeFirst) return true;
  if (type >= EfiMaxMemoryType) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory;
}

EFI_STATUS Pool::Allocate(UINT32 type, size_t size, void **out, const void *caller) {
  if (out == nullptr) {
    ++stats_.failed_allocations;
    platform_.ReportDefect(DefectKind::InvalidArgument, "AllocatePool with a null buffer pointer");
    return EFI_INVALID_PARAMETER;
  }
  if (!PoolTypeAllowed(type)) {
    ++stats_.failed_allocations;
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           "AllocatePool of memory type " + HexLower(type) + " (" + MemoryTypeName(type) + ")");
    return EFI_INVALID_PARAMETER;
  }
  ++attempts_;
  if (size > kMaxPoolBytes) {
    // More than the machine has: firmware says so rather than trying.
    ++stats_.failed_allocations;
    platform_.GetTrace().Add("pool", "AllocatePool " + std::to_string(size) + " bytes -> EFI_OUT_OF_RESOURCES",
                             {{"op", "allocate"}, {"size", size}});
    return EFI_OUT_OF_RESOURCES;
  }
  if (fail_at_ != 0 && attempts_ == fail_at_) {
    fail_at_ = 0;
    ++stats_.failed_allocations;
    platform_.GetTrace().Add("pool", "AllocatePool " + std::to_string(size) + " bytes -> EFI_OUT_OF_RESOURCES (injected)",
                             {{"op", "allocate"}, {"size", size}, {"injected", true}});
    return EFI_OUT_OF_RESOURCES;
  }
  // A program's pool lies in the machine's memory, in pool pages of its
  // type (it may hand the address on: Linux's stub mixes it into the
  // random value it places its kernel by); the rest is host heap memory, which
  // AddressSanitizer guards. Both align to 16, more than the 8 bytes
  // firmware promises.
  std::optional<std::string> program = platform_.ProgramOf(caller);
  void *base = program ? CarveProgramBlock(type, size) : nullptr;
  if (base != nullptr) carved_bytes_ += size;
  if (base == nullptr) base = std::malloc(std::max<size_t>(size, 1));
  if (base == nullptr) {
    ++stats_.failed_allocations;
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(base, kAllocatedPoison, std::max<size_t>(size, 1));
  ForgetFreed(base);
  RecordLive(base, BlockInfo{base, size, type, caller, owner_, false, false, ++serial_}, std::move(program));
  ++stats_.live_blocks;
  stats_.live_bytes += size;
  ++stats_.total_allocations;
  ++map_key_;
  *out = base;
  if (platform_.GetTrace().Records("pool"))
    platform_.GetTrace().Add("pool",
                           "AllocatePool " + std::to_string(size) + " bytes " + MemoryTypeName(type) + " -> " +
                               BlockName(false, serial_) + " by " + DescribeCaller(caller, owner_),
                           {{"op", "allocate"}, {"size", size}, {"type", type}, {"block", BlockName(false, serial_)},
                            {"owner", owner_}});
  return EFI_SUCCESS;
}

// The address must be the exact start of a live block. A second watch on the same block replaces
// the first, and the watch is used up by the free that triggers it.
bool Pool::WatchFree(const void *block, FreeWatch watch) {
  if (live_.find(block) == live_.end()) return false;
  free_watches_[block] = std::move(watch);
  return true;
}

EFI_STATUS Pool::Free(void *buffer, const void *caller) { return FreeBlock(buffer, false, 0, caller, "FreePool"); }

EFI_STATUS Pool::FreeBlock(void *ptr, bool pages, size_t pages_given, const void *caller, const char *service) {
  auto who = [&] { return DescribeCaller(caller, owner_); };
  auto what = [&] { return DescribeAddress(ptr); };
  if (ptr == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string(service) + " of a null pointer by " + who());
    return EFI_INVALID_PARAMETER;
  }
  auto it = live_.find(ptr);
  if (it == live_.end() || it->second.pages != pages) {
    auto freed = freed_.find(ptr);
    if (freed != freed_.end()) {
      const FreedRecord &r = freed->second;
      platform_.ReportDefect(DefectKind::DoubleFree,
                             std::string(service) + " of " + what() + " by " + who() + ": the block (" + std::to_string(r.size) + " bytes of " +
                                 MemoryTypeName(r.type) + ", allocated by " + DescribeCaller(r.caller, r.owner) +
                                 ") was already freed at " + std::to_string(r.freed_at_us) + " us");
    } else {
      std::string why = it != live_.end() ? (pages ? " (a pool block, not pages)" : " (pages, not a pool block)")
                                          : " (never allocated)";
      platform_.ReportDefect(DefectKind::UnknownPointer, std::string(service) + " of " + what() + " by " + who() + why);
    }
    return pages ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }
  BlockInfo block = it->second;
  if (pages && pages_given * kPageSize != block.size) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           std::string(service) + " of " + what() + " with " +
                               std::to_string(pages_given) + " pages; " + std::to_string(block.size / kPageSize) +
                               " were allocated");
    return EFI_NOT_FOUND;
  }
  spare_live_.push_back(live_.extract(it));
  if (pages) ForgetAllocatedCode(ptr);
  bool mapped = false;
  if (auto m = mapped_.find(ptr); m != mapped_.end()) {
    mapped = true;
    mapped_.erase(m);
  }
  --stats_.live_blocks;
  stats_.live_bytes -= block.size;
  if (pages) page_bytes_ -= block.size;
  if (!pages && InChunk(ptr)) carved_bytes_ -= block.size;
  ++stats_.frees;
  ++map_key_;
  RecordFreed(ptr, FreedRecord{block.size, block.type, block.caller, block.owner, platform_.GetClock().NowUs(),
                               block.serial, block.pages});
  if (platform_.GetTrace().Records("pool")) {
    const std::string name = mapped ? HexLower(reinterpret_cast<uintptr_t>(ptr)) : BlockName(block.pages, block.serial);
    platform_.GetTrace().Add("pool", std::string(service) + " " + name + " (" + std::to_string(block.size) + " bytes) by " + who(),
                             {{"op", "free"}, {"size", block.size}, {"block", name}});
  }
  if (auto watch = free_watches_.find(ptr); watch != free_watches_.end()) {
    FreeWatch fn = std::move(watch->second);
    free_watches_.erase(watch);
    fn(static_cast<const uint8_t *>(ptr), block.size);
  }
  size_t bytes = pages ? block.size : std::max<size_t>(block.size, 1);
  if (mapped && bytes > kFullyPoisonedPageBytes) {
    Release(Freed{ptr, bytes, pages, mapped});
    return EFI_SUCCESS;
  }
  PoisonFreed(ptr, bytes);
  Quarantine(Freed{ptr, bytes, pages, mapped});
  return EFI_SUCCESS;
}

namespace {

// Records `value` under `key` in `map`, in a spare node when there is one.
template <class Map>
void InsertReusing(Map &map, std::vector<typename Map::node_type> &spare, const void *key,
                   typename Map::mapped_type value) {
  // The key must not be in the map yet: the spare-node path uses insert, which keeps an existing
  // entry, while operator[] would overwrite it. Reusing nodes spares the host heap an allocation
  // per record.
  if (spare.empty()) {
    map[key] = std::move(value);
    return;
  }
  auto node = std::move(spare.back());
  spare.pop_back();
  node.key() = key;
  node.mapped() = std::move(value);
  map.insert(std::move(node));
}

}  // namespace

void Pool::RecordLive(void *base, BlockInfo info, std::optional<std::string> program) {
  if (program) {
    info.program = std::move(*program);
    info.program_caller = DescribeCaller(info.caller, info.owner);
  }
  InsertReusing(live_, spare_live_, base, std::move(info));
}

void Pool::RecordFreed(void *base, FreedRecord record) { InsertReusing(freed_, spare_freed_, base, std::move(record)); }

void Pool::ForgetFreed(const void *base) {
  if (auto node = freed_.extract(base)) spare_freed_.push_back(std::move(node));
}

void Pool::Quarantine(Freed freed) {
  quarantine_.push_back(freed);
  quarantine_bytes_ += freed.bytes;
  // Either limit starts the eviction, oldest first. The block just added is not exempt: one of 70
  // MiB would exceed the 64 MiB limit alone, so everything before it and then the block itself
  // would be released, and the loop would end at 0 bytes.
  while (quarantine_.size() > kQuarantineMaxBlocks || quarantine_bytes_ > kQuarantineMaxBytes) {
    Freed oldest = quarantine_.front();
    quarantine_.pop_front();
    quarantine_bytes_ -= oldest.bytes;
    // Once the host may reuse the memory a second free can no longer be told
    // from a free of a new block; it is then just an unknown pointer.
    ForgetFreed(oldest.base);
    Release(oldest);
  }
}

void Pool::ReleaseQuarantine() {
  for (const Freed &f : quarantine_) {
    ForgetFreed(f.base);
    Release(f);
  }
  quarantine_.clear();
  quarantine_bytes_ = 0;
}

void Pool::Release(const Freed &freed) {
  Unpoison(freed.base, freed.bytes);
  if (freed.mapped) {
    munmap(freed.base, freed.bytes);
  } else if (!freed.pages && ReleaseProgramBlock(freed.base)) {
    // back in its pool pages
  } else {
    std::free(freed.base);
  }
}

void *Pool::CarveProgramBlock(UINT32 type, size_t size) {
  const size_t need = (std::max<size_t>(size, 1) + 15) & ~size_t{15};
  if (auto open = open_chunks_.find(type); open != open_chunks_.end()) {
    PoolChunk &chunk = chunks_.at(open->second);
    if (chunk.used + need <= chunk.bytes) {
      void *block = static_cast<uint8_t *>(const_cast<void *>(open->second)) + chunk.used;
      chunk.used += need;
      ++chunk.live;
      return block;
    }
  }
  const size_t bytes = (std::max(need, kPoolChunkBytes) + kPageSize - 1) & ~(kPageSize - 1);
  void *base = MapHighest(bytes, kFourGiB - 1);
  if (base == nullptr) return nullptr;
  chunks_[base] = PoolChunk{bytes, type, need, 1};
  // The chunk before it, once empty, goes when its last block does.
  if (auto open = open_chunks_.find(type); open != open_chunks_.end() && chunks_.at(open->second).live == 0)
    DropChunk(open->second);
  open_chunks_[type] = base;
  ++map_key_;
  return base;
}

std::map<const void *, Pool::PoolChunk>::iterator Pool::ChunkOf(const void *block) {
  auto it = chunks_.upper_bound(block);
  if (it == chunks_.begin()) return chunks_.end();
  --it;
  const auto *base = static_cast<const uint8_t *>(it->first);
  return static_cast<const uint8_t *>(block) < base + it->second.bytes ? it : chunks_.end();
}

bool Pool::ReleaseProgramBlock(const void *block) {
  auto it = ChunkOf(block);
  if (it == chunks_.end()) return false;
  PoolChunk &chunk = it->second;
  if (--chunk.live == 0) {
    auto open = open_chunks_.find(chunk.type);
    if (open != open_chunks_.end() && open->second == it->first) {
      chunk.used = 0;  // the open chunk starts over
    } else {
      DropChunk(it->first);
    }
  }
  return true;
}

void Pool::DropChunk(const void *base) {
  auto it = chunks_.find(base);
  if (it == chunks_.end()) return;
  if (auto open = open_chunks_.find(it->second.type); open != open_chunks_.end() && open->second == base)
    open_chunks_.erase(open);
  munmap(const_cast<void *>(base), it->second.bytes);
  chunks_.erase(it);
  ++map_key_;
}

EFI_STATUS Pool::AllocatePages(UINT32 how, UINT32 type, size_t pages, EFI_PHYSICAL_ADDRESS *memory,
                               const void *caller) {
  if (memory == nullptr || how >= MaxAllocateType || !PoolTypeAllowed(type)) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "AllocatePages with allocate type " + std::to_string(how) +
                                                            ", memory type " + HexLower(type) +
                                                            (memory == nullptr ? ", null address pointer" : ""));
    return EFI_INVALID_PARAMETER;
  }
  if (pages == 0 || pages > kMaxPoolBytes / kPageSize) return pages == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  const size_t bytes = pages * kPageSize;
  void *base = nullptr;
  bool mapped = false;
  auto not_found = [&](const std::string &why) {
    if (platform_.GetTrace().Records("pool"))
      platform_.GetTrace().Add("pool",
                               "AllocatePages " + std::to_string(pages) + " pages " + MemoryTypeName(type) + " at " +
                                   HexLower(*memory) + " -> EFI_NOT_FOUND (" + why + ")",
                               {{"op", "allocate-pages"}, {"pages", pages}, {"type", type}, {"address", *memory}});
    return EFI_NOT_FOUND;
  };
  if (how == AllocateAddress) {
    if (*memory % kPageSize != 0) return not_found("not page aligned");
    if (!IsFreeConventional(*memory, bytes)) return not_found("not free conventional memory");
    base = MapAt(*memory, bytes);
    if (base == nullptr) return not_found("the host cannot map it");
    mapped = true;
  } else {
    // Top down, as firmware hands out pages: below 4 GiB first, then above
    // (AllocateAnyPages); below the limit (AllocateMaxAddress).
    const UINT64 limit = how == AllocateMaxAddress ? *memory : kFourGiB - 1;
    base = MapHighest(bytes, limit);
    if (base == nullptr && how == AllocateAnyPages) base = MapHighest(bytes, ~UINT64{0});
    if (base == nullptr && how == AllocateMaxAddress) return not_found("nothing free below the limit");
    mapped = base != nullptr;
    // The host holds every free range (or the machine's memory is used
    // up): host memory, as a range of its own above the modelled memory.
    if (base == nullptr) base = std::aligned_alloc(kPageSize, bytes);
  }
  if (base == nullptr) return EFI_OUT_OF_RESOURCES;
  if (mapped && bytes > kFullyPoisonedPageBytes) {
    std::memset(base, kAllocatedPoison, kPoisonedEndBytes);
    std::memset(static_cast<uint8_t *>(base) + bytes - kPoisonedEndBytes, kAllocatedPoison, kPoisonedEndBytes);
  } else {
    std::memset(base, kAllocatedPoison, bytes);
  }
  ForgetFreed(base);
  RecordLive(base, BlockInfo{base, bytes, type, caller, owner_, false, true, ++serial_}, platform_.ProgramOf(caller));
  if (mapped) mapped_[base] = true;
  // Code pages an image allocates for itself are code it may run.
  if (type == EfiLoaderCode || type == EfiBootServicesCode || type == EfiRuntimeServicesCode) {
    if (const LoadedPe *owner = caller != nullptr ? ImageAt(reinterpret_cast<uintptr_t>(caller)) : nullptr)
      AddAllocatedCode(owner, static_cast<uint8_t *>(base), bytes);
  }
  ++stats_.live_blocks;
  stats_.live_bytes += bytes;
  page_bytes_ += bytes;
  ++map_key_;
  *memory = reinterpret_cast<uintptr_t>(base);
  // Pages at an address of the modelled machine are that address; pages
  // from the host heap get a name.
  const std::string name = mapped ? HexLower(*memory) : BlockName(true, serial_);
  platform_.GetTrace().Add("pool",
                           "AllocatePages " + std::to_string(pages) + " pages " + MemoryTypeName(type) + " -> " + name +
                               " by " + DescribeCaller(caller, owner_),
                           {{"op", "allocate-pages"}, {"pages", pages}, {"type", type}, {"block", name}});
  return EFI_SUCCESS;
}

bool Pool::IsFreeConventional(UINT64 start, UINT64 bytes) const {
  // A sum that wraps past 2^64 would come out small and could pass the end test below, so it is
  // refused first. The run must then fit in one range; two adjacent conventional ranges are not
  // joined.
  if (start + bytes < start) return false;
  for (const MapRange &r : MemoryMap()) {
    if (r.type == EfiConventionalMemory && start >= r.start && start + bytes <= r.start + r.pages * kPageSize)
      return true;
  }
  return false;
}

void *Pool::MapHighest(size_t bytes, UINT64 limit) {
  const std::vector<MapRange> map = MemoryMap();
  for (auto r = map.rbegin(); r != map.rend(); ++r) {
    if (r->type != EfiConventionalMemory || r->start > limit) continue;
    const UINT64 r_end = r->start + r->pages * kPageSize;
    const UINT64 end = (limit >= r_end - 1 ? r_end : limit + 1) & ~UINT64{kPageSize - 1};
    // A few tries from the top of the range, in case the host uses some of it.
    for (UINT64 top = end, tries = 0; top >= r->start + bytes && tries < 16; top -= bytes, ++tries) {
      if (void *base = MapAt(top - bytes, bytes)) return base;
    }
  }
  return nullptr;
}

void *Pool::MapImage(size_t bytes) {
  if (bytes == 0 || bytes % kPageSize != 0) return nullptr;
  return MapHighest(bytes, kFourGiB - 1);
}

void Pool::AddImage(const void *base, size_t bytes, UINT32 type) {
  images_[base] = ImageRange{bytes, type};
  ++map_key_;
}

void Pool::ForgetImage(const void *base) {
  if (images_.erase(base) != 0) ++map_key_;
}

void *Pool::MapAt(UINT64 start, size_t bytes) {
  // Pages freed there wait in quarantine, still mapped: they are free memory
  // again once asked for by address.
  for (auto it = quarantine_.begin(); it != quarantine_.end();) {
    const auto at = reinterpret_cast<uintptr_t>(it->base);
    if (it->pages && it->mapped && at < start + bytes && start < at + it->bytes) {
      freed_.erase(it->base);
      quarantine_bytes_ -= it->bytes;
      Release(*it);
      it = quarantine_.erase(it);
    } else {
      ++it;
    }
  }
  return MapAtMachineAddress(start, bytes, PROT_READ | PROT_WRITE);
}

EFI_STATUS Pool::FreePages(EFI_PHYSICAL_ADDRESS memory, size_t pages, const void *caller) {
  if (memory % kPageSize != 0) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "FreePages of unaligned address " + HexLower(memory));
    return EFI_INVALID_PARAMETER;
  }
  return FreeBlock(reinterpret_cast<void *>(static_cast<uintptr_t>(memory)), true, pages, caller, "FreePages");
}

std::vector<Pool::MapRange> Pool::MemoryMap() const {
  constexpr UINT64 kCacheable = 0xF;  // UC | WC | WT | WB
  constexpr UINT64 kRuntime = 0x8000000000000000ULL;
  // Pool blocks live in the boot-services data range, which grows into the
  // conventional memory above it.
  const UINT64 pool_pages = std::min<UINT64>(
      (stats_.live_bytes - page_bytes_ - carved_bytes_ + kPageSize - 1) / kPageSize, 0x3F700 - 0x4000);
  // The firmware's own tables and handles lie in the two ranges of
  // FirmwareMemory; the boot-services data range grows by the pool.
  constexpr FirmwareMemory::RangeLayout kFirmwareData = FirmwareMemory::kBootServicesData;
  constexpr FirmwareMemory::RangeLayout kRuntimeData = FirmwareMemory::kRuntimeData;
  const UINT64 bs_data_pages = kFirmwareData.pages + pool_pages;
  std::vector<MapRange> map = {
      {EfiBootServicesData, 0x0, 0x1, kCacheable},
      {EfiConventionalMemory, 0x1000, 0x9F, kCacheable},
      {EfiReservedMemoryType, 0xA0000, 0x60, 0x1},
      {EfiConventionalMemory, 0x100000, 0x3FF00, kCacheable},
      {EfiBootServicesCode, 0x40000000, 0x800, kCacheable},
      {EfiBootServicesData, kFirmwareData.base, bs_data_pages, kCacheable},
      {EfiConventionalMemory, kFirmwareData.base + bs_data_pages * kPageSize, 0x3F700 - bs_data_pages, kCacheable},
      {EfiRuntimeServicesCode, 0x7FF00000, 0x80, kCacheable | kRuntime},
      {EfiRuntimeServicesData, kRuntimeData.base, kRuntimeData.pages, kCacheable | kRuntime},
      {EfiACPIReclaimMemory, 0x7FFE0000, 0x10, kCacheable},
      {EfiACPIMemoryNVS, 0x7FFF0000, 0x10, kCacheable},
      {EfiMemoryMappedIO, 0xF8000000, 0x4000, 0x1 | kRuntime},
  };
  if (memory_bytes_ > kLowMachineBytes)
    map.push_back({EfiConventionalMemory, 0x100000000ull, (memory_bytes_ - kLowMachineBytes) / kPageSize, kCacheable});
  // Each page block and loaded image takes its pages out of whatever range
  // holds them.
  std::vector<std::pair<const void *, ImageRange>> taken;
  for (const auto &[ptr, block] : live_)
    if (block.pages) taken.push_back({ptr, ImageRange{block.size, block.type}});
  taken.insert(taken.end(), images_.begin(), images_.end());
  for (const auto &[ptr, chunk] : chunks_) taken.push_back({ptr, ImageRange{chunk.bytes, chunk.type}});
  for (const auto &[ptr, block] : taken) {
    const UINT64 start = reinterpret_cast<uintptr_t>(ptr);
    const UINT64 end = start + block.size;
    std::vector<MapRange> carved;
    carved.reserve(map.size() + 2);
    for (const MapRange &r : map) {
      const UINT64 r_end = r.start + r.pages * kPageSize;
      if (r_end <= start || end <= r.start) {
        carved.push_back(r);
        continue;
      }
      if (r.start < start) carved.push_back({r.type, r.start, (start - r.start) / kPageSize, r.attribute});
      if (end < r_end) carved.push_back({r.type, end, (r_end - end) / kPageSize, r.attribute});
    }
    const bool runtime = block.type == EfiRuntimeServicesCode || block.type == EfiRuntimeServicesData;
    carved.push_back({block.type, start, block.size / kPageSize, kCacheable | (runtime ? kRuntime : 0)});
    map = std::move(carved);
  }
  map.erase(std::remove_if(map.begin(), map.end(), [](const MapRange &r) { return r.pages == 0; }), map.end());
  std::sort(map.begin(), map.end(), [](const MapRange &a, const MapRange &b) { return a.start < b.start; });
  return map;
}

EFI_STATUS Pool::GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                              UINT32 *descriptor_version) {
  // The descriptor stride is larger than the structure, as on much real
  // firmware, so callers must step by DescriptorSize.
  constexpr UINTN kStride = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
  if (map_size == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "GetMemoryMap with a null size pointer");
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<MapRange> ranges = MemoryMap();
  const UINTN count = ranges.size();
  // Tested before the other pointers, so the usual first call with size 0 and a null map learns
  // the size it needs. With no blocks live there are 12 ranges; at a 40-byte structure the stride
  // is 48, so that is 576 bytes.
  if (*map_size < count * kStride) {
    *map_size = count * kStride;
    if (descriptor_size) *descriptor_size = kStride;
    if (descriptor_version) *descriptor_version = 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr || map_key == nullptr || descriptor_size == nullptr || descriptor_version == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "GetMemoryMap with a null output pointer");
    return EFI_INVALID_PARAMETER;
  }
  auto *out = reinterpret_cast<UINT8 *>(map);
  for (UINTN i = 0; i < count; ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = ranges[i].type;
    d.PhysicalStart = ranges[i].start;
    d.VirtualStart = 0;
    d.NumberOfPages = ranges[i].pages;
    d.Attribute = ranges[i].attribute;
    std::memset(out + i * kStride, 0, kStride);
    std::memcpy(out + i * kStride, &d, sizeof d);
  }
  *map_size = count * kStride;
  *map_key = map_key_;
  *descriptor_size = kStride;
  *descriptor_version = 1;
  return EFI_SUCCESS;
}

bool Pool::MarkResident(const void *ptr) {
  auto it = live_.find(ptr);
  if (it == live_.end()) return false;
  it->second.resident = true;
  return true;
}

void Pool::FailAllocation(uint64_t k) { fail_at_ = k == 0 ? 0 : attempts_ + k; }

bool Pool::IsLive(const void *ptr) const { return live_.count(ptr) != 0; }

bool Pool::BytesAvailableAt(const void *ptr, size_t *available) const {
  // upper_bound finds the first block that starts above ptr, so the one before it is the only
  // candidate. For a block at 0x1000 of 16 bytes, 0x100A leaves 6 bytes and 0x1010 is outside.
  auto it = live_.upper_bound(ptr);
  if (it == live_.begin()) return false;
  --it;
  const auto *start = static_cast<const UINT8 *>(it->first);
  const auto *p = static_cast<const UINT8 *>(ptr);
  // The start of a block of size 0 is in it, with nothing to read.
  if (p != start && (p < start || p >= start + it->second.size)) return false;
  *available = static_cast<size_t>(start + it->second.size - p);
  return true;
}

const Pool::BlockInfo *Pool::Block(const void *ptr) const {
  auto it = live_.find(ptr);
  return it == live_.end() ? nullptr : &it->second;
}

std::vector<Pool::BlockInfo> Pool::LiveBlocks() const {
  std::vector<BlockInfo> blocks;
  for (const auto &[ptr, block] : live_) blocks.push_back(block);
  // live_ is ordered by address, which depends on the host; serial gives allocation order, so
  // leaks are reported in the order the blocks were allocated.
  std::sort(blocks.begin(), blocks.end(), [](const BlockInfo &a, const BlockInfo &b) { return a.serial < b.serial; });
  return blocks;
}

void Pool::Finish(bool ended_by_reset) {
  if (ended_by_reset) return;
  // What the boot still has in use is resident, not leaked: the interface of
  // a protocol still installed on a handle, and a configuration table.
  std::set<const void *> in_use;
  if (auto *db = platform_.Find<ProtocolDb>()) {
    for (EFI_HANDLE h : db->Handles())
      for (const EFI_GUID &g : db->ProtocolsOf(h)) in_use.insert(db->InterfaceOf(h, g));
    const EFI_SYSTEM_TABLE *st = platform_.SystemTable();
    for (UINTN i = 0; st->ConfigurationTable != nullptr && i < st->NumberOfTableEntries; ++i)
      in_use.insert(st->ConfigurationTable[i].VendorTable);
  }
  for (const BlockInfo &block : LiveBlocks()) {
    if (block.resident || in_use.count(block.address)) continue;
    const void *ptr = block.address;
    std::string message = (mapped_.count(ptr) != 0 ? "pages at " : "") + NameOf(ptr) + ": " +
                          std::to_string(block.size) + " bytes of " + MemoryTypeName(block.type) + " allocated by " +
                          (block.program.empty() ? DescribeCaller(block.caller, block.owner) : block.program_caller) +
                          " never freed";
    platform_.ReportDefectOf(block.program, DefectKind::Leak, std::move(message));
  }
}

void ConfigureMemorySize(const Node &n, Platform *p, const BuildContext &) {
  const uint64_t mib = n.Unsigned(uint64_t{1} << 20);
  if (mib < Pool::kLowMachineBytes >> 20) n.Fail("a machine has at least 2048 MiB");
  if (p) p->Get<Pool>().SetMemorySize(mib << 20);
}

}  // namespace hostsim
