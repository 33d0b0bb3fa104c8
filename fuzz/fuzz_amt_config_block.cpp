// The AMT configuration block walk over arbitrary tables: a block it returns
// lies wholly inside the table's total length, is named as the AMT block and
// is long enough to hold the flags word; the walk never reads past the total
// length.
//
// Input: the table. Its total length field is the only bound a table gives,
// so the harness caps it at the input's size (a table that claims more than
// its memory is outside what any walk can check); everything else, the
// block count and every block length included, is the fuzzer's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/amt/amt_config_block.h"
#include "services/platform_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < CONFIG_BLOCK_TABLE_HEADER_SIZE || size > 0xFFFF) return 0;
  // Exact-size heap copy: a read one byte past the table is caught.
  std::vector<uint8_t> table(data, data + size);
  size_t total = table[2] | (table[3] << 8);
  if (total > size) {
    total = size;
    table[2] = static_cast<uint8_t>(total);
    table[3] = static_cast<uint8_t>(total >> 8);
  }
  UINT8 *block = nullptr;
  EFI_STATUS status = FindAmtConfigBlockInTable(table.data(), &block);
  if (status != EFI_SUCCESS) {
    if (status != EFI_NOT_FOUND || block != nullptr) std::abort();
    return 0;
  }
  if (block == nullptr || block < table.data() + CONFIG_BLOCK_TABLE_HEADER_SIZE) std::abort();
  size_t offset = static_cast<size_t>(block - table.data());
  if (offset > total || total - offset < sizeof(AmtConfigBlock)) std::abort();
  ConfigBlockHeader header;
  std::memcpy(&header, block, sizeof header);
  if (header.Size < sizeof(AmtConfigBlock) || header.Size > total - offset) std::abort();
  if (std::memcmp(&header.Guid, &gAmtConfigBlockGuid, sizeof(EFI_GUID)) != 0) std::abort();
  return 0;
}
