#include "hostsim/amt/amt_asf_boot_options.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/node.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

namespace {

std::string HexList(const std::vector<uint8_t> &bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    // Puts the space before each byte but the first, so 16, 16, 0 gives "10 10 00" with nothing
    // trailing.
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

// The two 16-bit fields go in least significant byte first, unlike the enterprise number:
// parameter 0x0102 becomes 02 01 at offsets 7 and 8. The result is 13 bytes long.
std::vector<uint8_t> AsfBootOptionsModel::MakeRecord(uint8_t special_command, uint16_t parameter,
                                                     uint16_t boot_options) {
  // IANA enterprise number 4542 (the ASF one), most significant byte first.
  return {ASF_BOOT_OPTIONS_PRESENT, 0x10, 0x00, 0x00, 0x11, 0xBE, special_command,
          static_cast<uint8_t>(parameter), static_cast<uint8_t>(parameter >> 8), static_cast<uint8_t>(boot_options),
          static_cast<uint8_t>(boot_options >> 8), 0x00, 0x00};
}

std::string DescribeAsfRecord(const std::vector<uint8_t> &record) {
  if (record.size() < sizeof(AsfBootOptions)) return "too short for a boot options record";
  AsfBootOptions r;
  std::memcpy(&r, record.data(), sizeof r);
  if (r.SubCommand != ASF_BOOT_OPTIONS_PRESENT) return "no boot options (sub-command " + HexLower(r.SubCommand) + ")";
  const char *command = nullptr;
  switch (r.SpecialCommand) {
    case ASF_SPECIAL_COMMAND_NONE: command = "no special command"; break;
    case ASF_SPECIAL_COMMAND_FORCE_PXE: command = "force PXE boot"; break;
    case ASF_SPECIAL_COMMAND_FORCE_HARD_DRIVE: command = "force hard-drive boot"; break;
    case ASF_SPECIAL_COMMAND_FORCE_HARD_DRIVE_SAFE_MODE: command = "force hard-drive safe-mode boot"; break;
    case ASF_SPECIAL_COMMAND_FORCE_DIAGNOSTIC: command = "force diagnostic boot"; break;
    case ASF_SPECIAL_COMMAND_FORCE_CD_DVD: command = "force CD/DVD boot"; break;
  }
  const uint32_t iana = static_cast<uint32_t>(r.IanaId[0]) << 24 | r.IanaId[1] << 16 | r.IanaId[2] << 8 | r.IanaId[3];
  char text[256];
  std::snprintf(text, sizeof text,
                "%s (0x%02X), parameter 0x%04X (redirection interface %u), boot options 0x%04X, OEM parameters "
                "0x%04X, IANA %u%s",
                command ? command : "unknown special command", r.SpecialCommand, r.SpecialCommandParam,
                record[ASF_SPECIAL_COMMAND_PARAM_HIGH_BYTE] & 0x01u, r.BootOptions, r.OemParameters, iana,
                iana == 4542 ? " (ASF)" : iana == 343 ? " (Intel)" : "");
  return text;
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
  platform.GetTrace().Add("amt", "ASF boot options -> record " + HexList(model->record_) + ": " +
                                     DescribeAsfRecord(model->record_),
                          {{"record", HexList(model->record_)}});
  return EFI_SUCCESS;
}

}  // namespace hostsim
