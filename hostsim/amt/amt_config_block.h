// The table of configuration blocks that the platform's AMT driver
// publishes as the interface of gAmtConfigBlockTableProtocolGuid: a 36-byte
// header (total length at offset 2, block count at offset 30), then the
// blocks, each with its 24-byte header (length at offset 2, name GUID at
// offset 8). The AMT block carries the 32-bit flags word at offset 28, which
// the driver reads and writes in place.
//
// The table is built from blocks as given, or taken as raw bytes (a hostile
// table whose count or lengths lie); either way its memory is exactly the
// bytes given, so a read past them is a read past the allocation.
//
// Trace: category "amt" at the end of the boot: "AMT config block flags
// 0x00000010 -> 0x00000818" (the first value as the boot began).
#ifndef AMTBOOT_HOSTSIM_AMT_AMT_CONFIG_BLOCK_H
#define AMTBOOT_HOSTSIM_AMT_AMT_CONFIG_BLOCK_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/amt/amt_config_block.h"

namespace hostsim {

class AmtConfigBlockModel : public Component {
 public:
  struct Block {
    EFI_GUID name;
    std::vector<uint8_t> body;  // after the 24-byte header
  };

  // A well-formed table of these blocks.
  AmtConfigBlockModel(Platform &platform, const std::vector<Block> &blocks);
  // Exactly these bytes.
  AmtConfigBlockModel(Platform &platform, std::vector<uint8_t> raw);
  void Start() override;
  void Finish(bool ended_by_reset) override;

  // A well-formed table of blocks.
  static std::vector<uint8_t> BuildTable(const std::vector<Block> &blocks);
  // The AMT block with this flags word.
  static Block AmtBlock(uint32_t flags);

  // The flags word of the first AMT block as it lies in the table now
  // (nullopt when the table holds none within its bounds).
  std::optional<uint32_t> Flags() const;
  const uint8_t *Table() const { return table_.get(); }
  size_t TableSize() const { return size_; }

 private:
  std::optional<size_t> AmtFlagsOffset() const;

  std::unique_ptr<uint8_t[]> table_;
  size_t size_ = 0;
  std::optional<uint32_t> initial_flags_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace hostsim

#endif
