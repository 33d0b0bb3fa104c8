#include "hostsim/scenario/machine.h"

#include "hostsim/images/images.h"
#include "hostsim/text/text_encoding.h"
#include "hostsim/core/variables.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace hostsim {

std::string BootResult::EndText() const {
  switch (end) {
    case BootEnd::Returned: return "returned";
    case BootEnd::Reset: return std::string("reset (") + ResetTypeText(reset_type) + ")";
    case BootEnd::Shutdown: return "shutdown";
    case BootEnd::OsHandoff: return "os-handoff";
    case BootEnd::Halt: return "halt";
  }
  return "returned";
}

Machine::Machine(BuildFn build) : build_(std::move(build)), entry_(&DriverEntry) {}

const std::vector<BootResult> &Machine::Run() {
  results_.clear();
  for (unsigned index = 0; index < max_boots_; ++index) {
    results_.push_back(RunBoot(index));
    if (results_.back().end != BootEnd::Reset) return results_;
  }
  if (!results_.empty()) {
    BootResult &last = results_.back();
    last.defects.push_back(Defect{DefectKind::Other,
                                  "the machine was still resetting after " + std::to_string(max_boots_) + " boots",
                                  last.trace.empty() ? 0 : last.trace.back().time_us});
  }
  return results_;
}

BootResult Machine::RunBoot(unsigned index) {
  BootResult result;
  result.index = index;
  Platform platform;
  platform.GetTrace().Add("boot", "boot " + std::to_string(index + 1), {{"boot", index}});

  bool abrupt = false;
  try {
    build_(platform);
    if (platform.Find<Images>() == nullptr) platform.Add<Images>();
    if (auto *variables = platform.Find<Variables>()) {
      if (index > 0) {
        variables->Store() = nv_store_;
      } else if (initial_store_) {
        variables->Store() = *initial_store_;
      }
    }
    FirmwareVolume *driver_fv = nullptr;
    if (driver_file_) driver_fv = &AddDriverFile(platform, *driver_file_);
    platform.StartComponents();
    if (driver_fv != nullptr) {
      result.driver_status = DispatchDriverFile(platform, driver_fv->Handle());
    } else if (entry_ != nullptr) {
      EFI_HANDLE volume = volume_ ? volume_(platform) : DriverVolume(platform);
      result.driver_status = DispatchDriver(platform, entry_, volume);
    }
    auto own = boot_actions_.find(index);
    const std::vector<Action> &actions = own != boot_actions_.end() ? own->second : default_actions_;
    for (const Action &action : actions) action(platform);
  } catch (const BootEnded &ended) {
    abrupt = true;
    result.detail = ended.detail;
    result.reset_type = ended.reset_type;
    switch (ended.reason) {
      case BootEnded::Reason::Reset:
        result.end = ended.reset_type == EfiResetShutdown ? BootEnd::Shutdown : BootEnd::Reset;
        break;
      case BootEnded::Reason::OsHandoff: result.end = BootEnd::OsHandoff; break;
      case BootEnded::Reason::Halt: result.end = BootEnd::Halt; break;
    }
  }
  platform.GetTrace().Add("boot", "boot " + std::to_string(index + 1) + " ended: " + result.EndText(),
                          {{"boot", index}, {"end", result.EndText()}, {"detail", result.detail}});
  platform.FinishBoot(abrupt);

  if (auto *variables = platform.Find<Variables>()) {
    result.variables = variables->Store();
    nv_store_ = variables->NonVolatile();
  }
  result.trace = platform.GetTrace().Events();
  result.defects = platform.Defects();
  result.program_defects = platform.ProgramDefects();
  if (on_boot_end_) on_boot_end_(platform, result);
  return result;
}

}  // namespace hostsim
