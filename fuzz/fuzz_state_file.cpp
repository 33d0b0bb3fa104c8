// The state directory's file parser over arbitrary text. A text that is
// accepted must survive a round trip: written out again and parsed, it gives
// the same variables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostsim/scenario/state_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string why;
  auto store = hostsim::ParseStateFileText(text, &why);
  if (!store) {
    if (why.empty()) std::abort();
    return 0;
  }
  auto again = hostsim::ParseStateFileText(hostsim::StateFileText(*store), &why);
  if (!again || !(*again == *store)) std::abort();
  return 0;
}
