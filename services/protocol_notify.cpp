/*
 * Creates the event first because the registration needs it, and closes it again if registration
 * fails.
 */
#include "services/protocol_notify.h"

#include "platform/firmware.h"
#include "support/status.h"

EFI_STATUS NotifyOnProtocol(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY Notify, VOID *Context, VOID **Registration) {
  EFI_EVENT event = nullptr;
  RETURN_IF_ERROR(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, Context, &event));
  // The registration key must have somewhere to go even when the caller wants none.
  VOID *local = nullptr;
  EFI_STATUS status = BS()->RegisterProtocolNotify(Protocol, event, Registration != nullptr ? Registration : &local);
  if (EFI_ERROR(status)) IgnoreStatus(BS()->CloseEvent(event));
  return status;
}
