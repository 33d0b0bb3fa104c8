// The ME's ASF boot options: AsfBootOptionsProtocol whose slot 3 hands out
// the address of the record the ME sent (13 bytes, or whatever the
// description gives), or a failure status with no record.
//
// Trace: category "amt": "ASF boot options -> record 16 10 ..." or the status.
#ifndef AMTBOOT_HOSTSIM_AMT_AMT_ASF_BOOT_OPTIONS_H
#define AMTBOOT_HOSTSIM_AMT_AMT_ASF_BOOT_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/amt/asf_boot_options.h"

namespace hostsim {

// The record in words, as the trace shows what the ME handed over: the
// special command, its parameter and redirection interface, the boot
// options and OEM parameters, the IANA number.
std::string DescribeAsfRecord(const std::vector<uint8_t> &record);

class AsfBootOptionsModel : public Component {
 public:
  // A failure status hands out no record.
  AsfBootOptionsModel(Platform &platform, std::vector<uint8_t> record, EFI_STATUS status = EFI_SUCCESS);
  void Start() override;

  // The record's bytes as the driver may have seen them.
  const std::vector<uint8_t> &Record() const { return record_; }
  uint64_t Requests() const { return requests_; }
  AsfBootOptionsProtocol *Protocol() { return &protocol_; }

  // A record with sub-command 0x16 and these fields.
  static std::vector<uint8_t> MakeRecord(uint8_t special_command, uint16_t parameter, uint16_t boot_options);

 private:
  static EFI_STATUS EFIAPI GetBootOptions(AsfBootOptionsProtocol *This, AsfBootOptions **Record);

  std::vector<uint8_t> record_;
  EFI_STATUS status_;
  AsfBootOptionsProtocol protocol_{};
  EFI_HANDLE handle_ = nullptr;
  uint64_t requests_ = 0;
};

}  // namespace hostsim

#endif
