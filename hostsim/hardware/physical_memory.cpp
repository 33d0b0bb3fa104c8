/*
 * Models memory as a list of byte-vector regions, with a separate list of write-protected address
 * ranges beside it. Load, Peek and Read first look for one region that holds the whole span and
 * copy it at once; failing that they go byte by byte, which is where gaps between regions show.
 * Load and Peek throw at a gap, Read fills it with 0xFF and Write skips it. Of these four, only
 * Write consults the protected ranges.
 */
#include "hostsim/hardware/physical_memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hostsim/text/text_encoding.h"

namespace hostsim {

PhysicalMemory::PhysicalMemory(Platform &platform) : Component(platform) {
  AddRegion("low memory", kLowMemoryBase, kLowMemorySize);
  AddRegion("legacy BIOS region", kBiosBase, kBiosSize);
  Hardware::Of(platform).AttachMemory(this);
}

void PhysicalMemory::AddRegion(std::string name, uint64_t base, uint64_t size, uint8_t fill) {
  // Both ranges are half-open, so regions may touch: one starting at 0xA0000 is accepted directly
  // after low memory, while one starting at 0x9FFFF is refused.
  for (const Region &r : regions_) {
    if (base < r.base + r.bytes.size() && r.base < base + size)
      throw std::logic_error("memory region " + name + " overlaps " + r.name);
  }
  regions_.push_back(Region{std::move(name), base, std::vector<uint8_t>(size, fill)});
}

uint8_t *PhysicalMemory::ByteAt(uint64_t address) {
  for (Region &r : regions_) {
    if (address >= r.base && address - r.base < r.bytes.size()) return &r.bytes[address - r.base];
  }
  return nullptr;
}

const uint8_t *PhysicalMemory::ByteAt(uint64_t address) const {
  return const_cast<PhysicalMemory *>(this)->ByteAt(address);
}

uint8_t *PhysicalMemory::SpanAt(uint64_t address, uint64_t length) {
  for (Region &r : regions_) {
    // The offset is subtracted from the region size instead of adding length to address, so a huge
    // length cannot wrap round and pass. For address 0x9FFFC and length 8, 4 bytes are left in low
    // memory and the span is refused. A zero length at the region's end would match, which is why
    // callers sort out empty requests first.
    if (address >= r.base && address - r.base <= r.bytes.size() && length <= r.bytes.size() - (address - r.base))
      return r.bytes.data() + (address - r.base);
  }
  return nullptr;
}

void PhysicalMemory::Load(uint64_t address, const std::vector<uint8_t> &bytes) {
  // Within one region at once; across regions (or past them) byte by byte.
  if (uint8_t *span = bytes.empty() ? nullptr : SpanAt(address, bytes.size())) {
    std::memcpy(span, bytes.data(), bytes.size());
    return;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t *b = ByteAt(address + i);
    // Bytes before the gap have been stored by the time this throws; Load does not roll them back.
    if (b == nullptr) throw std::out_of_range("physical address " + HexNumber(address + i) + " is not modelled memory");
    *b = bytes[i];
  }
}

std::vector<uint8_t> PhysicalMemory::Peek(uint64_t address, size_t length) const {
  if (const uint8_t *span = length == 0 ? nullptr : const_cast<PhysicalMemory *>(this)->SpanAt(address, length))
    return std::vector<uint8_t>(span, span + length);
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t *b = ByteAt(address + i);
    if (b == nullptr) throw std::out_of_range("physical address " + HexNumber(address + i) + " is not modelled memory");
    out[i] = *b;
  }
  return out;
}

bool PhysicalMemory::Read(uint64_t address, void *buffer, uint64_t length) {
  uint8_t *out = static_cast<uint8_t *>(buffer);
  if (const uint8_t *span = length == 0 ? nullptr : SpanAt(address, length)) {
    std::memcpy(out, span, length);
    return true;
  }
  uint64_t missing = 0, first_missing = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t *b = ByteAt(address + i);
    if (b == nullptr) {
      // Only the first gap address is kept, while missing counts all gaps. Reading 4 bytes at
      // 0x9FFFE gives two real bytes, two of 0xFF, missing = 2 and first_missing = 0xA0000.
      if (missing++ == 0) first_missing = address + i;
      out[i] = 0xFF;
    } else {
      out[i] = *b;
    }
  }
  if (missing != 0) {
    Hardware::Of(platform_).Note("physical read of " + HexNumber(length) + " bytes at " + HexNumber(address) + ": " +
                                     HexNumber(missing) + " bytes from " + HexNumber(first_missing) +
                                     " are not modelled memory and read as all ones",
                                 {{"address", address}, {"length", length}, {"unmodelled", missing}});
  }
  return missing == 0;
}

bool PhysicalMemory::IsWriteProtected(uint64_t address) const {
  for (const Range &r : protected_) {
    if (address >= r.base && address - r.base < r.size) return true;
  }
  return false;
}

void PhysicalMemory::Write(uint64_t address, const void *buffer, uint64_t length) {
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  uint64_t dropped = 0;
  // Protection can change in the middle of a span, so there is no whole-span copy here. Unmodelled
  // bytes vanish without being counted; protected ones add up to a single defect per call.
  for (uint64_t i = 0; i < length; ++i) {
    uint8_t *b = ByteAt(address + i);
    if (b == nullptr) continue;
    if (IsWriteProtected(address + i)) {
      ++dropped;
      continue;
    }
    *b = in[i];
  }
  if (dropped != 0) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           "write of " + HexNumber(length) + " bytes at " + HexNumber(address) +
                               " to write-protected memory: " + HexNumber(dropped) + " bytes dropped");
  }
}

// Cuts [base, base + size) out of the existing ranges and then, when protecting, adds it back as
// one range, so ranges never overlap. Unprotecting 0x4000 bytes at 0xF4000 inside {0xF0000,
// 0x10000} leaves {0xF0000, 0x4000} and {0xF8000, 0x8000}.
void PhysicalMemory::SetWriteProtected(uint64_t base, uint64_t size, bool protect) {
  std::vector<Range> kept;
  for (const Range &r : protected_) {
    // Keep the parts of existing ranges outside [base, base + size).
    if (r.base < base) kept.push_back(Range{r.base, std::min(r.size, base - r.base)});
    if (r.base + r.size > base + size) {
      uint64_t start = std::max(r.base, base + size);
      kept.push_back(Range{start, r.base + r.size - start});
    }
  }
  if (protect) kept.push_back(Range{base, size});
  protected_ = std::move(kept);
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigureMemory(const Node &n, Platform *p, const BuildContext &) {
  for (const Node &m : n.Items()) {
    m.OnlyKeys({"address", "data"});
    uint64_t address = m.At("address").Unsigned();
    Bytes data = m.At("data").Data();
    bool low = address + data.size() <= PhysicalMemory::kLowMemoryBase + PhysicalMemory::kLowMemorySize;
    bool bios = address >= PhysicalMemory::kBiosBase &&
                address + data.size() <= PhysicalMemory::kBiosBase + PhysicalMemory::kBiosSize;
    // A block must fit wholly in one of the two regions; one that runs from low memory into the
    // gap is refused.
    if (!low && !bios) m.At("address").Fail("memory lies outside low memory and the legacy BIOS region");
    // Without a platform the scenario is only checked and nothing is loaded.
    if (p) p->Get<PhysicalMemory>().Load(address, data);
  }
}

}  // namespace hostsim
