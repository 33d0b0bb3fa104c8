#include "hostsim/core/system_table_setup.h"

#include <cctype>
#include <cstdio>

namespace hostsim {

bool ParseUefiRevision(const std::string &text, UINT32 *revision) {
  // "major.minor" with the minor number as the revision field holds it.
  size_t dot = text.find('.');
  // Five digits at most in each part keep the sums below within 32 bits: 99999 still fits, and the
  // later test against 0xFFFF turns it down.
  if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size() || dot > 5 || text.size() - dot - 1 > 5)
    return false;
  UINT32 parts[2] = {0, 0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == dot) continue;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    UINT32 &part = parts[i < dot ? 0 : 1];
    part = part * 10 + static_cast<UINT32>(text[i] - '0');
  }
  if (parts[0] > 0xFFFF || parts[1] > 0xFFFF) return false;
  *revision = (parts[0] << 16) | parts[1];
  return true;
}

SystemTableSetup::SystemTableSetup(Platform &platform, Config config)
    : Component(platform), config_(std::move(config)) {
  SetFirmwareVendor(std::move(config_.firmware_vendor));
  EFI_SYSTEM_TABLE *st = platform_.SystemTable();
  st->FirmwareRevision = config_.firmware_revision;
  platform_.SetSystemTableRevision(config_.revision);
}

void SystemTableSetup::SetFirmwareVendor(std::u16string vendor) {
  config_.firmware_vendor = std::move(vendor);
  // The vendor string must end with its NUL for the driver.
  if (config_.firmware_vendor.empty() || config_.firmware_vendor.back() != u'\0')
    config_.firmware_vendor.push_back(u'\0');
  platform_.SetFirmwareVendor(config_.firmware_vendor);
}

void SystemTableSetup::Start() {
  char text[64];
  std::snprintf(text, sizeof text, "system table revision %u.%u", config_.revision >> 16, config_.revision & 0xFFFF);
  platform_.GetTrace().Add("boot", text, {{"revision", config_.revision}});
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigureRevision(const Node &n, Platform *p, const BuildContext &) {
  SystemTableSetup::Config config;
  if (!n.IsAbsent() && !ParseUefiRevision(n.String(), &config.revision)) n.Fail("a revision is written like \"2.70\"");
  if (p) p->Add<SystemTableSetup>(config);
}

void ConfigureVendor(const Node &n, Platform *p, const BuildContext &) {
  if (n.IsAbsent()) return;
  std::u16string vendor = Wide(n);
  if (p) p->Get<SystemTableSetup>().SetFirmwareVendor(std::move(vendor));
}

}  // namespace hostsim
