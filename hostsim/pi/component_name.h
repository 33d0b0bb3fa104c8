// The Component Name 2 and Component Name protocols a driver model publishes
// on its driver handle, as UEFI drivers do:
//
//   GetDriverName(This, Language, Name)
//   GetControllerName(This, Controller, Child, Language, Name)
//     This, Language or Name NULL, or Controller NULL   EFI_INVALID_PARAMETER
//     Language not one of the protocol's languages      EFI_UNSUPPORTED
//       (Component Name 2: one RFC 4646 tag of the ';'-separated list, compared
//       whole; Component Name: one three-letter ISO 639-2 code of the
//       concatenated list)
//     the driver does not manage Controller, or Child is not one of its
//     children there                                    EFI_UNSUPPORTED
//     otherwise *Name points at the driver's own text (never freed by the
//     caller; it stays valid until the end of the boot)
//
// Which controllers and children have names is the owning model's answer
// (the Namer callback).
#ifndef AMTBOOT_HOSTSIM_PI_COMPONENT_NAME_H
#define AMTBOOT_HOSTSIM_PI_COMPONENT_NAME_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "hostsim/core/platform.h"
#include "hostsim/config/node.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/component_name2.h"

namespace hostsim {

class ComponentNames {
 public:
  struct Config {
    std::u16string driver_name = u"driver";
    bool component_name2 = true;
    std::string languages2 = "en";  // Component Name 2's SupportedLanguages
    bool component_name = false;
    std::string languages = "eng";  // Component Name's SupportedLanguages
  };
  // The name of Child (null: the controller itself) on Controller, or none
  // when the driver does not name it.
  using Namer = std::function<std::optional<std::u16string>(EFI_HANDLE controller, EFI_HANDLE child)>;

  ComponentNames(Platform &platform, Config config, Namer namer);
  ComponentNames(const ComponentNames &) = delete;
  ComponentNames &operator=(const ComponentNames &) = delete;

  // Installs the configured protocols on the driver handle; false (and a
  // defect) when the platform refused them.
  bool Install(EFI_HANDLE driver_handle);

  // GetControllerName calls answered so far.
  uint64_t Calls() const { return calls_; }

 private:
  struct Instance2 {
    EFI_COMPONENT_NAME2_PROTOCOL Protocol;  // first
    ComponentNames *Owner;
  };
  struct Instance1 {
    EFI_COMPONENT_NAME_PROTOCOL Protocol;  // first
    ComponentNames *Owner;
  };
  static EFI_STATUS EFIAPI DriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name);
  static EFI_STATUS EFIAPI ControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller,
                                           EFI_HANDLE Child, CHAR8 *Language, CHAR16 **Name);
  static EFI_STATUS EFIAPI DriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name);
  static EFI_STATUS EFIAPI ControllerName1(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                           EFI_HANDLE Child, CHAR8 *Language, CHAR16 **Name);
  bool Speaks(const char *language, bool rfc4646) const;
  EFI_STATUS Driver(const char *language, bool rfc4646, CHAR16 **name);
  EFI_STATUS Controller(EFI_HANDLE controller, EFI_HANDLE child, const char *language, bool rfc4646, CHAR16 **name);

  Platform &platform_;
  Config config_;
  Namer namer_;
  Instance2 cn2_{};
  Instance1 cn1_{};
  // The texts handed out, kept so that the pointers stay valid.
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, std::u16string> names_;
  uint64_t calls_ = 0;
};

// Reads a driver's "names" member of a scenario: {"component_name2": bool,
// "languages2": "en;fr", "component_name": bool, "languages": "engfra",
// "driver_name": text} over `defaults`.
ComponentNames::Config ScenarioComponentNames(const Node &names, ComponentNames::Config defaults);
// A scenario text as UCS-2 (ScenarioInvalid for malformed UTF-8).
std::u16string ScenarioText(const Node &text);

}  // namespace hostsim

#endif
