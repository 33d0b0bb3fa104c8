// The ME host interface: MeInterfaceProtocol with its send (slot 2), status
// query (slot 7) and mode query (slot 8). The ME's answers are set up by the
// description; every message sent is recorded with its addresses.
//
// Trace: category "me": "ME message 20 bytes to ME address 2 (device 0, host
// address 1): 02 12 13 10 ..."; the queries in category "me" as well; at the
// end of the boot "ME interface: 2 messages this boot" (0 included, so that
// a scenario can tell that nothing was sent).
#ifndef AMTBOOT_HOSTSIM_AMT_ME_INTERFACE_H
#define AMTBOOT_HOSTSIM_AMT_ME_INTERFACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/amt/me_interface.h"

namespace hostsim {

class MeInterfaceModel : public Component {
 public:
  struct Config {
    uint32_t mode = ME_MODE_NORMAL;
    EFI_STATUS mode_query_status = EFI_SUCCESS;
    uint32_t status = 0;
    EFI_STATUS status_query_status = EFI_SUCCESS;
    EFI_STATUS send_status = EFI_SUCCESS;
  };
  struct Message {
    uint32_t device;
    std::vector<uint8_t> bytes;
    uint8_t host_address;
    uint8_t me_address;
  };

  MeInterfaceModel(Platform &platform, Config config);
  void Start() override;
  void Finish(bool ended_by_reset) override;

  Config &Answers() { return config_; }
  const std::vector<Message> &Messages() const { return messages_; }
  uint64_t ModeQueries() const { return mode_queries_; }
  uint64_t StatusQueries() const { return status_queries_; }
  MeInterfaceProtocol *Protocol() { return &protocol_; }

  // "02 12 13 10", the form of the trace.
  static std::string HexText(const std::vector<uint8_t> &bytes);

 private:
  static EFI_STATUS EFIAPI Send(UINT32 Device, VOID *Message, UINT32 Length, UINT8 HostAddress, UINT8 MeAddress);
  static EFI_STATUS EFIAPI GetStatus(UINT32 *Status);
  static EFI_STATUS EFIAPI GetMode(UINT32 *Mode);
  static MeInterfaceModel *Current(const char *what);

  Config config_;
  MeInterfaceProtocol protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<Message> messages_;
  uint64_t mode_queries_ = 0;
  uint64_t status_queries_ = 0;
};

}  // namespace hostsim

#endif
