#include "hostsim/scenario/scenario.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  v.attributes = 7;
  if (auto a = n.Get("attributes")) {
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

ActionSpec ParseAction(const Node &n) {
  ActionSpec a;
  a.pointer = n.Pointer();
  Node kind = n.At("do");
  a.kind = kind.String();
  const ActionKind *known = FindActionKind(a.kind);
  if (!known) kind.Fail("unknown action \"" + a.kind + "\"");
  if (auto at = n.Get("at_us")) a.at_us = at->Unsigned();
  known->validate(n);
  a.args = n.Json();
  return a;
}

Expectations ParseExpectations(const Node &n) {
  n.OnlyKeys({"variables", "boot_attempts", "me_messages", "console_contains", "console_absent", "resets", "boots",
              "trace_contains", "status_codes", "allowed_defects", "models"});
  Expectations e;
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
  for (const char *key : {"console_contains", "console_absent", "trace_contains", "allowed_defects"}) {
    if (auto list = n.Get(key)) {
      std::vector<std::string> &dst = std::string(key) == "console_contains" ? e.console_contains
                                      : std::string(key) == "console_absent" ? e.console_absent
                                      : std::string(key) == "trace_contains" ? e.trace_contains
                                                                             : e.allowed_defects;
      for (const Node &s : list->Items()) dst.push_back(s.String());
    }
  }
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
    for (const Node &b : boots->Items()) {
      b.OnlyKeys({"actions"});
      BootSpec boot;
      if (auto actions = b.Get("actions"))
        for (const Node &a : actions->Items()) boot.actions.push_back(ParseAction(a));
      s.boots.push_back(std::move(boot));
    }
  }
  if (auto expect = root.Get("expect")) s.expect = ParseExpectations(*expect);
  return s;
}

Scenario LoadScenarioFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioInvalid("", "cannot open the file");
  std::stringstream buffer;
  buffer << in.rdbuf();
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(buffer.str());
  } catch (const nlohmann::json::parse_error &e) {
    throw ScenarioInvalid("", std::string("not valid JSON: ") + e.what());
  }
  return ParseScenario(document, path);
}

}  // namespace hostsim
