// What changed between two variable stores (`amtboot-sim vars diff` and
// `run --diff`), decoded the way `efibootmgr -v` shows boot options.
//
// The changes come in four groups, each in the stores' order:
//   boot options  Boot#### and Driver#### (global GUID) added, removed or
//                 changed, each shown as efibootmgr -v lists it:
//                   Boot0003* Fedora<TAB>HD(1,GPT,...)/\EFI\fedora\shimx64.efi
//                 ('*' when active), then " optional data N bytes HEX" and
//                 this system's trailer's " flags 0xF" when present; a
//                 changed option names what changed (attributes, active,
//                 description, path, optional data, flags);
//   orders        BootOrder, DriverOrder and the setup program's
//                 QV_...BootOrder variables, before → after;
//   backups       the refresh's Boot######## copies, written (added or
//                 changed) or deleted;
//   variables     everything else, by name, GUID and size (and attributes
//                 when they changed).
// Two stores with the same records give no changes; read-only marks are
// not compared.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_STORE_DIFF_H
#define AMTBOOT_HOSTSIM_SCENARIO_STORE_DIFF_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/core/variable_store.h"

namespace hostsim {

struct StoreChange {
  std::string group;   // "boot_option", "order", "backup", "variable"
  std::string change;  // "added", "removed", "changed" (backups: "written", "deleted")
  std::u16string name;
  EFI_GUID guid{};
  std::vector<std::string> fields;  // of a changed boot option: what differs
  nlohmann::json before;            // null when added
  nlohmann::json after;             // null when removed
  std::vector<std::string> lines;   // the text
};

std::vector<StoreChange> DiffStores(const VariableStore &before, const VariableStore &after);

// The text, one change after another ("no changes" for none), and the data
// ([{"group", "change", "name", "guid", "fields", "before", "after"}...]).
std::string StoreDiffText(const std::vector<StoreChange> &changes);
nlohmann::json StoreDiffJson(const std::vector<StoreChange> &changes);

}  // namespace hostsim

#endif
