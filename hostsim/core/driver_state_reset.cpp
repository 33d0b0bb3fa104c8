#include "hostsim/core/driver_state_reset.h"

#include <cstring>
#include <vector>

#include "platform/driver_state.h"

// The section may be empty in a build of the driver without state; weak
// references keep such a build linking (both bounds are then null).
extern "C" char __start_amtboot_state[] __attribute__((weak));
extern "C" char __stop_amtboot_state[] __attribute__((weak));

namespace hostsim {

namespace {

// The section as the loader left it. Driver globals are constant-initialized
// (the driver has no global constructors), so at static-initialization time
// of this file they still hold their load-time values.
class DriverStateSnapshot {
 public:
  DriverStateSnapshot() : bytes_(__start_amtboot_state, __stop_amtboot_state) {}
  void Restore() const {
    if (!bytes_.empty()) std::memcpy(__start_amtboot_state, bytes_.data(), bytes_.size());
  }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

const DriverStateSnapshot gSnapshot;

}  // namespace

void RestoreDriverState() { gSnapshot.Restore(); }

size_t DriverStateSize() { return gSnapshot.Size(); }

}  // namespace hostsim
