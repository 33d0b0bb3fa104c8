// WideFormat over fuzzed formats, strings, numbers and buffer sizes.
//
// Input: byte 0 the buffer size in bytes, byte 1 the mode, then the payload.
//   Even mode: the payload is a UCS-2 format string of its own; every
//   argument is a pointer to a fuzzed UCS-2 string (safe for 's', for 'a'
//   since its UCS-2 NUL ends an 8-bit read too, and as a number for the
//   integer conversions). The format is cut after 16 '%' so it cannot read
//   more arguments than are passed.
//   Odd mode: a format from a fixed table, with fuzzed numbers and strings;
//   the numeric ones are checked against snprintf.
// Always: nothing is written past the buffer (an exact heap block), the
// output is terminated, and the count fits the capacity.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_firmware.h"
#include "support/format.h"

using fuzz::Check;

namespace {

constexpr size_t kArgs = 16;

struct Payload {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint64_t Number() {
    uint64_t v = 0;
    for (int i = 0; i < 8 && at < size; ++i) v |= uint64_t(data[at++]) << (8 * i);
    return v;
  }
  std::u16string Text(size_t max) {
    std::u16string s;
    while (s.size() < max && at + 1 < size) {
      const char16_t c = char16_t(data[at] | (data[at + 1] << 8));
      at += 2;
      if (c == 0) break;
      s.push_back(c);
    }
    return s;
  }
};

struct Fixed {
  const char16_t *format;
  const char *kinds;          // per argument: 'n' number, 's' string
  const char *reference;      // snprintf format for an all-number entry, or null
};
const Fixed kFixed[] = {
    {u"Boot%04x", "n", "Boot%04X"},
    {u"Driver%04x", "n", "Driver%04X"},
    {u"Boot%08x", "n", "Boot%08X"},
    {u"%x", "n", "%X"},
    {u"%8x|%-3x", "nn", nullptr},
    {u"%lx", "n", "%llX"},
    {u"%016lX", "n", "%016llX"},
    {u"%u %d", "nn", "%u %d"},
    {u"%lu %ld", "nn", "%llu %lld"},
    {u"%07d", "n", "%07d"},
    {u"%sBackup", "s", nullptr},
    {u"%sModify", "s", nullptr},
    {u"%s", "s", nullptr},
    {u"%s - %s", "ss", nullptr},
    {u"%s%s%s", "sss", nullptr},
    {u"%c%a%10s", "nss", nullptr},
};

UINTN Call(CHAR16 *buffer, UINTN size, const CHAR16 *format, const uint64_t (&a)[kArgs]) {
  return WideFormat(buffer, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                    a[12], a[13], a[14], a[15]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t buffer_size = data[0];
  const uint8_t mode = data[1];
  Payload payload{data + 2, size - 2};

  std::u16string format;
  std::vector<std::u16string> strings;
  uint64_t args[kArgs] = {};
  const Fixed *fixed = nullptr;
  if ((mode & 1) == 0) {
    format = payload.Text(4096);
    size_t percents = 0;
    for (size_t i = 0; i < format.size(); ++i) {
      if (format[i] == u'%' && ++percents > kArgs) {
        format.resize(i);
        break;
      }
    }
    strings.resize(kArgs);
    for (size_t i = 0; i < kArgs; ++i) {
      strings[i] = payload.Text(64);
      args[i] = reinterpret_cast<uintptr_t>(strings[i].c_str());
    }
  } else {
    fixed = &kFixed[(mode >> 1) % (sizeof kFixed / sizeof kFixed[0])];
    format = fixed->format;
    strings.resize(kArgs);
    for (size_t i = 0; fixed->kinds[i] != 0; ++i) {
      if (fixed->kinds[i] == 'n') {
        args[i] = payload.Number();
      } else {
        strings[i] = payload.Text(300);
        args[i] = reinterpret_cast<uintptr_t>(strings[i].c_str());
      }
    }
  }

  // The output block is exactly buffer_size bytes.
  std::unique_ptr<uint8_t[]> block(new uint8_t[buffer_size == 0 ? 1 : buffer_size]);
  std::memset(block.get(), 0xEE, buffer_size == 0 ? 1 : buffer_size);
  CHAR16 *out = reinterpret_cast<CHAR16 *>(block.get());
  const UINTN count = Call(out, buffer_size, format.c_str(), args);
  const size_t capacity = buffer_size / 2;
  if (capacity == 0) {
    Check(count == 0 && (buffer_size == 0 || block[0] == 0xEE));
    return 0;
  }
  Check(count < capacity && out[count] == 0);

  if (fixed != nullptr && fixed->reference != nullptr) {
    char expected[128];
    const char *kinds = fixed->kinds;
    const bool wide = std::strchr(fixed->reference, 'l') != nullptr;
    if (std::strlen(kinds) == 1) {
      if (wide) {
        std::snprintf(expected, sizeof expected, fixed->reference, (unsigned long long)args[0]);
      } else {
        std::snprintf(expected, sizeof expected, fixed->reference, (unsigned)args[0]);
      }
    } else if (wide) {
      std::snprintf(expected, sizeof expected, fixed->reference, (unsigned long long)args[0], (long long)args[1]);
    } else {
      std::snprintf(expected, sizeof expected, fixed->reference, (unsigned)args[0], (int)args[1]);
    }
    const size_t n = std::min(std::strlen(expected), capacity - 1);
    Check(count == n);
    for (size_t i = 0; i < n; ++i) Check(out[i] == char16_t(uint8_t(expected[i])));
  }
  return 0;
}
