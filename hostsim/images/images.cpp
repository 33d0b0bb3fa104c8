#include "hostsim/images/images.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "hostsim/core/service_rules.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/driver_state_reset.h"
#include "hostsim/core/events.h"
#include "hostsim/pe/image_calls.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/pe/pe_loader.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/text/text_encoding.h"
#include "platform/event_groups.h"
#include "platform/pi/firmware_volume.h"
#include "platform/protocols/load_file.h"
#include "platform/protocols/simple_file_system.h"

namespace hostsim {

// Thrown by Exit, caught by the StartImage that started the exiting image.
struct Images::Exited {
  EFI_HANDLE handle;
  EFI_STATUS status;
  UINTN data_size;
  CHAR16 *data;
};

namespace {


// A device path longer than this is taken as unterminated.
constexpr size_t kDevicePathLimit = 0x10000;

// The most memory the loader finds for one image; a device that asks for
// more gets EFI_OUT_OF_RESOURCES, as from a page allocation that fails.
constexpr uint64_t kMaxImageBytes = 256ull << 20;

// Size of a whole device path including its end node, reading no further
// than the end node or the limit; nullopt for a malformed path.
std::optional<size_t> PathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  size_t offset = 0;
  for (;;) {
    if (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > kDevicePathLimit) return std::nullopt;
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    const size_t length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + length > kDevicePathLimit) return std::nullopt;
    offset += length;
    if (IsDevicePathEnd(node)) return length == END_DEVICE_PATH_LENGTH ? std::optional<size_t>(offset) : std::nullopt;
  }
}

std::string PathText(const std::vector<uint8_t> &path) {
  if (path.empty()) return "(none)";
  return DevicePathToText(path.data(), path.size());
}

std::string Utf8(const CHAR16 *text, size_t max_chars) {
  std::string out;
  for (size_t i = 0; i < max_chars && text[i] != 0; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Images &Service() { return Platform::Current().Get<Images>(); }

EFI_STATUS EFIAPI LoadImageSlot(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  return Service().LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
}
EFI_STATUS EFIAPI StartImageSlot(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  return Service().StartImage(ImageHandle, ExitDataSize, ExitData);
}
EFI_STATUS EFIAPI ExitSlot(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  return Service().Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
}
EFI_STATUS EFIAPI UnloadImageSlot(EFI_HANDLE ImageHandle) { return Service().UnloadImage(ImageHandle); }
EFI_STATUS EFIAPI ExitBootServicesSlot(EFI_HANDLE ImageHandle, UINTN MapKey) {
  return Service().ExitBootServices(ImageHandle, MapKey);
}

std::vector<uint8_t> FvFilePath(const EFI_GUID &file_guid) {
  std::vector<uint8_t> path(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);
  auto *node = reinterpret_cast<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(path.data());
  node->Header.Type = MEDIA_DEVICE_PATH;
  node->Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  SetDevicePathNodeLength(&node->Header, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
  std::memcpy(&node->FvFileName, &file_guid, sizeof(EFI_GUID));
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data() + sizeof(*node)));
  return path;
}

}  // namespace

// ---- ImageContext ----------------------------------------------------------

EFI_STATUS RunEntryPoint(ImageContext &context) {
  if (context.Pe() == nullptr) throw std::logic_error("RunEntryPoint for an image without a loaded file");
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(context.Pe()->EntryPoint());
  RunningCodeScope running(context.Pe()->EntryPoint());
  return CallIntoImage([&] { return entry(context.ImageHandle(), context.SystemTable()); });
}

Platform &ImageContext::GetPlatform() const { return Platform::Current(); }

std::vector<uint8_t> ImageContext::LoadOptions() const {
  const auto *p = static_cast<const uint8_t *>(loaded_image_->LoadOptions);
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + loaded_image_->LoadOptionsSize);
}

EFI_STATUS ImageContext::Exit(EFI_STATUS status, std::u16string_view text, const std::vector<uint8_t> &extra) {
  // After ExitBootServices the table holds no boot services; the image's
  // call goes through the pointer it kept, as a faulty image's would.
  EFI_BOOT_SERVICES *bs = loaded_image_->SystemTable->BootServices;
  if (bs == nullptr) bs = Platform::Current().BootServices();
  CHAR16 *data = nullptr;
  UINTN size = 0;
  if (!text.empty() || !extra.empty()) {
    size = (text.size() + 1) * sizeof(CHAR16) + extra.size();
    VOID *buffer = nullptr;
    // Application images allocate their exit data as loader data.
    if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, size, &buffer))) return EFI_OUT_OF_RESOURCES;
    auto *bytes = static_cast<uint8_t *>(buffer);
    std::memcpy(bytes, text.data(), text.size() * sizeof(CHAR16));
    std::memset(bytes + text.size() * sizeof(CHAR16), 0, sizeof(CHAR16));
    if (!extra.empty()) std::memcpy(bytes + (text.size() + 1) * sizeof(CHAR16), extra.data(), extra.size());
    data = static_cast<CHAR16 *>(buffer);
  }
  EFI_STATUS refused = bs->Exit(handle_, status, size, data);
  if (data != nullptr) bs->FreePool(data);
  return refused;
}

void ImageContext::TakeOver(const std::string &detail) { images_.TakeOver(handle_, detail); }

// ---- Images ----------------------------------------------------------------

Images::Images(Platform &platform) : Component(platform) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  bs->LoadImage = &LoadImageSlot;
  bs->StartImage = &StartImageSlot;
  bs->Exit = &ExitSlot;
  bs->UnloadImage = &UnloadImageSlot;
  bs->ExitBootServices = &ExitBootServicesSlot;
  default_behaviour_ = [](ImageContext &) { return EFI_SUCCESS; };
  platform.SetProgramLookup([this](const void *code) { return ProgramOf(code); });
}

Images::~Images() { platform_.SetProgramLookup(nullptr); }

void Images::Start() {
  // The DXE core's own image: resident, started, never unloaded.
  Image &core = CreateImage(nullptr, nullptr, {}, {}, EfiBootServicesCode, EfiBootServicesData);
  SetName(core, "DxeCore");
  core.subsystem = kPeSubsystemEfiBootServiceDriver;
  core.started = true;
  firmware_image_ = core.handle;
}

void Images::Finish(bool ended_by_reset) {
  if (ended_by_reset) return;
  for (const auto &[handle, image] : images_) {
    if (!image->started)
      platform_.ReportDefect(DefectKind::Leak, Label(*image) + " was loaded but neither started nor unloaded");
  }
}

void Images::Register(std::string name, std::vector<uint8_t> file, ImageBehaviour behaviour, bool program) {
  registrations_[std::move(file)] = Registration{std::move(name), std::move(behaviour), program};
}

std::optional<std::string> Images::ProgramOf(const void *code) const {
  const LoadedPe *pe = ImageAt(reinterpret_cast<uintptr_t>(code));
  if (pe == nullptr) return std::nullopt;
  for (const auto &[handle, image] : images_)
    if (image->pe.get() == pe) return image->program ? std::optional<std::string>(Label(*image)) : std::nullopt;
  return std::nullopt;
}

void Images::SetImageVerdict(const std::string &name, EFI_STATUS verdict) { image_verdicts_[name] = verdict; }

void Images::SetPathVerdict(std::vector<uint8_t> device_path, EFI_STATUS verdict) {
  path_verdicts_[std::move(device_path)] = verdict;
}

std::optional<unsigned> Images::ImageNumber(EFI_HANDLE handle) const {
  auto it = images_.find(handle);
  if (it == images_.end()) return std::nullopt;
  return it->second->number;
}

std::optional<std::string> Images::ImageName(EFI_HANDLE handle) const {
  auto it = images_.find(handle);
  if (it == images_.end()) return std::nullopt;
  return it->second->name;
}

bool Images::IsStarted(EFI_HANDLE handle) const {
  auto it = images_.find(handle);
  return it != images_.end() && it->second->started;
}

void Images::SetName(Image &image, std::string name) {
  image.name = std::move(name);
  if (ProtocolDb *db = platform_.Find<ProtocolDb>()) db->SetHandleLabel(image.handle, "image " + image.name);
}

std::string Images::Label(const Image &image) const {
  std::string label = "image " + std::to_string(image.number);
  if (!image.name.empty()) label += " (" + image.name + ")";
  return label;
}

Images::Image &Images::CreateImage(EFI_HANDLE parent, EFI_HANDLE device, std::vector<uint8_t> file_path,
                                   std::vector<uint8_t> device_path, EFI_MEMORY_TYPE code, EFI_MEMORY_TYPE data) {
  auto image = std::make_unique<Image>();
  image->number = next_number_++;  // replaced by the handle's number where handles are numbered
  image->file_path = std::move(file_path);
  image->device_path = std::move(device_path);
  EFI_LOADED_IMAGE_PROTOCOL &li = image->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = platform_.SystemTable();
  li.DeviceHandle = device;
  li.FilePath = image->file_path.empty() ? nullptr
                                         : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->file_path.data());
  li.ImageCodeType = code;
  li.ImageDataType = data;

  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallProtocolInterface(&handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &li);
  if (!EFI_ERROR(status)) {
    VOID *dp = image->device_path.empty() ? nullptr : image->device_path.data();
    status = bs->InstallProtocolInterface(&handle, &gEfiLoadedImageDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, dp);
  }
  if (EFI_ERROR(status) || handle == nullptr)
    throw std::logic_error("the protocol database refused an image handle: " + EfiStatusText(status));
  image->handle = handle;
  if (ProtocolDb *db = platform_.Find<ProtocolDb>()) image->number = static_cast<unsigned>(db->HandleNumber(handle));
  Image &ref = *image;
  images_[handle] = std::move(image);
  return ref;
}

void Images::Unload(Image &image, const char *why) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  const std::string label = Label(image);
  VOID *dp = image.device_path.empty() ? nullptr : image.device_path.data();
  EFI_STATUS s1 = bs->UninstallProtocolInterface(image.handle, &gEfiLoadedImageDevicePathProtocolGuid, dp);
  EFI_STATUS s2 = bs->UninstallProtocolInterface(image.handle, &gEfiLoadedImageProtocolGuid, &image.loaded);
  if (EFI_ERROR(s1) || EFI_ERROR(s2))
    platform_.ReportDefect(DefectKind::ProtocolMisuse,
                           label + ": its Loaded Image protocols could not be uninstalled (still open)");
  platform_.GetTrace().Add("image", label + " unloaded (" + why + ")", {{"image", image.number}});
  if (Pool *pool = platform_.Find<Pool>(); pool && image.pe) pool->ForgetImage(image.pe->Base());
  images_.erase(image.handle);
}

// ---- LoadImage -------------------------------------------------------------

EFI_STATUS Images::LoadImage(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *device_path,
                             VOID *source_buffer, UINTN source_size, EFI_HANDLE *image_handle) {
  Trace &trace = platform_.GetTrace();
  std::vector<uint8_t> full_path;
  if (device_path != nullptr) {
    std::optional<size_t> size = PathSize(device_path);
    if (!size) {
      platform_.ReportDefect(DefectKind::InvalidArgument, "LoadImage: the device path is malformed");
      return EFI_INVALID_PARAMETER;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(device_path);
    full_path.assign(p, p + *size);
  }
  const std::string where = device_path != nullptr ? PathText(full_path) : std::string("buffer");
  auto refuse = [&](EFI_STATUS status, const std::string &why) {
    trace.Add("image", "LoadImage " + where + " -> " + EfiStatusText(status) + (why.empty() ? "" : " (" + why + ")"),
              {{"path", where}, {"status", EfiStatusText(status)}});
    return status;
  };

  CheckServiceCall(Service::LoadImage);
  if (image_handle == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "LoadImage: ImageHandle is NULL");
    return refuse(EFI_INVALID_PARAMETER, "no ImageHandle");
  }
  if (!IsImage(parent)) {
    platform_.ReportDefect(DefectKind::InvalidHandle, "LoadImage: the parent is not an image handle");
    return refuse(EFI_INVALID_PARAMETER, "parent is not an image");
  }

  std::vector<uint8_t> file;
  EFI_HANDLE device = nullptr;
  std::vector<uint8_t> file_path;
  if (source_buffer != nullptr) {
    const auto *p = static_cast<const uint8_t *>(source_buffer);
    file.assign(p, p + source_size);
    if (device_path != nullptr) {
      // The file came with its path: record where the path leads.
      EFI_DEVICE_PATH_PROTOCOL *rest = device_path;
      if (!EFI_ERROR(platform_.BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &rest, &device))) {
        const size_t offset = static_cast<size_t>(reinterpret_cast<uint8_t *>(rest) -
                                                  reinterpret_cast<uint8_t *>(device_path));
        file_path.assign(full_path.begin() + static_cast<std::ptrdiff_t>(offset), full_path.end());
      } else {
        device = nullptr;
        file_path = full_path;
      }
    }
  } else if (device_path != nullptr) {
    EFI_STATUS status = ReadFromDevicePath(boot_policy, device_path, full_path.size(), &file, &device, &file_path);
    if (EFI_ERROR(status)) return refuse(status, "");
  } else {
    return refuse(EFI_NOT_FOUND, "neither a buffer nor a device path");
  }

  PeHeaderInfo info;
  PeHeaderError error = CheckPeHeader(file.data(), file.size(), &info);
  if (error != PeHeaderError::None) return refuse(EFI_LOAD_ERROR, PeHeaderErrorName(error));
  if (info.machine == kPeMachineIa32) return refuse(EFI_UNSUPPORTED, "an IA32 image");
  if (info.machine != kPeMachineX64 && info.machine != kPeMachineEbc) {
    char why[48];
    std::snprintf(why, sizeof(why), "machine 0x%04X", info.machine);
    return refuse(EFI_UNSUPPORTED, why);
  }
  EFI_MEMORY_TYPE code, data;
  switch (info.subsystem) {
    case kPeSubsystemEfiApplication: code = EfiLoaderCode, data = EfiLoaderData; break;
    case kPeSubsystemEfiBootServiceDriver: code = EfiBootServicesCode, data = EfiBootServicesData; break;
    case kPeSubsystemEfiRuntimeDriver: code = EfiRuntimeServicesCode, data = EfiRuntimeServicesData; break;
    default: return refuse(EFI_UNSUPPORTED, "subsystem " + std::to_string(info.subsystem));
  }

  auto registration = registrations_.find(file);
  EFI_STATUS verdict = EFI_SUCCESS;
  if (auto it = path_verdicts_.find(full_path); device_path != nullptr && it != path_verdicts_.end()) {
    verdict = it->second;
  } else if (registration != registrations_.end()) {
    if (auto v = image_verdicts_.find(registration->second.name); v != image_verdicts_.end()) verdict = v->second;
  }
  if (verdict == EFI_ACCESS_DENIED) {
    *image_handle = nullptr;
    return refuse(EFI_ACCESS_DENIED, "platform policy");
  }

  std::string why;
  // An image lies in the machine's memory as firmware would place it.
  Pool *pool = platform_.Find<Pool>();
  std::unique_ptr<LoadedPe> pe =
      LoadPe(file.data(), file.size(), &why, [pool](size_t bytes) { return pool ? pool->MapImage(bytes) : nullptr; });
  if (pe == nullptr) return refuse(EFI_LOAD_ERROR, why);
  if (pool) pool->AddImage(pe->Base(), pe->MappedSize(), code);

  Image &image = CreateImage(parent, device, std::move(file_path), std::move(full_path), code, data);
  image.subsystem = info.subsystem;
  image.verdict = verdict;
  image.pe = std::move(pe);
  image.loaded.ImageBase = image.pe->Base();
  image.loaded.ImageSize = image.pe->Size();
  if (registration != registrations_.end()) {
    SetName(image, registration->second.name);
    image.behaviour = registration->second.behaviour;
    image.program = registration->second.program;
  } else {
    image.behaviour = default_behaviour_;
  }
  image.pe->SetLabel(image.name.empty() ? where : image.name);
  *image_handle = image.handle;
  trace.Add("image",
            "LoadImage " + where + " -> handle " + std::to_string(image.number) +
                (verdict == EFI_SUCCESS ? "" : " (" + EfiStatusText(verdict) + ")"),
            {{"path", where}, {"image", image.number}, {"name", image.name}, {"status", EfiStatusText(verdict)}});
  return verdict;
}

EFI_STATUS Images::ReadFromDevicePath(BOOLEAN boot_policy, const EFI_DEVICE_PATH_PROTOCOL *path, size_t path_size,
                                      std::vector<uint8_t> *file, EFI_HANDLE *device, std::vector<uint8_t> *rest) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  auto *start = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  auto remaining_bytes = [&](EFI_DEVICE_PATH_PROTOCOL *at) {
    const size_t offset =
        static_cast<size_t>(reinterpret_cast<const uint8_t *>(at) - reinterpret_cast<const uint8_t *>(path));
    const auto *p = reinterpret_cast<const uint8_t *>(path);
    return std::vector<uint8_t>(p + offset, p + path_size);
  };

  EFI_DEVICE_PATH_PROTOCOL *at = start;
  EFI_HANDLE handle = nullptr;
  if (!EFI_ERROR(bs->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &at, &handle))) {
    const size_t offset =
        static_cast<size_t>(reinterpret_cast<const uint8_t *>(at) - reinterpret_cast<const uint8_t *>(path));
    if (offset + sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) <= path_size && at->Type == MEDIA_DEVICE_PATH &&
        at->SubType == MEDIA_PIWG_FW_FILE_DP && DevicePathNodeLength(at) == sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      *device = handle;
      *rest = remaining_bytes(at);
      return ReadFromFirmwareVolume(handle, reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(at), file);
    }
  }
  at = start;
  if (!EFI_ERROR(bs->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &at, &handle))) {
    *device = handle;
    *rest = remaining_bytes(at);
    return ReadFromFileSystem(handle, at, rest->size(), file);
  }
  if (!boot_policy) {
    at = start;
    if (!EFI_ERROR(bs->LocateDevicePath(&gEfiLoadFile2ProtocolGuid, &at, &handle))) {
      *device = handle;
      *rest = remaining_bytes(at);
      return ReadFromLoadFile(gEfiLoadFile2ProtocolGuid, handle, at, FALSE, file);
    }
  }
  at = start;
  if (!EFI_ERROR(bs->LocateDevicePath(&gEfiLoadFileProtocolGuid, &at, &handle))) {
    *device = handle;
    *rest = remaining_bytes(at);
    return ReadFromLoadFile(gEfiLoadFileProtocolGuid, handle, at, boot_policy, file);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Images::ReadFromFirmwareVolume(EFI_HANDLE device, const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *node,
                                          std::vector<uint8_t> *file) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *interface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(device, &gEfiFirmwareVolume2ProtocolGuid, &interface))) return EFI_NOT_FOUND;
  auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
  EFI_GUID name;
  std::memcpy(&name, &node->FvFileName, sizeof(name));
  // The image is the file's PE32 section; the volume allocates it from pool.
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &buffer, &size, &authentication);
  if (EFI_ERROR(status)) return status;
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  file->assign(bytes, bytes + size);
  bs->FreePool(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS Images::ReadFromFileSystem(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *rest, size_t rest_size,
                                      std::vector<uint8_t> *file) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *interface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(device, &gEfiSimpleFileSystemProtocolGuid, &interface))) return EFI_NOT_FOUND;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  EFI_FILE_PROTOCOL *current = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &current);
  if (EFI_ERROR(status)) return status;

  // Each file path node names the next part of the path, relative to the
  // previous one. The node's text is copied out: its NUL may be missing and
  // it may sit at an odd address.
  const auto *bytes = reinterpret_cast<const uint8_t *>(rest);
  size_t offset = 0;
  bool named = false;
  while (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= rest_size) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    if (IsDevicePathEnd(node)) break;
    const size_t length = DevicePathNodeLength(node);
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP || length < 4 ||
        offset + length > rest_size) {
      current->Close(current);
      return EFI_NOT_FOUND;
    }
    std::u16string name((length - 4) / 2, u'\0');
    std::memcpy(name.data(), bytes + offset + 4, name.size() * 2);
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    EFI_FILE_PROTOCOL *next = nullptr;
    status = current->Open(current, &next, name.data(), EFI_FILE_MODE_READ, 0);
    current->Close(current);
    if (EFI_ERROR(status)) return EFI_NOT_FOUND;
    current = next;
    named = true;
    offset += length;
  }
  if (!named) {
    current->Close(current);
    return EFI_NOT_FOUND;
  }

  // Probe for the size of the file's information, then read it.
  EFI_GUID info_guid = gEfiFileInfoGuid;
  UINTN info_size = 0;
  status = current->GetInfo(current, &info_guid, &info_size, nullptr);
  std::vector<uint64_t> info_buffer;
  if (status == EFI_BUFFER_TOO_SMALL && info_size >= sizeof(EFI_FILE_INFO)) {
    info_buffer.resize((info_size + 7) / 8);
    status = current->GetInfo(current, &info_guid, &info_size, info_buffer.data());
  } else if (!EFI_ERROR(status)) {
    status = EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(status)) {
    current->Close(current);
    return status;
  }
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(info_buffer.data());
  if ((info->Attribute & EFI_FILE_DIRECTORY) != 0) {
    current->Close(current);
    return EFI_NOT_FOUND;
  }
  if (info->FileSize > kMaxImageBytes) {
    current->Close(current);
    return EFI_OUT_OF_RESOURCES;
  }
  file->assign(info->FileSize, 0);
  UINTN size = file->size();
  status = current->Read(current, &size, file->data());
  current->Close(current);
  if (EFI_ERROR(status)) return status;
  file->resize(size);
  return EFI_SUCCESS;
}

EFI_STATUS Images::ReadFromLoadFile(const EFI_GUID &protocol, EFI_HANDLE device, EFI_DEVICE_PATH_PROTOCOL *rest,
                                    BOOLEAN boot_policy, std::vector<uint8_t> *file) {
  VOID *interface = nullptr;
  if (EFI_ERROR(platform_.BootServices()->HandleProtocol(device, &protocol, &interface))) return EFI_NOT_FOUND;
  auto *load_file = static_cast<EFI_LOAD_FILE_PROTOCOL *>(interface);
  UINTN size = 0;
  EFI_STATUS status = load_file->LoadFile(load_file, rest, boot_policy, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_LOAD_ERROR;
  if (size > kMaxImageBytes) return EFI_OUT_OF_RESOURCES;
  file->assign(size, 0);
  status = load_file->LoadFile(load_file, rest, boot_policy, &size, file->data());
  if (EFI_ERROR(status)) return status;
  if (size < file->size()) file->resize(size);
  return EFI_SUCCESS;
}

// ---- StartImage, Exit, UnloadImage -------------------------------------------

EFI_STATUS Images::StartImage(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data) {
  Trace &trace = platform_.GetTrace();
  CheckServiceCall(Service::StartImage);
  auto it = images_.find(image_handle);
  if (it == images_.end()) {
    platform_.ReportDefect(DefectKind::InvalidHandle, "StartImage of a handle that is not a loaded image");
    return EFI_INVALID_PARAMETER;
  }
  Image &image = *it->second;
  if (image.started) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "StartImage of " + Label(image) + ", already started");
    return EFI_INVALID_PARAMETER;
  }
  if (image.verdict != EFI_SUCCESS) {
    trace.Add("image", "StartImage " + std::to_string(image.number) + " refused (" + EfiStatusText(image.verdict) + ")",
              {{"image", image.number}, {"status", EfiStatusText(image.verdict)}});
    return image.verdict;
  }
  if (exit_data_size != nullptr) *exit_data_size = 0;
  if (exit_data != nullptr) *exit_data = nullptr;

  image.started = true;
  {
    std::vector<uint8_t> options;
    if (image.loaded.LoadOptions != nullptr && image.loaded.LoadOptionsSize > 0) {
      const auto *bytes = static_cast<const uint8_t *>(image.loaded.LoadOptions);
      options.assign(bytes, bytes + image.loaded.LoadOptionsSize);
    }
    trace.Add("image",
              "StartImage " + std::to_string(image.number) +
                  (options.empty() ? "" : " with " + std::to_string(options.size()) + " bytes of load options"),
              {{"image", image.number}, {"name", image.name}, {"load_options", HexBytes(options)}});
  }
  const unsigned number = image.number;
  const bool application = image.subsystem == kPeSubsystemEfiApplication;
  ImageBehaviour behaviour = image.behaviour;  // the image may be unloaded while it runs

  EFI_STATUS status;
  UINTN data_size = 0;
  CHAR16 *data = nullptr;
  {
    // Popped however the image ends, also when it ends the whole boot.
    struct Running {
      std::vector<Image *> &stack;
      ~Running() { stack.pop_back(); }
    } running{running_};
    running_.push_back(&image);
    try {
      ImageContext context(*this, image_handle, &image.loaded, image.pe.get());
      status = behaviour(context);
    } catch (const Exited &exited) {
      status = exited.status;
      data_size = exited.data_size;
      data = exited.data;
    }
  }

  if (ExitState() == ExitBootServicesState::Done && image.program) {
    // A program that exited boot services owns the machine; its return
    // ends the boot as a hand-off, as its own operating system would.
    throw BootEnded{BootEnded::Reason::OsHandoff, EfiResetCold,
                    "image " + std::to_string(number) + " returned " + EfiStatusText(status) +
                        " to its starter after ExitBootServices"};
  }
  if (ExitState() == ExitBootServicesState::Done) {
    // The firmware that would take the image back is gone: nothing is
    // unloaded or freed (that would call boot services again).
    platform_.ReportDefect(DefectKind::ExitBootServicesMisuse,
                           "image " + std::to_string(number) + " returned to StartImage after ExitBootServices");
    return status;
  }

  std::string line = "image " + std::to_string(number) + " returned " + EfiStatusText(status);
  nlohmann::json event = {{"image", number}, {"status", EfiStatusText(status)}};
  if (data != nullptr && data_size >= sizeof(CHAR16)) {
    const std::string text = Utf8(data, data_size / sizeof(CHAR16));
    line += " exit data '" + text + "'";
    event["exit_data"] = text;
  }
  trace.Add("image", line, event);

  if (data != nullptr) {
    if (exit_data != nullptr) {
      *exit_data = data;
      if (exit_data_size != nullptr) *exit_data_size = data_size;
    } else {
      // Nobody takes the exit data: the firmware drops it.
      platform_.BootServices()->FreePool(data);
    }
  }

  auto still = images_.find(image_handle);
  if (still != images_.end() && (application || EFI_ERROR(status)))
    Unload(*still->second, application ? "application returned" : "driver entry point failed");
  return status;
}

EFI_STATUS Images::Exit(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size, CHAR16 *exit_data) {
  CheckServiceCall(Service::Exit);
  auto it = images_.find(image_handle);
  if (it == images_.end()) {
    platform_.ReportDefect(DefectKind::InvalidHandle, "Exit of a handle that is not a loaded image");
    return EFI_INVALID_PARAMETER;
  }
  Image &image = *it->second;
  if (!image.started) {
    // An image that never ran leaves by being unloaded.
    Unload(image, "exited before it was started");
    return EFI_SUCCESS;
  }
  if (running_.empty() || running_.back() != &image) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "Exit of " + Label(image) + ", which is not the running image");
    return EFI_INVALID_PARAMETER;
  }
  throw Exited{image_handle, exit_status, exit_data == nullptr ? 0 : exit_data_size, exit_data};
}

EFI_STATUS Images::UnloadImage(EFI_HANDLE image_handle) {
  CheckServiceCall(Service::UnloadImage);
  auto it = images_.find(image_handle);
  if (it == images_.end()) {
    platform_.ReportDefect(DefectKind::InvalidHandle, "UnloadImage of a handle that is not a loaded image");
    return EFI_INVALID_PARAMETER;
  }
  Image &image = *it->second;
  if (image.started) {
    // A resident driver goes only through its own unload function.
    if (image.loaded.Unload == nullptr || image.handle == firmware_image_) return EFI_UNSUPPORTED;
    for (Image *running : running_)
      if (running == &image) return EFI_UNSUPPORTED;
    EFI_STATUS status = image.loaded.Unload(image_handle);
    if (EFI_ERROR(status)) return status;
  }
  Unload(image, "UnloadImage");
  return EFI_SUCCESS;
}

EFI_STATUS Images::ExitBootServices(EFI_HANDLE image_handle, UINTN map_key) {
  CheckServiceCall(Service::ExitBootServices);
  if (ExitState() == ExitBootServicesState::Done) return EFI_INVALID_PARAMETER;  // reported as a call after it
  if (!IsImage(image_handle)) {
    platform_.ReportDefect(DefectKind::InvalidHandle, "ExitBootServices with a handle that is not an image");
    return EFI_INVALID_PARAMETER;
  }
  // A key from an older memory map is refused, as firmware refuses it: the
  // map changed since the caller read it (an allocation in between), and the
  // caller must read the map again and retry. Nothing is shut down yet, but
  // from now on the caller may call only GetMemoryMap and ExitBootServices.
  const UINTN current_key = platform_.Get<Pool>().MapKey();
  if (map_key != current_key) {
    ++exit_boot_services_refusals_;
    platform_.SetExitState(ExitBootServicesState::Refused);
    platform_.GetTrace().Add("image",
                             "ExitBootServices by " + Label(*images_.at(image_handle)) + " refused: map key " +
                                 std::to_string(map_key) + ", the memory map's is " + std::to_string(current_key),
                             {{"image", images_.at(image_handle)->number}, {"map_key", map_key},
                              {"current_map_key", current_key}});
    return EFI_INVALID_PARAMETER;
  }
  {
    // The memory map the caller holds (its key is the current one), for the
    // trace of the hand-off.
    nlohmann::json map = nlohmann::json::array();
    const std::vector<Pool::MapRange> ranges = platform_.Get<Pool>().MemoryMap();
    for (const Pool::MapRange &r : ranges)
      map.push_back({{"type", MemoryTypeName(r.type)}, {"start", r.start}, {"pages", r.pages},
                     {"attribute", r.attribute}});
    platform_.GetTrace().Add("image",
                             "ExitBootServices by " + Label(*images_.at(image_handle)) + " with map key " +
                                 std::to_string(map_key) + " (memory map of " + std::to_string(ranges.size()) +
                                 " descriptors) after " + std::to_string(exit_boot_services_refusals_) +
                                 " refused calls",
                             {{"image", images_.at(image_handle)->number}, {"map_key", map_key},
                              {"retries", exit_boot_services_refusals_}, {"memory_map", map}});
  }
  // The timer interrupt and the watchdog stop before the notifications run.
  Events &events = platform_.Get<Events>();
  events.StopTimers();
  if (events.WatchdogDeadline()) events.SetWatchdog(0, 0, 0, nullptr);
  // Members of the exit-boot-services group are notified now, at once.
  events.SignalGroup(gEfiEventExitBootServicesGuid);
  platform_.SetExitState(ExitBootServicesState::Done);
  // The operating system's view of the system table: no boot services, no
  // consoles.
  EFI_SYSTEM_TABLE *st = platform_.SystemTable();
  st->BootServices = nullptr;
  st->ConsoleInHandle = nullptr;
  st->ConIn = nullptr;
  st->ConsoleOutHandle = nullptr;
  st->ConOut = nullptr;
  st->StandardErrorHandle = nullptr;
  st->StdErr = nullptr;
  platform_.UpdateTableCrcs();
  return EFI_SUCCESS;
}

void Images::TakeOver(EFI_HANDLE image_handle, const std::string &detail) {
  auto it = images_.find(image_handle);
  const std::string label =
      it == images_.end() ? std::string("an unknown image") : "image " + std::to_string(it->second->number);
  nlohmann::json event = {{"detail", detail}};
  if (it != images_.end()) {
    event["image"] = it->second->number;
    event["name"] = it->second->name;
  }
  platform_.GetTrace().Add("image", label + " took the machine over" + (detail.empty() ? "" : ": " + detail), event);
  throw BootEnded{BootEnded::Reason::OsHandoff, EfiResetCold, detail};
}

// ---- The driver ------------------------------------------------------------

EFI_STATUS Images::StartDriver(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE volume, const EFI_GUID &file_guid,
                               EFI_HANDLE *handle) {
  if (handle != nullptr) *handle = nullptr;
  if (volume == nullptr && dxe_volume_ != nullptr) volume = dxe_volume_;
  if (volume == nullptr) {
    // No volume given: the DXE core's own volume, a handle with its device path.
    std::vector<uint8_t> fv(sizeof(MEDIA_FW_VOL_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);
    auto *node = reinterpret_cast<MEDIA_FW_VOL_DEVICE_PATH *>(fv.data());
    node->Header.Type = MEDIA_DEVICE_PATH;
    node->Header.SubType = MEDIA_PIWG_FW_VOL_DP;
    SetDevicePathNodeLength(&node->Header, sizeof(MEDIA_FW_VOL_DEVICE_PATH));
    std::memcpy(&node->FvName, &kDxeVolumeGuid, sizeof(EFI_GUID));
    SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(fv.data() + sizeof(*node)));
    dxe_volume_path_ = std::move(fv);
    platform_.BootServices()->InstallProtocolInterface(&volume, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                       dxe_volume_path_.data());
    dxe_volume_ = volume;
  }
  // The driver is loaded afresh: its globals hold their load-time values.
  RestoreDriverState();
  std::vector<uint8_t> file_path = FvFilePath(file_guid);
  std::vector<uint8_t> full_path = VolumeFilePath(volume, file_path);
  Image &image = CreateImage(firmware_image_, volume, std::move(file_path), std::move(full_path), EfiBootServicesCode,
                             EfiBootServicesData);
  image.subsystem = kPeSubsystemEfiBootServiceDriver;
  image.behaviour = [entry](ImageContext &context) { return entry(context.ImageHandle(), context.SystemTable()); };
  return Dispatch(image, handle);
}

EFI_STATUS Images::StartDriverFile(EFI_HANDLE volume, const EFI_GUID &file_guid, EFI_HANDLE *handle) {
  if (handle != nullptr) *handle = nullptr;
  std::vector<uint8_t> path = VolumeFilePath(volume, FvFilePath(file_guid));
  EFI_HANDLE loaded = nullptr;
  EFI_STATUS status = LoadImage(FALSE, firmware_image_, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                nullptr, 0, &loaded);
  if (EFI_ERROR(status)) {
    // A file loaded against the security policy is not started.
    if (loaded != nullptr && IsImage(loaded)) Unload(*images_.at(loaded), "refused by the security policy");
    return status;
  }
  return Dispatch(*images_.at(loaded), handle);
}

std::vector<uint8_t> Images::VolumeFilePath(EFI_HANDLE volume, const std::vector<uint8_t> &file_path) {
  std::vector<uint8_t> full_path;
  VOID *volume_path = nullptr;
  if (!EFI_ERROR(platform_.BootServices()->HandleProtocol(volume, &gEfiDevicePathProtocolGuid, &volume_path)) &&
      volume_path != nullptr) {
    if (std::optional<size_t> size = PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(volume_path))) {
      const auto *p = static_cast<const uint8_t *>(volume_path);
      full_path.assign(p, p + *size - END_DEVICE_PATH_LENGTH);
      full_path.insert(full_path.end(), file_path.begin(), file_path.end());
    }
  }
  return full_path;
}

EFI_STATUS Images::Dispatch(Image &image, EFI_HANDLE *handle) {
  SetName(image, DevicePathToText(image.file_path.data(), image.file_path.size()));
  const EFI_HANDLE created = image.handle;
  platform_.GetTrace().Add("image", "Dispatch driver " + image.name + " -> handle " + std::to_string(image.number),
                           {{"image", image.number}});
  EFI_STATUS status = StartImage(created, nullptr, nullptr);
  if (handle != nullptr && IsImage(created)) *handle = created;
  return status;
}

// ---- Scenario configuration ------------------------------------------------------

namespace {

// The bytes of a described image: a minimal PE file built from "pe", or a
// real file. Built the same way every time, so an image is known by its bytes.
Bytes ImageFile(const Node &image, const BuildContext &context) {
  if (auto file = image.Get("file")) return ReadDescribedFile(*file, context);
  Node pe = image.At("pe");
  pe.OnlyKeys({"machine", "subsystem"});
  PeImageSpec spec;
  std::string machine = pe.String("machine", "x64");
  if (machine == "x64") spec.machine = kPeMachineX64;
  else if (machine == "ia32") spec.machine = kPeMachineIa32;
  else if (machine == "ebc") spec.machine = kPeMachineEbc;
  else if (machine == "arm64") spec.machine = kPeMachineArm64;
  else pe.At("machine").Fail("machine is x64, ia32, ebc or arm64");
  spec.subsystem = static_cast<uint16_t>(pe.Unsigned("subsystem", kPeSubsystemEfiApplication, 0xFFFF));
  spec.tag = image.At("name").String();
  return BuildPeImage(spec);
}

// A described real program ("file") without a behaviour, or one whose
// behaviour says {"run": true}, runs its own code.
bool RunsOwnCode(const Node &image) {
  auto b = image.Get("behaviour");
  return b ? b->Json().is_object() && b->Json().value("run", false) : image.Has("file");
}

// What a described image does when started. A real program (a "file")
// without a behaviour runs its own code from its entry point, and so does
// any image whose behaviour says {"run": true}; a scripted behaviour stands
// in for the code of a synthetic file ("pe", whose code is a bare return),
// which returns EFI_SUCCESS when nothing is scripted.
ImageBehaviour Behaviour(const Node &image) {
  auto b = image.Get("behaviour");
  if (!b && !RunsOwnCode(image)) return [](ImageContext &) { return EFI_SUCCESS; };
  if (!b) return RunEntryPoint;
  b->OnlyKeys({"run", "return", "exit_data", "take_over", "detail"});
  if (b->Bool("run", false)) {
    for (const char *scripted : {"return", "exit_data", "take_over", "detail"})
      if (b->Has(scripted)) b->At(scripted).Fail("an image that runs its own code has no scripted behaviour");
    return RunEntryPoint;
  }
  if (b->Bool("take_over", false)) {
    std::string detail = b->String("detail", "");
    return [detail](ImageContext &ctx) -> EFI_STATUS { ctx.TakeOver(detail); };
  }
  EFI_STATUS status = b->Has("return") ? b->At("return").Status() : EFI_SUCCESS;
  if (auto data = b->Get("exit_data")) {
    std::u16string wide = Wide(*data);
    return [status, wide](ImageContext &ctx) { return ctx.Exit(status, wide); };
  }
  return [status](ImageContext &) { return status; };
}

const Node *FindImage(const std::vector<Node> &images, const std::string &name) {
  for (const Node &i : images)
    if (i.At("name").String() == name) return &i;
  return nullptr;
}

}  // namespace

std::vector<Node> ImageList(const Node &platform) {
  if (auto images = platform.Get("images")) return images->Items();
  return {};
}

void ConfigureImages(const Node &n, Platform *p, const BuildContext &context) {
  std::vector<std::string> names;
  for (const Node &image : n.Items()) {
    image.OnlyKeys({"name", "pe", "file", "behaviour", "security"});
    std::string name = image.At("name").String();
    for (const auto &other : names)
      if (other == name) image.At("name").Fail("two images are named \"" + name + "\"");
    names.push_back(name);
    if (!image.Has("pe") && !image.Has("file")) image.Fail("an image needs \"pe\" or \"file\"");
    Bytes file = ImageFile(image, context);
    ImageBehaviour behaviour = Behaviour(image);
    const bool program = RunsOwnCode(image);
    EFI_STATUS verdict = image.Has("security") ? image.At("security").Status() : EFI_SUCCESS;
    if (verdict != EFI_SUCCESS && verdict != EFI_SECURITY_VIOLATION && verdict != EFI_ACCESS_DENIED)
      image.At("security").Fail("security is EFI_SUCCESS, EFI_SECURITY_VIOLATION or EFI_ACCESS_DENIED");
    if (!p) continue;
    Images &images = p->Get<Images>();
    images.Register(name, std::move(file), std::move(behaviour), program);
    if (verdict != EFI_SUCCESS) images.SetImageVerdict(name, verdict);
  }
}

// File contents: {"image": NAME} for a described image, or data.
Bytes FileContents(const Node &n, const BuildContext &context) {
  if (n.Json().is_object() && n.Has("image")) {
    n.OnlyKeys({"image"});
    std::string name = n.At("image").String();
    const Node *image = FindImage(context.images, name);
    if (!image) n.At("image").Fail("no image is named \"" + name + "\"");
    return ImageFile(*image, context);
  }
  return n.Data();
}

}  // namespace hostsim
