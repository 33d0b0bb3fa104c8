// The fault sweep's parts: the points it injects at, the store checks, the
// child processes it runs and how it classifies what a child left.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "hostsim/core/variable_store.h"
#include "hostsim/scenario/fault_sweep.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/state_dir.h"

namespace {

using hostsim::ChildOutcome;
using hostsim::SweepFault;
using hostsim::SweepKind;
using hostsim::SweepOutcome;
using hostsim::SweepRunReport;
using Bytes = std::vector<uint8_t>;

// The first argument is how many points there are and the second how many to pick at most, where 0
// sets no limit. With 100 points and 6 picks the step is 99/5 = 19.8, giving 1, 20.8, 40.6, 60.4,
// 80.2 and 100, rounded to 1, 21, 41, 60, 80 and 100. A limit of 1 has no step to compute and
// gives the first point.
TEST(FaultSweepPoints, EveryKOrAnEvenSpreadFromTheFirstToTheLast) {
  EXPECT_EQ(hostsim::SweepPoints(0, 6), std::vector<uint64_t>{});
  EXPECT_EQ(hostsim::SweepPoints(4, 0), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(hostsim::SweepPoints(4, 6), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(hostsim::SweepPoints(100, 6), (std::vector<uint64_t>{1, 21, 41, 60, 80, 100}));
  EXPECT_EQ(hostsim::SweepPoints(7, 6), (std::vector<uint64_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(hostsim::SweepPoints(9, 1), std::vector<uint64_t>{1});
}

// Packs option numbers as BootOrder stores them, two bytes each with the low byte first: {1, 2}
// becomes 01 00 02 00.
Bytes Order(std::vector<uint16_t> numbers) {
  Bytes b;
  for (uint16_t n : numbers) b.insert(b.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  return b;
}

// attributes, path list length, description "A", the end node.
const Bytes kOption = {1, 0, 0, 0, 4, 0, 'A', 0, 0, 0, 0x7F, 0xFF, 4, 0};

// Puts each variable under the global variable GUID. One with another vendor GUID has to be added
// with Put afterwards.
hostsim::VariableStore Store(const std::vector<std::pair<std::u16string, Bytes>> &variables) {
  hostsim::VariableStore store;
  for (const auto &[name, data] : variables) store.Put({name, hostsim::kEfiGlobalVariableGuid, 7, data});
  return store;
}

TEST(FaultSweepStore, WhatABootManagerCannotRelyOnAndWhatWasThereBefore) {
  const hostsim::VariableStore sound = Store({{u"Boot0001", kOption}, {u"BootOrder", Order({1})}});
  struct Case {
    const char *what;
    hostsim::VariableStore final_store;
    std::vector<std::string> problems;
  } cases[] = {
      {"sound", sound, {}},
      {"odd size", Store({{u"Boot0001", kOption}, {u"BootOrder", Bytes{1, 0, 1}}}),
       {"BootOrder has an odd size (3 bytes)"}},
      {"twice", Store({{u"Boot0001", kOption}, {u"BootOrder", Order({1, 1})}}), {"BootOrder lists Boot0001 twice"}},
      // A boot manager skips an entry without its option; the driver takes it out.
      {"missing", Store({{u"Boot0001", kOption}, {u"BootOrder", Order({1, 2})}}), {}},
      {"malformed option", Store({{u"Boot0001", Bytes{1, 0, 0, 0, 40, 0}}, {u"BootOrder", Order({1})}}), {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> problems = hostsim::BootStoreProblems(sound, c.final_store);
    if (std::string(c.what) == "malformed option") {
      ASSERT_EQ(problems.size(), 1u) << c.what;
      EXPECT_EQ(problems[0].rfind("Boot0001 is not a valid load option: ", 0), 0u) << problems[0];
    } else {
      EXPECT_EQ(problems, c.problems) << c.what;
    }
  }
  // A problem the store started with is not the run's.
  const hostsim::VariableStore twice = Store({{u"BootOrder", Order({3, 3})}});
  EXPECT_TRUE(hostsim::BootStoreProblems(twice, twice).empty());
  // Nor one a program made: shim's fallback, refused memory, listed its
  // entry twice. What our driver or the platform wrote last still counts.
  const hostsim::VariableStore by_program =
      Store({{u"Boot0001", Bytes{1, 0, 0, 0, 40, 0}}, {u"BootOrder", Order({1, 1})}});
  EXPECT_TRUE(hostsim::BootStoreProblems(sound, by_program, {u"BootOrder", u"Boot0001"}).empty());
  EXPECT_EQ(hostsim::BootStoreProblems(sound, by_program, {u"Boot0001"}),
            std::vector<std::string>{"BootOrder lists Boot0001 twice"});
}

// Who wrote a variable last, from the run's trace: a program's successful
// SetVariable makes it the program's; a later write of ours takes it back.
TEST(FaultSweepStore, TheLastWriterOfAVariableComesFromTheTrace) {
  const std::string global = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
  auto write = [&](const char *name, bool program, const char *status = "EFI_SUCCESS") {
    nlohmann::json data = {{"call", "SetVariable"}, {"name", name}, {"guid", global}, {"status", status}};
    if (program) data["by_program"] = "image 20 (shim)";
    return hostsim::TraceEvent{0, "variable", "", data};
  };
  hostsim::RunResult result;
  result.boots.resize(2);
  result.boots[0].trace = {write("BootOrder", false), write("BootOrder", true), write("Boot0001", true),
                           write("Boot0002", true)};
  result.boots[1].trace = {write("Boot0001", false), write("Boot0002", false, "EFI_DEVICE_ERROR")};
  EXPECT_EQ(hostsim::WrittenByPrograms(result), (std::set<std::u16string>{u"BootOrder", u"Boot0002"}));
}

TEST(FaultSweepStore, ASetupOrderTableThatListsAMissingOptionAtTheStartIsNotCompared) {
  Bytes table(104, 0);
  table[0] = 2;                  // two entries
  table[27] = 1, table[29] = 2;  // options 0001 and 0002
  const EFI_GUID vendor = {0xFB3B9ECE, 0x4ABA, 0x4933, {0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51}};
  hostsim::VariableStore stale = Store({{u"Boot0001", kOption}});
  stale.Put({u"QV_UefiBootOrder", vendor, 7, table});
  hostsim::VariableStore whole = stale;
  whole.Put({u"Boot0002", hostsim::kEfiGlobalVariableGuid, 7, kOption});
  // The second argument is the same in both calls, so the first decides. Here it lacks Boot0002,
  // which the table lists, and the table is dropped from the result. With Boot0002 present it is
  // kept.
  EXPECT_EQ(hostsim::ComparableStore(stale, stale).Find(u"QV_UefiBootOrder", vendor), nullptr);
  EXPECT_NE(hostsim::ComparableStore(whole, stale).Find(u"QV_UefiBootOrder", vendor), nullptr);
}

TEST(FaultSweepChildren, OutputExitSignalsAndTimeoutsInTheirOrder) {
  std::vector<size_t> finished;  // the progress count after each end
  const auto outcomes = hostsim::RunChildren(
      {
          {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
          {"/bin/sh", "-c", "kill -SEGV $$"},
          {"/bin/sh", "-c", "sleep 30"},
          {"/bin/sh", "-c", "sleep 30 & wait"},  // the timeout ends what the child started too
          {"/no/such/program"},
      },
      3, 0.5, [&](size_t n) { finished.push_back(n); });
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(finished, (std::vector<size_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(outcomes[0].out, "out\n");
  EXPECT_EQ(outcomes[0].err, "err\n");
  EXPECT_EQ(outcomes[0].exit_code, 3);
  EXPECT_FALSE(outcomes[0].timed_out);
  EXPECT_EQ(outcomes[1].signal, SIGSEGV);
  for (size_t i : {2, 3}) {
    EXPECT_TRUE(outcomes[i].timed_out) << i;
    EXPECT_LT(outcomes[i].seconds, 10) << i;
  }
  EXPECT_TRUE(!outcomes[4].started || outcomes[4].exit_code == 127);
}

// The command printed under a row that was not expected: the same child
// (its boot numbered from 1, as the row numbers it),
// with its trace, the media folder and the file's absolute path, quoted for
// a shell where a word needs it.
TEST(FaultSweepReplay, TheRowsChildWithItsTraceInShellWords) {
  hostsim::SweepSettings settings;
  settings.self = "/opt/amtboot/bin/amtboot-sim";
  settings.media_dir = "/tmp/my media";
  const struct {
    std::optional<SweepFault> fault;
    std::string file;
    std::string command;
  } cases[] = {
      {std::nullopt, "/s/a.json",
       "/opt/amtboot/bin/amtboot-sim --media '/tmp/my media' sweep --child --trace alloc /s/a.json"},
      {SweepFault{hostsim::SweepKind::NvFail, 1, 4, false}, "/s/it's.json",
       "/opt/amtboot/bin/amtboot-sim --media '/tmp/my media' sweep --child --trace --boot 2 --at 4 nv-fail "
       "'/s/it'\\''s.json'"},
      {SweepFault{hostsim::SweepKind::PowerLoss, 0, 2, true}, "/s/b.json",
       "/opt/amtboot/bin/amtboot-sim --media '/tmp/my media' sweep --child --trace --boot 1 --at 2 --landed "
       "power-loss /s/b.json"},
  };
  for (const auto &c : cases) EXPECT_EQ(hostsim::SweepReplayCommand(settings, c.file, c.fault), c.command);
  settings.media_dir.clear();
  EXPECT_EQ(hostsim::SweepReplayCommand(settings, "/s/a.json", std::nullopt),
            "/opt/amtboot/bin/amtboot-sim sweep --child --trace alloc /s/a.json");
}

// Wraps a report as the output of a child that exited normally. The report stands on its own line
// behind its prefix and after other text, so the classifier has to pick it out. Exit code 0 leaves
// the verdict to the report and to err.
ChildOutcome Reported(const SweepRunReport &report, const std::string &err = "") {
  ChildOutcome child;
  child.exit_code = 0;
  child.out = "trace text\n" + std::string(hostsim::kSweepReportPrefix) + hostsim::SweepRunReportJson(report).dump() + "\n";
  child.err = err;
  return child;
}

TEST(FaultSweepClassify, EveryWayARunCanEnd) {
  // The run without a fault, against which the others are judged. The reports below are copies
  // with one field changed, so each verdict can be traced to that field.
  SweepRunReport baseline;
  baseline.allocations = {40};
  baseline.nv_writes = {5};
  baseline.boot_stores = {hostsim::StateFileText(Store({{u"BootOrder", Order({1})}})),
                          hostsim::StateFileText(Store({{u"BootOrder", Order({1})}, {u"Boot0001", kOption}}))};
  SweepRunReport expected = baseline;
  expected.failures = {"/expect/variables/0: variable Boot0001 is absent"};
  SweepRunReport leak = baseline;
  leak.defects = {"boot 1: leak: 64 bytes of pool allocated by the driver"};
  SweepRunReport unreached = baseline;
  // The fault never struck, so a report that otherwise equals the baseline says nothing about how
  // the driver copes with it.
  unreached.fired = false;
  SweepRunReport unsound = baseline;
  unsound.store_problems = {"BootOrder lists Boot0001 twice"};
  // The state of the end of the first boot: one the run without the fault has too.
  SweepRunReport earlier = baseline;
  earlier.boot_stores = {baseline.boot_stores[0]};
  // BootOrder names option 2 where the baseline has 1, so this store matches neither of the
  // baseline's two. That counts against a power loss only: after a failed allocation the run may
  // end in another store.
  SweepRunReport diverged = baseline;
  diverged.boot_stores = {hostsim::StateFileText(Store({{u"BootOrder", Order({2})}, {u"Boot0001", kOption}}))};

  // These three carry no report, so the verdict has to come from the child itself. A clean exit
  // without a report counts as a crash, the same as a signal.
  ChildOutcome hang;
  hang.timed_out = true;
  ChildOutcome signalled;
  signalled.signal = SIGABRT;
  ChildOutcome silent;
  silent.exit_code = 0;
  silent.out = "no report here\n";

  // The fields are the kind, the boot counted from 0, the point counted from 1, and whether the
  // write lands before the power goes. These are the third allocation and the second write of the
  // first boot, both within the baseline's 40 and 5.
  const SweepFault alloc{SweepKind::Alloc, 0, 3, false};
  const SweepFault power{SweepKind::PowerLoss, 0, 2, true};
  struct Case {
    const char *what;
    ChildOutcome child;
    SweepFault fault;
    SweepOutcome outcome;
  } cases[] = {
      {"expectations missed", Reported(expected), alloc, SweepOutcome::Expected},
      {"converged", Reported(baseline), power, SweepOutcome::Expected},
      {"a state the run without it has too", Reported(earlier), power, SweepOutcome::Expected},
      {"leak", Reported(leak), alloc, SweepOutcome::Defect},
      {"not reached", Reported(unreached), alloc, SweepOutcome::NotReached},
      {"dangling order", Reported(unsound), alloc, SweepOutcome::Unsound},
      {"power loss that does not converge", Reported(diverged), power, SweepOutcome::Unsound},
      {"another store without a power loss", Reported(diverged), alloc, SweepOutcome::Expected},
      {"asan", Reported(baseline, "==12==ERROR: AddressSanitizer: heap-use-after-free on address"), alloc,
       SweepOutcome::Sanitizer},
      {"ubsan", Reported(baseline, "a.cpp:3:4: runtime error: signed integer overflow"), alloc, SweepOutcome::Sanitizer},
      {"hang", hang, alloc, SweepOutcome::Hang},
      {"signal", signalled, alloc, SweepOutcome::Crash},
      {"no report", silent, alloc, SweepOutcome::Crash},
  };
  // The two sanitizer cases carry the baseline's own report, so the text in err has to outweigh a
  // report that looks good.
  for (const Case &c : cases) {
    const hostsim::SweepVerdict verdict = hostsim::ClassifySweepRun(c.child, c.fault, baseline);
    // Compares names so that a failure prints words instead of numbers. The std::string makes it a
    // comparison of text, not of pointers.
    EXPECT_EQ(hostsim::SweepOutcomeName(verdict.outcome), std::string(hostsim::SweepOutcomeName(c.outcome)))
        << c.what << ": " << verdict.detail;
  }
  // The detail is what a person reads first, so it must give the defect's own text, or below, the
  // variable in which the stores differ.
  EXPECT_EQ(hostsim::ClassifySweepRun(Reported(leak), alloc, baseline).detail, leak.defects[0]);
  EXPECT_NE(hostsim::ClassifySweepRun(Reported(diverged), power, baseline).detail.find("BootOrder"), std::string::npos);
}

// The secure boot switch around a redirection boot, swept in this process:
// a power loss at either of the switch's writes, before or after it lands,
// ends (the machine booting again) in a state the run without it has too.
// Secure boot switched off without its marker is not one of them.
TEST(FaultSweepRun, APowerLossAtTheSecureBootSwitchLeavesAStateTheRunPassesThrough) {
  const hostsim::Scenario scenario = hostsim::ParseScenario(nlohmann::json::parse(R"({
    "name": "secure boot switched off for a redirection and back on",
    "platform": {
      "variables": [{"name": "SecureBootEnable", "guid": "F0A30BC7-AF08-4556-99C4-001009C93A44", "data": "01"}],
      "amt": {"policy": {"answers": {"4": false}, "boots": [{"2": true}, {"2": false}, {"2": false}]},
              "asf_boot_options": {"special_command": 0}}
    },
    "expect": {"boots": 3, "resets": 2}
  })"), "secure_boot.json");
  hostsim::RunOptions options;
  // The sweep calls the driver's entry point directly, without starting a child process.
  options.driver_entry = &DriverEntry;
  const SweepRunReport baseline = hostsim::RunSweepScenario(scenario, options, std::nullopt);
  ASSERT_TRUE(baseline.failures.empty()) << baseline.failures[0];
  // Two writes in each of the first two boots and none in the third: this is what the loops below
  // rely on. With other counts they would miss writes or aim at ones that never happen, so the
  // test stops here.
  ASSERT_EQ(baseline.nv_writes, (std::vector<uint64_t>{2, 2, 0}));
  // Two boots, two writes and both sides of each write make eight runs.
  for (unsigned boot : {0u, 1u})
    for (uint64_t k : {1u, 2u})
      for (bool landed : {false, true}) {
        const SweepFault fault{SweepKind::PowerLoss, boot, k, landed};
        const SweepRunReport report = hostsim::RunSweepScenario(scenario, options, fault);
        // Without this check a fault that missed its write would be harder to tell from a wrong
        // end state.
        EXPECT_TRUE(report.fired);
        // Reported turns the report into child output, so it takes the same way through JSON and
        // the classifier as one from a real child.
        const hostsim::SweepVerdict verdict = hostsim::ClassifySweepRun(Reported(report), fault, baseline);
        EXPECT_EQ(verdict.outcome, SweepOutcome::Expected)
            << "boot " << boot + 1 << " write " << hostsim::SweepPointText(fault) << ": " << verdict.detail;
      }
  // Switched off without the marker: never a state of the run.
  SweepRunReport off = baseline;
  // A single final store that holds only SecureBootEnable with the value 0.
  off.boot_stores = {hostsim::StateFileText([] {
    hostsim::VariableStore store;
    store.Put({u"SecureBootEnable", {0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}}, 7, {0}});
    return store;
  }())};
  // The fault has to be a power loss, since only that kind makes a store unknown to the baseline
  // count as unsound.
  EXPECT_EQ(hostsim::ClassifySweepRun(Reported(off), SweepFault{SweepKind::PowerLoss, 0, 1, true}, baseline).outcome,
            SweepOutcome::Unsound);
}

}  // namespace
