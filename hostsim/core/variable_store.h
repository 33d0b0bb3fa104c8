// The data of a machine's UEFI variables, as a plain value.
//
// A VariableStore holds records (name, vendor GUID, attributes, bytes) in a
// stable order, by name and then by GUID: the order GetNextVariableName
// walks. It can be copied freely: the runner carries the non-volatile part
// from one boot to the next, the state directory saves it between runs, the
// efivarfs functions export and import it.
//
// The store applies no UEFI rules itself: Put() and Erase() are what the
// platform's own firmware (and a scenario) use to seed and inspect it. The
// rules for callers of the runtime services live in hostsim::Variables.
//
// Read-only marks are a property of the firmware, not of the data: a mark
// makes SetVariable answer EFI_WRITE_PROTECTED for that name and GUID
// whether or not the variable exists. NonVolatile() keeps the marks (the
// same firmware boots again); the state file does not store them (the
// scenario declares them on every run).
#ifndef AMTBOOT_HOSTSIM_CORE_VARIABLE_STORE_H
#define AMTBOOT_HOSTSIM_CORE_VARIABLE_STORE_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/efi_system_table.h"

namespace hostsim {

inline constexpr EFI_GUID kEfiGlobalVariableGuid =
    EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);

struct VariableRecord {
  std::u16string name;  // without the terminating NUL
  EFI_GUID guid{};
  uint32_t attributes = 0;  // as GetVariable reports them: never APPEND_WRITE
  std::vector<uint8_t> data;

  bool NonVolatile() const { return (attributes & EFI_VARIABLE_NON_VOLATILE) != 0; }
  bool operator==(const VariableRecord &other) const;
};

// Space the store accounts for one variable: a fixed header, the name with
// its NUL in UCS-2, and the data. QueryVariableInfo reports in these units.
inline constexpr uint64_t kVariableHeaderBytes = 32;
uint64_t VariableFootprint(size_t name_chars, size_t data_bytes);

class VariableStore {
 public:
  // Lookup by name and GUID; null when absent. The pointer is valid until
  // the next change of the store.
  const VariableRecord *Find(std::u16string_view name, const EFI_GUID &guid) const;
  // Inserts or replaces the record, bypassing every rule.
  void Put(VariableRecord record);
  // Removes the record; false when it was absent.
  bool Erase(std::u16string_view name, const EFI_GUID &guid);
  void Clear();
  // Takes the records of `other` in place of its own and keeps its own
  // read-only marks: seeding a boot whose firmware declared the marks with
  // a store loaded from elsewhere (the state directory keeps no marks).
  void AdoptRecords(const VariableStore &other);

  // Walk in the stable order: First() on an empty store and Next() after
  // the last record give null. Next() of a name that is not in the store
  // gives null as well.
  const VariableRecord *First() const;
  const VariableRecord *Next(std::u16string_view name, const EFI_GUID &guid) const;
  // Every record in the stable order (a copy, for reports and tests).
  std::vector<VariableRecord> Records() const;
  size_t Size() const { return records_.size(); }
  bool Empty() const { return records_.empty(); }

  void MarkReadOnly(std::u16string_view name, const EFI_GUID &guid, bool read_only = true);
  bool IsReadOnly(std::u16string_view name, const EFI_GUID &guid) const;
  std::vector<std::pair<std::u16string, EFI_GUID>> ReadOnlyMarks() const;

  // The variables that survive a reset, with the read-only marks.
  VariableStore NonVolatile() const;

  // Footprint of all non-volatile (or all volatile) records.
  uint64_t UsedBytes(bool non_volatile) const { return non_volatile ? nv_used_ : volatile_used_; }

  // Same records (the read-only marks are not compared).
  bool operator==(const VariableStore &other) const;

 private:
  struct Key {
    std::u16string name;
    EFI_GUID guid;
  };
  struct KeyView {
    std::u16string_view name;
    const EFI_GUID *guid;
  };
  struct Less {
    using is_transparent = void;
    static int Compare(std::u16string_view an, const EFI_GUID &ag, std::u16string_view bn, const EFI_GUID &bg);
    bool operator()(const Key &a, const Key &b) const { return Compare(a.name, a.guid, b.name, b.guid) < 0; }
    bool operator()(const Key &a, const KeyView &b) const { return Compare(a.name, a.guid, b.name, *b.guid) < 0; }
    bool operator()(const KeyView &a, const Key &b) const { return Compare(a.name, *a.guid, b.name, b.guid) < 0; }
  };
  void Account(const VariableRecord &record, bool add);

  std::map<Key, VariableRecord, Less> records_;
  std::set<Key, Less> read_only_;
  uint64_t nv_used_ = 0;
  uint64_t volatile_used_ = 0;
};

// ---- Text forms shared by the trace, the state file and efivarfs ---------
// (GUID text: hostsim/text/guid_text.h.)

// Attribute bits as "NV+BS+RT" (HR hardware error record, AW/AT
// authenticated, AP append); "0" for none.
std::string VariableAttributesText(uint32_t attributes);

// (UTF-8 and hex text: hostsim/text/text_encoding.h.)

}  // namespace hostsim

#endif
