// The storage security commands a disk's driver offers
// (EFI_STORAGE_SECURITY_COMMAND_PROTOCOL), answering TCG Storage Level 0
// discovery as a self-encrypting drive does.
//
//   ReceiveData (This, MediaId, Timeout, SecurityProtocolId,
//                SecurityProtocolSpecificData, PayloadBufferSize,
//                PayloadBuffer, PayloadTransferSize):
//     This or PayloadTransferSize NULL, or PayloadBuffer NULL with a size
//                                     EFI_INVALID_PARAMETER
//     MediaId other than the Block I/O medium's of the same handle (0 when
//     the handle has none)            EFI_MEDIA_CHANGED
//     the drive configured to fail    that status
//     protocol 1 with ComID 0x0001 (the value 0x0100: the data are sent
//     most significant byte first)    the discovery response; a buffer that
//                                     is too small gets the first bytes and
//                                     EFI_WARN_BUFFER_TOO_SMALL
//     anything else                   EFI_DEVICE_ERROR (the command aborted)
//     *PayloadTransferSize is the number of bytes copied.
//   SendData                          EFI_UNSUPPORTED
//
// The response is built from the entry: the 48-byte header (its length
// field counting the bytes after it), the TPer feature (code 0x0001) and,
// for a drive with `locking`, the locking feature (code 0x0002, version 1,
// flags: bit 0 supported, bit 1 enabled, bit 2 locked) at byte 64; or the
// raw `response` bytes as given.
//
// Trace "storage security": each request with what it answered.
#ifndef AMTBOOT_HOSTSIM_STORAGE_STORAGE_SECURITY_H
#define AMTBOOT_HOSTSIM_STORAGE_STORAGE_SECURITY_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/protocols/storage_security_command.h"

namespace hostsim {

struct LockingFeature {
  bool supported = true;
  bool enabled = false;
  bool locked = false;
};

// A Level 0 discovery response with the TPer feature and, when given, the
// locking feature.
std::vector<uint8_t> Level0DiscoveryResponse(const LockingFeature *locking);

class StorageSecurityAttachments : public Component {
 public:
  struct Entry {
    std::vector<uint8_t> path;  // with its end node
    std::vector<uint8_t> response;
    EFI_STATUS status = EFI_SUCCESS;  // a failing status: every request fails
  };
  StorageSecurityAttachments(Platform &platform, std::vector<Entry> entries);
  void Start() override;
  unsigned Requests() const { return requests_; }

 private:
  struct Instance {
    EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    StorageSecurityAttachments *Owner;
    const Entry *Spec;
    EFI_HANDLE Handle;
  };
  static EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                                       UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData,
                                       UINTN PayloadBufferSize, VOID *PayloadBuffer, UINTN *PayloadTransferSize);
  static EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                                    UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData,
                                    UINTN PayloadBufferSize, VOID *PayloadBuffer);
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context);
  void Scan();

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<Instance>> attached_;
  std::set<EFI_HANDLE> done_;
  EFI_EVENT event_ = nullptr;
  VOID *registration_ = nullptr;
  unsigned requests_ = 0;
};

// The platform member "storage_security" (see docs/scenario-format.md).
void ConfigureStorageSecurity(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
