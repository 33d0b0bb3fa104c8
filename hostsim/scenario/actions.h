// The actions of a boot's boot code ("boots/N/actions/M", named by "do"):
// one table entry per kind, with how the action is checked when the
// scenario is parsed and what it does when its boot runs. Adding a kind is
// one entry here and its line in docs/scenario-format.md.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_ACTIONS_H
#define AMTBOOT_HOSTSIM_SCENARIO_ACTIONS_H

#include <string>
#include <vector>

#include "hostsim/config/node.h"

namespace hostsim {

class Platform;

// Failures that actions find (a protocol call with an unexpected status)
// are collected here and reported with the expectations.
struct ActionLog {
  std::vector<std::string> failures;
};

// What an action is checked against: the platform of its boot.
struct ActionContext {
  unsigned boot = 0;     // 0-based
  size_t keyboards = 1;  // console keyboards the boot's platform has (press_key "device" is one of them)
};

struct ActionKind {
  const char *name;
  // Refuses a malformed action (throws ScenarioInvalid); nothing runs yet.
  void (*validate)(const Node &action, const ActionContext &context);
  // Runs a validated action on this boot's platform.
  void (*run)(Platform &platform, const Node &action, ActionLog &log);
};

// The kind named `name`, or null when there is none.
const ActionKind *FindActionKind(const std::string &name);
// The names of every kind, in the table's order.
std::vector<std::string> ActionKindNames();

}  // namespace hostsim

#endif
