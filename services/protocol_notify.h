// Notification on the installation of a protocol.
#ifndef AMTBOOT_SERVICES_PROTOCOL_NOTIFY_H
#define AMTBOOT_SERVICES_PROTOCOL_NOTIFY_H

#include "platform/efi_system_table.h"

// Creates an EVT_NOTIFY_SIGNAL event at TPL_CALLBACK with Notify and Context
// and registers it for installations of Protocol. The event is not signalled
// here: Notify first runs when a matching protocol is installed. The
// registration key goes to *Registration (optional). The event stays for the
// life of the boot.
// Returns the status of CreateEvent when it fails (nothing registered),
// otherwise that of RegisterProtocolNotify; when the registration fails the
// event is closed again.
[[nodiscard]] EFI_STATUS NotifyOnProtocol(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                          VOID **Registration);

#endif
