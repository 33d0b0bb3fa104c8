/*
 * Converts text between UTF-16 and UTF-8, and turns bytes, numbers, status codes and reset types
 * into the strings printed for them. The two strict converters decode one code point at a time,
 * check it, encode it again and give up at the first fault; Utf16ToUtf8Lossy builds on the strict
 * one by mending its input first. The functions share no mutable state and can be called in any
 * order.
 */
#include "hostsim/text/text_encoding.h"

#include <cstdio>

namespace hostsim {

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // ++i then steps over the low half, which would otherwise be taken for an unpaired one.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Utf16ToUtf8Lossy(std::u16string_view text) {
  if (auto exact = Utf16ToUtf8(text)) return *exact;
  std::u16string mended(text);
  for (size_t i = 0; i < mended.size(); ++i) {
    char16_t c = mended[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < mended.size() && mended[i + 1] >= 0xDC00 && mended[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      // One unit replaces one unit, so the length and the indexes stay valid while the loop runs.
      mended[i] = 0xFFFD;
    }
  }
  // No unpaired surrogate is left at this point, so the strict conversion has a value to
  // dereference.
  return *Utf16ToUtf8(mended);
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint8_t lead = static_cast<uint8_t>(text[i]);
    uint32_t c;
    size_t extra;
    // Smallest code point that needs this many bytes: C0 80 decodes to 0, below the two-byte
    // minimum of 0x80, and is refused as overlong.
    uint32_t min;
    if (lead < 0x80) {
      c = lead, extra = 0, min = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F, extra = 1, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F, extra = 2, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07, extra = 3, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // i is below the size here, so the subtraction cannot wrap; the test keeps the loop below
    // inside the text when the last sequence is cut short.
    if (text.size() - i - 1 < extra) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t cont = static_cast<uint8_t>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cont & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c >= 0x10000) {
      // The reverse of the pairing in Utf16ToUtf8: 0x1F600 becomes 0xF600, whose top bits 0x3D
      // give D83D and whose low ten bits 0x200 give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += extra + 1;
  }
  return out;
}

std::string HexBytes(const uint8_t *data, size_t size, size_t max_bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t shown = size < max_bytes ? size : max_bytes;
  std::string out;
  out.reserve(shown * 2 + 3);
  for (size_t i = 0; i < shown; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  if (size > shown) out += "...";
  return out;
}

std::string HexBytes(const std::vector<uint8_t> &bytes) { return HexBytes(bytes.data(), bytes.size()); }

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  // Empty text passes the even-length test and gives an empty vector, not nullopt.
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string HexNumber(uint64_t value, int digits) {
  char buf[24];
  // The digit count excludes the 0x: HexNumber(0x1F, 4) gives 0x001F. The buffer has room for 21
  // digits, and snprintf cuts a longer result short.
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::string HexLower(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string EfiStatusText(EFI_STATUS status) {
  // The position is the code itself, so the two EFIERR entries must stay to keep EFI_END_OF_FILE
  // at 31.
  static constexpr const char *kErrors[] = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",      "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",        "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",    "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",
      "EFI_TIMEOUT",          "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",
      "EFI_ABORTED",          "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR",        "EFI_END_OF_MEDIA",         "EFIERR(29)",
      "EFIERR(30)",           "EFI_END_OF_FILE",          "EFI_INVALID_LANGUAGE",
      "EFI_COMPROMISED_DATA",
  };
  static constexpr const char *kWarnings[] = {"EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                              "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL"};
  if (EFI_ERROR(status)) {
    // Clearing the top bit turns an error into its table index: the bit plus 14 gives
    // EFI_NOT_FOUND. A code past the table is printed below with the bit still set.
    uint64_t code = status & ~EFI_MAX_BIT;
    if (code < sizeof kErrors / sizeof kErrors[0]) return kErrors[code];
  } else if (status < sizeof kWarnings / sizeof kWarnings[0]) {
    return kWarnings[status];
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(status));
  return buf;
}

const char *ResetTypeText(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "EfiResetCold";
    case EfiResetWarm: return "EfiResetWarm";
    case EfiResetShutdown: return "EfiResetShutdown";
    case EfiResetPlatformSpecific: return "EfiResetPlatformSpecific";
  }
  return "EfiReset?";
}

bool ReadBoundedUcs2(const char16_t *text, size_t max_chars, std::u16string *out) {
  out->clear();
  // The NUL must be among the first max_chars units: with 4, ABC succeeds, while ABCD returns
  // false with all four characters in *out.
  for (size_t i = 0; i < max_chars; ++i) {
    if (text[i] == 0) return true;
    out->push_back(text[i]);
  }
  return false;
}

}  // namespace hostsim
