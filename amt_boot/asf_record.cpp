#include "amt_boot/asf_record.h"

#include "amt_boot/secure_boot.h"
#include "platform/driver_state.h"
#include "services/platform_services.h"
#include "support/status.h"

DRIVER_STATE const UINT8 *gAsfBootOptionsRecord = nullptr;

VOID AmtClearState() {
  gAsfBootOptionsRecord = nullptr;
  AmtPolicyForget();
}

VOID AmtRefresh() {
  if (!AmtPolicyPresent()) IgnoreStatus(AmtPolicyLocate());
  if (gAsfBootOptionsRecord != nullptr) return;
  // No record is loaded without a policy.
  if (!AmtPolicyPresent() && !AmtPolicyLocate()) return;
  const UINT8 *record = nullptr;
  if (EFI_ERROR(GetAsfBootOptionsRecord(&record))) return;
  gAsfBootOptionsRecord = record;
  // Once per boot, right after the first load; it may reset the machine.
  IgnoreStatus(RestoreSecureBootSettings());
}

const UINT8 *AsfBootOptionsRecordPointer() { return gAsfBootOptionsRecord; }
