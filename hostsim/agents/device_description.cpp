/*
 * Attaches description texts to device handles, either by matching configured paths or directly
 * through Attach. Start sets up a watch and scans once; the notification runs the same scan again
 * for handles that come later. Both ways record handles in done_, and the published interface is
 * the text's own buffer, so the texts must outlive the protocol.
 */
#include "hostsim/agents/device_description.h"

#include "hostsim/driver_model/path_watcher.h"
#include "hostsim/text/text_encoding.h"
#include "platform/amt/device_description.h"

namespace hostsim {

DeviceDescriptions::DeviceDescriptions(Platform &platform, std::vector<Entry> entries)
    : Component(platform), entries_(std::move(entries)) {}

DeviceDescriptions::~DeviceDescriptions() = default;

void DeviceDescriptions::Start() {
  if (WatchDevicePaths(platform_, &Notify, this, &event_, &registration_, "device descriptions")) Scan();
}

VOID EFIAPI DeviceDescriptions::Notify(EFI_EVENT, VOID *Context) { static_cast<DeviceDescriptions *>(Context)->Scan(); }

void DeviceDescriptions::Scan() {
  // The interface points into entries_, so that vector must not be changed once a scan has run.
  AttachByDevicePath(
      platform_, registration_, done_, entries_, &gDeviceDescriptionProtocolGuid,
      [](Entry &entry) -> VOID * { return entry.text.data(); }, {"device descriptions", "device description"});
}

EFI_STATUS DeviceDescriptions::Attach(EFI_HANDLE handle, std::u16string text) {
  // Each string is allocated on its own, so its characters keep their address when extra_ grows. A
  // short string stored in the vector itself would move.
  extra_.push_back(std::make_unique<std::u16string>(std::move(text)));
  EFI_HANDLE target = handle;
  EFI_STATUS status = platform_.BootServices()->InstallProtocolInterface(
      &target, &gDeviceDescriptionProtocolGuid, EFI_NATIVE_INTERFACE, extra_.back()->data());
  // Marked after success alone, in the set that Scan also uses.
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
  if (p) p->Add<DeviceDescriptions>(std::move(entries));
}

}  // namespace hostsim
