// The protocol database: handles, protocol interfaces with their open
// records, protocol notifications, the driver model's connect and
// disconnect, and the system table's configuration tables.
//
// Handles are host objects that are never reused: an EFI_HANDLE value is
// looked up among the live handles before anything is done with it, so an
// unknown or stale value is refused (EFI_INVALID_PARAMETER, and a defect)
// and never dereferenced. Handles are numbered in creation order; every
// search returns them in that order.
#ifndef AMTBOOT_HOSTSIM_CORE_PROTOCOL_DB_H
#define AMTBOOT_HOSTSIM_CORE_PROTOCOL_DB_H

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/device_path.h"
#include "platform/protocols/driver_binding.h"

namespace hostsim {

class ProtocolDb : public Component {
 public:
  explicit ProtocolDb(Platform &platform);
  ~ProtocolDb() override;

  // ---- Inspection, for tests and models ----
  std::vector<EFI_HANDLE> Handles() const;  // live handles, creation order
  bool IsHandle(EFI_HANDLE handle) const;
  // "handle 3" or "handle 3 (label)"; a stale or unknown value says so.
  std::string HandleName(EFI_HANDLE handle) const;
  // Creation number of a live or dead handle; 0 for values never handed out.
  uint64_t HandleNumber(EFI_HANDLE handle) const;
  // A short label shown with the handle's number in the trace.
  void SetHandleLabel(EFI_HANDLE handle, std::string label);
  // Null when the handle is not live or does not carry the protocol.
  void *InterfaceOf(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  bool HasProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  std::vector<EFI_GUID> ProtocolsOf(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpenRecords(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  // Handles that opened one of the controller's protocols BY_CHILD_CONTROLLER.
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE controller) const;
  // Null when no table with that GUID is installed.
  void *ConfigurationTable(const EFI_GUID &guid) const;

  // ---- The services, with their statuses (see the UEFI boot services) ----
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *protocol, UINT32 type, void *interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *old_interface, void *new_interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  // `pairs` holds GUID pointer, interface pointer, ... as the variadic
  // services receive them (without the terminating null).
  EFI_STATUS InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  EFI_STATUS Open(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                  EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS Close(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenInformation(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries,
                             UINTN *count, const void *caller);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count, const void *caller);
  EFI_STATUS RegisterNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
  EFI_STATUS LocateHandle(UINT32 type, const EFI_GUID *protocol, void *key, UINTN *buffer_size,
                          EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(UINT32 type, const EFI_GUID *protocol, void *key, UINTN *count,
                                EFI_HANDLE **buffer, const void *caller);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);
  EFI_STATUS Connect(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining, bool recursive);
  EFI_STATUS Disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table);

 private:
  struct OpenRecord {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 count;
  };
  struct Interface {
    EFI_GUID guid;
    void *pointer;
    std::vector<OpenRecord> opens;
  };
  struct Handle {
    uint64_t number;
    std::string label;
    std::vector<std::unique_ptr<Interface>> protocols;  // in order of installation
    bool live = true;
    int pins = 0;  // a multi-step service holds the handle while it works
  };
  struct Registration {
    uint64_t number;
    EFI_GUID guid;
    EFI_EVENT event;
    std::deque<EFI_HANDLE> fresh;  // handles that got the protocol since the last look
    bool live = true;
  };
  struct GuidLess {
    bool operator()(const EFI_GUID &a, const EFI_GUID &b) const;
  };

  EFI_STATUS OpenAs(const char *service, EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                    EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes);
  Handle *Find(EFI_HANDLE handle) const;
  // Looks up a handle passed to `service`; reports the defect when it is not live.
  Handle *Need(EFI_HANDLE handle, const char *service, const char *role);
  static Interface *FindInterface(Handle *h, const EFI_GUID &guid);
  Registration *FindRegistration(void *key) const;
  Handle *NewHandle();
  void FreeIfEmpty(Handle *h);
  void Notify(const EFI_GUID &guid, Handle *h);
  EFI_STATUS InstallOne(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface, bool report);
  // Removes the interface after asking the drivers that use it to let go.
  EFI_STATUS RemoveInterface(Handle *h, const EFI_GUID &guid, void *interface, bool report);
  EFI_STATUS DisconnectUsers(Handle *h, const EFI_GUID &guid);
  // The handles a search returns; `consume` takes a ByRegisterNotify result.
  EFI_STATUS Search(UINT32 type, const EFI_GUID *protocol, void *key, std::vector<EFI_HANDLE> *out,
                    const char *service);
  EFI_HANDLE NextFresh(Registration *r);
  const EFI_GUID *StableGuid(const EFI_GUID &guid);
  void PublishTables();
  EFI_STATUS ConnectOne(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                        bool recursive, std::set<EFI_HANDLE> &active);

  // A handle lives in the firmware's boot-services data (FirmwareMemory):
  // its address is the EFI_HANDLE value programs see.
  struct HandleDestroy {
    void operator()(Handle *h) const { FirmwareMemory::Destroy(h); }
  };
  std::map<const void *, std::unique_ptr<Handle, HandleDestroy>> all_;  // dead handles stay so values are never reused
  std::vector<Handle *> live_;                            // in creation order
  uint64_t next_handle_ = 1;
  std::map<const void *, std::unique_ptr<Registration>> registrations_;
  std::vector<Registration *> registration_order_;
  uint64_t next_registration_ = 1;
  std::map<EFI_GUID, std::unique_ptr<EFI_GUID>, GuidLess> guids_;  // ProtocolsPerHandle hands out these
  // The live handles carrying each protocol, in creation order.
  std::map<EFI_GUID, std::vector<Handle *>, GuidLess> by_protocol_;
  const std::vector<Handle *> &Carriers(const EFI_GUID &guid) const;
  void IndexAdd(const EFI_GUID &guid, Handle *h);
  void IndexRemove(const EFI_GUID &guid, Handle *h);
  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  // The array the system table points at: a copy of tables_ in the
  // firmware's runtime data, moved to a larger one when it is full.
  EFI_CONFIGURATION_TABLE *published_ = nullptr;
  size_t published_capacity_ = 0;
};

// A protocol and its interface, for InstallAndLabel.
struct ProtocolInterface {
  const EFI_GUID *guid;
  void *interface;
};

// A model's start-up step: installs `protocols` on *handle (null: a new
// handle), one InstallProtocolInterface each in order, and names the handle
// `label` in the trace. When one cannot be installed the rest are not tried,
// the platform reports the defect "<what> could not be installed" and the
// handle is not named. Returns whether every protocol was installed.
bool InstallAndLabel(Platform &platform, EFI_HANDLE *handle, std::initializer_list<ProtocolInterface> protocols,
                     const std::string &label, const std::string &what);
// The same for a handle the caller installed itself (with
// InstallMultipleProtocolInterfaces), whose call returned `status`.
bool LabelInstalled(Platform &platform, EFI_STATUS status, EFI_HANDLE handle, const std::string &label,
                    const std::string &what);

}  // namespace hostsim

#endif
