#include "hostsim/scenario/scenario.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "hostsim/config/bounded_input.h"
#include "hostsim/core/variable_store.h"
#include "hostsim/scenario/actions.h"
#include "hostsim/scenario/efivarfs_snapshot.h"
#include "hostsim/scenario/scenario_models.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

VariableSpec ParseVariable(const Node &n) {
  n.OnlyKeys({"name", "guid", "attributes", "data", "read_only"});
  VariableSpec v;
  Node name = n.At("name");
  v.name = Utf8ToUcs2(name, name.String());
  if (v.name.empty()) name.Fail("a variable name cannot be empty");
  v.guid = n.Has("guid") ? n.At("guid").Guid() : kEfiGlobalVariableGuid;
  // Without "attributes" a variable gets 7, which is NV+BS+RT (1+2+4).
  v.attributes = 7;
  if (auto a = n.Get("attributes")) {
    // Text that does not start with a digit is read as attribute names, so "NV+BS" goes to
    // AttributesFromText. JSON numbers, strings such as "7" and the empty string go to Unsigned,
    // which also holds the value to 32 bits.
    if (a->Json().is_string() && !a->Json().get<std::string>().empty() &&
        !std::isdigit(static_cast<unsigned char>(a->Json().get<std::string>()[0]))) {
      auto parsed = AttributesFromText(a->String());
      if (!parsed) a->Fail("attributes are NV, BS, RT, HR, AW, AT, AP joined with '+', or a number");
      v.attributes = *parsed;
    } else {
      v.attributes = static_cast<uint32_t>(a->Unsigned(0xFFFFFFFFu));
    }
  }
  v.data = n.At("data").Data();
  v.read_only = n.Bool("read_only", false);
  return v;
}

namespace {

ActionSpec ParseAction(const Node &n, const ActionContext &context) {
  ActionSpec a;
  a.pointer = n.Pointer();
  Node kind = n.At("do");
  a.kind = kind.String();
  const ActionKind *known = FindActionKind(a.kind);
  if (!known) kind.Fail("unknown action \"" + a.kind + "\"");
  if (auto at = n.Get("at_us")) a.at_us = at->Unsigned();
  // The kind's own check sees the whole action, "do" and "at_us" included, and must pass before
  // the JSON is kept as args.
  known->validate(n, context);
  a.args = n.Json();
  return a;
}

// ---- Devices that come and go between boots ----------------------------------------

// The arrays of a device description that hold devices of their own (a
// controller's or bus's devices, an AHCI controller's drives).
constexpr const char *kDeviceLists[] = {"devices", "drives"};

// Counts the named devices of `list` (an array of device descriptions) and
// of the devices inside them.
void CountNamedDevices(const nlohmann::json &list, std::map<std::string, unsigned> &counts) {
  // A list that is not an array counts as empty, here and in the recursion. Names from all nesting
  // levels share one map, so a top-level disk and a controller's drive both called "d0" give a
  // count of 2, which DeviceNames refuses as ambiguous.
  if (!list.is_array()) return;
  for (const auto &device : list) {
    if (!device.is_object()) continue;
    auto name = device.find("name");
    if (name != device.end() && name->is_string()) ++counts[name->get<std::string>()];
    for (const char *key : kDeviceLists)
      if (auto inner = device.find(key); inner != device.end()) CountNamedDevices(*inner, counts);
  }
}

// Removes the named devices at every level that CountNamedDevices looks at. A match is dropped
// before its inner lists are visited, so detaching a controller takes everything behind it along.
void EraseNamedDevices(nlohmann::json &list, const std::set<std::string> &names) {
  if (!list.is_array()) return;
  nlohmann::json kept = nlohmann::json::array();
  for (auto &device : list) {
    if (device.is_object()) {
      auto name = device.find("name");
      if (name != device.end() && name->is_string() && names.count(name->get<std::string>())) continue;
      for (const char *key : kDeviceLists)
        if (auto inner = device.find(key); inner != device.end()) EraseNamedDevices(*inner, names);
    }
    // Entries that are not objects or have no name are kept, and the order of the survivors does
    // not change.
    kept.push_back(std::move(device));
  }
  list = std::move(kept);
}

// The devices detached when boot `index` starts.
std::set<std::string> DetachedAt(const std::vector<BootSpec> &boots, unsigned index) {
  // Replays the boots from the first one, since each change lasts until a later boot reverses it.
  // If boot 0 detaches "a" and boot 1 attaches it, the result is {a} for index 0 and {} for index
  // 1. Within one boot detach is applied before attach, so a name in both lists ends up attached.
  // An index past the last described boot gives the state that boot left.
  std::set<std::string> detached;
  for (unsigned i = 0; i <= index && i < boots.size(); ++i) {
    for (const auto &name : boots[i].detach) detached.insert(name);
    for (const auto &name : boots[i].attach) detached.erase(name);
  }
  return detached;
}

// Works on a copy, because the full platform is needed again for boots where the devices are back.
nlohmann::json PlatformWithout(const nlohmann::json &platform, const std::set<std::string> &detached) {
  nlohmann::json out = platform;
  if (!detached.empty() && out.is_object() && out.contains("devices")) EraseNamedDevices(out["devices"], detached);
  return out;
}

// The console keyboards a platform description has from the start or gets
// later: the console's own (one by default) and the console_keyboard devices.
size_t KeyboardCount(const nlohmann::json &platform) {
  // The default of one holds only while "console" has no "keyboards" member; a given list replaces
  // it, even an empty one. Two listed keyboards and one console_keyboard device make 3. Only
  // top-level devices are looked at, not those inside a bus or controller.
  size_t count = 1;
  if (auto console = platform.find("console"); console != platform.end() && console->contains("keyboards"))
    count = (*console)["keyboards"].size();
  if (auto devices = platform.find("devices"); devices != platform.end() && devices->is_array())
    for (const auto &d : *devices)
      if (d.is_object() && d.value("kind", "") == "console_keyboard") ++count;
  return count;
}

// "boots/N/attach" and "boots/N/detach": names of devices in the platform.
std::vector<std::string> DeviceNames(const Node &boot, const char *key, const std::map<std::string, unsigned> &named) {
  std::vector<std::string> names;
  auto list = boot.Get(key);
  if (!list) return names;
  for (const Node &item : list->Items()) {
    std::string name = item.String();
    auto it = named.find(name);
    // Names are looked up in the full platform, not in what the previous boot had, so detaching a
    // device that is already gone is accepted and changes nothing.
    if (it == named.end()) item.Fail("no device of the platform is named \"" + name + "\"");
    if (it->second > 1) item.Fail(std::to_string(it->second) + " devices of the platform are named \"" + name + "\"");
    names.push_back(std::move(name));
  }
  return names;
}

// The error text in ParseBootExpectation spells these names out again, so a new one has to be
// added in both places.
constexpr const char *kBootEnds[] = {"returned", "reset", "shutdown", "os-handoff", "watchdog", "power-loss", "halt"};

// A key left out leaves its optional empty, which differs from an expected count of 0.
BootExpectation ParseBootExpectation(const Node &n) {
  n.OnlyKeys({"set_variable_calls", "nv_writes", "nv_bytes", "unchanged_writes", "ended"});
  BootExpectation e;
  if (auto c = n.Get("set_variable_calls")) e.set_variable_calls = c->Unsigned();
  if (auto c = n.Get("nv_writes")) e.nv_writes = c->Unsigned();
  if (auto c = n.Get("nv_bytes")) e.nv_bytes = c->Unsigned();
  if (auto c = n.Get("unchanged_writes")) e.unchanged_writes = c->Unsigned();
  if (auto end = n.Get("ended")) {
    e.ended = end->String();
    if (std::find(std::begin(kBootEnds), std::end(kBootEnds), *e.ended) == std::end(kBootEnds))
      end->Fail("a boot ends as returned, reset, shutdown, os-handoff, watchdog, power-loss or halt");
  }
  return e;
}

Expectations ParseExpectations(const Node &n) {
  n.OnlyKeys({"variables", "boot_attempts", "me_messages", "console_contains", "console_absent", "resets", "boots",
              "trace_contains", "trace_absent", "trace_in_order", "status_codes", "allowed_defects",
              "program_defects_fail", "models"});
  Expectations e;
  e.program_defects_fail = n.Bool("program_defects_fail", false);
  if (auto vars = n.Get("variables")) {
    for (const Node &v : vars->Items()) {
      v.OnlyKeys({"name", "guid", "present", "data", "attributes"});
      VariableExpectation x;
      x.pointer = v.Pointer();
      Node name = v.At("name");
      x.name = Utf8ToUcs2(name, name.String());
      x.guid = v.Has("guid") ? v.At("guid").Guid() : kEfiGlobalVariableGuid;
      x.present = v.Bool("present", true);
      if (auto d = v.Get("data")) x.data = d->Data();
      if (auto a = v.Get("attributes")) {
        if (a->Json().is_string()) {
          auto parsed = AttributesFromText(a->String());
          if (!parsed) a->Fail("attributes are NV, BS, RT, ... joined with '+', or a number");
          x.attributes = *parsed;
        } else {
          x.attributes = static_cast<uint32_t>(a->Unsigned(0xFFFFFFFFu));
        }
      }
      e.variables.push_back(std::move(x));
    }
  }
  if (auto b = n.Get("boot_attempts")) {
    std::vector<Expectations::BootAttempt> attempts;
    for (const Node &p : b->Items()) {
      Expectations::BootAttempt attempt;
      if (p.Json().is_object()) {
        p.OnlyKeys({"path", "load_options"});
        p.At("path").DevicePath();  // validates
        attempt.path = p.At("path").String();
        if (auto o = p.Get("load_options")) attempt.load_options = o->Data();
      } else {
        p.DevicePath();
        attempt.path = p.String();
      }
      attempts.push_back(std::move(attempt));
    }
    e.boot_attempts = attempts;
  }
  if (auto m = n.Get("me_messages")) {
    std::vector<Bytes> messages;
    for (const Node &message : m->Items()) messages.push_back(message.Data());
    e.me_messages = messages;
  }
  const std::pair<const char *, std::vector<std::string> *> texts[] = {
      {"console_contains", &e.console_contains}, {"console_absent", &e.console_absent},
      {"trace_contains", &e.trace_contains},     {"trace_absent", &e.trace_absent},
      {"trace_in_order", &e.trace_in_order},     {"allowed_defects", &e.allowed_defects}};
  for (const auto &[key, dst] : texts)
    if (auto list = n.Get(key))
      for (const Node &s : list->Items()) dst->push_back(s.String());
  if (auto r = n.Get("resets")) e.resets = r->Unsigned();
  if (auto b = n.Get("boots")) e.boots = b->Unsigned();
  if (auto codes = n.Get("status_codes")) {
    for (const Node &c : codes->Items()) {
      c.OnlyKeys({"type", "value"});
      e.status_codes.emplace_back(static_cast<uint32_t>(c.Unsigned("type", 0, 0xFFFFFFFFu)),
                                  static_cast<uint32_t>(c.At("value").Unsigned(0xFFFFFFFFu)));
    }
  }
  if (auto m = n.Get("models")) e.extra = m->Json();
  return e;
}

}  // namespace

Scenario ParseScenario(const nlohmann::json &document, const std::string &file) {
  // Before anything copies a value: a copy recurses as deep as the value.
  if (auto deep = TooDeeplyNested(document))
    throw ScenarioInvalid(*deep, "nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  Node root(document, "");
  root.OnlyKeys({"name", "description", "platform", "boots", "expect", "max_boots"});
  Scenario s;
  s.file = file;
  s.name = root.String("name", file);
  s.description = root.String("description", "");
  s.max_boots = root.Unsigned("max_boots", 8, 64);
  if (s.max_boots == 0) root.At("max_boots").Fail("at least one boot");
  if (auto platform = root.Get("platform")) {
    BuildContext context;
    context.scenario_dir = std::filesystem::path(file).parent_path().string();
    ValidatePlatform(*platform, context);
    s.platform = platform->Json();
    if (auto snapshot = platform->Get("snapshot")) {
      VariableLimits limits;
      if (auto size = platform->Get("nv_store_size")) limits.nv_total_bytes = size->Unsigned();
      s.variables = SnapshotVariables(*snapshot, context.scenario_dir, limits);
    }
    if (auto vars = platform->Get("variables"))
      for (const Node &v : vars->Items()) s.variables.push_back(ParseVariable(v));
  } else {
    s.platform = nlohmann::json::object();
  }
  if (auto boots = root.Get("boots")) {
    std::map<std::string, unsigned> named;
    if (s.platform.contains("devices")) CountNamedDevices(s.platform["devices"], named);
    std::vector<Node> items = boots->Items();
    // Devices first: the actions of a boot are checked against the platform
    // that boot has (its keyboards).
    for (const Node &b : items) {
      b.OnlyKeys({"actions", "attach", "detach", "expect"});
      BootSpec boot;
      boot.pointer = b.Pointer();
      boot.attach = DeviceNames(b, "attach", named);
      boot.detach = DeviceNames(b, "detach", named);
      if (auto e = b.Get("expect")) boot.expect = ParseBootExpectation(*e);
      s.boots.push_back(std::move(boot));
    }
    std::set<std::string> previous;
    for (unsigned i = 0; i < items.size(); ++i) {
      std::set<std::string> detached = DetachedAt(s.boots, i);
      nlohmann::json platform = PlatformWithout(s.platform, detached);
      if (detached != previous && root.Has("platform")) {
        // The platform without these devices must still be one that can be built.
        try {
          BuildContext context;
          context.scenario_dir = std::filesystem::path(file).parent_path().string();
          ValidatePlatform(Node(platform, "/platform"), context);
        } catch (const ScenarioInvalid &e) {
          items[i].Fail(std::string("the platform of this boot (without the devices detached by then) is invalid: ") + e.what());
        }
      }
      previous = detached;
      ActionContext context;
      context.keyboards = KeyboardCount(platform);
      context.boot = i;
      if (auto actions = items[i].Get("actions"))
        for (const Node &a : actions->Items()) s.boots[i].actions.push_back(ParseAction(a, context));
    }
  }
  if (auto expect = root.Get("expect")) s.expect = ParseExpectations(*expect);
  return s;
}

nlohmann::json PlatformOfBoot(const Scenario &scenario, unsigned index) {
  return PlatformWithout(scenario.platform, DetachedAt(scenario.boots, index));
}

Scenario LoadScenarioFile(const std::string &path) {
  std::string why;
  std::optional<std::vector<uint8_t>> text = ReadRegularFile(path, kMaxDocumentBytes, &why);
  if (!text) throw ScenarioInvalid("", why);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text->begin(), text->end());
  } catch (const nlohmann::json::parse_error &e) {
    throw ScenarioInvalid("", std::string("not valid JSON: ") + e.what());
  }
  return ParseScenario(document, path);
}

}  // namespace hostsim
