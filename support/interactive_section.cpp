#include "support/interactive_section.h"

#include "platform/amt/driver_guid.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/protocols/interactive_section.h"
#include "support/firmware_access.h"
#include "support/status.h"

// Located once; a platform without the protocol is asked again on the next
// call, since the component may be dispatched after this driver.
DRIVER_STATE INTERACTIVE_SECTION_PROTOCOL *gInteractiveSection = nullptr;

namespace {

INTERACTIVE_SECTION_PROTOCOL *InteractiveSection() {
  return LocateOnce(gInteractiveSection, gInteractiveSectionProtocolGuid);
}

}  // namespace

VOID BeginInteractiveSection() {
  INTERACTIVE_SECTION_PROTOCOL *section = InteractiveSection();
  if (section != nullptr && section->Begin != nullptr) IgnoreStatus(section->Begin(&gAmtBootDriverGuid));
}

VOID EndInteractiveSection() {
  INTERACTIVE_SECTION_PROTOCOL *section = InteractiveSection();
  if (section != nullptr && section->End != nullptr) IgnoreStatus(section->End(&gAmtBootDriverGuid));
}
