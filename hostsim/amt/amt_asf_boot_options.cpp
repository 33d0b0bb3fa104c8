#include "hostsim/amt/amt_asf_boot_options.h"

#include <cstdio>
#include <string>

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/node.h"

namespace hostsim {

namespace {

std::string HexList(const std::vector<uint8_t> &bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    out += (i ? " " : "") + std::string(buf);
  }
  return out;
}

}  // namespace

AsfBootOptionsModel::AsfBootOptionsModel(Platform &platform, std::vector<uint8_t> record, EFI_STATUS status)
    : Component(platform), record_(std::move(record)), status_(status) {
  protocol_.GetBootOptions = &GetBootOptions;
}

void AsfBootOptionsModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gAsfBootOptionsProtocolGuid, &protocol_}}, "ASF boot options", "the ASF boot options");
}

std::vector<uint8_t> AsfBootOptionsModel::MakeRecord(uint8_t special_command, uint16_t parameter,
                                                     uint16_t boot_options) {
  // IANA enterprise number 4542 (the ASF one), most significant byte first.
  return {ASF_BOOT_OPTIONS_PRESENT, 0x10, 0x00, 0x00, 0x11, 0xBE, special_command,
          static_cast<uint8_t>(parameter), static_cast<uint8_t>(parameter >> 8), static_cast<uint8_t>(boot_options),
          static_cast<uint8_t>(boot_options >> 8), 0x00, 0x00};
}

EFI_STATUS EFIAPI AsfBootOptionsModel::GetBootOptions(AsfBootOptionsProtocol *This, AsfBootOptions **Record) {
  Platform &platform = Platform::Current();
  auto *model = platform.Find<AsfBootOptionsModel>();
  if (model == nullptr || This != &model->protocol_ || Record == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "ASF boot options asked without its interface or a record pointer");
    return EFI_INVALID_PARAMETER;
  }
  ++model->requests_;
  if (EFI_ERROR(model->status_)) {
    platform.GetTrace().Add("amt", "ASF boot options -> " + StatusName(model->status_));
    return model->status_;
  }
  *Record = reinterpret_cast<AsfBootOptions *>(model->record_.data());
  platform.GetTrace().Add("amt", "ASF boot options -> record " + HexList(model->record_));
  return EFI_SUCCESS;
}

}  // namespace hostsim
