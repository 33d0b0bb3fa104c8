// The hardware an image reaches with its own instructions: in/out and memory
// accesses to the trapped windows, decoded at the faulting instruction and
// performed on the same models as the seam.
#include "hostsim/hardware/image_hardware.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hostsim/core/events.h"
#include "hostsim/core/platform.h"
#include "hostsim/pe/image_calls.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/pe/pe_loader.h"
#include "hostsim/hardware/hardware.h"
#include "hostsim/hardware/physical_memory.h"
#include "hostsim/hardware/serial_port.h"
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
      {"rdtsc", {0x0F, 0x31}, Kind::ReadTsc, 1, 1, 0, 2},
      {"cli", {0xFA}, Kind::InterruptFlag, 1, 1, 0, 1},
      {"sti", {0xFB}, Kind::InterruptFlag, 1, 1, 0, 1},
      {"hlt", {0xF4}, Kind::Halt, 1, 1, 0, 1},
      {"cpuid", {0x0F, 0xA2}, Kind::Cpuid, 1, 1, 0, 2},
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
  // The control register reads: the register read and the one written.
  struct ControlCase {
    const char *name;
    Bytes code;
    uint8_t control;
    int reg;
  };
  const std::vector<ControlCase> control_cases = {
      {"mov rax, cr0", {0x0F, 0x20, 0xC0}, 0, 0},
      {"mov rbx, cr3", {0x0F, 0x20, 0xDB}, 3, 3},
      {"mov r9, cr4", {0x41, 0x0F, 0x20, 0xE1}, 4, 9},
      {"mov rax, cr8", {0x44, 0x0F, 0x20, 0xC0}, 8, 0},
  };
  for (const ControlCase &c : control_cases) {
    std::optional<TrappedInstruction> in = DecodeTrappedInstruction(c.code.data(), c.code.size());
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(in->kind, Kind::ReadControl) << c.name;
    EXPECT_EQ(in->control, c.control) << c.name;
    EXPECT_EQ(in->reg, c.reg) << c.name;
    EXPECT_EQ(in->length, c.code.size()) << c.name;
  }
  std::optional<TrappedInstruction> rdtscp = DecodeTrappedInstruction(Bytes{0x0F, 0x01, 0xF9}.data(), 3);
  ASSERT_TRUE(rdtscp);
  EXPECT_EQ(rdtscp->kind, Kind::ReadTsc);
  EXPECT_TRUE(rdtscp->with_processor);
  EXPECT_EQ(rdtscp->length, 3u);

  const std::map<std::string, Bytes> refused = {
      {"add eax, [rcx]", {0x03, 0x01}},    {"mov eax, ecx", {0x8B, 0xC1}}, {"ud2", {0x0F, 0x0B}},
      {"cut short", {0x8B}},               {"ins", {0x6C}},                {"32-bit address", {0x67, 0x8B, 0x01}},
      {"mov cr0, rax", {0x0F, 0x22, 0xC0}}, {"mov rax, cr1", {0x0F, 0x20, 0xC8}}, {"wrmsr", {0x0F, 0x30}},
      {"rdtsc cut short", {0x0F}},
  };
  for (const auto &[name, code] : refused) EXPECT_FALSE(DecodeTrappedInstruction(code.data(), code.size())) << name;
}

// A device answering a port and a PCI window address, recording writes.
struct Recorder : PortDevice, MmioDevice {
  // Port and memory writes share one list, so the order between the two kinds can be checked as
  // well.
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  // The answer depends on the port, so port 0x60 reads as 0x61 and a wrong port number would show.
  uint8_t PortRead(uint16_t port) override { return static_cast<uint8_t>(port + 1); }
  void PortWrite(uint16_t port, uint8_t value) override { writes.emplace_back(port, value); }
  uint32_t MmioRead(uint64_t address, uint8_t width) override {
    // Takes the top bytes of the constant for the width, then mixes in the low four address bits.
    // A 2-byte read at 0xF8000002 gives 0xA1B2 ^ 2 = 0xA1B0. The shifts require a width from 1 to
    // 4.
    return static_cast<uint32_t>(0xA1B2C3D4u >> (8 * (4 - width)) & (0xFFFFFFFFu >> (32 - 8 * width))) ^
           static_cast<uint32_t>(address & 0xF);
  }
  void MmioWrite(uint64_t address, uint8_t, uint32_t value) override { writes.emplace_back(address, value); }
};

TEST(ImageHardwareTest, AnImagesOwnInstructionsReachTheModels) {
  // The snippets below run natively, and port instructions fault in an ordinary process, so
  // trapping must be set up before the first of them is called.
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
    // The machine code travels as the image's tag string. Building the string from iterators keeps
    // zero bytes that a C string would cut off.
    const Bytes file = BuildPeImage({kPeMachineX64, kPeSubsystemEfiBootServiceDriver,
                                     std::string(code.begin(), code.end())});
    std::string why;
    std::unique_ptr<LoadedPe> pe = LoadPe(file.data(), file.size(), &why);
    EXPECT_NE(pe, nullptr) << why;
    return pe;
  };
  // Clearing eax first makes the whole 64-bit return value known, since the port read replaces
  // only al.
  auto in_port = load({0x31, 0xC0, 0xE4, 0x60, 0xC3});                    // xor eax, eax; in al, 0x60; ret
  auto out_port = load({0x89, 0xF8, 0xE6, 0x60, 0xC3});                   // mov eax, edi; out 0x60, al; ret
  auto read32 = load({0x8B, 0x07, 0xC3});                                 // mov eax, [rdi]; ret
  // Filling rax with ones first shows whether the emulated movzx clears the upper bits, as the
  // processor would.
  auto read16 = load({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF,           // mov rax, -1
                      0x0F, 0xB7, 0x47, 0x02, 0xC3});                     // movzx eax, word [rdi+2]; ret
  auto write32 = load({0x89, 0x37, 0xC3});                                // mov [rdi], esi; ret
  auto low_byte = load({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF,         // mov rax, -1
                        0x8A, 0x47, 0x01, 0xC3});                         // mov al, [rdi+1]; ret
  ASSERT_TRUE(in_port && out_port && read32 && read16 && write32 && low_byte);
  // The entry point's one-byte ret sits at offset 0x1000, so the snippet starts one byte later.
  // Arguments arrive in rdi and rsi and results return in rax.
  auto code = [](const std::unique_ptr<LoadedPe> &pe) { return pe->Base() + 0x1001; };

  EXPECT_EQ(reinterpret_cast<uint64_t (*)()>(code(in_port))(), 0x61u);
  reinterpret_cast<void (*)(uint64_t)>(code(out_port))(0x5A);
  EXPECT_EQ(reinterpret_cast<uint32_t (*)(uint64_t)>(code(read32))(0xF8000000ull), 0xA1B2C3D4u);
  EXPECT_EQ(reinterpret_cast<uint64_t (*)(uint64_t)>(code(read16))(0xF8000000ull), uint64_t{0xA1B2 ^ 2})
      << "movzx fills the whole register";
  reinterpret_cast<void (*)(uint64_t, uint32_t)>(code(write32))(0xF8000008ull, 0xCAFEF00Du);
  // Address 0x401 holds 0x22, the second byte loaded into physical memory. Only al changes, so the
  // other seven bytes keep their ones.
  EXPECT_EQ(reinterpret_cast<uint64_t (*)(uint64_t)>(code(low_byte))(0x400), 0xFFFFFFFFFFFFFF22ull)
      << "a byte load leaves the rest of the register; low memory is physical memory";
  // Reads leave no record, so exactly the port write and then the memory write remain.
  const std::vector<std::pair<uint64_t, uint32_t>> writes = {{0x60, 0x5A}, {0xF8000008ull, 0xCAFEF00Du}};
  EXPECT_EQ(device.writes, writes);
}

// A snippet of machine code in an image's .text (BuildPeImage puts a ret at
// the entry point and the snippet after it, at RVA 0x1001).
std::unique_ptr<LoadedPe> LoadSnippet(const Bytes &code) {
  const Bytes file = BuildPeImage({kPeMachineX64, kPeSubsystemEfiApplication, std::string(code.begin(), code.end())});
  std::string why;
  std::unique_ptr<LoadedPe> pe = LoadPe(file.data(), file.size(), &why);
  EXPECT_NE(pe, nullptr) << why;
  if (pe) pe->SetLabel("snippet.efi");
  return pe;
}

// Calls the snippet as a program's code is called: through CallIntoImage.
uint64_t RunSnippet(const std::unique_ptr<LoadedPe> &pe) {
  auto fn = reinterpret_cast<uint64_t (*)()>(pe->Base() + 0x1001);
  return CallIntoImage([&] { return fn(); });
}

// rdtsc; shl rdx, 32; or rax, rdx; ret
const Bytes kReadTsc = {0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3};

TEST(ImageHardwareTest, TheTscReadsTheVirtualClock) {
  TrapImageHardware();
  Platform p;
  auto tsc = LoadSnippet(kReadTsc);
  ASSERT_TRUE(tsc);
  Events &events = p.Get<Events>();
  const uint64_t first = RunSnippet(tsc);
  EXPECT_EQ(first, 0u) << "the clock starts at 0 and the first read does not move it";
  ASSERT_EQ(events.Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(RunSnippet(tsc) - first, 1000 * Clock::kTscTicksPerUs)
      << "a read on each side of a Stall measures exactly the stalled time";
  const uint64_t before = p.GetClock().NowUs();
  const uint64_t a = RunSnippet(tsc), b = RunSnippet(tsc);
  EXPECT_EQ(b - a, Clock::kPollStepUs * Clock::kTscTicksPerUs) << "back-to-back reads move time on by one step";
  EXPECT_EQ(p.GetClock().NowUs(), before + 2 * Clock::kPollStepUs);
}

TEST(ImageHardwareTest, TimersDueAfterPollingFireAtTheNextServiceCall) {
  TrapImageHardware();
  Platform p;
  auto tsc = LoadSnippet(kReadTsc);
  ASSERT_TRUE(tsc);
  Events &events = p.Get<Events>();
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(events.Create(EVT_TIMER, 0, nullptr, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(events.SetTimer(timer, TimerRelative, 10 * 1000 * 10), EFI_SUCCESS);  // 10 ms
  RunSnippet(tsc);
  while (p.GetClock().NowUs() < 10000) RunSnippet(tsc);
  EXPECT_FALSE(events.IsSignaled(timer)) << "nothing runs inside the trap";
  EXPECT_EQ(p.BootServices()->CheckEvent(timer), EFI_SUCCESS) << "the service call ran the due timer first";
  EXPECT_EQ(events.Close(timer), EFI_SUCCESS);
}

TEST(ImageHardwareTest, ControlRegistersInterruptFlagAndHalt) {
  TrapImageHardware();
  Platform p;
  auto cr0 = LoadSnippet({0xFA, 0x0F, 0x20, 0xC0, 0xFB, 0xC3});  // cli; mov rax, cr0; sti; ret
  auto cr4 = LoadSnippet({0x41, 0x0F, 0x20, 0xE1, 0x4C, 0x89, 0xC8, 0xC3});  // mov r9, cr4; mov rax, r9; ret
  auto cr3 = LoadSnippet({0x0F, 0x20, 0xD8, 0xC3});  // mov rax, cr3; ret
  auto hlt = LoadSnippet({0xF4, 0x31, 0xC0, 0xC3});  // hlt; xor eax, eax; ret
  ASSERT_TRUE(cr0 && cr4 && cr3 && hlt);
  EXPECT_EQ(RunSnippet(cr0), 0x80050033u);
  EXPECT_EQ(RunSnippet(cr4), 0x6A0u);
  EXPECT_EQ(RunSnippet(cr3), kIdentityMapPageTables);

  Events &events = p.Get<Events>();
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(events.Create(EVT_TIMER, 0, nullptr, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(events.SetTimer(timer, TimerRelative, 5 * 1000 * 10), EFI_SUCCESS);  // 5 ms
  RunSnippet(hlt);
  EXPECT_EQ(p.GetClock().NowUs(), 5000u) << "hlt waits for the next timer";
  EXPECT_EQ(events.Close(timer), EFI_SUCCESS);
  try {
    RunSnippet(hlt);
    ADD_FAILURE() << "hlt with nothing to wake it halts the machine";
  } catch (const BootEnded &ended) {
    EXPECT_EQ(ended.reason, BootEnded::Reason::Halt);
    EXPECT_EQ(ended.detail, "snippet.efi RVA 0x1001: hlt with no timer to wake it");
  }
}

// cpuid answers an image from the modelled processor: the same on every
// host, and without the features whose results differ run to run.
TEST(ImageHardwareTest, CpuidAnswersFromTheModelledProcessor) {
  TrapImageHardware();
  if (!CpuidTrapped()) GTEST_SKIP() << "this host cannot trap cpuid (no CPUID faulting)";
  Platform p;
  // mov eax, edi; mov ecx, esi; push rbx; cpuid; mov rax, rcx; shl rax, 32; or rax, rbx; pop rbx; ret:
  // ECX:EBX of leaf EDI, subleaf ESI.
  auto cpuid = LoadSnippet({0x89, 0xF8, 0x89, 0xF1, 0x53, 0x0F, 0xA2, 0x48, 0x89, 0xC8, 0x48, 0xC1, 0xE0, 0x20,
                            0x48, 0x09, 0xD8, 0x5B, 0xC3});
  ASSERT_TRUE(cpuid);
  auto fn = reinterpret_cast<uint64_t (*)(uint32_t, uint32_t)>(cpuid->Base() + 0x1001);
  auto ask = [&](uint32_t leaf, uint32_t subleaf) { return CallIntoImage([&] { return fn(leaf, subleaf); }); };
  const uint64_t vendor = ask(0, 0);
  EXPECT_EQ(static_cast<uint32_t>(vendor), 0x756E6547u) << "Genu";
  EXPECT_EQ(static_cast<uint32_t>(vendor >> 32), 0x6C65746Eu) << "ntel";
  const uint64_t leaf1 = ask(1, 0);
  const auto ecx = static_cast<uint32_t>(leaf1 >> 32);
  EXPECT_EQ(ecx & (1u << 30), 0u) << "no RDRAND";
  EXPECT_EQ(ecx & (1u << 31), 0u) << "no hypervisor bit";
  EXPECT_EQ(ecx, ModelledCpuid(1, 0).ecx);
  EXPECT_EQ(ask(7, 0), 0u) << "no leaf-7 features (RDSEED, LA57)";
  EXPECT_EQ(ask(0x40000000, 0), 0u) << "no hypervisor leaves";
  // Outside image code the real processor answers.
  EXPECT_EQ(static_cast<uint32_t>(ask(0x80000002, 0)), 0x20746F6Fu) << "the brand string: \"amtboot ...\"";
  unsigned a = 0x80000002, b = 0, c = 0, d = 0;
  __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  EXPECT_NE(a, 0x62746D61u) << "the host's own cpuid is the real processor's";
}

TEST(ImageHardwareTest, WhatThePlatformCannotServeEndsTheBoot) {
  TrapImageHardware();
  struct Case {
    const char *name;
    Bytes code;
    std::string detail;
    bool after_exit_boot_services = false;
    BootEnded::Reason reason = BootEnded::Reason::Halt;
  };
  const std::vector<Case> cases = {
      {"wrmsr", {0x0F, 0x30, 0xC3}, "snippet.efi RVA 0x1001: an instruction the platform does not serve (0F 30 C3"},
      {"ud2", {0x0F, 0x0B}, "snippet.efi RVA 0x1001: an invalid instruction (0F 0B"},
      // mov rcx, 0x10000000000; mov rax, [rcx] (1 TiB: nothing there, nor
      // under AddressSanitizer, where it lies in the shadow gap)
      {"unmapped read", {0x48, 0xB9, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x48, 0x8B, 0x01, 0xC3},
       "snippet.efi RVA 0x100b: read memory it was never given at 0x10000000000"},
      // xor eax, eax; call rax
      {"call 0", {0x31, 0xC0, 0xFF, 0xD0, 0xC3}, "snippet.efi RVA 0x1005: called 0x0, which is no code"},
      {"wrmsr after ExitBootServices", {0x0F, 0x30, 0xC3},
       "snippet.efi RVA 0x1001: an instruction the platform does not serve", true, BootEnded::Reason::OsHandoff},
  };
  for (const Case &c : cases) {
    Platform p;
    if (c.after_exit_boot_services) p.SetExitState(ExitBootServicesState::Done);
    auto pe = LoadSnippet(c.code);
    ASSERT_TRUE(pe) << c.name;
    try {
      RunSnippet(pe);
      ADD_FAILURE() << c.name << " returned";
    } catch (const BootEnded &ended) {
      EXPECT_EQ(ended.reason, c.reason) << c.name;
      EXPECT_EQ(ended.detail.substr(0, c.detail.size()), c.detail) << c.name;
    }
    EXPECT_EQ(p.Defects().size(), c.after_exit_boot_services ? 0u : 1u) << c.name;
  }
}

TEST(ImageHardwareTest, TheArmedWatchdogResetsAMachineWhoseProgramStopped) {
  TrapImageHardware();
  Platform p;
  ASSERT_EQ(p.Get<Events>().SetWatchdog(300, 0, 0, nullptr), EFI_SUCCESS);
  auto pe = LoadSnippet({0x0F, 0x0B});  // ud2
  ASSERT_TRUE(pe);
  try {
    RunSnippet(pe);
    ADD_FAILURE() << "returned";
  } catch (const BootEnded &ended) {
    EXPECT_EQ(ended.reason, BootEnded::Reason::Reset);
    EXPECT_EQ(ended.detail, kWatchdogExpiredDetail);
  }
  EXPECT_EQ(p.GetClock().NowUs(), 300u * 1000000);
}

TEST(ImageHardwareTest, AProgramThatSpinsIsEndedAfterTheSpinLimit) {
  TrapImageHardware();
  SetSpinLimitMs(100);
  // A jump to itself, and a loop that polls a status no one will change
  // (COM1's "data ready": mov dx, 0x3FD; again: in al, dx; test al, 1; jz
  // again): trapped port reads are no clock.
  const std::vector<std::pair<Bytes, std::string>> spins = {
      {{0xEB, 0xFE}, "snippet.efi RVA 0x1001"},
      {{0x66, 0xBA, 0xFD, 0x03, 0xEC, 0xA8, 0x01, 0x74, 0xFB, 0xC3}, "snippet.efi RVA 0x10"},
  };
  for (const auto &[code, where] : spins) {
    Platform p;
    p.Add<SerialPort>();
    auto pe = LoadSnippet(code);
    ASSERT_TRUE(pe);
    try {
      RunSnippet(pe);
      ADD_FAILURE() << where << " returned";
    } catch (const BootEnded &ended) {
      EXPECT_EQ(ended.reason, BootEnded::Reason::Halt);
      EXPECT_EQ(ended.detail.substr(0, where.size()), where);
      EXPECT_NE(ended.detail.find(": spun for 100 ms of wall time without calling a service or reading a clock"),
                std::string::npos)
          << ended.detail;
    }
  }
  SetSpinLimitMs(0);
  EXPECT_EQ(SpinLimitMs(), kDefaultSpinLimitMs);
}

// The same program on two fresh platforms: the same trace, byte for byte.
TEST(ImageHardwareTest, ARunIsDeterministic) {
  TrapImageHardware();
  // A program that polls the TSC until 2 ms have passed and writes "ok" to
  // COM1: rdtsc; shl rdx, 32; or rax, rdx; mov rcx, rax; add rcx, 4000000
  // again: rdtsc; shl rdx, 32; or rax, rdx; cmp rax, rcx; jb again
  // mov dx, 0x3F8; mov al, 'o'; out dx, al; mov al, 'k'; out dx, al;
  // mov al, 10; out dx, al; ret
  const Bytes code = {0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0x48, 0x89, 0xC1, 0x48, 0x81, 0xC1,
                      0x00, 0x09, 0x3D, 0x00, 0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0x48, 0x39,
                      0xC8, 0x72, 0xF2, 0x66, 0xBA, 0xF8, 0x03, 0xB0, 0x6F, 0xEE, 0xB0, 0x6B, 0xEE, 0xB0, 0x0A,
                      0xEE, 0xC3};
  auto run = [&] {
    Platform p;
    p.Add<SerialPort>();
    auto pe = LoadSnippet(code);
    EXPECT_TRUE(pe);
    if (pe) RunSnippet(pe);
    p.FinishBoot(false);
    std::string trace;
    for (const TraceEvent &e : p.GetTrace().Events())
      trace += std::to_string(e.time_us) + " " + e.category + " " + e.text + " " + e.data.dump() + "\n";
    return trace;
  };
  const std::string first = run();
  EXPECT_NE(first.find("2000 serial serial: ok"), std::string::npos) << first;
  EXPECT_EQ(run(), first);
}

}  // namespace
}  // namespace hostsim
