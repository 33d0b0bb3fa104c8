#include "hostsim/scenario/host_platform.h"

#include "hostsim/core/driver_state_reset.h"
#include "hostsim/scenario/driver_dispatch.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_models.h"
#include "hostsim/core/variables.h"
#include "platform/firmware.h"

namespace hostsim {

HostPlatform::HostPlatform(const nlohmann::json &description, const std::string &scenario_dir)
    : platform_(std::make_unique<Platform>()) {
  Node root(description, "/platform");
  BuildContext context;
  context.scenario_dir = scenario_dir;
  ValidatePlatform(root, context);
  BuildPlatform(*platform_, root, context);
  if (auto vars = root.Get("variables")) {
    nlohmann::json scenario = {{"platform", {{"variables", vars->Json()}}}};
    Scenario s = ParseScenario(scenario, "");
    VariableStore &store = platform_->Get<Variables>().Store();
    for (const auto &v : s.variables) {
      store.Put(VariableRecord{v.name, v.guid, v.attributes, v.data});
      if (v.read_only) store.MarkReadOnly(v.name, v.guid);
    }
  }
}

HostPlatform::~HostPlatform() {
  // A boot the caller left open ends here, while platform_ still exists.
  if (!finished_) Finish();
}

void HostPlatform::Start() {
  if (started_) return;
  started_ = true;
  platform_->StartComponents();
}

EFI_HANDLE HostPlatform::CaptureFirmware() {
  Start();
  RestoreDriverState();
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = DispatchDriver(
      *platform_, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; },
      DriverVolume(*platform_), &image);
  if (EFI_ERROR(status)) platform_->ReportDefect(DefectKind::Other, "the driver's image handle could not be made");
  FirmwareCapture(image, platform_->SystemTable());
  return image;
}

EFI_STATUS HostPlatform::StartDriver(EFI_IMAGE_ENTRY_POINT entry) {
  Start();
  return DispatchDriver(*platform_, entry, DriverVolume(*platform_));
}

std::vector<Defect> HostPlatform::Finish() {
  // A repeated call skips FinishBoot and just returns the defect list again.
  if (!finished_) {
    finished_ = true;
    platform_->FinishBoot(false);
  }
  return platform_->Defects();
}

}  // namespace hostsim
