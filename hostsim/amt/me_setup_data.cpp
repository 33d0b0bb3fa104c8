/*
 * Publishes a zeroed buffer as a protocol interface at start and traces one of its bytes at the
 * end, so that what was written through the interface during the boot becomes visible.
 */
#include "hostsim/amt/me_setup_data.h"

#include <algorithm>
#include <cstdio>

#include "hostsim/core/protocol_db.h"

namespace hostsim {

// Raising the size to at least that of the structure keeps the member offset read in Finish inside
// the buffer.
MeSetupDataModel::MeSetupDataModel(Platform &platform, size_t size)
    : Component(platform), data_(std::max(size, sizeof(MeSetupData)), 0) {}

void MeSetupDataModel::Start() {
  EFI_STATUS status = platform_.BootServices()->InstallProtocolInterface(
      &handle_, const_cast<EFI_GUID *>(&gMeSetupDataProtocolGuid), EFI_NATIVE_INTERFACE, data_.data());
  if (EFI_ERROR(status)) platform_.ReportDefect(DefectKind::Other, "the ME setup data could not be installed");
  if (auto *db = platform_.Find<ProtocolDb>()) db->SetHandleLabel(handle_, "ME setup data");
}

void MeSetupDataModel::Finish(bool) {
  char buf[48];
  uint8_t value = data_[__builtin_offsetof(MeSetupData, MeoptionsFactoryConfigFlags)];
  std::snprintf(buf, sizeof buf, "ME setup data byte 0xC3 = 0x%02X", value);
  platform_.GetTrace().Add("amt", buf, {{"byte_c3", value}});
}

}  // namespace hostsim
