#include "hostsim/pi/firmware_volume.h"

#include <algorithm>
#include <cstring>

#include "hostsim/core/path_bytes.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/core/pool.h"
#include "hostsim/text/text_encoding.h"
#include "hostsim/images/images.h"

namespace hostsim {

namespace {

// The volumes that exist, to find the driver's own.
std::vector<FirmwareVolume *> &LiveVolumes() {
  // Holds plain pointers and owns nothing: the constructor adds a volume and the destructor takes
  // it out, so an entry does not outlive its object.
  static std::vector<FirmwareVolume *> volumes;
  return volumes;
}

}  // namespace

std::vector<uint8_t> BuildSectionStream(const std::vector<FvSection> &sections) {
  std::vector<uint8_t> out;
  // Padding goes in front of a section, not behind it, so the stream's end stays unpadded. A
  // section with 5 data bytes takes 4 + 5 = 9 bytes; three zeros follow only if another section
  // comes, which then starts at 12.
  for (const FvSection &s : sections) {
    while (out.size() % 4 != 0) out.push_back(0);
    // The 24-bit size field counts the header, hence the + 4. A total equal to the marker value
    // must already use the extended form, or FindSection would take that real size for the marker.
    bool extended = s.data.size() + 4 >= EFI_SECTION_SIZE_EXTENDED;
    size_t header = extended ? 8 : 4;
    size_t total = header + s.data.size();
    uint32_t small = extended ? EFI_SECTION_SIZE_EXTENDED : static_cast<uint32_t>(total);
    out.push_back(static_cast<uint8_t>(small));
    out.push_back(static_cast<uint8_t>(small >> 8));
    out.push_back(static_cast<uint8_t>(small >> 16));
    out.push_back(s.type);
    // The 32-bit size is written low byte first and counts all 8 header bytes: 0x01000000 data
    // bytes give 0x01000008, stored as 08 00 00 01.
    if (extended)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(total) >> (8 * i)));
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

std::optional<SectionView> FindSection(const uint8_t *stream, size_t size, EFI_SECTION_TYPE type, size_t instance) {
  size_t offset = 0;
  // Comparing what is left, size - offset, needs offset < size checked first: rounding up after an
  // unpadded last section can put offset past the end, and the unsigned difference would then
  // wrap.
  while (stream != nullptr && offset < size && size - offset >= 4) {
    const uint8_t *h = stream + offset;
    size_t section_size =
        static_cast<size_t>(h[0]) | (static_cast<size_t>(h[1]) << 8) | (static_cast<size_t>(h[2]) << 16);
    size_t header = 4;
    if (section_size == EFI_SECTION_SIZE_EXTENDED) {
      if (size - offset < 8) return std::nullopt;
      section_size = static_cast<size_t>(h[4]) | (static_cast<size_t>(h[5]) << 8) | (static_cast<size_t>(h[6]) << 16) |
                     (static_cast<size_t>(h[7]) << 24);
      header = 8;
    }
    // The lower bound also guarantees progress, since a size of 0 would keep the walk at the same
    // header for ever.
    if (section_size < header || section_size > size - offset) return std::nullopt;
    if (type == EFI_SECTION_ALL || h[3] == type) {
      // The offset is relative to the stream, not to the section, so the caller adds it to the
      // same pointer it passed in.
      if (instance == 0) return SectionView{h[3], offset + header, section_size - header};
      --instance;
    }
    offset += section_size;
    // Rounds up to the next multiple of 4, matching the padding of BuildSectionStream: a 9-byte
    // section at 0 leads to 12, a 12-byte one also to 12.
    offset = (offset + 3) & ~static_cast<size_t>(3);
  }
  return std::nullopt;
}

FirmwareVolume::FirmwareVolume(Platform &platform, Config config) : Component(platform), config_(std::move(config)) {
  // The static protocol functions get only the protocol pointer, so this back pointer is how they
  // find the volume.
  instance_.Owner = this;
  EFI_FIRMWARE_VOLUME2_PROTOCOL &p = instance_.Protocol;
  p.GetVolumeAttributes = &GetVolumeAttributes;
  p.SetVolumeAttributes = &SetVolumeAttributes;
  p.ReadFile = &ReadFile;
  p.ReadSection = &ReadSection;
  p.WriteFile = &WriteFile;
  p.GetNextFile = &GetNextFile;
  // Tells callers how large a key buffer GetNextFile needs; it must stay equal to the size that
  // function copies in and out.
  p.KeySize = sizeof(UINT64);
  p.ParentHandle = nullptr;
  p.GetInfo = &GetInfo;
  p.SetInfo = &SetInfo;
  if (config_.fv_name) {
    path_ = path_bytes::Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &*config_.fv_name, sizeof(EFI_GUID));
  } else {
    MEMMAP_DEVICE_PATH n{};
    n.MemoryType = EfiMemoryMappedIO;
    n.StartingAddress = config_.base;
    // The end address is inclusive: base 0xFFE00000 with length 0x100000 ends at 0xFFEFFFFF. A
    // length of 0 would otherwise give an end below the base, so it yields the base itself.
    n.EndingAddress = config_.base + (config_.length ? config_.length - 1 : 0);
    // The first 4 bytes of the structure are the node header. They are left out because type and
    // subtype are passed separately and only the payload is wanted here.
    path_ = path_bytes::Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, reinterpret_cast<uint8_t *>(&n) + 4, sizeof(n) - 4);
  }
  std::vector<uint8_t> end = path_bytes::End();
  path_.insert(path_.end(), end.begin(), end.end());
  // The files are moved out of the configuration so that each passes through AddFile, which builds
  // its body and drops an earlier file of the same name. Afterwards files_ is the single copy.
  std::vector<File> files = std::move(config_.files);
  config_.files.clear();
  for (File &f : files) AddFile(std::move(f));
  LiveVolumes().push_back(this);
}

FirmwareVolume::~FirmwareVolume() {
  auto &v = LiveVolumes();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void FirmwareVolume::Start() {
  // The protocol database keeps these pointers rather than copies, so path_ must not be changed or
  // reallocated once the volume is installed.
  EFI_STATUS status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &gEfiDevicePathProtocolGuid, path_.data(), &gEfiFirmwareVolume2ProtocolGuid, &instance_.Protocol,
      nullptr);
  if (EFI_ERROR(status)) {
    platform_.ReportDefect(DefectKind::Other, "firmware volume " + config_.name + " could not be installed");
    handle_ = nullptr;
    return;
  }
  platform_.GetTrace().Add(
      "device",
      "firmware volume " + config_.name + ": " + std::to_string(files_.size()) + " file(s)" +
          (config_.driver_volume ? ", the driver's own" : ""),
      {{"volume", config_.name}, {"files", files_.size()}, {"driver_volume", config_.driver_volume}});
}

void FirmwareVolume::AddFile(File file) {
  StoredFile stored;
  // The body has to be built before the file is moved on the next line, which would leave the
  // sections empty. Only one of raw and sections counts, chosen by the type; the other is stored
  // but not served.
  stored.body = file.type == EFI_FV_FILETYPE_RAW ? file.raw : BuildSectionStream(file.sections);
  stored.file = std::move(file);
  for (StoredFile &existing : files_) {
    if (GuidEqual(existing.file.name, stored.file.name)) {
      // Replacing in place keeps the file's position, so keys already given out by GetNextFile
      // still point at the same places.
      existing = std::move(stored);
      return;
    }
  }
  files_.push_back(std::move(stored));
}

std::vector<uint8_t> FirmwareVolume::FilePath(const EFI_GUID &file) const {
  return path_bytes::Append(path_, path_bytes::Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &file, sizeof file));
}

FirmwareVolume *FirmwareVolume::DriverVolume(Platform &platform) {
  // The list spans all platforms in the process, so the platform is compared as well. If several
  // volumes are marked, the one constructed first is returned.
  for (FirmwareVolume *v : LiveVolumes())
    if (&v->platform_ == &platform && v->config_.driver_volume) return v;
  return nullptr;
}

const FirmwareVolume::StoredFile *FirmwareVolume::Lookup(const EFI_GUID *name) const {
  for (const StoredFile &f : files_)
    if (GuidEqual(f.file.name, *name)) return &f;
  return nullptr;
}

// Shared end of ReadFile and ReadSection. A null *buffer asks for an allocation, whatever
// *buffer_size holds; otherwise *buffer_size is the room in the caller's buffer. The caller
// address is passed on to the pool model with the allocation.
EFI_STATUS FirmwareVolume::Deliver(const uint8_t *data, size_t size, VOID **buffer, UINTN *buffer_size,
                                   const void *caller) {
  if (*buffer == nullptr) {
    void *out = nullptr;
    EFI_STATUS status;
    if (Pool *pool = platform_.Find<Pool>()) {
      status = pool->Allocate(EfiBootServicesData, size, &out, caller);
    } else {
      status = platform_.BootServices()->AllocatePool(EfiBootServicesData, size, &out);
    }
    // Every allocation failure becomes the same status, and neither output is written until the
    // copy has been made.
    if (EFI_ERROR(status) || out == nullptr) return EFI_OUT_OF_RESOURCES;
    if (size != 0) std::memcpy(out, data, size);
    *buffer = out;
    *buffer_size = size;
    return EFI_SUCCESS;
  }
  if (*buffer_size < size) {
    // A prefix is still copied: with 100 bytes to deliver and room for 60, the first 60 arrive.
    // The status is a warning, so EFI_ERROR does not report it.
    if (*buffer_size != 0) std::memcpy(*buffer, data, *buffer_size);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (size != 0) std::memcpy(*buffer, data, size);
  *buffer_size = size;
  return EFI_SUCCESS;
}

void FirmwareVolume::TraceRead(const std::string &what, const EFI_GUID &file, EFI_STATUS status) {
  // Asking first avoids building the strings for each read when the channel is not recorded. Only
  // an exact EFI_SUCCESS prints as ok; the too-small warning shows as a number.
  if (platform_.GetTrace().Records("io"))
    platform_.GetTrace().Add("io",
                             "firmware volume " + config_.name + ": " + what + " " + GuidToText(file) + " -> " +
                                 (status == EFI_SUCCESS ? std::string("ok") : HexNumber(status)),
                             {{"volume", config_.name}, {"op", what}, {"file", GuidToText(file)}, {"status", status}});
}

EFI_STATUS EFIAPI FirmwareVolume::GetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                      EFI_FV_ATTRIBUTES *FvAttributes) {
  // These bits describe a readable, locked volume and include no write bit, in line with the
  // refusals of SetVolumeAttributes and WriteFile.
  if (This == nullptr || FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
  *FvAttributes = EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_STATUS | EFI_FV2_LOCK_STATUS | EFI_FV2_READ_LOCK_STATUS |
                  EFI_FV2_WRITE_LOCK_STATUS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolume::SetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                      EFI_FV_ATTRIBUTES *FvAttributes) {
  if (This == nullptr || FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_ACCESS_DENIED;  // the volume is locked
}

EFI_STATUS EFIAPI FirmwareVolume::ReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid,
                                           VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                           EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus) {
  // Taken here because in a nested function it would give an address inside this class instead of
  // the code that called the protocol.
  const void *caller = __builtin_return_address(0);
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FirmwareVolume &self = *reinterpret_cast<const Instance *>(This)->Owner;
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
      AuthenticationStatus == nullptr) {
    self.platform_.ReportDefect(DefectKind::InvalidArgument, "ReadFile without a required argument");
    return EFI_INVALID_PARAMETER;
  }
  const StoredFile *f = self.Lookup(NameGuid);
  EFI_STATUS status = EFI_NOT_FOUND;
  // Type, attributes and authentication status are filled in before delivery, so they are set even
  // when the buffer is too small or the allocation fails. For an unknown file no output is
  // touched.
  if (f != nullptr) {
    *FoundType = f->file.type;
    *FileAttributes = f->file.attributes;
    *AuthenticationStatus = f->file.authentication_status;
    if (Buffer == nullptr) {
      *BufferSize = f->body.size();
      status = EFI_SUCCESS;
    } else {
      status = self.Deliver(f->body.data(), f->body.size(), Buffer, BufferSize, caller);
    }
  }
  self.TraceRead("ReadFile", *NameGuid, status);
  return status;
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid,
                                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                              UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  const void *caller = __builtin_return_address(0);
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FirmwareVolume &self = *reinterpret_cast<const Instance *>(This)->Owner;
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
    self.platform_.ReportDefect(DefectKind::InvalidArgument, "ReadSection without a required argument");
    return EFI_INVALID_PARAMETER;
  }
  const StoredFile *f = self.Lookup(NameGuid);
  EFI_STATUS status = EFI_NOT_FOUND;
  // RAW bodies are arbitrary bytes without section headers, so they must not reach FindSection,
  // which could read chance values as headers.
  if (f != nullptr && f->file.type != EFI_FV_FILETYPE_RAW) {
    std::optional<SectionView> s = FindSection(f->body.data(), f->body.size(), SectionType, SectionInstance);
    if (s) {
      *AuthenticationStatus = f->file.authentication_status;
      status = self.Deliver(f->body.data() + s->offset, s->size, Buffer, BufferSize, caller);
    }
  }
  char what[48];
  // The longest text is 38 characters, with two hex digits and a 20-digit instance, so it fits
  // with its terminator.
  std::snprintf(what, sizeof what, "ReadSection(0x%02X,%llu)", SectionType,
                static_cast<unsigned long long>(SectionInstance));
  self.TraceRead(what, *NameGuid, status);
  return status;
}

EFI_STATUS EFIAPI FirmwareVolume::WriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                            EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FirmwareVolume::GetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                              EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                              EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  if (This == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr)
    return EFI_INVALID_PARAMETER;
  FirmwareVolume &self = *reinterpret_cast<const Instance *>(This)->Owner;
  UINT64 next = 0;
  // The key is the index of the next file to look at, and a zeroed key starts the walk. It is
  // copied bytewise because the caller's buffer has no promised alignment.
  std::memcpy(&next, Key, sizeof next);
  for (UINT64 i = next; i < self.files_.size(); ++i) {
    const StoredFile &f = self.files_[i];
    // FileType is input and output: the found type overwrites the filter. A caller walking with
    // EFI_FV_FILETYPE_ALL must therefore set it again before each call, or the next call sees only
    // that type.
    if (*FileType != EFI_FV_FILETYPE_ALL && *FileType != f.file.type) continue;
    *FileType = f.file.type;
    *NameGuid = f.file.name;
    *Attributes = f.file.attributes;
    *Size = f.body.size();
    // With files driver, application, driver and a driver filter, the calls return file 0 with key
    // 1, then file 2 with key 3, then EFI_NOT_FOUND.
    UINT64 key = i + 1;
    std::memcpy(Key, &key, sizeof key);
    return EFI_SUCCESS;
  }
  // Parks the key just behind the last file, so a file appended later is found by the next call.
  UINT64 key = self.files_.size();
  std::memcpy(Key, &key, sizeof key);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolume::GetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *InformationType,
                                          UINTN *BufferSize, VOID *Buffer) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FirmwareVolume::SetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *InformationType,
                                          UINTN BufferSize, CONST VOID *Buffer) {
  return EFI_UNSUPPORTED;
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigureFirmwareVolume(const Node &n, Platform *p, const BuildContext &context) {
  // There is no length key, so a configured volume keeps the default length of Config. Attributes
  // and authentication status of its files likewise stay 0.
  n.OnlyKeys({"kind", "name", "guid", "driver_volume", "base", "files"});
  FirmwareVolume::Config config;
  config.name = n.String("name", "fv");
  if (auto g = n.Get("guid")) config.fv_name = g->Guid();
  config.driver_volume = n.Bool("driver_volume", false);
  config.base = n.Unsigned("base", config.base);
  if (auto files = n.Get("files")) {
    for (const Node &f : files->Items()) {
      f.OnlyKeys({"guid", "type", "sections", "raw"});
      FirmwareVolume::File file;
      file.name = f.At("guid").Guid();
      std::string type = f.String("type", "application");
      if (type == "application") file.type = EFI_FV_FILETYPE_APPLICATION;
      else if (type == "driver") file.type = EFI_FV_FILETYPE_DRIVER;
      else if (type == "freeform") file.type = EFI_FV_FILETYPE_FREEFORM;
      else if (type == "raw") file.type = EFI_FV_FILETYPE_RAW;
      else f.At("type").Fail("type is application, driver, freeform or raw");
      if (auto raw = f.Get("raw")) file.raw = raw->Data();
      if (auto sections = f.Get("sections")) {
        for (const Node &sec : sections->Items()) {
          sec.OnlyKeys({"type", "image", "data"});
          FvSection section;
          std::string st = sec.String("type", "raw");
          if (st == "pe32") section.type = EFI_SECTION_PE32;
          else if (st == "raw") section.type = EFI_SECTION_RAW;
          else if (st == "ui") section.type = EFI_SECTION_USER_INTERFACE;
          else if (st == "freeform_subtype_guid") section.type = EFI_SECTION_FREEFORM_SUBTYPE_GUID;
          else sec.At("type").Fail("section type is pe32, raw, ui or freeform_subtype_guid");
          // An image reference wins over data; data is required only when there is no image. The
          // temporary node carries the section's own pointer, so it stands for the same place in
          // the scenario.
          if (auto img = sec.Get("image")) {
            nlohmann::json ref = {{"image", img->String()}};
            section.data = FileContents(Node(ref, sec.Pointer()), context);
          } else {
            section.data = sec.At("data").Data();
          }
          file.sections.push_back(std::move(section));
        }
      }
      config.files.push_back(std::move(file));
    }
  }
  // Without a platform the description is still read and checked in full, but no volume is
  // created.
  if (p) p->Add<FirmwareVolume>(config);
}

}  // namespace hostsim
