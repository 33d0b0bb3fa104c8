// The GUID hand-off block walk over arbitrary lists: a block it returns lies
// wholly inside the list and is a GUID block with the asked name, and the
// walk never reads outside the list.
//
// Input: the 16-byte GUID asked for, then the list. The list is walked twice:
// with its byte count as the extent, and (when it begins with something of
// PHIT size) through its PHIT, whose EfiEndOfHobList is first pointed into
// the list so that the end block it names lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pi/hob.h"
#include "services/hob_lookup.h"

namespace {

void CheckFound(const uint8_t *base, size_t size, const void *found, const EFI_GUID &guid) {
  if (found == nullptr) return;
  const auto *block = static_cast<const uint8_t *>(found);
  if (block < base || block > base + size || size_t(block - base) > size - sizeof(EFI_HOB_GUID_TYPE)) std::abort();
  EFI_HOB_GUID_TYPE header;
  std::memcpy(&header, block, sizeof header);
  if (header.Header.HobType != EFI_HOB_TYPE_GUID_EXTENSION) std::abort();
  if (header.Header.HobLength < sizeof header || header.Header.HobLength > size - size_t(block - base)) std::abort();
  if (std::memcmp(&header.Name, &guid, sizeof guid) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < sizeof(EFI_GUID)) return 0;
  EFI_GUID guid;
  std::memcpy(&guid, data, sizeof guid);
  // Exact-size heap copy: a read one byte past the list is caught.
  std::vector<uint8_t> list(data + sizeof guid, data + size);
  CheckFound(list.data(), list.size(), FindGuidHobInRange(list.data(), list.size(), &guid), guid);

  constexpr size_t kPhit = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  constexpr size_t kEndField = __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
  if (list.size() >= kPhit + sizeof(EFI_HOB_GENERIC_HEADER)) {
    uint64_t end_offset;
    std::memcpy(&end_offset, list.data() + kEndField, sizeof end_offset);
    end_offset %= list.size() - sizeof(EFI_HOB_GENERIC_HEADER) + 1;
    uint64_t end = reinterpret_cast<uint64_t>(list.data()) + end_offset;
    std::memcpy(list.data() + kEndField, &end, sizeof end);
    CheckFound(list.data(), list.size(), FindGuidHobInList(list.data(), &guid), guid);
  }
  return 0;
}
