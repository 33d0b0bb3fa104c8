/*
 * Produces the bytes of a FAT volume by running external formatting and copying tools on a
 * temporary folder. MakeFatImage writes the tree out as host files, runs the formatter, runs the
 * copier when there is something to copy, and reads the image back. Run starts each tool with a
 * controlled environment and turns a failure into an exception that carries the log.
 * WriteScenarioVolumes places such images at their block offsets in a medium.
 */
#include "hostsim/storage/fat_image.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hostsim/text/text_encoding.h"

extern char **environ;

namespace hostsim {

namespace {

namespace fs = std::filesystem;

constexpr char kVolumeId[] = "414D5442";  // fixed, so that a volume's bytes are the same on every run

// A tool by name on PATH, or in the system folders where Debian puts mkfs.
std::string FindTool(const std::string &name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Appended last, so a tool found in the caller's own PATH is preferred.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is missing (scripts/setup.sh installs dosfstools and mtools)");
}

// Runs a tool to its end, its output kept in `log`; throws when it fails.
void Run(std::vector<std::string> args, const std::string &log) {
  // posix_spawn does not search PATH, so the name is replaced by a full path. The argv and env
  // arrays point into these strings, which must therefore stay unchanged until the tool has been
  // spawned.
  args[0] = FindTool(args[0]);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // SOURCE_DATE_EPOCH: the times the tools write of their own (the label
  // entry, the folders) are 2024-01-01, as the files' default time.
  std::vector<std::string> env_text{"MTOOLS_SKIP_CHECK=1", "LC_ALL=C", "SOURCE_DATE_EPOCH=1704067200"};
  std::vector<char *> env;
  for (std::string &e : env_text) env.push_back(e.data());
  for (char **e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    // Compares up to and including the equals sign, so an inherited LC_ALL=de_DE is dropped while
    // a variable such as LC_ALL_X would be kept.
    for (const std::string &ours : env_text)
      replaced |= std::strncmp(*e, ours.c_str(), ours.find('=') + 1) == 0;
    if (!replaced) env.push_back(*e);
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty standard input keeps a tool from waiting for an answer. Output is appended, so the
  // log collects both tools, and standard error is duplicated after standard output has been
  // redirected so that it lands there too.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (error == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::ifstream in(log);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  throw std::runtime_error(args[0] + " failed making a FAT image: " + output);
}

// Reads the fields as UTC. The tm structure counts years from 1900 and months from 0, so 2024-01
// becomes 124 and 0.
time_t TimeOf(const EFI_TIME &t) {
  struct tm tm {};
  tm.tm_year = t.Year - 1900;
  tm.tm_mon = t.Month - 1;
  tm.tm_mday = t.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Minute;
  tm.tm_sec = t.Second;
  return ::timegm(&tm);
}

// The tree's entries as files and folders under `dir` (names as UTF-8).
void WriteTree(FileTree &tree, FileTree::Node &node, const fs::path &dir) {
  tree.Load(node);
  for (auto &child : node.children) {
    if (child->forbidden || child->corrupt || child->deleted) continue;
    fs::path path = dir / Utf16ToUtf8Lossy(child->name);
    if (child->directory) {
      fs::create_directory(path);
      WriteTree(tree, *child, path);
    } else {
      std::vector<uint8_t> data(static_cast<size_t>(tree.SizeOf(*child)));
      // Shrinks the buffer to what was really read, so a short read yields a shorter file rather
      // than trailing zeros.
      data.resize(tree.ReadData(*child, 0, data.size(), data.data()));
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
      if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // Set after the recursion and after the file stream has closed, because adding children or
    // writing data would change the time again.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = TimeOf(child->modified);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

// A temporary folder removed with its contents when the scope ends.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "amtboot-fat-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path = pattern;
  }
  ~TempFolder() {
    // The error code form is used because a destructor that throws while an exception unwinds
    // would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

std::vector<uint8_t> MakeFatImage(FileTree &tree, uint64_t bytes, const std::string &label) {
  if (bytes < (64u << 10)) throw std::runtime_error("a FAT image holds at least 64 KiB");
  TempFolder temp;
  fs::path files = temp.path / "files";
  fs::create_directory(files);
  WriteTree(tree, *tree.Root(), files);
  std::string image = (temp.path / "volume.img").string();
  std::string log = (temp.path / "tools.log").string();
  std::vector<std::string> mkfs{"mkfs.vfat", "-C", "-i", kVolumeId};
  if (!label.empty()) mkfs.insert(mkfs.end(), {"-n", label.substr(0, 11)});
  // The tool takes the size in KiB, so a partial KiB is dropped: 65600 bytes become 64. The buffer
  // read back below is rounded in the same way.
  mkfs.insert(mkfs.end(), {image, std::to_string(bytes / 1024)});
  Run(mkfs, log);
  std::vector<std::string> copy{"mcopy", "-s", "-m", "-i", image};
  for (const fs::directory_entry &e : fs::directory_iterator(files)) copy.push_back(e.path().string());
  // Five arguments are fixed, so more than five means that the tree had entries. An empty tree
  // skips the copy, which would have no source to name. The last argument, "::", is the root of
  // the image.
  if (copy.size() > 5) {
    copy.push_back("::");
    Run(copy, log);
  }
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> out(static_cast<size_t>(bytes / 1024 * 1024));
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!in) throw std::runtime_error("the FAT image made is shorter than asked");
  return out;
}

uint64_t ScenarioVolumeBlocks(uint32_t block_size, uint64_t blocks) {
  // With 512-byte blocks the limit is 131072 blocks, with 2048-byte blocks 32768.
  return std::min<uint64_t>(blocks, (64ull << 20) / block_size);
}

void WriteScenarioVolumes(std::vector<uint8_t> &medium, uint32_t block_size,
                          const std::vector<ScenarioVolume> &volumes) {
  for (const ScenarioVolume &v : volumes) {
    std::vector<uint8_t> image = MakeFatImage(*v.tree, v.blocks * block_size);
    size_t at = static_cast<size_t>(v.start * block_size);
    // Growth is filled with zeros; bytes of the medium outside the image keep their contents.
    if (medium.size() < at + image.size()) medium.resize(at + image.size(), 0);
    std::memcpy(medium.data() + at, image.data(), image.size());
  }
}

}  // namespace hostsim
