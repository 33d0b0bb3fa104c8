// A machine: boot after boot of the same platform, as long as each boot
// ends by a reset.
//
// The machine description builds the platform of one boot (components,
// devices, images). For every boot the machine builds a fresh Platform,
// gives its Variables the non-volatile variables the previous boot left
// (the first boot keeps what the description seeded, unless an initial
// store is given), starts the components, starts the driver as the DXE
// dispatcher does (its globals back at their load-time values), runs the
// boot's actions and ends the boot. A boot ends when a service call ends it
// (BootEnded: a reset, an OS loader taking the machine over, a halt) or when
// its actions are done. Only a reset other than a shutdown starts another
// boot, and at most max_boots boots run: a machine that is still resetting
// then gets a defect in its last boot.
//
// A boot that ends abruptly (BootEnded) skips the leak checks: the callers
// that would have freed their memory never got control back.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_MACHINE_H
#define AMTBOOT_HOSTSIM_SCENARIO_MACHINE_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/core/variable_store.h"
#include "hostsim/scenario/driver_dispatch.h"

namespace hostsim {

enum class BootEnd {
  Returned,   // the boot's actions were all done
  Reset,      // ResetSystem (or power loss): the machine boots again
  Shutdown,   // ResetSystem(EfiResetShutdown): the machine is off
  OsHandoff,  // an image took the machine over
  Halt,
};

struct BootResult {
  unsigned index = 0;  // 0 for the first boot
  BootEnd end = BootEnd::Returned;
  EFI_RESET_TYPE reset_type = EfiResetCold;  // for Reset and Shutdown
  std::string detail;                        // what ended the boot, as the ender said it
  std::optional<EFI_STATUS> driver_status;   // the driver's entry point, when it returned
  std::vector<TraceEvent> trace;
  std::vector<Defect> defects;
  std::vector<Defect> program_defects;  // of programs that are not our driver (Platform::ProgramDefects)
  VariableStore variables;  // the whole store when the boot ended (no Variables: empty)

  // "returned", "reset (EfiResetCold)", "shutdown", "os-handoff", "halt".
  std::string EndText() const;
};

class Machine {
 public:
  using BuildFn = std::function<void(Platform &)>;
  using Action = std::function<void(Platform &)>;
  using BootEndHook = std::function<void(Platform &, const BootResult &)>;

  static constexpr unsigned kDefaultMaxBoots = 8;

  explicit Machine(BuildFn build);

  // Replaces the variables the description seeds on the first boot.
  void SetInitialVariables(VariableStore store) { initial_store_ = std::move(store); }
  // The actions of every boot that has no list of its own.
  void SetActions(std::vector<Action> actions) { default_actions_ = std::move(actions); }
  // The actions of boot `index` (0 is the first).
  void SetBootActions(unsigned index, std::vector<Action> actions) { boot_actions_[index] = std::move(actions); }
  void SetMaxBoots(unsigned max_boots) { max_boots_ = max_boots; }
  // The driver's entry point (default: DriverEntry). Null: no driver runs.
  void SetDriverEntry(EFI_IMAGE_ENTRY_POINT entry) { entry_ = entry; }
  // The driver as the platform gets it: these PE32 bytes are the PE32
  // section of the driver's file (a DRIVER file named kAmtBootDriverFileGuid,
  // with the user-interface name "AmtBootDxe") in the driver's firmware
  // volume (the volume marked as the driver's own, else one named
  // kDxeVolumeGuid that the machine adds). Every boot loads the file afresh
  // with LoadImage and starts it; its own code runs (RunEntryPoint), and the
  // entry point set by SetDriverEntry is not used.
  void SetDriverImage(const std::vector<uint8_t> &image) { SetDriverFile(DriverFileOfImage(image)); }
  // The same with the driver's file as given (read from a volume image):
  // it must hold a PE32 section; the file's own name is replaced by the
  // driver's file GUID.
  void SetDriverFile(FirmwareVolume::File file) { driver_file_ = std::move(file); }
  // The firmware volume the driver is loaded from (default: the volume
  // marked as the driver's own, else a bare volume handle Images provides).
  void SetDriverVolume(std::function<EFI_HANDLE(Platform &)> volume) { volume_ = std::move(volume); }
  // Called when a boot has ended and its result is complete, while its
  // platform still exists (to inspect devices, variables, driver state).
  void SetBootEndHook(BootEndHook hook) { on_boot_end_ = std::move(hook); }

  // Runs boots until one does not end by a reset. Returns every boot's result.
  const std::vector<BootResult> &Run();

  const std::vector<BootResult> &Results() const { return results_; }
  // The non-volatile variables when the last boot ended.
  const VariableStore &NonVolatile() const { return nv_store_; }

 private:
  BootResult RunBoot(unsigned index);

  BuildFn build_;
  std::optional<VariableStore> initial_store_;
  std::vector<Action> default_actions_;
  std::map<unsigned, std::vector<Action>> boot_actions_;
  unsigned max_boots_ = kDefaultMaxBoots;
  EFI_IMAGE_ENTRY_POINT entry_;
  std::optional<FirmwareVolume::File> driver_file_;
  std::function<EFI_HANDLE(Platform &)> volume_;
  BootEndHook on_boot_end_;
  std::vector<BootResult> results_;
  VariableStore nv_store_;
};

}  // namespace hostsim

#endif
