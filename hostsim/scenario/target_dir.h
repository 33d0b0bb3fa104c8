// Folders the tools write into or keep a store in, held safely:
// - TargetDir: a folder opened once, every name in it taken relative to it
//   and no symbolic link in it followed; never a mounted efivarfs (the
//   machine's own variables).
// - StateLock: one run at a time on a state folder (flock on its "lock"
//   file): exclusive for a run that writes the store, shared for one that
//   only reads it; a second run is refused, not queued.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_TARGET_DIR_H
#define AMTBOOT_HOSTSIM_SCENARIO_TARGET_DIR_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostsim {

// Whether `path`, or the nearest folder above it that exists, is on a
// mounted efivarfs.
bool OnEfivarfs(const std::filesystem::path &path);

class TargetDir {
 public:
  // Creates the folder when it is missing. Nullopt (with `why`) when it
  // cannot, or when it is on an efivarfs.
  static std::optional<TargetDir> Open(const std::filesystem::path &dir, std::string *why);
  TargetDir(TargetDir &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TargetDir &operator=(TargetDir &&) = delete;
  ~TargetDir();

  struct Entry {
    std::string name;
    bool regular;  // a regular file (not a symbolic link, FIFO, folder...)
  };
  std::optional<std::vector<Entry>> Entries(std::string *why) const;
  // Removes the regular file `name`.
  bool Remove(const std::string &name, std::string *why) const;
  // Creates or replaces the regular file `name` with `bytes`; refuses a
  // symbolic link or anything else already there under that name.
  bool Write(const std::string &name, const std::vector<uint8_t> &bytes, std::string *why) const;

 private:
  explicit TargetDir(int fd) : fd_(fd) {}
  int fd_;
};

class StateLock {
 public:
  enum class Mode { Shared, Exclusive };
  static constexpr const char *kFileName = "lock";
  // An exclusive hold creates the folder when it is missing; a shared hold
  // on a folder that does not exist holds nothing (there is no store to
  // read). Nullopt (with `why`) when another run holds it.
  static std::optional<StateLock> Take(const std::filesystem::path &dir, Mode mode, std::string *why);
  StateLock(StateLock &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock &operator=(StateLock &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace hostsim

#endif
