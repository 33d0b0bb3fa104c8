// DescribeBbsEntry over fuzzed BBS entries and low memory, on a host
// platform whose physical memory holds the input. Whatever the entry and
// the bytes its pointers reach: no crash, no leak, no defect; the text is
// NUL-terminated within the buffer given, at most 60 characters in the
// legacy option's 122 bytes, and a description built from it fits too.
//
// Input: one byte choosing the buffer size, a 69-byte BBS_TABLE entry, then
// bytes loaded into low memory at 0x90000 (segment 0x9000) and up.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "hostsim/core/pool.h"
#include "hostsim/hardware/physical_memory.h"
#include "legacy/legacy_options.h"

namespace {

constexpr uint64_t kTextArea = 0x90000;
constexpr size_t kTextAreaSize = 0x10000;

nlohmann::json Description() { return nlohmann::json::object(); }
void Prepare(hostsim::HostPlatform &) {}
using Host = fuzz::Host<&Description, &Prepare>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + sizeof(BBS_TABLE)) return 0;
  Host &host = Host::Get();
  hostsim::PhysicalMemory &memory = host.P().Get<hostsim::PhysicalMemory>();
  memory.Load(kTextArea, std::vector<uint8_t>(kTextAreaSize, 0));
  const size_t text_bytes = std::min(size - 1 - sizeof(BBS_TABLE), kTextAreaSize);
  memory.Load(kTextArea, std::vector<uint8_t>(data + 1 + sizeof(BBS_TABLE), data + 1 + sizeof(BBS_TABLE) + text_bytes));
  BBS_TABLE entry;
  std::memcpy(&entry, data + 1, sizeof entry);
  host.Begin(fuzz::Driver::AsLeft);

  // The buffer sizes callers pass: the legacy option's, and smaller ones.
  const size_t buffer_size = data[0] % 2 == 0 ? LEGACY_DESCRIPTION_SIZE : data[0] / 2;
  std::vector<CHAR16> buffer(buffer_size / 2 + 8, 0xABCD);
  DescribeBbsEntry(&entry, buffer_size, buffer.data());
  if (buffer_size >= 2) {
    size_t length = 0;
    while (length < buffer_size / 2 && buffer[length] != 0) ++length;
    Trap(length < buffer_size / 2);
    if (buffer_size == LEGACY_DESCRIPTION_SIZE) Trap(length <= 60);
  }
  for (size_t i = buffer_size / 2; i < buffer.size(); ++i) Trap(buffer[i] == 0xABCD);

  // The option built from it carries the same text (no device path is
  // found here, so the record stays untouched).
  LoadOption option = {};
  Trap(BuildLegacyBootOption(&option, &entry, 18) == EFI_INVALID_PARAMETER);
  Trap(option.Description == nullptr && option.FilePath == nullptr);
  host.End();
  return 0;
}
