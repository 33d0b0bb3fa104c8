// What a user names, read within bounds: a regular file up to a size, a JSON
// document nested to a depth, a name inside a folder, a host folder that is a
// finite tree of files. Every refusal comes back as a sentence for the user.
#ifndef AMTBOOT_HOSTSIM_CONFIG_BOUNDED_INPUT_H
#define AMTBOOT_HOSTSIM_CONFIG_BOUNDED_INPUT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostsim {

// Sizes of the files the tools read whole.
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{64} << 20;  // a scenario, a state file, an archive
inline constexpr uint64_t kMaxMediumBytes = uint64_t{1} << 30;     // an image read into memory
// Deeper than any description needs; deep enough values are copied by recursion.
inline constexpr size_t kMaxJsonDepth = 64;

// The bytes of the regular file at `path` (symbolic links followed), at most
// `max_bytes` of them. Nullopt, with the reason in `why`, for a missing
// file, a directory, a FIFO, socket or device (never waited on or read), or
// a file larger than the limit (never read past it).
std::optional<std::vector<uint8_t>> ReadRegularFile(const std::string &path, uint64_t max_bytes, std::string *why);

// The JSON pointer of the first value nested more than `max_depth` levels
// below the document's root, or nullopt. Iterative: any depth is fine.
std::optional<std::string> TooDeeplyNested(const nlohmann::json &document, size_t max_depth = kMaxJsonDepth);

// Nullopt when `name` is a plain relative name inside a folder (no absolute
// path, no ".." part, not empty); otherwise why not.
std::optional<std::string> EscapesFolder(const std::string &name);
// Whether `path`, with its symbolic links resolved, is `folder` or inside it;
// true for a path that does not exist yet when its folder is inside.
bool ResolvesInside(const std::string &folder, const std::string &path);

// Nullopt when the host folder `dir` can stand for a volume's files: not
// "/", not in /proc, /sys or /dev or another kernel tree, no symbolic link
// in it leading back to a folder above it, at most `max_entries` entries
// (symbolic links followed as the volume sees them); otherwise why not.
inline constexpr size_t kMaxHostTreeEntries = 100000;
std::optional<std::string> UnsafeHostTree(const std::string &dir, size_t max_entries = kMaxHostTreeEntries);

}  // namespace hostsim

#endif
