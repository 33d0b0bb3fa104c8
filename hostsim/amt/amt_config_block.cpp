#include "hostsim/amt/amt_config_block.h"

#include <cstdio>
#include <cstring>

#include "hostsim/core/protocol_db.h"

namespace hostsim {

namespace {

void Put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// Appends each block as a zeroed header plus body, then fills in size and name. The table header
// comes last because its total length is known only once the blocks are in. With the 24-byte block
// header, a body of 8 bytes gets a Size of 32.
std::vector<uint8_t> AmtConfigBlockModel::BuildTable(const std::vector<Block> &blocks) {
  std::vector<uint8_t> table(CONFIG_BLOCK_TABLE_HEADER_SIZE, 0);
  for (const Block &b : blocks) {
    size_t start = table.size();
    table.resize(start + sizeof(ConfigBlockHeader) + b.body.size(), 0);
    Put16(table, start + __builtin_offsetof(ConfigBlockHeader, Size),
          static_cast<uint16_t>(sizeof(ConfigBlockHeader) + b.body.size()));
    std::memcpy(&table[start + __builtin_offsetof(ConfigBlockHeader, Guid)], &b.name, sizeof(EFI_GUID));
    if (!b.body.empty()) std::memcpy(&table[start + sizeof(ConfigBlockHeader)], b.body.data(), b.body.size());
  }
  Put16(table, __builtin_offsetof(ConfigBlockTableHeader, TotalLength), static_cast<uint16_t>(table.size()));
  Put16(table, __builtin_offsetof(ConfigBlockTableHeader, NumberOfBlocks), static_cast<uint16_t>(blocks.size()));
  return table;
}

AmtConfigBlockModel::Block AmtConfigBlockModel::AmtBlock(uint32_t flags) {
  Block b{gAmtConfigBlockGuid, std::vector<uint8_t>(sizeof(AmtConfigBlock) - sizeof(ConfigBlockHeader), 0)};
  // Flags is an offset from the start of the block, while body begins after the header: 28 - 24
  // puts the word at body offset 4. Flags 0x818 is stored there as 18 08 00 00.
  size_t at = __builtin_offsetof(AmtConfigBlock, Flags) - sizeof(ConfigBlockHeader);
  for (int i = 0; i < 4; ++i) b.body[at + i] = static_cast<uint8_t>(flags >> (8 * i));
  return b;
}

AmtConfigBlockModel::AmtConfigBlockModel(Platform &platform, const std::vector<Block> &blocks)
    : AmtConfigBlockModel(platform, BuildTable(blocks)) {}

// Takes the bytes unchecked, so a table with false lengths can be modelled. Empty input still gets
// a one-byte allocation for Start to publish, while size_ stays 0 and Flags() gives nullopt.
AmtConfigBlockModel::AmtConfigBlockModel(Platform &platform, std::vector<uint8_t> raw)
    : Component(platform), table_(new uint8_t[raw.empty() ? 1 : raw.size()]), size_(raw.size()) {
  if (!raw.empty()) std::memcpy(table_.get(), raw.data(), raw.size());
  // Must follow the copy, as Flags() reads table_ and size_.
  initial_flags_ = Flags();
}

std::optional<size_t> AmtConfigBlockModel::AmtFlagsOffset() const {
  if (size_ < CONFIG_BLOCK_TABLE_HEADER_SIZE) return std::nullopt;
  // The stated length can shrink the walk but not extend it past the memory: a table of 100 bytes
  // that claims 500 is walked to 100.
  size_t total = std::min<size_t>(Get16(&table_[__builtin_offsetof(ConfigBlockTableHeader, TotalLength)]), size_);
  size_t count = Get16(&table_[__builtin_offsetof(ConfigBlockTableHeader, NumberOfBlocks)]);
  size_t at = CONFIG_BLOCK_TABLE_HEADER_SIZE;
  // The block count is only an upper limit; the walk also ends when no whole block header fits
  // before total.
  for (size_t i = 0; i < count && at + sizeof(ConfigBlockHeader) <= total; ++i) {
    size_t length = Get16(&table_[at + __builtin_offsetof(ConfigBlockHeader, Size)]);
    // A length below the header size, 0 among them, would leave the next step inside this block or
    // on the same spot, so nothing after it can be located.
    if (length < sizeof(ConfigBlockHeader) || at + length > total) break;
    // A block with the right name but too short to hold the whole AMT structure is passed over, so
    // the offset returned has four readable bytes behind it.
    if (length >= sizeof(AmtConfigBlock) &&
        std::memcmp(&table_[at + __builtin_offsetof(ConfigBlockHeader, Guid)], &gAmtConfigBlockGuid, 16) == 0)
      return at + __builtin_offsetof(AmtConfigBlock, Flags);
    at += length;
  }
  return std::nullopt;
}

std::optional<uint32_t> AmtConfigBlockModel::Flags() const {
  auto at = AmtFlagsOffset();
  if (!at) return std::nullopt;
  uint32_t v = 0;
  // Starts at the highest byte because the word is stored least significant byte first: 18 08 00
  // 00 reads back as 0x818.
  for (int i = 3; i >= 0; --i) v = (v << 8) | table_[*at + i];
  return v;
}

void AmtConfigBlockModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gAmtConfigBlockTableProtocolGuid, table_.get()}}, "AMT config block table", "the AMT configuration block table");
}

void AmtConfigBlockModel::Finish(bool) {
  auto now = Flags();
  if (!now) {
    platform_.GetTrace().Add("amt", "AMT config block: none within the table's bounds");
    return;
  }
  // initial_flags_ is empty if the table had no readable AMT block at construction but has one
  // now; the starting value is then shown as 0.
  platform_.GetTrace().Add("amt", "AMT config block flags " + Hex32(initial_flags_.value_or(0)) + " -> " + Hex32(*now),
                           {{"flags", *now}});
}

}  // namespace hostsim
