// What the fuzz targets that run on a host platform share: a check that
// traps with its line on the standard error, and one host platform serving
// many inputs, a fresh one every so often to keep its trace short.
#ifndef AMTBOOT_FUZZ_FUZZ_HOST_H
#define AMTBOOT_FUZZ_FUZZ_HOST_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "hostsim/scenario/host_platform.h"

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

// The host platform made from Description(), with its trace kept short and
// its firmware captured, then Prepare() called on it; every 2000 inputs it
// is finished (trapping on anything left to report) and made again.
template <nlohmann::json (*Description)(), void (*Prepare)(hostsim::HostPlatform &)>
class Host {
 public:
  static Host &Get() {
    static Host host;
    return host;
  }
  void Used() {
    if (++inputs_ % 2000 == 0) Rebuild();
  }
  hostsim::Platform &P() { return host_->Get(); }

 private:
  Host() { Rebuild(); }
  void Rebuild() {
    if (host_) Trap(host_->Finish().empty());
    host_.reset();  // one host platform at a time
    host_ = std::make_unique<hostsim::HostPlatform>(Description());
    host_->Get().GetTrace().SetKeepVerbose(false);
    host_->CaptureFirmware();
    Prepare(*host_);
  }
  std::unique_ptr<hostsim::HostPlatform> host_;
  uint64_t inputs_ = 0;
};

}  // namespace fuzz

#endif  // AMTBOOT_FUZZ_FUZZ_HOST_H
