// The host HII database's package list parser over arbitrary bytes: a list
// it accepts is no longer than the input, ends with the end package, and
// every string it read is a whole string; it never reads past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim/pi/hii_database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exact-size heap copy: a read one byte past the input is caught.
  std::vector<uint8_t> bytes(data, data + size);
  std::string why;
  auto list = hostsim::ParseHiiPackageList(bytes.data(), bytes.size(), &why);
  if (!list) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (list->bytes.size() > size || list->bytes.size() < 24) std::abort();
  const uint8_t *end = list->bytes.data() + list->bytes.size() - 4;
  if (end[0] != 4 || end[1] != 0 || end[2] != 0 || end[3] != 0xDF) std::abort();
  size_t packaged = 20 + 4;
  for (const hostsim::HiiPackage &p : list->packages) packaged += p.bytes.size();
  if (packaged != list->bytes.size()) std::abort();
  for (const hostsim::HiiStringPackage &p : list->string_packages) {
    if (p.language.empty()) std::abort();
    EFI_STRING_ID last = 0;
    for (const hostsim::HiiString &s : p.strings) {
      if (s.id <= last) std::abort();
      last = s.id;
      if (s.text.find(u'\0') != std::u16string::npos) std::abort();
    }
  }
  (void)list->Languages();
  return 0;
}
