// The platform's boot device filter (BootDeviceFilterProtocol): it leaves
// out the devices whose paths it was given. Its function has no interface
// argument, so it reaches this component through the running platform.
//
//   Filter(DevicePath, Include)
//     DevicePath or Include NULL   EFI_INVALID_PARAMETER (and a defect: the
//                                  enumeration passes both)
//     a configured failure status  that status, Include untouched
//     otherwise                    EFI_SUCCESS; Include FALSE for a path in
//                                  the exclusion list; for any other path
//                                  TRUE, unless `leaves_included_untouched`,
//                                  in which case the flag is not written
//                                  (a filter that only ever clears it)
//
// Every call is recorded (the path and the flag as it came in).
#ifndef AMTBOOT_HOSTSIM_AGENTS_BOOT_DEVICE_FILTER_H
#define AMTBOOT_HOSTSIM_AGENTS_BOOT_DEVICE_FILTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/amt/boot_device_filter.h"

namespace hostsim {

class BootDeviceFilter : public Component {
 public:
  struct Config {
    std::vector<std::vector<uint8_t>> excluded;  // paths with their end nodes
    EFI_STATUS status = EFI_SUCCESS;             // not EFI_SUCCESS: every call fails with it
    bool leaves_included_untouched = false;
  };
  struct Call {
    std::string path;  // in text
    bool include_in;
  };
  BootDeviceFilter(Platform &platform, Config config);
  void Start() override;
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI Filter(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN *Include);

  Config config_;
  BootDeviceFilterProtocol protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<Call> calls_;
};

// The platform member "boot_device_filter" (see docs/scenario-format.md).
void ConfigureBootDeviceFilter(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
