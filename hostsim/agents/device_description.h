// The platform component that attaches DeviceDescriptionProtocol to device
// handles: for each configured device path, the handle with exactly that
// path gets the protocol, whose interface pointer is the description text
// itself (a NUL-terminated UCS-2 string owned by this component). Handles
// present when the component starts get it then, later ones when their
// Device Path protocol is installed (a protocol notification, as a driver
// that waits for its devices does).
//
// Trace: "protocol" for each description attached.
#ifndef AMTBOOT_HOSTSIM_AGENTS_DEVICE_DESCRIPTION_H
#define AMTBOOT_HOSTSIM_AGENTS_DEVICE_DESCRIPTION_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

class DeviceDescriptions : public Component {
 public:
  struct Entry {
    std::vector<uint8_t> path;  // with its end node
    std::u16string text;
  };
  DeviceDescriptions(Platform &platform, std::vector<Entry> entries);
  ~DeviceDescriptions() override;
  void Start() override;

  // Attaches Text to Handle directly (for tests); the text is kept here.
  EFI_STATUS Attach(EFI_HANDLE handle, std::u16string text);

 private:
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context);
  void Scan();

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<std::u16string>> extra_;  // texts of Attach
  std::set<EFI_HANDLE> done_;
  EFI_EVENT event_ = nullptr;
  VOID *registration_ = nullptr;
};

// The platform member "device_descriptions" (see docs/scenario-format.md).
void ConfigureDeviceDescriptions(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
