#include "hostsim/core/protocol_db.h"

#include <algorithm>
#include <cstring>

#include "hostsim/core/events.h"
#include "hostsim/core/service_rules.h"
#include "hostsim/text/guid_names.h"
#include "hostsim/core/pool.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

namespace {

// Short names for the open modes that tie a driver or child to a handle or keep others out. OpenAs
// compares the whole attribute value, so kByDriver | kExclusive is a mode of its own there, while
// the searches through open records test single bits and find that mode under either name.
constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
constexpr UINT32 kByChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
// Longest device path the platform walks; a longer one is taken as malformed.
constexpr size_t kMaxPathBytes = 1u << 20;

// What an address is, as the trace says it: the pool's name for its block,
// an image RVA, never a host address (those differ from run to run).
std::string Ptr(const void *p) {
  Platform *platform = Platform::CurrentOrNull();
  Pool *pool = platform != nullptr ? platform->Find<Pool>() : nullptr;
  return pool != nullptr ? pool->DescribeAddress(p) : std::string(p == nullptr ? "null" : "memory outside the pool");
}

// " at pool#12" for an interface or table in a block of the pool or in an
// image, nothing for one in the platform's own memory.
std::string At(const void *p) {
  std::string where = Ptr(p);
  return where == "null" || where == "memory outside the pool" ? std::string() : " at " + where;
}

// How far a device path may be walked. A path carries no size of its own;
// when it lies in a pool block the walk stops at the block's end (a path
// running past it is malformed), otherwise at a generous limit.
size_t PathLimit(const void *path) {
  // The path need not start the pool block: what counts is the bytes left from the path to the
  // block's end. With no current platform, no pool or a path outside live blocks, the fixed limit
  // applies.
  size_t available = 0;
  if (Platform *p = Platform::CurrentOrNull()) {
    if (Pool *pool = p->Find<Pool>(); pool != nullptr && pool->BytesAvailableAt(path, &available)) return available;
  }
  return kMaxPathBytes;
}

// Bytes before the first end node (of either kind); false for a malformed
// path (a node shorter than its header, or no end within the limit).
bool PathBytesBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL *path, size_t *bytes, std::vector<size_t> *boundaries) {
  // The offset where each node starts goes into `boundaries`, the end node's included, so the list
  // is ascending. Nodes of 12 and 6 bytes and an end node give the boundaries 0, 12, 18 and 18 in
  // `bytes`. Since an end-of-instance node stops the walk too, only the first instance of a
  // multi-instance path is measured.
  const size_t limit = PathLimit(path);
  size_t offset = 0;
  const auto *base = reinterpret_cast<const UINT8 *>(path);
  for (;;) {
    // The header has to lie inside the limit before the node's type or length may be read.
    if (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > limit) return false;
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(base + offset);
    if (boundaries) boundaries->push_back(offset);
    if (IsDevicePathEndType(node)) {
      *bytes = offset;
      return true;
    }
    UINT16 length = DevicePathNodeLength(node);
    // A length below the header size, zero above all, would keep the walk on the same node or drop
    // it into the middle of one. The second test refuses a node that reaches past the limit.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + length > limit) return false;
    offset += length;
  }
}

// Whole size of a path including its final end node; 0 when malformed.
size_t PathTotalSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // Unlike PathBytesBeforeEnd, this walks over end-of-instance nodes and stops behind the node
  // that ends the entire path. Nodes of 12 and 6 bytes and a 4-byte end node give 22. No
  // well-formed path has size 0, so 0 can stand for malformed.
  const size_t limit = PathLimit(path);
  size_t offset = 0;
  const auto *base = reinterpret_cast<const UINT8 *>(path);
  for (;;) {
    if (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > limit) return 0;
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(base + offset);
    UINT16 length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + length > limit) return 0;
    offset += length;
    // Tested after the offset has moved on, so that the end node's own bytes are part of the
    // result.
    if (IsDevicePathEnd(node)) return offset;
  }
}

// Joins the names of the set bits with "|": 0x30 gives "BY_DRIVER|EXCLUSIVE". Bits without a name
// are left out beside named ones; a value with no named bit at all is written in hexadecimal.
std::string AttributesText(UINT32 a) {
  std::string text;
  auto add = [&text](const char *part) { text += text.empty() ? part : std::string("|") + part; };
  if (a & EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL) add("BY_HANDLE_PROTOCOL");
  if (a & EFI_OPEN_PROTOCOL_GET_PROTOCOL) add("GET_PROTOCOL");
  if (a & EFI_OPEN_PROTOCOL_TEST_PROTOCOL) add("TEST_PROTOCOL");
  if (a & kByChild) add("BY_CHILD_CONTROLLER");
  if (a & kByDriver) add("BY_DRIVER");
  if (a & kExclusive) add("EXCLUSIVE");
  return text.empty() ? HexLower(a) : text;
}

// An EFIAPI service gets no context pointer from its caller, so the database is found through the
// current platform. These services therefore need a platform that is current and holds a
// ProtocolDb.
ProtocolDb &TheDb() { return Platform::Current().Get<ProtocolDb>(); }

// A search of the database by protocol, as the caller made it: the GUID and
// the answer (the verbose "protocol-lookup" events).
EFI_STATUS TraceLookup(const char *service, const EFI_GUID *protocol, EFI_STATUS status) {
  Trace &trace = Platform::Current().GetTrace();
  if (protocol != nullptr && trace.Records("protocol-lookup")) {
    trace.Add("protocol-lookup", std::string(service) + " " + GuidName(*protocol) + " -> " + EfiStatusText(status),
              {{"op", service}, {"guid", GuidToText(*protocol)}, {"status", EfiStatusText(status)}});
  }
  return status;
}

// ---- EFIAPI services ----

EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::InstallProtocolInterface);
  return TheDb().Install(Handle, Protocol, RawEnum(InterfaceType), Interface);
}

EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                                    VOID *NewInterface) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::ReinstallProtocolInterface);
  return TheDb().Reinstall(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::UninstallProtocolInterface);
  return TheDb().Uninstall(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::HandleProtocol);
  return TraceLookup("HandleProtocol", Protocol, TheDb().HandleProtocol(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::RegisterProtocolNotify);
  return TheDb().RegisterNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::LocateHandle);
  return TraceLookup("LocateHandle", Protocol,
                     TheDb().LocateHandle(RawEnum(SearchType), Protocol, SearchKey, BufferSize, Buffer));
}

EFI_STATUS EFIAPI LocateDevicePathService(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                          EFI_HANDLE *Device) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::LocateDevicePath);
  return TraceLookup("LocateDevicePath", Protocol, TheDb().LocateDevicePath(Protocol, DevicePath, Device));
}

EFI_STATUS EFIAPI InstallConfigurationTableService(const EFI_GUID *Guid, VOID *Table) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::InstallConfigurationTable);
  return TheDb().InstallConfigurationTable(Guid, Table);
}

EFI_STATUS EFIAPI ConnectControllerService(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::ConnectController);
  return TheDb().Connect(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive != 0);
}

EFI_STATUS EFIAPI DisconnectControllerService(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                              EFI_HANDLE ChildHandle) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::DisconnectController);
  return TheDb().Disconnect(ControllerHandle, DriverImageHandle, ChildHandle);
}

EFI_STATUS EFIAPI OpenProtocolService(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                      EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::OpenProtocol);
  return TraceLookup("OpenProtocol", Protocol,
                     TheDb().Open(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes));
}

EFI_STATUS EFIAPI CloseProtocolService(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                       EFI_HANDLE ControllerHandle) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::CloseProtocol);
  return TheDb().Close(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI OpenProtocolInformationService(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                 UINTN *EntryCount) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::OpenProtocolInformation);
  return TheDb().OpenInformation(Handle, Protocol, EntryBuffer, EntryCount, __builtin_return_address(0));
}

EFI_STATUS EFIAPI ProtocolsPerHandleService(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                            UINTN *ProtocolBufferCount) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::ProtocolsPerHandle);
  return TheDb().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount, __builtin_return_address(0));
}

EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                            VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::LocateHandleBuffer);
  return TraceLookup("LocateHandleBuffer", Protocol,
                     TheDb().LocateHandleBuffer(RawEnum(SearchType), Protocol, SearchKey, NoHandles, Buffer,
                                                __builtin_return_address(0)));
}

EFI_STATUS EFIAPI LocateProtocolService(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::LocateProtocol);
  return TraceLookup("LocateProtocol", Protocol, TheDb().LocateProtocol(Protocol, Registration, Interface));
}

// The variadic lists are read up to the terminating null GUID pointer, as
// firmware reads them; a caller that forgets the terminator reads garbage on
// real hardware too, so past this many pairs the list is taken as broken.
constexpr size_t kMaxPairs = 64;

// The GUID and interface pairs of a variadic list, up to its NULL. A list
// with no NULL within kMaxPairs pairs is a defect: the rest of it would be
// whatever lies on the caller's stack.
bool ReadPairs(__builtin_ms_va_list &args, const char *service,
               std::vector<std::pair<const EFI_GUID *, void *>> *pairs) {
  // The terminator is looked for before the count is checked, so a list of exactly 64 pairs
  // followed by NULL passes and a 65th GUID is the defect. The interface is read only after a
  // non-null GUID, because nothing has to follow the terminator. A null interface is an ordinary
  // value and does not end the list.
  for (;;) {
    auto *guid = __builtin_va_arg(args, const EFI_GUID *);
    if (guid == nullptr) return true;
    if (pairs->size() == kMaxPairs) {
      Platform::Current().ReportDefect(DefectKind::InvalidArgument,
                                       std::string(service) + " list without a terminating NULL");
      return false;
    }
    void *interface = __builtin_va_arg(args, void *);
    pairs->emplace_back(guid, interface);
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesService(EFI_HANDLE *Handle, ...) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::InstallMultipleProtocolInterfaces);
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadPairs(args, "InstallMultipleProtocolInterfaces", &pairs);
  __builtin_ms_va_end(args);
  return terminated ? TheDb().InstallMultiple(Handle, pairs) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesService(EFI_HANDLE Handle, ...) {
  ServiceCallerScope caller(__builtin_return_address(0));
  CheckServiceCall(Service::UninstallMultipleProtocolInterfaces);
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadPairs(args, "UninstallMultipleProtocolInterfaces", &pairs);
  __builtin_ms_va_end(args);
  return terminated ? TheDb().UninstallMultiple(Handle, pairs) : EFI_INVALID_PARAMETER;
}

}  // namespace

// Compares the raw bytes, which gives the maps keyed by GUID a strict order. It is not the order
// of the GUIDs' text form, since the leading fields are stored little-endian.
bool ProtocolDb::GuidLess::operator()(const EFI_GUID &a, const EFI_GUID &b) const {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0;
}

ProtocolDb::ProtocolDb(Platform &platform) : Component(platform) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  bs->InstallProtocolInterface = &InstallProtocolInterfaceService;
  bs->ReinstallProtocolInterface = &ReinstallProtocolInterfaceService;
  bs->UninstallProtocolInterface = &UninstallProtocolInterfaceService;
  bs->HandleProtocol = &HandleProtocolService;
  bs->RegisterProtocolNotify = &RegisterProtocolNotifyService;
  bs->LocateHandle = &LocateHandleService;
  bs->LocateDevicePath = &LocateDevicePathService;
  bs->InstallConfigurationTable = &InstallConfigurationTableService;
  bs->ConnectController = &ConnectControllerService;
  bs->DisconnectController = &DisconnectControllerService;
  bs->OpenProtocol = &OpenProtocolService;
  bs->CloseProtocol = &CloseProtocolService;
  bs->OpenProtocolInformation = &OpenProtocolInformationService;
  bs->ProtocolsPerHandle = &ProtocolsPerHandleService;
  bs->LocateHandleBuffer = &LocateHandleBufferService;
  bs->LocateProtocol = &LocateProtocolService;
  bs->InstallMultipleProtocolInterfaces = &InstallMultipleProtocolInterfacesService;
  bs->UninstallMultipleProtocolInterfaces = &UninstallMultipleProtocolInterfacesService;
  if (Events *events = platform.Find<Events>()) {
    events->OnEventClosed([this](EFI_EVENT event) {
      for (auto &[key, r] : registrations_) {
        (void)key;
        if (r->event == event) r->live = false;
      }
    });
  }
}

ProtocolDb::~ProtocolDb() = default;

// ---- Lookup helpers ----

ProtocolDb::Handle *ProtocolDb::Find(EFI_HANDLE handle) const {
  auto it = all_.find(handle);
  return it == all_.end() || !it->second->live ? nullptr : it->second.get();
}

// Find for arguments that have to be live handles: a miss is reported under the service's name and
// the argument's role. Null is an invalid argument and anything else an invalid handle, whose name
// in the message tells a freed handle from one that was unknown all along. Callers turn the null
// result into EFI_INVALID_PARAMETER.
ProtocolDb::Handle *ProtocolDb::Need(EFI_HANDLE handle, const char *service, const char *role) {
  Handle *h = Find(handle);
  if (h != nullptr) return h;
  if (handle == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string(service) + " with a null " + role);
  } else {
    platform_.ReportDefect(DefectKind::InvalidHandle, std::string(service) + ": " + role + " " + HandleName(handle) +
                                                          " is not a live handle");
  }
  return nullptr;
}

// A handle carries at most one interface per GUID, which InstallOne enforces, so the first match
// is the only one. The pointer is good until that interface is removed; code that calls a driver
// in between has to look it up again.
ProtocolDb::Interface *ProtocolDb::FindInterface(Handle *h, const EFI_GUID &guid) {
  for (auto &i : h->protocols) {
    if (GuidEqual(i->guid, guid)) return i.get();
  }
  return nullptr;
}

ProtocolDb::Registration *ProtocolDb::FindRegistration(void *key) const {
  auto it = registrations_.find(key);
  return it == registrations_.end() || !it->second->live ? nullptr : it->second.get();
}

ProtocolDb::Handle *ProtocolDb::NewHandle() {
  std::unique_ptr<Handle, HandleDestroy> owned(
      platform_.GetFirmwareMemory().Make<Handle>(FirmwareMemory::Range::BootServicesData));
  Handle *h = owned.get();
  h->number = next_handle_++;
  all_[h] = std::move(owned);
  live_.push_back(h);  // numbers grow, so the vector stays in creation order
  return h;
}

// A handle lives as long as it carries a protocol. `pins` counts the operations still working on
// it: while it is above zero an empty handle stays live, so a driver's Stop that removes the last
// protocol cannot retire the handle under its caller. The record itself stays in all_, so
// HandleName can still describe the handle and pointers to it stay readable.
void ProtocolDb::FreeIfEmpty(Handle *h) {
  if (!h->live || !h->protocols.empty() || h->pins != 0) return;
  h->live = false;
  live_.erase(std::find(live_.begin(), live_.end(), h));
  if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol", HandleName(h) + " freed: its last protocol is gone", {{"handle", h->number}});
}

// Returns the index's own list, not a copy. A loop over it must not install or remove this
// protocol, nor call a driver that might; HandlesWith gives a copy for such cases.
const std::vector<ProtocolDb::Handle *> &ProtocolDb::Carriers(const EFI_GUID &guid) const {
  static const std::vector<Handle *> kNone;
  auto it = by_protocol_.find(guid);
  return it == by_protocol_.end() ? kNone : it->second;
}

// Keeps the list sorted by handle number even when an old handle gains the protocol late: adding
// handle 7 to 2, 5, 9 gives 2, 5, 7, 9. The searches report handles in this order, and
// LocateProtocol takes the first.
void ProtocolDb::IndexAdd(const EFI_GUID &guid, Handle *h) {
  std::vector<Handle *> &list = by_protocol_[guid];
  auto at = std::lower_bound(list.begin(), list.end(), h,
                             [](const Handle *a, const Handle *b) { return a->number < b->number; });
  list.insert(at, h);
}

// The list stays in the map when its last handle goes, so Carriers may return an empty list for a
// GUID that was once installed.
void ProtocolDb::IndexRemove(const EFI_GUID &guid, Handle *h) {
  auto it = by_protocol_.find(guid);
  if (it == by_protocol_.end()) return;
  auto &list = it->second;
  list.erase(std::remove(list.begin(), list.end(), h), list.end());
}

// ProtocolsPerHandle gives callers pointers to GUIDs, which must not dangle when the interface is
// uninstalled. Each GUID therefore gets one heap copy on first use, and later calls return the
// same address.
const EFI_GUID *ProtocolDb::StableGuid(const EFI_GUID &guid) {
  auto it = guids_.find(guid);
  if (it == guids_.end()) it = guids_.emplace(guid, std::make_unique<EFI_GUID>(guid)).first;
  return it->second.get();
}

// ---- Inspection ----

std::vector<EFI_HANDLE> ProtocolDb::Handles() const {
  return std::vector<EFI_HANDLE>(live_.begin(), live_.end());
}

bool ProtocolDb::IsHandle(EFI_HANDLE handle) const { return Find(handle) != nullptr; }

// Works for freed handles too, so traces can name them; 0 means the value was not made by this
// database.
uint64_t ProtocolDb::HandleNumber(EFI_HANDLE handle) const {
  auto it = all_.find(handle);
  return it == all_.end() ? 0 : it->second->number;
}

std::string ProtocolDb::HandleName(EFI_HANDLE handle) const {
  if (handle == nullptr) return "NULL";
  auto it = all_.find(handle);
  if (it == all_.end()) return "unknown handle (" + Ptr(handle) + ")";
  const Handle &h = *it->second;
  std::string name = "handle " + std::to_string(h.number);
  if (!h.label.empty()) name += " (" + h.label + ")";
  if (!h.live) name += " [freed]";
  return name;
}

// A label for a value that is not a live handle is dropped silently. One set earlier stays on the
// record after the handle is freed.
void ProtocolDb::SetHandleLabel(EFI_HANDLE handle, std::string label) {
  if (Handle *h = Find(handle)) h->label = std::move(label);
}

// Null is ambiguous: the handle is not live, it lacks the protocol, or it carries it with a null
// interface, which Install accepts. HasProtocol tells the last case from the others.
void *ProtocolDb::InterfaceOf(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  Handle *h = Find(handle);
  if (h == nullptr) return nullptr;
  Interface *i = FindInterface(h, protocol);
  return i ? i->pointer : nullptr;
}

bool ProtocolDb::HasProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  Handle *h = Find(handle);
  return h != nullptr && FindInterface(h, protocol) != nullptr;
}

std::vector<EFI_GUID> ProtocolDb::ProtocolsOf(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (Handle *h = Find(handle)) {
    for (auto &i : h->protocols) out.push_back(i->guid);
  }
  return out;
}

std::vector<EFI_HANDLE> ProtocolDb::HandlesWith(const EFI_GUID &protocol) const {
  const std::vector<Handle *> &carriers = Carriers(protocol);
  return std::vector<EFI_HANDLE>(carriers.begin(), carriers.end());
}

// Copies the records, so the result stays as it was when drivers open or close the protocol later.
// A dead handle, a missing protocol and a protocol nobody has open all give an empty list.
std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> ProtocolDb::OpenRecords(EFI_HANDLE handle,
                                                                        const EFI_GUID &protocol) const {
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out;
  Handle *h = Find(handle);
  Interface *i = h ? FindInterface(h, protocol) : nullptr;
  if (i == nullptr) return out;
  for (const OpenRecord &r : i->opens) out.push_back({r.agent, r.controller, r.attributes, r.count});
  return out;
}

// In a BY_CHILD_CONTROLLER record the `controller` field names the child, and the record hangs on
// the parent's interface. A child that opened two of the parent's protocols has two records but is
// listed once.
std::vector<EFI_HANDLE> ProtocolDb::ChildrenOf(EFI_HANDLE controller) const {
  std::vector<EFI_HANDLE> out;
  Handle *h = Find(controller);
  if (h == nullptr) return out;
  for (auto &i : h->protocols) {
    for (const OpenRecord &r : i->opens) {
      if ((r.attributes & kByChild) && std::find(out.begin(), out.end(), r.controller) == out.end()) {
        out.push_back(r.controller);
      }
    }
  }
  return out;
}

void *ProtocolDb::ConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &t : tables_) {
    if (GuidEqual(t.VendorGuid, guid)) return t.VendorTable;
  }
  return nullptr;
}

// ---- Install / uninstall ----

void ProtocolDb::Notify(const EFI_GUID &guid, Handle *h) {
  Events *events = platform_.Find<Events>();
  for (Registration *r : registration_order_) {
    if (!r->live || !GuidEqual(r->guid, guid)) continue;
    // A handle not looked at yet moves to the back rather than coming twice.
    r->fresh.erase(std::remove(r->fresh.begin(), r->fresh.end(), static_cast<EFI_HANDLE>(h)), r->fresh.end());
    r->fresh.push_back(h);
    if (events) events->Signal(r->event);
  }
}

EFI_STATUS ProtocolDb::InstallOne(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface, bool report) {
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = Need(*handle, "InstallProtocolInterface", "handle");
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (FindInterface(h, guid) != nullptr) {
      if (report) {
        platform_.ReportDefect(DefectKind::ProtocolMisuse, "InstallProtocolInterface of " + GuidName(guid) +
                                                               " on " + HandleName(h) + ", which already carries it");
      }
      return EFI_INVALID_PARAMETER;
    }
  } else {
    h = NewHandle();
  }
  auto entry = std::make_unique<Interface>();
  entry->guid = guid;
  entry->pointer = interface;
  h->protocols.push_back(std::move(entry));
  IndexAdd(guid, h);
  *handle = h;
  if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol", "InstallProtocol " + GuidName(guid) + At(interface) + " -> " + HandleName(h),
                           {{"op", "install"}, {"guid", GuidToText(guid)}, {"handle", h->number}});
  Notify(guid, h);
  return EFI_SUCCESS;
}

// A null interface is accepted, since a protocol may be a mere marker; a null handle pointer, a
// null GUID or another interface type is a defect.
EFI_STATUS ProtocolDb::Install(EFI_HANDLE *handle, const EFI_GUID *protocol, UINT32 type,
                               void *interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           "InstallProtocolInterface with a null handle pointer, null GUID or non-native interface");
    return EFI_INVALID_PARAMETER;
  }
  // Holds the level at TPL_NOTIFY until the function returns, so notify functions at or below it
  // wait until the installation is complete.
  Events::InternalRaise raise(platform_.Get<Events>(), TPL_NOTIFY);
  return InstallOne(handle, *protocol, interface, true);
}

// Frees an interface of its users before it is removed or replaced. Each BY_DRIVER holder is
// stopped through Disconnect, then the records of plain opens are dropped, as their holders have
// nothing to stop. Whatever is left, such as a BY_CHILD_CONTROLLER or a pure EXCLUSIVE open,
// refuses the removal with EFI_ACCESS_DENIED. Callers pin the handle, because Disconnect would
// otherwise free it once it is empty.
EFI_STATUS ProtocolDb::DisconnectUsers(Handle *h, const EFI_GUID &guid) {
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    // Looked up anew on every pass: Disconnect runs driver code that may remove the interface or
    // change its records, so no pointer or iterator from the pass before is usable.
    Interface *i = FindInterface(h, guid);
    if (i == nullptr) return EFI_SUCCESS;  // a Stop took it away itself
    auto it = std::find_if(i->opens.begin(), i->opens.end(), [](const OpenRecord &r) { return r.attributes & kByDriver; });
    if (it == i->opens.end()) break;
    // Copied out because the record it sits in is normally gone after Disconnect.
    const EFI_HANDLE agent = it->agent;
    status = Disconnect(h, agent, nullptr);
    if (EFI_ERROR(status)) break;
    i = FindInterface(h, guid);
    // A driver may report success and still keep its open. Without this test the loop would find
    // the same record again and stop the same driver for ever.
    if (i != nullptr && std::any_of(i->opens.begin(), i->opens.end(), [agent](const OpenRecord &r) {
          return r.agent == agent && (r.attributes & kByDriver);
        })) {
      platform_.ReportDefect(DefectKind::ProtocolMisuse, "the driver on " + HandleName(agent) + " stopped " +
                                                             HandleName(h) + " but kept " + GuidName(guid) +
                                                             " open BY_DRIVER");
      status = EFI_ACCESS_DENIED;
      break;
    }
  }
  Interface *i = FindInterface(h, guid);
  if (i == nullptr) return EFI_SUCCESS;
  if (!EFI_ERROR(status)) {
    constexpr UINT32 kPlain =
        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    i->opens.erase(std::remove_if(i->opens.begin(), i->opens.end(),
                                  [](const OpenRecord &r) { return (r.attributes & kPlain) != 0; }),
                   i->opens.end());
  }
  if (EFI_ERROR(status) || !i->opens.empty()) {
    // Put back what was taken apart before refusing.
    std::set<EFI_HANDLE> active;
    // The pin keeps the handle live while drivers start on it again. The result of the reconnect
    // is ignored: the removal is refused either way.
    h->pins++;
    ConnectOne(h, nullptr, nullptr, true, active);
    h->pins--;
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::RemoveInterface(Handle *h, const EFI_GUID &guid, void *interface, bool report) {
  Interface *i = FindInterface(h, guid);
  if (i == nullptr || i->pointer != interface) return EFI_NOT_FOUND;
  h->pins++;
  EFI_STATUS status = DisconnectUsers(h, guid);
  h->pins--;
  if (EFI_ERROR(status)) {
    if (report) {
      platform_.ReportDefect(DefectKind::ProtocolMisuse, "UninstallProtocolInterface of " + GuidName(guid) + " on " +
                                                             HandleName(h) + " while it is still open");
    }
    return status;
  }
  i = FindInterface(h, guid);
  if (i == nullptr) return EFI_SUCCESS;
  IndexRemove(guid, h);
  h->protocols.erase(std::find_if(h->protocols.begin(), h->protocols.end(),
                                  [i](const std::unique_ptr<Interface> &p) { return p.get() == i; }));
  if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol", "UninstallProtocol " + GuidName(guid) + At(interface) + " from " + HandleName(h),
                           {{"op", "uninstall"}, {"guid", GuidToText(guid)}, {"handle", h->number}});
  FreeIfEmpty(h);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::Uninstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  if (protocol == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "UninstallProtocolInterface with a null GUID");
    return EFI_INVALID_PARAMETER;
  }
  Handle *h = Need(handle, "UninstallProtocolInterface", "handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  return RemoveInterface(h, *protocol, interface, true);
}

EFI_STATUS ProtocolDb::Reinstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *old_interface,
                                 void *new_interface) {
  if (protocol == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "ReinstallProtocolInterface with a null GUID");
    return EFI_INVALID_PARAMETER;
  }
  Handle *h = Need(handle, "ReinstallProtocolInterface", "handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr || i->pointer != old_interface) return EFI_NOT_FOUND;
  // The drivers using the old interface are stopped and the new one is
  // connected at the caller's level; only the swap and its notifications
  // happen at TPL_NOTIFY.
  h->pins++;
  EFI_STATUS status = DisconnectUsers(h, *protocol);
  h->pins--;
  if (EFI_ERROR(status)) return status;
  {
    Events::InternalRaise raise(platform_.Get<Events>(), TPL_NOTIFY);
    i = FindInterface(h, *protocol);
    if (i == nullptr) return EFI_NOT_FOUND;
    i->pointer = new_interface;
    if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol",
                             "ReinstallProtocol " + GuidName(*protocol) + " on " + HandleName(h) + ": " +
                                 Ptr(old_interface) + " -> " + Ptr(new_interface),
                             {{"op", "reinstall"}, {"guid", GuidToText(*protocol)}, {"handle", h->number}});
    Notify(*protocol, h);
  }
  if (!IsHandle(h)) return EFI_SUCCESS;
  std::set<EFI_HANDLE> active;
  ConnectOne(h, nullptr, nullptr, true, active);
  return EFI_SUCCESS;
}

// All or nothing. The pairs are installed in order, the first one filling in *handle when it was
// null so that the rest land on the same handle. On failure the installed ones are taken off in
// reverse order and *handle gets its original value back.
EFI_STATUS ProtocolDb::InstallMultiple(EFI_HANDLE *handle,
                                       const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  if (handle == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "InstallMultipleProtocolInterfaces with a null handle pointer");
    return EFI_INVALID_PARAMETER;
  }
  Events::InternalRaise raise(platform_.Get<Events>(), TPL_NOTIFY);
  const EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (; installed < pairs.size(); ++installed) {
    const auto &[guid, interface] = pairs[installed];
    if (GuidEqual(*guid, gEfiDevicePathProtocolGuid) && interface != nullptr) {
      // A device path names one device: a second handle with the same path is refused.
      const size_t size = PathTotalSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(interface));
      for (Handle *other : Carriers(gEfiDevicePathProtocolGuid)) {
        Interface *dp = FindInterface(other, gEfiDevicePathProtocolGuid);
        if (dp == nullptr || dp->pointer == nullptr || size == 0) continue;
        if (PathTotalSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->pointer)) == size &&
            std::memcmp(dp->pointer, interface, size) == 0) {
          if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol", "InstallMultipleProtocolInterfaces refused: the device path is already on " +
                                                   HandleName(other),
                                   {{"op", "install-multiple"}, {"status", "EFI_ALREADY_STARTED"}});
          status = EFI_ALREADY_STARTED;
          break;
        }
      }
      if (EFI_ERROR(status)) break;
    }
    status = InstallOne(handle, *guid, interface, true);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    Handle *h = Find(*handle);
    // `installed` is the index of the pair that failed, so the rollback starts one below it: a
    // failure at index 2 removes pair 1, then pair 0. When the handle was new, removing its last
    // protocol also frees it.
    for (size_t k = installed; k-- > 0;) {
      if (h) RemoveInterface(h, *pairs[k].first, pairs[k].second, false);
    }
    *handle = original;
  }
  return status;
}

EFI_STATUS ProtocolDb::UninstallMultiple(EFI_HANDLE handle,
                                         const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  Handle *h = Need(handle, "UninstallMultipleProtocolInterfaces", "handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // Keeps the handle live even when its last protocol comes off halfway. If a later pair then
  // fails, the earlier ones can go back onto the same handle value, which InstallOne accepts only
  // while it is live.
  h->pins++;
  EFI_STATUS status = EFI_SUCCESS;
  size_t removed = 0;
  for (; removed < pairs.size(); ++removed) {
    status = RemoveInterface(h, *pairs[removed].first, pairs[removed].second, true);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // Puts back the pairs below the failed index, last removed first. They go through InstallOne,
    // so they end up behind the handle's other protocols and signal the registrations for their
    // GUIDs once more.
    for (size_t k = removed; k-- > 0;) {
      EFI_HANDLE same = h;
      InstallOne(&same, *pairs[k].first, pairs[k].second, false);
    }
    // Whatever the cause, a missing interface or one still in use, the caller sees this one
    // status.
    status = EFI_INVALID_PARAMETER;
  }
  h->pins--;
  // The removals could not free the handle while it was pinned, so an empty one is freed here.
  FreeIfEmpty(h);
  return status;
}

// ---- Open / close ----

EFI_STATUS ProtocolDb::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  // With a null agent OpenAs hands out the interface but keeps no record, so an interface obtained
  // this way does not stand in the way of an uninstall.
  return OpenAs("HandleProtocol", handle, protocol, interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS ProtocolDb::Open(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                            EFI_HANDLE controller, UINT32 attributes) {
  return OpenAs("OpenProtocol", handle, protocol, interface, agent, controller, attributes);
}

// Checks the arguments the open mode needs, then the modes already held, and last adds or counts a
// record. `service` only names the caller in defects. Argument errors return before `finish` and
// leave *interface as it was; from `finish` on it is set to the interface or to null, except for
// TEST_PROTOCOL.
EFI_STATUS ProtocolDb::OpenAs(const char *service, EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                              EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr || (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && interface == nullptr)) {
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string(service) + " with a null GUID or interface pointer");
    return EFI_INVALID_PARAMETER;
  }
  Handle *h = Need(handle, service, "handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // Matches the whole value, so modes cannot be mixed freely: BY_DRIVER with EXCLUSIVE is a case,
  // but BY_DRIVER with GET_PROTOCOL falls to the default and is refused.
  switch (attributes) {
    case kByDriver | kExclusive:
    case kByDriver:
    case kByChild:
      if (Need(agent, service, "agent handle") == nullptr || Need(controller, service, "controller handle") == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      if (attributes == kByChild && controller == handle) {
        platform_.ReportDefect(DefectKind::InvalidArgument, "OpenProtocol BY_CHILD_CONTROLLER of " + HandleName(h) +
                                                                " with itself as the child");
        return EFI_INVALID_PARAMETER;
      }
      break;
    case kExclusive:
      if (Need(agent, service, "agent handle") == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      platform_.ReportDefect(DefectKind::InvalidArgument, "OpenProtocol with attributes " + HexLower(attributes));
      return EFI_INVALID_PARAMETER;
  }
  // TEST_PROTOCOL must not touch the interface pointer, which may be null in that mode.
  // EFI_ALREADY_STARTED is an error code, yet it delivers the interface.
  auto finish = [&](EFI_STATUS status, Interface *i) {
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      *interface = (i != nullptr && (!EFI_ERROR(status) || status == EFI_ALREADY_STARTED)) ? i->pointer : nullptr;
    }
    return status;
  };
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr) return finish(EFI_UNSUPPORTED, nullptr);

  bool by_driver = false;
  bool exclusive = false;
  // One pass both notes who holds the protocol and settles repeated opens. A repeat by the same
  // agent, with the same attributes and controller, raises that record's count and adds no second
  // one. A pure EXCLUSIVE record is not counted up, so the same agent asking again is refused
  // further down.
  for (OpenRecord &r : i->opens) {
    const bool same_open = r.agent == agent && r.attributes == attributes;
    if (r.attributes & kByDriver) {
      by_driver = true;
      // A BY_DRIVER (or BY_DRIVER|EXCLUSIVE) open by the agent that already
      // holds the protocol the same way is EFI_ALREADY_STARTED, whatever
      // controller it names: the UEFI Specification words the rule by agent
      // handle alone. Interface still receives the interface.
      if (same_open) return finish(EFI_ALREADY_STARTED, i);
    }
    if (r.attributes & kExclusive) {
      exclusive = true;
    } else if (same_open && r.controller == controller) {
      r.count++;
      return finish(EFI_SUCCESS, i);
    }
  }

  // BY_DRIVER does not push anyone out: any driver or exclusive holder refuses it. The plain modes
  // and BY_CHILD_CONTROLLER pass both tests and are granted even beside an exclusive open.
  if (attributes == kByDriver && (exclusive || by_driver)) return finish(EFI_ACCESS_DENIED, nullptr);
  if (attributes == (kByDriver | kExclusive) || attributes == kExclusive) {
    if (exclusive) return finish(EFI_ACCESS_DENIED, nullptr);
    // An exclusive open takes the controller from the drivers that manage it.
    while (by_driver) {
      // Each pass stops one driver and then looks afresh, as in DisconnectUsers. The loop ends
      // through the break when no BY_DRIVER record is left, since `by_driver` itself does not
      // change. If a driver fails to stop or keeps its open, the exclusive open is refused, but
      // drivers stopped before it stay stopped.
      i = FindInterface(h, *protocol);
      if (i == nullptr) return finish(EFI_UNSUPPORTED, nullptr);
      auto it = std::find_if(i->opens.begin(), i->opens.end(), [](const OpenRecord &r) { return r.attributes & kByDriver; });
      if (it == i->opens.end()) break;
      const EFI_HANDLE holder = it->agent;
      h->pins++;
      EFI_STATUS status = Disconnect(h, holder, nullptr);
      h->pins--;
      i = FindInterface(h, *protocol);
      if (EFI_ERROR(status) || i == nullptr ||
          std::any_of(i->opens.begin(), i->opens.end(),
                      [holder](const OpenRecord &r) { return r.agent == holder && (r.attributes & kByDriver); })) {
        return finish(EFI_ACCESS_DENIED, nullptr);
      }
    }
  }
  // Only opens with an agent leave a record, so no record has a null agent.
  if (agent == nullptr) return finish(EFI_SUCCESS, i);
  i->opens.push_back(OpenRecord{agent, controller, attributes, 1});
  if ((attributes & (kByDriver | kByChild | kExclusive)) && platform_.GetTrace().Records("protocol-open")) {
    platform_.GetTrace().Add("protocol-open",
                             "OpenProtocol " + GuidName(*protocol) + " on " + HandleName(h) + " " +
                                 AttributesText(attributes) + " by " + HandleName(agent) +
                                 (controller ? " for " + HandleName(controller) : std::string()),
                             {{"op", "open"}, {"guid", GuidToText(*protocol)}, {"handle", h->number},
                              {"attributes", attributes}});
  }
  return finish(EFI_SUCCESS, i);
}

// Removes the records that match both agent and controller, whatever their attributes and however
// high their count: a protocol opened three times the same way is closed by one call. A null
// controller matches the records made without one.
EFI_STATUS ProtocolDb::Close(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller) {
  Handle *h = Need(handle, "CloseProtocol", "handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  if (Need(agent, "CloseProtocol", "agent handle") == nullptr) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && Need(controller, "CloseProtocol", "controller handle") == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (protocol == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "CloseProtocol with a null GUID");
    return EFI_INVALID_PARAMETER;
  }
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr) return EFI_NOT_FOUND;
  const size_t before = i->opens.size();
  i->opens.erase(std::remove_if(i->opens.begin(), i->opens.end(),
                                [&](const OpenRecord &r) { return r.agent == agent && r.controller == controller; }),
                 i->opens.end());
  if (i->opens.size() == before) {
    platform_.ReportDefect(DefectKind::ProtocolMisuse, "CloseProtocol of " + GuidName(*protocol) + " on " +
                                                           HandleName(h) + " by " + HandleName(agent) +
                                                           ", which has no open record of it");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// The records are copied into a pool buffer that the caller has to free. *entries and *count are
// written only on success, in contrast to LocateHandleBuffer, which clears its outputs first.
EFI_STATUS ProtocolDb::OpenInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                       EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count,
                                       const void *caller) {
  if (protocol == nullptr || entries == nullptr || count == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "OpenProtocolInformation with a null argument");
    return EFI_INVALID_PARAMETER;
  }
  Handle *h = Need(handle, "OpenProtocolInformation", "handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr) return EFI_NOT_FOUND;
  void *buffer = nullptr;
  const size_t n = i->opens.size();
  EFI_STATUS status =
      platform_.Get<Pool>().Allocate(EfiBootServicesData, n * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer, caller);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(buffer);
  for (size_t k = 0; k < n; ++k) {
    const OpenRecord &r = i->opens[k];
    out[k] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{r.agent, r.controller, r.attributes, r.count};
  }
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

// The buffer holds pointers, not GUIDs. The caller frees the buffer alone; the GUIDs belong to the
// database and come from StableGuid, so they stay readable after the protocol is uninstalled.
EFI_STATUS ProtocolDb::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count, const void *caller) {
  if (buffer == nullptr || count == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "ProtocolsPerHandle with a null argument");
    return EFI_INVALID_PARAMETER;
  }
  Handle *h = Need(handle, "ProtocolsPerHandle", "handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  const size_t n = h->protocols.size();
  void *raw = nullptr;
  if (EFI_ERROR(platform_.Get<Pool>().Allocate(EfiBootServicesData, n * sizeof(EFI_GUID *), &raw, caller))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *out = static_cast<EFI_GUID **>(raw);
  for (size_t k = 0; k < n; ++k) out[k] = const_cast<EFI_GUID *>(StableGuid(h->protocols[k]->guid));
  *buffer = out;
  *count = n;
  return EFI_SUCCESS;
}

// ---- Notifications and searches ----

EFI_STATUS ProtocolDb::RegisterNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  if (protocol == nullptr || registration == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "RegisterProtocolNotify with a null GUID or registration pointer");
    return EFI_INVALID_PARAMETER;
  }
  Events &events = platform_.Get<Events>();
  if (!events.IsEvent(event)) {
    platform_.ReportDefect(DefectKind::InvalidEvent, "RegisterProtocolNotify with " + events.EventName(event));
    return EFI_INVALID_PARAMETER;
  }
  auto owned = std::make_unique<Registration>();
  // The record's address serves as the registration key, and its owner is registrations_. The
  // separate order list is there because a map keyed by address would signal in no useful order.
  Registration *r = owned.get();
  r->number = next_registration_++;
  r->guid = *protocol;
  r->event = event;
  // A registration starts at the protocol's first handle, as firmware keeps
  // it: the first looks find the handles that carry the protocol already
  // (callers signal their event once to serve those), then the new ones.
  for (EFI_HANDLE existing : HandlesWith(*protocol)) r->fresh.push_back(existing);
  registrations_[r] = std::move(owned);
  registration_order_.push_back(r);
  *registration = r;
  if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol",
                           "RegisterProtocolNotify " + GuidName(*protocol) + " -> " + events.EventName(event),
                           {{"op", "register-notify"}, {"guid", GuidToText(*protocol)}});
  return EFI_SUCCESS;
}

// Shows the next handle to deliver without taking it off the queue, while handles that are dead or
// have lost the protocol are discarded on the way. The caller pops the front once it has really
// delivered it, so a call that fails in between, for example on a short buffer, sees the same
// handle again.
EFI_HANDLE ProtocolDb::NextFresh(Registration *r) {
  while (!r->fresh.empty()) {
    Handle *h = Find(r->fresh.front());
    if (h != nullptr && FindInterface(h, r->guid) != nullptr) return h;
    r->fresh.pop_front();  // uninstalled again before anyone looked
  }
  return nullptr;
}

EFI_STATUS ProtocolDb::Search(UINT32 type, const EFI_GUID *protocol, void *key,
                              std::vector<EFI_HANDLE> *out, const char *service) {
  switch (type) {
    case AllHandles:
      *out = Handles();
      break;
    case ByRegisterNotify: {
      Registration *r = FindRegistration(key);
      if (r == nullptr) {
        platform_.ReportDefect(DefectKind::InvalidArgument,
                               std::string(service) + " ByRegisterNotify with " +
                                   (key ? "an unknown registration (" + Ptr(key) + ")" : std::string("no registration")));
        return EFI_INVALID_PARAMETER;
      }
      if (EFI_HANDLE h = NextFresh(r)) out->push_back(h);
      break;
    }
    case ByProtocol:
      if (protocol == nullptr) {
        platform_.ReportDefect(DefectKind::InvalidArgument, std::string(service) + " ByProtocol without a GUID");
        return EFI_INVALID_PARAMETER;
      }
      *out = HandlesWith(*protocol);
      break;
    default:
      platform_.ReportDefect(DefectKind::InvalidArgument, std::string(service) + " with search type " + HexLower(type));
      return EFI_INVALID_PARAMETER;
  }
  return out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::LocateHandle(UINT32 type, const EFI_GUID *protocol, void *key,
                                    UINTN *buffer_size, EFI_HANDLE *buffer) {
  if (buffer_size == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "LocateHandle with a null buffer size pointer");
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(type, protocol, key, &found, "LocateHandle");
  if (EFI_ERROR(status)) return status;
  // Three handles of 8 bytes need 24: with *buffer_size at 16 the call stores 24 and returns
  // EFI_BUFFER_TOO_SMALL. A first call with size 0 and no buffer is thus the normal way to ask for
  // the size, and the null buffer is tested only after this.
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "LocateHandle with a buffer size but no buffer");
    return EFI_INVALID_PARAMETER;
  }
  std::copy(found.begin(), found.end(), buffer);
  *buffer_size = needed;
  // The handle counts as delivered only now that it is in the caller's buffer. Search has just
  // found the registration and left the reported handle at the front of its queue, so neither
  // needs a test.
  if (type == ByRegisterNotify) FindRegistration(key)->fresh.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::LocateHandleBuffer(UINT32 type, const EFI_GUID *protocol, void *key,
                                          UINTN *count, EFI_HANDLE **buffer, const void *caller) {
  if (count == nullptr || buffer == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "LocateHandleBuffer with a null argument");
    return EFI_INVALID_PARAMETER;
  }
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(type, protocol, key, &found, "LocateHandleBuffer");
  if (EFI_ERROR(status)) return status;
  void *raw = nullptr;
  // If the pool refuses, the registration's queue has not been touched yet and the handle is found
  // again by the next call. On success the caller owns the buffer.
  if (EFI_ERROR(platform_.Get<Pool>().Allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &raw, caller))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(raw));
  *buffer = static_cast<EFI_HANDLE *>(raw);
  *count = found.size();
  // Takes off the handle that NextFresh left at the front, after the copy, as in LocateHandle.
  if (type == ByRegisterNotify) FindRegistration(key)->fresh.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (protocol == nullptr || interface == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "LocateProtocol with a null GUID or interface pointer");
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (registration != nullptr) {
    Registration *r = FindRegistration(registration);
    if (r == nullptr) {
      platform_.ReportDefect(DefectKind::InvalidArgument, "LocateProtocol with an unknown registration (" + Ptr(registration) + ")");
      return EFI_INVALID_PARAMETER;
    }
    EFI_HANDLE h = NextFresh(r);
    if (h == nullptr) return EFI_NOT_FOUND;
    r->fresh.pop_front();
    *interface = InterfaceOf(h, r->guid);
    return EFI_SUCCESS;
  }
  const std::vector<Handle *> &carriers = Carriers(*protocol);
  if (carriers.empty()) return EFI_NOT_FOUND;
  *interface = FindInterface(carriers.front(), *protocol)->pointer;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                        EFI_HANDLE *device) {
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "LocateDevicePath with a null argument");
    return EFI_INVALID_PARAMETER;
  }
  // Looks for the handle whose device path is the longest leading part of the caller's path, among
  // those that carry both the protocol and a device path. With nodes of 12 and 6 bytes, a handle
  // whose path is the first node alone matches with 12 bytes, and *path moves on by 12 to the
  // second node. After a full match *path points at the end node.
  size_t source_bytes = 0;
  std::vector<size_t> boundaries;
  if (!PathBytesBeforeEnd(*path, &source_bytes, &boundaries)) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "LocateDevicePath of a malformed device path");
    return EFI_INVALID_PARAMETER;
  }
  Handle *best = nullptr;
  size_t best_bytes = 0;
  for (Handle *h : Carriers(*protocol)) {
    Interface *dp = FindInterface(h, gEfiDevicePathProtocolGuid);
    if (dp == nullptr || dp->pointer == nullptr) continue;
    size_t bytes = 0;
    // A malformed path on an installed handle only drops that handle from the search; one from the
    // caller is a defect.
    if (!PathBytesBeforeEnd(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->pointer), &bytes, nullptr)) continue;
    // The length test comes first and keeps memcmp inside the caller's path. A path that is only
    // an end node has 0 bytes and matches everything, as the weakest candidate.
    if (bytes > source_bytes || std::memcmp(dp->pointer, *path, bytes) != 0) continue;
    // The match has to end where a node of the caller's path ends.
    if (!std::binary_search(boundaries.begin(), boundaries.end(), bytes)) continue;
    // Strictly longer, so between equal matches the handle created first wins.
    if (best == nullptr || bytes > best_bytes) {
      best = h;
      best_bytes = bytes;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*path) + best_bytes);
  return EFI_SUCCESS;
}

// ---- Driver model ----

EFI_STATUS ProtocolDb::Connect(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                               bool recursive) {
  // `active` collects the controllers visited during this one call and is shared by the whole
  // recursion.
  std::set<EFI_HANDLE> active;
  return ConnectOne(controller, drivers, remaining, recursive, active);
}

// Starts drivers on one controller and then, if `recursive`, on its children. The candidates are
// copied out first because Start may install or remove driver bindings and so change the index.
// The status speaks of this controller only; what happens on the children does not affect it.
EFI_STATUS ProtocolDb::ConnectOne(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                  bool recursive, std::set<EFI_HANDLE> &active) {
  Handle *h = Need(controller, "ConnectController", "controller handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> preferred;
  if (drivers != nullptr) {
    // The list ends with a null handle. A bad entry refuses the call before any driver has run.
    for (EFI_HANDLE *d = drivers; *d != nullptr; ++d) {
      if (Need(*d, "ConnectController", "driver image handle") == nullptr) return EFI_INVALID_PARAMETER;
      preferred.push_back(*d);
    }
  }
  if (!active.insert(controller).second) return EFI_SUCCESS;  // a child that names its parent as its child

  struct Candidate {
    EFI_HANDLE binding_handle;
    EFI_DRIVER_BINDING_PROTOCOL *binding;
  };
  std::vector<Candidate> all;
  for (Handle *bh : Carriers(gEfiDriverBindingProtocolGuid)) {
    if (Interface *i = FindInterface(bh, gEfiDriverBindingProtocolGuid); i != nullptr && i->pointer != nullptr) {
      all.push_back({bh, static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(i->pointer)});
    }
  }
  // The drivers the caller named come first, in its order; then every other
  // driver, highest version first.
  std::vector<Candidate> order;
  for (EFI_HANDLE d : preferred) {
    for (const Candidate &c : all) {
      // The caller may name a driver by the handle its binding is installed on or by its image
      // handle. An image handle can select several bindings, which then keep the order of their
      // handles.
      if (c.binding_handle == d || c.binding->ImageHandle == d) order.push_back(c);
    }
  }
  std::vector<Candidate> rest;
  for (const Candidate &c : all) {
    if (std::none_of(order.begin(), order.end(), [&c](const Candidate &o) { return o.binding == c.binding; })) {
      rest.push_back(c);
    }
  }
  // Stable, so drivers of equal version stay in handle order: versions 10, 30, 30 become 30, 30,
  // 10 with the older of the two 30s first.
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Candidate &a, const Candidate &b) { return a.binding->Version > b.binding->Version; });
  order.insert(order.end(), rest.begin(), rest.end());

  std::vector<bool> tried(order.size(), false);
  bool started_any = false;
  bool one_started = true;
  // After each successful Start the search begins again at the top, because the new driver may
  // have installed what a better-placed one was waiting for. Say A does not support the controller
  // and B starts: A is then asked again before anything behind it. A further pass needs a success,
  // and a success marks its entry as tried, so the loop ends.
  while (one_started) {
    one_started = false;
    for (size_t k = 0; k < order.size() && !one_started; ++k) {
      if (tried[k]) continue;
      // A driver may have gone away while another one started.
      if (InterfaceOf(order[k].binding_handle, gEfiDriverBindingProtocolGuid) != order[k].binding) {
        tried[k] = true;
        continue;
      }
      // A Start may have uninstalled the controller's last protocol, and a dead handle must not be
      // passed to a driver.
      if (!IsHandle(controller)) break;
      EFI_DRIVER_BINDING_PROTOCOL *b = order[k].binding;
      // An entry that says no stays untried and is asked again on the next pass. One whose Start
      // is called is marked first and gets no second chance in this call, even if Start fails.
      if (EFI_ERROR(b->Supported(b, controller, remaining))) continue;
      tried[k] = true;
      EFI_STATUS status = b->Start(b, controller, remaining);
      if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol",
                               "ConnectController " + HandleName(controller) + ": driver " +
                                   HandleName(order[k].binding_handle) + " Start -> " + EfiStatusText(status),
                               {{"op", "connect"}, {"controller", HandleNumber(controller)},
                                {"driver", HandleNumber(order[k].binding_handle)}, {"status", status}});
      if (!EFI_ERROR(status)) {
        one_started = true;
        started_any = true;
      }
    }
  }
  if (!IsHandle(controller)) return started_any ? EFI_SUCCESS : EFI_NOT_FOUND;
  // Taken as a copy, since connecting the children can add or remove the records this list is read
  // from.
  const std::vector<EFI_HANDLE> children = ChildrenOf(controller);
  // EFI_SUCCESS only when a driver started on this controller now (children
  // made earlier do not count), or when no driver did but the caller passed
  // an end node as RemainingDevicePath (asking for no child).
  const bool end_node_only = remaining != nullptr && remaining->Type == END_DEVICE_PATH_TYPE &&
                             remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
  const EFI_STATUS status = started_any || end_node_only ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (recursive) {
    for (EFI_HANDLE child : children) {
      // A child may vanish while a sibling is connected, so each is checked just before its turn.
      // Children get neither the preferred drivers nor the remaining path, which were meant for
      // the first controller.
      if (IsHandle(child)) ConnectOne(child, nullptr, nullptr, true, active);
    }
  }
  return status;
}

// Stops the drivers that hold the controller BY_DRIVER: all of them, or just `driver` when given.
// With no such driver the call succeeds, as there is nothing to do. Otherwise one successful Stop
// is enough for EFI_SUCCESS, and EFI_NOT_FOUND means that none was stopped, be it that each
// refused or was passed over.
EFI_STATUS ProtocolDb::Disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  Handle *h = Need(controller, "DisconnectController", "controller handle");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  if (driver != nullptr && Need(driver, "DisconnectController", "driver image handle") == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (child != nullptr && Need(child, "DisconnectController", "child handle") == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The agents are collected before any Stop runs, because Stop closes protocols and so changes
  // the very records read here. A driver that holds several protocols is listed once.
  std::vector<EFI_HANDLE> agents;
  for (auto &i : h->protocols) {
    for (const OpenRecord &r : i->opens) {
      if ((r.attributes & kByDriver) && (driver == nullptr || r.agent == driver) &&
          std::find(agents.begin(), agents.end(), r.agent) == agents.end()) {
        agents.push_back(r.agent);
      }
    }
  }
  if (agents.empty()) return EFI_SUCCESS;
  // Keeps the controller live until the loop is through, even if a Stop removes its last protocol;
  // FreeIfEmpty below makes up for it.
  h->pins++;
  size_t stopped = 0;
  for (EFI_HANDLE agent : agents) {
    // The agent handle itself has to carry the driver binding. If it does not, or an earlier Stop
    // removed it, the driver is passed over and does not count as stopped.
    auto *b = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(InterfaceOf(agent, gEfiDriverBindingProtocolGuid));
    if (b == nullptr || !IsHandle(controller)) continue;
    std::vector<EFI_HANDLE> children;
    for (auto &i : h->protocols) {
      for (const OpenRecord &r : i->opens) {
        if ((r.attributes & kByChild) && r.agent == agent &&
            std::find(children.begin(), children.end(), r.controller) == children.end()) {
          children.push_back(r.controller);
        }
      }
    }
    // A requested child that this driver did not open is no reason to stop the driver; the next
    // one may own it.
    const bool child_valid = child == nullptr || std::find(children.begin(), children.end(), child) != children.end();
    if (!child_valid) continue;
    EFI_STATUS status = EFI_SUCCESS;
    size_t to_stop = 0;
    if (!children.empty()) {
      if (child != nullptr) {
        to_stop = 1;
        EFI_HANDLE one = child;
        status = b->Stop(b, controller, 1, &one);
      } else {
        to_stop = children.size();
        status = b->Stop(b, controller, children.size(), children.data());
      }
    }
    // Children are stopped before the controller, and the driver leaves the controller only when
    // no child remains. With children C1 and C2 and `child` = C1 only C1 is stopped, since 2 is
    // not 1; if C1 is the sole child, the second Stop follows. A failed Stop of the children
    // leaves the controller running too.
    if (!EFI_ERROR(status) && (child == nullptr || children.size() == to_stop)) {
      status = b->Stop(b, controller, 0, nullptr);
    }
    if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol",
                             "DisconnectController " + HandleName(controller) + ": driver " + HandleName(agent) +
                                 " Stop -> " + EfiStatusText(status),
                             {{"op", "disconnect"}, {"controller", h->number}, {"status", status}});
    if (!EFI_ERROR(status)) ++stopped;
  }
  h->pins--;
  FreeIfEmpty(h);
  return stopped > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- Configuration tables ----

void ProtocolDb::PublishTables() {
  EFI_SYSTEM_TABLE *st = platform_.SystemTable();
  if (tables_.size() > published_capacity_) {
    published_capacity_ = std::max<size_t>(32, 2 * tables_.size());
    published_ = static_cast<EFI_CONFIGURATION_TABLE *>(platform_.GetFirmwareMemory().Allocate(
        FirmwareMemory::Range::RuntimeData, published_capacity_ * sizeof(EFI_CONFIGURATION_TABLE),
        alignof(EFI_CONFIGURATION_TABLE)));
  }
  std::copy(tables_.begin(), tables_.end(), published_);
  st->NumberOfTableEntries = tables_.size();
  st->ConfigurationTable = tables_.empty() ? nullptr : published_;
  platform_.UpdateTableCrcs();
}

EFI_STATUS ProtocolDb::InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "InstallConfigurationTable with a null GUID");
    return EFI_INVALID_PARAMETER;
  }
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [guid](const EFI_CONFIGURATION_TABLE &t) { return GuidEqual(t.VendorGuid, *guid); });
  if (table == nullptr) {
    if (it == tables_.end()) return EFI_NOT_FOUND;
    tables_.erase(it);
    if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol", "InstallConfigurationTable " + GuidName(*guid) + " removed",
                             {{"op", "table-remove"}, {"guid", GuidToText(*guid)}});
  } else if (it != tables_.end()) {
    it->VendorTable = table;
    if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol", "InstallConfigurationTable " + GuidName(*guid) + " replaced" + At(table),
                             {{"op", "table-replace"}, {"guid", GuidToText(*guid)}});
  } else {
    tables_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
    if (platform_.GetTrace().Records("protocol")) platform_.GetTrace().Add("protocol", "InstallConfigurationTable " + GuidName(*guid) + At(table),
                             {{"op", "table-add"}, {"guid", GuidToText(*guid)}});
  }
  PublishTables();
  // Whoever waits for the table listens on the event group of its GUID.
  if (Events *events = platform_.Find<Events>()) events->SignalGroup(*guid);
  return EFI_SUCCESS;
}

bool InstallAndLabel(Platform &platform, EFI_HANDLE *handle, std::initializer_list<ProtocolInterface> protocols,
                     const std::string &label, const std::string &what) {
  EFI_STATUS status = EFI_SUCCESS;
  for (const ProtocolInterface &p : protocols) {
    status = platform.BootServices()->InstallProtocolInterface(handle, const_cast<EFI_GUID *>(p.guid),
                                                               EFI_NATIVE_INTERFACE, p.interface);
    if (EFI_ERROR(status)) break;
  }
  return LabelInstalled(platform, status, *handle, label, what);
}

bool LabelInstalled(Platform &platform, EFI_STATUS status, EFI_HANDLE handle, const std::string &label,
                    const std::string &what) {
  if (EFI_ERROR(status)) {
    platform.ReportDefect(DefectKind::Other, what + " could not be installed");
    return false;
  }
  if (auto *db = platform.Find<ProtocolDb>()) db->SetHandleLabel(handle, label);
  return true;
}

}  // namespace hostsim
