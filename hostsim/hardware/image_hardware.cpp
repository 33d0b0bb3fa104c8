#include "hostsim/hardware/image_hardware.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <asm/prctl.h>
#include <cpuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <thread>

#include "hostsim/core/events.h"
#include "hostsim/core/firmware_memory.h"
#include "hostsim/core/platform.h"
#include "hostsim/hardware/hardware.h"
#include "hostsim/pe/image_calls.h"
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
// Linux normally refuses to map page zero for ordinary processes, so the reservation starts one
// page up. InWindow still accepts addresses in page zero, which fault because nothing is mapped
// there.
constexpr uint64_t kFirstMappablePage = 0x1000;

bool InWindow(uint64_t address) {
  return address < kLowWindowEnd || (address >= kPciWindowBase && address - kPciWindowBase < kPciWindowSize);
}

// The length of a ModRM operand (ModRM byte, SIB, displacement) at code[0].
std::optional<size_t> ModRmLength(const uint8_t *code, size_t available) {
  // Counts bytes only; the address itself comes from the signal. For mod 1 with rm 4 the length is
  // 3: ModRM, SIB and an 8-bit displacement. Mod 0 with rm 4 and SIB base 5 has no base register
  // but a 32-bit displacement, giving 6.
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
  // The slots in gregs do not follow the processor's register numbering, hence the table.
  static const int kSlots[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                 REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return kSlots[n];
}

uint64_t ReadRegister(const ucontext_t *uc, const TrappedInstruction &in) {
  // For high-byte operands the numbers 4 to 7 mean ah, ch, dh and bh, which are bits 8 to 15 of
  // registers 0 to 3. Otherwise the full register is returned and the caller masks it to the
  // operand width.
  const uint64_t full = static_cast<uint64_t>(uc->uc_mcontext.gregs[GregOf(in.high_byte ? in.reg - 4 : in.reg)]);
  return in.high_byte ? (full >> 8) & 0xFF : full;
}

void WriteRegister(ucontext_t *uc, int reg, bool high_byte, uint8_t width, uint64_t value) {
  greg_t &slot = uc->uc_mcontext.gregs[GregOf(high_byte ? reg - 4 : reg)];
  uint64_t old = static_cast<uint64_t>(slot);
  uint64_t now;
  // Writes of 8 and 16 bits must keep the rest of the register, as the processor does: 0x12
  // written to al turns 0xABCD into 0xAB12, and written to ah into 0x12CD.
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

// A shift by 64 is undefined, so width 8 is handled apart. Width 2 gives 0xFFFF.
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
    // The seam is used with at most 32 bits at a time, so a 64-bit access becomes two accesses,
    // each with its own trace entry.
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

// The handlers that were there before ours, per signal.
constexpr int kTrappedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction gPrevious[NSIG];
// Sent by the watchdog of spinning programs to the thread running them.
constexpr int kSpinSignal = SIGVTALRM;
std::atomic<uint64_t> gSpinLimitMs{kDefaultSpinLimitMs};
std::string SpinReport(const std::string &where) {
  return where + ": spun for " + std::to_string(gSpinLimitMs.load()) +
         " ms of wall time without calling a service or reading a clock";
}

void PassOn(int signal, siginfo_t *info, void *context) {
  const struct sigaction &previous = gPrevious[signal];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: die of the signal when the handler returns.
  ::signal(signal, SIG_DFL);
}

std::string HexBytes(const uint8_t *code, size_t available) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < available && i < 8; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", code[i]);
    text += byte;
  }
  return text;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// What ends a boot whose program the processor cannot go on with: the
// trace names it; after ExitBootServices the machine is the program's (an
// OS hand-off at its first instruction the platform does not serve);
// before it, it is a defect and the processor stops (Events::Hang: the
// watchdog, when armed, resets the machine; otherwise it halts). Throws
// BootEnded.
[[noreturn]] void EndBootFor(Platform &platform, const std::string &what) {
  platform.GetTrace().Add("image", what, {{"fault", what}});
  if (platform.ExitState() == ExitBootServicesState::Done)
    throw BootEnded{BootEnded::Reason::OsHandoff, EfiResetCold, what};
  platform.ReportDefect(DefectKind::Fault, what);
  if (Events *events = platform.Find<Events>()) events->Hang(what);
  throw BootEnded{BootEnded::Reason::Halt, EfiResetCold, what};
}

// Ends the boot from a trap inside image code: the exception that ends it
// is handed to the innermost CallIntoImage, which throws it again once it
// has abandoned the image's frames (as the unwinder's landing pad does).
// The jump itself is the handler's last act (JumpOutIfEnded), once every
// object of the handler's own frames is destroyed. False when no boot runs
// image code on this thread.
thread_local bool tBootEnded = false;

bool EndBootInTrap(const std::string &what) {
  ImageCallRecord *record = InnermostImageCall();
  Platform *platform = Platform::CurrentOrNull();
  if (record == nullptr || platform == nullptr) return false;
  try {
    EndBootFor(*platform, what);
  } catch (...) {
    record->pending = std::current_exception();
  }
  tBootEnded = true;
  return true;
}

void JumpOutIfEnded() {
  if (!tBootEnded) return;
  tBootEnded = false;
  siglongjmp(InnermostImageCall()->resume, 1);
}

// Reads len bytes at address without faulting; false when they are not there.
bool ReadSafely(uintptr_t address, void *out, size_t len) {
  struct iovec local {out, len};
  struct iovec remote {reinterpret_cast<void *>(address), len};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// The host's own rdtsc or rdtscp (the vDSO's clocks) while the TSC trap is
// on: answered with the processor's TSC, the trap lifted for the one read.
bool ServeHostClockRead(ucontext_t *uc) {
  const uint64_t rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  uint8_t code[3] = {};
  if (!ReadSafely(rip, code, 2)) return false;
  const bool rdtscp = code[0] == 0x0F && code[1] == 0x01 && ReadSafely(rip, code, 3) && code[2] == 0xF9;
  if (!rdtscp && !(code[0] == 0x0F && code[1] == 0x31)) return false;
  uint32_t low = 0, high = 0, aux = 0;
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  if (rdtscp) {
    asm volatile("rdtscp" : "=a"(low), "=d"(high), "=c"(aux));
  } else {
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
  }
  prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  uc->uc_mcontext.gregs[REG_RAX] = low;
  uc->uc_mcontext.gregs[REG_RDX] = high;
  if (rdtscp) uc->uc_mcontext.gregs[REG_RCX] = aux;
  uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + (rdtscp ? 3 : 2));
  return true;
}

// cpuid faulting on or off for this thread; false when the host has none.
bool SetCpuidFaulting(bool on) { return syscall(SYS_arch_prctl, ARCH_SET_CPUID, on ? 0 : 1) == 0; }
std::atomic<bool> gCpuidTrapped{false};

// The real processor's answer, the trap lifted for the one instruction.
CpuidResult HostCpuid(uint32_t leaf, uint32_t subleaf) {
  const bool trapped = gCpuidTrapped.load() && ImageCallsRunning().load() != 0;
  if (trapped) SetCpuidFaulting(false);
  CpuidResult r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  if (trapped) SetCpuidFaulting(true);
  return r;
}

// The host's own cpuid (the C library's, the sanitizer's) while the trap is
// on: answered by the real processor.
bool ServeHostCpuid(ucontext_t *uc) {
  const uint64_t rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  uint8_t code[2] = {};
  if (!ReadSafely(rip, code, 2) || code[0] != 0x0F || code[1] != 0xA2) return false;
  const CpuidResult r = HostCpuid(static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_RAX]),
                                  static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_RCX]));
  uc->uc_mcontext.gregs[REG_RAX] = r.eax;
  uc->uc_mcontext.gregs[REG_RBX] = r.ebx;
  uc->uc_mcontext.gregs[REG_RCX] = r.ecx;
  uc->uc_mcontext.gregs[REG_RDX] = r.edx;
  uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + 2);
  return true;
}

// The values a program reads from the control registers: protected mode
// with paging, write protection and alignment checks as UEFI sets them up
// (CR0), the page tables of the identity map (CR3), PAE with global pages
// and SSE enabled, 4-level paging (CR4), no task priority (CR8).
uint64_t ControlRegister(uint8_t n) {
  switch (n) {
    case 0: return 0x80050033;  // PG AM WP NE ET MP PE
    case 3: return kIdentityMapPageTables;
    case 4: return 0x6A0;  // OSXMMEXCPT OSFXSR PGE PAE
    default: return 0;     // CR2 (no page fault taken), CR8
  }
}

// A fault in image code that the trap does not serve: ends the boot when a
// boot runs the image, else passes the fault on after a line naming it.
void Unserved(int signal, siginfo_t *info, ucontext_t *uc, const std::string &what) {
  if (EndBootInTrap(what)) return;
  std::fprintf(stderr, "amtboot host platform: %s\n", what.c_str());
  PassOn(signal, info, uc);
}

// Whether the code is a program's (Platform::ProgramOf): an image that runs
// its own code and is not our driver.
bool IsProgram(const ImageCode &code);

// Instructions of images served, by kind (TrappedInstructions).
uint64_t gTrapped[kTrappedKinds] = {};

bool IsProgram(const ImageCode &code) {
  Platform *platform = Platform::CurrentOrNull();
  return platform != nullptr && platform->ProgramOf(reinterpret_cast<const void *>(code.begin)).has_value();
}

void ServeFault(int signal, siginfo_t *info, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  const uint64_t rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  std::optional<ImageCode> image = ImageCodeAt(rip);
  if (!image) {
    if (signal == SIGSEGV && info->si_code == SI_KERNEL && (ServeHostClockRead(uc) || ServeHostCpuid(uc))) return;
    // An instruction fetch from memory that is no code (a jump to 0, to
    // data): the program jumped there when the call came from image code.
    uint64_t return_address = 0;
    if (signal == SIGSEGV && address == rip && InnermostImageCall() != nullptr &&
        ReadSafely(static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]), &return_address, 8) &&
        ImageCodeAt(return_address))
      return Unserved(signal, info, uc, DescribeCodeAddress(return_address) + ": called " + Hex(rip) + ", which is no code");
    return PassOn(signal, info, context);
  }
  const auto *code = reinterpret_cast<const uint8_t *>(rip);
  const size_t available = image->end - rip;
  const std::string where = DescribeCodeAddress(rip);
  if (signal != SIGSEGV) {
    const char *what = signal == SIGILL ? "an invalid instruction" : signal == SIGFPE ? "a divide error" : "a bus error";
    return Unserved(signal, info, uc, where + ": " + what + " (" + HexBytes(code, available) + ")");
  }
  std::optional<TrappedInstruction> in = DecodeTrappedInstruction(code, available);
  using Kind = TrappedInstruction::Kind;
  const bool memory = in && (in->kind == Kind::Load || in->kind == Kind::Store);
  // A program is given no low memory: its store there is no hardware access;
  // and the first page is no memory of its at all (a null pointer's), as on
  // firmware that detects null pointers.
  const bool program_low_store = in && in->kind == Kind::Store && address < kLowWindowEnd && IsProgram(*image);
  const bool program_null_page = memory && address < kFirstMappablePage && IsProgram(*image);
  if (!in || (memory && !InWindow(address)) || program_low_store || program_null_page) {
    std::string what;
    if (in) {
      const bool write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
      what = where + (write ? ": wrote " : ": read ") + "memory it was never given at " + Hex(address);
    } else if (info->si_code == SI_KERNEL) {
      what = where + ": an instruction the platform does not serve (" + HexBytes(code, available) + ")";
    } else {
      what = where + ": " + HexBytes(code, available) + " touched " + Hex(address) + ", which the platform does not serve";
    }
    return Unserved(signal, info, uc, what);
  }
  const uint16_t dx = static_cast<uint16_t>(uc->uc_mcontext.gregs[REG_RDX]);
  Platform *platform = Platform::CurrentOrNull();
  // A program that reads a clock (the TSC, the PIT, the RTC) or halts for a
  // timer makes progress; one that only polls other hardware spins.
  const uint64_t clock_reads = platform != nullptr ? platform->GetClock().PollReads() : 0;
  if (in->kind == Kind::ReadTsc || in->kind == Kind::Halt) NoteImageProgress();
  ++gTrapped[static_cast<size_t>(in->kind)];
  switch (in->kind) {
    case Kind::PortIn:
      WriteRegister(uc, 0, false, in->width, PortRead(in->port ? *in->port : dx, in->width));
      break;
    case Kind::PortOut:
      PortWrite(in->port ? *in->port : dx, in->width, static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RAX]));
      break;
    case Kind::Load: {
      uint64_t value = MemoryRead(address, in->width);
      if (in->sign_extend && (value >> (8 * in->width - 1)) & 1) value |= ~Mask(in->width);
      WriteRegister(uc, in->reg, in->high_byte, in->result_width, value & Mask(in->result_width));
      break;
    }
    case Kind::Store:
      MemoryWrite(address, in->width, (in->reg < 0 ? in->immediate : ReadRegister(uc, *in)) & Mask(in->width));
      break;
    case Kind::ReadTsc: {
      static uint64_t without_boot = 0;  // a test's snippet outside any boot
      const uint64_t tsc =
          platform != nullptr ? platform->GetClock().ReadTsc() : (without_boot += Clock::kPollStepUs * Clock::kTscTicksPerUs);
      uc->uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(tsc & 0xFFFFFFFFu);
      uc->uc_mcontext.gregs[REG_RDX] = static_cast<greg_t>(tsc >> 32);
      if (in->with_processor) uc->uc_mcontext.gregs[REG_RCX] = 0;  // TSC_AUX: processor 0
      break;
    }
    case Kind::InterruptFlag:
      break;  // the platform's timers are not interrupts: nothing to mask
    case Kind::Halt: {
      // Waits for the next interrupt: time runs to the next timer (which
      // fires at the program's next service call). With nothing to come,
      // the processor stays halted.
      Events *events = platform != nullptr ? platform->Find<Events>() : nullptr;
      std::optional<uint64_t> next = events != nullptr ? events->NextDueUs() : std::nullopt;
      if (!next) return Unserved(signal, info, uc, where + ": hlt with no timer to wake it");
      Clock &clock = platform->GetClock();
      if (*next > clock.NowUs()) clock.RunAhead(*next - clock.NowUs());
      break;
    }
    case Kind::ReadControl:
      WriteRegister(uc, in->reg, false, 8, ControlRegister(in->control));
      break;
    case Kind::Cpuid: {
      const uint32_t leaf = static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_RAX]);
      const uint32_t subleaf = static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_RCX]);
      const CpuidResult r = ModelledCpuid(leaf, subleaf);
      if (platform != nullptr) Hardware::Of(*platform).Cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
      uc->uc_mcontext.gregs[REG_RAX] = r.eax;
      uc->uc_mcontext.gregs[REG_RBX] = r.ebx;
      uc->uc_mcontext.gregs[REG_RCX] = r.ecx;
      uc->uc_mcontext.gregs[REG_RDX] = r.edx;
      break;
    }
  }
  if (platform != nullptr && platform->GetClock().PollReads() != clock_reads) NoteImageProgress();
  uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + in->length);
}

void OnFault(int signal, siginfo_t *info, void *context) {
  ServeFault(signal, info, context);
  JumpOutIfEnded();
}

// The watchdog's signal: a program that has neither called a service nor
// had an instruction trapped for the spin limit ends its boot.
void ServeSpin(void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  const uint64_t rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  // The fault handler holds the signal back while it serves a trapped
  // instruction, so a program that polls hardware that is no clock is
  // caught here too, back in its own code.
  if (!ImageCodeAt(rip)) return;  // host code (a long service): not the program's spin
  EndBootInTrap(SpinReport(DescribeCodeAddress(rip)));
}

void OnSpin(int, siginfo_t *, void *context) {
  ServeSpin(context);
  JumpOutIfEnded();
}

void WatchSpins(pthread_t target) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  uint64_t seen = ImageProgress().load();
  steady_clock::time_point since = steady_clock::now();
  for (;;) {
    const uint64_t limit = gSpinLimitMs.load();
    std::this_thread::sleep_for(milliseconds(limit / 8 < 10 ? 10 : limit / 8 > 1000 ? 1000 : limit / 8));
    const uint64_t progress = ImageProgress().load();
    const steady_clock::time_point now = steady_clock::now();
    if (ImageCallsRunning().load() == 0 || progress != seen) {
      seen = progress;
      since = now;
    } else if (now - since >= milliseconds(limit)) {
      pthread_kill(target, kSpinSignal);
      since = now;
    }
  }
}

void Reserve(uint64_t base, uint64_t size) {
  // Fails where something is mapped already (AddressSanitizer's shadow gap
  // over the PCI window): that memory has no access either.
  MapAtMachineAddress(base, size, PROT_NONE);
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
  const int rex_b = (rex & 1) ? 8 : 0;

  // The privileged and clock instructions a loader executes on its own.
  auto simple = [&](TrappedInstruction::Kind kind, size_t length) {
    in.kind = kind;
    in.length = at + length;
    return in;
  };
  if (code[at] == 0xFA || code[at] == 0xFB) return simple(TrappedInstruction::Kind::InterruptFlag, 1);  // cli, sti
  if (code[at] == 0xF4) return simple(TrappedInstruction::Kind::Halt, 1);
  if (code[at] == 0x0F && at + 1 < available) {
    if (code[at + 1] == 0x31) return simple(TrappedInstruction::Kind::ReadTsc, 2);
    if (code[at + 1] == 0xA2) return simple(TrappedInstruction::Kind::Cpuid, 2);
    if (code[at + 1] == 0x01 && at + 2 < available && code[at + 2] == 0xF9) {
      in.with_processor = true;
      return simple(TrappedInstruction::Kind::ReadTsc, 3);
    }
    if (code[at + 1] == 0x20 && at + 2 < available && (code[at + 2] >> 6) == 3) {  // mov r64, CRn
      const uint8_t modrm = code[at + 2];
      in.control = static_cast<uint8_t>(((modrm >> 3) & 7) + rex_r);
      if (in.control != 0 && in.control != 2 && in.control != 3 && in.control != 4 && in.control != 8)
        return std::nullopt;
      in.reg = (modrm & 7) + rex_b;
      in.width = in.result_width = 8;
      return simple(TrappedInstruction::Kind::ReadControl, 3);
    }
  }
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
  // Not deferred: the host's own clock reads inside the handler (the
  // sanitizer's allocator reads one) trap again and must be served.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  // The spin watchdog's signal waits until the handler is done: it then
  // finds the program's own code running.
  sigaddset(&action.sa_mask, kSpinSignal);
  for (int signal : kTrappedSignals) sigaction(signal, &action, &gPrevious[signal]);
  struct sigaction spin {};
  spin.sa_sigaction = &OnSpin;
  spin.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&spin.sa_mask);
  sigaction(kSpinSignal, &spin, nullptr);
  std::thread(WatchSpins, pthread_self()).detach();
  // The TSC trap is on while image code runs: a process that the host
  // starts (mkfs.vfat, mcopy) would inherit it and die of its own clock
  // reads. The host's own reads meanwhile are answered (ServeHostClockRead).
  // cpuid likewise, where the host can trap it; the model reads the host's
  // features first.
  ModelledCpuid(1, 0);
  gCpuidTrapped.store(SetCpuidFaulting(false));
  SetImageCallObserver([](bool running) {
    prctl(PR_SET_TSC, running ? PR_TSC_SIGSEGV : PR_TSC_ENABLE, 0, 0, 0);
    if (gCpuidTrapped.load()) SetCpuidFaulting(running);
  });
  if (ImageCallsRunning().load() != 0) {
    prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
    if (gCpuidTrapped.load()) SetCpuidFaulting(true);
  }
}

CpuidResult ModelledCpuid(uint32_t leaf, uint32_t subleaf) {
  // "GenuineIntel", "amtboot modelled processor" (48 bytes with its NULs).
  constexpr uint32_t kVendor[3] = {0x756E6547, 0x49656E69, 0x6C65746E};  // ebx, edx, ecx
  static const char kBrand[48] = "amtboot modelled processor";
  auto bits = [](std::initializer_list<int> numbers) {
    uint32_t v = 0;
    for (int n : numbers) v |= 1u << n;
    return v;
  };
  // SSE3, SSSE3, CX16, SSE4.1, SSE4.2, POPCNT.
  static const uint32_t kLeaf1Ecx = bits({0, 9, 13, 19, 20, 23});
  // FPU VME DE PSE TSC MSR PAE MCE CX8 APIC SEP MTRR PGE MCA CMOV PAT PSE36 CLFSH MMX FXSR SSE SSE2.
  static const uint32_t kLeaf1Edx = bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 19, 23, 24, 25, 26});
  constexpr uint32_t kExtEcx = 1u << 0;                                  // LAHF/SAHF
  constexpr uint32_t kExtEdx = (1u << 11) | (1u << 20) | (1u << 29);     // SYSCALL, NX, long mode
  static const CpuidResult host1 = HostCpuid(1, 0);
  static const CpuidResult host_ext = HostCpuid(0x80000001, 0);
  CpuidResult r;
  switch (leaf) {
    case 0: r = {0x7, kVendor[0], kVendor[2], kVendor[1]}; break;
    case 1:
      // Family 6 model 0x8C stepping 1; CLFLUSH line 64 bytes, one logical processor, APIC id 0.
      r = {0x000806C1, 0x00010800, kLeaf1Ecx & host1.ecx, kLeaf1Edx & host1.edx};
      break;
    case 0x80000000: r = {0x80000008, 0, 0, 0}; break;
    case 0x80000001: r = {0, 0, kExtEcx & host_ext.ecx, kExtEdx & host_ext.edx}; break;
    case 0x80000002: case 0x80000003: case 0x80000004: {
      uint32_t words[4];
      std::memcpy(words, kBrand + 16 * (leaf - 0x80000002), sizeof words);
      r = {words[0], words[1], words[2], words[3]};
      break;
    }
    case 0x80000007: r = {0, 0, 0, 1u << 8}; break;  // the TSC is invariant
    case 0x80000008: r = {0x3027, 0, 0, 0}; break;   // 39 physical, 48 linear address bits
    default: break;  // leaves 2-7 and the rest: nothing to report
  }
  (void)subleaf;
  return r;
}

bool CpuidTrapped() { return gCpuidTrapped.load(); }

void SetSpinLimitMs(uint64_t ms) { gSpinLimitMs.store(ms == 0 ? kDefaultSpinLimitMs : ms); }
uint64_t SpinLimitMs() { return gSpinLimitMs.load(); }

uint64_t TrappedInstructions(TrappedInstruction::Kind kind) { return gTrapped[static_cast<size_t>(kind)]; }

}  // namespace hostsim
