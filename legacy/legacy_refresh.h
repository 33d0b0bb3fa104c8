// The legacy option refresh that runs after every UEFI option refresh: the
// legacy option ROMs dispatched, the candidates built from the BBS table,
// the stored legacy options reconciled with them, and the candidates no
// stored option stands for added.
//
// Boot services phase, single-threaded, at the refresh's TPL. Nothing is
// kept between calls.
#ifndef AMTBOOT_LEGACY_LEGACY_REFRESH_H
#define AMTBOOT_LEGACY_LEGACY_REFRESH_H

#include "platform/efi_types.h"

// The legacy option refresh: dispatches the legacy option ROMs (every PCI
// function whose ROM the CSM accepts is connected after each root bridge is
// connected), builds the candidates from the BBS table, reconciles the
// stored legacy options with them and adds the candidates no stored option
// stands for. Without a legacy BIOS nothing changes; a failing GetBbsInfo
// changes no stored option. Always EFI_SUCCESS: what could not be done is
// left for the next refresh (the boot manager's post-refresh routine type).
EFI_STATUS RefreshLegacyBootOptions();

#endif
