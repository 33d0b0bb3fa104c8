/*
 * Publishes a driver's names through the two UEFI name protocols, which differ in how they list
 * languages. Static entry points recover the owning object from the protocol pointer and pass on a
 * flag for the language format, so both protocols share one implementation. Controller and child
 * names come from the namer callback on each request and are stored here, because the caller
 * receives a bare pointer.
 */
#include "hostsim/pi/component_name.h"

#include <cstring>

#include "hostsim/core/protocol_db.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

ComponentNames::ComponentNames(Platform &platform, Config config, Namer namer)
    : platform_(platform), config_(std::move(config)), namer_(std::move(namer)) {
  // The tables point into config_ and back at this object, so neither may move once a table is
  // installed.
  cn2_.Protocol.GetDriverName = &DriverName2;
  cn2_.Protocol.GetControllerName = &ControllerName2;
  cn2_.Protocol.SupportedLanguages = config_.languages2.data();
  cn2_.Owner = this;
  cn1_.Protocol.GetDriverName = &DriverName1;
  cn1_.Protocol.GetControllerName = &ControllerName1;
  cn1_.Protocol.SupportedLanguages = config_.languages.data();
  cn1_.Owner = this;
}

bool ComponentNames::Install(EFI_HANDLE driver_handle) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // InstallProtocolInterface takes the handle by address, so a local copy is passed. With both
  // protocols switched off nothing is installed and the result is true.
  EFI_HANDLE handle = driver_handle;
  if (config_.component_name2 &&
      EFI_ERROR(bs->InstallProtocolInterface(&handle, &gEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &cn2_.Protocol))) {
    platform_.ReportDefect(DefectKind::Other, "Component Name 2 could not be installed");
    return false;
  }
  if (config_.component_name &&
      EFI_ERROR(bs->InstallProtocolInterface(&handle, &gEfiComponentNameProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &cn1_.Protocol))) {
    platform_.ReportDefect(DefectKind::Other, "Component Name could not be installed");
    return false;
  }
  return true;
}

bool ComponentNames::Speaks(const char *language, bool rfc4646) const {
  const std::string &list = rfc4646 ? config_.languages2 : config_.languages;
  // Reading stops after 64 characters, so a caller's string without a terminator is not followed
  // further.
  const std::string wanted(language, strnlen(language, 64));
  if (rfc4646) {
    size_t start = 0;
    // For "en;fr" the pieces are [0, 2) and [3, 5); start then becomes 6 and ends the loop. Tags
    // are compared whole and with case, so "en-US" does not match "en". The test for an empty
    // request matters because a trailing ';' yields an empty piece.
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      if (list.compare(start, end - start, wanted) == 0 && !wanted.empty()) return true;
      start = end + 1;
    }
    return false;
  }
  if (wanted.size() != 3) return false;
  // Stepping by three keeps to code boundaries: "engfra" offers "eng" and "fra", but never "ngf".
  for (size_t at = 0; at + 3 <= list.size(); at += 3)
    if (list.compare(at, 3, wanted) == 0) return true;
  return false;
}

EFI_STATUS ComponentNames::Driver(const char *language, bool rfc4646, CHAR16 **name) {
  if (language == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  if (!Speaks(language, rfc4646)) return EFI_UNSUPPORTED;
  *name = config_.driver_name.data();
  return EFI_SUCCESS;
}

EFI_STATUS ComponentNames::Controller(EFI_HANDLE controller, EFI_HANDLE child, const char *language, bool rfc4646,
                                      CHAR16 **name) {
  // Counted before the checks, so refused requests are included; only those with a null This stop
  // earlier.
  ++calls_;
  if (controller == nullptr || language == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  if (!Speaks(language, rfc4646)) return EFI_UNSUPPORTED;
  std::optional<std::u16string> text = namer_(controller, child);
  if (!text) return EFI_UNSUPPORTED;
  // Map entries stay where they are when others are added, so names handed out for other pairs
  // keep their addresses. Asking about the same pair again reuses its entry.
  std::u16string &kept = names_[{controller, child}];
  kept = *text;
  *name = kept.data();
  return EFI_SUCCESS;
}

// The cast works only because Protocol is the first member of Instance2, which gives both the same
// address. The flag true selects the ';'-separated tag list.
EFI_STATUS EFIAPI ComponentNames::DriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance2 *>(This)->Owner->Driver(reinterpret_cast<const char *>(Language), true, Name);
}

EFI_STATUS EFIAPI ComponentNames::ControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller,
                                                  EFI_HANDLE Child, CHAR8 *Language, CHAR16 **Name) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance2 *>(This)->Owner->Controller(Controller, Child,
                                                                reinterpret_cast<const char *>(Language), true, Name);
}

// Same scheme with Instance1; false selects the list of three-letter codes.
EFI_STATUS EFIAPI ComponentNames::DriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance1 *>(This)->Owner->Driver(reinterpret_cast<const char *>(Language), false, Name);
}

EFI_STATUS EFIAPI ComponentNames::ControllerName1(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                                  EFI_HANDLE Child, CHAR8 *Language, CHAR16 **Name) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance1 *>(This)->Owner->Controller(Controller, Child,
                                                                reinterpret_cast<const char *>(Language), false, Name);
}

std::u16string ScenarioText(const Node &text) {
  auto wide = Utf8ToUtf16(text.String());
  if (!wide) text.Fail("the text is not UTF-8");
  // Dereferencing here relies on Fail() not returning.
  return *wide;
}

// The defaults arrive by value and are overwritten key by key, so absent keys keep them. With the
// built-in defaults, {"component_name": true} offers both protocols, in "en" and "eng".
ComponentNames::Config ScenarioComponentNames(const Node &n, ComponentNames::Config c) {
  n.OnlyKeys({"component_name2", "languages2", "component_name", "languages", "driver_name"});
  c.component_name2 = n.Bool("component_name2", c.component_name2);
  c.languages2 = n.String("languages2", c.languages2);
  c.component_name = n.Bool("component_name", c.component_name);
  c.languages = n.String("languages", c.languages);
  if (auto d = n.Get("driver_name")) c.driver_name = ScenarioText(*d);
  return c;
}

}  // namespace hostsim
