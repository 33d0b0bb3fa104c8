#include "hostsim/hardware/hardware.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "hostsim/hardware/physical_memory.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

namespace {

// Width is in bytes and must be 1 to 4: a width of 2 shifts by 16 and leaves 0xFFFF.
uint32_t AllOnes(uint8_t width) { return 0xFFFFFFFFu >> (32 - 8 * width); }

}  // namespace

Hardware::Hardware(Platform &platform) : Component(platform) {
  // The callbacks capture nothing, so the object travels as Context and each lambda casts it back.
  // It must stay at this address while registered.
  handler_.Context = this;
  handler_.PortRead = [](VOID *c, UINT16 port, UINT8 width) -> UINT32 {
    return static_cast<Hardware *>(c)->PortRead(port, width);
  };
  handler_.PortWrite = [](VOID *c, UINT16 port, UINT8 width, UINT32 value) {
    static_cast<Hardware *>(c)->PortWrite(port, width, value);
  };
  handler_.MmioRead = [](VOID *c, UINT64 address, UINT8 width) -> UINT32 {
    return static_cast<Hardware *>(c)->MmioRead(address, width);
  };
  handler_.MmioWrite = [](VOID *c, UINT64 address, UINT8 width, UINT32 value) {
    static_cast<Hardware *>(c)->MmioWrite(address, width, value);
  };
  handler_.PhysicalRead = [](VOID *c, UINT64 address, VOID *buffer, UINTN length) {
    static_cast<Hardware *>(c)->PhysicalRead(address, buffer, length);
  };
  handler_.PhysicalWrite = [](VOID *c, UINT64 address, const VOID *buffer, UINTN length) {
    static_cast<Hardware *>(c)->PhysicalWrite(address, buffer, length);
  };
  HardwareRegister(&handler_);
}

Hardware::~Hardware() {
  // The last run of repeats still needs its count in the trace, so it goes out before the seam
  // lets go of this object.
  FlushRepeats();
  HardwareRegister(nullptr);
}

Hardware &Hardware::Of(Platform &platform) {
  if (Hardware *hw = platform.Find<Hardware>()) return *hw;
  return platform.Add<Hardware>();
}

void Hardware::ClaimPorts(uint16_t first, uint16_t count, PortDevice *device, std::string name) {
  // Held in 32 bits because a range may end at the top of the port space: 0xFFF8 plus 8 is
  // 0x10000, which would wrap to 0 in 16 bits. Ranges are half-open, so a claim may start exactly
  // where another ends.
  uint32_t end = static_cast<uint32_t>(first) + count;
  for (const PortClaim &c : ports_) {
    if (first < c.first + c.count && c.first < end)
      throw std::logic_error("ports of " + name + " overlap those of " + c.name);
  }
  ports_.push_back(PortClaim{first, count, device, std::move(name)});
}

void Hardware::ClaimMmio(uint64_t base, uint64_t size, MmioDevice *device, std::string name) {
  for (const MmioClaim &c : mmio_) {
    if (base < c.base + c.size && c.base < base + size)
      throw std::logic_error("memory range of " + name + " overlaps that of " + c.name);
  }
  mmio_.push_back(MmioClaim{base, size, device, std::move(name)});
}

void Hardware::AttachMemory(PhysicalMemory *memory) {
  // To replace the memory, pass null first; attaching a second time without that throws, even for
  // the same object.
  if (memory_ != nullptr && memory != nullptr) throw std::logic_error("the platform has one physical memory");
  memory_ = memory;
}

Hardware::PortClaim *Hardware::FindPort(uint16_t port) {
  for (PortClaim &c : ports_) {
    if (port >= c.first && port < c.first + c.count) return &c;
  }
  return nullptr;
}

Hardware::MmioClaim *Hardware::FindMmio(uint64_t address) {
  for (MmioClaim &c : mmio_) {
    // Subtracting avoids computing base + size, which could wrap for a range at the top of the
    // address space.
    if (address >= c.base && address - c.base < c.size) return &c;
  }
  return nullptr;
}

void Hardware::FlushRepeats() {
  if (repeats_ > 0) {
    platform_.GetTrace().Add("hw", "(the access above repeated " + std::to_string(repeats_) + " more times)",
                             {{"repeated", repeats_}});
  }
  // Forgetting the last access as well makes the next one print in full even if it is identical,
  // so a count never lands below an unrelated line.
  repeats_ = 0;
  have_last_ = false;
}

void Hardware::Access(const AccessRecord &a) {
  // The value is compared too, so a poll reading 0, 0, 0, 1 gives one line, a repeat count of 2
  // and a new line for the 1.
  if (have_last_ && a == last_access_) {
    ++repeats_;
    return;
  }
  FlushRepeats();
  // Indexed by Op, so the order must match the enum.
  static const char *const kNames[] = {"in", "out", "read", "write", "physical read", "physical write"};
  const char *name = kNames[static_cast<int>(a.op)];
  bool port = a.op == Op::In || a.op == Op::Out;
  std::string text;
  nlohmann::json data = {{"op", name}, {port ? "port" : "address", a.where}};
  if (a.op == Op::PhysicalRead || a.op == Op::PhysicalWrite) {
    text = std::string(name) + " " + HexNumber(a.where, 8) + " +" + HexNumber(a.value);
    data["length"] = a.value;
  } else {
    bool reads = a.op == Op::In || a.op == Op::Read;
    text = std::string(name) + std::to_string(8 * a.width) + " " + HexNumber(a.where, port ? 2 : 8) +
           (reads ? " -> " : " <- ") + HexNumber(a.value, 2 * a.width);
    data["width"] = a.width;
    data["value"] = a.value;
  }
  platform_.GetTrace().Add("hw", std::move(text), std::move(data));
  last_access_ = a;
  have_last_ = true;
}

void Hardware::Note(const std::string &text, nlohmann::json data) {
  FlushRepeats();
  platform_.GetTrace().Add("device", text, std::move(data));
}

void Hardware::Cpuid(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  if (!platform_.GetTrace().Records("hw") || !cpuid_leaves_shown_.insert(leaf).second) return;
  FlushRepeats();
  char text[112];
  std::snprintf(text, sizeof text, "cpuid 0x%X -> eax 0x%08X ebx 0x%08X ecx 0x%08X edx 0x%08X", leaf, eax, ebx, ecx,
                edx);
  platform_.GetTrace().Add("hw", text, {{"cpuid", leaf}});
}

void Hardware::Finish(bool) { FlushRepeats(); }

uint32_t Hardware::PortRead(uint16_t port, uint8_t width) {
  uint32_t value = 0;
  for (uint8_t i = 0; i < width; ++i) {
    // Each byte finds its own device, so a wide access may span several claims. If only the first
    // port of a 16-bit read is claimed and gives 0x26, the result is 0xFF26.
    uint16_t p = static_cast<uint16_t>(port + i);
    PortClaim *c = FindPort(p);
    uint8_t byte = c != nullptr ? c->device->PortRead(p) : 0xFF;
    value |= static_cast<uint32_t>(byte) << (8 * i);
  }
  Access({Op::In, port, width, value});
  return value;
}

void Hardware::PortWrite(uint16_t port, uint8_t width, uint32_t value) {
  // Traced before the device acts, so that any note it makes follows the access that caused it.
  // Reads can only be traced afterwards, once the value is known.
  Access({Op::Out, port, width, value});
  for (uint8_t i = 0; i < width; ++i) {
    uint16_t p = static_cast<uint16_t>(port + i);
    if (PortClaim *c = FindPort(p)) c->device->PortWrite(p, static_cast<uint8_t>(value >> (8 * i)));
  }
}

uint32_t Hardware::MmioRead(uint64_t address, uint8_t width) {
  uint32_t value = AllOnes(width);
  // A claim takes precedence over memory. The first address alone picks the device, which gets the
  // whole access unsplit.
  if (MmioClaim *c = FindMmio(address)) {
    value = c->device->MmioRead(address, width);
  } else if (memory_ != nullptr) {
    uint8_t bytes[4];
    memory_->Read(address, bytes, width);
    value = 0;
    for (uint8_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  }
  Access({Op::Read, address, width, value});
  return value;
}

void Hardware::MmioWrite(uint64_t address, uint8_t width, uint32_t value) {
  Access({Op::Write, address, width, value});
  if (MmioClaim *c = FindMmio(address)) {
    c->device->MmioWrite(address, width, value);
  } else if (memory_ != nullptr) {
    uint8_t bytes[4];
    for (uint8_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    memory_->Write(address, bytes, width);
  }
}

void Hardware::PhysicalRead(uint64_t address, void *buffer, uint64_t length) {
  Access({Op::PhysicalRead, address, 0, length});
  if (memory_ != nullptr) {
    memory_->Read(address, buffer, length);
  } else {
    std::memset(buffer, 0xFF, length);
    Note("physical read of " + HexNumber(length) + " bytes at " + HexNumber(address, 8) +
             ": no memory is modelled, all ones",
         {{"address", address}, {"length", length}});
  }
}

void Hardware::PhysicalWrite(uint64_t address, const void *buffer, uint64_t length) {
  Access({Op::PhysicalWrite, address, 0, length});
  if (memory_ != nullptr) {
    memory_->Write(address, buffer, length);
  } else {
    Note("physical write of " + HexNumber(length) + " bytes at " + HexNumber(address, 8) +
             ": no memory is modelled, dropped",
         {{"address", address}, {"length", length}});
  }
}

}  // namespace hostsim
