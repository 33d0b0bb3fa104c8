// The system table's identity as a scenario sets it: the revision (the
// platform's default is 2.70; drivers test it, for example to decide whether
// event groups exist), FirmwareVendor and FirmwareRevision.
//
// The revision goes into the system table and both service table headers;
// the header CRCs are recomputed (Platform::UpdateTableCrcs) so the tables
// stay valid for a driver that checks them.
#ifndef AMTBOOT_HOSTSIM_CORE_SYSTEM_TABLE_SETUP_H
#define AMTBOOT_HOSTSIM_CORE_SYSTEM_TABLE_SETUP_H

#include <string>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"

namespace hostsim {

// "2.70" -> (2 << 16) | 70, "1.10" -> (1 << 16) | 10: the major and minor
// numbers of the revision field in decimal, as the UEFI revision constants
// write them (2.3.1 is "2.31"); false when the text is not of that form.
bool ParseUefiRevision(const std::string &text, UINT32 *revision);

class SystemTableSetup : public Component {
 public:
  struct Config {
    UINT32 revision = EFI_2_70_SYSTEM_TABLE_REVISION;
    std::u16string firmware_vendor = u"amtboot host platform";
    UINT32 firmware_revision = 0x00010000;
  };

  explicit SystemTableSetup(Platform &platform) : SystemTableSetup(platform, Config{}) {}
  // Applies the configuration at once, so that components added later see it.
  SystemTableSetup(Platform &platform, Config config);
  // Replaces the vendor string (before the components start).
  void SetFirmwareVendor(std::u16string vendor);
  void Start() override;

  const Config &GetConfig() const { return config_; }

 private:
  Config config_;
};

// Scenario members "system_table_revision" and "firmware_vendor".
void ConfigureRevision(const Node &description, Platform *platform, const BuildContext &context);
void ConfigureVendor(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
