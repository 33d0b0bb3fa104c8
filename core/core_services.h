// The driver core's services in one include: start-up state, hand-off block
// and configuration table look-up, protocol notifications, the PCD protocol,
// the platform request predicate, status-code reports and HII package
// registration.
#ifndef AMTBOOT_CORE_CORE_SERVICES_H
#define AMTBOOT_CORE_CORE_SERVICES_H

#include "core/configuration_table.h"
#include "core/guid_compare.h"
#include "core/hii_packages.h"
#include "core/hob_lookup.h"
#include "core/pcd_access.h"
#include "core/platform_request.h"
#include "core/protocol_notify.h"
#include "core/startup_state.h"
#include "core/status_report.h"

#endif
