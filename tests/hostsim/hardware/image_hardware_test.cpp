// The hardware an image reaches with its own instructions: in/out and memory
// accesses to the trapped windows, decoded at the faulting instruction and
// performed on the same models as the seam.
#include "hostsim/hardware/image_hardware.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hostsim/pe/pe_header.h"
#include "hostsim/pe/pe_loader.h"
#include "hostsim/hardware/hardware.h"
#include "hostsim/hardware/physical_memory.h"
#include "tests/common/bytes.h"

namespace hostsim {
namespace {

using Kind = TrappedInstruction::Kind;

TEST(ImageHardwareTest, DecodesThePortAndMoveInstructionsItPerforms) {
  struct Case {
    const char *name;
    Bytes code;
    Kind kind;
    uint8_t width, result_width;
    int reg;
    size_t length;
    int port = -1;  // -1: DX
    bool high_byte = false, sign_extend = false;
    uint64_t immediate = 0;
  };
  const std::vector<Case> cases = {
      {"in al, 0x64", {0xE4, 0x64}, Kind::PortIn, 1, 1, 0, 2, 0x64},
      {"in al, dx", {0xEC}, Kind::PortIn, 1, 1, 0, 1},
      {"in ax, dx", {0x66, 0xED}, Kind::PortIn, 2, 1, 0, 2},
      {"in eax, dx", {0xED}, Kind::PortIn, 4, 1, 0, 1},
      {"out 0x70, al", {0xE6, 0x70}, Kind::PortOut, 1, 1, 0, 2, 0x70},
      {"out dx, eax", {0xEF}, Kind::PortOut, 4, 1, 0, 1},
      {"mov eax, [rcx]", {0x8B, 0x01}, Kind::Load, 4, 4, 0, 2},
      {"mov rax, [rcx]", {0x48, 0x8B, 0x01}, Kind::Load, 8, 8, 0, 3},
      {"mov dl, [rcx+rax]", {0x8A, 0x14, 0x01}, Kind::Load, 1, 1, 2, 3},
      {"mov ah, [rcx]", {0x8A, 0x21}, Kind::Load, 1, 1, 4, 2, -1, true},
      {"mov r8b, [rcx+rax]", {0x44, 0x8A, 0x04, 0x01}, Kind::Load, 1, 1, 8, 4},
      {"movzx eax, word [rcx+2]", {0x0F, 0xB7, 0x41, 0x02}, Kind::Load, 2, 4, 0, 4},
      {"movsx r9d, byte [rdx+0x12345678]", {0x44, 0x0F, 0xBE, 0x8A, 0x78, 0x56, 0x34, 0x12}, Kind::Load, 1, 4, 9, 8,
       -1, false, true},
      {"mov [rcx], dx", {0x66, 0x89, 0x11}, Kind::Store, 2, 2, 2, 3},
      {"mov dword [rcx], 0x12345678", {0xC7, 0x01, 0x78, 0x56, 0x34, 0x12}, Kind::Store, 4, 1, -1, 6, -1, false, false,
       0x12345678},
      {"mov byte [rsp+8], 0x5A", {0xC6, 0x44, 0x24, 0x08, 0x5A}, Kind::Store, 1, 1, -1, 5, -1, false, false, 0x5A},
  };
  for (const Case &c : cases) {
    std::optional<TrappedInstruction> in = DecodeTrappedInstruction(c.code.data(), c.code.size());
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(in->kind, c.kind) << c.name;
    EXPECT_EQ(in->width, c.width) << c.name;
    if (c.kind == Kind::Load) EXPECT_EQ(in->result_width, c.result_width) << c.name;
    if (c.kind == Kind::Load || c.kind == Kind::Store) EXPECT_EQ(in->reg, c.reg) << c.name;
    EXPECT_EQ(in->length, c.length) << c.name;
    EXPECT_EQ(in->port ? int{*in->port} : -1, c.port) << c.name;
    EXPECT_EQ(in->high_byte, c.high_byte) << c.name;
    EXPECT_EQ(in->sign_extend, c.sign_extend) << c.name;
    EXPECT_EQ(in->immediate, c.immediate) << c.name;
  }
  const std::map<std::string, Bytes> refused = {
      {"add eax, [rcx]", {0x03, 0x01}},    {"mov eax, ecx", {0x8B, 0xC1}}, {"ud2", {0x0F, 0x0B}},
      {"cut short", {0x8B}},               {"ins", {0x6C}},                {"32-bit address", {0x67, 0x8B, 0x01}},
  };
  for (const auto &[name, code] : refused) EXPECT_FALSE(DecodeTrappedInstruction(code.data(), code.size())) << name;
}

// A device answering a port and a PCI window address, recording writes.
struct Recorder : PortDevice, MmioDevice {
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  uint8_t PortRead(uint16_t port) override { return static_cast<uint8_t>(port + 1); }
  void PortWrite(uint16_t port, uint8_t value) override { writes.emplace_back(port, value); }
  uint32_t MmioRead(uint64_t address, uint8_t width) override {
    return static_cast<uint32_t>(0xA1B2C3D4u >> (8 * (4 - width)) & (0xFFFFFFFFu >> (32 - 8 * width))) ^
           static_cast<uint32_t>(address & 0xF);
  }
  void MmioWrite(uint64_t address, uint8_t, uint32_t value) override { writes.emplace_back(address, value); }
};

TEST(ImageHardwareTest, AnImagesOwnInstructionsReachTheModels) {
  TrapImageHardware();
  Platform p;
  Recorder device;
  Hardware &hw = Hardware::Of(p);
  hw.ClaimPorts(0x60, 1, &device, "recorder");
  hw.ClaimMmio(0xF8000000ull, 0x1000, &device, "recorder");
  p.Add<PhysicalMemory>().Load(0x400, {0x11, 0x22, 0x33, 0x44});

  // Code in an image's .text (BuildPeImage puts a ret at the entry point
  // and the tag after it): each snippet called as a plain function.
  auto load = [](const Bytes &code) {
    const Bytes file = BuildPeImage({kPeMachineX64, kPeSubsystemEfiBootServiceDriver,
                                     std::string(code.begin(), code.end())});
    std::string why;
    std::unique_ptr<LoadedPe> pe = LoadPe(file.data(), file.size(), &why);
    EXPECT_NE(pe, nullptr) << why;
    return pe;
  };
  auto in_port = load({0x31, 0xC0, 0xE4, 0x60, 0xC3});                    // xor eax, eax; in al, 0x60; ret
  auto out_port = load({0x89, 0xF8, 0xE6, 0x60, 0xC3});                   // mov eax, edi; out 0x60, al; ret
  auto read32 = load({0x8B, 0x07, 0xC3});                                 // mov eax, [rdi]; ret
  auto read16 = load({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF,           // mov rax, -1
                      0x0F, 0xB7, 0x47, 0x02, 0xC3});                     // movzx eax, word [rdi+2]; ret
  auto write32 = load({0x89, 0x37, 0xC3});                                // mov [rdi], esi; ret
  auto low_byte = load({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF,         // mov rax, -1
                        0x8A, 0x47, 0x01, 0xC3});                         // mov al, [rdi+1]; ret
  ASSERT_TRUE(in_port && out_port && read32 && read16 && write32 && low_byte);
  auto code = [](const std::unique_ptr<LoadedPe> &pe) { return pe->Base() + 0x1001; };

  EXPECT_EQ(reinterpret_cast<uint64_t (*)()>(code(in_port))(), 0x61u);
  reinterpret_cast<void (*)(uint64_t)>(code(out_port))(0x5A);
  EXPECT_EQ(reinterpret_cast<uint32_t (*)(uint64_t)>(code(read32))(0xF8000000ull), 0xA1B2C3D4u);
  EXPECT_EQ(reinterpret_cast<uint64_t (*)(uint64_t)>(code(read16))(0xF8000000ull), uint64_t{0xA1B2 ^ 2})
      << "movzx fills the whole register";
  reinterpret_cast<void (*)(uint64_t, uint32_t)>(code(write32))(0xF8000008ull, 0xCAFEF00Du);
  EXPECT_EQ(reinterpret_cast<uint64_t (*)(uint64_t)>(code(low_byte))(0x400), 0xFFFFFFFFFFFFFF22ull)
      << "a byte load leaves the rest of the register; low memory is physical memory";
  const std::vector<std::pair<uint64_t, uint32_t>> writes = {{0x60, 0x5A}, {0xF8000008ull, 0xCAFEF00Du}};
  EXPECT_EQ(device.writes, writes);
}

}  // namespace
}  // namespace hostsim
