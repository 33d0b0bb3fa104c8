#include "hostsim/scenario/scenario_runner.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <tuple>
#include <map>
#include <sstream>

#include "hostsim/hardware/cmos.h"
#include "hostsim/hardware/console.h"
#include "hostsim/hardware/image_hardware.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/events.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/images/images.h"
#include "hostsim/scenario/machine.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/scenario/actions.h"
#include "hostsim/scenario/scenario_models.h"
#include "hostsim/scenario/state_dir.h"
#include "hostsim/scenario/store_diff.h"
#include "hostsim/agents/boot_hook_table.h"
#include "hostsim/text/text_encoding.h"
#include "hostsim/scenario/variable_decoder.h"
#include "hostsim/core/variables.h"

namespace hostsim {

namespace {

std::string Hex(const Bytes &bytes, size_t max = 64) { return HexBytes(bytes.data(), bytes.size(), max); }

// Converts the text to a binary device path and back, so that two spellings of one path compare
// equal. Text that does not parse comes back unchanged and is still compared and shown as it was
// written.
std::string CanonicalPath(const std::string &text) {
  std::string error;
  auto bytes = DevicePathFromText(text, &error);
  if (!bytes) return text;
  return DevicePathToText(bytes->data(), bytes->size());
}

// Time moves through Events, not by setting the clock. A moment already passed means no wait: at
// 700 us, a target of 900 advances 200 us and a target of 500 returns at once.
void WaitUntil(Platform &p, uint64_t at_us) {
  uint64_t now = p.GetClock().NowUs();
  if (at_us > now) p.Get<Events>().AdvanceTime(at_us - now);
}

// at_us is a moment on the boot's clock, not a delay after the previous action. The kind must be
// one that FindActionKind knows, because its result is dereferenced directly.
void RunAction(Platform &p, const ActionSpec &action, ActionLog &log) {
  if (action.at_us) WaitUntil(p, *action.at_us);
  FindActionKind(action.kind)->run(p, Node(action.args, action.pointer), log);
}

// ---- Expectations ------------------------------------------------------------

std::string Utf8(const std::u16string &s) { return Utf16ToUtf8Lossy(s); }

void CheckVariables(const Expectations &e, const VariableStore &store, std::vector<std::string> &failures) {
  for (const auto &v : e.variables) {
    const VariableRecord *r = store.Find(v.name, v.guid);
    std::string what = "variable " + Utf8(v.name) + " {" + GuidToText(v.guid) + "}";
    if (!v.present) {
      if (r) failures.push_back(v.pointer + ": " + what + " is present, expected absent");
      continue;
    }
    if (!r) {
      failures.push_back(v.pointer + ": " + what + " is absent");
      continue;
    }
    // Data and attributes are checked independently, so one variable can yield two failures; an
    // expectation that leaves either out accepts whatever is stored. The limit of 256 affects the
    // message alone, the comparison covers all the data.
    if (v.data && *v.data != r->data)
      failures.push_back(v.pointer + ": " + what + " holds " + Hex(r->data, 256) + ", expected " + Hex(*v.data, 256));
    if (v.attributes && *v.attributes != r->attributes)
      failures.push_back(v.pointer + ": " + what + " has attributes " + AttributesText(r->attributes) + ", expected " +
                         AttributesText(*v.attributes));
  }
}

struct Attempt {
  std::string path;
  Bytes load_options;
};

// Recovers the boot attempts from the trace: an image event with a path ties that path to the
// image's number, and a later "StartImage " event with the same number becomes an attempt. If
// image 5 was traced with path P, starting image 5 yields an attempt on P.
std::vector<Attempt> BootAttempts(const std::vector<BootResult> &boots) {
  std::vector<Attempt> attempts;
  for (const auto &b : boots) {
    // Made anew for each boot, so that an image number of one boot cannot pick up a path from an
    // earlier one.
    std::map<uint64_t, std::string> path_of;
    for (const auto &ev : b.trace) {
      if (ev.category != "image" || !ev.data.contains("image")) continue;
      if (ev.data.contains("path")) path_of[ev.data["image"].get<uint64_t>()] = ev.data["path"].get<std::string>();
      // The DXE dispatcher starting a driver (loaded from its volume when it
      // runs from its image) is no boot.
      if (ev.text.rfind("Dispatch driver ", 0) == 0) path_of.erase(ev.data["image"].get<uint64_t>());
      // rfind with position 0 is a prefix test. A start whose text says "refused" never ran the
      // image and is not counted.
      if (ev.text.rfind("StartImage ", 0) == 0 && ev.text.find("refused") == std::string::npos) {
        auto it = path_of.find(ev.data["image"].get<uint64_t>());
        // No path is known for this image, or it was erased above because the dispatcher started
        // it.
        if (it == path_of.end()) continue;
        Attempt a{it->second, {}};
        if (ev.data.contains("load_options"))
          a.load_options = ParseHexBytes(ev.data["load_options"].get<std::string>()).value_or(Bytes{});
        attempts.push_back(std::move(a));
      }
    }
  }
  return attempts;
}

// The messages the ME interface model recorded, in order.
std::vector<Bytes> MeMessages(const std::vector<BootResult> &boots) {
  std::vector<Bytes> messages;
  for (const auto &b : boots)
    for (const auto &ev : b.trace)
      if (ev.category == "me" && ev.data.contains("bytes") && ev.data.contains("me_address")) {
        std::string hex = ev.data["bytes"].get<std::string>();
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        // The spaces are gone by now, so "01 02" is parsed as "0102". Bytes that do not parse
        // become an empty message, which keeps the count and order of the messages intact.
        messages.push_back(ParseHexBytes(hex).value_or(Bytes{}));
      }
  return messages;
}

std::string HexList(const std::vector<Bytes> &list) {
  std::string out;
  for (const auto &m : list) out += (out.empty() ? "" : ", ") + Hex(m, 64);
  return "[" + out + "]";
}

// How a boot ended, as "boots/N/expect/ended" names it. A reset that no one
// asked for is told apart by what ended the boot: the watchdog or a power loss.
std::string BootEndName(const BootResult &boot) {
  switch (boot.end) {
    case BootEnd::Returned: return "returned";
    case BootEnd::Reset:
      if (boot.detail == kWatchdogExpiredDetail) return "watchdog";
      if (boot.detail == kPowerLostDetail) return "power-loss";
      return "reset";
    case BootEnd::Shutdown: return "shutdown";
    case BootEnd::OsHandoff: return "os-handoff";
    case BootEnd::Halt: return "halt";
  }
  // Reached for an end that the switch has no case for.
  return "returned";
}

void CheckBootExpectations(const Scenario &s, const std::vector<BootResult> &boots,
                           const std::vector<VariableCounters> &counters, std::vector<std::string> &failures) {
  for (size_t i = 0; i < s.boots.size(); ++i) {
    const BootExpectation &e = s.boots[i].expect;
    const std::string at = s.boots[i].pointer + "/expect";
    if (i >= boots.size()) {
      if (e.ended || e.set_variable_calls || e.nv_writes || e.nv_bytes || e.unchanged_writes)
        failures.push_back(at + ": boot " + std::to_string(i + 1) + " did not run (the run had " +
                           std::to_string(boots.size()) + " boots)");
      continue;
    }
    if (e.ended && *e.ended != BootEndName(boots[i]))
      failures.push_back(at + "/ended: the boot ended as " + BootEndName(boots[i]) +
                         (boots[i].detail.empty() ? "" : " (" + boots[i].detail + ")") + ", expected " + *e.ended);
    const VariableCounters c = i < counters.size() ? counters[i] : VariableCounters{};
    const std::tuple<const char *, std::optional<uint64_t>, uint64_t> counts[] = {
        {"set_variable_calls", e.set_variable_calls, c.writes},
        {"nv_writes", e.nv_writes, c.nv_writes},
        {"nv_bytes", e.nv_bytes, c.nv_bytes_written},
        {"unchanged_writes", e.unchanged_writes, c.unchanged_writes}};
    for (const auto &[name, want, got] : counts)
      if (want && *want != got)
        failures.push_back(at + "/" + name + ": the boot had " + std::to_string(got) + ", expected " +
                           std::to_string(*want));
  }
}

void CheckExpectations(const Scenario &s, const std::vector<BootResult> &boots, RunResult &result) {
  const Expectations &e = s.expect;
  if (!boots.empty()) CheckVariables(e, boots.back().variables, result.failures);
  if (e.boots && *e.boots != boots.size())
    result.failures.push_back("/expect/boots: the run had " + std::to_string(boots.size()) + " boots, expected " +
                              std::to_string(*e.boots));
  uint64_t resets = 0;
  for (const auto &b : boots) resets += b.end == BootEnd::Reset ? 1 : 0;
  if (e.resets && *e.resets != resets)
    result.failures.push_back("/expect/resets: " + std::to_string(resets) + " resets, expected " +
                              std::to_string(*e.resets));
  if (e.boot_attempts) {
    std::vector<Attempt> got = BootAttempts(boots);
    bool same = got.size() == e.boot_attempts->size();
    for (size_t i = 0; same && i < got.size(); ++i) {
      const auto &want = (*e.boot_attempts)[i];
      same = got[i].path == CanonicalPath(want.path) && (!want.load_options || *want.load_options == got[i].load_options);
    }
    if (!same) {
      std::string g, w;
      for (const auto &x : got)
        g += (g.empty() ? "" : ", ") + x.path + (x.load_options.empty() ? "" : " options " + Hex(x.load_options, 64));
      for (const auto &x : *e.boot_attempts)
        w += (w.empty() ? "" : ", ") + CanonicalPath(x.path) +
             (x.load_options ? " options " + Hex(*x.load_options, 64) : "");
      result.failures.push_back("/expect/boot_attempts: booted [" + g + "], expected [" + w + "]");
    }
  }
  if (e.me_messages) {
    std::vector<Bytes> got = MeMessages(boots);
    if (got != *e.me_messages)
      result.failures.push_back("/expect/me_messages: the ME got " + HexList(got) + ", expected " +
                                HexList(*e.me_messages));
  }
  // The lines the screen showed (its rows as traced, a wrapped row joined
  // to the one it continues), every boot's after the previous one's.
  std::vector<std::string> screen;
  std::string trace;
  std::vector<const std::string *> lines;
  for (const auto &b : boots)
    for (const auto &ev : b.trace) {
      if (ev.category == "console" && ev.data.contains("line"))
        AddShownRow(screen, ev.data["line"].get<std::string>(), ev.data.value("wrapped", false));
      trace += ev.text + "\n";
      lines.push_back(&ev.text);
    }
  auto shown = [&screen](const std::string &text) {
    return std::any_of(screen.begin(), screen.end(),
                       [&text](const std::string &line) { return line.find(text) != std::string::npos; });
  };
  for (const auto &c : e.console_contains)
    if (!shown(c)) result.failures.push_back("/expect/console_contains: no line on the screen contains \"" + c + "\"");
  for (const auto &c : e.console_absent)
    if (shown(c)) result.failures.push_back("/expect/console_absent: the screen showed \"" + c + "\"");
  for (const auto &t : e.trace_contains)
    if (trace.find(t) == std::string::npos)
      result.failures.push_back("/expect/trace_contains: no trace line contains \"" + t + "\"");
  // A driver built without its debug messages reports none: then there is
  // nothing to check them against.
  bool debug_reported = false;
  for (const auto &b : result.boots)
    for (const auto &ev : b.trace) debug_reported = debug_reported || ev.category.rfind("debug", 0) == 0;
  for (const auto &t : e.debug_contains)
    if (debug_reported && trace.find(t) == std::string::npos)
      result.failures.push_back("/expect/debug_contains: no debug message contains \"" + t + "\"");
  for (const auto &t : e.trace_absent)
    for (const std::string *line : lines)
      if (line->find(t) != std::string::npos) {
        result.failures.push_back("/expect/trace_absent: the trace has \"" + *line + "\"");
        break;
      }
  // Each entry on a line after the previous entry's line.
  size_t next = 0;
  for (size_t k = 0; k < e.trace_in_order.size(); ++k) {
    const std::string &t = e.trace_in_order[k];
    while (next < lines.size() && lines[next]->find(t) == std::string::npos) ++next;
    if (next == lines.size()) {
      result.failures.push_back("/expect/trace_in_order/" + std::to_string(k) + ": no trace line contains \"" + t +
                                "\"" + (k == 0 ? "" : " after the line of \"" + e.trace_in_order[k - 1] + "\""));
      break;
    }
    ++next;
  }
  for (const auto &[type, value] : e.status_codes) {
    bool found = false;
    for (const auto &b : boots)
      for (const auto &ev : b.trace)
        if (ev.category == "status" && ev.data.value("value", 0u) == value &&
            (type == 0 || ev.data.value("type", 0u) == type))
          found = true;
    if (!found) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "0x%08X", value);
      result.failures.push_back(std::string("/expect/status_codes: status code ") + buf + " was not reported");
    }
  }
  for (const auto &b : boots)
    for (const auto &d : b.defects)
      if (std::find(e.allowed_defects.begin(), e.allowed_defects.end(), DefectKindName(d.kind)) ==
          e.allowed_defects.end())
        result.defects_found = true;
  if (e.program_defects_fail)
    for (const auto &b : boots)
      if (!b.program_defects.empty()) result.defects_found = true;
}

}  // namespace

RunResult RunScenario(const Scenario &scenario, const RunOptions &options) {
  RunResult result;
  ActionLog log;

  // The first boot's store: a kept state store, or the description's
  // non-volatile variables. Volatile ones are the platform's, every boot.
  VariableStore initial;
  std::vector<VariableRecord> volatile_records, read_only;
  for (const auto &v : scenario.variables) {
    VariableRecord r{v.name, v.guid, v.attributes, v.data};
    if (v.read_only) read_only.push_back(r);
    if (r.NonVolatile()) initial.Put(r);
    else volatile_records.push_back(r);
  }
  for (const auto &r : read_only)
    if (r.NonVolatile()) initial.MarkReadOnly(r.name, r.guid);
  // A kept state store replaces the non-volatile variables; its firmware
  // variables (a machine snapshot's SecureBoot and the like) are the
  // platform's on every boot.
  if (options.initial_store) {
    initial = VariableStore{};
    for (const auto &r : options.initial_store->Records()) {
      if (r.NonVolatile()) {
        initial.Put(r);
      } else if (FirmwareVariable(*options.initial_store, r)) {
        volatile_records.push_back(r);
        read_only.push_back(r);
      }
    }
  }
  // The firmware's own read-only volatile variables are part of the store
  // the run starts from and ends with (the state directory keeps them).
  VariableStore firmware;
  for (const auto &r : read_only) firmware.MarkReadOnly(r.name, r.guid);
  for (const auto &r : volatile_records)
    if (firmware.IsReadOnly(r.name, r.guid)) firmware.Put(r);
  result.initial_store = initial;
  for (const auto &r : firmware.Records()) {
    result.initial_store.Put(r);
    result.initial_store.MarkReadOnly(r.name, r.guid);
  }

  unsigned boot_index = 0;
  // The scenario's boot that the machine's boot `i` is.
  auto scenario_boot = [&options](unsigned i) {
    return options.repeat_boot && i > *options.repeat_boot ? i - 1 : i;
  };
  std::optional<std::array<uint8_t, 128>> cmos;
  std::vector<VariableCounters> counters;  // of every boot, when it ended
  // The description of each boot (devices come and go between boots); kept
  // for the whole run, as the models may refer to it while their boot runs.
  std::deque<nlohmann::json> platforms;
  Machine machine([&](Platform &p) {
    BuildContext context;
    context.boot_index = scenario_boot(boot_index);
    context.scenario_dir = options.scenario_dir;
    context.cmos = cmos;
    platforms.push_back(PlatformOfBoot(scenario, scenario_boot(boot_index)));
    BuildPlatform(p, Node(platforms.back(), "/platform"), context);
    p.Add<PlatformVariables>(volatile_records, read_only);
    Variables &variables = p.Get<Variables>();
    const ProtocolDb *db = &p.Get<ProtocolDb>();
    variables.decoder = [db](const VariableRecord &r) { return DecodeVariable(r, db); };
    variables.data_text = [db](const VariableRecord &r) { return HandleVariableText(r, *db); };
    if (options.boot_built) options.boot_built(p, boot_index);
  });
  machine.SetInitialVariables(initial);
  machine.SetMaxBoots(static_cast<unsigned>(scenario.max_boots) + (options.repeat_boot ? 1 : 0));
  if (options.driver_entry) machine.SetDriverEntry(options.driver_entry);
  SetSpinLimitMs(options.spin_limit_ms != 0 ? options.spin_limit_ms : scenario.spin_limit_ms);
  // The boot files a scenario describes by file run their own code, also
  // when the driver is the library: their faults are served the same way.
  TrapImageHardware();
  if (!options.driver_image.empty() || options.driver_file) {
    if (options.driver_file) {
      machine.SetDriverFile(*options.driver_file);
    } else {
      machine.SetDriverImage(options.driver_image);
    }
  }
  machine.SetDriverVolume([](Platform &p) { return DriverVolume(p); });
  machine.SetBootEndHook([&](Platform &p, const BootResult &) {
    if (auto *c = p.Find<Cmos>()) cmos = c->Bytes();
    auto *variables = p.Find<Variables>();
    counters.push_back(variables ? variables->Counters() : VariableCounters{});
    if (options.boot_ended) options.boot_ended(p, boot_index);
    ++boot_index;
  });
  for (unsigned i = 0; i < scenario.boots.size() + (options.repeat_boot ? 1 : 0); ++i) {
    if (scenario_boot(i) >= scenario.boots.size()) break;
    std::vector<Machine::Action> actions;
    for (const ActionSpec &a : scenario.boots[scenario_boot(i)].actions)
      actions.push_back([&log, a](Platform &p) { RunAction(p, a, log); });
    machine.SetBootActions(i, std::move(actions));
  }

  const std::vector<BootResult> &boots = machine.Run();
  for (const auto &b : boots) {
    BootRecord rec;
    rec.index = b.index;
    rec.ended = b.EndText();
    rec.trace = b.trace;
    rec.defects = b.defects;
    rec.non_volatile = b.non_volatile;
    result.boots.push_back(std::move(rec));
  }
  result.final_store = machine.NonVolatile();
  for (const auto &r : firmware.Records()) {
    result.final_store.Put(r);
    result.final_store.MarkReadOnly(r.name, r.guid);
  }
  result.failures = log.failures;
  CheckExpectations(scenario, boots, result);
  CheckBootExpectations(scenario, boots, counters, result.failures);
  return result;
}

// ---- Output --------------------------------------------------------------------

namespace {

// The non-volatile part of a store: what a boot starts from and leaves.
VariableStore NonVolatilePart(const VariableStore &store) {
  VariableStore nv;
  for (const auto &r : store.Records())
    if (r.NonVolatile()) nv.Put(r);
  return nv;
}

// The store each boot started from, in order: the run's start, then what
// the boot before left.
std::vector<VariableStore> StoresBefore(const RunResult &result) {
  std::vector<VariableStore> before;
  for (size_t i = 0; i < result.boots.size(); ++i)
    before.push_back(i == 0 ? NonVolatilePart(result.initial_store) : result.boots[i - 1].non_volatile);
  return before;
}

// Seconds padded to four columns, then six digits of microseconds: 1234567 gives "   1.234567".
std::string Timestamp(uint64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%4llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us % 1000000));
  return buf;
}

}  // namespace

std::string FormatTraceLine(const TraceEvent &event) {
  std::string line = "[" + Timestamp(event.time_us) + "] " + event.category;
  for (size_t pad = event.category.size(); pad < 9; ++pad) line += ' ';
  return line + ' ' + event.text + "\n";
}

std::string FormatTrace(const Scenario &scenario, const RunResult &result, bool verbose) {
  std::ostringstream out;
  out << "== " << scenario.name << " (" << scenario.file << ")\n";
  if (!scenario.description.empty()) out << "   " << scenario.description << "\n";
  for (const auto &b : result.boots) {
    // The platform's own bring-up (its protocols and events before the
    // driver is dispatched) is summarised in one line unless asked for.
    bool dispatched = false;
    size_t bring_up = 0;
    for (const auto &ev : b.trace) {
      if (ev.category == "image" && ev.text.rfind("Dispatch ", 0) == 0) {
        dispatched = true;
        if (!verbose && bring_up > 0)
          out << "[" << Timestamp(ev.time_us) << "] platform  " << bring_up
              << " protocol and event services of the platform's bring-up (--verbose shows them)\n";
      }
      if (!verbose && Trace::IsVerbose(ev.category)) continue;
      if (!verbose && !dispatched && (ev.category == "protocol" || ev.category == "event")) {
        ++bring_up;
        continue;
      }
      out << FormatTraceLine(ev);
    }
  }
  size_t defects = 0;
  for (const auto &b : result.boots) defects += b.defects.size();
  out << "-- " << result.boots.size() << (result.boots.size() == 1 ? " boot" : " boots") << ", " << defects
      << (defects == 1 ? " defect" : " defects") << "\n";
  for (const auto &b : result.boots)
    for (const auto &d : b.defects)
      out << "   defect in boot " << b.index + 1 << ": " << DefectKindName(d.kind) << ": " << d.message << "\n";
  return out.str();
}

std::string StoreDiffByBootText(const RunResult &result) {
  std::ostringstream out;
  const std::vector<VariableStore> before = StoresBefore(result);
  for (size_t i = 0; i < result.boots.size(); ++i) {
    const BootRecord &b = result.boots[i];
    const std::vector<StoreChange> changes = DiffStores(before[i], b.non_volatile);
    out << "-- boot " << b.index + 1 << " (" << b.ended << "): ";
    if (changes.empty()) {
      out << "no changes of the variable store\n";
      continue;
    }
    out << "changes of the variable store\n" << StoreDiffText(changes);
    // The driver's decision records of the boot: why it added, removed,
    // restored or kept what it did (none from a driver built without them).
    bool header = false;
    for (const auto &ev : b.trace) {
      if (ev.category.rfind("debug", 0) != 0) continue;
      if (!header) out << "   the driver's messages of boot " << b.index + 1 << ":\n";
      header = true;
      out << "   [" << Timestamp(ev.time_us) << "] " << ev.text << "\n";
    }
  }
  out << "-- changes of the variable store\n" << StoreDiffText(DiffStores(result.initial_store, result.final_store));
  return out.str();
}

nlohmann::json TraceDocument(nlohmann::json scenarios) {
  return {{"format", "amtboot-trace"}, {"version", 1}, {"scenarios", std::move(scenarios)}};
}

nlohmann::json TraceJson(const Scenario &scenario, const RunResult &result) {
  nlohmann::json j;
  j["scenario"] = scenario.name;
  j["file"] = scenario.file;
  j["passed"] = result.Passed();
  j["failures"] = result.failures;
  j["boots"] = nlohmann::json::array();
  const std::vector<VariableStore> before = StoresBefore(result);
  for (size_t i = 0; i < result.boots.size(); ++i) {
    const BootRecord &b = result.boots[i];
    nlohmann::json boot;
    boot["boot"] = b.index + 1;
    boot["ended"] = b.ended;
    boot["store_changes"] = StoreDiffJson(DiffStores(before[i], b.non_volatile));
    boot["events"] = nlohmann::json::array();
    for (const auto &ev : b.trace)
      boot["events"].push_back({{"time_us", ev.time_us},
                                {"category", ev.category},
                                {"verbose", Trace::IsVerbose(ev.category)},
                                {"text", ev.text},
                                {"data", ev.data}});
    boot["defects"] = nlohmann::json::array();
    for (const auto &d : b.defects)
      boot["defects"].push_back({{"kind", DefectKindName(d.kind)}, {"message", d.message}, {"time_us", d.time_us}});
    j["boots"].push_back(std::move(boot));
  }
  nlohmann::json vars = nlohmann::json::array();
  for (const auto &r : result.final_store.Records())
    if (r.NonVolatile())
      vars.push_back({{"name", Utf16ToUtf8Lossy(r.name)},
                    {"guid", GuidToText(r.guid)},
                    {"attributes", AttributesText(r.attributes)},
                    {"data", Hex(r.data, SIZE_MAX)},
                    {"decoded", DecodeVariable(r)}});
  j["non_volatile_variables"] = vars;
  j["store_changes"] = StoreDiffJson(DiffStores(result.initial_store, result.final_store));
  return j;
}

}  // namespace hostsim
