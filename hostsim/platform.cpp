/*
 * Keeps the one active host platform reachable through a process-wide pointer, which the
 * constructor claims and the destructor gives back. Components are started in list order and
 * finished in reverse. Trace events and defects take their times from the same clock, so the two
 * can be matched.
 */
#include "hostsim/platform.h"

#include <stdexcept>

namespace hostsim {

namespace {
Platform *gCurrent = nullptr;
}

const char *DefectKindName(DefectKind kind) {
  switch (kind) {
    case DefectKind::Leak: return "leak";
    case DefectKind::DoubleFree: return "double-free";
    case DefectKind::UnknownPointer: return "unknown-pointer";
    case DefectKind::InvalidHandle: return "invalid-handle";
    case DefectKind::InvalidEvent: return "invalid-event";
    case DefectKind::TplMisuse: return "tpl-misuse";
    case DefectKind::ProtocolMisuse: return "protocol-misuse";
    case DefectKind::InvalidArgument: return "invalid-argument";
    case DefectKind::Other: return "other";
  }
  return "other";
}

void Trace::Add(std::string category, std::string text, nlohmann::json data) {
  events_.push_back(TraceEvent{clock_.NowUs(), std::move(category), std::move(text), std::move(data)});
}

bool Trace::IsVerbose(const std::string &category) {
  return category == "pool" || category == "hw" || category == "variable-read";
}

Platform::Platform() {
  // A throw here leaves the first platform in place: the destructor does not run for an object
  // whose constructor failed.
  if (gCurrent != nullptr) throw std::logic_error("only one host platform may be active at a time");
  gCurrent = this;
  system_table_.BootServices = &boot_services_;
  system_table_.RuntimeServices = &runtime_services_;
}

Platform::~Platform() {
  // Finishing comes before the components are destroyed, and the pointer is cleared last, so
  // component destructors can still reach Current().
  if (!finished_) FinishBoot(false);
  components_.clear();
  gCurrent = nullptr;
}

Platform &Platform::Current() {
  if (gCurrent == nullptr) throw std::logic_error("no host platform is active");
  return *gCurrent;
}

Platform *Platform::CurrentOrNull() { return gCurrent; }

void Platform::ReportDefect(DefectKind kind, std::string message) {
  // The trace line copies the message before the next statement moves it away; the order matters.
  trace_.Add("defect", std::string(DefectKindName(kind)) + ": " + message, {{"kind", DefectKindName(kind)}});
  defects_.push_back(Defect{kind, std::move(message), clock_.NowUs()});
}

void Platform::StartComponents() {
  for (auto &c : components_) c->Start();
}

void Platform::FinishBoot(bool ended_by_reset) {
  if (finished_) return;
  // Set before the loop, so a FinishBoot call made from inside a component's Finish returns at
  // once.
  finished_ = true;
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->Finish(ended_by_reset);
}

}  // namespace hostsim
