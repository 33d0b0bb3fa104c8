// The snapshot reader over archive bytes: libarchive's tar reader (plain or
// compressed) and the snapshot's rules on what it gives.
//
// Input: the archive. An archive that is refused must say why; one that is
// read must give entries no larger than a variable may be, and a store that
// obeys what the import promises: non-volatile variables with attributes a
// firmware stores, runtime access with boot-service access, at least one
// byte of data, volatile ones only when marked read-only; and the store
// must come back unchanged through the state file's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim/scenario/efivarfs_snapshot.h"
#include "hostsim/scenario/state_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  hostsim::VariableLimits limits;
  limits.max_variable_bytes = 1024;  // small entries keep the runs quick
  std::vector<uint8_t> bytes(data, data + size);  // exactly its size: a read past it trips the sanitizer
  std::vector<hostsim::SnapshotEntry> entries;
  hostsim::EfivarfsResult read = hostsim::ReadSnapshotArchive(bytes.data(), bytes.size(), "fuzz.tar", limits, &entries);
  if (!read) {
    if (read.error.empty() || !entries.empty()) std::abort();
    return 0;
  }
  for (const auto &entry : entries)
    if (entry.content.size() > 4 + limits.max_variable_bytes) std::abort();

  hostsim::VariableStore store;
  hostsim::EfivarfsResult parsed = hostsim::ParseSnapshot(entries, "fuzz.tar", limits, &store);
  if (!parsed) {
    if (parsed.error.empty() || !store.Empty()) std::abort();
    return 0;
  }
  constexpr uint32_t kFirmwareHeld = 0x3F;  // NV, BS, RT, HR, AW, AT
  for (const auto &record : store.Records()) {
    if ((record.attributes & ~kFirmwareHeld) != 0 || (record.attributes & 6) != 6 || record.data.empty()) std::abort();
    if (!record.NonVolatile() && !store.IsReadOnly(record.name, record.guid)) std::abort();
  }
  if (parsed.variables != store.Size()) std::abort();

  std::string why;
  auto again = hostsim::ParseStateFileText(hostsim::StateFileText(store), &why, limits);
  if (!again || !(*again == store)) std::abort();
  for (const auto &record : store.Records())
    if (!record.NonVolatile() && !again->IsReadOnly(record.name, record.guid)) std::abort();
  return 0;
}
