// The hardware behind the driver's seam (platform/hardware_io.h): port I/O,
// memory-mapped I/O and physical memory reads, dispatched to small device
// models that claim port and address ranges.
//
// What nothing claims behaves as a bus where nothing answers: reads give all
// ones, writes are dropped. Every access is traced in the verbose category
// "hw" (a run of identical accesses, such as a status poll, is folded into
// one line and a repeat count); what a model considers worth reading (a key
// injected, a CMOS byte changed) is traced in category "device".
#ifndef AMTBOOT_HOSTSIM_HARDWARE_HARDWARE_H
#define AMTBOOT_HOSTSIM_HARDWARE_HARDWARE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/hardware_io.h"

namespace hostsim {

class PhysicalMemory;

// A device decoding single I/O ports. Wider accesses reach it as byte
// accesses to consecutive ports, low byte first, as the LPC bus splits them.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t PortRead(uint16_t port) = 0;
  virtual void PortWrite(uint16_t port, uint8_t value) = 0;
};

// A device decoding a memory-mapped range. Width is 1, 2 or 4.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint32_t MmioRead(uint64_t address, uint8_t width) = 0;
  virtual void MmioWrite(uint64_t address, uint8_t width, uint32_t value) = 0;
};

class Hardware : public Component {
 public:
  // Registers itself behind the seam; unregisters when destroyed.
  explicit Hardware(Platform &platform);
  ~Hardware() override;

  // The platform's hardware, added on first use so that device models can be
  // added in any order.
  static Hardware &Of(Platform &platform);

  // Claims are for the life of the platform. An overlapping claim is a
  // mistake in the machine description: std::logic_error.
  void ClaimPorts(uint16_t first, uint16_t count, PortDevice *device, std::string name);
  void ClaimMmio(uint64_t base, uint64_t size, MmioDevice *device, std::string name);
  // The RAM behind PhysicalRead, PhysicalWrite and behind memory accesses nothing claims.
  void AttachMemory(PhysicalMemory *memory);

  // A notable device event, for the readable trace.
  void Note(const std::string &text, nlohmann::json data = nlohmann::json::object());
  // A cpuid an image executed and what it was answered ("hw"): each leaf
  // the first time the boot asks for it (programs serialise their TSC reads
  // with cpuid, thousands of times).
  void Cpuid(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);

  void Finish(bool ended_by_reset) override;

 private:
  std::set<uint32_t> cpuid_leaves_shown_;
  struct PortClaim {
    uint16_t first;
    uint16_t count;
    PortDevice *device;
    std::string name;
  };
  struct MmioClaim {
    uint64_t base;
    uint64_t size;
    MmioDevice *device;
    std::string name;
  };

  uint32_t PortRead(uint16_t port, uint8_t width);
  void PortWrite(uint16_t port, uint8_t width, uint32_t value);
  uint32_t MmioRead(uint64_t address, uint8_t width);
  void MmioWrite(uint64_t address, uint8_t width, uint32_t value);
  void PhysicalRead(uint64_t address, void *buffer, uint64_t length);
  void PhysicalWrite(uint64_t address, const void *buffer, uint64_t length);

  PortClaim *FindPort(uint16_t port);
  MmioClaim *FindMmio(uint64_t address);
  // One access, for the trace; identical consecutive accesses are folded.
  enum class Op { In, Out, Read, Write, PhysicalRead, PhysicalWrite };
  struct AccessRecord {
    Op op;
    uint64_t where;  // port or address
    uint8_t width;   // bytes; for a physical read or write, 0
    uint64_t value;  // value read or written; for a physical read or write, the length
    bool operator==(const AccessRecord &o) const {
      return op == o.op && where == o.where && width == o.width && value == o.value;
    }
  };
  void Access(const AccessRecord &access);
  void FlushRepeats();

  HardwareHandler handler_{};
  std::vector<PortClaim> ports_;
  std::vector<MmioClaim> mmio_;
  PhysicalMemory *memory_ = nullptr;
  AccessRecord last_access_{};
  bool have_last_ = false;
  uint64_t repeats_ = 0;
};

}  // namespace hostsim

#endif
