#include "hostsim/storage/load_file_device.h"

#include <cstring>
#include <stdexcept>

#include "hostsim/storage/block_device.h"
#include "hostsim/text/text_encoding.h"
#include "hostsim/images/images.h"

namespace hostsim {

namespace {

// For trace text only: each UTF-16 unit outside ASCII becomes '?', so different names can look
// alike, and lookups use the wide name instead.
std::string Narrow(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

LoadFileDevice::LoadFileDevice(Platform &platform, Config config) : Component(platform), config_(std::move(config)) {
  // The measured path must fill the vector exactly, so bytes after the end node are refused as
  // well as a broken path.
  if (path_bytes::Size(config_.device_path.data(), config_.device_path.size()) != config_.device_path.size())
    throw std::invalid_argument(config_.name + ": device path is not a single well-formed path");
  instance_.Protocol.LoadFile = &LoadFile;
  instance_.Owner = this;
}

LoadFileDevice::~LoadFileDevice() = default;

void LoadFileDevice::Start() {
  const EFI_GUID *guid = config_.load_file2 ? &gEfiLoadFile2ProtocolGuid : &gEfiLoadFileProtocolGuid;
  // handle_ is null here, which asks for a new handle. The handle database keeps the pointers it
  // is given, so config_.device_path must not be resized or reassigned once this succeeds.
  EFI_STATUS status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &gEfiDevicePathProtocolGuid, config_.device_path.data(), guid, &instance_.Protocol, nullptr);
  if (EFI_ERROR(status)) {
    platform_.ReportDefect(DefectKind::Other, "load file device " + config_.name + " could not be installed");
    handle_ = nullptr;
    return;
  }
  platform_.GetTrace().Add(
      "device",
      "load file device " + config_.name + (config_.load_file2 ? " (Load File 2)" : "") + ": " +
          (config_.boot_file ? "boot file of " + std::to_string(config_.boot_file->size()) + " bytes"
                             : std::string("no boot file")) +
          ", " + std::to_string(config_.files.size()) + " named file(s)",
      {{"device", config_.name}, {"load_file2", config_.load_file2}});
}

EFI_STATUS LoadFileDevice::Serve(const EFI_DEVICE_PATH_PROTOCOL *path, bool boot_policy, UINTN *buffer_size,
                                 VOID *buffer, std::string &what) {
  // The path is the caller's: walk it only within a well-formed end.
  size_t size = path_bytes::Size(path, 0x10000);
  // The walks below do no bounds checks of their own; they rely on this measured size and on an
  // end node closing the path.
  if (size == 0) return EFI_INVALID_PARAMETER;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
  size_t offset = 0;
  // Address nodes below the card name the card itself, not a file.
  while (p[offset] == MESSAGING_DEVICE_PATH && (p[offset + 1] == MSG_MAC_ADDR_DP || p[offset + 1] == MSG_IPv4_DP ||
                                                p[offset + 1] == MSG_IPv6_DP || p[offset + 1] == MSG_URI_DP))
    offset += static_cast<size_t>(p[offset + 2]) | (static_cast<size_t>(p[offset + 3]) << 8);
  const std::vector<uint8_t> *file = nullptr;
  // Only the end node is left. With one 37-byte MAC node before it, size is 41 and offset 37, and
  // 37 + 4 = 41. Without boot policy `file` stays null and the answer is EFI_NOT_FOUND.
  if (offset + END_DEVICE_PATH_LENGTH == size) {
    what = "boot file";
    if (boot_policy && config_.boot_file) file = &*config_.boot_file;
  } else {
    std::u16string name;
    // A path may be split over several File() nodes. Their texts are joined as they stand, with no
    // separator added, so the nodes must carry the backslashes themselves.
    while (offset + END_DEVICE_PATH_LENGTH < size) {
      size_t len = static_cast<size_t>(p[offset + 2]) | (static_cast<size_t>(p[offset + 3]) << 8);
      if (p[offset] != MEDIA_DEVICE_PATH || p[offset + 1] != MEDIA_FILEPATH_DP) {
        what = "a path that is not a file";
        return EFI_NOT_FOUND;
      }
      // The node header takes 4 bytes and each character 2: a length of 18 gives 7 units, such as
      // six characters and the terminating null.
      size_t chars = (len - 4) / 2;
      for (size_t i = 0; i < chars; ++i) {
        // Units are put together from bytes because device path nodes need not be aligned.
        char16_t c = static_cast<char16_t>(p[offset + 4 + 2 * i] | (p[offset + 5 + 2 * i] << 8));
        // Ends this node's text only; the outer loop goes on with the next node.
        if (c == 0) break;
        name.push_back(c);
      }
      offset += len;
    }
    what = Narrow(name);
    auto it = config_.files.find(name);
    if (it != config_.files.end()) file = &it->second;
  }
  if (file == nullptr) return EFI_NOT_FOUND;
  // A null buffer asks for the size whatever *buffer_size holds. For a 1000-byte file, a 512-byte
  // buffer gets 1000 back and no data; a second call with 1000 bytes gets the file.
  if (buffer == nullptr || *buffer_size < file->size()) {
    *buffer_size = file->size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!file->empty()) std::memcpy(buffer, file->data(), file->size());
  *buffer_size = file->size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoadFileDevice::LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                           BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  LoadFileDevice &self = *reinterpret_cast<Instance *>(This)->Owner;
  // Counts refused requests too, except those with a null This.
  self.requests_++;
  EFI_STATUS status;
  std::string what = "?";
  // The order decides which error wins: bad arguments, then boot policy on Load File 2, then the
  // missing medium.
  if (FilePath == nullptr || BufferSize == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (self.config_.load_file2 && BootPolicy) {
    status = EFI_UNSUPPORTED;
  } else if (!self.config_.media_present) {
    status = EFI_NO_MEDIA;
  } else {
    status = self.Serve(FilePath, BootPolicy != FALSE, BufferSize, Buffer, what);
  }
  // *BufferSize is read only for the two statuses that Serve alone returns, so it is known not to
  // be null there. `what` stays "?" when the request was refused before Serve named anything.
  if (self.platform_.GetTrace().Records("io"))
    self.platform_.GetTrace().Add(
        "io",
        "load file device " + self.config_.name + ": " + what + (BootPolicy ? " (boot policy)" : "") + " -> " +
            (status == EFI_SUCCESS            ? std::to_string(*BufferSize) + " bytes"
             : status == EFI_BUFFER_TOO_SMALL ? "needs " + std::to_string(*BufferSize) + " bytes"
                                              : HexNumber(status)),
        {{"device", self.config_.name}, {"boot_policy", BootPolicy != FALSE}, {"status", status}});
  return status;
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigureLoadFile(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"kind", "name", "path", "load_file2", "boot_image", "files", "media_present"});
  LoadFileDevice::Config config;
  config.name = n.String("name", "nic");
  config.device_path = n.At("path").DevicePath();
  config.load_file2 = n.Bool("load_file2", false);
  config.media_present = n.Bool("media_present", true);
  if (auto boot = n.Get("boot_image")) {
    nlohmann::json ref = {{"image", boot->String()}};
    config.boot_file = FileContents(Node(ref, boot->Pointer()), context);
  }
  if (auto files = n.Get("files")) {
    if (!files->Json().is_object()) files->Fail("files is an object of path: contents");
    for (auto it = files->Json().begin(); it != files->Json().end(); ++it) {
      nlohmann::json key_text = it.key();
      std::u16string path = Wide(Node(key_text, MemberPointer(files->Pointer(), it.key())));
      config.files[path] = FileContents(Node(it.value(), MemberPointer(files->Pointer(), it.key())), context);
    }
  }
  if (p) p->Add<LoadFileDevice>(config);
}

}  // namespace hostsim
