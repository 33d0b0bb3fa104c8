// The driver's services in one include: start-up state, hand-off block and
// configuration table look-up, protocol notifications, the PCD protocol, the
// platform request predicate and status-code reports. (HII package
// registration, a start-up step, is boot_manager/hii_packages.h.)
#ifndef AMTBOOT_SERVICES_CORE_SERVICES_H
#define AMTBOOT_SERVICES_CORE_SERVICES_H

#include "services/configuration_table.h"
#include "services/guid_compare.h"
#include "services/hob_lookup.h"
#include "services/pcd_access.h"
#include "services/platform_request.h"
#include "services/protocol_notify.h"
#include "services/startup_state.h"
#include "services/status_report.h"

#endif
