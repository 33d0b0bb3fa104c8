// The Linux efivarfs layout of a variable store, both ways.
//
// One regular file per variable, named "Name-GUID": the name in UTF-8, a
// dash, the vendor GUID as 36 characters 8-4-4-4-12 in lower case. The file
// holds the 4-byte little-endian attributes, then the data. Linux shows only
// variables with runtime access, so:
//
// Export writes every variable that has EFI_VARIABLE_RUNTIME_ACCESS (for a
// saved non-volatile store: the NV+BS+RT ones). Variables without runtime
// access stay firmware-private and are not written; each non-volatile one is
// named in a note (the import keeps them in the store, so the two agree). The directory is created
// when missing; files in it that are named like variables but are not in the
// export are removed, so that afterwards its variable files are exactly the
// export. Other files are left alone. A variable whose name cannot be a
// file name (a '/', a NUL, an unpaired surrogate) fails the export before
// anything is written.
//
// Import treats the directory as what an operating system left behind: its
// files replace the runtime-visible part of the store (a runtime variable
// of the store without a file was deleted), and the firmware-private
// variables are kept. The directory is refused as a whole, with the store
// unchanged and the message naming the file, when an entry:
//   - is not a regular file;
//   - is badly named: no "-GUID" suffix of 36 characters that parse as a
//     GUID (hex digits of either case are accepted), an empty name, a name
//     that is not UTF-8 or longer than the limit;
//   - is shorter than 4 bytes, or larger than a variable may be;
//   - carries attributes an OS could not have set through SetVariable at
//     runtime: bits other than NV, BS and RT, or RT missing (a variable
//     without runtime access cannot be created from the OS), or RT without BS;
//   - duplicates another file's variable (the same name with the GUID in
//     another case);
//   - changes or deletes a variable the store marks read-only, or one the
//     store holds with an authenticated attribute (a snapshot's PK, KEK, db,
//     dbx: the OS cannot write them without the firmware's keys). Such a
//     variable's file is accepted when it holds the stored attributes and
//     data unchanged, whatever its attributes.
// The firmware's own read-only volatile variables of a snapshot (volatile,
// marked read-only in the store) are the firmware's, not the OS's: they are
// kept as they are, and a file of one must hold them unchanged.
// It is refused as well when the result would not fit the NV store.
// Files that are accepted but do not become part of a saved store are
// reported as notes: exactly 4 bytes (attributes, no data: the write of such
// a file deletes the variable), or attributes without NV (a volatile
// variable is gone after the next reset).
//
// efibootmgr against a plain directory (EFIVARFS_PATH=DIR/): it creates new
// files whole, and rewrites an existing file in place with one write and no
// truncation. On efivarfs that write is one SetVariable; on a plain
// directory a rewrite to fewer bytes leaves the old tail in the file. So
// -n (BootNext is new, or the same size), -a / -A (the same size) and -c
// (new files) are faithful; -o with fewer entries than before and -B (which
// shortens BootOrder) are not, and no importer can tell. Deleting first
// (-O, or removing the file) and then -o writes a new file whole
// (README.md, tests/boot_manager/efibootmgr_order_test.cpp).
//
// No exception crosses these functions: file system errors come back as a
// failed result with the message.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_EFIVARFS_H
#define AMTBOOT_HOSTSIM_SCENARIO_EFIVARFS_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostsim/core/variable_store.h"
#include "hostsim/core/variables.h"

namespace hostsim {

struct EfivarfsResult {
  bool ok = true;
  std::string error;               // set when !ok: names the file and what is wrong
  std::vector<std::string> notes;  // files accepted without becoming a stored variable
  size_t variables = 0;            // variables written (export) or imported
  explicit operator bool() const { return ok; }
};

// "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c"; nullopt when the name
// cannot be a file name.
std::optional<std::string> EfivarfsFileName(std::u16string_view name, const EFI_GUID &guid);

// The parser of one file: its name and its content. On failure `why` says
// what is wrong (without the file name).
struct EfivarfsName {
  std::u16string name;
  EFI_GUID guid;
};
std::optional<EfivarfsName> ParseEfivarfsFileName(std::string_view file_name, const VariableLimits &limits,
                                                  std::string *why);
// A 4-byte file gives a record with no data. The attributes are held to
// what an operating system can set through SetVariable (the round trip), or
// to what a firmware stores (a machine's snapshot, efivarfs_snapshot.h):
// NV, BS, RT, HR and the authenticated AW and AT, runtime access always,
// and runtime access with boot-service access.
enum class EfivarfsAttributeRules { OsSettable, FirmwareHeld };
std::optional<VariableRecord> ParseEfivarfsFile(std::string_view file_name, const std::vector<uint8_t> &content,
                                                const VariableLimits &limits, std::string *why,
                                                EfivarfsAttributeRules rules = EfivarfsAttributeRules::OsSettable);

EfivarfsResult ExportEfivarfs(const VariableStore &store, const std::filesystem::path &dir);
// `store` is changed only when the result is ok.
EfivarfsResult ImportEfivarfs(const std::filesystem::path &dir, VariableStore &store,
                              const VariableLimits &limits = VariableLimits{});

// The two `amtboot-sim vars` commands over a state directory (state_dir.h):
// export-efivarfs STATE DIR, and import-efivarfs DIR STATE. The import
// writes the state (atomically) only when the directory is accepted; a
// refused directory leaves the state as it was.
EfivarfsResult ExportStateToEfivarfs(const std::filesystem::path &state_dir, const std::filesystem::path &dir);
EfivarfsResult ImportEfivarfsToState(const std::filesystem::path &dir, const std::filesystem::path &state_dir,
                                     const VariableLimits &limits = VariableLimits{});

}  // namespace hostsim

#endif
