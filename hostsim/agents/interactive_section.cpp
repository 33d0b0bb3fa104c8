#include "hostsim/agents/interactive_section.h"

#include <cstring>

#include "hostsim/text/guid_names.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

InteractiveSection::InteractiveSection(Platform &platform) : Component(platform) {
  protocol_.Begin = &BeginThunk;
  protocol_.End = &EndThunk;
}

void InteractiveSection::Start() {
  InstallAndLabel(platform_, &handle_, {{&gInteractiveSectionProtocolGuid, &protocol_}}, "interactive section", "the interactive-section protocol");
}

// The protocol function gets no interface pointer, so the running platform is the one way to the
// component here.
EFI_STATUS EFIAPI InteractiveSection::BeginThunk(const EFI_GUID *CallerId) {
  InteractiveSection *self = Platform::Current().Find<InteractiveSection>();
  return self == nullptr ? EFI_UNSUPPORTED : self->Record(true, CallerId);
}

EFI_STATUS EFIAPI InteractiveSection::EndThunk(const EFI_GUID *CallerId) {
  InteractiveSection *self = Platform::Current().Find<InteractiveSection>();
  return self == nullptr ? EFI_UNSUPPORTED : self->Record(false, CallerId);
}

// A refused call returns before the history and the trace are written, and leaves the open
// sections as they were.
EFI_STATUS InteractiveSection::Record(bool begin, const EFI_GUID *caller) {
  const char *what = begin ? "begin" : "end";
  if (caller == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string("interactive section ") + what +
                                                            " without a caller GUID");
    return EFI_INVALID_PARAMETER;
  }
  if (begin) {
    // The same GUID may stand in the list several times, once for each open Begin.
    open_.push_back(*caller);
  } else {
    auto it = open_.end();
    // Runs to the end without a break, so the last match wins and the innermost section of this
    // caller is closed. With A, B, A open, an End from A removes the third item and leaves A, B.
    // Sections of different callers may therefore end in any order.
    for (auto i = open_.begin(); i != open_.end(); ++i)
      if (std::memcmp(&*i, caller, sizeof(EFI_GUID)) == 0) it = i;
    if (it == open_.end()) {
      platform_.ReportDefect(DefectKind::InvalidArgument,
                             "interactive section end without a begin from " + GuidName(*caller));
      return EFI_INVALID_PARAMETER;
    }
    open_.erase(it);
  }
  calls_.push_back({begin, *caller, platform_.GetClock().NowUs()});
  platform_.GetTrace().Add("boot", std::string("interactive section ") + what + " (" + GuidName(*caller) + ")");
  return EFI_SUCCESS;
}

void ConfigureInteractiveSection(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({});
  if (platform != nullptr) platform->Add<InteractiveSection>();
}

}  // namespace hostsim
