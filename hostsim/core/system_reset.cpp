/*
 * Fills five runtime-services slots and ends the boot when a driver asks for a reset. The slots
 * hold free functions, which find the component through the platform that is current at the time
 * of the call. A reset is checked against the service rules first; then the component decodes the
 * reset data, keeps a record, adds a trace entry and throws BootEnded. The other four slots return
 * EFI_UNSUPPORTED, so the driver carries on after them.
 */
#include "hostsim/core/system_reset.h"

#include "hostsim/core/service_rules.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

namespace {

SystemReset &Self() { return Platform::Current().Get<SystemReset>(); }

VOID EFIAPI ResetSystemThunk(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  CheckServiceCall(Service::ResetSystem);
  Self().ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
}
// A boot-service driver has no business with these: the runtime switch-over
// and capsules are not modelled.
EFI_STATUS EFIAPI SetVirtualAddressMapThunk(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                            EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  Platform::Current().ReportDefect(DefectKind::InvalidArgument, "SetVirtualAddressMap called during boot services");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointerThunk(UINTN DebugDisposition, VOID **Address) {
  Platform::Current().ReportDefect(DefectKind::InvalidArgument, "ConvertPointer called during boot services");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateCapsuleThunk(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                     EFI_PHYSICAL_ADDRESS ScatterGatherList) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryCapsuleCapabilitiesThunk(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                                UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType) {
  // The output arguments stay unwritten, so a caller has to look at the status before it reads
  // them.
  return EFI_UNSUPPORTED;
}

}  // namespace

SystemReset::SystemReset(Platform &platform) : Component(platform) {
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  rt->SetVirtualAddressMap = SetVirtualAddressMapThunk;
  rt->ConvertPointer = ConvertPointerThunk;
  rt->ResetSystem = ResetSystemThunk;
  rt->UpdateCapsule = UpdateCapsuleThunk;
  rt->QueryCapsuleCapabilities = QueryCapsuleCapabilitiesThunk;
}

void SystemReset::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const VOID *data) {
  std::string text;
  if (data_size != 0 && data == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           "ResetSystem with a null ResetData of size " + std::to_string(data_size));
  } else if (data_size >= sizeof(CHAR16)) {
    // The reset data starts with a NUL-terminated string (for a
    // platform-specific reset a GUID follows it); read it within DataSize.
    const auto *chars = static_cast<const CHAR16 *>(data);
    // Rounds down to whole characters: 7 bytes give 3, and the odd last byte is not read. The loop
    // stops at the first NUL or at this limit, so text without a NUL is taken up to the limit.
    size_t max = data_size / sizeof(CHAR16);
    size_t length = 0;
    while (length < max && chars[length] != 0) ++length;
    text = Utf16ToUtf8Lossy(std::u16string_view(chars, length));
  }
  // The record and the trace entry have to come before the throw, since nothing after it runs;
  // LastReset() can then still tell how the boot ended.
  last_reset_ = ResetRecord{type, status, text};
  std::string line = std::string("ResetSystem ") + ResetTypeText(type) + " status " + EfiStatusText(status);
  if (!text.empty()) line += " \"" + text + "\"";
  platform_.GetTrace().Add(
      "boot", line,
      {{"event", "reset"}, {"type", ResetTypeText(type)}, {"status", EfiStatusText(status)}, {"text", text}});
  throw BootEnded{BootEnded::Reason::Reset, type, text};
}

}  // namespace hostsim
