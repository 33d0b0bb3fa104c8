// The platform boot code's hook table, published through protocol
// {1B1872A5-8765-4AFA-ADCB-8C9E648A2A12}. The platform owns the table: it is
// zero when the protocol is installed, and the driver fills it at start-up.
// The platform fills the exclusion list pointer at 0x168 itself; a driver
// that writes it, or that writes past the table's end, is reported as a
// defect when the boot ends.
//
// Scenario member "boot_hook_table": {"exclusions": ["description", ...]}
// (the exclusion list is optional: without it the pointer stays null).
// Absent, the platform publishes no hook table.
#ifndef AMTBOOT_HOSTSIM_AGENTS_BOOT_HOOK_TABLE_H
#define AMTBOOT_HOSTSIM_AGENTS_BOOT_HOOK_TABLE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/amt/platform_boot_hook_table.h"

namespace hostsim {

struct BuildContext;

class BootHookTableModel : public Component {
 public:
  BootHookTableModel(Platform &platform, std::vector<std::u16string> exclusions);
  void Start() override;
  void Finish(bool ended_by_reset) override;

  PlatformBootHookTable *Table() { return &storage_.table; }
  const uint8_t *Bytes() const { return reinterpret_cast<const uint8_t *>(&storage_.table); }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  static constexpr size_t kGuardSize = 64;
  struct Storage {
    PlatformBootHookTable table;
    uint8_t guard[kGuardSize];
  };

  std::vector<std::u16string> exclusions_;
  std::vector<CHAR16 *> exclusion_pointers_;
  PlatformExclusionList exclusion_list_{};
  PlatformExclusionList *expected_exclusion_pointer_ = nullptr;
  Storage storage_{};
  EFI_HANDLE handle_ = nullptr;
};

// The scenario action "call_hook" {"entry": "HookAmtBoot" or "0x0D8",
// "args": [true, false]}: the boot code calls the function pointer the
// driver left at that offset of the table, with the entry's arguments
// (BOOLEANs for the two option ROM entries, FALSE when not given; null for
// the ignored ones). Traced in category "boot-code" with the result. An entry
// the driver left null is not called (traced); calling without a table
// fails the scenario's run as a defect.
void ValidateHookCall(const Node &node);
void CallHook(Platform &platform, const Node &node);

void ConfigureBootHookTable(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
