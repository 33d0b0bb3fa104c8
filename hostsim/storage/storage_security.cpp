/*
 * Gives configured disks a storage security command interface that answers one request, Level 0
 * discovery, from bytes prepared while the scenario is read. ConfigureStorageSecurity turns each
 * described drive into an entry with its path, response and status. Start sets up a device path
 * watch, and Scan hands the entries to AttachByDevicePath, whose callback builds one instance per
 * attachment. ReceiveData gets back to that instance from the protocol pointer and reads its
 * entry. Instances keep pointers into entries_, so that vector must not grow or be reordered once
 * scanning has begun.
 */
#include "hostsim/storage/storage_security.h"

#include <algorithm>
#include <cstring>

#include "hostsim/core/protocol_db.h"
#include "hostsim/driver_model/path_watcher.h"
#include "hostsim/text/text_encoding.h"
#include "platform/protocols/block_io.h"

namespace hostsim {

namespace {

constexpr size_t kHeaderSize = 48;
constexpr uint16_t kDiscoveryComId = 0x0001;

// Appends one 16-byte descriptor, a 4-byte header and 12 bytes of data. The code goes in most
// significant byte first and the version in the upper half of its byte, so version 1 is stored as
// 0x10. The 11 bytes after the flags stay zero.
void PutFeature(std::vector<uint8_t> &r, uint16_t code, uint8_t version, uint8_t flags) {
  const size_t at = r.size();
  r.resize(at + 16, 0);
  r[at] = static_cast<uint8_t>(code >> 8);
  r[at + 1] = static_cast<uint8_t>(code);
  r[at + 2] = static_cast<uint8_t>(version << 4);
  r[at + 3] = 12;  // the bytes after this one
  r[at + 4] = flags;
}

}  // namespace

std::vector<uint8_t> Level0DiscoveryResponse(const LockingFeature *locking) {
  std::vector<uint8_t> r(kHeaderSize, 0);
  r[7] = 1;  // data structure revision 1 (bytes 4 to 7)
  PutFeature(r, 0x0001, 1, 0x01);  // TPer: synchronous protocol supported
  if (locking != nullptr) {
    // A drive that is supported and enabled but not locked gives 1 | 2 = 3; one that is locked as
    // well gives 7.
    const uint8_t flags = (locking->supported ? 1 : 0) | (locking->enabled ? 2 : 0) | (locking->locked ? 4 : 0);
    PutFeature(r, 0x0002, 1, flags);
  }
  // Computed last because it depends on how many features were added. The field does not count its
  // own four bytes: 48 + 16 = 64 bytes with TPer alone give 60, and 80 bytes with locking give 76.
  const uint32_t length = static_cast<uint32_t>(r.size() - 4);
  r[0] = static_cast<uint8_t>(length >> 24);
  r[1] = static_cast<uint8_t>(length >> 16);
  r[2] = static_cast<uint8_t>(length >> 8);
  r[3] = static_cast<uint8_t>(length);
  return r;
}

StorageSecurityAttachments::StorageSecurityAttachments(Platform &platform, std::vector<Entry> entries)
    : Component(platform), entries_(std::move(entries)) {}

void StorageSecurityAttachments::Start() {
  // The first scan runs only when the watch could be set up; later scans come through Notify.
  if (WatchDevicePaths(platform_, &Notify, this, &event_, &registration_, "storage security")) Scan();
}

VOID EFIAPI StorageSecurityAttachments::Notify(EFI_EVENT, VOID *Context) {
  static_cast<StorageSecurityAttachments *>(Context)->Scan();
}

void StorageSecurityAttachments::Scan() {
  AttachByDevicePath(
      platform_, registration_, done_, entries_, &gEfiStorageSecurityCommandProtocolGuid,
      [this](Entry &entry) -> VOID * {
        // Each instance has its own allocation, so the interface pointer handed out stays valid
        // when attached_ grows. Owner and Spec must be set before it is returned, since
        // ReceiveData follows both without a check.
        auto instance = std::make_unique<Instance>();
        instance->Protocol.ReceiveData = &ReceiveData;
        instance->Protocol.SendData = &SendData;
        instance->Owner = this;
        instance->Spec = &entry;
        attached_.push_back(std::move(instance));
        return &attached_.back()->Protocol;
      },
      {"storage security", "storage security commands"});
}

EFI_STATUS EFIAPI StorageSecurityAttachments::ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId,
                                                          UINT64, UINT8 SecurityProtocolId,
                                                          UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                                                          VOID *PayloadBuffer, UINTN *PayloadTransferSize) {
  if (This == nullptr || PayloadTransferSize == nullptr || (PayloadBuffer == nullptr && PayloadBufferSize != 0))
    return EFI_INVALID_PARAMETER;
  Instance *self = reinterpret_cast<Instance *>(This);
  Platform &platform = self->Owner->platform_;
  // Counted after the argument check, so a call with bad pointers is not a request, while one that
  // fails further down is.
  ++self->Owner->requests_;
  *PayloadTransferSize = 0;
  // The handle the instance sits on, for its Block I/O medium.
  uint32_t media_id = 0;
  {
    ProtocolDb &db = platform.Get<ProtocolDb>();
    // The instance does not know its handle, so the database is searched for the handle that
    // carries this very interface.
    for (EFI_HANDLE h : db.Handles()) {
      if (db.InterfaceOf(h, gEfiStorageSecurityCommandProtocolGuid) != This) continue;
      if (auto *block_io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(db.InterfaceOf(h, gEfiBlockIoProtocolGuid)))
        media_id = block_io->Media->MediaId;
      break;
    }
  }
  // The protocol-specific data go to the drive most significant byte first.
  const uint16_t com_id = static_cast<uint16_t>((SecurityProtocolSpecificData >> 8) | (SecurityProtocolSpecificData << 8));
  const std::string request = "ReceiveData protocol " + std::to_string(SecurityProtocolId) + " ComID " +
                              HexNumber(com_id, 4) + " MediaId " + std::to_string(MediaId);
  EFI_STATUS status = EFI_SUCCESS;
  // The order decides which error wins: a wrong media ID hides the configured failure, and that
  // hides an unsupported protocol or ComID.
  if (MediaId != media_id) status = EFI_MEDIA_CHANGED;
  else if (EFI_ERROR(self->Spec->status)) status = self->Spec->status;
  else if (SecurityProtocolId != 1 || com_id != kDiscoveryComId) status = EFI_DEVICE_ERROR;
  if (status != EFI_SUCCESS) {
    platform.GetTrace().Add("storage security", request + " -> " + StatusName(status));
    return status;
  }
  const std::vector<uint8_t> &response = self->Spec->response;
  // An 80-byte response read into 64 bytes copies 64 and returns the warning, which EFI_ERROR does
  // not count as an error. A null buffer of size 0 copies nothing and gets the same warning.
  const size_t copied = std::min<size_t>(response.size(), PayloadBufferSize);
  if (copied != 0) std::memcpy(PayloadBuffer, response.data(), copied);
  *PayloadTransferSize = copied;
  status = copied < response.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  platform.GetTrace().Add("storage security",
                          request + " -> " + StatusName(status) + ", " + std::to_string(copied) + " bytes",
                          {{"transferred", copied}});
  return status;
}

EFI_STATUS EFIAPI StorageSecurityAttachments::SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8,
                                                       UINT16, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

void ConfigureStorageSecurity(const Node &n, Platform *p, const BuildContext &) {
  std::vector<StorageSecurityAttachments::Entry> entries;
  for (const Node &e : n.Items()) {
    e.OnlyKeys({"path", "locking", "response", "status"});
    StorageSecurityAttachments::Entry entry;
    entry.path = e.At("path").DevicePath();
    if (auto s = e.Get("status")) entry.status = s->Status();
    // Either the raw bytes or the locking feature describes the drive. With neither, the response
    // holds the TPer feature alone.
    if (auto r = e.Get("response")) {
      if (e.Has("locking")) r->Fail("a drive gives either its locking feature or its raw response");
      entry.response = r->Data();
    } else if (auto l = e.Get("locking")) {
      l->OnlyKeys({"supported", "enabled", "locked"});
      LockingFeature locking;
      locking.supported = l->Bool("supported", true);
      locking.enabled = l->Bool("enabled", false);
      locking.locked = l->Bool("locked", false);
      entry.response = Level0DiscoveryResponse(&locking);
    } else {
      entry.response = Level0DiscoveryResponse(nullptr);
    }
    entries.push_back(std::move(entry));
  }
  // Without a platform the description is only checked, and nothing is created.
  if (p) p->Add<StorageSecurityAttachments>(std::move(entries));
}

}  // namespace hostsim
