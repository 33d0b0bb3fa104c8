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
  InstallAndLabel(platform_, &handle_, {{&gMeSetupDataProtocolGuid, data_.data()}}, "ME setup data", "the ME setup data");
}

void MeSetupDataModel::Finish(bool) {
  char buf[48];
  uint8_t value = data_[__builtin_offsetof(MeSetupData, MeoptionsFactoryConfigFlags)];
  std::snprintf(buf, sizeof buf, "ME setup data byte 0xC3 = 0x%02X", value);
  platform_.GetTrace().Add("amt", buf, {{"byte_c3", value}});
}

}  // namespace hostsim
