#include "hostsim/storage/medium_description.h"

#include <filesystem>
#include <system_error>

#include "hostsim/storage/file_system.h"
#include "hostsim/storage/partition_driver.h"

namespace hostsim {

namespace {

constexpr uint64_t kMemoryLimit = uint64_t{1} << 30;  // a medium held whole

constexpr const char *kMediumKeys[] = {"block_size", "blocks",     "removable", "read_only", "image",   "scheme",
                                       "guid",       "signature",  "partitions", "files",    "host_dir"};

void OnlyMediumKeys(const Node &n, std::initializer_list<const char *> own_keys) {
  if (!n.Json().is_object()) n.OnlyKeys({});  // fails: not an object
  for (auto it = n.Json().begin(); it != n.Json().end(); ++it) {
    bool known = false;
    for (const char *key : kMediumKeys) known = known || it.key() == key;
    for (const char *key : own_keys) known = known || it.key() == key;
    if (!known) n.At(it.key()).Fail("unknown member \"" + it.key() + "\"");
  }
}

EFI_GUID Numbered(EFI_GUID guid, uint32_t number) {
  guid.Data4[7] = static_cast<UINT8>(number);
  return guid;
}

// The image member: kept as the file or, for a medium read whole, checked
// for size (and read when building).
void ReadImage(const Node &n, const Node &image, const BuildContext &context, const MediumKind &kind, bool build,
               MediumDescription &m) {
  const std::string noun = kind.noun;
  if (n.Has("partitions") || n.Has("files") || n.Has("host_dir") || n.Has("blocks"))
    image.Fail("an image file " + noun + " takes no blocks, partitions or files");
  std::string path = ResolvePath(context, image);
  if (!kind.image_read_whole) {
    if (!std::filesystem::is_regular_file(path)) image.Fail("\"" + path + "\" is not a file");
    m.image_file = path;
    return;
  }
  std::error_code error;
  uint64_t size = std::filesystem::file_size(path, error);
  if (error) image.Fail("\"" + path + "\" is not a file");
  if (size == 0 || size % m.block_size != 0 || size > kMemoryLimit)
    image.Fail("the image is not a whole number of blocks, at most 1 GiB");
  m.blocks = size / m.block_size;
  if (build) m.contents = ReadDescribedFile(image, context);
}

}  // namespace

MediumDescription ParseMedium(const Node &n, const BuildContext &context, const MediumKind &kind, bool build,
                              std::initializer_list<const char *> own_keys) {
  OnlyMediumKeys(n, own_keys);
  const std::string noun = kind.noun;
  MediumDescription m;
  m.block_size = static_cast<uint32_t>(n.Unsigned("block_size", 512, 65536));
  if (m.block_size < 512 || (m.block_size & (m.block_size - 1)))
    n.At("block_size").Fail("the block size is a power of two, at least 512");
  m.blocks = n.Unsigned("blocks", 8192, uint64_t{1} << 22);
  m.removable = n.Bool("removable", kind.removable);
  m.read_only = n.Bool("read_only", false);
  std::string scheme = n.String("scheme", n.Has("partitions") ? "gpt" : "none");
  if (scheme != "gpt" && scheme != "mbr" && scheme != "none") n.At("scheme").Fail("scheme is gpt, mbr or none");
  if (auto image = n.Get("image")) {
    ReadImage(n, *image, context, kind, build, m);
    return m;
  }
  if (m.blocks * m.block_size > kMemoryLimit)
    n.At("blocks").Fail("a memory-backed " + noun + " holds at most 1 GiB; use an image file for a larger one");
  if (n.Has("files") || n.Has("host_dir")) {
    if (n.Has("partitions")) n.Fail("a partitioned " + noun + " has its files on its partitions");
    m.volumes.push_back({0, ScenarioVolumeBlocks(m.block_size, m.blocks), ScenarioFileTree(n, context)});
  }
  auto parts = n.Get("partitions");
  if (!parts) return m;
  if (scheme == "none") parts->Fail("partitions need scheme gpt or mbr");
  std::vector<GptPartitionSpec> gpt;
  std::vector<MbrPartitionSpec> mbr;
  uint32_t number = 0;
  uint64_t next = 2048;
  for (const Node &part : parts->Items()) {
    part.OnlyKeys({"start", "size", "type", "guid", "name", "os_type", "bootable", "files", "host_dir"});
    ++number;
    uint64_t start = part.Unsigned("start", next);
    uint64_t size = part.At("size").Unsigned();
    // Neither bound may wrap: the start lies on the medium, then the size fits what is left.
    if (start >= m.blocks) part.At("start").Fail("the partition starts past the end of the " + noun);
    if (size == 0 || size > m.blocks - start) part.At("size").Fail("the partition does not fit on the " + noun);
    next = start + size;
    if (scheme == "gpt") {
      GptPartitionSpec spec;
      std::string type = part.String("type", "esp");
      if (type == "esp") spec.type = EFI_GUID_INIT(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B);
      else if (type == "basic") spec.type = EFI_GUID_INIT(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7);
      else spec.type = part.At("type").Guid();
      spec.unique = part.Has("guid") ? part.At("guid").Guid() : Numbered(kind.partition_guid, number);
      if (auto name = part.Get("name")) spec.name = Wide(*name);
      spec.start = start;
      spec.size = size;
      gpt.push_back(spec);
    } else {
      if (number > 4) part.Fail("an MBR " + noun + " holds four primary partitions here");
      MbrPartitionSpec spec;
      spec.os_type = static_cast<uint8_t>(part.Unsigned("os_type", 0x0C, 0xFF));
      spec.bootable = part.Bool("bootable", false);
      spec.start = start;
      spec.size = size;
      mbr.push_back(spec);
    }
    if (part.Has("files") || part.Has("host_dir"))
      m.volumes.push_back({start, ScenarioVolumeBlocks(m.block_size, size), ScenarioFileTree(part, context)});
  }
  const EFI_GUID disk_guid = n.Has("guid") ? n.At("guid").Guid() : kind.disk_guid;
  const auto signature = static_cast<uint32_t>(n.Unsigned("signature", kind.signature, 0xFFFFFFFFu));
  if (!build) return m;
  if (scheme == "gpt") m.contents = MakeGptDisk(m.block_size, m.blocks, disk_guid, gpt);
  else m.contents = MakeMbrDisk(m.block_size, m.blocks, signature, mbr);
  return m;
}

}  // namespace hostsim
