// The state directory (`amtboot-sim --state DIR`): the machine's
// non-volatile variables kept between runs.
//
// DIR holds one file, "variables.json":
//
//   {
//     "format": "amtboot-variable-store",
//     "version": 1,
//     "variables": [
//       { "name": "BootOrder",
//         "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
//         "attributes": 7,
//         "data": "0100" }
//     ]
//   }
//
// "name" is the variable name in UTF-8; a name that has no UTF-8 form (an
// unpaired surrogate) is stored as "name_utf16": the UTF-16LE code units in
// hex instead. "guid" is the registry form, either case. "attributes" is
// the number GetVariable reports; it always has the NV bit, and besides it
// only BS, RT, HR and the authenticated AW and AT (what a firmware stores: a
// machine's snapshot keeps PK, KEK, db and dbx with 0x27). "data" is the
// bytes in hex (two digits per byte, either case, at least one byte).
//
// "firmware", present when there are any, lists in the same shape the
// firmware's own read-only variables of a machine's snapshot (SecureBoot,
// SetupMode...): volatile (no NV bit; BS, with RT, HR, AW or AT as the
// machine showed them), published again at every boot, and marked read-only
// in the store that Load gives. Other read-only marks
// are not stored (the scenario declares them on every run).
//
// The variables are written in the store's order; unknown members are
// refused, so a damaged or foreign file is noticed instead of half-read. So
// is a store the platform cannot hold, as the efivarfs imports refuse one
// (VariableLimits): a name longer than the limit, a variable larger than one
// may be, or non-volatile variables that do not fit the store together.
// docs/state-folder.md describes the folder for its users.
//
// Writing is atomic: the store goes to a new temporary file in DIR
// ("variables.json.tmp-XXXXXX"), which is flushed to disk (fsync) and then
// renamed over "variables.json", and the directory is synced. A crash at any
// point leaves either the old file or the new one, never a mix; leftover
// temporary files are ignored by Load and removed by the next Save. The
// caller saves only when a run has ended as it should: a failed run simply
// does not call Save, and the previous store stays.
//
// Neither function throws (except what the test hook throws, see Save).
#ifndef AMTBOOT_HOSTSIM_SCENARIO_STATE_DIR_H
#define AMTBOOT_HOSTSIM_SCENARIO_STATE_DIR_H

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hostsim/core/variable_store.h"
#include "hostsim/core/variables.h"

namespace hostsim {

struct StateResult {
  bool ok = true;
  std::string error;  // names the file and what is wrong
  explicit operator bool() const { return ok; }
};

// The file's text for the non-volatile part of `store`, and back. The
// parser refuses anything the format above does not allow (`why` says what).
std::string StateFileText(const VariableStore &store);
// A record of the "firmware" list: volatile and marked read-only in `store`.
bool FirmwareVariable(const VariableStore &store, const VariableRecord &record);
std::optional<VariableStore> ParseStateFileText(std::string_view text, std::string *why,
                                               const VariableLimits &limits = VariableLimits{});

class StateDir {
 public:
  static constexpr const char *kFileName = "variables.json";

  // `limits`: the store Load holds the file to.
  explicit StateDir(std::filesystem::path dir, const VariableLimits &limits = VariableLimits{})
      : dir_(std::move(dir)), limits_(limits) {}
  const std::filesystem::path &Dir() const { return dir_; }
  std::filesystem::path File() const { return dir_ / kFileName; }

  // A directory (or file) that does not exist yet is a machine that never
  // ran: an empty store. `out` is set only on success.
  StateResult Load(VariableStore *out) const;

  // Writes the non-volatile part of `store`, creating DIR if needed.
  // `before_commit`, when given, runs after the temporary file is on disk
  // and before the rename: tests use it to stand for a crash at that point
  // (what it throws is passed on, after the temporary file is removed).
  StateResult Save(const VariableStore &store, const std::function<void()> &before_commit = {}) const;

 private:
  std::filesystem::path dir_;
  VariableLimits limits_;
};

}  // namespace hostsim

#endif
