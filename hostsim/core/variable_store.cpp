/*
 * Keeps UEFI variables in a map sorted by name and then GUID, with running byte totals for the
 * non-volatile and the volatile records. Put() and Erase() adjust the totals through Account(),
 * while Clear() and AdoptRecords() set them together with the map, so UsedBytes() needs no walk.
 * Read-only marks sit in a set of their own, which writing and erasing records neither consult nor
 * change.
 */
#include "hostsim/core/variable_store.h"

#include <cstdio>
#include <cstring>

namespace hostsim {

bool VariableRecord::operator==(const VariableRecord &other) const {
  return name == other.name && GuidEqual(guid, other.guid) && attributes == other.attributes && data == other.data;
}

// The added 1 is the terminating NUL, which the stored name lacks: a name of 8 characters with 10
// data bytes takes 32 + 18 + 10 = 60.
uint64_t VariableFootprint(size_t name_chars, size_t data_bytes) {
  return kVariableHeaderBytes + (static_cast<uint64_t>(name_chars) + 1) * sizeof(char16_t) + data_bytes;
}

int VariableStore::Less::Compare(std::u16string_view an, const EFI_GUID &ag, std::u16string_view bn,
                                 const EFI_GUID &bg) {
  int by_name = an.compare(bn);
  if (by_name != 0) return by_name < 0 ? -1 : 1;
  // GUIDs compare as raw memory, not field by field. This gives a fixed order, but on a
  // little-endian machine not the order of their printed text.
  return std::memcmp(&ag, &bg, sizeof ag);
}

void VariableStore::Account(const VariableRecord &record, bool add) {
  uint64_t bytes = VariableFootprint(record.name.size(), record.data.size());
  uint64_t &used = record.NonVolatile() ? nv_used_ : volatile_used_;
  used = add ? used + bytes : used - bytes;
}

const VariableRecord *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  auto it = records_.find(KeyView{name, &guid});
  return it == records_.end() ? nullptr : &it->second;
}

void VariableStore::Put(VariableRecord record) {
  record.attributes &= ~EFI_VARIABLE_APPEND_WRITE;
  auto it = records_.find(KeyView{record.name, &record.guid});
  if (it != records_.end()) {
    // The old record is taken off before the new one is added, each under its own attributes. A
    // variable that turns from non-volatile to volatile thus moves its bytes from one total to the
    // other.
    Account(it->second, false);
    Account(record, true);
    it->second = std::move(record);
    return;
  }
  Account(record, true);
  // The key needs its own copy of the name, made before the record is moved into the map.
  Key key{record.name, record.guid};
  records_.emplace(std::move(key), std::move(record));
}

bool VariableStore::Erase(std::u16string_view name, const EFI_GUID &guid) {
  auto it = records_.find(KeyView{name, &guid});
  if (it == records_.end()) return false;
  Account(it->second, false);
  records_.erase(it);
  return true;
}

void VariableStore::Clear() {
  records_.clear();
  nv_used_ = 0;
  volatile_used_ = 0;
}

void VariableStore::AdoptRecords(const VariableStore &other) {
  // The totals must travel with the records; read_only_ is left alone, so this store's marks stay
  // in force.
  records_ = other.records_;
  nv_used_ = other.nv_used_;
  volatile_used_ = other.volatile_used_;
}

const VariableRecord *VariableStore::First() const { return records_.empty() ? nullptr : &records_.begin()->second; }

const VariableRecord *VariableStore::Next(std::u16string_view name, const EFI_GUID &guid) const {
  // The walk continues from an exact match. If the record last returned has been erased meanwhile,
  // the result is null, the same as at the end.
  auto it = records_.find(KeyView{name, &guid});
  if (it == records_.end()) return nullptr;
  ++it;
  return it == records_.end() ? nullptr : &it->second;
}

std::vector<VariableRecord> VariableStore::Records() const {
  std::vector<VariableRecord> out;
  out.reserve(records_.size());
  for (const auto &[key, record] : records_) out.push_back(record);
  return out;
}

void VariableStore::MarkReadOnly(std::u16string_view name, const EFI_GUID &guid, bool read_only) {
  auto it = read_only_.find(KeyView{name, &guid});
  if (read_only && it == read_only_.end()) read_only_.insert(Key{std::u16string(name), guid});
  if (!read_only && it != read_only_.end()) read_only_.erase(it);
}

bool VariableStore::IsReadOnly(std::u16string_view name, const EFI_GUID &guid) const {
  return read_only_.find(KeyView{name, &guid}) != read_only_.end();
}

std::vector<std::pair<std::u16string, EFI_GUID>> VariableStore::ReadOnlyMarks() const {
  std::vector<std::pair<std::u16string, EFI_GUID>> out;
  for (const Key &key : read_only_) out.emplace_back(key.name, key.guid);
  return out;
}

VariableStore VariableStore::NonVolatile() const {
  VariableStore out;
  for (const auto &[key, record] : records_) {
    // Going through Put() builds the copy's totals afresh, so its volatile total stays 0.
    if (record.NonVolatile()) out.Put(record);
  }
  out.read_only_ = read_only_;
  return out;
}

bool VariableStore::operator==(const VariableStore &other) const {
  if (records_.size() != other.records_.size()) return false;
  auto a = records_.begin();
  auto b = other.records_.begin();
  // Both maps have the same size and order, so walking them in step compares matching records, and
  // b cannot run past its end.
  for (; a != records_.end(); ++a, ++b) {
    if (!(a->second == b->second)) return false;
  }
  return true;
}

std::string VariableAttributesText(uint32_t attributes) {
  static constexpr struct {
    uint32_t bit;
    const char *text;
  } kBits[] = {
      {EFI_VARIABLE_NON_VOLATILE, "NV"},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
      {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
      {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
      {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
      {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
      {EFI_VARIABLE_APPEND_WRITE, "AP"},
  };
  std::string out;
  uint32_t rest = attributes;
  for (const auto &b : kBits) {
    if ((attributes & b.bit) == 0) continue;
    if (!out.empty()) out += '+';
    out += b.text;
    rest &= ~b.bit;
  }
  // Bits without a name are kept as one hexadecimal number at the end: 0x101 gives "NV+0x100".
  if (rest != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", rest);
    if (!out.empty()) out += '+';
    out += buf;
  }
  return out.empty() ? "0" : out;
}

}  // namespace hostsim
