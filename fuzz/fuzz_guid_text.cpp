// GUID registry text over arbitrary strings: whatever parses is exactly the
// 36-character form (optionally braced), and prints back as the same text up
// to letter case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostsim/text/guid_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto guid = hostsim::GuidFromText(text);
  if (!guid) return 0;
  if (text.size() == 38) text = text.substr(1, 36);
  if (text.size() != 36) abort();
  std::string printed = hostsim::GuidToText(*guid);
  for (size_t i = 0; i < 36; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != printed[i]) abort();
  }
  auto again = hostsim::GuidFromText(hostsim::GuidToText(*guid, hostsim::GuidCase::Lower));
  if (!again || !hostsim::GuidEqual(*again, *guid)) abort();
  return 0;
}
