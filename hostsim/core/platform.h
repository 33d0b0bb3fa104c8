// The host platform: one simulated boot of a UEFI/PI machine.
//
// A Platform is one boot. It owns the service tables handed to the driver,
// the components (pool, events, protocol database, variables, devices...),
// the trace and the defect log. A reset or an OS hand-off ends the boot by
// throwing BootEnded out of the service call; the next boot is a new
// Platform built from the same machine description with only the
// non-volatile variable store carried over (see machine.h).
//
// The EFIAPI service functions have no context argument, so they reach the
// running platform through Platform::Current(); only one Platform is active
// at a time.
//
// A bare Platform already serves the core boot services: its constructor
// adds the pool (hostsim/core/pool.h), the events and TPL (hostsim/core/events.h) and
// the protocol database (hostsim/core/protocol_db.h). Every other slot of the
// service tables holds a stub that reports "service X not provided by this
// platform" and returns EFI_UNSUPPORTED until a component fills it.
#ifndef AMTBOOT_HOSTSIM_CORE_PLATFORM_H
#define AMTBOOT_HOSTSIM_CORE_PLATFORM_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/core/firmware_memory.h"
#include "platform/efi_system_table.h"

namespace hostsim {

// Reads an enum-typed service argument as the 32 bits the caller passed.
// Callers may pass values outside the enumerators (OEM memory types, bad
// search types); reading them through the enum type would be undefined.
template <class E>
inline UINT32 RawEnum(const E &value) {
  static_assert(sizeof(E) == sizeof(UINT32), "service enums are 32-bit");
  UINT32 raw;
  __builtin_memcpy(&raw, &value, sizeof raw);
  return raw;
}

// ---- Defects: what would go wrong on real hardware ----------------------
enum class DefectKind {
  Leak,             // pool still allocated at the end of a boot
  DoubleFree,       // FreePool of a block already freed
  UnknownPointer,   // FreePool of something never allocated
  InvalidHandle,    // a handle value that is not a live handle
  InvalidEvent,     // an event value that is not a live event
  TplMisuse,        // RaiseTPL below / RestoreTPL above the current level, a call not allowed at this TPL
  ProtocolMisuse,   // uninstalling an interface still open BY_DRIVER, closing what was never opened...
  InvalidArgument,  // a call a real firmware would refuse and that points at a driver fault
  ExitBootServicesMisuse,  // a boot service after ExitBootServices, memory changed in its notification...
  Fault,            // an instruction of a program that faulted and that the platform does not serve
  Other,
};
const char *DefectKindName(DefectKind kind);

struct Defect {
  DefectKind kind;
  std::string message;
  uint64_t time_us;
};

// ---- Virtual clock -------------------------------------------------------
// The one clock of a boot. Stall, timer events, the watchdog and GetTime
// read it through the services; a program's own reads of the hardware
// clocks (the TSC, the PIT) read it through PollRead.
//
// Time moves only when someone lets it: a service (Stall, WaitForEvent), a
// test or scenario, or a program that polls a hardware clock. A poll read
// moves time on by kPollStepUs when nothing else has moved it since the
// previous poll read: a polling loop ends after a bounded number of reads,
// while a read on each side of a Stall measures exactly the stalled time
// (GRUB calibrates its TSC that way). The step is coarse on purpose: a menu
// countdown that reads the TSC twice per iteration costs 2 s / 2 steps =
// 10,000 iterations, not the million a 1 us step would cost.
class Clock {
 public:
  static constexpr uint64_t kPollStepUs = 100;
  // The frequency the virtual TSC runs at.
  static constexpr uint64_t kTscTicksPerUs = 2000;

  uint64_t NowUs() const { return now_us_; }
  void Advance(uint64_t us) { now_us_ += us; }

  // A program's read of a hardware clock: the time it sees, in microseconds.
  uint64_t PollRead() {
    ++poll_reads_;
    if (polled_ && now_us_ == last_poll_us_) {
      now_us_ += kPollStepUs;
      ran_ahead_ = true;
    }
    polled_ = true;
    last_poll_us_ = now_us_;
    return now_us_;
  }
  // The virtual TSC, read by a program.
  uint64_t ReadTsc() { return PollRead() * kTscTicksPerUs; }
  // Hardware clock reads so far (PollRead calls).
  uint64_t PollReads() const { return poll_reads_; }
  // Moves the clock on without running what became due (from a trap, where
  // no service may run); the next service call runs it.
  void RunAhead(uint64_t us) {
    now_us_ += us;
    if (us != 0) ran_ahead_ = true;
  }
  // Whether the clock moved without running what became due, since the last
  // call; clears it.
  bool TakeRanAhead() {
    const bool was = ran_ahead_;
    ran_ahead_ = false;
    return was;
  }

 private:
  uint64_t now_us_ = 0;
  uint64_t last_poll_us_ = 0;
  uint64_t poll_reads_ = 0;
  bool polled_ = false;
  bool ran_ahead_ = false;
};

// ---- Trace ---------------------------------------------------------------
struct TraceEvent {
  uint64_t time_us;
  std::string category;  // "boot", "pool", "event", "event-notify", "protocol", "variable", "image", "console", "status", "me", "hw"...
  std::string text;      // one line a firmware engineer can read
  nlohmann::json data;   // the same event in machine-readable form
};

class Trace {
 public:
  explicit Trace(const Clock &clock) : clock_(clock) {}
  void Add(std::string category, std::string text, nlohmann::json data = nlohmann::json::object());
  const std::vector<TraceEvent> &Events() const { return events_; }
  // Categories that are recorded but not printed by default (pool traffic).
  static bool IsVerbose(const std::string &category);
  // Whether verbose categories are recorded at all (default yes); long runs
  // such as benchmarks turn them off.
  void SetKeepVerbose(bool keep) { keep_verbose_ = keep; }
  // Whether anything is recorded at all (default yes); fuzz targets that run
  // many inputs on one platform turn it off, so that an input costs no trace.
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  // False when an event of `category` would be dropped, so that callers can
  // skip building its text.
  bool Records(const std::string &category) const { return enabled_ && (keep_verbose_ || !IsVerbose(category)); }

  // Sees every event of every platform's trace as it is added, before the
  // boot ends: a run that a program crashes shows how far it got. One for
  // the process (null: none).
  using LiveSink = std::function<void(const TraceEvent &)>;
  static void SetLiveSink(LiveSink sink);

 private:
  const Clock &clock_;
  std::vector<TraceEvent> events_;
  bool keep_verbose_ = true;
  bool enabled_ = true;
};

// ---- Boot end ------------------------------------------------------------
// Thrown from a service call that ends the boot: ResetSystem, or an image
// that takes the machine over as an operating system loader does.
struct BootEnded {
  enum class Reason { Reset, OsHandoff, Halt };
  Reason reason;
  EFI_RESET_TYPE reset_type = EfiResetCold;
  std::string detail;
};
// The details of the resets nobody asked for with ResetSystem.
inline constexpr const char *kWatchdogExpiredDetail = "watchdog expired";
inline constexpr const char *kPowerLostDetail = "power lost";

// ---- Components ----------------------------------------------------------
// A component is one model: a platform service or a device. It fills its own
// slots of the service tables and installs its own protocols in its
// constructor or in Start(), and reports its end-of-boot checks in Finish().
class Platform;

// How far ExitBootServices got: not called, called and refused (a stale map
// key; the firmware may have begun to shut down), done. The image services
// set it; the service rules (service_rules.h) check every call against it.
enum class ExitBootServicesState { NotCalled, Refused, Done };

class Component {
 public:
  explicit Component(Platform &platform) : platform_(platform) {}
  virtual ~Component() = default;
  Component(const Component &) = delete;
  Component &operator=(const Component &) = delete;
  // Called once all components exist, in the order they were added.
  virtual void Start() {}
  // Called when the boot ends (normally or by BootEnded), in reverse order.
  virtual void Finish(bool ended_by_reset) {}

 protected:
  Platform &platform_;
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The platform whose boot is running. Never null inside a service call.
  static Platform &Current();
  static Platform *CurrentOrNull();

  // The tables lie in the firmware's runtime data (FirmwareMemory).
  EFI_SYSTEM_TABLE *SystemTable() { return system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return boot_services_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return runtime_services_; }
  // Where the platform keeps what programs see of the firmware.
  FirmwareMemory &GetFirmwareMemory() { return firmware_memory_; }
  // Puts a copy of `vendor` (its NUL added when missing) in the firmware's
  // runtime data and points the system table's FirmwareVendor at it.
  void SetFirmwareVendor(const std::u16string &vendor);

  Clock &GetClock() { return clock_; }
  Trace &GetTrace() { return trace_; }
  // A defect found while a program's code runs (the code the host called
  // last, hostsim/pe/image_calls.h, lies in a program) is the program's:
  // ReportProgramDefect. Every other defect is the boot's.
  void ReportDefect(DefectKind kind, std::string message);
  const std::vector<Defect> &Defects() const { return defects_; }

  // Programs are images that are not our driver and run their own code
  // (GRUB, shim, Linux's stub). The image services say which code is a
  // program's: the program's name for the trace ("image 7 (grub)"), nullopt
  // for code of anything else.
  using ProgramLookup = std::function<std::optional<std::string>(const void *code)>;
  void SetProgramLookup(ProgramLookup lookup) { program_lookup_ = std::move(lookup); }
  std::optional<std::string> ProgramOf(const void *code) const;
  // A defect a program caused: in the trace ("program-defect", naming the
  // program) and kept apart from the boot's defects; a scenario fails on
  // them only when it says so.
  void ReportProgramDefect(const std::string &program, DefectKind kind, std::string message);
  // A defect found after the call that caused it (a leak at the end of the
  // boot): the program's when `program` names one (the ProgramOf of the
  // call then), else as ReportDefect.
  void ReportDefectOf(const std::string &program, DefectKind kind, std::string message);
  const std::vector<Defect> &ProgramDefects() const { return program_defects_; }

  // Adds a component; the platform owns it. Returns it for further set-up.
  template <class T, class... Args>
  T &Add(Args &&...args) {
    auto owned = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T &ref = *owned;
    const size_t slot = TypeSlot<T>();
    if (by_type_.size() <= slot) by_type_.resize(slot + 1, nullptr);
    by_type_[slot] = owned.get();
    components_.push_back(std::move(owned));
    return ref;
  }
  template <class T>
  T &Get() {
    T *component = Find<T>();
    if (component == nullptr) throw std::out_of_range(std::string("the platform has no ") + typeid(T).name());
    return *component;
  }
  template <class T>
  T *Find() {
    const size_t slot = TypeSlot<T>();
    return slot < by_type_.size() ? static_cast<T *>(by_type_[slot]) : nullptr;
  }

  // Starts every component (Component::Start), in order of addition, then
  // seals the table headers (UpdateTableCrcs).
  void StartComponents();
  // Recomputes the CRC32 of the three table headers; components that change
  // a table after start-up call it.
  void UpdateTableCrcs();
  // The revision in the system table and service table headers (default 2.70).
  void SetSystemTableRevision(UINT32 revision);
  ExitBootServicesState ExitState() const { return exit_state_; }
  void SetExitState(ExitBootServicesState state) { exit_state_ = state; }
  // Ends the boot: runs Component::Finish in reverse order (leak checks...).
  void FinishBoot(bool ended_by_reset);

 private:
  // First, so that it goes last: every component may keep objects there.
  FirmwareMemory firmware_memory_;
  EFI_SYSTEM_TABLE *system_table_;
  EFI_BOOT_SERVICES *boot_services_;
  EFI_RUNTIME_SERVICES *runtime_services_;
  Clock clock_;
  Trace trace_{clock_};
  std::vector<Defect> defects_;
  std::vector<Defect> program_defects_;
  ProgramLookup program_lookup_;
  std::vector<std::unique_ptr<Component>> components_;
  // The last component added of each type, at its type's slot: a service
  // call looks its component up, so this is an index, not a search.
  template <class T>
  static size_t TypeSlot() {
    static const size_t slot = next_type_slot_++;
    return slot;
  }
  static inline size_t next_type_slot_ = 0;
  std::vector<Component *> by_type_;
  bool finished_ = false;
  ExitBootServicesState exit_state_ = ExitBootServicesState::NotCalled;
};

}  // namespace hostsim

#endif
