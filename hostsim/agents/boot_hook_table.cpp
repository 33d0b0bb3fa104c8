#include "hostsim/agents/boot_hook_table.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "hostsim/pe/image_calls.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

namespace {
// Not zero, so a stray write of zeros past the table changes the guard too.
constexpr uint8_t kGuardByte = 0xA5;
}

// The exclusion list points into this object's own members: the list holds the address of the
// pointer array, and the array holds the addresses of the strings' characters. Neither vector may
// change after this, and the object must stay where it is.
BootHookTableModel::BootHookTableModel(Platform &platform, std::vector<std::u16string> exclusions)
    : Component(platform), exclusions_(std::move(exclusions)) {
  std::memset(storage_.guard, kGuardByte, sizeof storage_.guard);
  // Taken by reference, because a copy's characters would be gone at the end of each round and the
  // stored pointer would dangle.
  for (auto &text : exclusions_) exclusion_pointers_.push_back(const_cast<CHAR16 *>(text.c_str()));
  // Without exclusions the expected pointer stays null, so Finish also reports a driver that
  // writes the field on a platform that has no list.
  if (!exclusions_.empty()) {
    exclusion_list_.Descriptions = exclusion_pointers_.data();
    exclusion_list_.Count = exclusion_pointers_.size();
    expected_exclusion_pointer_ = &exclusion_list_;
  }
  storage_.table.ExclusionList = expected_exclusion_pointer_;
}

void BootHookTableModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gPlatformBootHookTableProtocolGuid, &storage_.table}}, "boot hook table", "the boot hook table protocol");
}

// The flag is ignored: the table is checked whether or not a reset ended the boot.
void BootHookTableModel::Finish(bool) {
  if (storage_.table.ExclusionList != expected_exclusion_pointer_) {
    platform_.ReportDefect(DefectKind::Other, "the boot hook table's exclusion list pointer (0x168) was overwritten");
  }
  // Stops at the first changed byte, so one overrun gives one defect however many guard bytes it
  // hit.
  for (uint8_t byte : storage_.guard) {
    if (byte != kGuardByte) {
      platform_.ReportDefect(DefectKind::Other, "a write past the end of the boot hook table (0x170 bytes)");
      break;
    }
  }
}

namespace {

// Selects the function type CallHook casts the raw pointer to, and with it the arguments and the
// result text. A new shape needs its own case there.
enum class HookShape { Boolean, Status, Void, WatchRemoteConsole, RegisterHotKeys, OneFlag, TwoFlags };

struct HookEntry {
  const char *name;
  size_t offset;
  HookShape shape;
};

// The offsets must agree with the layout of PlatformBootHookTable, and each shape with the
// signature of the hook at that offset, since the call goes through an untyped pointer.
const HookEntry kHookEntries[] = {
    {"HookNoAmtBootPending", 0x0C0, HookShape::Boolean},
    {"HookWatchRemoteConsole", 0x0C8, HookShape::WatchRemoteConsole},
    {"HookNoOp", 0x0D0, HookShape::Void},
    {"HookAmtBoot", 0x0D8, HookShape::Status},
    {"HookRegisterHotKeys", 0x0F0, HookShape::RegisterHotKeys},
    {"HookConsoleReady", 0x0F8, HookShape::Void},
    {"HookInstallFvOptionRoms", 0x108, HookShape::OneFlag},
    {"HookDispatchAddInOptionRoms", 0x118, HookShape::TwoFlags},
    {"HookAmtPolicyQuery6", 0x128, HookShape::Boolean},
    {"HookMeStateWarnings", 0x130, HookShape::Status},
};

const HookEntry &EntryOf(const Node &node) {
  const Node entry = node.At("entry");
  const std::string text = entry.Json().is_string() ? entry.Json().get<std::string>() : std::string();
  for (const HookEntry &e : kHookEntries) {
    if (text == e.name) return e;
  }
  // A name that is none of them is a misspelt one, not a number.
  if (entry.Json().is_string() && !text.empty() && !std::isdigit(static_cast<unsigned char>(text[0]))) {
    std::vector<std::string> names;
    for (const HookEntry &e : kHookEntries) names.push_back(e.name);
    entry.FailUnknown("entry point of the boot hook table", text, names);
  }
  const uint64_t offset = entry.Unsigned(0x168);
  for (const HookEntry &e : kHookEntries) {
    if (e.offset == offset) return e;
  }
  entry.Fail("not an entry point of the boot hook table (a name such as \"HookAmtBoot\" or its offset)");
}

}  // namespace

// Runs the lookups and conversions for their failures alone and drops the results, so a bad action
// can be refused without calling a hook.
void ValidateHookCall(const Node &node) {
  node.OnlyKeys({"do", "at_us", "entry", "args"});
  EntryOf(node);
  if (auto args = node.Get("args")) {
    const auto items = args->Items();
    if (items.size() > 2) args->Fail("at most two arguments");
    for (const Node &a : items) a.Bool();
  }
}

void CallHook(Platform &platform, const Node &node) {
  const HookEntry &entry = EntryOf(node);
  BOOLEAN flags[2] = {FALSE, FALSE};
  if (auto args = node.Get("args")) {
    const auto items = args->Items();
    // The bound of 2 keeps the writes inside flags even if the node was not validated. With args
    // [true] the flags become TRUE, FALSE.
    for (size_t i = 0; i < items.size() && i < 2; ++i) flags[i] = items[i].Bool() ? TRUE : FALSE;
  }
  auto *model = platform.Find<BootHookTableModel>();
  if (model == nullptr) {
    platform.ReportDefect(DefectKind::Other, std::string("call_hook ") + entry.name + " on a platform without a hook table");
    return;
  }
  void *function = nullptr;
  // Copies the pointer's bytes out of the table by offset, so one lookup serves all the hook
  // types.
  std::memcpy(&function, model->Bytes() + entry.offset, sizeof function);
  auto &trace = platform.GetTrace();
  if (function == nullptr) {
    trace.Add("boot-code", std::string("call hook ") + entry.name + ": the entry is not filled");
    return;
  }
  std::string result;
  // The hook may be the image's own code.
  auto call = [&] {
    // Each shape sets result, which the trace below prints. The flags reach just the two option
    // ROM shapes; arguments given for another entry have no effect.
    switch (entry.shape) {
      case HookShape::Boolean:
        result = reinterpret_cast<PLATFORM_HOOK_BOOLEAN>(function)() ? "TRUE" : "FALSE";
        break;
      case HookShape::Status:
        result = StatusName(reinterpret_cast<PLATFORM_HOOK_STATUS>(function)());
        break;
      case HookShape::Void:
        reinterpret_cast<PLATFORM_HOOK_VOID>(function)();
        result = "returned";
        break;
      case HookShape::WatchRemoteConsole:
        result = StatusName(reinterpret_cast<PLATFORM_HOOK_WATCH_REMOTE_CONSOLE>(function)(nullptr, nullptr));
        break;
      case HookShape::RegisterHotKeys:
        result = reinterpret_cast<PLATFORM_HOOK_REGISTER_HOT_KEYS>(function)(nullptr, nullptr) != nullptr ? "an event"
                                                                                                          : "no event";
        break;
      case HookShape::OneFlag:
        reinterpret_cast<PLATFORM_HOOK_INSTALL_FV_OPTION_ROMS>(function)(flags[0]);
        result = "returned";
        break;
      case HookShape::TwoFlags:
        reinterpret_cast<PLATFORM_HOOK_DISPATCH_ADD_IN_OPTION_ROMS>(function)(flags[0], flags[1]);
        result = "returned";
        break;
    }
  };
  // The call is wrapped in a lambda so that the same switch serves both routes: through
  // CallIntoImage for code of the loaded image, directly for a function of the host.
  if (IsImageCode(function)) {
    CallIntoImage(call);
  } else {
    call();
  }
  trace.Add("boot-code", std::string("call hook ") + entry.name + " -> " + result, {{"entry", entry.name}});
}

void ConfigureBootHookTable(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({"exclusions"});
  std::vector<std::u16string> exclusions;
  if (auto list = node.Get("exclusions")) {
    for (const Node &entry : list->Items()) {
      const std::string text = entry.String();
      exclusions.emplace_back(text.begin(), text.end());
    }
  }
  // With a null platform the description has still been read and checked in full, but nothing is
  // built.
  if (platform != nullptr) platform->Add<BootHookTableModel>(std::move(exclusions));
}

}  // namespace hostsim
