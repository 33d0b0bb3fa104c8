#include "hostsim/config/bounded_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "hostsim/config/node.h"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

// Kernel trees that are not files a volume could hold (statfs f_type).
constexpr long kKernelTrees[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x1cd1,      // devpts
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0xcafe4a11,  // bpf
    0xde5e81e4,  // efivarfs
    0x42494e4d,  // binfmt_misc
};

bool KernelTree(const std::string &path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  for (long magic : kKernelTrees)
    if (static_cast<long>(info.f_type) == magic) return true;
  return false;
}

// `inner` is `outer` or below it (both resolved, absolute).
bool Below(const std::string &outer, const std::string &inner) {
  if (outer == "/") return true;
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            inner[outer.size()] == '/');
}

// A member name as a JSON pointer token ("~" and "/" escaped).
std::string Resolved(const std::string &path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadRegularFile(const std::string &path, uint64_t max_bytes, std::string *why) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open the file: ") + std::strerror(errno);
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = std::string("cannot read the file: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = "a directory, not a file";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file (a FIFO, socket or device)";
    return std::nullopt;
  }
  auto too_large = [&](const std::string &size) {
    *why = size + " bytes, more than the " + std::to_string(max_bytes) + " a file here may hold";
    return std::nullopt;
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(std::to_string(st.st_size));
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    // One byte past the size fstat gave tells a file that grew meanwhile.
    if (done == bytes.size()) {
      if (done > max_bytes) return too_large("more than " + std::to_string(max_bytes));
      bytes.resize(done + 1 + (done == max_bytes ? 0 : std::min<uint64_t>(max_bytes - done, 1 << 16)));
    }
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot read the file: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > max_bytes) return too_large("more than " + std::to_string(max_bytes));
  bytes.resize(done);
  return bytes;
}

std::optional<std::string> TooDeeplyNested(const nlohmann::json &document, size_t max_depth) {
  // Depth-first, with the pointer of each value kept beside it.
  std::vector<std::pair<const nlohmann::json *, std::string>> pending{{&document, ""}};
  std::vector<size_t> depths{0};
  while (!pending.empty()) {
    auto [value, pointer] = std::move(pending.back());
    size_t depth = depths.back();
    pending.pop_back();
    depths.pop_back();
    if (!value->is_structured()) continue;
    if (depth >= max_depth) return pointer.empty() ? "/" : pointer;
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        pending.emplace_back(&it.value(), MemberPointer(pointer, it.key()));
        depths.push_back(depth + 1);
      }
    } else {
      for (size_t i = value->size(); i-- > 0;) {
        pending.emplace_back(&(*value)[i], pointer + "/" + std::to_string(i));
        depths.push_back(depth + 1);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> EscapesFolder(const std::string &name) {
  if (name.empty()) return "an empty name";
  if (name.front() == '/') return "an absolute path, not a name in the folder";
  for (const fs::path &part : fs::path(name))
    if (part == "..") return "a name with a \"..\" part leaves the folder";
  return std::nullopt;
}

bool ResolvesInside(const std::string &folder, const std::string &path) {
  std::error_code ec;
  fs::path outer = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  fs::path inner = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return Below(outer.string(), inner.string());
}

std::optional<std::string> UnsafeHostTree(const std::string &dir, size_t max_entries) {
  std::string root = Resolved(dir);
  if (root.empty()) return "\"" + dir + "\": no such directory";
  if (root == "/") return "\"" + dir + "\" is the root of the host's file system, not a folder of files";
  for (const char *special : {"/proc", "/sys", "/dev"})
    if (Below(special, root)) return "\"" + dir + "\" is in " + special + ", the kernel's tree, not a folder of files";
  if (KernelTree(root)) return "\"" + dir + "\" is a kernel file system, not a folder of files";
  // Each folder as the volume sees it: its resolved path and those of the
  // folders above it, inside the root.
  struct Folder {
    std::string real;
    std::string shown;
  };
  std::vector<Folder> pending{{root, dir}};
  size_t entries = 0;
  while (!pending.empty()) {
    Folder folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(folder.real, ec), end; !ec && it != end; it.increment(ec)) {
      if (++entries > max_entries)
        return "\"" + dir + "\" holds more than " + std::to_string(max_entries) + " files and folders";
      const std::string shown = folder.shown + "/" + it->path().filename().string();
      std::error_code type_ec;
      fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) continue;
      std::string real = it->path().string();
      if (fs::is_symlink(status)) {
        real = Resolved(real);
        // A dangling link or one leading out of the root is not followed.
        if (real.empty() || !Below(root, real) || !fs::is_directory(real, type_ec)) continue;
        if (Below(real, folder.real))
          return "\"" + shown + "\" is a symbolic link back to \"" + real + "\" above it: a loop";
      } else if (!fs::is_directory(status)) {
        continue;
      }
      if (KernelTree(real)) return "\"" + shown + "\" is a kernel file system, not a folder of files";
      pending.push_back({real, shown});
    }
  }
  return std::nullopt;
}

}  // namespace hostsim
