/*
 * Publishes configured UTF-16 texts on the handles whose device path equals an entry's path byte
 * for byte. Start registers for new device paths and scans once; after that each notification
 * scans again, while Attach gives a text to a handle directly. Both record the handle in done_,
 * which makes later scans pass over it. The protocol interface is a raw pointer to the text, so
 * strings in entries_ and extra_ must stay in place while it is installed.
 */
#include "hostsim/device_description.h"

#include <cstring>

#include "hostsim/block_device.h"
#include "hostsim/device_path_text.h"
#include "hostsim/protocol_db.h"
#include "hostsim/text_encoding.h"
#include "platform/amt/device_description.h"
#include "platform/device_path.h"

namespace hostsim {

DeviceDescriptions::DeviceDescriptions(Platform &platform, std::vector<Entry> entries)
    : Component(platform), entries_(std::move(entries)) {}

DeviceDescriptions::~DeviceDescriptions() = default;

void DeviceDescriptions::Start() {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Notify, this, &event_)) ||
      EFI_ERROR(bs->RegisterProtocolNotify(&gEfiDevicePathProtocolGuid, event_, &registration_))) {
    platform_.ReportDefect(DefectKind::Other, "device descriptions: the device path notification could not be made");
    return;
  }
  // A first pass takes whatever the registration already reports, without waiting for a signal.
  Scan();
}

VOID EFIAPI DeviceDescriptions::Notify(EFI_EVENT, VOID *Context) { static_cast<DeviceDescriptions *>(Context)->Scan(); }

void DeviceDescriptions::Scan() {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  for (;;) {
    EFI_HANDLE handle = nullptr;
    // LocateHandle updates the size, so it is set afresh for each handle. The buffer holds one
    // handle, and the loop runs until the call returns an error.
    UINTN size = sizeof handle;
    if (EFI_ERROR(bs->LocateHandle(ByRegisterNotify, nullptr, registration_, &size, &handle))) return;
    auto *path = static_cast<const uint8_t *>(db.InterfaceOf(handle, gEfiDevicePathProtocolGuid));
    if (path == nullptr || done_.count(handle) != 0) continue;
    const size_t length = storage_path::Size(path, 0x10000);
    for (Entry &entry : entries_) {
      // A length of 0 matches nothing, not even an entry with an empty path. If two entries have
      // the same path, the first is used.
      if (length == 0 || entry.path.size() != length || std::memcmp(entry.path.data(), path, length) != 0) continue;
      EFI_HANDLE target = handle;
      if (EFI_ERROR(bs->InstallProtocolInterface(&target, &gDeviceDescriptionProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 entry.text.data()))) {
        platform_.ReportDefect(DefectKind::Other, "device descriptions: could not attach to " + db.HandleName(handle));
        break;
      }
      done_.insert(handle);
      platform_.GetTrace().Add("protocol", "device description attached to " + db.HandleName(handle),
                               {{"path", DevicePathToText(entry.path.data(), entry.path.size())}});
      break;
    }
  }
}

EFI_STATUS DeviceDescriptions::Attach(EFI_HANDLE handle, std::u16string text) {
  // Each string has its own allocation, so its characters stay put when the vector grows; a short
  // string stored directly in the vector would move.
  extra_.push_back(std::make_unique<std::u16string>(std::move(text)));
  EFI_HANDLE target = handle;
  EFI_STATUS status = platform_.BootServices()->InstallProtocolInterface(
      &target, &gDeviceDescriptionProtocolGuid, EFI_NATIVE_INTERFACE, extra_.back()->data());
  if (!EFI_ERROR(status)) done_.insert(handle);
  return status;
}

void ConfigureDeviceDescriptions(const Node &n, Platform *p, const BuildContext &) {
  std::vector<DeviceDescriptions::Entry> entries;
  for (const Node &e : n.Items()) {
    e.OnlyKeys({"path", "text"});
    auto text = Utf8ToUtf16(e.At("text").String());
    if (!text) e.At("text").Fail("the text is not UTF-8");
    entries.push_back({e.At("path").DevicePath(), *text});
  }
  // The entries are parsed in full before this, so mistakes are found without a platform too.
  if (p) p->Add<DeviceDescriptions>(std::move(entries));
}

}  // namespace hostsim
