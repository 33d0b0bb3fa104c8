#include "hostsim/hardware/pci_config.h"

#include <stdexcept>

#include "hostsim/text/text_encoding.h"

namespace hostsim {

PciConfigSpace::PciConfigSpace(Platform &platform, const std::vector<PciFunctionSpec> &functions)
    : Component(platform) {
  Hardware::Of(platform).ClaimMmio(kWindowBase, kWindowSize, this, "PCI configuration window");
  for (const PciFunctionSpec &f : functions) AddFunction(f);
}

// The space is checked and filled before it goes into the map, so a spec that throws leaves the
// functions already present untouched.
void PciConfigSpace::AddFunction(const PciFunctionSpec &spec) {
  if (spec.device > 31 || spec.function > 7) throw std::invalid_argument("PCI device above 31 or function above 7");
  // Bus 0 leaves the upper key bits zero: device 0x1C, function 0 gives 0xE0, and the highest key
  // is 0xFF. The range check above keeps a function number from spilling into the device bits.
  uint32_t key = uint32_t{spec.device} << 3 | spec.function;
  if (functions_.count(key) != 0)
    throw std::invalid_argument("PCI function " + HexNumber(spec.device) + "." + HexNumber(spec.function) +
                                " is given twice");
  auto space = std::make_unique<Space>();
  space->fill(0);
  Space &s = *space;
  s[0] = static_cast<uint8_t>(spec.vendor_id);
  s[1] = static_cast<uint8_t>(spec.vendor_id >> 8);
  s[2] = static_cast<uint8_t>(spec.device_id);
  s[3] = static_cast<uint8_t>(spec.device_id >> 8);
  s[8] = spec.revision;
  s[9] = static_cast<uint8_t>(spec.class_code);
  s[10] = static_cast<uint8_t>(spec.class_code >> 8);
  s[11] = static_cast<uint8_t>(spec.class_code >> 16);
  s[14] = spec.header_type;
  // These bytes are copied without the read-only check, so they can replace an identification
  // register set above. Ranges are applied in rising offset order; where two overlap, the one with
  // the higher offset wins.
  for (const auto &[offset, bytes] : spec.bytes) {
    if (offset + bytes.size() > kFunctionSize)
      throw std::invalid_argument("PCI configuration bytes at " + HexNumber(offset) + " run past 4 KiB");
    for (size_t i = 0; i < bytes.size(); ++i) s[offset + i] = bytes[i];
  }
  functions_[key] = std::move(space);
}

const std::array<uint8_t, PciConfigSpace::kFunctionSize> *PciConfigSpace::Function(uint8_t device,
                                                                                   uint8_t function) const {
  auto it = functions_.find(uint32_t{device} << 3 | function);
  return it == functions_.end() ? nullptr : it->second.get();
}

PciConfigSpace::Space *PciConfigSpace::Lookup(uint64_t address, uint16_t *offset) {
  // For 0xF80E0040 rel is 0xE0040, which gives offset 0x040 and key 0xE0: bus 0, device 0x1C,
  // function 0. A key with a bus above 0 finds nothing, since AddFunction makes bus 0 keys only.
  uint64_t rel = address - kWindowBase;
  *offset = static_cast<uint16_t>(rel & 0xFFF);
  uint32_t key = static_cast<uint32_t>(rel >> 12);  // bus << 8 | device << 3 | function
  auto it = functions_.find(key);
  return it == functions_.end() ? nullptr : it->second.get();
}

bool PciConfigSpace::ReadOnly(uint16_t offset) {
  return offset <= 0x03 || (offset >= 0x08 && offset <= 0x0B) || offset == 0x0E;
}

uint32_t PciConfigSpace::MmioRead(uint64_t address, uint8_t width) {
  // Ones only in the bytes asked for: width 1 gives 0xFF, width 2 gives 0xFFFF, width 4 all 32
  // bits.
  uint32_t all_ones = 0xFFFFFFFFu >> (32 - 8 * width);
  // Alignment also keeps the byte loop inside one function's array: a 4-byte read at offset 0xFFC
  // ends at 0xFFF.
  if (address % width != 0) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "misaligned " + std::to_string(8 * width) +
                                                            "-bit PCI configuration read at " + HexNumber(address));
    return all_ones;
  }
  uint16_t offset;
  Space *s = Lookup(address, &offset);
  if (s == nullptr) return all_ones;
  uint32_t value = 0;
  for (uint8_t i = 0; i < width; ++i) value |= uint32_t{(*s)[offset + i]} << (8 * i);
  return value;
}

void PciConfigSpace::MmioWrite(uint64_t address, uint8_t width, uint32_t value) {
  if (address % width != 0) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "misaligned " + std::to_string(8 * width) +
                                                            "-bit PCI configuration write at " + HexNumber(address));
    return;
  }
  uint16_t offset;
  Space *s = Lookup(address, &offset);
  if (s == nullptr) return;
  bool ignored = false;
  // Protection works per byte, so a write can take effect in part: 0x11223344 at offset 0x0C
  // stores 0x44, 0x33 and 0x11 at 0x0C, 0x0D and 0x0F and leaves 0x0E alone.
  for (uint8_t i = 0; i < width; ++i) {
    uint16_t at = static_cast<uint16_t>(offset + i);
    if (ReadOnly(at)) {
      ignored = true;
      continue;
    }
    (*s)[at] = static_cast<uint8_t>(value >> (8 * i));
  }
  // One note per access, however many bytes were skipped.
  if (ignored) {
    Hardware::Of(platform_).Note("PCI configuration write at " + HexNumber(address) +
                                     " touches read-only identification registers; those bytes are unchanged",
                                 {{"address", address}, {"width", width}, {"value", value}});
  }
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigurePci(const Node &n, Platform *p, const BuildContext &) {
  for (const Node &f : n.Items()) {
    f.OnlyKeys({"device", "function", "vendor_id", "device_id", "class_code", "revision", "header_type", "config"});
    PciFunctionSpec spec;
    spec.device = static_cast<uint8_t>(f.At("device").Unsigned(31));
    spec.function = static_cast<uint8_t>(f.Unsigned("function", 0, 7));
    spec.vendor_id = static_cast<uint16_t>(f.Unsigned("vendor_id", 0x8086, 0xFFFF));
    spec.device_id = static_cast<uint16_t>(f.Unsigned("device_id", 0, 0xFFFF));
    spec.class_code = static_cast<uint32_t>(f.Unsigned("class_code", 0, 0xFFFFFF));
    spec.revision = static_cast<uint8_t>(f.Unsigned("revision", 0, 0xFF));
    spec.header_type = static_cast<uint8_t>(f.Unsigned("header_type", 0, 0xFF));
    if (auto config = f.Get("config")) {
      if (!config->Json().is_object()) config->Fail("config is an object of offset: data");
      for (auto it = config->Json().begin(); it != config->Json().end(); ++it) {
        nlohmann::json key_text = it.key();
        Node key(key_text, MemberPointer(config->Pointer(), it.key()));
        uint64_t offset = key.Unsigned(PciConfigSpace::kFunctionSize - 1);
        Bytes data = Node(it.value(), key.Pointer()).Data();
        if (offset + data.size() > PciConfigSpace::kFunctionSize) key.Fail("data runs past the 4 KiB configuration space");
        spec.bytes[static_cast<uint16_t>(offset)] = data;
      }
    }
    if (p) p->Get<PciConfigSpace>().AddFunction(spec);
  }
}

}  // namespace hostsim
