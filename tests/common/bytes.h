// The one byte vector type of the tests (variable contents, device paths,
// images, messages) and its hex text.
#ifndef AMTBOOT_TESTS_COMMON_BYTES_H
#define AMTBOOT_TESTS_COMMON_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace host_test {

// Upper-case hex digits, two per byte, as scenario descriptions write data.
inline std::string Hex(const Bytes &bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A copy of `size` bytes at `data`.
inline Bytes BytesOf(const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  return Bytes(p, p + size);
}

}  // namespace host_test

#endif
