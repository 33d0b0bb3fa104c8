// The ASF boot options record of this boot: the ME's boot request as the AMT
// policy hands it over, loaded once and kept for the rest of the boot.
//
// The record pointer goes from null to set at most once per boot; the AMT
// policy pointer that goes with it is kept by services/platform_services.
// The ASF dispatch, the redirection option choice, the USB filter and
// AmtServicesProtocol (amt/amt_services.h) read it from here.
//
// Runs at TPL_APPLICATION or TPL_CALLBACK.
#ifndef AMTBOOT_AMT_BOOT_ASF_RECORD_H
#define AMTBOOT_AMT_BOOT_ASF_RECORD_H

#include "platform/efi_types.h"

// Start-up step 1: no policy, no record.
VOID AmtClearState();

// Locates the AMT policy when none is kept; when no record is loaded yet and
// a policy is present, loads the AsfBootOptions record and, right after the
// first successful load, runs RestoreSecureBootSettings
// (amt_boot/secure_boot.h), which may reset the machine. Nothing is reported
// on failure.
VOID AmtRefresh();

// The loaded record, or null until AmtRefresh loaded it.
const UINT8 *AsfBootOptionsRecordPointer();

#endif
