#include "hostsim/scenario/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "hostsim/config/bounded_input.h"
#include <set>
#include <sstream>

namespace hostsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kFormat = "amtboot-variable-store";
// The parser accepts exactly this number, so raising it makes existing files unreadable.
constexpr int kVersion = 1;
constexpr uint32_t kStorable = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Used both to name the temporary file and to find leftovers, so the two uses must stay in step.
constexpr std::string_view kTempPrefix = "variables.json.tmp-";

// Low byte first: u'A' (0x0041) becomes the bytes 41 00. The parser joins them in the same order.
std::string Utf16Hex(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return HexBytes(bytes);
}

std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// write may take only part of the text: if 4 of 10 bytes went out, the next round writes 6 from
// offset 4. An interrupted call is repeated, and a result of 0 counts as failure so that the loop
// cannot spin forever.
bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool FirmwareVariable(const VariableStore &store, const VariableRecord &record) {
  return !record.NonVolatile() && store.IsReadOnly(record.name, record.guid);
}

std::string StateFileText(const VariableStore &store) {
  json variables = json::array();
  json firmware = json::array();
  for (const VariableRecord &record : store.Records()) {
    if (!record.NonVolatile() && !FirmwareVariable(store, record)) continue;
    json v = json::object();
    if (auto utf8 = Utf16ToUtf8(record.name)) {
      v["name"] = *utf8;
    } else {
      // A name without a UTF-8 form is kept as raw code units, so it can be read back unchanged.
      v["name_utf16"] = Utf16Hex(record.name);
    }
    v["guid"] = GuidToText(record.guid);
    v["attributes"] = record.attributes;
    v["data"] = HexBytes(record.data);
    (record.NonVolatile() ? variables : firmware).push_back(std::move(v));
  }
  json document = {{"format", kFormat}, {"version", kVersion}, {"variables", std::move(variables)}};
  if (!firmware.empty()) document["firmware"] = std::move(firmware);
  return document.dump(2) + "\n";
}

std::optional<VariableStore> ParseStateFileText(std::string_view text, std::string *why, const VariableLimits &limits) {
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) {
    *why = "not valid JSON";
    return std::nullopt;
  }
  if (!document.is_object()) {
    *why = "/: not an object";
    return std::nullopt;
  }
  for (const auto &[key, value] : document.items()) {
    if (key != "format" && key != "version" && key != "variables" && key != "firmware") {
      *why = "/" + key + ": unknown member";
      return std::nullopt;
    }
  }
  if (!document.contains("format") || !document["format"].is_string() || document["format"] != kFormat) {
    *why = std::string("/format: not \"") + kFormat + "\"";
    return std::nullopt;
  }
  if (!document.contains("version") || !document["version"].is_number_unsigned() || document["version"] != kVersion) {
    *why = "/version: not " + std::to_string(kVersion);
    return std::nullopt;
  }
  if (!document.contains("variables") || !document["variables"].is_array()) {
    *why = "/variables: not an array";
    return std::nullopt;
  }
  if (document.contains("firmware") && !document["firmware"].is_array()) {
    *why = "/firmware: not an array";
    return std::nullopt;
  }
  VariableStore store;
  std::vector<std::pair<std::string, const json *>> all;
  for (size_t i = 0; i < document["variables"].size(); ++i)
    all.emplace_back("/variables/" + std::to_string(i), &document["variables"][i]);
  if (document.contains("firmware"))
    for (size_t i = 0; i < document["firmware"].size(); ++i)
      all.emplace_back("/firmware/" + std::to_string(i), &document["firmware"][i]);
  for (const auto &entry : all) {
    const std::string &at = entry.first;
    const json &v = *entry.second;
    const bool firmware = at.rfind("/firmware/", 0) == 0;
    auto fail = [&](const std::string &member, const std::string &message) {
      *why = at + (member.empty() ? "" : "/" + member) + ": " + message;
      return std::nullopt;
    };
    if (!v.is_object()) return fail("", "not an object");
    for (const auto &[key, value] : v.items()) {
      if (key != "name" && key != "name_utf16" && key != "guid" && key != "attributes" && key != "data") {
        return fail(key, "unknown member");
      }
    }
    VariableRecord record;
    if (v.contains("name") == v.contains("name_utf16")) return fail("", "needs exactly one of name and name_utf16");
    if (v.contains("name")) {
      if (!v["name"].is_string()) return fail("name", "not a string");
      auto name = Utf8ToUtf16(v["name"].get_ref<const std::string &>());
      if (!name) return fail("name", "not UTF-8");
      record.name = std::move(*name);
    } else {
      if (!v["name_utf16"].is_string()) return fail("name_utf16", "not a string");
      auto bytes = ParseHexBytes(v["name_utf16"].get_ref<const std::string &>());
      if (!bytes || bytes->size() % 2 != 0) return fail("name_utf16", "not UTF-16LE code units in hex");
      for (size_t k = 0; k < bytes->size(); k += 2) {
        record.name += static_cast<char16_t>((*bytes)[k] | (*bytes)[k + 1] << 8);
      }
    }
    if (record.name.empty()) return fail("name", "empty");
    if (record.name.find(u'\0') != std::u16string::npos) return fail("name", "holds a NUL");
    if (record.name.size() > limits.max_name_chars) {
      return fail("name", "longer than " + std::to_string(limits.max_name_chars) + " characters");
    }
    if (!v.contains("guid") || !v["guid"].is_string()) return fail("guid", "not a string");
    auto guid = GuidFromText(v["guid"].get_ref<const std::string &>());
    if (!guid) return fail("guid", "not a GUID");
    record.guid = *guid;
    if (!v.contains("attributes") || !v["attributes"].is_number_unsigned()) {
      return fail("attributes", "not an unsigned number");
    }
    uint64_t attributes = v["attributes"].get<uint64_t>();
    // What the snapshot import keeps of a firmware's read-only variable: its
    // attributes as the machine showed them, without NV.
    if (firmware && ((attributes & ~static_cast<uint64_t>(kStorable)) != 0 ||
                     (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ||
                     (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)) {
      return fail("attributes", "not a volatile attribute set a firmware stores (BS, with RT, HR, AW or AT)");
    }
    if (!firmware &&
        ((attributes & ~static_cast<uint64_t>(kStorable)) != 0 || (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 ||
         (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) ==
             EFI_VARIABLE_RUNTIME_ACCESS)) {
      return fail("attributes", "not a non-volatile attribute set a firmware stores");
    }
    record.attributes = static_cast<uint32_t>(attributes);
    if (!v.contains("data") || !v["data"].is_string()) return fail("data", "not a string");
    auto data = ParseHexBytes(v["data"].get_ref<const std::string &>());
    if (!data) return fail("data", "not hex bytes");
    if (data->empty()) return fail("data", "empty (a variable holds at least one byte)");
    record.data = std::move(*data);
    const uint64_t payload = (record.name.size() + 1) * sizeof(char16_t) + record.data.size();
    if (payload > limits.max_variable_bytes) {
      return fail("data", "the variable takes " + std::to_string(payload) + " bytes, more than the limit of " +
                              std::to_string(limits.max_variable_bytes));
    }
    if (store.Find(record.name, record.guid) != nullptr) return fail("", "the same variable twice");
    if (firmware) store.MarkReadOnly(record.name, record.guid);
    store.Put(std::move(record));
  }
  if (store.UsedBytes(true) > limits.nv_total_bytes) {
    *why = "/variables: the non-volatile variables take " + std::to_string(store.UsedBytes(true)) +
           " bytes, more than the non-volatile store holds (" + std::to_string(limits.nv_total_bytes) + ")";
    return std::nullopt;
  }
  return store;
}

StateResult StateDir::Load(VariableStore *out) const {
  fs::path file = File();
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) return {false, file.string() + ": " + ec.message()};
    *out = VariableStore{};
    return {};
  }
  std::string why;
  // Hex text of at most what the store holds, with room for the members
  // around each variable.
  const uint64_t largest = std::max(kMaxDocumentBytes, 4 * (limits_.nv_total_bytes + limits_.volatile_total_bytes));
  std::optional<std::vector<uint8_t>> text = ReadRegularFile(file.string(), largest, &why);
  if (!text) return {false, file.string() + ": " + why};
  auto store = ParseStateFileText(std::string_view(reinterpret_cast<const char *>(text->data()), text->size()), &why,
                                  limits_);
  if (!store) return {false, file.string() + ": " + why};
  *out = std::move(*store);
  return {};
}

// before_commit runs when the new content is flushed but not yet in place. If it throws, the
// temporary file is removed, the old state stays and the exception passes on.
StateResult StateDir::Save(const VariableStore &store, const std::function<void()> &before_commit) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return {false, dir_.string() + ": cannot create the directory: " + ec.message()};

  // Temporary files of an earlier save that did not finish.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kTempPrefix, 0) == 0) {
      // A separate error code, because a failed removal stored in ec would end the loop.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }

  std::string text = StateFileText(store);
  // Placed in the target's own directory, since rename works only within one file system. mkstemp
  // writes the real name over the X's in temp.
  std::string temp = (dir_ / (std::string(kTempPrefix) + "XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return {false, Errno((dir_.string() + ": cannot create a temporary file").c_str())};
  // Callers build the message first, before close and unlink here can overwrite errno.
  auto abandon = [&](std::string message) {
    ::close(fd);
    ::unlink(temp.c_str());
    return StateResult{false, std::move(message)};
  };
  if (!WriteAll(fd, text)) return abandon(Errno((temp + ": cannot write").c_str()));
  // Flushed before the rename; otherwise a power loss could leave the new name pointing at
  // incomplete content.
  if (::fsync(fd) != 0) return abandon(Errno((temp + ": cannot flush").c_str()));
  // mkstemp creates the file readable by its owner alone.
  if (::fchmod(fd, 0644) != 0) return abandon(Errno((temp + ": cannot set its mode").c_str()));
  if (before_commit) {
    try {
      before_commit();
    } catch (...) {
      ::close(fd);
      ::unlink(temp.c_str());
      throw;
    }
  }
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return {false, Errno((temp + ": cannot close").c_str())};
  }
  std::string target = File().string();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string message = Errno((target + ": cannot replace").c_str());
    ::unlink(temp.c_str());
    return {false, message};
  }
  // Make the rename itself durable.
  int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  // By now the new file is in place, so a directory that cannot be opened does not turn the save
  // into a failure.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace hostsim
