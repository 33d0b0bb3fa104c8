#include "hostsim/core/firmware_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace hostsim {

namespace {

// The range at its own address; null when the host refuses it.
uint8_t *MapRange(const FirmwareMemory::RangeLayout &layout) {
  const size_t bytes = layout.pages * FirmwareMemory::kPageSize;
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(layout.base));
  void *got = mmap(want, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                   -1, 0);
  if (got == MAP_FAILED) return nullptr;
  if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere
    munmap(got, bytes);
    return nullptr;
  }
  return static_cast<uint8_t *>(got);
}

}  // namespace

FirmwareMemory::FirmwareMemory() {
  for (Range range : {Range::RuntimeData, Range::BootServicesData}) {
    Area &a = area(range);
    a.base = MapRange(Layout(range));
    if (a.base != nullptr) a.bytes = Layout(range).pages * kPageSize;
  }
}

FirmwareMemory::~FirmwareMemory() {
  for (Area &a : areas_)
    if (a.base != nullptr) munmap(a.base, a.bytes);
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
