// The DXE services table, published as the configuration table
// gEfiDxeServicesTableGuid, with its header (signature, revision, size,
// CRC32 computed through the boot services' CalculateCrc32).
//
// Dispatch is the part that is modelled: each call is recorded and runs the
// scenario's dispatch step, which may install protocols or connect devices
// as newly dispatched drivers would; it answers EFI_SUCCESS when the step
// says drivers ran and EFI_NOT_FOUND when none did (the default when no step
// is set). A call while the dispatcher is running (the driver is being
// started from it: see DispatcherScope) answers EFI_ALREADY_STARTED, as the
// DXE core does; the step does not run then.
//
// The memory and I/O space (GCD) services and Schedule, Trust and
// ProcessFirmwareVolume are not modelled: they answer EFI_UNSUPPORTED and
// leave a trace line, so a driver that starts using them shows up.
#ifndef AMTBOOT_HOSTSIM_PI_DXE_SERVICES_H
#define AMTBOOT_HOSTSIM_PI_DXE_SERVICES_H

#include <cstdint>
#include <functional>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/pi/dxe_services.h"

namespace hostsim {

class DxeServices : public Component {
 public:
  // The dispatch step: runs inside Dispatch, returns whether any driver ran.
  using DispatchStep = std::function<bool(unsigned call_number)>;

  explicit DxeServices(Platform &platform);
  void Start() override;

  void SetDispatchStep(DispatchStep step) { step_ = std::move(step); }

  struct DispatchCall {
    uint64_t time_us;
    EFI_STATUS status;
  };
  const std::vector<DispatchCall> &DispatchCalls() const { return calls_; }

  // In the firmware's boot-services data.
  EFI_DXE_SERVICES *Table() { return table_; }

  // Marks the DXE dispatcher as running for its lifetime: the platform's
  // driver start-up holds one while it runs an entry point.
  class DispatcherScope {
   public:
    explicit DispatcherScope(DxeServices &services) : services_(services), saved_(services.running_) {
      services.running_ = true;
    }
    ~DispatcherScope() { services_.running_ = saved_; }
    DispatcherScope(const DispatcherScope &) = delete;
    DispatcherScope &operator=(const DispatcherScope &) = delete;

   private:
    DxeServices &services_;
    bool saved_;
  };
  bool DispatcherRunning() const { return running_; }

  EFI_STATUS Dispatch();

 private:
  EFI_DXE_SERVICES *table_;
  DispatchStep step_;
  std::vector<DispatchCall> calls_;
  bool running_ = false;
};

}  // namespace hostsim

#endif
