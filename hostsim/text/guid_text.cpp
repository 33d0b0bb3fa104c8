/*
 * Converts GUIDs between the binary structure and registry text, and compares them. Both
 * directions treat Data1, Data2 and Data3 as numbers but walk Data4 byte by byte, so the text does
 * not depend on how the numbers lie in memory. GuidFromText checks the length and the dashes
 * before it calls ReadHex, which does no bounds check of its own.
 */
#include "hostsim/text/guid_text.h"

#include <cstdint>
#include <cstring>

namespace hostsim {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false if any is not a hex digit.
bool ReadHex(std::string_view text, size_t pos, size_t digits, uint64_t *out) {
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexValue(text[pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::string GuidToText(const EFI_GUID &guid, GuidCase letter_case) {
  const char *digits = letter_case == GuidCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  auto put = [&](uint64_t value, int count) {
    // Takes the highest digit first and keeps leading zeros: put(0x2A, 4) shifts by 12, 8, 4 and 0
    // and appends 002A.
    for (int i = count - 1; i >= 0; --i) out.push_back(digits[(value >> (4 * i)) & 0xF]);
  };
  put(guid.Data1, 8);
  out.push_back('-');
  put(guid.Data2, 4);
  out.push_back('-');
  put(guid.Data3, 4);
  out.push_back('-');
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  out.push_back('-');
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  return out;
}

std::optional<EFI_GUID> GuidFromText(std::string_view text) {
  // 38 is the 36 characters plus two braces; once they are stripped, both forms share the offsets
  // below.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  EFI_GUID g{};
  uint64_t v = 0;
  if (!ReadHex(text, 0, 8, &v)) return std::nullopt;
  g.Data1 = static_cast<UINT32>(v);
  if (!ReadHex(text, 9, 4, &v)) return std::nullopt;
  g.Data2 = static_cast<UINT16>(v);
  if (!ReadHex(text, 14, 4, &v)) return std::nullopt;
  g.Data3 = static_cast<UINT16>(v);
  for (int i = 0; i < 2; ++i) {
    if (!ReadHex(text, 19 + 2 * i, 2, &v)) return std::nullopt;
    g.Data4[i] = static_cast<UINT8>(v);
  }
  // The last group starts at offset 24, so i = 5 reads offsets 34 and 35, the end of the text,
  // into Data4[7].
  for (int i = 0; i < 6; ++i) {
    if (!ReadHex(text, 24 + 2 * i, 2, &v)) return std::nullopt;
    g.Data4[2 + i] = static_cast<UINT8>(v);
  }
  return g;
}

bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace hostsim
