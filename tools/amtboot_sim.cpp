// amtboot-sim: runs boot scenarios of the driver on the host platform and
// prints what happened as a firmware engineer reads a boot log.
//
//   amtboot-sim                       the built-in default scenario
//   amtboot-sim run FILE...           exit 0 pass, 1 expectation/defect, 2 invalid
//   amtboot-sim --media DIR run ...   scenario images named media:NAME are in DIR
//   amtboot-sim run --image AmtBootDxe.efi FILE...
//   amtboot-sim run --fv AmtBootDxe.fv FILE...
//                                     the same with the driver's image instead of the library
//   amtboot-sim vars export-efivarfs STATE DIR
//   amtboot-sim vars import-efivarfs DIR STATE
//   amtboot-sim vars import-efivarfs --snapshot DIR|ARCHIVE STATE
//   amtboot-sim vars diff STATE_A STATE_B
//   amtboot-sim sweep alloc|nv-fail|power-loss|all FILE...
//                                     fault sweeps (docs/fault-sweep.md): exit 0 when every
//                                     injected run is the expected failure, 1 otherwise
//   amtboot-sim check FILE...         what the driver needs that each platform lacks (tools/platform_check.h)
//   amtboot-sim describe FILE         a driver .efi, .ffs or .fv (tools/describe.h)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "hostsim/config/bounded_input.h"
#include "hostsim/images/images.h"
#include "hostsim/pi/volume_image.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/scenario/efivarfs.h"
#include "hostsim/scenario/efivarfs_snapshot.h"
#include "hostsim/scenario/fault_sweep.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_runner.h"
#include "hostsim/scenario/state_dir.h"
#include "hostsim/scenario/store_diff.h"
#include "hostsim/scenario/target_dir.h"

#include "core/driver_entry.h"
#include "tools/describe.h"
#include "tools/platform_check.h"

// Turns a command line into scenario runs, fault sweeps or conversions of variable stores, and
// reports the outcome through the exit code. Main parses the arguments into Options and some
// locals, finishes the vars subcommands on the spot, then prepares the driver image and the media
// folder before it loads scenarios or hands over to Sweep. RunScenarios boots the loaded scenarios
// in order and, with a state directory, passes one variable store from each to the next. Scenarios
// are validated before the first one runs, and the media folder has to be in the environment by
// then. Exceptions that escape Main end in main as exit code 2.
extern const char kDefaultScenario[];

namespace {

constexpr int kExitPass = 0;
// Besides failed expectations, this covers output that could not be produced: a trace file, a
// saved store or an export.
constexpr int kExitFail = 1;
// Used when the request could not be carried out: a command line that does not parse, unusable
// input, or an exception that reached main.
constexpr int kExitInvalid = 2;

struct Options {
  std::string trace_json;
  std::string state_dir;
  bool verbose = false;
  bool quiet = false;
  bool stream = false;
  bool diff = false;
  std::string media_dir;
  std::vector<uint8_t> image;  // --image: the driver's PE32 image instead of the library
  std::optional<hostsim::FirmwareVolume::File> driver_file;  // --fv: the driver's file from a volume image
  uint64_t spin_limit_ms = 0;  // --spin-limit-ms: instead of the scenario's
  // --nv-store-size, --max-variable-size: the store a state directory or an
  // import is held to.
  hostsim::VariableLimits limits;
};

// A state directory that must hold a store.
std::optional<hostsim::VariableStore> LoadExistingState(const std::string &state_dir,
                                                        const hostsim::VariableLimits &limits) {
  hostsim::StateDir dir(state_dir, limits);
  if (!std::filesystem::exists(dir.File())) {
    std::cerr << state_dir << ": no state store here\n";
    return std::nullopt;
  }
  hostsim::VariableStore store;
  if (auto r = dir.Load(&store); !r) {
    std::cerr << r.error << "\n";
    return std::nullopt;
  }
  return store;
}

// A whole file of the driver, or nullopt (with the reason) when it cannot
// be read, is not a regular file of a driver's size, or is empty.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string &path, std::string *why) {
  std::optional<std::vector<uint8_t>> bytes = hostsim::ReadRegularFile(path, hostsim::kMaxDocumentBytes, why);
  if (bytes && bytes->empty()) {
    *why = "an empty file";
    return std::nullopt;
  }
  return bytes;
}

// --stream: each trace line to standard error as the run makes it.
void StreamTrace(bool verbose) {
  hostsim::Trace::SetLiveSink([verbose](const hostsim::TraceEvent &event) {
    if (!verbose && hostsim::Trace::IsVerbose(event.category)) return;
    std::cerr << hostsim::FormatTraceLine(event) << std::flush;
  });
}

int RunScenarios(std::vector<hostsim::Scenario> scenarios, const Options &options) {
  // A state directory without a store yet starts from the scenario's own
  // variables; one with a store replaces them.
  std::optional<hostsim::VariableStore> store;
  // Held until the store is written: two runs on one folder would each
  // write their own store, and one of them would be lost.
  std::optional<hostsim::StateLock> lock;
  if (!options.state_dir.empty()) {
    std::string why;
    lock = hostsim::StateLock::Take(options.state_dir, hostsim::StateLock::Mode::Exclusive, &why);
    if (!lock) {
      std::cerr << why << "\n";
      return kExitInvalid;
    }
    hostsim::StateDir dir(options.state_dir, options.limits);
    if (std::filesystem::exists(dir.File())) {
      hostsim::VariableStore loaded;
      if (auto r = dir.Load(&loaded); !r) {
        std::cerr << r.error << "\n";
        return kExitInvalid;
      }
      store = std::move(loaded);
    }
  }

  if (options.stream) StreamTrace(options.verbose);
  nlohmann::json all_traces = nlohmann::json::array();
  // With --trace-json -, standard output carries the JSON alone.
  std::ostream &text = options.trace_json == "-" ? std::cerr : std::cout;
  bool all_passed = true;
  size_t passed = 0, failed = 0;
  for (const auto &scenario : scenarios) {
    hostsim::RunOptions run_options;
    run_options.initial_store = store;
    run_options.driver_entry = &DriverEntry;
    run_options.driver_image = options.image;
    run_options.driver_file = options.driver_file;
    run_options.spin_limit_ms = options.spin_limit_ms;
    run_options.scenario_dir = std::filesystem::path(scenario.file).parent_path().string();
    hostsim::RunResult result;
    try {
      result = hostsim::RunScenario(scenario, run_options);
    } catch (const hostsim::ScenarioInvalid &e) {
      // Validation refuses what cannot run; what it missed is still the
      // scenario's fault, named the same way.
      std::cerr << scenario.file << ": " << (e.Pointer().empty() ? "/" : e.Pointer()) << ": " << e.Message() << "\n";
      return kExitInvalid;
    }
    if (!options.quiet) text << hostsim::FormatTrace(scenario, result, options.verbose);
    if (options.diff) text << hostsim::StoreDiffByBootText(result);
    for (const auto &failure : result.failures) text << scenario.file << ": FAIL: " << failure << "\n";
    if (result.defects_found) text << scenario.file << ": FAIL: defects were found (see the trace)\n";
    text << scenario.file << ": " << (result.Passed() ? "PASS" : "FAIL") << "\n";
    all_passed = all_passed && result.Passed();
    (result.Passed() ? passed : failed)++;
    all_traces.push_back(hostsim::TraceJson(scenario, result));
    if (!options.state_dir.empty()) store = result.final_store;
  }

  if (options.trace_json == "-") {
    std::cout << hostsim::TraceDocument(std::move(all_traces)).dump(2) << std::endl;
  } else if (!options.trace_json.empty()) {
    std::ofstream out(options.trace_json);
    out << hostsim::TraceDocument(std::move(all_traces)).dump(2) << "\n";
    if (!out) {
      std::cerr << options.trace_json << ": cannot write the trace\n";
      return kExitFail;
    }
  }
  // The store is written once, when the run is over, and only after a run
  // that passed: a failed run leaves the previous store as it was.
  if (!options.state_dir.empty() && all_passed && store) {
    if (auto r = hostsim::StateDir(options.state_dir).Save(*store); !r) {
      std::cerr << r.error << "\n";
      return kExitFail;
    }
  }
  if (scenarios.size() > 1) text << "scenarios: " << passed << " passed, " << failed << " failed\n";
  return all_passed ? kExitPass : kExitFail;
}

// Loads one scenario, or prints why it is invalid and returns nullopt. An empty pointer refers to
// the whole document and is shown as a slash. Only ScenarioInvalid is handled; other exceptions go
// up to main.
std::optional<hostsim::Scenario> LoadOrSay(const std::string &file) {
  try {
    return hostsim::LoadScenarioFile(file);
  } catch (const hostsim::ScenarioInvalid &e) {
    std::cerr << file << ": " << (e.Pointer().empty() ? "/" : e.Pointer()) << ": " << e.Message() << "\n";
    return std::nullopt;
  }
}

// `sweep`: the parent validates every file and runs the children; a child
// (--child) runs one scenario with the fault given and prints its report.
int Sweep(const std::string &kind, const std::vector<std::string> &files, bool child, bool show_trace, bool verbose,
          hostsim::SweepFault fault, hostsim::SweepSettings settings) {
  if (child) {
    std::optional<hostsim::Scenario> scenario = files.size() == 1 ? LoadOrSay(files[0]) : std::nullopt;
    if (!scenario) return kExitInvalid;
    hostsim::RunOptions options;
    options.driver_entry = &DriverEntry;
    options.scenario_dir = std::filesystem::path(files[0]).parent_path().string();
    std::optional<hostsim::SweepFault> injected;
    if (fault.k != 0) {
      fault.kind = *hostsim::ParseSweepKind(kind);
      injected = fault;
    }
    hostsim::RunResult result;
    hostsim::SweepRunReport report = hostsim::RunSweepScenario(*scenario, options, injected, &result);
    if (show_trace) std::cout << hostsim::FormatTrace(*scenario, result, verbose);
    std::cout << hostsim::kSweepReportPrefix << hostsim::SweepRunReportJson(report).dump() << std::endl;
    return kExitPass;
  }
  for (const auto &file : files)
    if (!LoadOrSay(file)) return kExitInvalid;
  std::error_code error;
  settings.self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    std::cerr << "sweep: cannot find this program's own file\n";
    return kExitFail;
  }
  settings.files = files;
  if (const char *media = std::getenv("AMTBOOT_MEDIA_DIR")) settings.media_dir = media;
  if (::isatty(STDERR_FILENO)) settings.progress = &std::cerr;
  if (kind == "all") {
    settings.kinds = {hostsim::SweepKind::Alloc, hostsim::SweepKind::NvFail, hostsim::SweepKind::PowerLoss};
  } else {
    settings.kinds = {*hostsim::ParseSweepKind(kind)};
  }
  return hostsim::RunFaultSweep(settings, std::cout);
}

int Main(int argc, char **argv) {
  CLI::App app{"amtboot-sim: runs boot scenarios of the amtboot driver on the host platform. Without a "
               "subcommand it runs the built-in default scenario (scenarios/default.json) with the driver "
               "library and prints its trace, as `run` does"};
  app.require_subcommand(0, 1);
  app.footer(
      "Exit status (every subcommand): 0 success, 2 invalid input (a command line, scenario, state "
      "folder or file that cannot be used; nothing is run or written). 1 means: run, sweep and no "
      "subcommand: an expectation failed, a defect was found or a result could not be written; check: "
      "something the driver plainly requires is missing; vars diff: the stores differ; vars export-efivarfs "
      "and import-efivarfs: the result could not be written. describe exits 0 or 2. Each subcommand's "
      "--help says more.");
  app.set_version_flag("--version", "amtboot-sim " AMTBOOT_VERSION);
  app.fallthrough();  // --state, --trace-json and --verbose also after "run"
  Options options;
  app.add_option("--trace-json", options.trace_json, "write the trace as JSON to FILE (- for standard output, the text then going to standard error; docs/trace.md)")
      ->type_name("FILE");
  app.add_option("--state", options.state_dir, "non-volatile store kept between runs (written when a run ends)")
      ->type_name("DIR");
  app.add_option("--media", options.media_dir,
                 "folder of the images scripts/make_media.sh made, which scenarios name as media:NAME "
                 "(default: the build's own media folder)")
      ->type_name("DIR");
  app.add_flag("-v,--verbose", options.verbose, "also show pool traffic and variable reads");
  app.add_flag("--stream", options.stream,
               "print each trace line to standard error as the run makes it (a crash shows how far it got)");
  app.add_option("--nv-store-size", options.limits.nv_total_bytes,
                 "bytes the non-volatile store holds, which a state directory and an import are held to "
                 "(default 65536; a scenario's platform sets its own with nv_store_size)")
      ->check(CLI::PositiveNumber)
      ->type_name("BYTES");
  app.add_option("--max-variable-size", options.limits.max_variable_bytes,
                 "bytes one variable may take, name (UCS-2 with its NUL) and data (default 32768)")
      ->check(CLI::PositiveNumber)
      ->type_name("BYTES");

  std::vector<std::string> files;
  CLI::App *run = app.add_subcommand("run", "run scenario files; exit 0 pass, 1 fail, 2 invalid");
  run->footer("Exit status: 0 every scenario passed; 1 an expectation failed, a defect was found, or the trace "
              "or state could not be written; 2 a scenario, image or state folder is invalid (nothing runs).");
  run->add_option("files", files, "scenario files")->required()->type_name("FILE");
  run->add_flag("-q,--quiet", options.quiet, "print only the verdicts");
  run->add_flag("--diff", options.diff, "print what each run changed in the variable store");
  std::string image_file, volume_file;
  // A file that must exist, without ":FILE" after its placeholder in --help.
  const CLI::Validator existing_file = CLI::Validator(CLI::ExistingFile).description("");
  CLI::Option *image_option =
      run->add_option("--image", image_file,
                      "run the driver from its PE32+ image (AmtBootDxe.efi), loaded from the driver's firmware volume")
          ->check(existing_file)
          ->type_name("FILE");
  run->add_option("--fv", volume_file,
                  "the same with the driver's file taken from a firmware volume image (AmtBootDxe.fv)")
      ->check(existing_file)
      ->type_name("FILE")
      ->excludes(image_option);
  run->add_option("--spin-limit-ms", options.spin_limit_ms,
                  "wall-clock ms a program may spin without calling a service or reading a clock (default: the "
                  "scenario's spin_limit_ms, else 20000)")
      ->type_name("MS");

  CLI::App *vars = app.add_subcommand("vars", "convert a state store to and from the Linux efivarfs layout");
  vars->require_subcommand(1);
  vars->footer("Exit status: see each command's --help.");
  std::string export_state, export_dir, import_dir, import_state, diff_a, diff_b;
  bool snapshot = false;
  CLI::App *exp = vars->add_subcommand("export-efivarfs", "write STATE's variables as efivarfs files into DIR");
  exp->footer("Exit status: 0 exported; 1 the directory could not be written; 2 no usable store in STATE.");
  exp->add_option("state", export_state, "state directory")->required()->type_name("STATE");
  exp->add_option("dir", export_dir, "efivarfs-style directory")->required()->type_name("DIR");
  CLI::App *imp = vars->add_subcommand("import-efivarfs", "replace STATE's variables with DIR's efivarfs files");
  imp->add_flag("--snapshot", snapshot,
                "DIR is a machine's own efivarfs (a directory or a tar archive of it): STATE becomes that machine");
  imp->footer("Exit status: 0 imported; 1 the store could not be written; 2 DIR or STATE cannot be used "
              "(STATE is left as it was).");
  imp->add_option("dir", import_dir, "efivarfs-style directory (with --snapshot: or a tar archive)")
      ->required()
      ->type_name("DIR|ARCHIVE");
  imp->add_option("state", import_state, "state directory")->required()->type_name("STATE");
  CLI::App *dif = vars->add_subcommand("diff", "show what changed from STATE_A's store to STATE_B's");
  dif->footer("Exit status, as diff(1): 0 the stores are the same; 1 they differ; 2 a state folder cannot be read.");
  dif->add_option("state_a", diff_a, "state directory before")->required()->type_name("STATE_A");
  dif->add_option("state_b", diff_b, "state directory after")->required()->type_name("STATE_B");

  CLI::App *sweep = app.add_subcommand(
      "sweep", "inject a fault at every pool allocation (alloc) or non-volatile write (nv-fail, power-loss) of "
               "each boot, one run each in a child process; exit 0 when all are expected failures");
  std::string sweep_kind;
  std::vector<std::string> sweep_files;
  hostsim::SweepSettings sweep_settings;
  bool sweep_child = false;
  hostsim::SweepFault sweep_fault;
  sweep->footer("Progress is shown on standard error when it is a terminal; every row that is not an expected "
                "failure is followed by the command that replays it. Exit status: 0 every injected run was an "
                "expected failure; 1 a run was not, or hung; 2 a scenario is invalid (nothing runs).");
  sweep->add_option("kind", sweep_kind, "alloc, nv-fail, power-loss or all")
      ->required()
      ->check(CLI::IsMember({"alloc", "nv-fail", "power-loss", "all"}))
      ->type_name("KIND");
  sweep->add_option("files", sweep_files, "scenario files")->required()->type_name("FILE");
  sweep->add_option("--max-runs", sweep_settings.max_runs,
                    "at most N values of k per scenario, boot and kind, spread from the first to the last "
                    "(default 0: every k)")
      ->type_name("N");
  sweep->add_option("-j,--jobs", sweep_settings.jobs, "runs at a time (default 1)")->type_name("N");
  sweep->add_option("--timeout", sweep_settings.timeout_seconds, "seconds a run may take (default 60; 0 kills every run)")
      ->type_name("SECONDS");
  sweep->add_flag("--all-rows", sweep_settings.all_rows, "one row per run, expected ones too");
  sweep->add_flag("--child", sweep_child, "run one scenario in this process and print its report")->group("");
  unsigned sweep_boot = 1;  // as the table numbers boots, from 1
  sweep->add_option("--boot", sweep_boot, "the boot of the fault (1 first)")->check(CLI::PositiveNumber)->group("");
  sweep->add_option("--at", sweep_fault.k, "the fault at the k-th chance (0: none)")->group("");
  sweep->add_flag("--landed", sweep_fault.landed, "power loss after the write landed")->group("");
  bool sweep_trace = false;
  sweep->add_flag("--trace", sweep_trace,
                  "with --child: print the run's trace before its report (to look at one run of the table: "
                  "sweep --child --trace --boot B --at K [--landed] KIND FILE)");

  CheckCommand check_command;
  CLI::App *check = AddCheckCommand(app, &check_command);
  check->footer("Exit status: 0 nothing plainly required is missing; 1 something is; 2 a file is not a valid scenario.");
  DescribeCommand describe_command;
  CLI::App *describe = AddDescribeCommand(app, &describe_command);
  describe->footer("Exit status: 0 described; 2 the file is none of these, is cut short or cannot be read.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : kExitInvalid;
  }

  if (*describe) return RunDescribe(describe_command);
  // A state folder is used by one run at a time: a command that writes its
  // store holds it alone, ones that read it share it.
  std::vector<hostsim::StateLock> locks;
  auto hold = [&](const std::string &dir, hostsim::StateLock::Mode mode) {
    std::string why;
    std::optional<hostsim::StateLock> lock = hostsim::StateLock::Take(dir, mode, &why);
    if (!lock) std::cerr << why << "\n";
    else locks.push_back(std::move(*lock));
    return lock.has_value();
  };
  using LockMode = hostsim::StateLock::Mode;
  if ((*exp && !hold(export_state, LockMode::Shared)) || (*imp && !hold(import_state, LockMode::Exclusive)) ||
      (*dif && (!hold(diff_a, LockMode::Shared) || (diff_b != diff_a && !hold(diff_b, LockMode::Shared)))))
    return kExitInvalid;

  if (*exp) {
    std::optional<hostsim::VariableStore> store = LoadExistingState(export_state, options.limits);
    if (!store) return kExitInvalid;
    hostsim::EfivarfsResult r = hostsim::ExportEfivarfs(*store, export_dir);
    if (!r) {
      std::cerr << r.error << "\n";
      return kExitFail;
    }
    for (const auto &note : r.notes) std::cout << "note: " << note << "\n";
    std::cout << "exported " << r.variables << " variables to " << export_dir << "\n";
    return kExitPass;
  }
  if (*dif) {
    std::optional<hostsim::VariableStore> a = LoadExistingState(diff_a, options.limits);
    if (!a) return kExitInvalid;
    std::optional<hostsim::VariableStore> b = LoadExistingState(diff_b, options.limits);
    if (!b) return kExitInvalid;
    std::vector<hostsim::StoreChange> changes = hostsim::DiffStores(*a, *b);
    std::cout << hostsim::StoreDiffText(changes);
    return changes.empty() ? kExitPass : kExitFail;  // as diff(1) does
  }
  if (*imp && snapshot) {
    hostsim::EfivarfsResult r = hostsim::ImportSnapshotToState(import_dir, import_state, options.limits);
    if (!r) {
      std::cerr << r.error << "\n";
      return kExitInvalid;
    }
    for (const auto &note : r.notes) std::cout << "note: " << note << "\n";
    std::cout << "imported " << r.variables << " variables of the snapshot into " << import_state << "\n";
    return kExitPass;
  }
  if (*imp) {
    hostsim::StateDir dir(import_state, options.limits);
    hostsim::VariableStore store;
    if (auto r = dir.Load(&store); !r) {
      std::cerr << r.error << "\n";
      return kExitInvalid;
    }
    hostsim::EfivarfsResult r = hostsim::ImportEfivarfs(import_dir, store, options.limits);
    if (!r) {
      std::cerr << r.error << "\n";
      return kExitInvalid;
    }
    for (const auto &note : r.notes) std::cout << "note: " << note << "\n";
    if (auto saved = dir.Save(store); !saved) {
      std::cerr << saved.error << "\n";
      return kExitFail;
    }
    std::cout << "imported " << r.variables << " variables into " << import_state << "\n";
    return kExitPass;
  }

  if (!image_file.empty()) {
    std::string why;
    std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(image_file, &why);
    if (!bytes) {
      std::cerr << image_file << ": cannot read the image: " << why << "\n";
      return kExitInvalid;
    }
    if (std::optional<std::string> not_driver = NotADriverImage(*bytes)) {
      std::cerr << image_file << ": not the driver's image: " << *not_driver << "\n";
      return kExitInvalid;
    }
    options.image = std::move(*bytes);
  }
  if (!volume_file.empty()) {
    std::string why;
    std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(volume_file, &why);
    if (!bytes) why = "cannot read the volume: " + why;
    std::optional<std::vector<hostsim::FirmwareVolume::File>> files;
    if (bytes) files = hostsim::ReadVolumeImage(bytes->data(), bytes->size(), &why);
    if (!files) {
      std::cerr << volume_file << ": " << why << "\n";
      return kExitInvalid;
    }
    for (auto &file : *files)
      if (hostsim::GuidEqual(file.name, hostsim::kAmtBootDriverFileGuid)) options.driver_file = std::move(file);
    bool has_pe32 = false;
    if (options.driver_file)
      for (const auto &section : options.driver_file->sections) has_pe32 = has_pe32 || section.type == EFI_SECTION_PE32;
    if (!has_pe32) {
      std::cerr << volume_file << ": no driver file with a PE32 section in the volume\n";
      return kExitInvalid;
    }
    for (const auto &section : options.driver_file->sections) {
      if (section.type != EFI_SECTION_PE32) continue;
      if (std::optional<std::string> not_driver = NotADriverImage(section.data)) {
        std::cerr << volume_file << ": the driver file's PE32 section is not the driver's image: " << *not_driver << "\n";
        return kExitInvalid;
      }
    }
  }

  // Validate every scenario before running any: an invalid one stops the
  // whole run and leaves the state directory untouched.
  std::vector<hostsim::Scenario> scenarios;
  // Without --media, the media folder of the build this tool belongs to
  // (build/<preset>/media, made by the tests' media fixture), when there is one.
  if (options.media_dir.empty() && std::getenv("AMTBOOT_MEDIA_DIR") == nullptr) {
    std::error_code error;
    std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path media = own.parent_path().parent_path() / "media";
    if (!error && std::filesystem::is_directory(media, error)) options.media_dir = media.string();
  }
  if (!options.media_dir.empty()) ::setenv("AMTBOOT_MEDIA_DIR", options.media_dir.c_str(), 1);
  if (*check) return RunCheck(check_command);
  sweep_fault.boot = sweep_boot - 1;
  if (*sweep) {
    if (options.stream && sweep_child) StreamTrace(options.verbose);
    return Sweep(sweep_kind, sweep_files, sweep_child, sweep_trace, options.verbose, sweep_fault,
                 std::move(sweep_settings));
  }
  if (*run) {
    for (const auto &file : files) {
      try {
        scenarios.push_back(hostsim::LoadScenarioFile(file));
      } catch (const hostsim::ScenarioInvalid &e) {
        std::cerr << file << ": " << (e.Pointer().empty() ? "/" : e.Pointer()) << ": " << e.Message() << "\n";
        return kExitInvalid;
      }
    }
  } else {
    try {
      scenarios.push_back(hostsim::ParseScenario(nlohmann::json::parse(kDefaultScenario), "default"));
    } catch (const std::exception &e) {
      std::cerr << "default scenario: " << e.what() << "\n";
      return kExitInvalid;
    }
  }
  return RunScenarios(std::move(scenarios), options);
}

}  // namespace

// Nothing ends in an abort: an exception that escapes is reported and the
// run ends as one that could not be carried out.
int main(int argc, char **argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "amtboot-sim: cannot go on: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "amtboot-sim: cannot go on: an unknown exception\n";
  }
  // Reached only after one of the handlers above has printed its message.
  return kExitInvalid;
}
