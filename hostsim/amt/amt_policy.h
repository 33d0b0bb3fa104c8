// The platform's AMT policy: AmtPolicyProtocol with one Boolean answer (and
// the status to return with it) per query slot. Slots without an answer say
// FALSE with EFI_SUCCESS. Answers may change during the boot (SetAnswer, or
// a scheduled change from a scenario).
//
// Trace: category "amt", one line per query: "AMT policy query 2 -> TRUE".
#ifndef AMTBOOT_HOSTSIM_AMT_AMT_POLICY_H
#define AMTBOOT_HOSTSIM_AMT_AMT_POLICY_H

#include <array>
#include <cstdint>

#include "hostsim/core/platform.h"
#include "platform/amt/amt_policy.h"

namespace hostsim {

class AmtPolicyModel : public Component {
 public:
  static constexpr unsigned kSlots = 13;
  struct Answer {
    bool value = false;
    EFI_STATUS status = EFI_SUCCESS;
  };

  explicit AmtPolicyModel(Platform &platform);
  // Installs the protocol on a new handle.
  void Start() override;

  void SetAnswer(unsigned slot, bool value, EFI_STATUS status = EFI_SUCCESS);
  Answer GetAnswer(unsigned slot) const { return answers_.at(slot); }
  // Queries of a slot so far.
  uint64_t Queries(unsigned slot) const { return queries_.at(slot); }
  EFI_HANDLE Handle() const { return handle_; }
  AmtPolicyProtocol *Protocol() { return &protocol_; }

 private:
  template <unsigned Slot>
  static EFI_STATUS EFIAPI Query(AmtPolicyProtocol *This, BOOLEAN *Answer);
  EFI_STATUS Answered(unsigned slot, BOOLEAN *answer);

  AmtPolicyProtocol protocol_{};
  std::array<Answer, kSlots> answers_{};
  std::array<uint64_t, kSlots> queries_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace hostsim

#endif
