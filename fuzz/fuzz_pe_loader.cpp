// The host platform's PE/COFF loader over arbitrary files: it must never
// read outside the file nor write outside the image it lays out, and what it
// loads must be consistent with its headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim/pe/pe_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so that a read one byte past the end is caught.
  std::vector<uint8_t> file(data, data + size);
  std::string why;
  std::unique_ptr<hostsim::LoadedPe> pe = hostsim::LoadPe(file.data(), file.size(), &why);
  if (pe == nullptr) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (pe->Size() == 0 || pe->EntryRva() >= pe->Size()) std::abort();
  if (hostsim::ImageAt(reinterpret_cast<uintptr_t>(pe->Base()) + pe->Size() - 1) != pe.get()) std::abort();
  // The whole image is readable.
  unsigned sum = 0;
  for (size_t i = 0; i < pe->Size(); i += 4096) sum += pe->Base()[i];
  return static_cast<int>(sum & 0);
}
