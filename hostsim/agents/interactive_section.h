// The interactive-section notification pair {73C12846-1516-4EF7-B003-E0693324902E}:
// a platform component told when a caller enters (Begin) and leaves (End) a
// section that waits for the user. Each call is recorded with the caller's
// GUID and traced. Sections nest per caller; an End without an open Begin of
// the same caller, or a null caller GUID, is a defect of the caller
// (EFI_INVALID_PARAMETER).
//
// Scenario member "interactive_section": {}; absent, the platform has none.
#ifndef AMTBOOT_HOSTSIM_AGENTS_INTERACTIVE_SECTION_H
#define AMTBOOT_HOSTSIM_AGENTS_INTERACTIVE_SECTION_H

#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/protocols/interactive_section.h"

namespace hostsim {

struct BuildContext;

struct InteractiveSectionCall {
  bool begin = false;  // Begin, else End
  EFI_GUID caller{};
  uint64_t time_us = 0;
};

class InteractiveSection : public Component {
 public:
  explicit InteractiveSection(Platform &platform);
  void Start() override;

  const std::vector<InteractiveSectionCall> &Calls() const { return calls_; }
  // Sections begun and not yet ended.
  size_t OpenSections() const { return open_.size(); }

 private:
  static EFI_STATUS EFIAPI BeginThunk(const EFI_GUID *CallerId);
  static EFI_STATUS EFIAPI EndThunk(const EFI_GUID *CallerId);
  EFI_STATUS Record(bool begin, const EFI_GUID *caller);

  INTERACTIVE_SECTION_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<InteractiveSectionCall> calls_;
  std::vector<EFI_GUID> open_;
};

void ConfigureInteractiveSection(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
