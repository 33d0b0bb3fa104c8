// Physical memory: the RAM regions the driver reads directly (low memory and
// the legacy BIOS region), behind PhysicalRead and behind memory accesses that
// no device claims.
//
// A read that reaches past the modelled regions gets all ones for the
// missing bytes (a real machine returns something; all ones is what an
// unanswered bus gives) and is noted in the trace, because it usually means
// an address computed wrongly. Ranges may be write-protected, as the chipset
// protects the shadowed legacy BIOS: a write there is dropped and reported
// as a defect, since the code forgot to unlock the region.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_PHYSICAL_MEMORY_H
#define AMTBOOT_HOSTSIM_HARDWARE_PHYSICAL_MEMORY_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/hardware/hardware.h"

namespace hostsim {

class PhysicalMemory : public Component {
 public:
  static constexpr uint64_t kLowMemoryBase = 0x0;
  static constexpr uint64_t kLowMemorySize = 0xA0000;  // the 640 KiB below the VGA window
  static constexpr uint64_t kBiosBase = 0xF0000;
  static constexpr uint64_t kBiosSize = 0x10000;  // 0xF0000-0xFFFFF

  // Low memory and the legacy BIOS region, zero-filled.
  explicit PhysicalMemory(Platform &platform);

  // Adds a region of `size` bytes of `fill`; std::logic_error if it overlaps.
  void AddRegion(std::string name, uint64_t base, uint64_t size, uint8_t fill = 0);

  // Host side (machine set-up, test checks): every byte must be modelled,
  // else std::out_of_range. Ignores write protection.
  void Load(uint64_t address, const std::vector<uint8_t> &bytes);
  std::vector<uint8_t> Peek(uint64_t address, size_t length) const;

  // Seam side. Read fills unmodelled bytes with 0xFF; returns whether every
  // byte was modelled. Write drops bytes that are unmodelled or protected.
  bool Read(uint64_t address, void *buffer, uint64_t length);
  void Write(uint64_t address, const void *buffer, uint64_t length);

  // Write protection of [base, base + size), as the legacy region lock sets it.
  void SetWriteProtected(uint64_t base, uint64_t size, bool protect);
  bool IsWriteProtected(uint64_t address) const;

 private:
  struct Region {
    std::string name;
    uint64_t base;
    std::vector<uint8_t> bytes;
  };
  struct Range {
    uint64_t base;
    uint64_t size;
  };
  uint8_t *ByteAt(uint64_t address);
  const uint8_t *ByteAt(uint64_t address) const;
  // The `length` bytes from `address` when one region holds them all, else null.
  uint8_t *SpanAt(uint64_t address, uint64_t length);

  std::vector<Region> regions_;
  std::vector<Range> protected_;
};

// Scenario member "memory": bytes in low memory or the legacy BIOS region.
void ConfigureMemory(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
