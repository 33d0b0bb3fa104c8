#include "hostsim/config/node.h"

#include <algorithm>
#include <cctype>

#include "hostsim/text/device_path_text.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

Node Node::Absent(std::string pointer) {
  static const nlohmann::json kAbsent;
  return Node(kAbsent, std::move(pointer));
}

namespace {

constexpr EFI_GUID kGlobalVariableGuid =
    EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
constexpr EFI_GUID kVendorGuid =
    EFI_GUID_INIT(0xFB3B9ECE, 0x4ABA, 0x4933, 0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51);

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const char *TypeName(const nlohmann::json &j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "a value";
  }
}

// Writes the low byte first whatever the host's byte order, so 0x1234 is appended as 34 12.
void AppendU16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void AppendU32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Pairs digits into bytes, high nibble first: "A5" holds 10, then pushes 10 << 4 | 5 = 0xA5.
// Separators are skipped without touching the pending nibble, so "A:5" gives the same byte. An
// empty string gives no bytes.
Bytes HexBytes(const Node &node, const std::string &hex) {
  Bytes out;
  // -1 means that no high digit is waiting; 0 could not serve, being a valid digit.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ':' || c == '-') continue;
    else node.Fail(std::string("hex data has a character '") + c + "' that is not a hex digit");
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  if (nibble >= 0) node.Fail("hex data has an odd number of digits");
  return out;
}

struct StatusEntry {
  const char *name;
  EFI_STATUS value;
};
// Searched in both directions by StatusName and StatusFromName, so one new row extends both the
// text shown and the names accepted.
const StatusEntry kStatuses[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},
    {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
    {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
    {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
    {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
    {"EFI_NOT_READY", EFI_NOT_READY},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
    {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
    {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
    {"EFI_VOLUME_CORRUPTED", EFI_VOLUME_CORRUPTED},
    {"EFI_VOLUME_FULL", EFI_VOLUME_FULL},
    {"EFI_NO_MEDIA", EFI_NO_MEDIA},
    {"EFI_MEDIA_CHANGED", EFI_MEDIA_CHANGED},
    {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"EFI_NO_RESPONSE", EFI_NO_RESPONSE},
    {"EFI_NO_MAPPING", EFI_NO_MAPPING},
    {"EFI_TIMEOUT", EFI_TIMEOUT},
    {"EFI_NOT_STARTED", EFI_NOT_STARTED},
    {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED},
    {"EFI_ABORTED", EFI_ABORTED},
    {"EFI_ICMP_ERROR", EFI_ICMP_ERROR},
    {"EFI_TFTP_ERROR", EFI_TFTP_ERROR},
    {"EFI_PROTOCOL_ERROR", EFI_PROTOCOL_ERROR},
    {"EFI_INCOMPATIBLE_VERSION", EFI_INCOMPATIBLE_VERSION},
    {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
    {"EFI_CRC_ERROR", EFI_CRC_ERROR},
    {"EFI_END_OF_MEDIA", EFI_END_OF_MEDIA},
    {"EFI_END_OF_FILE", EFI_END_OF_FILE},
    {"EFI_INVALID_LANGUAGE", EFI_INVALID_LANGUAGE},
    {"EFI_COMPROMISED_DATA", EFI_COMPROMISED_DATA},
    {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH},
    {"EFI_WARN_DELETE_FAILURE", EFI_WARN_DELETE_FAILURE},
    {"EFI_WARN_WRITE_FAILURE", EFI_WARN_WRITE_FAILURE},
    {"EFI_WARN_BUFFER_TOO_SMALL", EFI_WARN_BUFFER_TOO_SMALL},
};

struct AttributeEntry {
  const char *name;
  uint32_t bit;
};
// The order of the rows is the order of the names in AttributesText; AttributesFromText accepts
// them in any order.
const AttributeEntry kAttributes[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AW", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"AT", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AP", EFI_VARIABLE_APPEND_WRITE},
};

// The EFI_LOAD_OPTION layout: attributes, file path list length,
// description, file path list, optional data; and, when asked for, this
// system's 8-byte trailer (flags, signature).
Bytes EncodeLoadOption(const Node &node) {
  node.OnlyKeys({"attributes", "description", "path", "optional_data", "trailer_flags"});
  uint32_t attributes = static_cast<uint32_t>(node.Unsigned("attributes", 1, 0xFFFFFFFFu));
  std::u16string description = Utf8ToUcs2(node, node.String("description", ""));
  Bytes path = node.At("path").DevicePath();
  // The length field written below has 16 bits, so a longer list would be stored with a truncated
  // length and misplace the optional data.
  if (path.size() > 0xFFFF) node.At("path").Fail("file path list is longer than 65535 bytes");
  Bytes out;
  AppendU32(out, attributes);
  AppendU16(out, static_cast<uint16_t>(path.size()));
  for (char16_t c : description) AppendU16(out, c);
  // The NUL is what marks the end of the description, which has no length field. With the
  // description "A" and a 4-byte path, the record so far is 4 + 2 + 2 + 2 bytes, and the path
  // brings it to 14.
  AppendU16(out, 0);
  out.insert(out.end(), path.begin(), path.end());
  if (auto opt = node.Get("optional_data")) {
    Bytes data = opt->Data();
    out.insert(out.end(), data.begin(), data.end());
  }
  // The trailer goes after the optional data and has no length of its own. A present trailer_flags
  // of 0 still adds all 8 bytes; only leaving the member out omits them.
  if (auto flags = node.Get("trailer_flags")) {
    AppendU32(out, static_cast<uint32_t>(flags->Unsigned(0xFFFFFFFFu)));
    AppendU32(out, 0x51565349u);
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUcs2(const Node &node, const std::string &text) {
  auto wide = Utf8ToUtf16(text);
  if (!wide) node.Fail("text is not valid UTF-8 within UCS-2");
  return *wide;
}

std::string MemberPointer(const std::string &pointer, const std::string &key) {
  return (nlohmann::json::json_pointer(pointer) / key).to_string();
}

// ---- Node ------------------------------------------------------------------

void Node::FailUnknown(const std::string &what, const std::string &given, const std::vector<std::string> &names) const {
  std::string message = "unknown " + what + " \"" + given + "\"";
  const std::string *closest = nullptr;
  size_t best = SIZE_MAX;
  for (const auto &name : names) {
    size_t d = EditDistance(given, name);
    if (d < best) best = d, closest = &name;
  }
  // Near enough to be a slip of the keyboard: a third of the name at most.
  if (closest && best <= std::max<size_t>(2, closest->size() / 3)) message += " (did you mean \"" + *closest + "\"?)";
  message += "; the names are:";
  for (size_t i = 0; i < names.size(); ++i) message += (i ? ", " : " ") + names[i];
  Fail(message);
}


bool Node::Has(const std::string &key) const { return value_->is_object() && value_->contains(key); }

Node Node::At(const std::string &key) const {
  if (!value_->is_object()) Fail(std::string("expected an object, found ") + TypeName(*value_));
  auto it = value_->find(key);
  if (it == value_->end()) Fail("missing member \"" + key + "\"");
  return Node(*it, MemberPointer(pointer_, key));
}

std::optional<Node> Node::Get(const std::string &key) const {
  if (!value_->is_object()) Fail(std::string("expected an object, found ") + TypeName(*value_));
  auto it = value_->find(key);
  if (it == value_->end()) return std::nullopt;
  return Node(*it, MemberPointer(pointer_, key));
}

std::vector<Node> Node::Items() const {
  if (!value_->is_array()) Fail(std::string("expected an array, found ") + TypeName(*value_));
  std::vector<Node> out;
  // The index becomes the last pointer segment, so the second element of "/images" is "/images/1".
  for (size_t i = 0; i < value_->size(); ++i) out.emplace_back((*value_)[i], pointer_ + "/" + std::to_string(i));
  return out;
}

void Node::OnlyKeys(std::initializer_list<const char *> allowed) const {
  if (!value_->is_object()) Fail(std::string("expected an object, found ") + TypeName(*value_));
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    bool known = false;
    for (const char *a : allowed) known = known || it.key() == a;
    if (!known) Node(it.value(), MemberPointer(pointer_, it.key())).Fail("unknown member \"" + it.key() + "\"");
  }
}

std::string Node::String() const {
  if (!value_->is_string()) Fail(std::string("expected a string, found ") + TypeName(*value_));
  return value_->get<std::string>();
}

bool Node::Bool() const {
  if (!value_->is_boolean()) Fail(std::string("expected a boolean, found ") + TypeName(*value_));
  return value_->get<bool>();
}

// Accepts three forms of the same value: an unsigned JSON number, a signed one that is not
// negative, and a string. A number with a fraction part, even 1.0, is a float in JSON terms and is
// refused. The limit is checked last, so it applies to all three forms and lets callers narrow the
// result without losing bits.
uint64_t Node::Unsigned(uint64_t max) const {
  uint64_t v = 0;
  if (value_->is_number_unsigned()) {
    v = value_->get<uint64_t>();
  } else if (value_->is_number_integer()) {
    if (value_->get<int64_t>() < 0) Fail("expected a non-negative integer");
    v = static_cast<uint64_t>(value_->get<int64_t>());
  } else if (value_->is_string()) {
    std::string s = value_->get<std::string>();
    size_t used = 0;
    try {
      // Base 0 takes the base from the prefix: "0x1F" and "31" both give 31, while "010" is octal
      // and gives 8. Empty text and values beyond 64 bits throw, which the handler turns into an
      // error with the pointer.
      v = std::stoull(s, &used, 0);
    } catch (...) {
      Fail("\"" + s + "\" is not an integer");
    }
    // stoull stops quietly at the first character it cannot use: for "12ab" it returns 12 with
    // used = 2, and the comparison with the length 4 refuses it. It also accepts a minus sign and
    // wraps the value, hence the test for '-'.
    if (used != s.size() || s.empty() || s[0] == '-') Fail("\"" + s + "\" is not an integer");
  } else {
    Fail(std::string("expected an integer, found ") + TypeName(*value_));
  }
  if (v > max) Fail("value " + std::to_string(v) + " is larger than " + std::to_string(max));
  return v;
}

EFI_GUID Node::Guid() const {
  std::string s = String();
  // The two short names are matched exactly, including case, before the text is tried as a GUID.
  if (s == "global") return kGlobalVariableGuid;
  if (s == "vendor") return kVendorGuid;
  auto g = GuidFromText(s);
  if (!g) Fail("\"" + s + "\" is not a GUID of the form 8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  return *g;
}

Bytes Node::DevicePath() const {
  std::string text = String();
  std::string error;
  auto path = DevicePathFromText(text, &error);
  if (!path) Fail("device path \"" + text + "\" does not parse: " + error);
  return *path;
}

Bytes Node::Data() const {
  if (value_->is_string()) return HexBytes(*this, String());
  if (!value_->is_object() || value_->size() != 1)
    Fail("data is a hex string or an object with one of hex, u16, u16_list, u8_list, u32, load_option, device_path");
  auto it = value_->begin();
  Node inner(it.value(), MemberPointer(pointer_, it.key()));
  const std::string &kind = it.key();
  Bytes out;
  if (kind == "hex") return HexBytes(inner, inner.String());
  if (kind == "u16") {  // UCS-2 text with its NUL
    for (char16_t c : Utf8ToUcs2(inner, inner.String())) AppendU16(out, c);
    AppendU16(out, 0);
    return out;
  }
  if (kind == "u16_list") {
    for (const Node &n : inner.Items()) AppendU16(out, static_cast<uint16_t>(n.Unsigned(0xFFFF)));
    return out;
  }
  if (kind == "u8_list") {
    for (const Node &n : inner.Items()) out.push_back(static_cast<uint8_t>(n.Unsigned(0xFF)));
    return out;
  }
  if (kind == "u32") {
    AppendU32(out, static_cast<uint32_t>(inner.Unsigned(0xFFFFFFFFu)));
    return out;
  }
  if (kind == "load_option") return EncodeLoadOption(inner);
  if (kind == "device_path") return inner.DevicePath();
  Fail("unknown data kind \"" + kind + "\"");
}

// Text must be a listed name, so the string "0x5" is refused although Unsigned alone would take
// it. A number is used as it stands: UEFI errors carry the high bit, so a plain 14 is not
// EFI_NOT_FOUND.
EFI_STATUS Node::Status() const {
  if (value_->is_string()) {
    std::string s = String();
    if (auto v = StatusFromName(s)) return *v;
    Fail("\"" + s + "\" is not a UEFI status name");
  }
  return Unsigned();
}

// The fallback covers absence only; a member of the wrong type still throws.
std::string Node::String(const std::string &key, const std::string &fallback) const {
  auto n = Get(key);
  return n ? n->String() : fallback;
}

uint64_t Node::Unsigned(const std::string &key, uint64_t fallback, uint64_t max) const {
  auto n = Get(key);
  // max limits what the description supplies; the fallback is returned unchecked.
  return n ? n->Unsigned(max) : fallback;
}

bool Node::Bool(const std::string &key, bool fallback) const {
  auto n = Get(key);
  return n ? n->Bool() : fallback;
}

// ---- Names -----------------------------------------------------------------

std::string StatusName(EFI_STATUS status) {
  for (const auto &e : kStatuses)
    if (e.value == status) return e.name;
  // A value without a name is shown in hexadecimal, a form that StatusFromName does not read back.
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << status;
  return s.str();
}

std::optional<EFI_STATUS> StatusFromName(const std::string &name) {
  for (const auto &e : kStatuses)
    if (name == e.name) return e.value;
  return std::nullopt;
}

// Lists the known bits by name and collects the others into one hexadecimal remainder: 7 gives
// "NV+BS+RT" and 0x107 gives "NV+BS+RT+0x100". No bits at all gives "0", so the result is never
// empty.
std::string AttributesText(uint32_t attributes) {
  std::string out;
  uint32_t rest = attributes;
  for (const auto &a : kAttributes) {
    if (attributes & a.bit) {
      if (!out.empty()) out += "+";
      out += a.name;
      rest &= ~a.bit;
    }
  }
  if (rest != 0) {
    std::ostringstream s;
    s << (out.empty() ? "" : "+") << "0x" << std::hex << rest;
    out += s.str();
  }
  return out.empty() ? "0" : out;
}

// Splits at each '+' and combines the bits, so a repeated name changes nothing. It accepts names
// only: "0" and a hexadecimal remainder from AttributesText give nullopt.
std::optional<uint32_t> AttributesFromText(const std::string &text) {
  uint32_t value = 0;
  size_t start = 0;
  // The bound includes the size itself so that an empty last part is examined: "NV+" continues at
  // 3, finds no name there and is refused, as is empty text.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool found = false;
    for (const auto &a : kAttributes) {
      if (part == a.name) {
        value |= a.bit;
        found = true;
      }
    }
    if (!found) return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return value;
}

}  // namespace hostsim
