#include "hostsim/core/firmware_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define HOSTSIM_LSAN 1
#endif
#endif

namespace hostsim {

void *MapAtMachineAddress(uint64_t address, size_t bytes, int protection) {
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  void *got = mmap(want, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere
    munmap(got, bytes);
    return nullptr;
  }
  return got;
}

FirmwareMemory::FirmwareMemory() {
  for (Range range : {Range::RuntimeData, Range::BootServicesData}) {
    Area &a = area(range);
    const size_t bytes = Layout(range).pages * kPageSize;
    a.base = static_cast<uint8_t *>(MapAtMachineAddress(Layout(range).base, bytes, PROT_READ | PROT_WRITE));
    if (a.base == nullptr) continue;
    a.bytes = bytes;
#ifdef HOSTSIM_LSAN
    // Handles keep host heap blocks (labels, interface lists) that only
    // these ranges point at: the leak check must look here too.
    __lsan_register_root_region(a.base, a.bytes);
#endif
  }
}

FirmwareMemory::~FirmwareMemory() {
  for (Area &a : areas_) {
    if (a.base == nullptr) continue;
#ifdef HOSTSIM_LSAN
    __lsan_unregister_root_region(a.base, a.bytes);
#endif
    munmap(a.base, a.bytes);
  }
  for (void *block : host_blocks_) std::free(block);
}

void *FirmwareMemory::Allocate(Range range, size_t bytes, size_t alignment) {
  if (bytes == 0) bytes = 1;
  Area &a = area(range);
  if (a.base != nullptr) {
    const size_t at = (a.used + alignment - 1) & ~(alignment - 1);
    if (at <= a.bytes && bytes <= a.bytes - at) {
      a.used = at + bytes;
      return a.base + at;  // fresh anonymous pages: already zero
    }
  }
  const size_t rounded = (bytes + alignment - 1) & ~(alignment - 1);
  void *block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block, 0, rounded);
  host_blocks_.push_back(block);
  return block;
}

}  // namespace hostsim
