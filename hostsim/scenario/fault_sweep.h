// Fault sweeps (`amtboot-sim sweep`): a scenario runs once to count, boot by
// boot, the pool allocations and the non-volatile variable writes the
// platform serves; then once per chance with that fault injected at the
// k-th of them, every run in a child process of its own with a time limit,
// and each run is classified (docs/fault-sweep.md says what "expected" means).
//
//   alloc       the k-th AllocatePool of the boot answers EFI_OUT_OF_RESOURCES
//   nv-fail     the k-th non-volatile write of the boot fails with
//               EFI_DEVICE_ERROR and writes nothing (a flash write error);
//               the writes after it succeed
//   power-loss  the power goes at the k-th non-volatile write, before it
//               happens ("during": the store's writes are atomic) or right
//               after it landed; the machine boots again and that boot is
//               the interrupted one once more (RunOptions::repeat_boot)
#ifndef AMTBOOT_HOSTSIM_SCENARIO_FAULT_SWEEP_H
#define AMTBOOT_HOSTSIM_SCENARIO_FAULT_SWEEP_H

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/core/variable_store.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_runner.h"

namespace hostsim {

enum class SweepKind { Alloc, NvFail, PowerLoss };
const char *SweepKindName(SweepKind kind);  // "alloc", "nv-fail", "power-loss"
std::optional<SweepKind> ParseSweepKind(std::string_view name);

struct SweepFault {
  SweepKind kind = SweepKind::Alloc;
  unsigned boot = 0;    // the machine's boot (0 first)
  uint64_t k = 0;       // the k-th allocation or non-volatile write of that boot (1 first)
  bool landed = false;  // power-loss: the write lands before the power goes
};
// "12", or for a power loss "12 during" / "12 after".
std::string SweepPointText(const SweepFault &fault);

// What one run found; the child prints it as one JSON line.
struct SweepRunReport {
  std::vector<uint64_t> allocations;  // per boot of the machine: pool allocations asked for
  std::vector<uint64_t> nv_writes;    // per boot: non-volatile writes (failed ones included)
  bool fired = true;                  // the fault was injected (a run without one: true)
  std::vector<std::string> defects;   // the ones the scenario does not allow: "boot 2: leak: ..."
  std::vector<std::string> failures;  // the scenario's expectations that did not hold
  std::vector<std::string> store_problems;  // BootStoreProblems of the run's end against the faulted boot's start
  // Per boot: StateFileText of the non-volatile store when it ended, as
  // ComparableStore gives it.
  std::vector<std::string> boot_stores;
};
nlohmann::json SweepRunReportJson(const SweepRunReport &report);
std::optional<SweepRunReport> ParseSweepRunReport(const nlohmann::json &json, std::string *why);
// The line a child prints: this prefix, then the report's JSON.
inline constexpr std::string_view kSweepReportPrefix = "amtboot-sweep-report ";

// Runs the scenario in this process with the fault injected (none: the run
// that counts); `result` (optional) receives the run itself.
SweepRunReport RunSweepScenario(const Scenario &scenario, RunOptions options, const std::optional<SweepFault> &fault,
                                RunResult *result = nullptr);

// What a boot manager needs of the store a run ended with, against the one
// it started from (what the store held already is not held against the
// run): BootOrder of even size, no option listed twice; every Boot####
// written a valid EFI_LOAD_OPTION. A variable that a program (GRUB, shim,
// Linux's stub) wrote last is the program's doing, not the platform's: its
// name in `written_by_programs` leaves it out.
std::vector<std::string> BootStoreProblems(const VariableStore &initial, const VariableStore &final_store,
                                           const std::set<std::u16string> &written_by_programs = {});
// The global variables whose last successful write in `result` was a
// program's (the trace's "by_program").
std::set<std::u16string> WrittenByPrograms(const RunResult &result);

// `store` without what the run's starting store (`initial`) already held
// stale: the setup program's order tables (QV_...BootOrder) that list an
// option number with no Boot#### variable. What becomes of such an entry
// after a power loss depends on the moment and is not held against the run.
VariableStore ComparableStore(const VariableStore &initial, const VariableStore &store);

// A child process's end.
struct ChildOutcome {
  bool started = true;  // false: it could not be spawned (`err` says why)
  bool timed_out = false;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string out, err;
  double seconds = 0;
};
// Runs each command (argv[0] a path) with stdout and stderr captured, at
// most `jobs` at a time; a command still running after `timeout_seconds`
// is killed with its process group. A limit of 0 kills every command, however
// fast: the command line's tests check the hang classification that way.
// `finished` (optional) is called after each command ends with the number
// ended so far.
std::vector<ChildOutcome> RunChildren(const std::vector<std::vector<std::string>> &commands, unsigned jobs,
                                      double timeout_seconds,
                                      const std::function<void(size_t finished)> &finished = nullptr);

enum class SweepOutcome { Expected, Defect, Unsound, Sanitizer, Crash, Hang, NotReached };
const char *SweepOutcomeName(SweepOutcome outcome);  // "expected", "defect", "unsound", ...
struct SweepVerdict {
  SweepOutcome outcome = SweepOutcome::Expected;
  std::string detail;  // the first defect, problem or signal; for an expected failure, the first expectation missed
};
// The classification of one injected run (docs/fault-sweep.md), from what
// the child left: `baseline` is the report of the run without a fault.
SweepVerdict ClassifySweepRun(const ChildOutcome &child, const SweepFault &fault, const SweepRunReport &baseline);
// The report a child printed, if it printed one.
std::optional<SweepRunReport> ChildReport(const ChildOutcome &child, std::string *why);

// The k to inject at, of `count` chances: all of them, or at most
// `max_runs` spread evenly from the first to the last (0: no limit).
std::vector<uint64_t> SweepPoints(uint64_t count, uint64_t max_runs);

struct SweepSettings {
  std::string self;  // the amtboot-sim executable the children run
  std::vector<std::string> files;
  std::vector<SweepKind> kinds;
  uint64_t max_runs = 0;  // per scenario, boot and kind (power-loss: per point); 0 = every k
  unsigned jobs = 1;
  double timeout_seconds = 60;
  bool all_rows = false;  // one row per run instead of ranges of expected runs
  std::string media_dir;  // the children's media folder (--media), named in the replay commands
  // Where the runs done so far are counted as they end, on one line that
  // is rewritten (a terminal's standard error), or nowhere.
  std::ostream *progress = nullptr;
};
// The command that runs one row of the sweep again in this process and
// prints its trace (`fault` none: the run that counts), in shell quoting.
std::string SweepReplayCommand(const SweepSettings &settings, const std::string &file,
                               const std::optional<SweepFault> &fault);

// The whole sweep: prints the table and the summary; 0 when every run was
// the expected failure, 1 otherwise. Each row that is not an expected
// failure is followed by the command that replays it. The files must be
// valid scenarios.
int RunFaultSweep(const SweepSettings &settings, std::ostream &out);

}  // namespace hostsim

#endif
