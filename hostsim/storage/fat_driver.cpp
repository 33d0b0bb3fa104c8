/*
 * Turns the raw bytes of a FAT12, FAT16 or FAT32 volume into a read-only FileTree.
 * FatSource::Mount checks the boot sector, loads one FAT into memory and reads the root listing;
 * afterwards the tree calls List for directories and Read for file contents. Both turn cluster
 * numbers into medium offsets with the geometry that Mount stored, so Mount must succeed before
 * either is used. OpenFatVolume keeps that order and hands the mounted source over to the tree.
 * FatDriver::Mount supplies a medium whose reads go through Disk I/O.
 */
#include "hostsim/storage/fat_driver.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "hostsim/text/text_encoding.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/disk_io.h"

namespace hostsim {

namespace {

constexpr uint64_t kMaxFatBytes = 64ull << 20;        // larger FATs are refused, never read
constexpr uint64_t kMaxDirectoryBytes = 65536 * 32;   // a FAT directory holds at most 65536 entries
constexpr uint8_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrVolumeId = 0x08,
                  kAttrDirectory = 0x10, kAttrArchive = 0x20, kAttrLongName = 0x0F;

// Builds the value byte by byte in little-endian order, so p needs no alignment and the host's
// byte order does not matter.
uint16_t Rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Rd32(const uint8_t *p) { return static_cast<uint32_t>(Rd16(p)) | (static_cast<uint32_t>(Rd16(p + 2)) << 16); }

// v & (v - 1) clears the lowest set bit, which leaves zero for a single-bit value. Zero would pass
// that test too, so it is excluded first.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A FAT date and time (and tenths of 10 ms) as an EFI_TIME; Year 0 when the
// date is not set.
EFI_TIME FatTime(uint16_t date, uint16_t time, uint8_t hundredths = 0) {
  EFI_TIME t{};
  if (date == 0) return t;
  // The top seven bits count years from 1980: date 0x5821 gives 0x5821 >> 9 = 44, so 2024, with
  // month 1 and day 1 from the lower fields.
  t.Year = static_cast<UINT16>(1980 + (date >> 9));
  t.Month = static_cast<UINT8>((date >> 5) & 0x0F);
  t.Day = static_cast<UINT8>(date & 0x1F);
  t.Hour = static_cast<UINT8>(time >> 11);
  t.Minute = static_cast<UINT8>((time >> 5) & 0x3F);
  // The time word counts seconds in steps of two, and the extra byte supplies the odd second and
  // the fraction. A stored 10 with hundredths 150 gives 20 + 1 = 21 seconds and 50 * 10,000,000 =
  // 500,000,000 ns.
  t.Second = static_cast<UINT8>((time & 0x1F) * 2 + (hundredths >= 100 ? 1 : 0));
  t.Nanosecond = static_cast<UINT32>(hundredths % 100) * 10000000u;
  t.TimeZone = 0x07FF;  // EFI_UNSPECIFIED_TIMEZONE
  return t;
}

// Rotates the running sum right by one bit and adds the next byte, modulo 256. It must be given
// the 11 bytes as stored, before ShortName replaces a leading 0x05, or long names would no longer
// match their short entries.
uint8_t ShortNameChecksum(const uint8_t *name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
  return sum;
}

// Removes trailing padding but keeps spaces inside the name. Each byte becomes the code unit of
// the same value, and lower changes ASCII letters alone.
std::u16string Trimmed(const uint8_t *p, size_t n, bool lower) {
  while (n > 0 && p[n - 1] == ' ') --n;
  std::u16string s;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = p[i];
    if (lower && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
    s.push_back(c);
  }
  return s;
}

std::u16string ShortName(const uint8_t *e) {
  uint8_t base[8];
  std::memcpy(base, e, 8);
  if (base[0] == 0x05) base[0] = 0xE5;  // a first byte of 0xE5 is stored as 0x05
  std::u16string name = Trimmed(base, 8, (e[12] & 0x08) != 0);
  std::u16string ext = Trimmed(e + 8, 3, (e[12] & 0x10) != 0);
  if (!ext.empty()) name += u"." + ext;
  return name;
}

// Cluster numbers become offsets or FAT indexes only after Chain has range-checked them, which is
// why Next and ClusterOffset have no checks of their own. A new caller of either must keep to
// that.
class FatSource : public FileTree::Source {
 public:
  // Consecutive clusters of a chain folded together: the chain 5, 6, 7, 12 is stored as {5, 3} and
  // {12, 1}.
  struct Run {
    uint32_t cluster;  // first cluster of the run
    uint32_t count;
  };

  explicit FatSource(FatMedium medium) : medium_(std::move(medium)) {}

  // Reads and checks the boot sector and the FAT; fills the root's node.
  bool Mount(std::string &why, FileTree::Node &root) {
    uint8_t bs[512];
    if (medium_.size < 512 || !ReadBytes(0, 512, bs)) return Refuse(why, "the medium is smaller than a boot sector");
    if (!((bs[0] == 0xEB && bs[2] == 0x90) || bs[0] == 0xE9)) return Refuse(why, "no jump instruction: not a FAT boot sector");
    if (bs[510] != 0x55 || bs[511] != 0xAA) return Refuse(why, "no 0x55AA signature: not a FAT boot sector");
    bytes_per_sector_ = Rd16(bs + 11);
    if (bytes_per_sector_ < 512 || bytes_per_sector_ > 4096 || !IsPowerOfTwo(bytes_per_sector_))
      return Refuse(why, "bytes per sector is not 512, 1024, 2048 or 4096");
    uint32_t per_cluster = bs[13];
    if (!IsPowerOfTwo(per_cluster)) return Refuse(why, "sectors per cluster is 0 or not a power of two");
    cluster_bytes_ = per_cluster * bytes_per_sector_;
    if (cluster_bytes_ > 65536) return Refuse(why, "a cluster is larger than 64 KiB");
    uint32_t reserved = Rd16(bs + 14);
    if (reserved == 0) return Refuse(why, "no reserved sectors");
    uint32_t fats = bs[16];
    if (fats == 0) return Refuse(why, "no FAT");
    uint32_t root_entries = Rd16(bs + 17);
    // A zero in the 16-bit sector count means that the count is in the 32-bit field; the FAT size
    // below follows the same pattern.
    uint64_t sectors = Rd16(bs + 19) != 0 ? Rd16(bs + 19) : Rd32(bs + 32);
    if (sectors == 0) return Refuse(why, "the volume has no sectors");
    uint64_t fat_sectors = Rd16(bs + 22) != 0 ? Rd16(bs + 22) : Rd32(bs + 36);
    if (fat_sectors == 0) return Refuse(why, "the FAT has no sectors");
    // Rounds the fixed root directory up to whole sectors: 512 entries take 16384 bytes, or 32
    // sectors of 512. A FAT32 volume has zero root entries and so gets zero sectors here.
    uint64_t root_sectors = (root_entries * 32ull + bytes_per_sector_ - 1) / bytes_per_sector_;
    uint64_t meta = reserved + fats * fat_sectors + root_sectors;
    // Besides rejecting the volume, this keeps the subtraction sectors - meta below from wrapping.
    if (meta >= sectors) return Refuse(why, "the FATs and root directory leave no data sectors");
    if (sectors * bytes_per_sector_ > medium_.size) return Refuse(why, "the volume is larger than its medium");
    uint64_t clusters = (sectors - meta) / per_cluster;
    if (clusters == 0) return Refuse(why, "the volume has no clusters");
    // The cluster count alone decides the type: 4084 clusters are FAT12, 4085 are FAT16 and 65525
    // are FAT32. Every later FAT lookup depends on this choice.
    type_ = clusters < 4085 ? FatType::Fat12 : clusters < 65525 ? FatType::Fat16 : FatType::Fat32;
    // The highest cluster number is the count plus one, so this limit keeps it at 0x0FFFFFF6 or
    // less, below the bad-cluster mark 0x0FFFFFF7. It also makes the narrowing to 32 bits
    // lossless.
    if (clusters > 0x0FFFFFF5) return Refuse(why, "more clusters than FAT32 can number");
    clusters_ = static_cast<uint32_t>(clusters);
    // Two entries are added because cluster numbers start at 2. FAT12 packs 12 bits per entry and
    // rounds up: 3 clusters need 5 entries, (5 * 3 + 1) / 2 = 8 bytes. Next relies on this size to
    // stay inside fat_ for every valid cluster.
    uint64_t fat_bytes = type_ == FatType::Fat12   ? ((clusters + 2) * 3 + 1) / 2
                         : type_ == FatType::Fat16 ? (clusters + 2) * 2
                                                   : (clusters + 2) * 4;
    if (fat_bytes > fat_sectors * bytes_per_sector_) return Refuse(why, "the FAT is too small for the volume's clusters");
    if (fat_bytes > kMaxFatBytes) return Refuse(why, "the FAT is larger than 64 MiB");
    uint32_t active = 0;
    const uint8_t *label = bs + 43;
    if (type_ == FatType::Fat32) {
      if (root_entries != 0 || Rd16(bs + 22) != 0) return Refuse(why, "a FAT32 BPB with FAT12/16 fields");
      if (Rd16(bs + 40) & 0x80) active = Rd16(bs + 40) & 0x0F;  // mirroring off: one active FAT
      if (active >= fats) return Refuse(why, "the active FAT is not on the volume");
      label = bs + 71;
      // The value 0x29 marks the extended boot fields as present. Without it the label bytes are
      // ignored, and just a label entry in the root can name the volume.
      if (bs[66] != 0x29) label = nullptr;
    } else {
      if (root_entries == 0) return Refuse(why, "a FAT12/16 volume without root directory entries");
      if (bs[38] != 0x29) label = nullptr;
    }
    fat_.resize(static_cast<size_t>(fat_bytes));
    if (!ReadBytes((reserved + active * fat_sectors) * bytes_per_sector_, fat_bytes, fat_.data()))
      return Refuse(why, "the FAT could not be read");
    // Data clusters start after the FATs and the fixed root region. On FAT32 that region is empty,
    // so both offsets are equal and the root is found through its cluster chain instead.
    data_offset_ = meta * bytes_per_sector_;
    root_offset_ = (reserved + fats * fat_sectors) * bytes_per_sector_;
    root_bytes_ = root_entries * 32ull;
    volume_bytes_ = sectors * bytes_per_sector_;
    if (type_ == FatType::Fat32) {
      uint32_t root_cluster = Rd32(bs + 44);
      if (root_cluster < 2 || root_cluster > clusters_ + 1) return Refuse(why, "the FAT32 root cluster is out of range");
      root.source_ref = root_cluster;
      std::vector<Run> runs;
      if (!Chain(root_cluster, runs)) return Refuse(why, "the FAT32 root directory's cluster chain is broken");
    }
    if (label != nullptr) label_ = Trimmed(label, 11, false);
    // The root's entries are read now for the volume label, and kept for the first listing.
    root_listing_ = ListDirectory(root, true);
    // Marks the listing as waiting to be collected. ListDirectory could run only now, because it
    // needs the offsets, the FAT and the type set above.
    root_listed_ = true;
    if (!root_label_.empty()) label_ = root_label_;
    return true;
  }

  // A null parent identifies the root. The listing kept by Mount is moved out once; a further
  // request for the root reads the medium again.
  std::vector<std::unique_ptr<FileTree::Node>> List(const FileTree::Node &dir) override {
    if (dir.parent == nullptr && root_listed_) {
      root_listed_ = false;
      return std::move(root_listing_);
    }
    return ListDirectory(dir, dir.parent == nullptr);
  }

  // Serves a byte range by walking the file's runs, which are cached by first cluster after the
  // first success. It knows nothing of the file's size and would return the slack of the last
  // cluster, so FileTree::ReadData cuts the range to the size first.
  size_t Read(const FileTree::Node &file, uint64_t offset, size_t size, uint8_t *out) override {
    uint32_t first = static_cast<uint32_t>(file.source_ref);
    auto known = chains_.find(first);
    if (known == chains_.end()) {
      std::vector<Run> runs;
      if (!Chain(first, runs)) return 0;
      known = chains_.emplace(first, std::move(runs)).first;
    }
    const std::vector<Run> &runs = known->second;
    size_t done = 0;
    uint64_t run_start = 0;  // byte offset in the file of the current run
    for (const Run &r : runs) {
      uint64_t run_bytes = static_cast<uint64_t>(r.count) * cluster_bytes_;
      uint64_t pos = offset + done;
      // With 4096-byte clusters and runs {5, 2} and {20, 1}, reading 4000 bytes at 6000 takes 2192
      // bytes from the first run, which ends at 8192, and 1808 from the second.
      if (done < size && pos < run_start + run_bytes) {
        uint64_t in_run = pos - run_start;
        uint64_t n = std::min<uint64_t>(size - done, run_bytes - in_run);
        if (!ReadBytes(ClusterOffset(r.cluster) + in_run, n, out + done)) return done;
        done += static_cast<size_t>(n);
      }
      run_start += run_bytes;
      if (done == size) break;
    }
    return done;
  }

  FatType Type() const { return type_; }
  const std::u16string &Label() const { return label_; }
  uint32_t ClusterBytes() const { return cluster_bytes_; }
  uint64_t VolumeBytes() const { return volume_bytes_; }

 private:
  static bool Refuse(std::string &why, const char *reason) {
    why = reason;
    return false;
  }

  // Compares size with the room left after offset, since offset + size could wrap for large
  // values. An empty range succeeds without a call to the medium.
  bool ReadBytes(uint64_t offset, uint64_t size, uint8_t *out) {
    if (size == 0) return true;
    if (offset > medium_.size || size > medium_.size - offset) return false;
    return medium_.read && medium_.read(offset, size, out);
  }

  uint64_t ClusterOffset(uint32_t cluster) const {
    return data_offset_ + static_cast<uint64_t>(cluster - 2) * cluster_bytes_;
  }

  // FAT12 keeps two entries in three bytes: cluster 2 takes the low 12 bits at byte 3, cluster 3
  // the high 12 bits at byte 4. Marks are widened so that Chain can test one range for all types;
  // FAT16's 0xFFF8 becomes 0x0FFFFFF8. FAT32 drops the top four bits, which are not part of the
  // number.
  uint32_t Next(uint32_t cluster) const {
    switch (type_) {
      case FatType::Fat12: {
        size_t at = cluster + cluster / 2;
        uint16_t v = Rd16(fat_.data() + at);
        v = (cluster & 1) ? static_cast<uint16_t>(v >> 4) : static_cast<uint16_t>(v & 0x0FFF);
        return v >= 0xFF7 ? 0x0FFFFFF0u | v : v;  // bad and end marks widened to FAT32's
      }
      case FatType::Fat16: {
        uint16_t v = Rd16(fat_.data() + 2 * static_cast<size_t>(cluster));
        return v >= 0xFFF7 ? 0x0FFF0000u | v : v;
      }
      case FatType::Fat32:
        break;
    }
    return Rd32(fat_.data() + 4 * static_cast<size_t>(cluster)) & 0x0FFFFFFF;
  }

  // The runs of a chain from `first` to its end mark; false when it loops
  // (more links than clusters), leaves the volume's clusters, or meets a free
  // or bad cluster.
  bool Chain(uint32_t first, std::vector<Run> &runs) const {
    runs.clear();
    uint32_t cluster = first;
    // Allows clusters_ + 1 visits. A chain without repeats has ended by then, so running out of
    // steps means a loop.
    for (uint64_t steps = 0; steps <= clusters_; ++steps) {
      if (cluster < 2 || cluster > clusters_ + 1) return false;
      if (!runs.empty() && runs.back().cluster + runs.back().count == cluster) ++runs.back().count;
      else runs.push_back(Run{cluster, 1});
      uint32_t next = Next(cluster);
      if (next >= 0x0FFFFFF8) return true;
      // A free entry (0) or a bad mark is not tested here; it fails the range test at the top of
      // the next pass.
      cluster = next;
    }
    return false;
  }

  static uint64_t Clusters(const std::vector<Run> &runs) {
    uint64_t n = 0;
    for (const Run &r : runs) n += r.count;
    return n;
  }

  std::vector<std::unique_ptr<FileTree::Node>> ListDirectory(const FileTree::Node &dir, bool root) {
    std::vector<uint8_t> bytes;
    if (root && type_ != FatType::Fat32) {
      bytes.resize(static_cast<size_t>(root_bytes_));
      if (!ReadBytes(root_offset_, root_bytes_, bytes.data())) return {};
    } else {
      std::vector<Run> runs;
      if (!Chain(static_cast<uint32_t>(dir.source_ref), runs)) return {};
      for (const Run &r : runs) {
        uint64_t n = static_cast<uint64_t>(r.count) * cluster_bytes_;
        // The loop stops once the limit is reached, so bytes.size() is below it here and the
        // subtraction cannot wrap.
        n = std::min<uint64_t>(n, kMaxDirectoryBytes - bytes.size());
        size_t at = bytes.size();
        bytes.resize(at + static_cast<size_t>(n));
        if (!ReadBytes(ClusterOffset(r.cluster), n, bytes.data() + at)) return {};
        if (bytes.size() >= kMaxDirectoryBytes) break;
      }
    }
    return Entries(bytes, root);
  }

  // Long-name pieces come before their short entry, highest number first. For a three-piece name,
  // bytes 0x43, 0x02, 0x01 take long_next through 2 and 1 to 0x100, and the short entry then
  // claims the name. A deleted entry, a gap in the numbers or another checksum drops the pieces,
  // and the short name is used.
  std::vector<std::unique_ptr<FileTree::Node>> Entries(const std::vector<uint8_t> &bytes, bool root) {
    std::vector<std::unique_ptr<FileTree::Node>> out;
    char16_t long_name[20 * 13];
    unsigned long_next = 0;  // the sequence number the next long-name entry must have; 0: none pending
    unsigned long_count = 0;
    uint8_t long_sum = 0;
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
      const uint8_t *e = bytes.data() + at;
      if (e[0] == 0x00) break;  // no entries after this one
      if (e[0] == 0xE5) {
        long_next = 0;
        continue;
      }
      uint8_t attr = e[11];
      if ((attr & 0x3F) == kAttrLongName) {
        unsigned seq = e[0] & 0x1F;
        if (e[0] & 0x40) {
          if (seq == 0 || seq > 20) {
            long_next = 0;
            continue;
          }
          long_count = seq;
          long_sum = e[13];
          std::fill(std::begin(long_name), std::end(long_name), u'\0');
        } else if (long_next == 0 || seq != long_next || e[13] != long_sum) {
          long_next = 0;  // out of order or another checksum: the set is broken
          continue;
        }
        static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int i = 0; i < 13; ++i) long_name[(seq - 1) * 13 + i] = static_cast<char16_t>(Rd16(e + kOffsets[i]));
        long_next = seq - 1;
        if (long_next == 0) long_next = 0x100;  // complete: waiting for its short entry
        continue;
      }
      bool have_long = long_next == 0x100 && ShortNameChecksum(e) == long_sum;
      long_next = 0;
      if (attr & kAttrVolumeId) {
        if (root && !(attr & kAttrDirectory)) root_label_ = Trimmed(e, 11, false);
        continue;
      }
      // Skipped because FileCalls makes up both entries itself from the node and its parent;
      // keeping them would list them twice.
      if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) continue;  // "." and ".."
      auto node = std::make_unique<FileTree::Node>();
      if (have_long) {
        std::u16string name(long_name, long_count * 13);
        // A zero ends the name early and what follows is padding. A name that fills its pieces
        // exactly, such as 26 characters in two entries, has no zero and is kept whole.
        size_t end = name.find(u'\0');
        if (end != std::u16string::npos) name.resize(end);
        node->name = name;
      }
      if (node->name.empty()) node->name = ShortName(e);
      node->directory = (attr & kAttrDirectory) != 0;
      node->attributes = attr & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
      node->modified = FatTime(Rd16(e + 24), Rd16(e + 22));
      // InfoRecord falls back to the modification time when the other two are unset, so this one
      // is always given a year.
      if (node->modified.Year == 0) node->modified = FatTime(0x0021, 0);  // 1980-01-01
      node->created = FatTime(Rd16(e + 16), Rd16(e + 14), e[13]);
      node->accessed = FatTime(Rd16(e + 18), 0);
      uint32_t cluster = static_cast<uint32_t>(Rd16(e + 26));
      if (type_ == FatType::Fat32) cluster |= static_cast<uint32_t>(Rd16(e + 20)) << 16;
      node->source_ref = cluster;
      std::vector<Run> runs;
      if (node->directory) {
        node->loaded = false;
        node->corrupt = !Chain(cluster, runs);
      } else {
        node->listed_size = Rd32(e + 28);
        // An empty file needs no clusters, so its chain is not examined. Otherwise the chain must
        // cover the size: 5000 bytes on a single 4096-byte cluster is marked corrupt.
        if (node->listed_size != 0)
          node->corrupt = !Chain(cluster, runs) || Clusters(runs) * cluster_bytes_ < node->listed_size;
      }
      out.push_back(std::move(node));
    }
    return out;
  }

  FatMedium medium_;
  FatType type_ = FatType::Fat12;
  uint32_t bytes_per_sector_ = 512;
  uint32_t cluster_bytes_ = 512;
  uint32_t clusters_ = 0;
  uint64_t data_offset_ = 0, root_offset_ = 0, root_bytes_ = 0, volume_bytes_ = 0;
  std::vector<uint8_t> fat_;
  std::u16string label_;       // the volume label: the root's label entry, else the boot sector's
  std::u16string root_label_;  // the root directory's label entry, when it has one
  std::map<uint32_t, std::vector<Run>> chains_;  // the runs of the files read so far, by first cluster
  std::vector<std::unique_ptr<FileTree::Node>> root_listing_;
  bool root_listed_ = false;
};

const char *TypeName(FatType type) {
  return type == FatType::Fat12 ? "FAT12" : type == FatType::Fat16 ? "FAT16" : "FAT32";
}

}  // namespace

std::shared_ptr<FileTree> OpenFatVolume(FatMedium medium, std::string *why, FatType *type) {
  auto source = std::make_unique<FatSource>(std::move(medium));
  FileTree::Node root;
  std::string reason;
  if (!source->Mount(reason, root)) {
    if (why != nullptr) *why = reason;
    return nullptr;
  }
  root.modified = FatTime(0x0021, 0);
  // The label, sizes and type are copied out first, because source is empty once it has been moved
  // into the tree.
  std::u16string label = source->Label();
  uint32_t cluster_bytes = source->ClusterBytes();
  uint64_t volume_bytes = source->VolumeBytes();
  if (type != nullptr) *type = source->Type();
  std::shared_ptr<FileTree> tree = FileTree::FromSource(std::move(source), root);
  tree->label = label;
  tree->block_size = cluster_bytes;
  tree->volume_size = volume_bytes;
  return tree;
}

FatDriver::FatDriver(Platform &platform) : VolumeDriver(platform, "FAT") {}
FatDriver::~FatDriver() = default;

std::shared_ptr<FileTree> FatDriver::Mount(EFI_HANDLE controller, EFI_DISK_IO_PROTOCOL *disk_io, std::string &name) {
  VOID *iface = nullptr;
  if (EFI_ERROR(platform_.BootServices()->OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &iface, DriverHandle(),
                                                       controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return nullptr;
  const EFI_BLOCK_IO_MEDIA *media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(iface)->Media;
  if (!media->MediaPresent) return nullptr;
  FatMedium medium;
  // LastBlock is the number of the last block, not a count: 2879 with 512-byte blocks gives 2880 *
  // 512 = 1,474,560 bytes.
  medium.size = (media->LastBlock + 1) * media->BlockSize;
  const UINT32 media_id = media->MediaId;
  // The lambda keeps the raw disk_io pointer, so the tree can be read only while that interface
  // stays installed. VolumeDriver holds Disk I/O open for as long as the volume is mounted.
  medium.read = [disk_io, media_id](uint64_t offset, uint64_t size, uint8_t *out) {
    return !EFI_ERROR(disk_io->ReadDisk(disk_io, media_id, offset, static_cast<UINTN>(size), out));
  };
  std::string why;
  // OpenFatVolume sets this on success alone; it is read only after the null check below.
  FatType type;
  std::shared_ptr<FileTree> tree = OpenFatVolume(std::move(medium), &why, &type);
  if (!tree) {
    if (platform_.GetTrace().Records("io")) platform_.GetTrace().Add("io", "FAT driver: no volume: " + why);
    return nullptr;
  }
  name = std::string(TypeName(type)) + " \"" + Utf16ToUtf8Lossy(tree->label) + "\"";
  return tree;
}

}  // namespace hostsim
