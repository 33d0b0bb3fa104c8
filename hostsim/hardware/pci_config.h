// PCI configuration space through the memory-mapped (ECAM) window at
// 0xF8000000: address = base | bus << 20 | device << 15 | function << 12 |
// offset, 4 KiB per function, 64 buses decoded. The machine populates bus 0.
//
// A function that is absent reads all ones at every offset and ignores
// writes. The identification registers (vendor and device ID, revision and
// class code, header type) are read-only. Accesses must be naturally
// aligned, as ECAM requires; a misaligned one reads all ones, is dropped if
// a write, and is reported as a defect.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_PCI_CONFIG_H
#define AMTBOOT_HOSTSIM_HARDWARE_PCI_CONFIG_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/hardware/hardware.h"

namespace hostsim {

struct PciFunctionSpec {
  uint8_t device = 0;    // 0..31
  uint8_t function = 0;  // 0..7
  uint16_t vendor_id = 0x8086;
  uint16_t device_id = 0;
  uint32_t class_code = 0;  // base class << 16 | subclass << 8 | programming interface
  uint8_t revision = 0;
  uint8_t header_type = 0;
  // Further configuration bytes by offset (for example a status register at
  // 0x40); applied after the identification registers.
  std::map<uint16_t, std::vector<uint8_t>> bytes;
};

class PciConfigSpace : public Component, public MmioDevice {
 public:
  static constexpr uint64_t kWindowBase = 0xF8000000;
  static constexpr unsigned kBuses = 64;
  static constexpr uint64_t kWindowSize = uint64_t{kBuses} << 20;
  static constexpr size_t kFunctionSize = 4096;

  explicit PciConfigSpace(Platform &platform, const std::vector<PciFunctionSpec> &functions = {});

  // Adds a function on bus 0. std::invalid_argument for a device above 31, a
  // function above 7, bytes beyond 4 KiB or a function already present.
  void AddFunction(const PciFunctionSpec &spec);

  static uint64_t Address(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) {
    return kWindowBase | uint64_t{bus} << 20 | uint64_t{device} << 15 | uint64_t{function} << 12 | offset;
  }
  // The configuration bytes of a bus 0 function, or null when absent.
  const std::array<uint8_t, kFunctionSize> *Function(uint8_t device, uint8_t function) const;

  uint32_t MmioRead(uint64_t address, uint8_t width) override;
  void MmioWrite(uint64_t address, uint8_t width, uint32_t value) override;

 private:
  using Space = std::array<uint8_t, kFunctionSize>;
  Space *Lookup(uint64_t address, uint16_t *offset);
  static bool ReadOnly(uint16_t offset);

  // Keyed by bus << 8 | device << 3 | function.
  std::map<uint32_t, std::unique_ptr<Space>> functions_;
};

// Scenario member "pci": functions of the configuration space.
void ConfigurePci(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
