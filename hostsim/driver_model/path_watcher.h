// Shared by the platform components that attach a protocol to the device
// handle whose Device Path equals a configured one: the notification on
// Device Path installs, and the scan of the handles it reports.
#ifndef AMTBOOT_HOSTSIM_DRIVER_MODEL_PATH_WATCHER_H
#define AMTBOOT_HOSTSIM_DRIVER_MODEL_PATH_WATCHER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"

namespace hostsim {

// Creates a signal event calling `notify` with `context` and registers it for
// Device Path protocol installs. On failure reports a defect
// "<who>: the device path notification could not be made" and returns false.
bool WatchDevicePaths(Platform &platform, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event,
                      VOID **registration, const std::string &who);

// The names an attachment is reported under: `who` begins a defect
// ("<who>: could not attach to <handle>"), `what` the trace entry
// ("<what> attached to <handle>").
struct PathAttachNames {
  std::string who;
  std::string what;
};

// Takes every handle the registration reports, once per handle (`done`), and
// installs `protocol` on it for the first of `count` entries whose path
// (`path_of`) equals the handle's device path; `interface_of` is asked for
// the interface just before it is installed.
void AttachByDevicePath(Platform &platform, VOID *registration, std::set<EFI_HANDLE> &done, size_t count,
                        const std::function<const std::vector<uint8_t> &(size_t)> &path_of, const EFI_GUID *protocol,
                        const std::function<VOID *(size_t)> &interface_of, const PathAttachNames &names);

// The same for a list of entries that each have a `path` member.
template <class Entry, class InterfaceOf>
void AttachByDevicePath(Platform &platform, VOID *registration, std::set<EFI_HANDLE> &done,
                        std::vector<Entry> &entries, const EFI_GUID *protocol, InterfaceOf interface_of,
                        const PathAttachNames &names) {
  AttachByDevicePath(
      platform, registration, done, entries.size(),
      [&entries](size_t i) -> const std::vector<uint8_t> & { return entries[i].path; }, protocol,
      [&entries, &interface_of](size_t i) -> VOID * { return interface_of(entries[i]); }, names);
}

}  // namespace hostsim

#endif  // AMTBOOT_HOSTSIM_DRIVER_MODEL_PATH_WATCHER_H
