// A machine's own variable store, as Linux shows it in efivarfs: the
// snapshot import (`amtboot-sim vars import-efivarfs --snapshot`) and the
// scenario member "snapshot".
//
// A snapshot is the efivarfs directory itself or an archive of it, e.g.
//   tar -C /sys/firmware/efi/efivars -cf vars.tar .
// (tar, in any of its dialects, plain or compressed with gzip, bzip2, xz or
// zstd, read by libarchive). Its files are named and laid out as the
// round-trip import reads them (efivarfs.h), but they are taken as the
// firmware holds them, not as an operating system could have written them:
//   - non-volatile variables are kept with their attributes, the
//     authenticated ones (PK and KEK with NV+BS+RT+AT, 0x27; db and dbx
//     under the image security database GUID) and hardware error records
//     included. SetVariable refuses an OS write of an authenticated variable
//     (hostsim/core/variables.h);
//   - the firmware's own read-only variables, volatile ones it publishes on
//     every boot (SecureBoot, SetupMode, AuditMode, DeployedMode, VendorKeys,
//     SignatureSupport, OsIndicationsSupported, BootOptionSupport,
//     PlatformLangCodes, LangCodes and the PKDefault/KEKDefault/db*Default
//     keys, all under the global GUID), are kept as such: volatile, marked
//     read-only, present again at every boot;
//   - any other volatile variable (BootCurrent, ConOutDev, shim's
//     MokListRT...) is dropped, with a note naming it; so is a file of the 4
//     attribute bytes only, and a variable whose attributes hold a bit this
//     platform does not know (above APPEND_WRITE: a later revision's or a
//     vendor's own), which it could not replay faithfully.
// The snapshot is refused as a whole, naming the entry, when an entry
//   - is a symbolic or hard link, a directory (but the root itself), or
//     anything but a regular file;
//   - lies outside the snapshot's root (an absolute name, a ".." step, a
//     subdirectory: efivarfs has none);
//   - is badly named (as the round-trip import says), shorter than the 4
//     attribute bytes or larger than a variable may be;
//   - carries attributes no firmware stores (APPEND_WRITE),
//     lacks runtime access (efivarfs shows only runtime variables), or has
//     runtime access without boot-service access;
//   - names the same variable as another entry (the same entry twice in an
//     archive, or the GUID in another case).
// It is refused as well when its non-volatile variables would not fit the
// store. A refused snapshot changes nothing.
//
// No exception crosses these functions.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_EFIVARFS_SNAPSHOT_H
#define AMTBOOT_HOSTSIM_SCENARIO_EFIVARFS_SNAPSHOT_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hostsim/config/node.h"
#include "hostsim/scenario/efivarfs.h"
#include "hostsim/scenario/scenario.h"

namespace hostsim {

// One entry of a snapshot, as the directory or the archive names it.
struct SnapshotEntry {
  std::string name;  // the file name, or the archive's path name ("./Boot0000-...")
  std::vector<uint8_t> content;
};

// The entries of a directory, in name order, or of an archive's bytes, in
// archive order; the root entry of an archive ("." or "./") is skipped.
// Refuses links, directories, entries outside the root and entries larger
// than a variable may be.
EfivarfsResult ReadSnapshotDirectory(const std::filesystem::path &dir, const VariableLimits &limits,
                                     std::vector<SnapshotEntry> *out);
EfivarfsResult ReadSnapshotArchive(const uint8_t *data, size_t size, const std::string &label,
                                   const VariableLimits &limits, std::vector<SnapshotEntry> *out);

// The store a snapshot's entries describe: its non-volatile variables and
// the firmware's read-only volatile ones (marked read-only). `label` starts
// the messages (the snapshot's path). `out` is set only on success.
EfivarfsResult ParseSnapshot(const std::vector<SnapshotEntry> &entries, const std::string &label,
                             const VariableLimits &limits, VariableStore *out);

// A directory or an archive file, read and parsed.
EfivarfsResult LoadSnapshot(const std::filesystem::path &path, const VariableLimits &limits, VariableStore *out);

// `amtboot-sim vars import-efivarfs --snapshot SNAPSHOT STATE`: the state
// directory becomes the snapshot's machine (whatever it held before is
// replaced). A refused snapshot leaves the state as it was.
EfivarfsResult ImportSnapshotToState(const std::filesystem::path &snapshot, const std::filesystem::path &state_dir,
                                     const VariableLimits &limits = VariableLimits{});

// The scenario's platform member "snapshot": a snapshot's path, relative to
// the scenario file. Its variables become the first boot's store (before
// the "variables" member's, which may add to or replace them); its
// read-only variables are present at every boot. Throws ScenarioInvalid
// naming the member when the snapshot is refused.
std::vector<VariableSpec> SnapshotVariables(const Node &description, const std::string &scenario_dir,
                                            const VariableLimits &limits);
void ConfigureSnapshot(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
