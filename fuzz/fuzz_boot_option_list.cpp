// GetBootOptionList over a fuzzed set of BootOrder, BootNext, Boot####
// variables and QV_UefiBootOrder, on the host platform's variable services.
// Whatever the set: no crash, no leak, no defect; the list holds exactly the
// readable options of BootNext and BootOrder; afterwards BootOrder lists only
// readable options, the Boot#### variables are as they were, and
// QV_UefiBootOrder keeps its size.
//
// Input: records of [kind][length][bytes]: kind % 4 is 0 BootOrder, 1
// BootNext, 2 a Boot#### (number: the low 4 bits of the next byte), 3
// QV_UefiBootOrder; a later record of the same variable replaces it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "boot_manager/boot_order.h"
#include "boot_manager/load_option.h"
#include "fuzz/fuzz_host.h"
#include "hostsim/core/variables.h"
#include "platform/amt/oem_variables.h"
#include "platform/firmware.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNvBsRt = 7;

std::u16string BootName(unsigned number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Boot%04X", number);
  return std::u16string(buf, buf + 8);
}

bool Readable(const hostsim::VariableStore &store, unsigned number) {
  const hostsim::VariableRecord *record = store.Find(BootName(number), hostsim::kEfiGlobalVariableGuid);
  return record != nullptr && IsValidLoadOptionData(record->data.data(), record->data.size());
}

std::vector<unsigned> Entries(const hostsim::VariableRecord *record) {
  std::vector<unsigned> out;
  if (record == nullptr) return out;
  for (size_t i = 0; i + 1 < record->data.size(); i += 2) out.push_back(record->data[i] | record->data[i + 1] << 8);
  return out;
}

// The inputs are stored variables an older firmware let through (a Boot####
// that is no load option, an odd BootOrder), put straight into the store; the
// driver's own writes meet the variable checks of a strict firmware.
nlohmann::json Description() { return nlohmann::json::object(); }
void Prepare(hostsim::HostPlatform &) {}
using Host = fuzz::Host<&Description, &Prepare>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  hostsim::VariableStore store;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = data[at] % 4;
    const size_t length = data[at + 1];
    at += 2;
    Bytes bytes(data + at, data + at + std::min(length, size - at));
    at += bytes.size();
    switch (kind) {
      case 0: store.Put({u"BootOrder", hostsim::kEfiGlobalVariableGuid, kNvBsRt, bytes}); break;
      case 1: store.Put({u"BootNext", hostsim::kEfiGlobalVariableGuid, kNvBsRt, bytes}); break;
      case 2:
        if (!bytes.empty()) {
          const unsigned number = bytes[0] & 0x0F;
          store.Put({BootName(number), hostsim::kEfiGlobalVariableGuid, kNvBsRt, Bytes(bytes.begin() + 1, bytes.end())});
        }
        break;
      case 3: store.Put({u"QV_UefiBootOrder", gQvVendorGuid, kNvBsRt, bytes}); break;
    }
  }
  // Empty data is no variable at all.
  for (const hostsim::VariableRecord &record : store.Records()) {
    if (record.data.empty()) store.Erase(record.name, record.guid);
  }

  const hostsim::VariableStore before = store;
  const std::vector<unsigned> order_before = Entries(before.Find(u"BootOrder", hostsim::kEfiGlobalVariableGuid));
  const hostsim::VariableRecord *next_record = before.Find(u"BootNext", hostsim::kEfiGlobalVariableGuid);
  const bool has_next = next_record != nullptr && next_record->data.size() >= 2;
  const unsigned next = has_next ? (next_record->data[0] | next_record->data[1] << 8) : 0;
  size_t expected = has_next && Readable(before, next) ? 1 : 0;
  for (unsigned n : order_before) expected += Readable(before, n) ? 1 : 0;

  Host &host = Host::Get();
  hostsim::Variables &variables = host.Begin().Get<hostsim::Variables>();
  variables.Store() = store;

  UINTN count = 0;
  LoadOption *list = GetBootOptionList(&count);
  Trap(count == expected);
  Trap((list == nullptr) == (count == 0));
  for (UINTN i = 0; i < count; ++i) {
    Trap(list[i].OptionNumber <= 0xFFFF && Readable(before, static_cast<unsigned>(list[i].OptionNumber)));
    Trap((list[i].BootNext != FALSE) == (has_next && list[i].OptionNumber == next));
  }
  ReleaseLoadOptionArray(list, count);

  const hostsim::VariableStore &after = variables.Store();
  for (unsigned n : Entries(after.Find(u"BootOrder", hostsim::kEfiGlobalVariableGuid))) Trap(Readable(before, n));
  for (unsigned n = 0; n < 16; ++n) {
    const hostsim::VariableRecord *a = after.Find(BootName(n), hostsim::kEfiGlobalVariableGuid);
    const hostsim::VariableRecord *b = before.Find(BootName(n), hostsim::kEfiGlobalVariableGuid);
    Trap((a == nullptr) == (b == nullptr) && (a == nullptr || a->data == b->data));
  }
  const hostsim::VariableRecord *qv_after = after.Find(u"QV_UefiBootOrder", gQvVendorGuid);
  const hostsim::VariableRecord *qv_before = before.Find(u"QV_UefiBootOrder", gQvVendorGuid);
  Trap((qv_after == nullptr) == (qv_before == nullptr));
  if (qv_after != nullptr) Trap(qv_after->data.size() == qv_before->data.size());
  variables.Store() = hostsim::VariableStore();
  host.End();
  return 0;
}
