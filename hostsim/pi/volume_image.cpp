#include "hostsim/pi/volume_image.h"

#include <cstring>

#include "platform/unaligned.h"

namespace hostsim {

namespace {

constexpr EFI_GUID kFfs2Guid =
    EFI_GUID_INIT(0x8C8CE578, 0x8A3D, 0x4F1C, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3);

// EFI_FIRMWARE_VOLUME_HEADER field offsets.
constexpr size_t kFileSystemGuid = 16, kFvLength = 32, kSignature = 40, kAttributes = 44, kHeaderLength = 48,
                 kExtHeaderOffset = 52, kFvHeaderSize = 56;
constexpr uint32_t kErasePolarity = 0x00000800;  // EFI_FVB2_ERASE_POLARITY
// EFI_FFS_FILE_HEADER.
constexpr size_t kFileHeaderSize = 24, kFileType = 18, kFileAttributes = 19, kFileSize = 20, kFileState = 23;
constexpr uint8_t kAttribLargeFile = 0x01;
constexpr uint8_t kStateDataValid = 0x04, kStateDeleted = 0x10;

std::optional<std::vector<FirmwareVolume::File>> Refuse(std::string *why, const char *reason) {
  *why = reason;
  return std::nullopt;
}


// The file whose header is at `h`, with `available` bytes to the end of the
// volume: its size, and whether it is a file the volume model keeps (valid,
// not deleted, no pad file). False with *why set when it is refused.
bool ReadFile(const uint8_t *h, uint64_t available, bool erased_is_one, FirmwareVolume::File *file, uint32_t *size,
              bool *kept, std::string *why) {
  if (available < kFileHeaderSize) {
    *why = "shorter than a file header";
    return false;
  }
  const uint32_t file_size = h[kFileSize] | (h[kFileSize + 1] << 8) | (h[kFileSize + 2] << 16);
  if (h[kFileAttributes] & kAttribLargeFile) {
    *why = "a large file (FFS3), which is not read";
    return false;
  }
  if (file_size < kFileHeaderSize || file_size > available) {
    *why = "a file's size lies outside the volume";
    return false;
  }
  uint8_t header_sum = 0;
  for (size_t i = 0; i < kFileHeaderSize; ++i)
    if (i != 17 && i != kFileState) header_sum = static_cast<uint8_t>(header_sum + h[i]);  // not the file checksum
  if (header_sum != 0) {
    *why = "a file header checksum does not sum to 0";
    return false;
  }
  *size = file_size;
  const uint8_t state = erased_is_one ? static_cast<uint8_t>(~h[kFileState]) : h[kFileState];
  const uint8_t type = h[kFileType];
  *kept = (state & kStateDataValid) != 0 && (state & kStateDeleted) == 0 && type != EFI_FV_FILETYPE_FFS_PAD;
  if (!*kept) return true;
  std::memcpy(&file->name, h, sizeof file->name);
  file->type = type;
  const uint8_t *body = h + kFileHeaderSize;
  const size_t body_size = file_size - kFileHeaderSize;
  if (type == EFI_FV_FILETYPE_RAW) {
    file->raw.assign(body, body + body_size);
  } else {
    for (size_t i = 0;; ++i) {
      std::optional<SectionView> s = FindSection(body, body_size, EFI_SECTION_ALL, i);
      if (!s) break;
      file->sections.push_back(FvSection{s->type, std::vector<uint8_t>(body + s->offset, body + s->offset + s->size)});
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<FirmwareVolume::File>> ReadVolumeImage(const uint8_t *data, size_t size, std::string *why) {
  if (data == nullptr || size < kFvHeaderSize) return Refuse(why, "shorter than a firmware volume header");
  if (std::memcmp(data + kSignature, "_FVH", 4) != 0) return Refuse(why, "no _FVH signature");
  EFI_GUID fs;
  std::memcpy(&fs, data + kFileSystemGuid, sizeof fs);
  if (std::memcmp(&fs, &kFfs2Guid, sizeof fs) != 0) return Refuse(why, "not the FFS2 file system");
  const uint64_t length = ReadUnaligned64(data + kFvLength);
  if (length > size || length < kFvHeaderSize) return Refuse(why, "FvLength lies outside the file");
  const uint16_t header_length = ReadUnaligned16(data + kHeaderLength);
  if (header_length < kFvHeaderSize || header_length > length || header_length % 2 != 0)
    return Refuse(why, "the header length lies outside the volume");
  uint16_t sum = 0;
  for (size_t i = 0; i < header_length; i += 2) sum = static_cast<uint16_t>(sum + ReadUnaligned16(data + i));
  if (sum != 0) return Refuse(why, "the volume header checksum does not sum to 0");
  const bool erased_is_one = (ReadUnaligned32(data + kAttributes) & kErasePolarity) != 0;
  const uint8_t erased = erased_is_one ? 0xFF : 0x00;

  uint64_t offset = header_length;
  if (const uint16_t ext = ReadUnaligned16(data + kExtHeaderOffset); ext != 0) {
    // The extended header: its size is its second field, after the name.
    if (uint64_t{ext} + 20 > length) return Refuse(why, "the extended header lies outside the volume");
    offset = uint64_t{ext} + ReadUnaligned32(data + ext + 16);
  }
  std::vector<FirmwareVolume::File> files;
  for (offset = (offset + 7) & ~uint64_t{7}; offset + kFileHeaderSize <= length; offset = (offset + 7) & ~uint64_t{7}) {
    const uint8_t *h = data + offset;
    bool free_space = true;
    for (size_t i = 0; i < kFileHeaderSize; ++i) free_space = free_space && h[i] == erased;
    if (free_space) break;
    uint32_t file_size = 0;
    bool kept = false;
    FirmwareVolume::File file;
    if (!ReadFile(h, length - offset, erased_is_one, &file, &file_size, &kept, why)) return std::nullopt;
    if (kept) files.push_back(std::move(file));
    offset += file_size;
  }
  return files;
}

std::optional<FirmwareVolume::File> ReadFfsFile(const uint8_t *data, size_t size, std::string *why) {
  if (data == nullptr) {
    *why = "shorter than a file header";
    return std::nullopt;
  }
  FirmwareVolume::File file;
  uint32_t file_size = 0;
  bool kept = false;
  // A file made for a volume of erase polarity 1, as tools/make_fv.py and
  // platform build tools write the standalone file.
  if (!ReadFile(data, size, true, &file, &file_size, &kept, why)) return std::nullopt;
  if (!kept) {
    *why = "the file is not a valid file (its state, or a pad file)";
    return std::nullopt;
  }
  if (file_size != size) {
    *why = "the file's size is " + std::to_string(file_size) + " bytes, the file holds " + std::to_string(size);
    return std::nullopt;
  }
  return file;
}

}  // namespace hostsim
