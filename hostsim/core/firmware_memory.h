// The firmware's own memory in the modelled machine: where the platform
// keeps what a program sees of the firmware.
//
// Two ranges of the memory map, each mapped at its own address so that a
// pointer the firmware hands out lies where the map says firmware memory is:
//   - runtime data (EfiRuntimeServicesData at 0x7FF80000, 0x60 pages): the
//     system table, the boot and runtime services tables, the configuration
//     table array and the firmware vendor string;
//   - boot-services data (EfiBootServicesData at 0x40800000, its first
//     0x4000 pages; the pool's blocks are shown growing the range beyond):
//     the tables the configuration entries point at and the handle objects.
//
// A bump allocator hands out zeroed, aligned bytes in the order asked for,
// so the addresses are the same from run to run; nothing is given back
// before the platform goes (handles are never reused, tables stay put for
// the boot). When a range cannot be mapped at its address (another platform
// of the process holds it, or the host uses the address), or is full, the
// bytes come from the host heap instead, silently: the model works the same,
// only the addresses are the host's.
#ifndef AMTBOOT_HOSTSIM_CORE_FIRMWARE_MEMORY_H
#define AMTBOOT_HOSTSIM_CORE_FIRMWARE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "platform/efi_types.h"

namespace hostsim {

// Maps `bytes` of anonymous memory at `address` of the modelled machine
// (mmap with MAP_FIXED_NOREPLACE, `protection` as mmap takes it); null when
// the host refuses: something is mapped there already (another platform,
// the sanitizer's shadow) or the address is beyond what the process may map.
void *MapAtMachineAddress(uint64_t address, size_t bytes, int protection);

class FirmwareMemory {
 public:
  enum class Range { RuntimeData, BootServicesData };
  struct RangeLayout {
    UINT32 type;  // its memory type in the map
    uint64_t base;
    uint64_t pages;
  };
  static constexpr size_t kPageSize = 4096;
  // Where each range lies in the modelled machine (the memory map shows
  // them with these types).
  static constexpr RangeLayout kRuntimeData = {EfiRuntimeServicesData, 0x7FF80000, 0x60};
  static constexpr RangeLayout kBootServicesData = {EfiBootServicesData, 0x40800000, 0x4000};
  static constexpr const RangeLayout &Layout(Range range) {
    return range == Range::RuntimeData ? kRuntimeData : kBootServicesData;
  }

  FirmwareMemory();
  ~FirmwareMemory();
  FirmwareMemory(const FirmwareMemory &) = delete;
  FirmwareMemory &operator=(const FirmwareMemory &) = delete;

  // `bytes` zeroed bytes at a multiple of `alignment` (a power of two up to
  // a page), in `range` while it has room, else from the host heap. Never
  // null.
  void *Allocate(Range range, size_t bytes, size_t alignment = 16);
  // A T made in `range`. Its destructor is the caller's to run (Destroy);
  // the bytes stay until the platform goes.
  template <class T, class... Args>
  T *Make(Range range, Args &&...args) {
    return new (Allocate(range, sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }
  template <class T>
  static void Destroy(T *object) {
    if (object != nullptr) object->~T();
  }

  // Whether the range is mapped at its address in the modelled machine.
  bool AtMachineAddress(Range range) const { return area(range).base != nullptr; }
  // Bytes handed out from the range itself (not from the host heap).
  size_t Used(Range range) const { return area(range).used; }

 private:
  struct Area {
    uint8_t *base = nullptr;  // null when not mapped
    size_t bytes = 0;
    size_t used = 0;
  };
  Area &area(Range range) { return areas_[range == Range::RuntimeData ? 0 : 1]; }
  const Area &area(Range range) const { return areas_[range == Range::RuntimeData ? 0 : 1]; }

  Area areas_[2];
  std::vector<void *> host_blocks_;  // what came from the host heap instead
};

}  // namespace hostsim

#endif
