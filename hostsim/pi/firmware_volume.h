// A firmware volume: a handle with the PI firmware volume protocol and a
// device path, serving files by name GUID.
//
// A file is its type, attributes and body. The body of every type except RAW
// is a section stream (sections 4-byte aligned, each with its common header)
// built from the file's sections; a RAW file's body is its bytes as given.
// ReadFile returns the body, ReadSection the data of one section (without
// its header), as the PI firmware volume protocol does:
//   Buffer NULL (ReadFile only)  only type, attributes and size are returned
//   *Buffer NULL                 the volume allocates the data from boot
//                                services pool; the caller frees it
//   *Buffer given, too small     the first *BufferSize bytes are copied and
//                                the result is EFI_WARN_BUFFER_TOO_SMALL
//   no such file / section       EFI_NOT_FOUND (a RAW file has no sections)
// SectionInstance counts from 0 among sections of the asked type;
// EFI_SECTION_ALL matches every type. Encapsulation sections are not opened.
// The volume is read-only: WriteFile answers EFI_WRITE_PROTECTED.
//
// The handle's path is Fv(name) when the volume has a name GUID, otherwise
// MemoryMapped(EfiMemoryMappedIO, base, base + length - 1); FilePath(guid)
// gives that path followed by FvFile(guid). One volume may be marked as the
// driver's own: the one the driver's loaded image names as its device.
//
// Trace: "device" when the volume appears, "io" (verbose) for each read.
#ifndef AMTBOOT_HOSTSIM_PI_FIRMWARE_VOLUME_H
#define AMTBOOT_HOSTSIM_PI_FIRMWARE_VOLUME_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/device_path.h"
#include "platform/pi/firmware_volume.h"

namespace hostsim {

struct FvSection {
  EFI_SECTION_TYPE type = EFI_SECTION_RAW;
  std::vector<uint8_t> data;
};

// A section stream of these sections, each header followed by its data and
// padded to 4 bytes (the extended header form for data of 16 MiB and more).
std::vector<uint8_t> BuildSectionStream(const std::vector<FvSection> &sections);

// Where one section's data lies in a stream.
struct SectionView {
  EFI_SECTION_TYPE type;
  size_t offset;  // of the data, after the header
  size_t size;    // of the data
};
// The `instance`-th (from 0) section of `type` (EFI_SECTION_ALL: any type).
// A header that runs past the stream or a size smaller than its header ends
// the walk: what follows is not read.
std::optional<SectionView> FindSection(const uint8_t *stream, size_t size, EFI_SECTION_TYPE type, size_t instance);

class FirmwareVolume : public Component {
 public:
  struct File {
    EFI_GUID name{};
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    std::vector<FvSection> sections;  // the body of every type but RAW
    std::vector<uint8_t> raw;         // the body of a RAW file
    uint32_t authentication_status = 0;
  };
  struct Config {
    std::string name = "fv";
    std::optional<EFI_GUID> fv_name;  // Fv(name) path; else MemoryMapped
    uint64_t base = 0xFFE00000;
    uint64_t length = 0x100000;
    bool driver_volume = false;  // the volume the driver was loaded from
    std::vector<File> files;
  };

  FirmwareVolume(Platform &platform, Config config);
  ~FirmwareVolume() override;
  // Creates the handle with Device Path and the firmware volume protocol.
  void Start() override;

  // Adds a file (before or after Start); a file of the same name is replaced.
  void AddFile(File file);

  EFI_HANDLE Handle() const { return handle_; }
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol() { return &instance_.Protocol; }
  const std::vector<uint8_t> &DevicePath() const { return path_; }
  // The volume's path followed by FvFile(file) and an end node.
  std::vector<uint8_t> FilePath(const EFI_GUID &file) const;
  bool IsDriverVolume() const { return config_.driver_volume; }
  const std::string &Name() const { return config_.name; }

  // The running platform's volume marked as the driver's own, or null.
  static FirmwareVolume *DriverVolume(Platform &platform);

 private:
  struct StoredFile {
    File file;
    std::vector<uint8_t> body;
  };
  struct Instance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    FirmwareVolume *Owner;
  };
  const StoredFile *Lookup(const EFI_GUID *name) const;
  EFI_STATUS Deliver(const uint8_t *data, size_t size, VOID **buffer, UINTN *buffer_size, const void *caller);
  void TraceRead(const std::string &what, const EFI_GUID &file, EFI_STATUS status);

  static EFI_STATUS EFIAPI GetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *FvAttributes);
  static EFI_STATUS EFIAPI SetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *FvAttributes);
  static EFI_STATUS EFIAPI ReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid, VOID **Buffer,
                                    UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                    EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                       UINTN *BufferSize, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI WriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                     EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
  static EFI_STATUS EFIAPI GetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                       EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
  static EFI_STATUS EFIAPI GetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *InformationType,
                                   UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI SetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *InformationType,
                                   UINTN BufferSize, CONST VOID *Buffer);

  Config config_;
  std::vector<StoredFile> files_;
  std::vector<uint8_t> path_;
  Instance instance_{};
  EFI_HANDLE handle_ = nullptr;
};

// Scenario device kind "firmware_volume".
void ConfigureFirmwareVolume(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
