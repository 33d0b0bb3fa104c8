// One boot of a host platform built from a scenario-style description, for
// tests, fuzz targets and benchmarks that call driver code directly:
//
//   hostsim::HostPlatform host({{"pci", ...}, {"devices", ...}});
//   host->Add<MyModel>(...);        // extra components before Start()
//   host.Start();                   // components start, tables are live
//   host.CaptureFirmware();         // the driver sees this platform's tables
//   ... call driver functions ...
//   EXPECT_TRUE(host.Finish().empty());  // no leak, no defect
#ifndef AMTBOOT_HOSTSIM_SCENARIO_HOST_PLATFORM_H
#define AMTBOOT_HOSTSIM_SCENARIO_HOST_PLATFORM_H

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/core/platform.h"
#include "hostsim/core/variable_store.h"

namespace hostsim {

class HostPlatform {
 public:
  // Builds the platform as a scenario's "platform" member describes it
  // (validated first: an invalid description throws ScenarioInvalid). The
  // description's variables, volatile and non-volatile, are in the store.
  // Relative file names in the description start at `scenario_dir`.
  explicit HostPlatform(const nlohmann::json &description = nlohmann::json::object(),
                        const std::string &scenario_dir = "");
  ~HostPlatform();
  HostPlatform(const HostPlatform &) = delete;
  HostPlatform &operator=(const HostPlatform &) = delete;

  Platform &operator*() { return *platform_; }
  Platform *operator->() { return platform_.get(); }
  Platform &Get() { return *platform_; }

  // Starts the components; after this the service tables are in use.
  void Start();
  // Puts the driver's state back to load-time values and hands it this
  // platform's tables with an image handle of its own (a Loaded Image on the
  // driver's firmware volume), without running its entry point.
  EFI_HANDLE CaptureFirmware();
  // Runs an entry point as the DXE dispatcher does (state reset first).
  EFI_STATUS StartDriver(EFI_IMAGE_ENTRY_POINT entry);
  // Ends the boot (leak checks) and returns every defect found.
  std::vector<Defect> Finish();

 private:
  std::unique_ptr<Platform> platform_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace hostsim

#endif
