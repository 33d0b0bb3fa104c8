#include "hostsim/amt/me_interface.h"

#include <cstdio>

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/node.h"

namespace hostsim {

namespace {

// A message larger than this is not something the ME's ASF client takes.
constexpr UINT32 kMaxMessage = 4096;

// Prints without leading zeros: 31 becomes "0x1F". The longest result, "0x" and eight digits, fits
// the buffer with room to spare.
std::string Hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", value);
  return buf;
}

}  // namespace

MeInterfaceModel::MeInterfaceModel(Platform &platform, Config config) : Component(platform), config_(config) {
  protocol_.SendMessage = &Send;
  protocol_.GetMeStatus = &GetStatus;
  protocol_.GetMeMode = &GetMode;
}

void MeInterfaceModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gMeInterfaceProtocolGuid, &protocol_}}, "ME interface", "the ME interface");
}

// Writes its line however the boot ended; the flag is not used.
void MeInterfaceModel::Finish(bool) {
  size_t n = messages_.size();
  platform_.GetTrace().Add("me", "ME interface: " + std::to_string(n) + (n == 1 ? " message" : " messages") +
                                     " this boot",
                           {{"messages", n}});
}

std::string MeInterfaceModel::HexText(const std::vector<uint8_t> &bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    // The space goes before each byte but the first, so there is none at the end; no bytes give an
    // empty string.
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

// Reports a missing model as a defect, with the call's name in the text, and returns null; the
// callbacks turn that into EFI_DEVICE_ERROR.
MeInterfaceModel *MeInterfaceModel::Current(const char *what) {
  auto *model = Platform::Current().Find<MeInterfaceModel>();
  if (model == nullptr) Platform::Current().ReportDefect(DefectKind::Other, std::string("ME interface ") + what + " without the model");
  return model;
}

EFI_STATUS EFIAPI MeInterfaceModel::Send(UINT32 Device, VOID *Message, UINT32 Length, UINT8 HostAddress,
                                         UINT8 MeAddress) {
  MeInterfaceModel *model = Current("send");
  if (model == nullptr) return EFI_DEVICE_ERROR;
  Platform &platform = model->platform_;
  // Lengths 1 to 4096 pass. The test comes before the copy below, so a refused message is neither
  // read nor recorded.
  if (Message == nullptr || Length == 0 || Length > kMaxMessage) {
    platform.ReportDefect(DefectKind::InvalidArgument,
                          "ME message of " + std::to_string(Length) + " bytes" + (Message ? "" : " without a buffer"));
    return EFI_INVALID_PARAMETER;
  }
  const auto *bytes = static_cast<const uint8_t *>(Message);
  // The parameter Message hides the type of the same name, hence "struct". The bytes are copied
  // because the caller may reuse its buffer after the call.
  struct Message m{Device, std::vector<uint8_t>(bytes, bytes + Length), HostAddress, MeAddress};
  std::string text = "ME message " + std::to_string(Length) + " bytes to ME address " + std::to_string(MeAddress) +
                     " (device " + std::to_string(Device) + ", host address " + std::to_string(HostAddress) +
                     "): " + HexText(m.bytes);
  if (model->config_.send_status != EFI_SUCCESS) text += " -> " + StatusName(model->config_.send_status);
  platform.GetTrace().Add("me", text,
                          {{"device", Device}, {"host_address", HostAddress}, {"me_address", MeAddress},
                           {"bytes", HexText(m.bytes)}});
  // A message is recorded even when send_status is an error, so Messages() holds attempts and not
  // just successes. The move comes last because the trace above still reads m.bytes.
  model->messages_.push_back(std::move(m));
  return model->config_.send_status;
}

EFI_STATUS EFIAPI MeInterfaceModel::GetStatus(UINT32 *Status) {
  MeInterfaceModel *model = Current("status query");
  if (model == nullptr) return EFI_DEVICE_ERROR;
  // Counted before the pointer is checked, so a query with a null pointer counts too.
  ++model->status_queries_;
  if (Status == nullptr) {
    model->platform_.ReportDefect(DefectKind::InvalidArgument, "ME status query without a value pointer");
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = model->config_.status_query_status;
  // On an error the caller's variable is left untouched; a warning status still delivers the
  // value.
  if (!EFI_ERROR(status)) *Status = model->config_.status;
  model->platform_.GetTrace().Add("me", "ME status query -> " + StatusName(status) +
                                            (EFI_ERROR(status) ? "" : ", " + Hex32(model->config_.status)));
  return status;
}

// Works like GetStatus, with its own counter and configured result, but traces the value in
// decimal.
EFI_STATUS EFIAPI MeInterfaceModel::GetMode(UINT32 *Mode) {
  MeInterfaceModel *model = Current("mode query");
  if (model == nullptr) return EFI_DEVICE_ERROR;
  ++model->mode_queries_;
  if (Mode == nullptr) {
    model->platform_.ReportDefect(DefectKind::InvalidArgument, "ME mode query without a value pointer");
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = model->config_.mode_query_status;
  if (!EFI_ERROR(status)) *Mode = model->config_.mode;
  model->platform_.GetTrace().Add("me", "ME mode query -> " + StatusName(status) +
                                            (EFI_ERROR(status) ? "" : ", mode " + std::to_string(model->config_.mode)));
  return status;
}

}  // namespace hostsim
