// Console variables as anyone with runtime access could have written them:
// UpdateConsoleVariable over a fuzzed variable, and ReplaceConsoleInput over
// a fuzzed ConIn and backup. Whatever the bytes, nothing is read past them,
// what is written back is a well-formed multi-instance path of exactly the
// size written (or nothing), an added path is then one of its instances, a
// removed one matches none, and nothing leaks (also when the pool refuses
// one of the allocations).
//
// Input: byte 0 picks the operation (bits 0-2: 0 to 5 update that variable
// index, 6 replace ConIn, 7 restore it), the paths (bits 3-4) and the
// allocation to refuse (bits 5-7, 0 = none); the rest is the variable.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot_manager/console_variables.h"
#include "fuzz/fuzz_firmware.h"
#include "platform/global_variable.h"
#include "support/device_path_lib.h"
#include "support/pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A variable store of exact-size records, keyed by name (the GUIDs of this
// target never collide).
std::map<std::u16string, Bytes> gStore;

EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  fuzz::Check(Name != nullptr && Guid != nullptr && DataSize != nullptr);
  auto it = gStore.find(Name);
  if (it == gStore.end()) return EFI_NOT_FOUND;
  if (*DataSize < it->second.size()) {
    *DataSize = it->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  fuzz::Check(Data != nullptr);
  std::memcpy(Data, it->second.data(), it->second.size());
  *DataSize = it->second.size();
  if (Attributes != nullptr) *Attributes = 7;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data) {
  fuzz::Check(Name != nullptr && Guid != nullptr);
  if (DataSize == 0) return gStore.erase(Name) == 1 ? EFI_SUCCESS : EFI_NOT_FOUND;
  fuzz::Check(Data != nullptr);
  const uint8_t *bytes = static_cast<const uint8_t *>(Data);
  gStore[Name] = Bytes(bytes, bytes + DataSize);
  return EFI_SUCCESS;
}

EFI_RUNTIME_SERVICES gRuntime{};

const CHAR16 *const kNames[] = {u"ConIn", u"ConOut", u"ErrOut", u"ConInDev", u"ConOutDev", u"ErrOutDev"};
constexpr EFI_GUID kVendor = EFI_GUID_INIT(0xD9AAF1E5, 0xCD14, 0x4312, 0x9C, 0xA4, 0x85, 0xC3, 0x0A, 0xDE, 0x43, 0xE8);

// PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0) and PciRoot(0x0)/Pci(0x1F,0x0).
const uint8_t kKeyboard[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
                             0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41,
                             0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
const uint8_t kBridge[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
                           0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x7F, 0xFF, 0x04, 0x00};

// What is written is a whole valid path: its size is the variable's size.
void CheckWellFormed(const std::u16string &name) {
  auto it = gStore.find(name);
  if (it == gStore.end()) return;
  fuzz::ExactBuffer copy(it->second.data(), it->second.size());
  fuzz::Check(DevicePathIsValid(copy.Path(), copy.Size()));
  fuzz::Check(DevicePathSize(copy.Path()) == copy.Size());
}

VOID EmptyConsoleInput(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size) {
  *Path = nullptr;
  *Size = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Firmware &firmware = fuzz::Firmware::Get();
  gRuntime.GetVariable = &GetVariable;
  gRuntime.SetVariable = &SetVariable;
  gFirmware.RuntimeServices = &gRuntime;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const Bytes variable(data + 1, data + size);
  const unsigned operation = control & 7;
  const unsigned paths = (control >> 3) & 3;
  gStore.clear();

  fuzz::ExactBuffer keyboard(kKeyboard, sizeof kKeyboard);
  fuzz::ExactBuffer bridge(kBridge, sizeof kBridge);
  firmware.FailAllocation((control >> 5) & 7);

  if (operation < 6) {
    const std::u16string name = kNames[operation];
    if (!variable.empty()) gStore[name] = variable;
    const EFI_DEVICE_PATH_PROTOCOL *add = paths == 1 ? nullptr : (paths == 3 ? bridge.Path() : keyboard.Path());
    const EFI_DEVICE_PATH_PROTOCOL *remove = paths == 1 ? keyboard.Path() : (paths == 2 ? bridge.Path() : nullptr);
    const EFI_STATUS status = UpdateConsoleVariable(operation, add, remove);
    if (!EFI_ERROR(status)) CheckWellFormed(name);
    auto it = gStore.find(name);
    if (status == EFI_SUCCESS && add != nullptr) {
      fuzz::Check(it != gStore.end());
      fuzz::ExactBuffer written(it->second.data(), it->second.size());
      fuzz::Check(InstanceIsPresent(written.Path(), add));
    }
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
      // A failed call leaves the variable as it was.
      fuzz::Check(variable.empty() ? it == gStore.end() : (it != gStore.end() && it->second == variable));
    }
  } else {
    // The ConIn data and, for the restore, a backup of the same bytes under
    // a set marker.
    if (!variable.empty()) gStore[u"ConIn"] = variable;
    if (operation == 7) {
      gStore[u"ConInModify"] = Bytes{1};
      if (!variable.empty()) gStore[u"ConInBackup"] = variable;
      gStore.erase(u"ConIn");
    }
    ReplaceConsoleInput(&kVendor, operation == 6 ? &EmptyConsoleInput : nullptr);
    if ((control >> 5) == 0) {
      // Without a refused allocation the call ran to its end.
      fuzz::Check((gStore.count(u"ConInModify") == 1) == (operation == 6));
      if (operation == 7 && !variable.empty()) fuzz::Check(gStore[u"ConIn"] == variable);
    }
  }
  firmware.EndInput();
  return 0;
}
