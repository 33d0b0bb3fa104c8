/*
 * Finds the partitions on a block device and publishes each one as a logical block device of its
 * own. StartController wraps the parent's Block I/O in a PartitionMedium, FindPartitions reads El
 * Torito, GPT or MBR structures through it, and each entry becomes a Child whose Block I/O shifts
 * requests by the partition's start and passes them to the parent. The readers take every number
 * on the medium as unchecked and test ranges before using them. MakeGptDisk, MakeMbrDisk and
 * RefreshGptCrcs write the same layouts into memory images.
 */
#include "hostsim/storage/partition_driver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hostsim/core/crc32.h"
#include "hostsim/core/events.h"
#include "hostsim/core/service_rules.h"
#include "platform/efi_system_table.h"

namespace hostsim {

namespace {

// The limit applies to the computed size of the GPT array and to any single read in ReadChecked,
// so a corrupt count cannot cause a huge allocation.
constexpr uint64_t kMaxTableBytes = 64ull << 20;  // no partition table array is larger than this
// Counts the links of the chain that are followed, including those that yield no partition.
constexpr unsigned kMaxLogicalPartitions = 128;
constexpr uint8_t kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// Serves both as the smallest header size accepted when reading and as the size written.
constexpr uint32_t kGptHeaderSize = 92;
constexpr uint8_t kProtectiveType = 0xEE;
constexpr uint64_t kGptAttributeNoBlockIo = 1ull << 1;

// These helpers read and write little-endian values byte by byte, so they work at any address and
// on any host byte order.
uint16_t Rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Rd32(const uint8_t *p) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Rd64(const uint8_t *p) { return static_cast<uint64_t>(Rd32(p)) | (static_cast<uint64_t>(Rd32(p + 4)) << 32); }
void Wr16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Wr64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only for a single
// bit: 8 & 7 is 0, while 12 & 11 is 8.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The plain, the LBA and the Linux type of an extended partition, all treated alike.
bool IsExtendedType(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

// Reads blocks only when they lie on the medium.
bool ReadChecked(const PartitionMedium &m, uint64_t lba, uint64_t count, std::vector<uint8_t> &out) {
  // The comparison is written without lba + count, which could wrap around. With last_block 99 and
  // lba 98, a count of 2 passes because 1 is not above 1, and a count of 3 fails. Testing lba
  // first keeps the subtraction from going below zero.
  if (count == 0 || lba > m.last_block || count - 1 > m.last_block - lba) return false;
  // Dividing the limit avoids an overflow in count * block_size. With 512-byte blocks the most is
  // 131072 blocks. The block size must not be zero, which FindPartitions ensures.
  if (count > kMaxTableBytes / m.block_size) return false;
  out.assign(static_cast<size_t>(count * m.block_size), 0);
  return m.read && m.read(lba, count, out.data());
}

bool Overlaps(uint64_t a_start, uint64_t a_size, uint64_t b_start, uint64_t b_size) {
  // Ranges are half open, so neighbours do not overlap: 10 to 14 and 15 to 19 fail the second test
  // because 15 < 15 is false. The sums must not wrap.
  return a_start < b_start + b_size && b_start < a_start + a_size;
}

// ---- GPT ------------------------------------------------------------------

struct GptHeader {
  uint64_t first_usable, last_usable;
  uint32_t entry_count, entry_size;
  // After a successful ReadGptHeader this holds exactly entry_count * entry_size bytes, so entries
  // can be indexed without further checks.
  std::vector<uint8_t> entries;
};

// Accepts a header only if its checksum, position, ranges and entry array all agree. A false
// result may leave h partly filled, so its contents count only after true.
bool ReadGptHeader(const PartitionMedium &m, uint64_t lba, GptHeader &h) {
  std::vector<uint8_t> block;
  if (m.block_size < 512 || !ReadChecked(m, lba, 1, block)) return false;
  const uint8_t *p = block.data();
  if (std::memcmp(p, kGptSignature, 8) != 0) return false;
  // The upper half is the major revision: 0x00010000 gives 1. Any minor revision is accepted.
  if ((Rd32(p + 8) >> 16) != 1) return false;
  uint32_t header_size = Rd32(p + 12);
  // The upper bound matters for the copy below, which takes header_size bytes out of a single
  // block.
  if (header_size < kGptHeaderSize || header_size > m.block_size) return false;
  uint32_t stored_crc = Rd32(p + 16);
  std::vector<uint8_t> copy(p, p + header_size);
  // The stored checksum was computed with its own field at zero, so the field is cleared in a copy
  // before comparing.
  Wr32(copy.data() + 16, 0);
  if (Crc32(copy.data(), copy.size()) != stored_crc) return false;
  // A header names the block it lies in, so a backup header copied to block 1 is refused.
  if (Rd64(p + 24) != lba) return false;
  h.first_usable = Rd64(p + 40);
  h.last_usable = Rd64(p + 48);
  if (h.first_usable > h.last_usable || h.last_usable > m.last_block) return false;
  uint64_t entry_lba = Rd64(p + 72);
  h.entry_count = Rd32(p + 80);
  h.entry_size = Rd32(p + 84);
  // Entries are 128 bytes times a power of two: 256 and 512 pass, but 384 gives 3 and is refused.
  if (h.entry_size < 128 || h.entry_size % 128 != 0 || !IsPowerOfTwo(h.entry_size / 128)) return false;
  // Two 32-bit factors cannot overflow 64 bits. The usual 128 entries of 128 bytes make 16384
  // bytes, which round up to 32 blocks of 512.
  uint64_t bytes = static_cast<uint64_t>(h.entry_count) * h.entry_size;
  if (bytes > kMaxTableBytes) return false;
  uint64_t entry_blocks = bytes == 0 ? 0 : (bytes + m.block_size - 1) / m.block_size;
  if (entry_blocks != 0) {
    // Blocks 0 and 1 belong to the MBR and the primary header, so the array cannot begin before
    // block 2.
    if (entry_lba < 2 || entry_lba > m.last_block || entry_blocks - 1 > m.last_block - entry_lba) return false;
    uint64_t entry_last = entry_lba + entry_blocks - 1;
    if (entry_lba <= h.last_usable && h.first_usable <= entry_last) return false;  // inside the usable range
    if (entry_lba <= lba && lba <= entry_last) return false;                       // over the header itself
    std::vector<uint8_t> array;
    if (!ReadChecked(m, entry_lba, entry_blocks, array)) return false;
    // The read covered whole blocks; the padding after the last entry is dropped because the
    // checksum covers the entries alone.
    array.resize(static_cast<size_t>(bytes));
    h.entries = std::move(array);
  } else {
    h.entries.clear();
  }
  if (Crc32(h.entries.data(), h.entries.size()) != Rd32(p + 88)) return false;
  return true;
}

std::vector<PartitionEntry> GptPartitions(const PartitionMedium &m) {
  GptHeader h;
  // The backup in the last block is tried only when the primary fails. On a medium whose last
  // block is 1, that would be the same block again.
  if (!ReadGptHeader(m, 1, h) && !(m.last_block > 1 && ReadGptHeader(m, m.last_block, h))) return {};
  std::vector<PartitionEntry> out;
  static constexpr uint8_t kZero[16] = {};
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    const uint8_t *e = h.entries.data() + static_cast<size_t>(i) * h.entry_size;
    // An all-zero type GUID marks an unused slot. Skipping it does not shift the numbers: with
    // slots 0 and 2 in use, the partitions are 1 and 3.
    if (std::memcmp(e, kZero, 16) == 0) continue;
    uint64_t start = Rd64(e + 32), end = Rd64(e + 40);
    // A bad entry is left out and the rest of the table still counts. This check also precedes the
    // size, since end - start would wrap for a reversed range.
    if (start > end || start < h.first_usable || end > h.last_usable) continue;
    if (Rd64(e + 48) & kGptAttributeNoBlockIo) continue;  // the entry asks for no Block I/O
    // The end block belongs to the partition: blocks 2048 to 4095 are 2048 blocks.
    uint64_t size = end - start + 1;
    // Of two overlapping entries the one in the lower slot is kept.
    bool clash = std::any_of(out.begin(), out.end(),
                             [&](const PartitionEntry &o) { return Overlaps(start, size, o.start, o.size); });
    if (clash) continue;
    PartitionEntry p;
    p.scheme = PartitionScheme::Gpt;
    p.number = i + 1;
    p.start = start;
    p.size = size;
    std::memcpy(&p.type_guid, e, 16);
    std::memcpy(p.signature, e + 16, 16);
    out.push_back(p);
  }
  return out;
}

// ---- MBR ------------------------------------------------------------------

struct MbrRecord {
  uint8_t os_type;
  // Filled from 32-bit fields but held in 64 bits, so sums of a start and a size cannot wrap.
  uint64_t start, size;
  bool used() const { return os_type != 0 && size != 0; }
};

MbrRecord Record(const uint8_t *sector, int index) {
  // Four records of 16 bytes fill bytes 446 to 509, directly before the two signature bytes. The
  // sector must have at least 512 bytes.
  const uint8_t *r = sector + 446 + 16 * index;
  return MbrRecord{r[4], Rd32(r + 8), Rd32(r + 12)};
}

bool HasMbrSignature(const uint8_t *sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// Walks the chain of boot records in an extended partition, each describing one logical partition
// and a link to the next. Anything unreadable ends the walk but keeps the partitions found so far.
// next_number is shared by the caller, so a second container continues the numbering.
void LogicalPartitions(const PartitionMedium &m, uint64_t ext_start, uint64_t ext_size, const uint8_t *signature,
                       uint32_t &next_number, std::vector<PartitionEntry> &out) {
  const uint64_t ext_last = ext_start + ext_size - 1;
  uint64_t ebr = ext_start;
  std::vector<uint8_t> block;
  std::vector<PartitionEntry> logical;
  for (unsigned link = 0; link < kMaxLogicalPartitions; ++link) {
    if (!ReadChecked(m, ebr, 1, block) || !HasMbrSignature(block.data())) break;
    MbrRecord part = Record(block.data(), 0);
    if (part.used() && part.start >= 1) {
      // The partition counts from its own boot record, while the link below counts from the start
      // of the container. With a container at 1000, a record there with start 63 gives block 1063;
      // a link of 2000 leads to block 3000, and start 63 there gives 3063.
      uint64_t start = ebr + part.start;
      // used() guarantees a size of at least 1, so part.size - 1 cannot wrap.
      bool inside = start <= ext_last && part.size - 1 <= ext_last - start;
      bool clash = std::any_of(logical.begin(), logical.end(),
                               [&](const PartitionEntry &o) { return Overlaps(start, part.size, o.start, o.size); });
      if (inside && !clash) {
        PartitionEntry p;
        p.scheme = PartitionScheme::Mbr;
        p.number = next_number++;
        p.start = start;
        p.size = part.size;
        p.os_type = part.os_type;
        std::memcpy(p.signature, signature, 4);
        logical.push_back(p);
      }
    }
    MbrRecord link_rec = Record(block.data(), 1);
    if (!link_rec.used() || !IsExtendedType(link_rec.os_type)) break;
    uint64_t next = ext_start + link_rec.start;
    if (next <= ebr || next > ext_last) break;  // only forward, inside the container: no loops
    ebr = next;
  }
  out.insert(out.end(), logical.begin(), logical.end());
}

// Turns the four records into partitions, or gives none at all if one record in use is out of
// range or overlaps another. File system boot sectors carry the same two signature bytes, so this
// strictness helps to keep their code from being read as a table.
std::vector<PartitionEntry> MbrPartitions(const PartitionMedium &m, const uint8_t *sector) {
  MbrRecord rec[4];
  for (int i = 0; i < 4; ++i) rec[i] = Record(sector, i);
  for (int i = 0; i < 4; ++i) {
    if (!rec[i].used()) continue;
    if (rec[i].start == 0 || rec[i].start > m.last_block || rec[i].size - 1 > m.last_block - rec[i].start) return {};
    for (int j = 0; j < i; ++j)
      if (rec[j].used() && Overlaps(rec[i].start, rec[i].size, rec[j].start, rec[j].size)) return {};
  }
  std::vector<PartitionEntry> out;
  // Numbers 1 to 4 belong to the four slots even when some are empty, so logical partitions begin
  // at 5.
  uint32_t next_logical = 5;
  for (int i = 0; i < 4; ++i) {
    if (!rec[i].used()) continue;
    if (IsExtendedType(rec[i].os_type)) {
      // The extended partition itself is not listed, only what lies in it. The walk reads into its
      // own buffer, so sector keeps its contents for the remaining records.
      LogicalPartitions(m, rec[i].start, rec[i].size, sector + 440, next_logical, out);
      continue;
    }
    PartitionEntry p;
    p.scheme = PartitionScheme::Mbr;
    p.number = static_cast<uint32_t>(i + 1);
    p.start = rec[i].start;
    p.size = rec[i].size;
    p.os_type = rec[i].os_type;
    std::memcpy(p.signature, sector + 440, 4);
    out.push_back(p);
  }
  // A container in slot 2 followed by a primary in slot 3 yields 1, 5, 6, 3; sorting puts the
  // primaries first.
  std::stable_sort(out.begin(), out.end(),
                   [](const PartitionEntry &a, const PartitionEntry &b) { return a.number < b.number; });
  return out;
}

// ---- El Torito --------------------------------------------------------------

bool AddElToritoEntry(const PartitionMedium &m, const uint8_t *e, uint32_t boot_entry,
                      std::vector<PartitionEntry> &out) {
  if (e[0] != 0x88) return false;  // not bootable
  uint64_t sectors512 = 0;
  switch (e[1] & 0x0F) {
    case 1:
      sectors512 = 2400;
      break;  // 1.2 MB floppy emulation
    case 2:
      sectors512 = 2880;
      break;  // 1.44 MB
    case 3:
      sectors512 = 5760;
      break;  // 2.88 MB
    default:
      // Other media types give their length in the entry, also in units of 512 bytes.
      sectors512 = Rd16(e + 6);
      break;
  }
  uint64_t start = Rd32(e + 8);
  // Converts to medium blocks, rounding up: 2880 sectors are 720 blocks of 2048, and 5 sectors
  // become 2. An entry that states zero sectors still gets one block.
  uint64_t size = std::max<uint64_t>(1, (sectors512 * 512 + m.block_size - 1) / m.block_size);
  if (start == 0 || start > m.last_block || size - 1 > m.last_block - start) return false;
  PartitionEntry p;
  p.scheme = PartitionScheme::ElTorito;
  p.number = boot_entry;
  p.start = start;
  p.size = size;
  out.push_back(p);
  return true;
}

std::vector<PartitionEntry> ElToritoPartitions(const PartitionMedium &m) {
  static constexpr char kSpec[] = "EL TORITO SPECIFICATION";
  std::vector<PartitionEntry> out;
  // Block 17 and the offsets below assume the 2048-byte sectors of a disc.
  if (m.block_size != 2048) return out;
  std::vector<uint8_t> brvd, catalog;
  if (!ReadChecked(m, 17, 1, brvd)) return out;
  const uint8_t *d = brvd.data();
  // Checks for a boot record descriptor: type 0, the ISO 9660 identifier, version 1 and the El
  // Torito name, compared without its terminating zero.
  if (d[0] != 0 || std::memcmp(d + 1, "CD001", 5) != 0 || d[6] != 1 ||
      std::memcmp(d + 7, kSpec, sizeof(kSpec) - 1) != 0)
    return out;
  // The descriptor holds the catalog's block number at offset 0x47. Just one catalog block is
  // read, which has room for 64 records of 32 bytes.
  if (!ReadChecked(m, Rd32(d + 0x47), 1, catalog)) return out;
  const uint8_t *c = catalog.data();
  if (c[0] != 0x01 || c[0x1E] != 0x55 || c[0x1F] != 0xAA) return out;
  // The first record is made so that its sixteen 16-bit words add up to zero modulo 65536, which
  // is why the sum is cut to 16 bits at each step.
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + Rd16(c + i));
  if (sum != 0) return out;
  // The second record is the default entry and gets number 0; the section entries count from 1.
  AddElToritoEntry(m, c + 32, 0, out);
  uint32_t boot_entry = 1;
  size_t offset = 64;
  while (offset + 32 <= m.block_size) {
    const uint8_t *header = c + offset;
    // 0x90 announces that more section headers follow and 0x91 marks the last one. Any other value
    // ends the catalog.
    if (header[0] != 0x90 && header[0] != 0x91) break;
    bool last = header[0] == 0x91;
    unsigned count = Rd16(header + 2);
    offset += 32;
    // The count comes from the disc, so the block's end limits the loop as well.
    for (unsigned i = 0; i < count && offset + 32 <= m.block_size; ++i) {
      const uint8_t *e = c + offset;
      offset += 32;
      if (e[0] == 0x44) continue;  // selection criteria extension of the entry before
      // The number advances even if the entry is refused, so it keeps matching the position in the
      // catalog: if entry 1 is not bootable, the next one is still 2.
      AddElToritoEntry(m, e, boot_entry++, out);
    }
    if (last) break;
  }
  return out;
}

}  // namespace

// Picks one scheme for the whole medium. El Torito goes first on 2048-byte blocks, because a
// hybrid disc can carry an MBR as well; the MBR is then looked at only if no boot entry was found.
std::vector<PartitionEntry> FindPartitions(const PartitionMedium &medium) {
  if (medium.block_size < 512 || !medium.read) return {};
  if (medium.block_size == 2048) {
    std::vector<PartitionEntry> cd = ElToritoPartitions(medium);
    if (!cd.empty()) return cd;
  }
  std::vector<uint8_t> block;
  if (ReadChecked(medium, 0, 1, block) && HasMbrSignature(block.data())) {
    for (int i = 0; i < 4; ++i)
      if (Record(block.data(), i).os_type == kProtectiveType) return GptPartitions(medium);
    return MbrPartitions(medium, block.data());
  }
  return {};
}

// Builds the device path node that StartController appends to the parent's path.
std::vector<uint8_t> PartitionNode(const PartitionEntry &entry) {
  if (entry.scheme == PartitionScheme::ElTorito) {
    CDROM_DEVICE_PATH n{};
    n.BootEntry = entry.number;
    n.PartitionStart = entry.start;
    n.PartitionSize = entry.size;
    // path_bytes::Node supplies the 4-byte node header itself, so the data starts after it: 20 of
    // the structure's 24 bytes. The hard drive node below passes 38 of 42.
    return path_bytes::Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, reinterpret_cast<uint8_t *>(&n) + 4, sizeof(n) - 4);
  }
  HARDDRIVE_DEVICE_PATH n{};
  n.PartitionNumber = entry.number;
  n.PartitionStart = entry.start;
  n.PartitionSize = entry.size;
  std::memcpy(n.Signature, entry.signature, 16);
  bool gpt = entry.scheme == PartitionScheme::Gpt;
  n.MBRType = gpt ? MBR_TYPE_EFI_PARTITION_TABLE_HEADER : MBR_TYPE_PCAT;
  n.SignatureType = gpt ? SIGNATURE_TYPE_GUID : SIGNATURE_TYPE_MBR;
  return path_bytes::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<uint8_t *>(&n) + 4, sizeof(n) - 4);
}

// ---- Layout writers ------------------------------------------------------------

namespace {

void WriteMbrRecord(uint8_t *sector, int index, uint8_t type, uint64_t start, uint64_t size, bool bootable) {
  uint8_t *r = sector + 446 + 16 * index;
  r[0] = bootable ? 0x80 : 0x00;
  r[1] = 0xFE;
  r[2] = 0xFF;
  r[3] = 0xFF;  // CHS not used: the maximum
  r[4] = type;
  r[5] = 0xFE;
  r[6] = 0xFF;
  r[7] = 0xFF;
  Wr32(r + 8, static_cast<uint32_t>(start));
  // The field has 32 bits, so a protective record on a larger disk states the maximum size instead
  // of a truncated one.
  Wr32(r + 12, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
}

// Writes one header block, used for both primary and backup. The entry array must be final before
// the call, since its checksum is stored here.
void WriteGptHeader(std::vector<uint8_t> &disk, uint32_t bs, uint64_t my_lba, uint64_t alt_lba, uint64_t first,
                    uint64_t last, const EFI_GUID &disk_guid, uint64_t entry_lba, uint32_t count, uint32_t crc) {
  uint8_t *h = disk.data() + my_lba * bs;
  std::memset(h, 0, bs);
  std::memcpy(h, kGptSignature, 8);
  Wr32(h + 8, 0x00010000);
  Wr32(h + 12, kGptHeaderSize);
  Wr64(h + 24, my_lba);
  Wr64(h + 32, alt_lba);
  Wr64(h + 40, first);
  Wr64(h + 48, last);
  std::memcpy(h + 56, &disk_guid, 16);
  Wr64(h + 72, entry_lba);
  Wr32(h + 80, count);
  Wr32(h + 84, 128);
  Wr32(h + 88, crc);
  // This has to be the last write: the checksum covers the other fields and expects its own to be
  // zero, as memset left it.
  Wr32(h + 16, Crc32(h, kGptHeaderSize));
}

}  // namespace

// Lays out the MBR, header, entries, usable range, backup entries and backup header, in that
// order. With 1000 blocks of 512 bytes the entries take blocks 2 to 33, the usable range is 34 to
// 966, the backup entries take 967 to 998 and the backup header is block 999.
std::vector<uint8_t> MakeGptDisk(uint32_t block_size, uint64_t blocks, const EFI_GUID &disk_guid,
                                 const std::vector<GptPartitionSpec> &partitions, bool backup) {
  constexpr uint32_t kEntries = 128;
  const uint64_t entry_blocks = (kEntries * 128 + block_size - 1) / block_size;
  // The minimum leaves one or more usable blocks. With 512-byte blocks it is 68, where first and
  // last usable block are both 34.
  if (blocks < 2 + 2 * entry_blocks + 2 || partitions.size() > kEntries)
    throw std::invalid_argument("GPT disk too small for its table");
  std::vector<uint8_t> disk(static_cast<size_t>(blocks * block_size), 0);
  uint8_t *mbr = disk.data();
  WriteMbrRecord(mbr, 0, kProtectiveType, 1, blocks - 1, false);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::vector<uint8_t> entries(kEntries * 128, 0);
  for (size_t i = 0; i < partitions.size(); ++i) {
    const GptPartitionSpec &s = partitions[i];
    uint8_t *e = entries.data() + i * 128;
    std::memcpy(e, &s.type, 16);
    std::memcpy(e + 16, &s.unique, 16);
    Wr64(e + 32, s.start);
    // Ranges are written as given, without a check against the usable range. A size of 0 puts the
    // end before the start, and GptPartitions skips such an entry.
    Wr64(e + 40, s.start + s.size - 1);
    Wr64(e + 48, s.attributes);
    // The name field has 36 UTF-16 units from byte 56 to the end of the entry. Longer names are
    // cut, and a name of full length has no terminator.
    for (size_t c = 0; c < s.name.size() && c < 36; ++c) Wr16(e + 56 + 2 * c, static_cast<uint16_t>(s.name[c]));
  }
  const uint32_t crc = Crc32(entries.data(), entries.size());
  const uint64_t last = blocks - 1;
  const uint64_t first_usable = 2 + entry_blocks;
  const uint64_t last_usable = last - 1 - entry_blocks;
  std::memcpy(disk.data() + 2 * block_size, entries.data(), entries.size());
  WriteGptHeader(disk, block_size, 1, last, first_usable, last_usable, disk_guid, 2, kEntries, crc);
  // Without a backup its area stays zero, although the primary header still points to the last
  // block.
  if (backup) {
    std::memcpy(disk.data() + (last - entry_blocks) * block_size, entries.data(), entries.size());
    WriteGptHeader(disk, block_size, last, 1, first_usable, last_usable, disk_guid, last - entry_blocks, kEntries, crc);
  }
  return disk;
}

// Makes the checksums match again after an image has been edited, for the header at lba and the
// array it points to. A header block beyond the image is ignored.
void RefreshGptCrcs(std::vector<uint8_t> &disk, uint32_t block_size, uint64_t lba) {
  if ((lba + 1) * block_size > disk.size()) return;
  uint8_t *h = disk.data() + lba * block_size;
  // The size field may itself have been edited, so it is clamped to keep the checksum within the
  // header's block.
  uint32_t header_size = std::clamp<uint32_t>(Rd32(h + 12), kGptHeaderSize, block_size);
  uint64_t entry_lba = Rd64(h + 72);
  uint64_t bytes = static_cast<uint64_t>(Rd32(h + 80)) * Rd32(h + 84);
  // An array outside the image is not read and its stored checksum stays as it is. Comparing
  // entry_lba first keeps the multiplication from overflowing.
  if (entry_lba < disk.size() / block_size && bytes <= disk.size() - entry_lba * block_size)
    Wr32(h + 88, Crc32(disk.data() + entry_lba * block_size, static_cast<size_t>(bytes)));
  // The array checksum is part of the header, so it is settled before the header's own is computed
  // over a zeroed field.
  Wr32(h + 16, 0);
  Wr32(h + 16, Crc32(h, header_size));
}

// Logical partitions go into the first extended primary. LogicalPartitions starts its walk at that
// partition's first block and only moves forward, so it finds them all only if the first logical
// starts one block after it and the others follow in ascending order.
std::vector<uint8_t> MakeMbrDisk(uint32_t block_size, uint64_t blocks, uint32_t disk_signature,
                                 const std::vector<MbrPartitionSpec> &primaries,
                                 const std::vector<MbrPartitionSpec> &logical) {
  if (primaries.size() > 4) throw std::invalid_argument("an MBR has four slots");
  std::vector<uint8_t> disk(static_cast<size_t>(blocks * block_size), 0);
  uint8_t *mbr = disk.data();
  Wr32(mbr + 440, disk_signature);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  const MbrPartitionSpec *extended = nullptr;
  for (size_t i = 0; i < primaries.size(); ++i) {
    const MbrPartitionSpec &p = primaries[i];
    WriteMbrRecord(mbr, static_cast<int>(i), p.os_type, p.start, p.size, p.bootable);
    if (extended == nullptr && IsExtendedType(p.os_type)) extended = &p;
  }
  if (!logical.empty()) {
    if (extended == nullptr) throw std::invalid_argument("logical partitions need an extended primary");
    for (size_t i = 0; i < logical.size(); ++i) {
      const MbrPartitionSpec &l = logical[i];
      // The boot record sits directly before its partition, hence the relative start of 1 below.
      // For a start of 0 this wraps around, which is why that case is tested first.
      uint64_t ebr = l.start - 1;
      if (l.start == 0 || ebr < extended->start || (ebr + 1) * block_size > disk.size())
        throw std::invalid_argument("logical partition outside the extended partition");
      uint8_t *sector = disk.data() + ebr * block_size;
      WriteMbrRecord(sector, 0, l.os_type, 1, l.size, l.bootable);
      if (i + 1 < logical.size()) {
        // Links count from the extended partition. With that at 1000 and the next logical at 3001,
        // the next boot record is block 3000 and the link is 2000. The size grows by one block to
        // include the boot record.
        uint64_t next_ebr = logical[i + 1].start - 1;
        WriteMbrRecord(sector, 1, 0x05, next_ebr - extended->start, logical[i + 1].size + 1, false);
      }
      sector[510] = 0x55;
      sector[511] = 0xAA;
    }
  }
  return disk;
}

// ---- The driver ------------------------------------------------------------------

struct PartitionDriver::Child {
  struct Instance {
    // Because Child holds interfaces that are installed by address, as well as pointers to itself,
    // it must stay at one place in memory. Keeping it behind a unique_ptr lets children_ grow
    // without moving it.
    EFI_BLOCK_IO_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    EFI_BLOCK_IO_MEDIA Media;
    Child *Owner;
  };
  Instance block_io{};
  // Built on the Block I/O above, so block_io has to be declared first.
  DiskIoLayer disk_io{&block_io.Protocol};
  std::vector<uint8_t> path;
  EFI_HANDLE handle = nullptr;
  EFI_HANDLE controller = nullptr;
  EFI_BLOCK_IO_PROTOCOL *parent = nullptr;
  PartitionEntry entry;
};

PartitionDriver::PartitionDriver(Platform &platform) : DriverModel(platform, "partition") {}
PartitionDriver::~PartitionDriver() = default;

std::vector<EFI_HANDLE> PartitionDriver::Children() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &c : children_) out.push_back(c->handle);
  return out;
}

// Checks without lasting effect whether StartController can take this handle.
EFI_STATUS PartitionDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *iface = nullptr;
  EFI_STATUS status = bs->OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &iface, DriverHandle(), controller,
                                       EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return EFI_UNSUPPORTED;
  // The children made below have this flag set, so the driver does not look for partitions inside
  // its own partitions.
  if (static_cast<EFI_BLOCK_IO_PROTOCOL *>(iface)->Media->LogicalPartition) return EFI_UNSUPPORTED;
  status = bs->OpenProtocol(controller, &gEfiDevicePathProtocolGuid, nullptr, DriverHandle(), controller,
                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(status)) return EFI_UNSUPPORTED;
  status = bs->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &iface, DriverHandle(), controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  // These two results tell the caller that the device fits but is already taken, so they are
  // passed on unchanged.
  if (EFI_ERROR(status)) return status == EFI_ALREADY_STARTED || status == EFI_ACCESS_DENIED ? status : EFI_UNSUPPORTED;
  // StartController opens Disk I/O BY_DRIVER itself, so the trial open must not remain.
  bs->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, DriverHandle(), controller);
  return EFI_SUCCESS;
}

// Claims the parent through Disk I/O, reads its partition table and makes one child per entry.
// Each failure after the claim has to release it, or the handle would stay blocked for other
// drivers.
EFI_STATUS PartitionDriver::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *disk_io = nullptr, *block_io = nullptr, *path = nullptr;
  EFI_STATUS status = bs->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &disk_io, DriverHandle(), controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  auto release = [&] { bs->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, DriverHandle(), controller); };
  if (EFI_ERROR(bs->OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &block_io, DriverHandle(), controller,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      EFI_ERROR(bs->OpenProtocol(controller, &gEfiDevicePathProtocolGuid, &path, DriverHandle(), controller,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    release();
    return EFI_UNSUPPORTED;
  }
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(block_io);
  // A copy of the media description as it is now. The children inherit block size, alignment,
  // media ID and write protection from it.
  const EFI_BLOCK_IO_MEDIA media = *bio->Media;
  if (!media.MediaPresent) {
    release();
    return EFI_NO_MEDIA;
  }
  // The controller's path was installed by someone else: take it only up to
  // a well-formed end within a bound no real path reaches.
  size_t path_size = path_bytes::Size(path, 0x10000);
  if (path_size == 0) {
    release();
    return EFI_UNSUPPORTED;
  }
  std::vector<uint8_t> parent_path(static_cast<uint8_t *>(path), static_cast<uint8_t *>(path) + path_size);

  PartitionMedium medium;
  medium.block_size = media.BlockSize;
  medium.last_block = media.LastBlock;
  // The reader captures the local media by reference, so it must not be used after this function
  // returns.
  medium.read = [bio, &media](uint64_t lba, uint64_t count, uint8_t *out) {
    size_t align = media.IoAlign > 1 ? media.IoAlign : 1;
    std::vector<uint8_t> bounce(static_cast<size_t>(count * media.BlockSize) + align);
    // The buffer has align spare bytes so that the data can begin at an aligned address. With an
    // alignment of 4096 and a buffer at 0x1010, 4080 bytes are skipped and data starts at 0x2000.
    // The outer remainder turns a full step into 0 when the buffer is already aligned.
    uint8_t *aligned = bounce.data() + (align - reinterpret_cast<uintptr_t>(bounce.data()) % align) % align;
    EFI_STATUS s = bio->ReadBlocks(bio, media.MediaId, lba, static_cast<UINTN>(count * media.BlockSize), aligned);
    if (EFI_ERROR(s)) return false;
    std::memcpy(out, aligned, static_cast<size_t>(count * media.BlockSize));
    return true;
  };
  std::vector<PartitionEntry> entries = FindPartitions(medium);

  unsigned made = 0;
  for (const PartitionEntry &e : entries) {
    auto child = std::make_unique<Child>();
    child->controller = controller;
    child->parent = bio;
    child->entry = e;
    child->path = path_bytes::Append(parent_path, PartitionNode(e));
    child->block_io.Owner = child.get();
    child->block_io.Media = media;
    child->block_io.Media.LogicalPartition = TRUE;
    // The child numbers its blocks from 0, so a partition of 2048 blocks ends at 2047.
    child->block_io.Media.LastBlock = e.size - 1;
    child->block_io.Media.LowestAlignedLba = 0;
    EFI_BLOCK_IO_PROTOCOL &p = child->block_io.Protocol;
    p.Revision = bio->Revision;
    p.Media = &child->block_io.Media;
    p.Reset = &ChildReset;
    p.ReadBlocks = &ChildRead;
    p.WriteBlocks = &ChildWrite;
    p.FlushBlocks = &ChildFlush;
    // The child's handle is null here, which makes the firmware create a new one.
    status = bs->InstallMultipleProtocolInterfaces(&child->handle, &gEfiDevicePathProtocolGuid, child->path.data(),
                                                   &gEfiBlockIoProtocolGuid, &child->block_io.Protocol,
                                                   &gEfiDiskIoProtocolGuid, &child->disk_io.Protocol, nullptr);
    // One failed install drops this child, freed by its unique_ptr, and the other partitions are
    // still tried.
    if (EFI_ERROR(status)) continue;
    VOID *unused = nullptr;
    // Records the partition as a child of the parent, which is how a disconnect learns the handles
    // to pass to StopController.
    bs->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &unused, DriverHandle(), child->handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    const char *scheme = e.scheme == PartitionScheme::Gpt   ? "GPT"
                         : e.scheme == PartitionScheme::Mbr ? "MBR"
                                                            : "El Torito";
    platform_.GetTrace().Add("device",
                             std::string("partition driver: ") + scheme +
                                 (e.scheme == PartitionScheme::ElTorito ? " boot entry " : " partition ") +
                                 std::to_string(e.number) + " at block " + std::to_string(e.start) + ", " +
                                 std::to_string(e.size) + " blocks",
                             {{"scheme", scheme}, {"number", e.number}, {"start", e.start}, {"size", e.size}});
    children_.push_back(std::move(child));
    ++made;
  }
  // A medium without partitions is given up, so that another driver, such as one for a file system
  // on the whole medium, can open its Disk I/O.
  if (made == 0) {
    platform_.GetTrace().Add("device", "partition driver: no partition table on a medium of " +
                                           std::to_string(media.LastBlock + 1) + " blocks");
    release();
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Removes the given children, or with a count of zero releases the parent. Unlike a stop at the
// first error, it tries every child and reports EFI_DEVICE_ERROR at the end if one was unknown or
// could not be removed.
EFI_STATUS PartitionDriver::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (children == 0) {
    bs->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, DriverHandle(), controller);
    return EFI_SUCCESS;
  }
  bool all = true;
  for (UINTN i = 0; i < children; ++i) {
    auto it = std::find_if(children_.begin(), children_.end(),
                           [&](const std::unique_ptr<Child> &c) { return c->handle == child_buffer[i]; });
    if (it == children_.end()) {
      all = false;
      continue;
    }
    Child &c = **it;
    // Closed before uninstalling, because the handle ceases to exist once its last protocol is
    // gone.
    bs->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, DriverHandle(), c.handle);
    EFI_STATUS status = bs->UninstallMultipleProtocolInterfaces(c.handle, &gEfiDevicePathProtocolGuid, c.path.data(),
                                                                &gEfiBlockIoProtocolGuid, &c.block_io.Protocol,
                                                                &gEfiDiskIoProtocolGuid, &c.disk_io.Protocol, nullptr);
    if (EFI_ERROR(status)) {
      VOID *unused = nullptr;
      // The child stays in use, so its record on the parent is restored and a later disconnect
      // finds it again.
      bs->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &unused, DriverHandle(), c.handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      all = false;
      continue;
    }
    // Frees the memory that held the interfaces, so it may happen only after they were
    // uninstalled. The reference c is invalid from here on.
    children_.erase(it);
  }
  return all ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI PartitionDriver::ChildReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  CheckServiceCall(Service::BlockIo, "Reset");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child &c = *reinterpret_cast<Child::Instance *>(This)->Owner;
  // Resets the parent and so the whole device, not just this partition.
  return c.parent->Reset(c.parent, ExtendedVerification);
}

namespace {
// Common checks for reads and writes. Presence is asked of the parent at the time of the call,
// while the media ID, block size and limits come from the child's copy made at start, so a changed
// ID shows as EFI_MEDIA_CHANGED.
template <class Instance>
EFI_STATUS ChildCheck(const Instance &self, const EFI_BLOCK_IO_PROTOCOL *parent, UINT32 MediaId, EFI_LBA Lba,
                      UINTN BufferSize, const VOID *Buffer) {
  const EFI_BLOCK_IO_MEDIA &m = self.Media;
  if (!parent->Media->MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != m.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize % m.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  uint64_t count = BufferSize / m.BlockSize;
  // This check keeps requests inside the partition. With LastBlock 99 and 512-byte blocks, 1024
  // bytes at block 98 pass and 1536 do not. An empty request still needs a valid block number.
  if (Lba > m.LastBlock || (count != 0 && count - 1 > m.LastBlock - Lba)) return EFI_INVALID_PARAMETER;
  if (m.IoAlign > 1 && reinterpret_cast<uintptr_t>(Buffer) % m.IoAlign != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS EFIAPI PartitionDriver::ChildRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                             VOID *Buffer) {
  CheckServiceCall(Service::BlockIo, "ReadBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child &c = *reinterpret_cast<Child::Instance *>(This)->Owner;
  EFI_STATUS status = ChildCheck(c.block_io, c.parent, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(status)) return status;
  if (BufferSize == 0) return EFI_SUCCESS;
  // Translates to the parent's numbering: block 3 of a partition that starts at 2048 is block 2051
  // of the medium.
  return c.parent->ReadBlocks(c.parent, MediaId, c.entry.start + Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI PartitionDriver::ChildWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                              UINTN BufferSize, VOID *Buffer) {
  CheckServiceCall(Service::BlockIo, "WriteBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child &c = *reinterpret_cast<Child::Instance *>(This)->Owner;
  EFI_STATUS status = ChildCheck(c.block_io, c.parent, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(status)) return status;
  // Tested after the arguments and before the empty case, so a bad argument is reported first and
  // an empty write to a read-only partition still gives EFI_WRITE_PROTECTED.
  if (c.block_io.Media.ReadOnly) return EFI_WRITE_PROTECTED;
  if (BufferSize == 0) return EFI_SUCCESS;
  return c.parent->WriteBlocks(c.parent, MediaId, c.entry.start + Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI PartitionDriver::ChildFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  CheckServiceCall(Service::BlockIo, "FlushBlocks");
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child &c = *reinterpret_cast<Child::Instance *>(This)->Owner;
  // The partition buffers nothing itself, so flushing is left to the parent and covers the whole
  // device.
  return c.parent->FlushBlocks(c.parent);
}

}  // namespace hostsim
