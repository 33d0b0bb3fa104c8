// The HII database and HII string protocols over one store of package
// lists, both installed on one handle ("HII").
//
// NewPackageList parses the list from its binary layout before it keeps a
// copy: the list header, packages back to back up to PackageLength, the last
// one an end package (length 4, type 0xDF). String packages are read down to
// their string blocks (UCS-2 strings, SCSU strings in their ASCII range,
// duplicates, skips and extended blocks), ended by an EFI_HII_SIBT_END
// block. Other package types are kept as bytes. A list that is malformed
// (a length past the end, a block past its package, no end block, an
// unknown string block) is refused with EFI_INVALID_PARAMETER and reported
// as a defect of the caller; nothing is read past the length it declares,
// nor past the end of the pool block that holds it.
// A second list with the GUID of a kept one is refused with
// EFI_INVALID_PARAMETER whatever its driver handle, as the UEFI
// Specification's NewPackageList has it ("PackageListGuid already exists in
// the HII database").
//
// GetString finds a string by package list, language and string ID:
//   EFI_NOT_FOUND         no such list, or no package holds the ID
//   EFI_INVALID_LANGUAGE  the ID exists, but not in that language
//   EFI_BUFFER_TOO_SMALL  *StringSize was too small; it now holds the size
// The model keeps no fonts: a StringFontInfo pointer gets null back.
// GetLanguages gives the list's languages, ';'-separated, in package order.
//
// Members the model does not serve (UpdatePackageList, package
// notifications, keyboard layouts, NewString, SetString,
// GetSecondaryLanguages) answer EFI_UNSUPPORTED with a trace line "... not
// modelled". Trace category "hii".
#ifndef AMTBOOT_HOSTSIM_PI_HII_DATABASE_H
#define AMTBOOT_HOSTSIM_PI_HII_DATABASE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/hii.h"
#include "platform/protocols/hii_database.h"
#include "platform/protocols/hii_string.h"

namespace hostsim {

struct BuildContext;

// One string of a string package; text is empty and decodable false for
// an SCSU string outside the ASCII range.
struct HiiString {
  EFI_STRING_ID id;
  std::u16string text;
  bool decodable = true;
};

struct HiiStringPackage {
  std::string language;
  EFI_STRING_ID language_name = 0;
  std::vector<HiiString> strings;  // in ID order
  const HiiString *Find(EFI_STRING_ID id) const;
};

struct HiiPackage {
  uint8_t type;
  std::vector<uint8_t> bytes;  // the whole package, header included
};

// A package list as parsed from its bytes.
struct HiiPackageList {
  EFI_GUID guid{};
  std::vector<uint8_t> bytes;  // the whole list, as exported
  std::vector<HiiPackage> packages;  // the end package excluded
  std::vector<HiiStringPackage> string_packages;
  // "en-US;fr-FR": the string packages' languages in order, once each.
  std::string Languages() const;
};

// Parses a package list from `available` bytes at `bytes`. Returns nullopt
// with the reason in *why when the list is malformed or longer than
// `available`.
std::optional<HiiPackageList> ParseHiiPackageList(const uint8_t *bytes, size_t available, std::string *why);

class HiiDatabase : public Component {
 public:
  explicit HiiDatabase(Platform &platform);
  void Start() override;

  // Inspection.
  size_t ListCount() const { return lists_.size(); }
  // Handles of the kept lists with this GUID, in registration order.
  std::vector<EFI_HII_HANDLE> HandlesOf(const EFI_GUID &guid) const;
  const HiiPackageList *List(EFI_HII_HANDLE handle) const;
  EFI_HANDLE DriverHandleOf(EFI_HII_HANDLE handle) const;

  EFI_HII_DATABASE_PROTOCOL *Database() { return &database_; }
  EFI_HII_STRING_PROTOCOL *Strings() { return &strings_; }
  EFI_HANDLE Handle() const { return handle_; }

  // The protocols' work; public for the EFIAPI entry points.
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driver, EFI_HII_HANDLE *handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS ListPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *length, EFI_HII_HANDLE *handles);
  EFI_STATUS ExportPackageLists(EFI_HII_HANDLE handle, UINTN *size, EFI_HII_PACKAGE_LIST_HEADER *buffer);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *driver);
  EFI_STATUS GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                       UINTN *size, EFI_FONT_INFO **font);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size);
  EFI_STATUS NotModelled(const char *member);

 private:
  struct Entry {
    std::unique_ptr<uint8_t> token;  // its address is the HII handle
    EFI_HANDLE driver;
    HiiPackageList list;
  };
  Entry *Lookup(EFI_HII_HANDLE handle);
  const Entry *Lookup(EFI_HII_HANDLE handle) const;

  EFI_HII_DATABASE_PROTOCOL database_{};
  EFI_HII_STRING_PROTOCOL strings_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<Entry> lists_;
};

// Scenario member "hii": true (the default: every platform has the HII
// database) or false (no HII protocols).
void ConfigureHii(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
