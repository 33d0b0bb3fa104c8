/*
 * Publishes a hook table that carries an optional exclusion list, then checks at the end of the
 * boot that its users left the list pointer and the guard bytes as they were. The constructor
 * prepares everything the checks compare against, before Start exposes the table.
 */
#include "hostsim/boot_hook_table.h"

#include <cstring>

#include "hostsim/protocol_db.h"
#include "hostsim/scenario_models.h"

namespace hostsim {

namespace {
constexpr uint8_t kGuardByte = 0xA5;
}

BootHookTableModel::BootHookTableModel(Platform &platform, std::vector<std::u16string> exclusions)
    : Component(platform), exclusions_(std::move(exclusions)) {
  std::memset(storage_.guard, kGuardByte, sizeof storage_.guard);
  // These pointers refer to the text inside exclusions_, so that vector must not be changed or
  // reallocated afterwards.
  for (auto &text : exclusions_) exclusion_pointers_.push_back(const_cast<CHAR16 *>(text.c_str()));
  if (!exclusions_.empty()) {
    exclusion_list_.Descriptions = exclusion_pointers_.data();
    exclusion_list_.Count = exclusion_pointers_.size();
    expected_exclusion_pointer_ = &exclusion_list_;
  }
  storage_.table.ExclusionList = expected_exclusion_pointer_;
}

void BootHookTableModel::Start() {
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform_.BootServices()->InstallProtocolInterface(&handle, &gPlatformBootHookTableProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, &storage_.table))) {
    platform_.ReportDefect(DefectKind::Other, "the boot hook table protocol could not be installed");
    return;
  }
  handle_ = handle;
  if (auto *db = platform_.Find<ProtocolDb>()) db->SetHandleLabel(handle_, "boot hook table");
}

void BootHookTableModel::Finish(bool) {
  // This compares the pointer alone; changes to the list it points at are not examined.
  if (storage_.table.ExclusionList != expected_exclusion_pointer_) {
    platform_.ReportDefect(DefectKind::Other, "the boot hook table's exclusion list pointer (0x168) was overwritten");
  }
  for (uint8_t byte : storage_.guard) {
    if (byte != kGuardByte) {
      platform_.ReportDefect(DefectKind::Other, "a write past the end of the boot hook table (0x170 bytes)");
      // One changed guard byte is enough, so a long overrun gives a single defect.
      break;
    }
  }
}

// Parses the exclusions even with a null platform, so that a wrong type is found during
// validation, and adds the model only when there is a platform to build.
void ConfigureBootHookTable(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({"exclusions"});
  std::vector<std::u16string> exclusions;
  if (auto list = node.Get("exclusions")) {
    for (const Node &entry : list->Items()) {
      const std::string text = entry.String();
      exclusions.emplace_back(text.begin(), text.end());
    }
  }
  if (platform != nullptr) platform->Add<BootHookTableModel>(std::move(exclusions));
}

}  // namespace hostsim
