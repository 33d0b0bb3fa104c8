#include "hostsim/hardware/image_hardware.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostsim/pe/pe_loader.h"
#include "platform/hardware_io.h"

// AddressSanitizer keeps its own SIGSEGV handler unless it is told to let a
// program install one; the trap needs its handler.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace hostsim {

namespace {

constexpr uint64_t kLowWindowEnd = 0x100000;  // low memory and the legacy BIOS region
constexpr uint64_t kPciWindowBase = 0xF8000000ull;
constexpr uint64_t kPciWindowSize = 64ull << 20;
constexpr uint64_t kFirstMappablePage = 0x1000;

bool InWindow(uint64_t address) {
  return address < kLowWindowEnd || (address >= kPciWindowBase && address - kPciWindowBase < kPciWindowSize);
}

// The length of a ModRM operand (ModRM byte, SIB, displacement) at code[0].
std::optional<size_t> ModRmLength(const uint8_t *code, size_t available) {
  if (available < 1) return std::nullopt;
  const uint8_t modrm = code[0];
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return std::nullopt;  // a register operand: not a memory access
  size_t length = 1;
  if (rm == 4) {
    if (available < 2) return std::nullopt;
    const uint8_t sib = code[1];
    length = 2;
    if (mod == 0 && (sib & 7) == 5) length += 4;
  } else if (mod == 0 && rm == 5) {
    length += 4;  // RIP-relative
  }
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  if (length > available) return std::nullopt;
  return length;
}

// ucontext's slot for register number n (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15).
int GregOf(int n) {
  static const int kSlots[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                 REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return kSlots[n];
}

uint64_t ReadRegister(const ucontext_t *uc, const TrappedInstruction &in) {
  const uint64_t full = static_cast<uint64_t>(uc->uc_mcontext.gregs[GregOf(in.high_byte ? in.reg - 4 : in.reg)]);
  return in.high_byte ? (full >> 8) & 0xFF : full;
}

void WriteRegister(ucontext_t *uc, int reg, bool high_byte, uint8_t width, uint64_t value) {
  greg_t &slot = uc->uc_mcontext.gregs[GregOf(high_byte ? reg - 4 : reg)];
  uint64_t old = static_cast<uint64_t>(slot);
  uint64_t now;
  switch (width) {
    case 1:
      now = high_byte ? (old & ~0xFF00ull) | ((value & 0xFF) << 8) : (old & ~0xFFull) | (value & 0xFF);
      break;
    case 2: now = (old & ~0xFFFFull) | (value & 0xFFFF); break;
    case 4: now = value & 0xFFFFFFFFull; break;  // a 32-bit write clears the upper half
    default: now = value; break;
  }
  slot = static_cast<greg_t>(now);
}

uint64_t Mask(uint8_t width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

uint64_t PortRead(uint16_t port, uint8_t width) {
  switch (width) {
    case 1: return IoRead8(port);
    case 2: return IoRead16(port);
    default: return IoRead32(port);
  }
}

void PortWrite(uint16_t port, uint8_t width, uint64_t value) {
  switch (width) {
    case 1: IoWrite8(port, static_cast<UINT8>(value)); break;
    case 2: IoWrite16(port, static_cast<UINT16>(value)); break;
    default: IoWrite32(port, static_cast<UINT32>(value)); break;
  }
}

uint64_t MemoryRead(uint64_t address, uint8_t width) {
  switch (width) {
    case 1: return MmioRead8(address);
    case 2: return MmioRead16(address);
    case 4: return MmioRead32(address);
    default: return MmioRead32(address) | (static_cast<uint64_t>(MmioRead32(address + 4)) << 32);
  }
}

void MemoryWrite(uint64_t address, uint8_t width, uint64_t value) {
  switch (width) {
    case 1: MmioWrite8(address, static_cast<UINT8>(value)); break;
    case 2: MmioWrite16(address, static_cast<UINT16>(value)); break;
    case 4: MmioWrite32(address, static_cast<UINT32>(value)); break;
    default:
      MmioWrite32(address, static_cast<UINT32>(value));
      MmioWrite32(address + 4, static_cast<UINT32>(value >> 32));
      break;
  }
}

struct sigaction gPrevious;

void PassOn(int signal, siginfo_t *info, void *context) {
  if (gPrevious.sa_flags & SA_SIGINFO) {
    if (gPrevious.sa_sigaction != nullptr) {
      gPrevious.sa_sigaction(signal, info, context);
      return;
    }
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
    return;
  }
  // The default action: die of the signal when the handler returns.
  ::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t *info, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  const uint64_t rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const std::optional<ImageCodeRange> code = ImageCodeAt(rip);
  if (!code) return PassOn(signal, info, context);
  const LoadedPe *image = code->image;
  const size_t available = code->start + code->size - rip;
  std::optional<TrappedInstruction> in = DecodeTrappedInstruction(reinterpret_cast<const uint8_t *>(rip), available);
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  const bool port_io = in && (in->kind == TrappedInstruction::Kind::PortIn || in->kind == TrappedInstruction::Kind::PortOut);
  if (!in || (!port_io && !InWindow(address))) {
    std::fprintf(stderr, "amtboot host platform: the image faulted at RVA 0x%llx (address 0x%llx)\n",
                 static_cast<unsigned long long>(rip - reinterpret_cast<uintptr_t>(image->Base())),
                 static_cast<unsigned long long>(address));
    return PassOn(signal, info, context);
  }
  const uint16_t dx = static_cast<uint16_t>(uc->uc_mcontext.gregs[REG_RDX]);
  switch (in->kind) {
    case TrappedInstruction::Kind::PortIn:
      WriteRegister(uc, 0, false, in->width, PortRead(in->port ? *in->port : dx, in->width));
      break;
    case TrappedInstruction::Kind::PortOut:
      PortWrite(in->port ? *in->port : dx, in->width, static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RAX]));
      break;
    case TrappedInstruction::Kind::Load: {
      uint64_t value = MemoryRead(address, in->width);
      if (in->sign_extend && (value >> (8 * in->width - 1)) & 1) value |= ~Mask(in->width);
      WriteRegister(uc, in->reg, in->high_byte, in->result_width, value & Mask(in->result_width));
      break;
    }
    case TrappedInstruction::Kind::Store:
      MemoryWrite(address, in->width, (in->reg < 0 ? in->immediate : ReadRegister(uc, *in)) & Mask(in->width));
      break;
  }
  uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + in->length);
}

void Reserve(uint64_t base, uint64_t size) {
  // Fails where something is mapped already (AddressSanitizer's shadow gap
  // over the PCI window): that memory has no access either.
  void *p = mmap(reinterpret_cast<void *>(base), size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != MAP_FAILED && p != reinterpret_cast<void *>(base)) munmap(p, size);  // an old kernel placed it elsewhere
}

}  // namespace

std::optional<TrappedInstruction> DecodeTrappedInstruction(const uint8_t *code, size_t available) {
  TrappedInstruction in;
  size_t at = 0;
  bool operand16 = false;
  uint8_t rex = 0;
  while (at < available && at < 4 && (code[at] == 0x66 || code[at] == 0x67)) {
    if (code[at] == 0x67) return std::nullopt;  // 32-bit addressing: not produced for the image
    operand16 = true;
    ++at;
  }
  if (at < available && (code[at] & 0xF0) == 0x40) rex = code[at++];
  if (at >= available) return std::nullopt;
  const bool rex_w = rex & 8;
  const int rex_r = (rex & 4) ? 8 : 0;
  const uint8_t wide = rex_w ? 8 : operand16 ? 2 : 4;
  const uint8_t op = code[at++];

  // in and out.
  if ((op >= 0xE4 && op <= 0xE7) || (op >= 0xEC && op <= 0xEF)) {
    in.kind = (op & 2) ? TrappedInstruction::Kind::PortOut : TrappedInstruction::Kind::PortIn;
    in.width = (op & 1) ? (operand16 ? 2 : 4) : 1;
    in.reg = 0;
    if (op <= 0xE7) {
      if (at >= available) return std::nullopt;
      in.port = code[at++];
    }
    in.length = at;
    return in;
  }

  auto operand = [&](size_t after_opcode) -> std::optional<size_t> {
    std::optional<size_t> length = ModRmLength(code + after_opcode, available - after_opcode);
    if (!length) return std::nullopt;
    return after_opcode + *length;
  };
  auto reg_field = [&](size_t modrm_at) { return ((code[modrm_at] >> 3) & 7) + rex_r; };
  const size_t modrm_at = at;

  switch (op) {
    case 0x88: case 0x89: case 0x8A: case 0x8B: {  // mov r/m, r and mov r, r/m
      std::optional<size_t> end = operand(at);
      if (!end) return std::nullopt;
      in.kind = (op & 2) ? TrappedInstruction::Kind::Load : TrappedInstruction::Kind::Store;
      in.width = in.result_width = (op & 1) ? wide : 1;
      in.reg = reg_field(modrm_at);
      in.high_byte = in.width == 1 && rex == 0 && in.reg >= 4 && in.reg <= 7;
      in.length = *end;
      return in;
    }
    case 0xC6: case 0xC7: {  // mov r/m, imm
      if (at >= available || ((code[at] >> 3) & 7) != 0) return std::nullopt;
      std::optional<size_t> end = operand(at);
      if (!end) return std::nullopt;
      in.kind = TrappedInstruction::Kind::Store;
      in.width = op == 0xC6 ? 1 : wide;
      const size_t imm_size = op == 0xC6 ? 1 : (wide == 2 ? 2 : 4);
      if (*end + imm_size > available) return std::nullopt;
      uint64_t imm = 0;
      for (size_t i = 0; i < imm_size; ++i) imm |= static_cast<uint64_t>(code[*end + i]) << (8 * i);
      if (in.width == 8 && (imm & 0x80000000u)) imm |= 0xFFFFFFFF00000000ull;  // sign-extended imm32
      in.immediate = imm;
      in.reg = -1;
      in.length = *end + imm_size;
      return in;
    }
    case 0x0F: {  // movzx, movsx
      if (at >= available) return std::nullopt;
      const uint8_t op2 = code[at++];
      if (op2 != 0xB6 && op2 != 0xB7 && op2 != 0xBE && op2 != 0xBF) return std::nullopt;
      std::optional<size_t> end = operand(at);
      if (!end) return std::nullopt;
      in.kind = TrappedInstruction::Kind::Load;
      in.width = (op2 & 1) ? 2 : 1;
      in.result_width = wide;
      in.sign_extend = op2 >= 0xBE;
      in.reg = ((code[at] >> 3) & 7) + rex_r;
      in.length = *end;
      return in;
    }
    default: return std::nullopt;
  }
}

void TrapImageHardware() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  Reserve(kFirstMappablePage, kLowWindowEnd - kFirstMappablePage);
  Reserve(kPciWindowBase, kPciWindowSize);
  struct sigaction action {};
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &gPrevious);
}

}  // namespace hostsim
