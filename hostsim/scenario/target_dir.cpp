#include "hostsim/scenario/target_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostsim {

namespace fs = std::filesystem;

namespace {

constexpr long kEfivarfsMagic = 0xde5e81e4;

std::string Quoted(const fs::path &path) { return "\"" + path.string() + "\""; }
std::string Reason() { return std::strerror(errno); }

}  // namespace

bool OnEfivarfs(const fs::path &path) {
  fs::path probe = path.empty() ? fs::path(".") : path;
  for (;;) {
    struct statfs info {};
    if (::statfs(probe.c_str(), &info) == 0) return static_cast<long>(info.f_type) == kEfivarfsMagic;
    if (errno != ENOENT || !probe.has_relative_path()) return false;
    fs::path parent = probe.parent_path();
    probe = parent.empty() ? fs::path(".") : parent;
  }
}

std::optional<TargetDir> TargetDir::Open(const fs::path &dir, std::string *why) {
  if (OnEfivarfs(dir)) {
    *why = Quoted(dir) + ": on a mounted efivarfs, the machine's own variables: export into a folder of files";
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *why = Quoted(dir) + ": cannot create the directory: " + ec.message();
    return std::nullopt;
  }
  // The folder as the user named it; nothing inside it is followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = Quoted(dir) + ": cannot open the directory: " + Reason();
    return std::nullopt;
  }
  TargetDir target(fd);
  if (OnEfivarfs(dir)) {
    *why = Quoted(dir) + ": on a mounted efivarfs, the machine's own variables: export into a folder of files";
    return std::nullopt;
  }
  return target;
}

TargetDir::~TargetDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<TargetDir::Entry>> TargetDir::Entries(std::string *why) const {
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    *why = "cannot read the directory: " + Reason();
    return std::nullopt;
  }
  std::vector<Entry> entries;
  while (struct dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool regular = ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    entries.push_back({std::move(name), regular});
  }
  ::closedir(d);
  return entries;
}

bool TargetDir::Remove(const std::string &name, std::string *why) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file: not removed";
    return false;
  }
  if (::unlinkat(fd_, name.c_str(), 0) != 0) {
    *why = "cannot remove: " + Reason();
    return false;
  }
  return true;
}

bool TargetDir::Write(const std::string &name, const std::vector<uint8_t> &bytes, std::string *why) const {
  int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = errno == ELOOP ? "a symbolic link: not followed, not written" : "cannot write the file: " + Reason();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "not a regular file: not written";
    return false;
  }
  bool ok = ::ftruncate(fd, 0) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok) *why = "cannot write the file: " + Reason();
  if (::close(fd) != 0 && ok) {
    *why = "cannot write the file: " + Reason();
    ok = false;
  }
  return ok;
}

std::optional<StateLock> StateLock::Take(const fs::path &dir, Mode mode, std::string *why) {
  std::error_code ec;
  if (mode == Mode::Shared && !fs::is_directory(dir, ec)) return StateLock(-1);
  if (mode == Mode::Exclusive) {
    fs::create_directories(dir, ec);
    if (ec) {
      *why = Quoted(dir) + ": cannot create the directory: " + ec.message();
      return std::nullopt;
    }
  }
  const fs::path file = dir / kFileName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && mode == Mode::Shared && (errno == EACCES || errno == EROFS)) {
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return StateLock(-1);  // a read-only folder no run can write
  }
  if (fd < 0) {
    *why = Quoted(file) + ": cannot open the state folder's lock: " + Reason();
    return std::nullopt;
  }
  StateLock lock(fd);
  while (::flock(fd, (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *why = errno == EWOULDBLOCK
               ? Quoted(dir) + ": another run is using this state folder; run again when it has ended"
               : Quoted(file) + ": cannot lock: " + Reason();
    return std::nullopt;
  }
  return lock;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace hostsim
