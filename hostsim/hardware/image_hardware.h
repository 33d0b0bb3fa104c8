// The hardware a loaded image touches with its own instructions, handed to
// the same models as the host build's seam (platform/hardware_io.h).
//
// A user-space process gets no port access (and must never be given it with
// ioperm or iopl): an image's in and out instructions raise SIGSEGV. The
// physical windows the driver reads directly are kept inaccessible in the
// process, so that every access to them faults too: low memory and the
// legacy BIOS region (0-0xFFFFF; the first page is never mapped, the rest is
// reserved without access) and the PCI Express configuration window
// (0xF8000000, 64 MiB; reserved without access, or, under AddressSanitizer,
// inside its shadow gap, which has no access already).
//
// The SIGSEGV handler looks at faults whose instruction lies in a loaded
// image: it decodes the instruction at the faulting RIP (in/out with an
// immediate or DX port; mov, movzx and movsx between a register or an
// immediate and memory), performs it on the models (IoRead8.../IoWrite8...
// for ports, MmioRead8.../MmioWrite8... for memory: the PCI functions claim
// the window, physical memory answers below 1 MiB), writes the result into
// the register and moves RIP past the instruction. Any other fault in
// image code ends the boot with a report (docs/image-on-host.md, "What ends
// a boot"), and so does a program's store into low memory or access to the
// first page (a null pointer's) (a program:
// Platform::ProgramOf, an image that runs its own code and is not our
// driver, whose defects are its own); a fault outside a boot or in host
// code is left to the handler that was there before (AddressSanitizer's
// report, or the default action).
//
// Under AddressSanitizer the handler needs allow_user_segv_handler=1, which
// this file's default options set.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_IMAGE_HARDWARE_H
#define AMTBOOT_HOSTSIM_HARDWARE_IMAGE_HARDWARE_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hostsim {

// One trapped instruction as decoded.
struct TrappedInstruction {
  enum class Kind {
    PortIn,
    PortOut,
    Load,
    Store,
    ReadTsc,        // rdtsc, rdtscp (with_processor)
    InterruptFlag,  // cli, sti
    Halt,           // hlt
    ReadControl,    // mov r64, CRn (reg the destination, control n)
    Cpuid,          // cpuid: answered by the modelled processor (ModelledCpuid)
  } kind = Kind::Load;
  uint8_t width = 1;        // bytes moved: 1, 2, 4 or 8
  uint8_t result_width = 1;  // Load: bytes of the register written (movzx/movsx widen)
  bool sign_extend = false;  // movsx
  int reg = 0;               // register number (0 rax ... 15 r15); -1 for an immediate store
  bool high_byte = false;    // ah, ch, dh, bh
  std::optional<uint8_t> port;  // in/out with an immediate port; else DX
  uint64_t immediate = 0;       // Store with reg -1
  size_t length = 0;            // bytes of the instruction
  uint8_t control = 0;          // ReadControl: CR0, CR2, CR3, CR4 or CR8
  bool with_processor = false;  // rdtscp: also writes the processor number into ECX
};

// CR3 as a program reads it: the page tables of the identity map (below 1
// MiB, physical memory answers a program that reads them).
inline constexpr uint64_t kIdentityMapPageTables = 0x1000;
// The wall-clock time a program may run without calling a service or reading
// a clock (the TSC, the PIT, the RTC; hlt) before its boot is ended
// (SetSpinLimitMs).
inline constexpr uint64_t kDefaultSpinLimitMs = 20000;

inline constexpr size_t kTrappedKinds = static_cast<size_t>(TrappedInstruction::Kind::Cpuid) + 1;
// How many instructions of images the trap has served in this process, of
// one kind (benchmarks report them; nothing resets them).
uint64_t TrappedInstructions(TrappedInstruction::Kind kind);

// What cpuid answers an image: one modelled processor, the same on every
// host, so that what a program decides from it (Linux's stub picks the
// kernel's address with rdrand when cpuid offers it) is the same run to run.
// An Intel processor of family 6 with the x86-64 baseline (SSE to SSE4.2,
// CX16, POPCNT), the TSC (invariant: it counts the virtual clock), NX and long
// mode; no RDRAND, RDSEED, XSAVE, AVX, no hypervisor bit, no leaf-7 features.
// A feature the host's processor lacks is never offered. Leaves beyond the
// highest (0x7 and 0x80000008) read as zero.
struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
CpuidResult ModelledCpuid(uint32_t leaf, uint32_t subleaf);
// Whether this host can trap cpuid (CPUID faulting, arch_prctl
// ARCH_SET_CPUID): without it an image's cpuid reaches the real processor.
bool CpuidTrapped();

// Decodes the instruction in code[0, available); nullopt for anything the
// trap does not perform.
std::optional<TrappedInstruction> DecodeTrappedInstruction(const uint8_t *code, size_t available);

// Installs the handlers, reserves the windows, starts the watchdog of
// spinning programs and turns the TSC and cpuid traps on while image code
// runs (once per process, from the thread that runs the boots).
void TrapImageHardware();
// The watchdog's limit; 0 restores the default.
void SetSpinLimitMs(uint64_t ms);
uint64_t SpinLimitMs();

}  // namespace hostsim

#endif
