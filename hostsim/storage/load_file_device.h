// A Load File device: a handle with a device path and the Load File (or Load
// File 2) protocol that hands out whole files, as a network card's PXE
// driver does.
//
// LoadFile(FilePath, BootPolicy, BufferSize, Buffer):
//   This, FilePath or BufferSize NULL       EFI_INVALID_PARAMETER
//   Load File 2 with BootPolicy TRUE         EFI_UNSUPPORTED
//   no medium (cable out)                    EFI_NO_MEDIA
//   FilePath names nothing more than the device (an end node, possibly after
//   MAC/IPv4/IPv6/URI nodes): with BootPolicy TRUE the device's boot file;
//   with FALSE nothing (an exact file must be named)
//   FilePath of File() nodes: the file of that path (exact, case-sensitive)
//   no such file                              EFI_NOT_FOUND
//   Buffer NULL or *BufferSize too small      EFI_BUFFER_TOO_SMALL, *BufferSize = the size
//   otherwise the file is copied and *BufferSize set to its size
//
// Trace: "device" when the device appears, "io" (verbose) for each request.
#ifndef AMTBOOT_HOSTSIM_STORAGE_LOAD_FILE_DEVICE_H
#define AMTBOOT_HOSTSIM_STORAGE_LOAD_FILE_DEVICE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/protocols/load_file.h"

namespace hostsim {

class LoadFileDevice : public Component {
 public:
  struct Config {
    std::string name = "nic";
    std::vector<uint8_t> device_path;                      // with its end node
    bool load_file2 = false;                               // Load File 2 instead of Load File
    std::optional<std::vector<uint8_t>> boot_file;         // what a boot-policy request gets
    std::map<std::u16string, std::vector<uint8_t>> files;  // by path, e.g. u"\\EFI\\BOOT\\BOOTX64.EFI"
    bool media_present = true;
  };

  LoadFileDevice(Platform &platform, Config config);
  ~LoadFileDevice() override;
  // Creates the handle with Device Path and Load File (2).
  void Start() override;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_LOAD_FILE_PROTOCOL *Protocol() { return &instance_.Protocol; }
  const std::vector<uint8_t> &DevicePath() const { return config_.device_path; }
  void SetMediaPresent(bool present) { config_.media_present = present; }
  uint64_t Requests() const { return requests_; }

 private:
  struct Instance {
    EFI_LOAD_FILE_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    LoadFileDevice *Owner;
  };
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS Serve(const EFI_DEVICE_PATH_PROTOCOL *path, bool boot_policy, UINTN *buffer_size, VOID *buffer,
                   std::string &what);

  Config config_;
  Instance instance_{};
  EFI_HANDLE handle_ = nullptr;
  uint64_t requests_ = 0;
};

// Scenario device kind "load_file".
void ConfigureLoadFile(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
