#include "hostsim/scenario/fault_sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "hostsim/core/pool.h"
#include "hostsim/core/variables.h"
#include "hostsim/scenario/state_dir.h"
#include "hostsim/scenario/store_diff.h"
#include "hostsim/scenario/variable_decoder.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/amt/oem_variables.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that children get the
// parent's environment.
extern char **environ;

namespace hostsim {

namespace {

// Serves both directions: SweepKindName writes these names into a child's command line and the
// printed table, and ParseSweepKind maps a name back.
constexpr std::pair<SweepKind, const char *> kKindNames[] = {
    {SweepKind::Alloc, "alloc"}, {SweepKind::NvFail, "nv-fail"}, {SweepKind::PowerLoss, "power-loss"}};

// Four uppercase hex digits, so 0x1A gives "Boot001A". A uint16_t never needs more than four,
// which makes the length always 8, and the text is ASCII, so each char widens directly to UTF-16.
std::u16string OptionName(uint16_t number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Boot%04X", number);
  return std::u16string(buf, buf + 8);
}

// Little-endian pairs; an odd last byte is dropped, so the bytes 01 00 03 give just the value 1.
// The test is i + 1 < size because size - 1 would wrap around on empty data.
std::vector<uint16_t> U16Values(const std::vector<uint8_t> &data) {
  std::vector<uint16_t> values;
  for (size_t i = 0; i + 1 < data.size(); i += 2) values.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
  return values;
}

// What of BootOrder is wrong in `store`: odd size, options twice. (An entry
// without its Boot#### is not: a boot manager skips it, and the driver's
// boot option list takes it out at the next read. Removals leave one behind
// by design when they are cut short.)
std::set<std::string> OrderProblems(const VariableStore &store) {
  // A set, so an option listed three times is still one problem, and BootStoreProblems can look up
  // the same text among the problems of another store.
  std::set<std::string> problems;
  const VariableRecord *order = store.Find(u"BootOrder", kEfiGlobalVariableGuid);
  // A store without BootOrder has nothing wrong with its order.
  if (order == nullptr) return problems;
  if (order->data.size() % 2 != 0)
    problems.insert("BootOrder has an odd size (" + std::to_string(order->data.size()) + " bytes)");
  std::set<uint16_t> seen;
  for (uint16_t number : U16Values(order->data)) {
    if (!seen.insert(number).second) problems.insert("BootOrder lists " + Utf16ToUtf8Lossy(OptionName(number)) + " twice");
  }
  return problems;
}

// Boots are counted from 0 inside the program and from 1 in the text shown.
std::string DefectLine(unsigned boot, const Defect &d) {
  return "boot " + std::to_string(boot + 1) + ": " + DefectKindName(d.kind) + ": " + d.message;
}

}  // namespace

const char *SweepKindName(SweepKind kind) {
  for (const auto &[k, name] : kKindNames)
    if (k == kind) return name;
  return "?";
}

std::optional<SweepKind> ParseSweepKind(std::string_view name) {
  for (const auto &[k, text] : kKindNames)
    if (name == text) return k;
  return std::nullopt;
}

// Only a power loss has two variants at the same k, so only it needs the suffix: "3 during" when
// the write did not land, "3 after" when it did, plain "3" for the other kinds.
std::string SweepPointText(const SweepFault &fault) {
  std::string text = std::to_string(fault.k);
  if (fault.kind == SweepKind::PowerLoss) text += fault.landed ? " after" : " during";
  return text;
}

const char *SweepOutcomeName(SweepOutcome outcome) {
  switch (outcome) {
    case SweepOutcome::Expected: return "expected";
    case SweepOutcome::Defect: return "defect";
    case SweepOutcome::Unsound: return "unsound";
    case SweepOutcome::Sanitizer: return "sanitizer";
    case SweepOutcome::Crash: return "crash";
    case SweepOutcome::Hang: return "hang";
    case SweepOutcome::NotReached: return "not-reached";
  }
  return "?";
}

// ---- The run in the child ------------------------------------------------------

nlohmann::json SweepRunReportJson(const SweepRunReport &r) {
  // The keys are the contract with ParseSweepRunReport, which requires each one of them; a field
  // added here without its counterpart there is silently lost.
  return {{"allocations", r.allocations}, {"nv_writes", r.nv_writes},       {"fired", r.fired},
          {"defects", r.defects},         {"failures", r.failures},         {"store_problems", r.store_problems},
          {"boot_stores", r.boot_stores}};
}

// A missing key, a wrong type or a value that is not an object throws a json exception here, so a
// partly filled report is never returned. `why` is written only on failure.
std::optional<SweepRunReport> ParseSweepRunReport(const nlohmann::json &j, std::string *why) {
  try {
    SweepRunReport r;
    r.allocations = j.at("allocations").get<std::vector<uint64_t>>();
    r.nv_writes = j.at("nv_writes").get<std::vector<uint64_t>>();
    r.fired = j.at("fired").get<bool>();
    r.defects = j.at("defects").get<std::vector<std::string>>();
    r.failures = j.at("failures").get<std::vector<std::string>>();
    r.store_problems = j.at("store_problems").get<std::vector<std::string>>();
    r.boot_stores = j.at("boot_stores").get<std::vector<std::string>>();
    return r;
  } catch (const nlohmann::json::exception &e) {
    *why = std::string("the report is malformed: ") + e.what();
    return std::nullopt;
  }
}

std::vector<std::string> BootStoreProblems(const VariableStore &initial, const VariableStore &final_store,
                                           const std::set<std::u16string> &written_by_programs) {
  std::vector<std::string> problems;
  const std::set<std::string> before = OrderProblems(initial);
  if (!written_by_programs.count(u"BootOrder"))
    for (const std::string &p : OrderProblems(final_store))
      if (!before.count(p)) problems.push_back(p);
  for (const VariableRecord &r : final_store.Records()) {
    if (!GuidEqual(r.guid, kEfiGlobalVariableGuid) || !IsOptionName(r.name, "Boot")) continue;
    if (written_by_programs.count(r.name)) continue;
    const VariableRecord *old = initial.Find(r.name, r.guid);
    if (old != nullptr && old->data == r.data) continue;
    std::string why;
    if (!ParseLoadOptionFields(r.data.data(), r.data.size(), &why))
      problems.push_back(Utf16ToUtf8Lossy(r.name) + " is not a valid load option: " + why);
  }
  return problems;
}

std::set<std::u16string> WrittenByPrograms(const RunResult &result) {
  std::set<std::u16string> names;
  for (const BootRecord &b : result.boots)
    for (const TraceEvent &e : b.trace) {
      if (e.category != "variable" || !e.data.is_object() || e.data.value("call", "") != "SetVariable" ||
          e.data.value("status", "") != "EFI_SUCCESS" || e.data.value("guid", "") != GuidToText(kEfiGlobalVariableGuid))
        continue;
      const std::u16string name = Utf8ToUtf16(e.data.value("name", "")).value_or(u"");
      if (e.data.contains("by_program")) {
        names.insert(name);
      } else {
        names.erase(name);
      }
    }
  return names;
}

// A copy of `store` for comparing runs, without the order tables that name, in `initial`, a boot
// option `initial` does not hold. The choice depends on `initial` alone, so runs that start from
// the same store leave out the same variables whatever happened to them later.
VariableStore ComparableStore(const VariableStore &initial, const VariableStore &store) {
  VariableStore out = store;
  for (const VariableRecord &r : initial.Records()) {
    // The exact size is required before the bytes are copied over the struct below.
    if (!IsQvOrderName(r.name) || r.data.size() != sizeof(QvBootOrder)) continue;
    QvBootOrder table;
    // Copied rather than cast, since a byte vector's data is not a QvBootOrder object.
    std::memcpy(&table, r.data.data(), sizeof table);
    // EntryCount comes from stored data, so it is capped before it bounds the walk over
    // OptionNumbers.
    const unsigned count = std::min<unsigned>(table.EntryCount, QV_BOOT_ORDER_MAX_ENTRIES);
    for (unsigned i = 0; i < count; ++i)
      if (initial.Find(OptionName(table.OptionNumbers[i]), kEfiGlobalVariableGuid) == nullptr) {
        // Erases from the copy; `initial`, whose records are being walked, stays untouched. One
        // missing option is enough to drop the table.
        out.Erase(r.name, r.guid);
        break;
      }
  }
  return out;
}

SweepRunReport RunSweepScenario(const Scenario &scenario, RunOptions options, const std::optional<SweepFault> &fault,
                                RunResult *run) {
  SweepRunReport report;
  report.fired = !fault;
  options.boot_built = [&fault](Platform &p, unsigned boot) {
    if (!fault || boot != fault->boot) return;
    switch (fault->kind) {
      case SweepKind::Alloc: p.Get<Pool>().FailAllocation(fault->k); break;
      case SweepKind::NvFail: p.Get<Variables>().FailNonVolatileWrite(fault->k); break;
      case SweepKind::PowerLoss:
        p.Get<Variables>().PowerLossAtNonVolatileWrite(
            fault->k, fault->landed ? PowerLossPoint::AfterWrite : PowerLossPoint::BeforeWrite);
        break;
    }
  };
  std::vector<VariableStore> stores;
  options.boot_ended = [&](Platform &p, unsigned boot) {
    const Pool *pool = p.Find<Pool>();
    const Variables *variables = p.Find<Variables>();
    stores.push_back(variables ? variables->NonVolatile() : VariableStore{});
    report.allocations.push_back(pool ? pool->AllocationAttempts() : 0);
    report.nv_writes.push_back(variables ? variables->NonVolatileWriteAttempts() : 0);
    if (fault && boot == fault->boot)
      report.fired = (fault->kind == SweepKind::Alloc ? report.allocations : report.nv_writes).back() >= fault->k;
  };
  if (fault && fault->kind == SweepKind::PowerLoss) options.repeat_boot = fault->boot;
  const RunResult result = RunScenario(scenario, options);
  const auto &allowed = scenario.expect.allowed_defects;
  for (const BootRecord &b : result.boots)
    for (const Defect &d : b.defects)
      if (std::find(allowed.begin(), allowed.end(), DefectKindName(d.kind)) == allowed.end())
        report.defects.push_back(DefectLine(b.index, d));
  report.failures = result.failures;
  // What the store held when the boot with the fault started (the run's
  // start, or what an earlier boot's actions, the OS's included, left) is
  // not the fault's doing.
  const bool earlier = fault && fault->boot > 0 && fault->boot <= stores.size();
  report.store_problems = BootStoreProblems(earlier ? stores[fault->boot - 1] : result.initial_store,
                                            result.final_store, WrittenByPrograms(result));
  for (const VariableStore &store : stores)
    report.boot_stores.push_back(StateFileText(ComparableStore(result.initial_store, store)));
  if (run != nullptr) *run = result;
  return report;
}

// ---- Child processes -------------------------------------------------------------

namespace {

// A child that was started and not yet reaped. `index` is its place in both the commands and the
// outcomes; a descriptor becomes -1 once its pipe has been read to the end.
struct Running {
  size_t index;
  pid_t pid;
  int out_fd, err_fd;
  std::chrono::steady_clock::time_point start;
};

// Starts one child and adds it to `running`. On failure nothing is added; the outcome is marked as
// not started with the reason in `err`, which ClassifySweepRun reports as a crash.
void Spawn(const std::vector<std::string> &command, size_t index, std::vector<Running> &running,
           std::vector<ChildOutcome> &outcomes) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of children started later. One that inherited a write end
  // would hold the pipe open, and the reader would see no end of file until it exited too. The
  // dup2 actions below give the child copies on 1 and 2 that survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    outcomes[index] = ChildOutcome{false};
    outcomes[index].err = "pipe failed";
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    outcomes[index] = ChildOutcome{false};
    outcomes[index].err = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as its input, a child can neither consume the parent's standard input nor wait
  // on it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group: a timeout ends the child and what it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's own pid the group id, which is what lets RunChildren signal the group as
  // -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char *> argv;
  for (const auto &a : command) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first word of the command must be a usable path. It
  // returns the error rather than setting errno.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  // Needed no longer whether or not the start worked. The same goes for the write ends closed
  // next: while the parent held them open, its reads would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    outcomes[index] = ChildOutcome{false};
    outcomes[index].err = command[0] + ": cannot be started";
    return;
  }
  running.push_back(Running{index, pid, out[0], err[0], std::chrono::steady_clock::now()});
}

}  // namespace

std::vector<ChildOutcome> RunChildren(const std::vector<std::vector<std::string>> &commands, unsigned jobs,
                                      double timeout_seconds, const std::function<void(size_t finished)> &finished) {
  std::vector<ChildOutcome> outcomes(commands.size());
  std::vector<Running> running;
  size_t next = 0, ended = 0;
  jobs = std::max(1u, jobs);
  const auto limit = std::chrono::duration<double>(timeout_seconds);
  while (next < commands.size() || !running.empty()) {
    while (running.size() < jobs && next < commands.size()) {
      const size_t before = running.size();
      Spawn(commands[next], next, running, outcomes);
      if (running.size() == before && finished) finished(++ended);  // it could not be started: it has ended
      ++next;
    }
    std::vector<pollfd> fds;
    for (const Running &r : running) {
      fds.push_back({r.out_fd, POLLIN, 0});
      fds.push_back({r.err_fd, POLLIN, 0});
    }
    if (!fds.empty()) ::poll(fds.data(), fds.size(), 100);
    const auto now = std::chrono::steady_clock::now();
    std::vector<bool> done(running.size(), false);
    for (size_t i = 0; i < running.size(); ++i) {
      Running &r = running[i];
      ChildOutcome &o = outcomes[r.index];
      for (int side = 0; side < 2; ++side) {
        int &fd = side == 0 ? r.out_fd : r.err_fd;
        if (fd < 0 || (fds[2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          (side == 0 ? o.out : o.err).append(buffer, static_cast<size_t>(n));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
      if (!o.timed_out && now - r.start >= limit) {  // a limit of 0 s kills every run
        o.timed_out = true;
        ::kill(-r.pid, SIGKILL);
      }
      if (r.out_fd >= 0 || r.err_fd >= 0) continue;
      int status = 0;
      ::waitpid(r.pid, &status, 0);
      if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
      o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.start).count();
      done[i] = true;
      if (finished) finished(++ended);
    }
    size_t kept = 0;
    for (size_t i = 0; i < running.size(); ++i)
      if (!done[i]) running[kept++] = running[i];
    running.resize(kept);
  }
  return outcomes;
}

// ---- Classification -------------------------------------------------------------

std::optional<SweepRunReport> ChildReport(const ChildOutcome &child, std::string *why) {
  // The last occurrence counts and it must start a line, so whatever the run printed earlier does
  // not matter.
  const size_t at = child.out.rfind(kSweepReportPrefix);
  if (at == std::string::npos || (at != 0 && child.out[at - 1] != '\n')) {
    *why = "no report";
    return std::nullopt;
  }
  const size_t begin = at + kSweepReportPrefix.size();
  const size_t end = child.out.find('\n', begin);
  // The report ends at the newline or, without one, at the end of the output. The last argument
  // turns exceptions off: bad JSON gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(child.out.substr(begin, end == std::string::npos ? end : end - begin),
                                           nullptr, false);
  if (j.is_discarded()) {
    *why = "the report is not JSON";
    return std::nullopt;
  }
  return ParseSweepRunReport(j, why);
}

namespace {

// The first line of a sanitizer's report on stderr, or "".
std::string SanitizerLine(const std::string &err) {
  // The markers are tried in this order, not in the order of the output, so an AddressSanitizer
  // error wins over a "runtime error:" line printed before it. The whole line around the marker is
  // returned.
  for (const char *marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "ERROR: UndefinedBehaviorSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    const size_t at = err.find(marker);
    if (at == std::string::npos) continue;
    const size_t begin = err.rfind('\n', at);
    const size_t end = err.find('\n', at);
    return err.substr(begin == std::string::npos ? 0 : begin + 1,
                      (end == std::string::npos ? err.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
  }
  return "";
}

// The variables whose end differs from the run without the fault.
std::string StoreDifference(const std::string &got, const std::string &want) {
  std::string why;
  // The expected store is the left side of the difference and the one found is the right. Text
  // that does not parse falls back to a general message.
  std::optional<VariableStore> a = ParseStateFileText(want, &why), b = ParseStateFileText(got, &why);
  if (!a || !b) return "the stores differ";
  std::string text = StoreDiffText(DiffStores(*a, *b));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The detail has to fit in one row of the table.
  for (char &c : text)
    if (c == '\n') c = ';';
  return text;
}

}  // namespace

// The order of the tests matters. A child killed for its time also shows a signal, so hang comes
// before crash; a sanitizer usually ends the process with an error, so its line is looked for
// before signal and exit code. The report's contents count only after a normal exit with code 0.
SweepVerdict ClassifySweepRun(const ChildOutcome &child, const SweepFault &fault, const SweepRunReport &baseline) {
  if (!child.started) return {SweepOutcome::Crash, child.err};
  if (child.timed_out) return {SweepOutcome::Hang, "killed after " + std::to_string(static_cast<int>(child.seconds)) + " s"};
  if (std::string line = SanitizerLine(child.err); !line.empty()) return {SweepOutcome::Sanitizer, line};
  if (child.signal != 0) return {SweepOutcome::Crash, std::string("signal ") + ::strsignal(child.signal)};
  std::string why;
  std::optional<SweepRunReport> report = ChildReport(child, &why);
  if (child.exit_code != 0 || !report) {
    // Picks the last line of the error output. The search starts at size - 2 to step over a final
    // newline: for "a\nb\n" it starts at 2, finds the newline at 1 and yields "b". With no earlier
    // newline, npos + 1 is 0 and the whole text is taken.
    std::string last = child.err.substr(child.err.rfind('\n', child.err.size() > 1 ? child.err.size() - 2 : 0) + 1);
    while (!last.empty() && last.back() == '\n') last.pop_back();
    return {SweepOutcome::Crash, "exit " + std::to_string(child.exit_code) + ", " + why + (last.empty() ? "" : ": " + last)};
  }
  // Without this a run whose fault never struck would pass as expected.
  if (!report->fired) return {SweepOutcome::NotReached, "the boot had fewer chances than the run that counted"};
  if (!report->defects.empty()) return {SweepOutcome::Defect, report->defects.front()};
  if (!report->store_problems.empty()) return {SweepOutcome::Unsound, report->store_problems.front()};
  // After a power loss the machine must end in a state the run without it
  // also has at the end of a boot.
  if (fault.kind == SweepKind::PowerLoss && !report->boot_stores.empty() && !baseline.boot_stores.empty() &&
      std::find(baseline.boot_stores.begin(), baseline.boot_stores.end(), report->boot_stores.back()) ==
          baseline.boot_stores.end())
    return {SweepOutcome::Unsound, "booted again, the store ends in a state the run without the power loss never has: " +
                                       StoreDifference(report->boot_stores.back(), baseline.boot_stores.back())};
  // Unmet expectations of the scenario do not spoil a faulted run, as a fault may well prevent a
  // boot's normal result; the first is kept as detail. RunFaultSweep is stricter with the run
  // without a fault.
  return {SweepOutcome::Expected, report->failures.empty() ? "" : report->failures.front()};
}

// ---- The sweep ------------------------------------------------------------------

std::vector<uint64_t> SweepPoints(uint64_t count, uint64_t max_runs) {
  std::vector<uint64_t> points;
  // A limit of 0 means no limit. A count of 0 gives no points.
  if (max_runs == 0 || count <= max_runs) {
    for (uint64_t k = 1; k <= count; ++k) points.push_back(k);
    return points;
  }
  // The formula below divides by max_runs - 1.
  if (max_runs == 1) return {1};
  for (uint64_t i = 0; i < max_runs; ++i) {
    // Spreads the points evenly from 1 to count, both included, rounding to the nearest. For a
    // count of 8 and 3 runs the middle one is 1 + (7 + 1) / 2 = 5, giving 1, 5, 8.
    const uint64_t k = 1 + (i * (count - 1) + (max_runs - 1) / 2) / (max_runs - 1);
    if (points.empty() || points.back() != k) points.push_back(k);
  }
  return points;
}

namespace {

std::vector<std::string> ChildCommand(const SweepSettings &s, const std::string &file,
                                      const std::optional<SweepFault> &fault) {
  std::vector<std::string> command{s.self, "sweep", "--child"};
  if (fault) {
    command.insert(command.end(), {"--boot", std::to_string(fault->boot + 1), "--at", std::to_string(fault->k)});
    if (fault->landed) command.push_back("--landed");
  }
  command.push_back(fault ? SweepKindName(fault->kind) : "alloc");
  command.push_back(file);
  return command;
}

// `text` as one word of a POSIX shell command.
std::string ShellWord(const std::string &text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=+,@%") ==
                           std::string::npos)
    return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The progress line on a terminal: rewritten in place, cleared at the end.
class Progress {
 public:
  explicit Progress(std::ostream *out) : out_(out) {}
  ~Progress() {
    if (out_) *out_ << "\r\033[K" << std::flush;
  }
  void Show(const std::string &text) {
    if (out_) *out_ << "\r\033[K" << text << std::flush;
  }
  std::function<void(size_t)> Counter(const std::string &what, size_t total) {
    if (!out_) return nullptr;
    return [this, what, total](size_t n) { Show("sweep: " + what + " " + std::to_string(n) + " of " + std::to_string(total)); };
  }

 private:
  std::ostream *out_;
};

struct Row {
  std::string scenario;
  std::string file;
  SweepFault fault;
  SweepVerdict verdict;
};

// Longer text is not cut, and a space always follows, so columns may shift but never run together.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text + " ";
}

void PrintRow(std::ostream &out, const std::string &scenario, const std::string &boot, const std::string &kind,
              const std::string &k, const std::string &outcome) {
  out << Pad(scenario, 44) << Pad(boot, 4) << Pad(kind, 10) << Pad(k, 14) << outcome << "\n";
}

}  // namespace

std::string SweepReplayCommand(const SweepSettings &settings, const std::string &file,
                               const std::optional<SweepFault> &fault) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(file, error);
  std::vector<std::string> words = ChildCommand(settings, error ? file : absolute.string(), fault);
  words.insert(words.begin() + 3, "--trace");  // after "sweep --child"
  if (!settings.media_dir.empty()) words.insert(words.begin() + 1, {"--media", settings.media_dir});
  std::string command;
  for (const auto &word : words) command += (command.empty() ? "" : " ") + ShellWord(word);
  return command;
}

int RunFaultSweep(const SweepSettings &s, std::ostream &out) {
  const auto start = std::chrono::steady_clock::now();
  // The runs that count, all at once.
  std::vector<std::vector<std::string>> counting;
  for (const auto &file : s.files) counting.push_back(ChildCommand(s, file, std::nullopt));
  Progress progress(s.progress);
  std::vector<ChildOutcome> counted =
      RunChildren(counting, s.jobs, s.timeout_seconds, progress.Counter("counting: scenario", counting.size()));

  std::vector<std::vector<std::string>> commands;
  std::vector<Row> rows;
  std::vector<SweepRunReport> baselines(s.files.size());
  std::vector<size_t> baseline_of;  // per command: its file
  bool clean = true;
  PrintRow(out, "scenario", "boot", "kind", "k", "outcome");
  for (size_t f = 0; f < s.files.size(); ++f) {
    const std::string scenario = std::filesystem::path(s.files[f]).stem().string();
    std::string why;
    std::optional<SweepRunReport> report = ChildReport(counted[f], &why);
    // The run without a fault must pass as the scenario itself does.
    SweepVerdict verdict = ClassifySweepRun(counted[f], SweepFault{}, SweepRunReport{});
    if (verdict.outcome == SweepOutcome::Expected && report && !report->failures.empty())
      verdict = {SweepOutcome::Unsound, "the run without a fault fails: " + report->failures.front()};
    if (verdict.outcome != SweepOutcome::Expected || !report) {
      PrintRow(out, scenario, "-", "none", "-", std::string(SweepOutcomeName(verdict.outcome)) + ": " + verdict.detail);
      out << "  replay: " << SweepReplayCommand(s, s.files[f], std::nullopt) << "\n";
      clean = false;
      continue;
    }
    baselines[f] = *report;
    for (SweepKind kind : s.kinds) {
      const std::vector<uint64_t> &counts = kind == SweepKind::Alloc ? report->allocations : report->nv_writes;
      for (unsigned boot = 0; boot < counts.size(); ++boot)
        for (uint64_t k : SweepPoints(counts[boot], s.max_runs))
          for (bool landed : kind == SweepKind::PowerLoss ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
            const SweepFault fault{kind, boot, k, landed};
            commands.push_back(ChildCommand(s, s.files[f], fault));
            rows.push_back(Row{scenario, s.files[f], fault, {}});
            baseline_of.push_back(f);
          }
    }
  }

  std::vector<ChildOutcome> outcomes =
      RunChildren(commands, s.jobs, s.timeout_seconds, progress.Counter("run", commands.size()));
  progress.Show("");
  std::map<SweepKind, std::map<SweepOutcome, size_t>> tally;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].verdict = ClassifySweepRun(outcomes[i], rows[i].fault, baselines[baseline_of[i]]);
    ++tally[rows[i].fault.kind][rows[i].verdict.outcome];
    if (rows[i].verdict.outcome != SweepOutcome::Expected) clean = false;
  }
  // Expected runs of one scenario, boot and kind in a row are one line.
  for (size_t i = 0; i < rows.size();) {
    const Row &r = rows[i];
    const std::string boot = std::to_string(r.fault.boot + 1);
    if (r.verdict.outcome != SweepOutcome::Expected || s.all_rows) {
      std::string outcome = SweepOutcomeName(r.verdict.outcome);
      if (!r.verdict.detail.empty()) outcome += ": " + r.verdict.detail;
      PrintRow(out, r.scenario, boot, SweepKindName(r.fault.kind), SweepPointText(r.fault), outcome);
      if (r.verdict.outcome != SweepOutcome::Expected) out << "  replay: " << SweepReplayCommand(s, r.file, r.fault) << "\n";
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1].scenario == r.scenario && rows[j + 1].fault.boot == r.fault.boot &&
           rows[j + 1].fault.kind == r.fault.kind && rows[j + 1].verdict.outcome == SweepOutcome::Expected)
      ++j;
    const std::string k = i == j ? SweepPointText(r.fault) : std::to_string(r.fault.k) + "-" + std::to_string(rows[j].fault.k);
    PrintRow(out, r.scenario, boot, SweepKindName(r.fault.kind), k,
             "expected (" + std::to_string(j - i + 1) + (j == i ? " run)" : " runs)"));
    i = j + 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out << "sweep of " << s.files.size() << (s.files.size() == 1 ? " scenario" : " scenarios");
  for (SweepKind kind : s.kinds) {
    size_t runs = 0;
    std::string parts;
    for (const auto &[outcome, n] : tally[kind]) {
      runs += n;
      parts += std::string(parts.empty() ? "" : ", ") + std::to_string(n) + " " + SweepOutcomeName(outcome);
    }
    out << "; " << SweepKindName(kind) << ": " << runs << " runs" << (parts.empty() ? "" : " (" + parts + ")");
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  out << "; " << time << " s with " << s.jobs << (s.jobs == 1 ? " job" : " jobs") << "\n";
  return clean ? 0 : 1;
}

}  // namespace hostsim
