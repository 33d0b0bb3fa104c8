// What the fuzz targets that run on a host platform share: a check that
// traps with its line on the standard error, and one host platform serving
// every input.
//
// Building a platform costs far more than most inputs' work, and a platform
// that grows from input to input (its trace, its store) makes every input
// end with more heap blocks than it began with, which has libFuzzer's leak
// check scan the whole heap after each one. So the platform is built once
// with its trace off; each input begins (Begin) with the driver back at its
// load-time state, or as the last input left it for targets whose driver
// state is part of the set-up, and ends (End) with the checks a boot's end would
// make of what this input did: no pool block more than it began with, no
// defect; the pool's quarantine is given back to the heap. The harness puts
// back what it changed (a store, a protocol) before
// End, so an input that leaks nothing ends with as many heap blocks as it
// began with. Every 4096 inputs, and at exit, the platform is finished (its
// full end-of-boot checks: open files, loaded images) and built again.
#ifndef AMTBOOT_FUZZ_FUZZ_HOST_H
#define AMTBOOT_FUZZ_FUZZ_HOST_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/core/driver_state_reset.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/variables.h"
#include "hostsim/scenario/host_platform.h"
#include "platform/firmware.h"

// Traps with the line of the failed check on the standard error.
#define Trap(condition)                                             \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "check failed at line %d\n", __LINE__); \
      __builtin_trap();                                             \
    }                                                               \
  } while (0)

namespace fuzz {

// "Boot%04X" of a number, as the variable store names it.
inline std::u16string BootName(unsigned number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Boot%04X", number);
  return std::u16string(buf, buf + 8);
}

// Whether an input starts with the driver at its load-time state.
enum class Driver { Fresh, AsLeft };

// Traps when the platform has recorded a defect, printing them first.
inline void TrapOnDefects(const std::vector<hostsim::Defect> &defects) {
  for (const hostsim::Defect &defect : defects) std::fprintf(stderr, "defect: %s\n", defect.message.c_str());
  if (!defects.empty()) __builtin_trap();
}

// The host platform made from Description() and given the components
// Populate() adds (before the platform starts; none by default), its trace
// off and its firmware captured, then Prepare() called on it (for what every
// input shares, such as connecting the controllers once).
inline void NoComponents(hostsim::HostPlatform &) {}
template <nlohmann::json (*Description)(), void (*Prepare)(hostsim::HostPlatform &),
          void (*Populate)(hostsim::HostPlatform &) = &NoComponents>
class Host {
 public:
  static Host &Get() {
    static Host host;
    return host;
  }
  ~Host() {
    if (host_) TrapOnDefects(host_->Finish());
  }

  // Starts one input on this platform.
  hostsim::Platform &Begin(Driver driver = Driver::Fresh) {
    if (driver == Driver::Fresh) {
      hostsim::RestoreDriverState();
      FirmwareCapture(image_, host_->Get().SystemTable());
    }
    live_ = host_->Get().Get<hostsim::Pool>().Stats().live_blocks;
    return host_->Get();
  }
  // Ends it: traps on a pool block the input left behind, on a defect, or on
  // a UEFI global variable of the wrong layout that the driver tried to
  // write (the platform refuses it as firmware does, which by itself would
  // go unseen).
  void End() {
    hostsim::Pool &pool = host_->Get().Get<hostsim::Pool>();
    Trap(pool.Stats().live_blocks == live_);
    Trap(host_->Get().Get<hostsim::Variables>().Counters().malformed_global_writes == 0);
    TrapOnDefects(host_->Get().Defects());
    pool.ReleaseQuarantine();
    if (++inputs_ % 4096 == 0) Rebuild();
  }
  hostsim::Platform &P() { return host_->Get(); }
  hostsim::HostPlatform &H() { return *host_; }

 private:
  Host() { Rebuild(); }
  void Rebuild() {
    if (host_) TrapOnDefects(host_->Finish());
    host_.reset();  // one host platform at a time
    host_ = std::make_unique<hostsim::HostPlatform>(Description());
    host_->Get().GetTrace().SetEnabled(false);
    Populate(*host_);
    image_ = host_->CaptureFirmware();
    Prepare(*host_);
  }
  std::unique_ptr<hostsim::HostPlatform> host_;
  EFI_HANDLE image_ = nullptr;
  size_t live_ = 0;
  uint64_t inputs_ = 0;
};

}  // namespace fuzz

// The platform keeps a record of every event and handle it ever made (so
// that a stale value can still be named), so even an input that leaks
// nothing ends with more heap blocks than it began with, and libFuzzer would
// then scan the whole heap for leaks after every input. The targets on one
// platform therefore start with -detect_leaks=0 (given before the command
// line's own flags, which still override it): what an input leaks of the
// driver's memory is the pool check of End, and LeakSanitizer still checks
// the host heap when the process exits.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  static char flag[] = "-detect_leaks=0";
  static std::vector<char *> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), flag);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

#endif  // AMTBOOT_FUZZ_FUZZ_HOST_H
