// The efivarfs import parser over arbitrary file names and contents.
//
// Input: one byte N, then N bytes of file name, then the file's content
// (each copied into a heap block of exactly its size, so a read past either
// trips AddressSanitizer). A file that is accepted must give a record that
// obeys what the importer promises (NV/BS/RT bits only, runtime access with
// boot-service access, the data after the 4 attribute bytes), and the name
// the exporter gives that record must parse back to the same variable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim/scenario/efivarfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t name_size = data[0];
  if (size - 1 < name_size) return 0;
  std::string file_name(reinterpret_cast<const char *>(data + 1), name_size);
  std::vector<uint8_t> content(data + 1 + name_size, data + size);

  hostsim::VariableLimits limits;
  std::string why;
  auto record = hostsim::ParseEfivarfsFile(file_name, content, limits, &why);
  if (!record) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  constexpr uint32_t kNvBsRt = 7;
  if ((record->attributes & ~kNvBsRt) != 0 || (record->attributes & 6) != 6) std::abort();
  if (record->data.size() != content.size() - 4) std::abort();
  if (record->name.empty() || record->name.size() > limits.max_name_chars) std::abort();

  auto exported = hostsim::EfivarfsFileName(record->name, record->guid);
  if (!exported) {
    // Only a name holding '/' has no file name: a file name cannot hold one.
    std::abort();
  }
  auto again = hostsim::ParseEfivarfsFileName(*exported, limits, &why);
  if (!again || again->name != record->name || !hostsim::GuidEqual(again->guid, record->guid)) std::abort();
  return 0;
}
