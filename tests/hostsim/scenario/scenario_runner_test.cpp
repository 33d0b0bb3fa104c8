// The runner's expectations of what must not happen and of each boot: trace
// lines that must be absent or come in order, the variable writes of a boot
// and how it ended, devices that come and go between boots, and the pool
// buffers a call_protocol follows and frees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver_entry.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_runner.h"

namespace {

using hostsim::ParseScenario;
using hostsim::RunOptions;
using hostsim::RunResult;
using hostsim::RunScenario;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs `doc` on the platform alone (no driver), or with the driver.
RunResult RunDoc(const json &doc, bool driver = false) {
  // A default RunOptions has no driver entry, so the boots then consist of the scenario's own
  // actions on the platform.
  RunOptions options;
  if (driver) options.driver_entry = &DriverEntry;
  // The second argument names the document for the parser. The failure texts compared below begin
  // with a JSON path and do not carry that name.
  return RunScenario(ParseScenario(doc, "test.json"), options);
}

// Builds one set_variable action. `data` is hex text, so "0102" is two bytes. The GUID is the
// alias "vendor", which the delete_variable action further down uses too.
json SetVariable(const std::string &name, const std::string &data) {
  return {{"do", "set_variable"}, {"name", name}, {"guid", "vendor"}, {"data", data}};
}

// Each case runs the same boot of three writes under another run-level `expect` and compares the
// whole failure list. Entries match by substring: "set_variable Second" hits the line
// "set_variable Second -> EFI_SUCCESS", and the message quotes the full line. For an ordered list
// the search goes on after the line last matched, so asking for Third and then First fails at
// index 1, because First's line came earlier.
TEST(ScenarioRunner, TraceLinesThatMustBeAbsentOrComeInOrder) {
  const json boots = {{{"actions", {SetVariable("First", "01"), SetVariable("Second", "02"), SetVariable("Third", "03")}}}};
  struct Case {
    // Becomes the scenario's top-level `expect`.
    json expect;
    // The exact messages in order; an empty list means that the expectation holds.
    std::vector<std::string> failures;
  } cases[] = {
      {{{"trace_absent", {"set_variable Fourth"}}, {"trace_in_order", {"set_variable First", "set_variable Third"}}}, {}},
      {{{"trace_absent", {"set_variable Second"}}},
       {"/expect/trace_absent: the trace has \"set_variable Second -> EFI_SUCCESS\""}},
      {{{"trace_in_order", {"set_variable Third", "set_variable First"}}},
       {"/expect/trace_in_order/1: no trace line contains \"set_variable First\" after the line of \"set_variable "
        "Third\""}},
      // Two entries are two lines: one line does not satisfy both.
      {{{"trace_in_order", {"set_variable Second", "-> EFI_SUCCESS", "-> EFI_SUCCESS"}}},
       {"/expect/trace_in_order/2: no trace line contains \"-> EFI_SUCCESS\" after the line of \"-> EFI_SUCCESS\""}},
      {{{"trace_in_order", {"set_variable Fourth"}}},
       {"/expect/trace_in_order/0: no trace line contains \"set_variable Fourth\""}},
  };
  // Each case gets a run of its own, so no trace lines carry over from the case before.
  for (const auto &c : cases) {
    RunResult r = RunDoc({{"boots", boots}, {"expect", c.expect}});
    EXPECT_EQ(r.failures, c.failures) << c.expect.dump();
  }
}

TEST(ScenarioRunner, VariableWritesAndTheEndOfEachBoot) {
  const json doc = {
      {"platform", {{"faults", {{"power_loss_at_nv_write", 0}}}}},
      {"boots",
       {{{"actions", {SetVariable("Marker", "0102"), SetVariable("Marker", "0102"), SetVariable("Marker", "03"),
                      {{"do", "delete_variable"}, {"name", "Gone"}, {"guid", "vendor"}}, {{"do", "reset"}}}},
         {"expect", {{"set_variable_calls", 4}, {"nv_writes", 2}, {"nv_bytes", 3}, {"unchanged_writes", 1}, {"ended", "reset"}}}},
        {{"actions", {{{"do", "reset"}, {"type", "shutdown"}}}}, {"expect", {{"nv_writes", 0}, {"ended", "shutdown"}}}}}}};
  EXPECT_THAT(RunDoc(doc).failures, IsEmpty());

  json wrong = doc;
  wrong["boots"][0]["expect"] = {{"nv_writes", 1}, {"unchanged_writes", 0}, {"ended", "returned"}};
  wrong["boots"][1]["expect"] = {{"ended", "reset"}};
  wrong["boots"][2] = {{"expect", {{"ended", "returned"}}}};
  EXPECT_THAT(RunDoc(wrong).failures,
              ElementsAre("/boots/0/expect/ended: the boot ended as reset, expected returned",
                          "/boots/0/expect/nv_writes: the boot had 2, expected 1",
                          "/boots/0/expect/unchanged_writes: the boot had 1, expected 0",
                          "/boots/1/expect/ended: the boot ended as shutdown, expected reset",
                          "/boots/2/expect: boot 3 did not run (the run had 2 boots)"));
}

// The loss strikes at the second non-volatile write. A is stored, the call for B is counted but
// its write is not, and C is not reached: 2 calls, 1 write. The run goes on with another boot,
// whose counters start again at zero and which, having no actions, ends as "returned".
TEST(ScenarioRunner, APowerLossEndsTheBootAsSuch) {
  const json doc = {{"platform", {{"faults", {{"power_loss_at_nv_write", 2}}}}},
                    {"boots",
                     {{{"actions", {SetVariable("A", "01"), SetVariable("B", "02"), SetVariable("C", "03")}},
                       {"expect", {{"nv_writes", 1}, {"set_variable_calls", 2}, {"ended", "power-loss"}}}},
                      {{"expect", {{"ended", "returned"}, {"set_variable_calls", 0}}}}}}};
  EXPECT_THAT(RunDoc(doc).failures, IsEmpty());
}

TEST(ScenarioRunner, ADeviceComesAndGoesBetweenBoots) {
  // The stick's device path followed by the file's path on it. The `files` entry below names the
  // same file with forward slashes.
  const std::string path = "PciRoot(0x0)/Pci(0x1,0x0)/\\EFI\\BOOT\\BOOTX64.EFI";
  // The file's content is given by name: "app" refers to the entry under `images`. The first two
  // boots end in a reset so that another boot follows.
  const json doc = {
      {"platform",
       {{"devices", {{{"kind", "file_system"}, {"name", "stick"}, {"path", "PciRoot(0x0)/Pci(0x1,0x0)"},
                      {"files", {{"EFI/BOOT/BOOTX64.EFI", {{"image", "app"}}}}}}}},
        {"images", {{{"name", "app"}, {"pe", {{"machine", "x64"}, {"subsystem", 10}}}}}}}},
      {"boots",
       {{{"detach", {"stick"}}, {"actions", {{{"do", "boot"}, {"path", path}}, {{"do", "reset"}}}}},
        {{"attach", {"stick"}}, {"actions", {{{"do", "boot"}, {"path", path}}, {{"do", "reset"}}}}},
        {{"detach", {"stick"}}, {"actions", {{{"do", "boot"}, {"path", path}}}}}}},
      {"expect",
       {{"boots", 3},
        {"trace_in_order",
         {"boot " + path + ": LoadImage EFI_NOT_FOUND", "boot " + path + " returned EFI_SUCCESS",
          "boot " + path + ": LoadImage EFI_NOT_FOUND"}}}}};
  // The order of the three trace lines carries the proof. The second EFI_NOT_FOUND must come after
  // the successful start, so the line from the first boot cannot stand in for it.
  RunResult r = RunDoc(doc);
  EXPECT_TRUE(r.Passed()) << ::testing::PrintToString(r.failures);
}

// The key list HotKeyGetList hands out is the caller's: the runner reads it
// through the returned pointer and frees it, and the boot ends without a leak.
json HotKeyList(const json &follow) {
  // Describes one boot that calls the slot with two 8-byte out arguments. The status is checked in
  // each run, whatever `follow` asks for. Callers pass true to RunDoc, since the driver has to be
  // there for the call.
  json doc = json::parse(R"({
    "platform": {
      "amt": {"policy": {"answers": {"8": false, "12": false}}, "me_interface": {"mode": 0, "status": 0},
              "platform_data": {"flags": 1}, "config_block": {"flags": "0x00000008"}, "mebx": {},
              "me_platform_data": {"firmware_type": 0}},
      "mebx_readiness": {}
    },
    "boots": [{"actions": [{"do": "call_protocol", "guid": "919383DE-EBAC-4924-0194-5259E00D657A", "slot": 14,
                            "interface": false, "label": "HotKeyGetList", "args": [{"out": 8}, {"out": 8}],
                            "expect_status": "EFI_SUCCESS"}]}]
  })");
  // Goes on the second out argument, the one that receives the pointer to the list.
  doc["boots"][0]["actions"][0]["args"][1]["follow"] = follow;
  return doc;
}

TEST(ScenarioRunner, CallProtocolFollowsAndFreesWhatTheCallerOwns) {
  const std::string f4_f6 = "0E000000 00000080 00000000 10000000 00000080 00000000";
  RunResult freed = RunDoc(HotKeyList({{"expect", f4_f6}, {"free", true}}), true);
  EXPECT_TRUE(freed.Passed()) << ::testing::PrintToString(freed.failures);

  // Not freed, the list is the leak it is.
  RunResult kept = RunDoc(HotKeyList({{"expect", f4_f6}}), true);
  EXPECT_THAT(kept.failures, IsEmpty());
  EXPECT_TRUE(kept.defects_found);

  // What the pointer does not hold is a failure, and more than the pool
  // block holds is not read.
  RunResult wrong = RunDoc(HotKeyList({{"expect", "0F000000"}, {"free", true}}), true);
  EXPECT_THAT(wrong.failures, ElementsAre(::testing::StartsWith("/boots/0/actions/0/args/1/follow: *out arg 1 points "
                                                                "to 0e000000, expected 0f000000")));
  RunResult past = RunDoc(HotKeyList({{"bytes", 25}, {"free", true}}), true);
  EXPECT_THAT(past.failures, ElementsAre(::testing::MatchesRegex(
                                 "/boots/0/actions/0/args/1/follow: \\*out arg 1 \\(pool#[0-9]+\\) is not a pool buffer of "
                                 "25 bytes \\(24 bytes there\\)")));
  EXPECT_FALSE(past.defects_found);
}

}  // namespace
