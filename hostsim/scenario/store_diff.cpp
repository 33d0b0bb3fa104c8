#include "hostsim/scenario/store_diff.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "hostsim/scenario/variable_decoder.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/amt/oem_variables.h"

namespace hostsim {

namespace {

constexpr uint32_t kActive = 0x1;  // LOAD_OPTION_ACTIVE

std::string Name(const VariableRecord &r) { return Utf16ToUtf8Lossy(r.name); }
std::string NameAndGuid(const VariableRecord &r) { return Name(r) + " {" + GuidToText(r.guid) + "}"; }

// The mask keeps the result at four digits, so it fits the buffer whatever the caller passes.
std::string Hex4(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
  return buf;
}

bool Global(const VariableRecord &r) { return GuidEqual(r.guid, kEfiGlobalVariableGuid); }
bool LoadOptionVariable(const VariableRecord &r) {
  return Global(r) && (IsOptionName(r.name, "Boot") || IsOptionName(r.name, "Driver"));
}
// BootOrder and DriverOrder count only under the global GUID, while a QV order name counts under
// any GUID.
bool OrderVariable(const VariableRecord &r) {
  return (Global(r) && (r.name == u"BootOrder" || r.name == u"DriverOrder")) || IsQvOrderName(r.name);
}

// An option as efibootmgr -v lists it, and its fields as data.
std::string OptionLine(const VariableRecord &r, nlohmann::json *data) {
  std::string why;
  auto fields = ParseLoadOptionFields(r.data.data(), r.data.size(), &why);
  // A malformed option still gives a line and data, and the "malformed" key is what ChangedFields
  // looks for before it reads the other fields.
  if (!fields) {
    *data = {{"malformed", why}, {"size", r.data.size()}};
    return Name(r) + "  (malformed load option: " + why + ")";
  }
  *data = {{"attributes", fields->attributes},
           {"active", (fields->attributes & kActive) != 0},
           {"description", fields->description},
           {"path", fields->path},
           {"optional_data", HexBytes(fields->optional_data)}};
  if (fields->trailer_flags) (*data)["flags"] = *fields->trailer_flags;
  std::string line = Name(r) + ((fields->attributes & kActive) ? "* " : "  ") + fields->description + "\t" +
                     fields->path + LoadOptionTail(*fields);
  // The active bit is already shown by the star, so the number appears only when another bit is
  // set: 0x1 gives just "*", while 0x9 gives "*" and " (attributes 0x9)".
  if ((fields->attributes & ~kActive) != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " (attributes 0x%X)", fields->attributes);
    line += buf;
  }
  return line;
}

// Compares the JSON that OptionLine filled in, not the raw bytes. A malformed side has none of the
// named fields, so the whole of "data" is reported as changed.
std::vector<std::string> ChangedFields(const nlohmann::json &a, const nlohmann::json &b) {
  if (a.contains("malformed") || b.contains("malformed")) return {"data"};
  std::vector<std::string> out;
  // Without the mask, switching an option off (0x1 to 0x0) would be listed as both "attributes"
  // and "active"; with it, only "active" is named.
  if ((a["attributes"].get<uint32_t>() & ~kActive) != (b["attributes"].get<uint32_t>() & ~kActive))
    out.push_back("attributes");
  // "flags" is missing when an option has no trailer. The null default makes a trailer that
  // appears or goes away count as a change, and two options without one compare equal.
  for (const char *key : {"active", "description", "path", "optional_data", "flags"})
    if (a.value(key, nlohmann::json()) != b.value(key, nlohmann::json())) out.push_back(key);
  return out;
}

// An order variable's entries: BootOrder's option numbers, or a QV order
// table's option numbers in display order ("-" after one that may not boot).
nlohmann::json OrderEntries(const VariableRecord &r) {
  nlohmann::json entries = nlohmann::json::array();
  const uint8_t *d = r.data.data();
  if (!IsQvOrderName(r.name)) {
    for (size_t i = 0; i + 1 < r.data.size(); i += 2) entries.push_back(Hex4(d[i] | d[i + 1] << 8));
    if (r.data.size() % 2) entries.push_back("+1 odd byte");
    return entries;
  }
  std::optional<std::vector<std::string>> qv = QvOrderEntries(d, r.data.size());
  if (!qv) return HexBytes(r.data);
  for (auto &e : *qv) entries.push_back(std::move(e));
  return entries;
}

std::string EntriesText(const nlohmann::json &entries) {
  if (entries.is_string()) return entries.get<std::string>();
  std::string out;
  // get<std::string> throws on any other JSON type, so OrderEntries must push nothing but strings.
  for (const auto &e : entries) out += (out.empty() ? "" : ",") + e.get<std::string>();
  return out.empty() ? "(empty)" : out;
}

nlohmann::json SizeData(const VariableRecord &r) {
  return {{"attributes", VariableAttributesText(r.attributes)}, {"size", r.data.size()}};
}

// At least one of a and b must be set. When both are, they share the name and GUID, so either may
// supply them.
StoreChange Change(const char *group, const VariableRecord *a, const VariableRecord *b) {
  StoreChange c;
  c.group = group;
  c.change = !a ? "added" : !b ? "removed" : "changed";
  c.name = (a ? a : b)->name;
  c.guid = (a ? a : b)->guid;
  return c;
}

// OptionLine returns the text and also fills c.before or c.after, so both calls must come before
// ChangedFields compares the two. A side without a record keeps its JSON null.
void OptionChange(StoreChange &c, const VariableRecord *a, const VariableRecord *b) {
  std::string before = a ? OptionLine(*a, &c.before) : "";
  std::string after = b ? OptionLine(*b, &c.after) : "";
  if (!a) c.lines = {"+ " + after};
  if (!b) c.lines = {"- " + before};
  if (a && b) {
    c.fields = ChangedFields(c.before, c.after);
    std::string what;
    for (const auto &f : c.fields) what += (what.empty() ? "" : ", ") + f;
    c.lines = {"~ " + Name(*a) + " changed (" + what + ")", "    before: " + before, "    after:  " + after};
  }
}

void OrderChange(StoreChange &c, const VariableRecord *a, const VariableRecord *b) {
  if (a) c.before = OrderEntries(*a);
  if (b) c.after = OrderEntries(*b);
  // The GUID is left out only for the global one; QV order names match under any GUID, so their
  // label has to show which variable is meant.
  std::string label = Global(a ? *a : *b) ? Name(a ? *a : *b) : NameAndGuid(a ? *a : *b);
  c.lines = {label + ": " + (a ? EntriesText(c.before) : "(none)") + " → " + (b ? EntriesText(c.after) : "(none)")};
}

// Replaces the "added", "removed" or "changed" that Change has set: a backup that exists
// afterwards is "written", whether or not it existed before.
void BackupChange(StoreChange &c, const VariableRecord *a, const VariableRecord *b) {
  c.change = b ? "written" : "deleted";
  std::string line = b ? OptionLine(*b, &c.after) : "";
  // Called only to fill c.before; the old text is not shown.
  if (a) OptionLine(*a, &c.before);
  std::string label = "backup " + NameAndGuid(b ? *b : *a);
  c.lines = {b ? "+ " + label + " written: " + line : "- " + label + " deleted"};
}

void VariableChange(StoreChange &c, const VariableRecord *a, const VariableRecord *b) {
  if (a) c.before = SizeData(*a);
  if (b) c.after = SizeData(*b);
  const VariableRecord &r = a ? *a : *b;
  std::string line;
  // Just one of the three cases applies, and b is set whenever a is null, so each case reads only
  // records that exist.
  if (!a) line = "+ " + NameAndGuid(r) + " added: " + std::to_string(b->data.size()) + " bytes";
  if (!b) line = "- " + NameAndGuid(r) + " removed: " + std::to_string(a->data.size()) + " bytes";
  if (a && b) {
    line = "~ " + NameAndGuid(r) + " changed: " + std::to_string(a->data.size()) + " → " +
           std::to_string(b->data.size()) + " bytes";
    if (a->attributes != b->attributes)
      line += ", attributes " + VariableAttributesText(a->attributes) + " → " + VariableAttributesText(b->attributes);
  }
  c.lines = {line};
}

}  // namespace

std::vector<StoreChange> DiffStores(const VariableStore &before, const VariableStore &after) {
  // Both stores' variables in the stores' own order: by name, then by GUID.
  std::vector<VariableRecord> a = before.Records(), b = after.Records();
  using Key = std::pair<std::u16string, std::string>;  // name, the GUID's bytes
  // The map points into a and b, so those vectors must stay alive and unresized until the loop
  // below is done.
  std::map<Key, std::pair<const VariableRecord *, const VariableRecord *>> all;
  auto key = [](const VariableRecord &r) {
    // The explicit length keeps zero bytes in the GUID, which a plain C string would cut off.
    return Key(r.name, std::string(reinterpret_cast<const char *>(&r.guid), sizeof r.guid));
  };
  // operator[] creates a pair of null pointers, so a variable found in one store only keeps null
  // for the other side.
  for (const auto &r : a) all[key(r)].first = &r;
  for (const auto &r : b) all[key(r)].second = &r;

  std::vector<StoreChange> groups[4];
  for (const auto &[k, records] : all) {
    auto [x, y] = records;
    if (x && y && *x == *y) continue;
    const VariableRecord &r = x ? *x : *y;
    // x and y share their name and GUID, so r decides the group for both. The index into groups is
    // also the output order.
    if (LoadOptionVariable(r)) {
      groups[0].push_back(Change("boot_option", x, y));
      OptionChange(groups[0].back(), x, y);
    } else if (OrderVariable(r)) {
      groups[1].push_back(Change("order", x, y));
      OrderChange(groups[1].back(), x, y);
    } else if (IsBackupName(r.name)) {
      groups[2].push_back(Change("backup", x, y));
      BackupChange(groups[2].back(), x, y);
    } else {
      groups[3].push_back(Change("variable", x, y));
      VariableChange(groups[3].back(), x, y);
    }
  }
  // Joining the groups one after another keeps the map's name and GUID order within each.
  std::vector<StoreChange> out;
  for (auto &g : groups)
    for (auto &c : g) out.push_back(std::move(c));
  return out;
}

std::string StoreDiffText(const std::vector<StoreChange> &changes) {
  if (changes.empty()) return "no changes\n";
  std::string out;
  for (const auto &c : changes)
    for (const auto &line : c.lines) out += line + "\n";
  return out;
}

nlohmann::json StoreDiffJson(const std::vector<StoreChange> &changes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto &c : changes) {
    nlohmann::json j = {{"group", c.group},   {"change", c.change},         {"name", Utf16ToUtf8Lossy(c.name)},
                        {"guid", GuidToText(c.guid)}, {"before", c.before}, {"after", c.after}};
    // Readers must allow for a missing "fields"; "before" and "after" are written every time, as
    // null for a side that has no record.
    if (!c.fields.empty()) j["fields"] = c.fields;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace hostsim
