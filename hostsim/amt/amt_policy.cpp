#include "hostsim/amt/amt_policy.h"

#include <string>

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/node.h"

namespace hostsim {

AmtPolicyModel::AmtPolicyModel(Platform &platform) : Component(platform) {
  // The functions have no slot parameter, so the number is fixed by the template argument. The
  // highest one, 12, is the last index that kSlots allows.
  protocol_.Query2 = &Query<2>;
  protocol_.Query4 = &Query<4>;
  protocol_.Query6 = &Query<6>;
  protocol_.Query7 = &Query<7>;
  protocol_.Query8 = &Query<8>;
  protocol_.Query9 = &Query<9>;
  protocol_.Query10 = &Query<10>;
  protocol_.Query12 = &Query<12>;
}

void AmtPolicyModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gAmtPolicyProtocolGuid, &protocol_}}, "AMT policy", "the AMT policy");
}

void AmtPolicyModel::SetAnswer(unsigned slot, bool value, EFI_STATUS status) {
  // at() throws std::out_of_range for a slot of 13 or more. Both value and status are replaced, so
  // leaving out the status resets it to EFI_SUCCESS.
  answers_.at(slot) = Answer{value, status};
}

namespace {
// What each query asks, as the trace names it.
const char *QueryName(unsigned slot) {
  switch (slot) {
    case 2: return "storage redirection";
    case 4: return "secure boot kept on for storage redirection";
    case 6: return "management application (AMT services operation 5)";
    case 7: return "wait for a key (AMT services operation 6)";
    case 8: return "hot keys and prompts withheld (AMT services operation 7)";
    case 9: return "AMT services operation 8";
    case 10: return "ConIn emptied (AMT services operation 9)";
    case 12: return "remote console";
  }
  return "unknown query";
}
}  // namespace

EFI_STATUS AmtPolicyModel::Answered(unsigned slot, BOOLEAN *answer) {
  ++queries_[slot];
  const Answer &a = answers_[slot];
  std::string text = "AMT policy query " + std::to_string(slot) + " (" + QueryName(slot) + ") -> " +
                     (a.value ? "TRUE" : "FALSE");
  if (a.status != EFI_SUCCESS) text += " (" + StatusName(a.status) + ")";
  platform_.GetTrace().Add("amt", text, {{"query", slot}, {"answer", a.value}, {"status", StatusName(a.status)}});
  if (answer == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "AMT policy query " + std::to_string(slot) + " without an answer pointer");
    return EFI_INVALID_PARAMETER;
  }
  *answer = a.value ? TRUE : FALSE;
  return a.status;
}

template <unsigned Slot>
EFI_STATUS EFIAPI AmtPolicyModel::Query(AmtPolicyProtocol *This, BOOLEAN *Answer) {
  Platform &platform = Platform::Current();
  auto *model = platform.Find<AmtPolicyModel>();
  // The null test comes first so that Protocol() is not called without a model. A rejected call is
  // not counted in Queries().
  if (model == nullptr || This != model->Protocol()) {
    platform.ReportDefect(DefectKind::InvalidArgument,
                          "AMT policy query " + std::to_string(Slot) + " with an interface that is not the policy's");
    return EFI_INVALID_PARAMETER;
  }
  return model->Answered(Slot, Answer);
}

}  // namespace hostsim
