/*
 * Attaches a protocol to device handles as they appear. WatchDevicePaths arranges the notification
 * and yields the registration key; AttachByDevicePath, given that key, drains the newly reported
 * handles and compares their device paths with the configured ones.
 */
#include "hostsim/driver_model/path_watcher.h"

#include <cstring>

#include "hostsim/core/path_bytes.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/protocol_db.h"
#include "platform/device_path.h"

namespace hostsim {

bool WatchDevicePaths(Platform &platform, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event,
                      VOID **registration, const std::string &who) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  // The order matters: the registration needs the event that the first call creates.
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, context, event)) ||
      EFI_ERROR(bs->RegisterProtocolNotify(&gEfiDevicePathProtocolGuid, *event, registration))) {
    platform.ReportDefect(DefectKind::Other, who + ": the device path notification could not be made");
    return false;
  }
  return true;
}

void AttachByDevicePath(Platform &platform, VOID *registration, std::set<EFI_HANDLE> &done, size_t count,
                        const std::function<const std::vector<uint8_t> &(size_t)> &path_of, const EFI_GUID *protocol,
                        const std::function<VOID *(size_t)> &interface_of, const PathAttachNames &names) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  ProtocolDb &db = platform.Get<ProtocolDb>();
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof handle;
    // A buffer of one handle takes the next unreported handle per call; the error once none is
    // left ends the loop.
    if (EFI_ERROR(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &handle))) return;
    auto *path = static_cast<const uint8_t *>(db.InterfaceOf(handle, gEfiDevicePathProtocolGuid));
    if (path == nullptr || done.count(handle) != 0) continue;
    const size_t length = path_bytes::Size(path, 0x10000);
    for (size_t i = 0; i < count; ++i) {
      const std::vector<uint8_t> &wanted = path_of(i);
      // Whole paths are compared byte for byte, so a mere prefix does not match, and length 0
      // matches nothing.
      if (length == 0 || wanted.size() != length || std::memcmp(wanted.data(), path, length) != 0) continue;
      EFI_HANDLE target = handle;
      if (EFI_ERROR(bs->InstallProtocolInterface(&target, protocol, EFI_NATIVE_INTERFACE, interface_of(i)))) {
        platform.ReportDefect(DefectKind::Other, names.who + ": could not attach to " + db.HandleName(handle));
        break;
      }
      // Recorded only after success, so a handle whose install failed can be tried again if it is
      // reported again.
      done.insert(handle);
      platform.GetTrace().Add("protocol", names.what + " attached to " + db.HandleName(handle),
                              {{"path", DevicePathToText(wanted.data(), wanted.size())}});
      break;
    }
  }
}

}  // namespace hostsim
