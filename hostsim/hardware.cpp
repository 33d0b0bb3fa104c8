/*
 * Dispatches port, memory-mapped and physical accesses to the device models that claimed the
 * addresses. The constructor registers a table of callbacks that lead back to this object, and the
 * destructor withdraws it. Port accesses are split into bytes, while memory accesses go whole to
 * one device or else to the attached memory. The accesses pass through Access, which folds
 * identical neighbours in the trace into one entry and a count.
 */
#include "hostsim/hardware.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "hostsim/physical_memory.h"

namespace hostsim {

namespace {

// digits is the least number of hex digits: Hex(0x5, 2) gives 0x05, and larger values are not cut.
std::string Hex(uint64_t v, int digits = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// The width is in bytes, from 1 to 4: width 1 shifts by 24 and gives 0xFF, width 2 gives 0xFFFF.
// Width 0 would shift by 32, which C++ leaves undefined.
uint32_t AllOnes(uint8_t width) { return 0xFFFFFFFFu >> (32 - 8 * width); }

}  // namespace

Hardware::Hardware(Platform &platform) : Component(platform) {
  handler_.Context = this;
  // Lambdas without captures convert to plain function pointers, so the object has to travel
  // through Context.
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
  HardwareRegister(&handler_);
}

Hardware::~Hardware() { HardwareRegister(nullptr); }

Hardware &Hardware::Of(Platform &platform) {
  // Creates the component on first use, so device models can claim ranges without anyone adding it
  // beforehand.
  if (Hardware *hw = platform.Find<Hardware>()) return *hw;
  return platform.Add<Hardware>();
}

void Hardware::ClaimPorts(uint16_t first, uint16_t count, PortDevice *device, std::string name) {
  // Held in 32 bits because a range ending at port 0xFFFF has the end 0x10000. Ranges are half
  // open: 0x70 with count 2 and 0x72 with count 2 touch but do not overlap.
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
  // Null is let through and detaches the memory; a second memory is accepted only after that.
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
    // Subtracting the base keeps the test right for a range that ends at the top of the address
    // space, where base plus size would wrap.
    if (address >= c.base && address - c.base < c.size) return &c;
  }
  return nullptr;
}

void Hardware::FlushRepeats() {
  if (repeats_ > 0) {
    platform_.GetTrace().Add("hw", "(the access above repeated " + std::to_string(repeats_) + " more times)",
                             {{"repeated", repeats_}});
  }
  repeats_ = 0;
  // Forgetting the last text makes the next access a full entry, even when it equals the one
  // before the flush.
  last_access_.clear();
}

void Hardware::Access(const std::string &text, nlohmann::json data) {
  // The text includes the value, so a polling loop folds only while the value stays the same. Five
  // equal reads give one entry and then "repeated 4 more times".
  if (text == last_access_) {
    ++repeats_;
    return;
  }
  FlushRepeats();
  platform_.GetTrace().Add("hw", text, std::move(data));
  last_access_ = text;
}

void Hardware::Note(const std::string &text, nlohmann::json data) {
  // Flushed first so that the repeat count stands directly below the access it refers to, not
  // below the note.
  FlushRepeats();
  platform_.GetTrace().Add("device", text, std::move(data));
}

void Hardware::Finish(bool) { FlushRepeats(); }

uint32_t Hardware::PortRead(uint16_t port, uint8_t width) {
  uint32_t value = 0;
  for (uint8_t i = 0; i < width; ++i) {
    // Every byte is looked up by itself, so one access can span two claims; unclaimed bytes read
    // 0xFF. Bytes combine low first: 0x10 and then 0xAB give 0xAB10.
    uint16_t p = static_cast<uint16_t>(port + i);
    PortClaim *c = FindPort(p);
    uint8_t byte = c != nullptr ? c->device->PortRead(p) : 0xFF;
    value |= static_cast<uint32_t>(byte) << (8 * i);
  }
  Access("in" + std::to_string(8 * width) + " " + Hex(port, 2) + " -> " + Hex(value, 2 * width),
         {{"op", "in"}, {"port", port}, {"width", width}, {"value", value}});
  return value;
}

void Hardware::PortWrite(uint16_t port, uint8_t width, uint32_t value) {
  // Traced before the devices see the write, so that notes they make come after it. A read is
  // traced afterwards because its text needs the value.
  Access("out" + std::to_string(8 * width) + " " + Hex(port, 2) + " <- " + Hex(value, 2 * width),
         {{"op", "out"}, {"port", port}, {"width", width}, {"value", value}});
  for (uint8_t i = 0; i < width; ++i) {
    uint16_t p = static_cast<uint16_t>(port + i);
    if (PortClaim *c = FindPort(p)) c->device->PortWrite(p, static_cast<uint8_t>(value >> (8 * i)));
  }
}

uint32_t Hardware::MmioRead(uint64_t address, uint8_t width) {
  uint32_t value = AllOnes(width);
  // The first address alone picks the device, which gets the full width. A claim takes precedence
  // over memory, and with neither the read gives all ones.
  if (MmioClaim *c = FindMmio(address)) {
    value = c->device->MmioRead(address, width);
  } else if (memory_ != nullptr) {
    uint8_t bytes[4];
    memory_->Read(address, bytes, width);
    value = 0;
    for (uint8_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  }
  Access("read" + std::to_string(8 * width) + " " + Hex(address, 8) + " -> " + Hex(value, 2 * width),
         {{"op", "mmio-read"}, {"address", address}, {"width", width}, {"value", value}});
  return value;
}

void Hardware::MmioWrite(uint64_t address, uint8_t width, uint32_t value) {
  Access("write" + std::to_string(8 * width) + " " + Hex(address, 8) + " <- " + Hex(value, 2 * width),
         {{"op", "mmio-write"}, {"address", address}, {"width", width}, {"value", value}});
  if (MmioClaim *c = FindMmio(address)) {
    c->device->MmioWrite(address, width, value);
  } else if (memory_ != nullptr) {
    uint8_t bytes[4];
    for (uint8_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    memory_->Write(address, bytes, width);
  }
}

void Hardware::PhysicalRead(uint64_t address, void *buffer, uint64_t length) {
  Access("physical read " + Hex(address, 8) + " +" + Hex(length),
         {{"op", "physical-read"}, {"address", address}, {"length", length}});
  // Claims are not consulted here: a physical read sees the attached memory only.
  if (memory_ != nullptr) {
    memory_->Read(address, buffer, length);
  } else {
    std::memset(buffer, 0xFF, length);
    Note("physical read of " + Hex(length) + " bytes at " + Hex(address, 8) + ": no memory is modelled, all ones",
         {{"address", address}, {"length", length}});
  }
}

}  // namespace hostsim
