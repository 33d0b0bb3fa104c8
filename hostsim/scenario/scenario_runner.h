// Runs a scenario on the host platform: boot after boot while the previous
// one ended by a reset, each boot with the driver freshly loaded and only the
// non-volatile variables kept, then checks the expectations.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_SCENARIO_RUNNER_H
#define AMTBOOT_HOSTSIM_SCENARIO_SCENARIO_RUNNER_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/pi/firmware_volume.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/core/variable_store.h"

namespace hostsim {

struct BootRecord {
  unsigned index = 0;
  std::string ended;  // "returned", "reset (EfiResetCold)", "os-handoff", "halt", "shutdown"
  std::vector<TraceEvent> trace;
  std::vector<Defect> defects;
  VariableStore non_volatile;  // the non-volatile store when the boot ended
};

struct RunOptions {
  std::optional<VariableStore> initial_store;  // from --state DIR; replaces the scenario's variables
  std::string scenario_dir;                    // relative file names in the scenario start here
  EFI_IMAGE_ENTRY_POINT driver_entry = nullptr;  // the driver started on every boot (none: platform only)
  std::vector<uint8_t> driver_image;  // instead: the driver's PE32 image, loaded from its volume every boot
  std::optional<FirmwareVolume::File> driver_file;  // or the driver's file, as read from a volume image
  // Fault injection (a fault sweep, fault_sweep.h). Both are called with the
  // machine's boot index (0 first): `boot_built` once the boot's platform
  // is described, before its components and the driver start (to arm a
  // fault); `boot_ended` when the boot has ended, its platform still there
  // (to read its counters).
  std::function<void(Platform &, unsigned boot)> boot_built;
  std::function<void(Platform &, unsigned boot)> boot_ended;
  // A power lost in boot B: the machine's boot B + 1 is the scenario's boot
  // B again (its description and actions: the platform's boot code does what
  // it did on the boot that was cut short), and the later ones follow one
  // boot late. One boot more may run.
  std::optional<unsigned> repeat_boot;
  // The spin limit of programs (ms of wall time); 0: the scenario's.
  uint64_t spin_limit_ms = 0;
};

struct RunResult {
  std::vector<BootRecord> boots;
  // The store the run started from and the one it ended with: the
  // non-volatile variables, and the firmware's own read-only volatile ones
  // (marked read-only; see state_dir.h).
  VariableStore initial_store;
  VariableStore final_store;
  std::vector<std::string> failures;  // expectations that did not hold, one line each
  bool defects_found = false;         // a defect the scenario did not allow
  bool Passed() const { return failures.empty() && !defects_found; }
};

RunResult RunScenario(const Scenario &scenario, const RunOptions &options);

// The trace of a run as text a firmware engineer reads, and as JSON. The
// JSON carries the store's changes from the run's start to its end as
// "store_changes" (store_diff.h).
// Each boot's object has its own "store_changes", from the end of the boot
// before (or the run's start) to its end. docs/trace.md describes the JSON;
// docs/trace.schema.json is its schema.
std::string FormatTrace(const Scenario &scenario, const RunResult &result, bool verbose);
// One event as FormatTrace shows it: "[   0.001234] category  text\n".
std::string FormatTraceLine(const TraceEvent &event);
nlohmann::json TraceJson(const Scenario &scenario, const RunResult &result);
// The document `--trace-json` writes: one shape for one scenario or many,
// {"format": "amtboot-trace", "version": 1, "scenarios": [TraceJson...]}.
nlohmann::json TraceDocument(nlohmann::json scenarios);

// `run --diff`: what each boot changed in the non-volatile store, with the
// driver's debug messages of that boot (its reasons), then the changes of
// the whole run.
std::string StoreDiffByBootText(const RunResult &result);

}  // namespace hostsim

#endif
