// The ME setup data protocol: a structure that the platform's ME setup
// driver publishes as the protocol's interface and reads back later; the
// driver copies the factory CIRA switch into its byte 0xC3.
//
// Trace: category "amt" at the end of the boot: "ME setup data byte 0xC3 = 0x01".
#ifndef AMTBOOT_HOSTSIM_AMT_ME_SETUP_DATA_H
#define AMTBOOT_HOSTSIM_AMT_ME_SETUP_DATA_H

#include <cstdint>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/amt/me_setup_data.h"

namespace hostsim {

class MeSetupDataModel : public Component {
 public:
  // A zeroed structure of Size bytes (at least sizeof(MeSetupData)).
  MeSetupDataModel(Platform &platform, size_t size = 0x100);
  void Start() override;
  void Finish(bool ended_by_reset) override;

  uint8_t Byte(size_t offset) const { return data_.at(offset); }
  const std::vector<uint8_t> &Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace hostsim

#endif
