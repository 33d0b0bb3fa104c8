#include "hostsim/storage/file_system.h"

#include <filesystem>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ctime>
#include <stdexcept>

#include "hostsim/config/bounded_input.h"
#include "hostsim/core/service_rules.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/storage/fat_image.h"
#include "hostsim/text/text_encoding.h"
#include "hostsim/images/images.h"
#include "hostsim/pe/image_calls.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/disk_io.h"

namespace hostsim {

namespace {

constexpr size_t kMaxPathChars = 32768;  // longer names are refused, never scanned further

// Maps lowercase ASCII and Latin-1 letters to uppercase, so 0xE9 becomes 0xC9. 0xF7 is the
// division sign, not a letter, and 0xFF has its capital outside Latin-1, so both stay as they are.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  return c;
}

// Fold replaces one unit by one unit, so names of different lengths cannot match and are rejected
// first.
bool SameName(const std::u16string &a, const std::u16string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// UTF-8 to UCS-2; nullopt for malformed text or characters beyond the BMP
// (a FAT name holds UCS-2 only).
std::optional<std::u16string> FromUtf8(const std::string &s) {
  std::optional<std::u16string> name = Utf8ToUtf16(s);
  if (!name) return std::nullopt;
  // A surrogate means a character beyond 16 bits, which would need two units.
  for (char16_t c : *name)
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
  return name;
}

std::string ToUtf8(const std::u16string &s) { return Utf16ToUtf8Lossy(s); }

EFI_TIME TimeOf(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  EFI_TIME e{};
  e.Year = static_cast<UINT16>(tm.tm_year + 1900);
  e.Month = static_cast<UINT8>(tm.tm_mon + 1);
  e.Day = static_cast<UINT8>(tm.tm_mday);
  e.Hour = static_cast<UINT8>(tm.tm_hour);
  e.Minute = static_cast<UINT8>(tm.tm_min);
  e.Second = static_cast<UINT8>(tm.tm_sec);
  e.TimeZone = 0x07FF;  // EFI_UNSPECIFIED_TIMEZONE
  return e;
}

EFI_TIME DefaultTime() { return TimeOf(1704067200); }  // 2024-01-01 00:00:00

// Accepts both slashes and drops empty parts: "/a//b\c/" gives a, b, c. A path of separators alone
// gives no parts, which Walk takes as the root.
std::vector<std::string> SplitPath(const std::string &path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// A prefix match is not enough: with root /data/vol, the path /data/vol2/x shares the prefix but
// has '2' where a slash is required. The root "/" already ends in its slash and so skips that
// test.
bool InsideRoot(const std::string &root, const std::string &path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

// The handles open anywhere, so a stale handle is caught before use.
std::set<const EFI_FILE_PROTOCOL *> &LiveFiles() {
  // One set for the whole process, shared by all volumes, so a handle can be looked up before it
  // is known which volume it belonged to.
  static std::set<const EFI_FILE_PROTOCOL *> files;
  return files;
}

}  // namespace

// ---- FileTree ------------------------------------------------------------------

FileTree::FileTree() : root_(std::make_unique<Node>()) {
  root_->directory = true;
  root_->modified = DefaultTime();
}

FileTree::~FileTree() = default;

std::shared_ptr<FileTree> FileTree::FromHostDirectory(const std::string &dir) {
  char resolved[PATH_MAX];
  // The root is stored fully resolved because Load compares it with resolved link targets; an
  // unresolved root would make links inside the volume look as if they led out of it.
  if (::realpath(dir.c_str(), resolved) == nullptr) throw std::invalid_argument("no such directory: " + dir);
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) throw std::invalid_argument("not a directory: " + dir);
  auto tree = std::make_shared<FileTree>();
  tree->host_ = true;
  tree->read_only_ = true;
  tree->host_root_ = resolved;
  tree->root_->host_path = resolved;
  // Nothing is listed yet; the first Load of the root reads the directory.
  tree->root_->loaded = false;
  tree->root_->modified = TimeOf(st.st_mtime);
  return tree;
}

// Takes just the reference and the times from the given root; its name, attributes and children
// are ignored. Label and sizes are left for the caller to set on the returned tree.
std::shared_ptr<FileTree> FileTree::FromSource(std::unique_ptr<Source> source, const Node &root) {
  if (!source) throw std::invalid_argument("a source volume needs a source");
  auto tree = std::make_shared<FileTree>();
  tree->read_only_ = true;
  tree->source_ = std::move(source);
  tree->root_->source_ref = root.source_ref;
  tree->root_->modified = root.modified;
  tree->root_->created = root.created;
  tree->root_->accessed = root.accessed;
  tree->root_->loaded = false;
  return tree;
}

// Follows the path from the root and creates missing directories when asked. Null means a missing
// part without make_dirs, or a part that is a file. Directories made before a later part fails
// remain in the tree.
FileTree::Node *FileTree::Walk(const std::string &path, bool make_dirs) {
  Node *cur = root_.get();
  for (const std::string &part : SplitPath(path)) {
    std::optional<std::u16string> name = FromUtf8(part);
    if (!name) throw std::invalid_argument("file name is not UTF-8: " + path);
    Node *next = Child(*cur, *name);
    if (next == nullptr) {
      if (!make_dirs) return nullptr;
      next = Create(*cur, *name, true, 0);
    }
    if (!next->directory) return nullptr;
    cur = next;
  }
  return cur;
}

// Creates the parent directories as needed, then adds the file or replaces the data and attributes
// of one with the same name. For "boot/a/b.efi" the directory walked is "boot/a/".
void FileTree::AddFile(const std::string &path, std::vector<uint8_t> data, uint64_t attributes) {
  if (host_) throw std::logic_error("a host directory volume is read-only");
  std::vector<std::string> parts = SplitPath(path);
  if (parts.empty()) throw std::invalid_argument("empty file path");
  std::string dir_path;
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir_path += parts[i] + "/";
  Node *dir = Walk(dir_path, true);
  if (dir == nullptr) throw std::invalid_argument("a file stands where a directory is needed: " + path);
  std::optional<std::u16string> name = FromUtf8(parts.back());
  if (!name) throw std::invalid_argument("file name is not UTF-8: " + path);
  Node *file = Child(*dir, *name);
  if (file != nullptr && file->directory) throw std::invalid_argument("a directory has that name: " + path);
  if (file == nullptr) file = Create(*dir, *name, false, 0);
  file->data = std::move(data);
  // The directory bit is stripped because the node's own flag holds that fact; InfoRecord adds the
  // bit back when it reports attributes.
  file->attributes = attributes & EFI_FILE_VALID_ATTR & ~EFI_FILE_DIRECTORY;
}

void FileTree::AddDirectory(const std::string &path) {
  if (host_) throw std::logic_error("a host directory volume is read-only");
  if (Walk(path, true) == nullptr) throw std::invalid_argument("a file stands where a directory is needed: " + path);
}

// Returns nullopt for a missing path, a directory, or an entry marked forbidden or corrupt. An
// empty path leads to the root and so gives nullopt as well.
std::optional<std::vector<uint8_t>> FileTree::Contents(const std::string &path) {
  std::vector<std::string> parts = SplitPath(path);
  Node *cur = root_.get();
  for (const std::string &part : parts) {
    std::optional<std::u16string> name = FromUtf8(part);
    if (!name || !cur->directory) return std::nullopt;
    cur = Child(*cur, *name);
    if (cur == nullptr || cur->forbidden || cur->corrupt) return std::nullopt;
  }
  if (cur->directory) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(SizeOf(*cur)));
  // A short read shortens the result; it is not reported as an error.
  out.resize(ReadData(*cur, 0, out.size(), out.data()));
  return out;
}

void FileTree::Load(Node &dir) {
  if (dir.loaded || !dir.directory) return;
  // Set before the listing is tried, so a directory that cannot be read stays empty and is not
  // tried again on each lookup.
  dir.loaded = true;
  if (source_) {
    dir.children = source_->List(dir);
    // The source leaves the parent links to the tree. They are needed for "..", and
    // FatSource::List takes a node without a parent for the root.
    for (auto &c : dir.children) c->parent = &dir;
    return;
  }
  DIR *d = ::opendir(dir.host_path.c_str());
  if (d == nullptr) return;
  std::vector<std::unique_ptr<Node>> found;
  while (struct dirent *e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    std::optional<std::u16string> name = FromUtf8(entry);
    if (!name) continue;  // a name FAT could not hold
    std::string full = dir.host_path + "/" + entry;
    struct stat st {};
    // lstat reports the link itself, which lets the branch below check where a link leads before
    // anything follows it.
    if (::lstat(full.c_str(), &st) != 0) continue;
    auto node = std::make_unique<Node>();
    node->name = *name;
    node->parent = &dir;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      if (::realpath(full.c_str(), target) == nullptr) continue;  // dangling
      if (!InsideRoot(host_root_, target)) {
        // The entry is kept, without a host path, so that Open can answer access denied; listings
        // leave it out.
        node->forbidden = true;
        found.push_back(std::move(node));
        continue;
      }
      // From here on the node stands for the target. ReadData opens with O_NOFOLLOW, so storing
      // the link's own path would make the file unreadable.
      full = target;
      if (::stat(full.c_str(), &st) != 0) continue;
    }
    if (S_ISDIR(st.st_mode)) {
      node->directory = true;
      node->loaded = false;
    } else if (!S_ISREG(st.st_mode)) {
      continue;  // devices, sockets and pipes are not files of a volume
    }
    node->host_path = full;
    // The size is fixed at listing time, and ReadData does not go past it even if the host file
    // grows later.
    node->listed_size = static_cast<uint64_t>(st.st_size);
    node->modified = TimeOf(st.st_mtime);
    node->attributes = EFI_FILE_ARCHIVE & (node->directory ? 0 : ~0ull);
    found.push_back(std::move(node));
  }
  ::closedir(d);
  // readdir promises no order. Sorting by code unit gives directory positions that do not depend
  // on the host file system.
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a->name < b->name; });
  dir.children = std::move(found);
}

// Memory files take their size from the data they hold, while host and source files report the
// size found when they were listed.
uint64_t FileTree::SizeOf(const Node &node) const {
  if (node.directory) return 0;
  return node.host_path.empty() && !source_ ? node.data.size() : node.listed_size;
}

// Cuts the request to the file's size and picks the backing store: source, memory or host file. It
// returns the number of bytes copied, which may be less than asked, so callers must compare if
// they care. An offset at or past the end gives 0, and testing that first keeps the subtractions
// from wrapping.
size_t FileTree::ReadData(const Node &node, uint64_t offset, size_t size, uint8_t *out) {
  if (node.directory || size == 0 || out == nullptr) return 0;
  if (source_) {
    if (offset >= node.listed_size) return 0;
    return source_->Read(node, offset, static_cast<size_t>(std::min<uint64_t>(size, node.listed_size - offset)), out);
  }
  if (node.host_path.empty()) {
    if (offset >= node.data.size()) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, node.data.size() - offset));
    std::memcpy(out, node.data.data() + offset, n);
    return n;
  }
  if (offset >= node.listed_size) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, node.listed_size - offset));
  // The path was resolved when it was listed, so a link in its last position now means that the
  // file has been replaced since, and the open is refused.
  int fd = ::open(node.host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    // pread may return fewer bytes than asked, hence the loop; zero means the file has become
    // shorter, and an error ends the read with what was got.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done;
}

// Loads the directory on first use and returns the first match, ignoring case. Entries marked
// forbidden or corrupt are returned too, so the caller has to test those flags.
FileTree::Node *FileTree::Child(Node &dir, const std::u16string &name) {
  Load(dir);
  for (auto &c : dir.children)
    if (SameName(c->name, name)) return c.get();
  return nullptr;
}

// Does not look for an existing entry of that name, so callers try Child first. The returned
// pointer stays valid as siblings are added, because the vector holds owning pointers and not the
// nodes themselves.
FileTree::Node *FileTree::Create(Node &dir, const std::u16string &name, bool directory, uint64_t attributes) {
  auto node = std::make_unique<Node>();
  node->name = name;
  node->directory = directory;
  node->attributes = attributes & EFI_FILE_VALID_ATTR & ~EFI_FILE_DIRECTORY;
  node->parent = &dir;
  node->modified = DefaultTime();
  dir.children.push_back(std::move(node));
  return dir.children.back().get();
}

void FileTree::Remove(Node &node) {
  Node *parent = node.parent;
  if (parent == nullptr) return;
  auto it = std::find_if(parent->children.begin(), parent->children.end(),
                         [&](const std::unique_ptr<Node> &c) { return c.get() == &node; });
  if (it == parent->children.end()) return;
  // The node moves to removed_ instead of being freed, since other open handles may still point at
  // it. They see this flag and answer with a device error.
  node.deleted = true;
  node.parent = nullptr;
  removed_.push_back(std::move(*it));
  parent->children.erase(it);
}

// Adds up file sizes rounded up to whole blocks: with 4096-byte blocks, 5000 bytes count as 8192
// and an empty file as 0. It does not load directories, so unread ones add nothing.
uint64_t FileTree::UsedBytes() const {
  uint64_t used = 0;
  std::vector<const Node *> stack{root_.get()};
  while (!stack.empty()) {
    const Node *n = stack.back();
    stack.pop_back();
    used += (SizeOf(*n) + block_size - 1) / block_size * block_size;
    for (const auto &c : n->children) stack.push_back(c.get());
  }
  return used;
}

// ---- The file protocol -------------------------------------------------------------

struct SimpleFileSystem::OpenFile {
  EFI_FILE_PROTOCOL Protocol;  // first: the interface pointer is the handle's address
  SimpleFileSystem *volume;
  FileTree::Node *node;
  uint64_t mode;
  uint64_t position;  // files: the byte offset; directories: the next entry
  std::string program;  // the program whose call opened it (Platform::ProgramOf), "" for none
};

// The calls share an order of checks: the handle and the required pointers first, then an
// abandoned volume, then a deleted node before its contents are used. Close and Delete differ, as
// they release the handle even on an abandoned volume.
struct FileCalls {
  using OpenFile = SimpleFileSystem::OpenFile;
  using Node = FileTree::Node;

  static OpenFile *Resolve(EFI_FILE_PROTOCOL *This, const char *call) {
    CheckServiceCall(Service::File, call);
    // The lookup compares pointer values alone, so a closed handle is recognised without reading
    // its freed memory. The cast is valid because Protocol is the first member of OpenFile.
    if (This != nullptr && LiveFiles().count(This) != 0) return reinterpret_cast<OpenFile *>(This);
    if (Platform *p = Platform::CurrentOrNull())
      p->ReportDefect(DefectKind::InvalidHandle,
                      std::string("EFI_FILE_PROTOCOL.") + call + " on a file handle that is not open");
    return nullptr;
  }

  // "." and ".." (in a subdirectory), then the entries a listing shows.
  static size_t EntryCount(OpenFile &f) {
    FileTree &tree = *f.volume->tree_;
    // The count must skip the same children as the loop in Read; if the two differed, a position
    // below the count could find no entry.
    tree.Load(*f.node);
    size_t n = f.node->parent != nullptr ? 2 : 0;
    for (auto &c : f.node->children)
      if (!c->forbidden && !c->corrupt) ++n;
    return n;
  }

  static std::vector<uint8_t> InfoRecord(FileTree &tree, const Node &node, const std::u16string &name) {
    // The name follows the fixed header, with room for its terminator: "a.txt" adds (5 + 1) * 2 =
    // 12 bytes. The terminator itself is the zero left from filling the vector.
    size_t size = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
    std::vector<uint8_t> rec(size, 0);
    EFI_FILE_INFO info{};
    info.Size = size;
    info.FileSize = tree.SizeOf(node);
    // Rounds up to whole blocks: 5000 bytes with 4096-byte blocks give 8192. The tree's block_size
    // must not be zero.
    info.PhysicalSize = (info.FileSize + tree.block_size - 1) / tree.block_size * tree.block_size;
    info.CreateTime = node.created.Year != 0 ? node.created : node.modified;
    info.LastAccessTime = node.accessed.Year != 0 ? node.accessed : node.modified;
    info.ModificationTime = node.modified;
    info.Attribute = node.attributes | (node.directory ? EFI_FILE_DIRECTORY : 0);
    std::memcpy(rec.data(), &info, SIZE_OF_EFI_FILE_INFO);
    std::memcpy(rec.data() + SIZE_OF_EFI_FILE_INFO, name.data(), name.size() * sizeof(CHAR16));
    return rec;
  }

  // The size test comes before the null test, so a caller can pass size 0 with no buffer to learn
  // the size needed, then call again.
  static EFI_STATUS Answer(const std::vector<uint8_t> &rec, UINTN *BufferSize, VOID *Buffer) {
    if (*BufferSize < rec.size()) {
      *BufferSize = rec.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(Buffer, rec.data(), rec.size());
    *BufferSize = rec.size();
    return EFI_SUCCESS;
  }

  // Resolves a path from the root when it starts with a backslash, otherwise from the handle's own
  // directory. An empty path opens that directory again. *NewHandle is written on success alone.
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                UINT64 OpenMode, UINT64 Attributes) {
    OpenFile *f = Resolve(This, "Open");
    if (f == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
    if (f->volume->abandoned_) return EFI_NO_MEDIA;  // the volume went with its medium
    if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
        OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
      return EFI_INVALID_PARAMETER;
    if ((OpenMode & EFI_FILE_MODE_CREATE) && (Attributes & ~EFI_FILE_VALID_ATTR)) return EFI_INVALID_PARAMETER;
    size_t len = 0;
    while (len < kMaxPathChars && FileName[len] != 0) ++len;
    if (len == kMaxPathChars) return EFI_INVALID_PARAMETER;
    std::u16string path(FileName, len);
    SimpleFileSystem &vol = *f->volume;
    FileTree &tree = *vol.tree_;
    // Tested before any lookup, so on a read-only tree a write open answers write protected even
    // for a file that does not exist.
    if ((OpenMode & EFI_FILE_MODE_WRITE) && tree.ReadOnly()) return EFI_WRITE_PROTECTED;
    if (f->node->deleted) return EFI_DEVICE_ERROR;

    Node *cur = f->node;
    if (!path.empty() && path[0] == u'\\') {
      cur = tree.Root();
    } else if (!cur->directory) {
      return EFI_NOT_FOUND;
    }
    std::vector<std::u16string> parts;
    std::u16string part;
    for (char16_t c : path) {
      if (c == u'\\') {
        if (!part.empty()) parts.push_back(part);
        part.clear();
      } else {
        part.push_back(c);
      }
    }
    if (!part.empty()) parts.push_back(part);

    bool created = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::u16string &p = parts[i];
      bool last = i + 1 == parts.size();
      // Reached for each part, so a path that goes on past a file is not found, including one that
      // continues with "." or "..".
      if (!cur->directory) return EFI_NOT_FOUND;
      if (p == u".") continue;
      if (p == u"..") {
        if (cur->parent == nullptr) return EFI_NOT_FOUND;  // nothing above the root
        cur = cur->parent;
        continue;
      }
      Node *next = tree.Child(*cur, p);
      if (next != nullptr && next->forbidden) {
        if (vol.platform_.GetTrace().Records("io"))
          vol.platform_.GetTrace().Add(
              "io", "file system " + vol.name_ + ": refused a link out of the volume: " + ToUtf8(path));
        return EFI_ACCESS_DENIED;
      }
      if (next != nullptr && next->corrupt) return EFI_VOLUME_CORRUPTED;
      if (next == nullptr) {
        // Just the last part may be created; a missing directory on the way is an error. With the
        // create mode an existing entry is simply opened.
        if (!last || !(OpenMode & EFI_FILE_MODE_CREATE)) return EFI_NOT_FOUND;
        // Checked on creation alone: for an open without create, a name with these characters is
        // just not found.
        static constexpr char16_t kInvalid[] = u"\"*/:<>?|";
        for (char16_t c : p)
          if (c < 0x20 || std::u16string_view(kInvalid).find(c) != std::u16string_view::npos)
            return EFI_INVALID_PARAMETER;
        next = tree.Create(*cur, p, (Attributes & EFI_FILE_DIRECTORY) != 0, Attributes);
        created = true;
      }
      cur = next;
    }
    // A read-only file may be created (and written through that handle), not reopened for writing.
    if (!created && (OpenMode & EFI_FILE_MODE_WRITE) && (cur->attributes & EFI_FILE_READ_ONLY))
      return EFI_ACCESS_DENIED;
    // An open handle holds a plain pointer to the node, which the tree keeps alive even after the
    // node is removed.
    OpenFile *h = vol.NewHandle(cur, OpenMode);
    *NewHandle = &h->Protocol;
    if (vol.platform_.GetTrace().Records("io"))
      vol.platform_.GetTrace().Add("io", "file system " + vol.name_ + ": open " + ToUtf8(path),
                                   {{"volume", vol.name_}, {"op", "open"}, {"path", ToUtf8(path)}});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    OpenFile *f = Resolve(This, "Close");
    if (f == nullptr) return EFI_INVALID_PARAMETER;
    f->volume->CloseHandle(f);
    return EFI_SUCCESS;
  }

  // The handle is closed whatever the outcome, and a refusal is reported as a warning. The root, a
  // directory with entries, a read-only handle and an already deleted node are all refused.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    OpenFile *f = Resolve(This, "Delete");
    if (f == nullptr) return EFI_INVALID_PARAMETER;
    SimpleFileSystem &vol = *f->volume;
    FileTree &tree = *vol.tree_;
    Node *node = f->node;
    bool can = !vol.abandoned_ && !tree.ReadOnly() && (f->mode & EFI_FILE_MODE_WRITE) && node->parent != nullptr &&
               !node->deleted && (!node->directory || node->children.empty());
    // Frees f, so everything needed from it was read above; the node belongs to the tree and is
    // still valid for Remove.
    vol.CloseHandle(f);
    if (!can) return EFI_WARN_DELETE_FAILURE;
    tree.Remove(*node);
    return EFI_SUCCESS;
  }

  // On a file this copies bytes from the position; on a directory each call returns one entry's
  // record, and position counts entries instead of bytes.
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
    OpenFile *f = Resolve(This, "Read");
    if (f == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
    if (f->volume->abandoned_) return EFI_NO_MEDIA;  // the volume went with its medium
    SimpleFileSystem &vol = *f->volume;
    FileTree &tree = *vol.tree_;
    if (f->node->deleted) return EFI_DEVICE_ERROR;
    if (!f->node->directory) {
      uint64_t size = tree.SizeOf(*f->node);
      // A position exactly at the end is allowed and reads 0 bytes with success. Past the end it
      // is an error, which also keeps size - position from wrapping.
      if (f->position > size) return EFI_DEVICE_ERROR;
      if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
      // For a 1000-byte file at position 900, a 512-byte buffer asks for 100 bytes.
      size_t want = static_cast<size_t>(std::min<uint64_t>(*BufferSize, size - f->position));
      size_t n = tree.ReadData(*f->node, f->position, want, static_cast<uint8_t *>(Buffer));
      // Returns before the position moves, so the same range can be tried again. A host file that
      // came up short is not an error; the caller gets the smaller count.
      if (n < want && tree.GetSource() != nullptr) return EFI_DEVICE_ERROR;  // the medium failed under the volume
      f->position += n;
      *BufferSize = n;
      if (vol.platform_.GetTrace().Records("io"))
        vol.platform_.GetTrace().Add(
            "io", "file system " + vol.name_ + ": read " + std::to_string(n) + " bytes of " + ToUtf8(f->node->name),
            {{"volume", vol.name_}, {"op", "read"}, {"bytes", n}});
      return EFI_SUCCESS;
    }
    size_t count = EntryCount(*f);
    // The end of a directory is success with a size of 0, which is how a caller knows to stop.
    if (f->position >= count) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    std::vector<uint8_t> rec;
    size_t index = static_cast<size_t>(f->position);
    if (f->node->parent != nullptr && index < 2) {
      rec = InfoRecord(tree, index == 0 ? *f->node : *f->node->parent, index == 0 ? u"." : u"..");
    } else {
      // In a subdirectory the first two positions are "." and "..", so position 4 skips two
      // visible children and returns the third.
      size_t skip = index - (f->node->parent != nullptr ? 2 : 0);
      for (auto &c : f->node->children) {
        if (c->forbidden || c->corrupt) continue;
        if (skip-- == 0) {
          rec = InfoRecord(tree, *c, c->name);
          break;
        }
      }
    }
    EFI_STATUS status = Answer(rec, BufferSize, Buffer);
    // Advances on success alone, so a caller told that its buffer is too small gets the same entry
    // when it calls again with a larger one.
    if (status == EFI_SUCCESS) f->position++;
    return status;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
    OpenFile *f = Resolve(This, "Write");
    if (f == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
    if (f->volume->abandoned_) return EFI_NO_MEDIA;  // the volume went with its medium
    FileTree &tree = *f->volume->tree_;
    if (f->node->deleted) return EFI_DEVICE_ERROR;
    if (f->node->directory) return EFI_UNSUPPORTED;
    // Host and source trees are read-only and leave here, so the code below can work directly on
    // the node's in-memory data.
    if (tree.ReadOnly()) return EFI_WRITE_PROTECTED;
    if (!(f->mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
    if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> &data = f->node->data;
    if (tree.UsedBytes() + *BufferSize > tree.volume_size) return EFI_VOLUME_FULL;
    // Writing past the end fills the gap with zeros: 10 bytes at position 100 of a 40-byte file
    // give 110 bytes, with 40 to 99 zero. Data is not shortened when the write ends before the old
    // end.
    if (f->position + *BufferSize > data.size()) data.resize(static_cast<size_t>(f->position + *BufferSize), 0);
    if (*BufferSize != 0) std::memcpy(data.data() + f->position, Buffer, *BufferSize);
    f->position += *BufferSize;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
    OpenFile *f = Resolve(This, "GetPosition");
    if (f == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
    if (f->volume->abandoned_) return EFI_NO_MEDIA;  // the volume went with its medium
    if (f->node->deleted) return EFI_DEVICE_ERROR;
    if (f->node->directory) return EFI_UNSUPPORTED;
    *Position = f->position;
    return EFI_SUCCESS;
  }

  // A directory can just be rewound to its first entry. For a file, all ones means the end, and
  // any other value is stored unchecked: a later Read past the end fails, while a Write there
  // extends the file.
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
    OpenFile *f = Resolve(This, "SetPosition");
    if (f == nullptr) return EFI_INVALID_PARAMETER;
    if (f->volume->abandoned_) return EFI_NO_MEDIA;  // the volume went with its medium
    if (f->node->deleted) return EFI_DEVICE_ERROR;
    if (f->node->directory) {
      if (Position != 0) return EFI_UNSUPPORTED;
      f->position = 0;
      return EFI_SUCCESS;
    }
    f->position = Position == ~0ull ? f->volume->tree_->SizeOf(*f->node) : Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize,
                                   VOID *Buffer) {
    OpenFile *f = Resolve(This, "GetInfo");
    if (f == nullptr || InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
    if (f->volume->abandoned_) return EFI_NO_MEDIA;  // the volume went with its medium
    FileTree &tree = *f->volume->tree_;
    auto same = [&](const EFI_GUID &g) { return std::memcmp(InformationType, &g, sizeof g) == 0; };
    if (same(gEfiFileInfoGuid)) {
      // Tested for file information alone; the volume's own information can still be read through
      // the handle of a deleted file.
      if (f->node->deleted) return EFI_DEVICE_ERROR;
      // The root reports an empty name, whatever its node holds.
      return Answer(InfoRecord(tree, *f->node, f->node->parent == nullptr ? u"" : f->node->name), BufferSize, Buffer);
    }
    if (same(gEfiFileSystemInfoGuid)) {
      size_t size = SIZE_OF_EFI_FILE_SYSTEM_INFO + (tree.label.size() + 1) * sizeof(CHAR16);
      std::vector<uint8_t> rec(size, 0);
      EFI_FILE_SYSTEM_INFO info{};
      info.Size = size;
      info.ReadOnly = tree.ReadOnly() ? TRUE : FALSE;
      info.VolumeSize = tree.volume_size;
      uint64_t used = tree.IsHost() ? 0 : tree.UsedBytes();
      // The comparison keeps an overfull volume from wrapping to a huge free size; it reports 0.
      info.FreeSpace = tree.ReadOnly() ? 0 : (used < tree.volume_size ? tree.volume_size - used : 0);
      info.BlockSize = tree.block_size;
      std::memcpy(rec.data(), &info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
      std::memcpy(rec.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, tree.label.data(), tree.label.size() * sizeof(CHAR16));
      return Answer(rec, BufferSize, Buffer);
    }
    if (same(gEfiFileSystemVolumeLabelInfoIdGuid)) {
      std::vector<uint8_t> rec((tree.label.size() + 1) * sizeof(CHAR16), 0);
      std::memcpy(rec.data(), tree.label.data(), tree.label.size() * sizeof(CHAR16));
      return Answer(rec, BufferSize, Buffer);
    }
    return EFI_UNSUPPORTED;
  }

  // Changes a file's size and attributes. The type is checked before the write rules, so an
  // unknown type is unsupported even on a read-only volume.
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize, VOID *Buffer) {
    OpenFile *f = Resolve(This, "SetInfo");
    if (f == nullptr || InformationType == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (f->volume->abandoned_) return EFI_NO_MEDIA;  // the volume went with its medium
    FileTree &tree = *f->volume->tree_;
    bool file_info = std::memcmp(InformationType, &gEfiFileInfoGuid, sizeof(EFI_GUID)) == 0;
    bool known = file_info || std::memcmp(InformationType, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID)) == 0 ||
                 std::memcmp(InformationType, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(EFI_GUID)) == 0;
    if (!known) return EFI_UNSUPPORTED;
    if (tree.ReadOnly()) return EFI_WRITE_PROTECTED;
    if (!(f->mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
    if (!file_info) return EFI_UNSUPPORTED;  // volume label changes are not modelled
    // The smallest valid record is the header with a terminator and no name.
    if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    EFI_FILE_INFO info;
    std::memcpy(&info, Buffer, SIZE_OF_EFI_FILE_INFO);
    // The record's own Size must fit in the buffer, because the name length is computed from it
    // and the copy below would otherwise read past the buffer.
    if (info.Size > BufferSize || info.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    if (info.Attribute & ~EFI_FILE_VALID_ATTR) return EFI_INVALID_PARAMETER;
    if (((info.Attribute & EFI_FILE_DIRECTORY) != 0) != f->node->directory) return EFI_ACCESS_DENIED;
    size_t chars = (static_cast<size_t>(info.Size) - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
    std::u16string name(chars, u'\0');
    std::memcpy(name.data(), static_cast<uint8_t *>(Buffer) + SIZE_OF_EFI_FILE_INFO, chars * sizeof(CHAR16));
    // Cuts the name at its first zero; a name without one is taken whole.
    name.resize(std::u16string_view(name.data(), chars).find(u'\0') == std::u16string::npos
                    ? chars
                    : std::u16string_view(name.data(), chars).find(u'\0'));
    // The comparison ignores case, so sending back a record from GetInfo passes. The root has no
    // parent and its name is not compared.
    if (f->node->parent != nullptr && !SameName(name, f->node->name)) return EFI_ACCESS_DENIED;  // no renames
    // A smaller FileSize cuts the file, and a larger one extends it with zeros.
    if (!f->node->directory) f->node->data.resize(static_cast<size_t>(info.FileSize), 0);
    f->node->attributes = info.Attribute & ~EFI_FILE_DIRECTORY;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
    OpenFile *f = Resolve(This, "Flush");
    if (f == nullptr) return EFI_INVALID_PARAMETER;
    if (f->volume->abandoned_) return EFI_NO_MEDIA;  // the volume went with its medium
    if (f->node->deleted) return EFI_DEVICE_ERROR;
    if (!(f->mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
    return EFI_SUCCESS;
  }

  // With an event the call itself reports success and the real outcome is in Token->Status, which
  // is stored before the signal so that a notified caller finds it. Without an event the status is
  // returned directly.
  static EFI_STATUS Complete(EFI_FILE_IO_TOKEN *Token, EFI_STATUS status) {
    Token->Status = status;
    if (Token->Event == nullptr) return status;
    if (Platform *p = Platform::CurrentOrNull()) p->BootServices()->SignalEvent(Token->Event);
    return EFI_SUCCESS;
  }

  // The Ex calls do the whole operation before they return, so a token is not left pending. For
  // ReadEx and WriteEx the byte count is the token's own BufferSize.
  static EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                  UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
    if (Token == nullptr) return EFI_INVALID_PARAMETER;
    return Complete(Token, Open(This, NewHandle, FileName, OpenMode, Attributes));
  }
  static EFI_STATUS EFIAPI ReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
    if (Token == nullptr) return EFI_INVALID_PARAMETER;
    return Complete(Token, Read(This, &Token->BufferSize, Token->Buffer));
  }
  static EFI_STATUS EFIAPI WriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
    if (Token == nullptr) return EFI_INVALID_PARAMETER;
    return Complete(Token, Write(This, &Token->BufferSize, Token->Buffer));
  }
  static EFI_STATUS EFIAPI FlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
    if (Token == nullptr) return EFI_INVALID_PARAMETER;
    return Complete(Token, Flush(This));
  }
};

// ---- SimpleFileSystem ---------------------------------------------------------------

SimpleFileSystem::SimpleFileSystem(Platform &platform, std::shared_ptr<FileTree> tree, std::string name)
    : platform_(platform), tree_(std::move(tree)), name_(std::move(name)) {
  if (!tree_) throw std::invalid_argument("a file system needs a tree");
  instance_.Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  instance_.Protocol.OpenVolume = &OpenVolume;
  // OpenVolume receives just a protocol pointer and casts it back to the Instance to find this
  // object, so Protocol has to stay at the start of Instance.
  instance_.Owner = this;
}

// Handles still open are taken out of LiveFiles before they are freed, so a later call on one is
// reported as a stale handle.
SimpleFileSystem::~SimpleFileSystem() {
  for (OpenFile *f : open_) {
    LiveFiles().erase(&f->Protocol);
    delete f;
  }
}

void SimpleFileSystem::ReportOpenHandles() {
  // A program's handles are its own leak; the rest are the boot's.
  std::map<std::string, size_t> by_program;
  for (const OpenFile *f : open_) ++by_program[f->program];
  for (const auto &[program, count] : by_program)
    platform_.ReportDefectOf(program, DefectKind::Leak,
                             "file system " + name_ + ": " + std::to_string(count) + " file handle(s) never closed");
}

SimpleFileSystem::OpenFile *SimpleFileSystem::NewHandle(FileTree::Node *node, uint64_t mode) {
  auto *f = new OpenFile{};
  EFI_FILE_PROTOCOL &p = f->Protocol;
  p.Revision = EFI_FILE_PROTOCOL_REVISION2;
  p.Open = &FileCalls::Open;
  p.Close = &FileCalls::Close;
  p.Delete = &FileCalls::Delete;
  p.Read = &FileCalls::Read;
  p.Write = &FileCalls::Write;
  p.GetPosition = &FileCalls::GetPosition;
  p.SetPosition = &FileCalls::SetPosition;
  p.GetInfo = &FileCalls::GetInfo;
  p.SetInfo = &FileCalls::SetInfo;
  p.Flush = &FileCalls::Flush;
  p.OpenEx = &FileCalls::OpenEx;
  p.ReadEx = &FileCalls::ReadEx;
  p.WriteEx = &FileCalls::WriteEx;
  p.FlushEx = &FileCalls::FlushEx;
  f->volume = this;
  f->node = node;
  f->mode = mode;
  f->position = 0;
  if (std::optional<std::string> program = platform_.ProgramOf(RunningCodeScope::Current())) f->program = *program;
  open_.insert(f);
  LiveFiles().insert(&f->Protocol);
  return f;
}

void SimpleFileSystem::CloseHandle(OpenFile *file) {
  LiveFiles().erase(&file->Protocol);
  open_.erase(file);
  delete file;
}

EFI_STATUS EFIAPI SimpleFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  CheckServiceCall(Service::SimpleFileSystem, "OpenVolume");
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  SimpleFileSystem &self = *reinterpret_cast<Instance *>(This)->Owner;
  if (self.abandoned_) return EFI_NO_MEDIA;
  OpenFile *f =
      self.NewHandle(self.tree_->Root(), EFI_FILE_MODE_READ | (self.tree_->ReadOnly() ? 0 : EFI_FILE_MODE_WRITE));
  *Root = &f->Protocol;
  if (self.platform_.GetTrace().Records("io"))
    self.platform_.GetTrace().Add("io", "file system " + self.name_ + ": volume opened", {{"volume", self.name_}});
  return EFI_SUCCESS;
}

// ---- FileSystemDevice ---------------------------------------------------------------

FileSystemDevice::FileSystemDevice(Platform &platform, std::string name, std::vector<uint8_t> device_path,
                                   std::shared_ptr<FileTree> tree)
    : Component(platform), path_(std::move(device_path)), volume_(platform, std::move(tree), std::move(name)) {
  // The path is installed as it stands, so it must be one path that fills the vector exactly, with
  // no bytes after its end node.
  if (path_bytes::Size(path_.data(), path_.size()) != path_.size())
    throw std::invalid_argument(volume_.Name() + ": device path is not a single well-formed path");
}

FileSystemDevice::~FileSystemDevice() = default;

void FileSystemDevice::Start() {
  // The interfaces point into path_ and volume_, so neither may be reallocated or replaced while
  // they are installed.
  EFI_STATUS status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &gEfiDevicePathProtocolGuid, path_.data(), &gEfiSimpleFileSystemProtocolGuid, volume_.Protocol(),
      nullptr);
  if (EFI_ERROR(status)) {
    platform_.ReportDefect(DefectKind::Other, "file system " + volume_.Name() + " could not be installed");
    handle_ = nullptr;
    return;
  }
  platform_.GetTrace().Add("device",
                           "file system " + volume_.Name() + (volume_.Tree().ReadOnly() ? " (read-only)" : ""),
                           {{"volume", volume_.Name()}});
}

void FileSystemDevice::Finish(bool ended_by_reset) {
  // Handles open at a reset are not counted as leaks.
  if (!ended_by_reset) volume_.ReportOpenHandles();
}

// ---- VolumeDriver -------------------------------------------------------------------

VolumeDriver::VolumeDriver(Platform &platform, std::string name) : DriverModel(platform, std::move(name)) {}
VolumeDriver::~VolumeDriver() = default;

void VolumeDriver::Finish(bool ended_by_reset) {
  if (ended_by_reset) return;
  for (Mounted &m : mounted_) m.volume->ReportOpenHandles();
  for (auto &v : abandoned_) v->ReportOpenHandles();
}

SimpleFileSystem *VolumeDriver::VolumeOn(EFI_HANDLE controller) {
  for (Mounted &m : mounted_)
    if (m.controller == controller) return m.volume.get();
  return nullptr;
}

// Decides without a lasting change: Disk I/O is opened exclusively as a trial and closed again at
// once.
EFI_STATUS VolumeDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (EFI_ERROR(bs->OpenProtocol(controller, &gEfiBlockIoProtocolGuid, nullptr, DriverHandle(), controller,
                                 EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_UNSUPPORTED;
  if (!Claims(controller)) return EFI_UNSUPPORTED;
  VOID *iface = nullptr;
  EFI_STATUS status = bs->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &iface, DriverHandle(), controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  // These two codes say that this or another driver already holds Disk I/O, so they are passed on
  // rather than turned into unsupported.
  if (EFI_ERROR(status)) return status == EFI_ALREADY_STARTED || status == EFI_ACCESS_DENIED ? status : EFI_UNSUPPORTED;
  bs->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, DriverHandle(), controller);
  return EFI_SUCCESS;
}

// Disk I/O stays open under this driver for as long as the volume is mounted, and each failure
// after the open closes it again. A volume whose interface could not be installed is freed on
// return.
EFI_STATUS VolumeDriver::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (!Claims(controller)) return EFI_UNSUPPORTED;
  VOID *iface = nullptr;
  EFI_STATUS status = bs->OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &iface, DriverHandle(), controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  std::string name;
  std::shared_ptr<FileTree> tree = Mount(controller, static_cast<EFI_DISK_IO_PROTOCOL *>(iface), name);
  if (!tree) {
    bs->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, DriverHandle(), controller);
    return EFI_UNSUPPORTED;
  }
  auto volume = std::make_unique<SimpleFileSystem>(platform_, tree, name);
  status = bs->InstallProtocolInterface(&controller, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE,
                                        volume->Protocol());
  if (EFI_ERROR(status)) {
    bs->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, DriverHandle(), controller);
    return status;
  }
  platform_.GetTrace().Add("device",
                           Name() + " driver: volume on " + name + (tree->ReadOnly() ? " (read-only)" : ""),
                           {{"volume", name}, {"read_only", tree->ReadOnly()}});
  // Moving the owning pointer does not move the volume, so the interface just installed stays
  // valid as mounted_ grows.
  mounted_.push_back(Mounted{controller, std::move(volume)});
  return EFI_SUCCESS;
}

EFI_STATUS VolumeDriver::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  auto it =
      std::find_if(mounted_.begin(), mounted_.end(), [&](const Mounted &m) { return m.controller == controller; });
  if (it == mounted_.end()) return EFI_DEVICE_ERROR;
  // Comes first, so that when the removal is refused the volume is still mounted and nothing has
  // changed.
  EFI_STATUS status =
      bs->UninstallProtocolInterface(controller, &gEfiSimpleFileSystemProtocolGuid, it->volume->Protocol());
  if (EFI_ERROR(status)) return status;
  bs->CloseProtocol(controller, &gEfiDiskIoProtocolGuid, DriverHandle(), controller);
  if (it->volume->OpenHandles() != 0) {
    // Open handles point at the volume, so it is kept alive instead of being freed. Its calls then
    // answer that there is no medium, which also keeps them from reading through the Disk I/O just
    // released.
    it->volume->Abandon();
    abandoned_.push_back(std::move(it->volume));
  }
  mounted_.erase(it);
  platform_.GetTrace().Add("device", Name() + " driver: volume stopped");
  return EFI_SUCCESS;
}

// ---- FileSystemDriver ---------------------------------------------------------------

FileSystemDriver::FileSystemDriver(Platform &platform) : VolumeDriver(platform, "file system") {}
FileSystemDriver::~FileSystemDriver() = default;

void FileSystemDriver::Attach(std::vector<uint8_t> disk_path, std::optional<uint32_t> partition,
                              std::shared_ptr<FileTree> tree) {
  if (!tree) throw std::invalid_argument("a file system needs a tree");
  size_t size = path_bytes::Size(disk_path.data(), disk_path.size());
  if (size == 0) throw std::invalid_argument("file system attachment: the disk path is not well formed");
  // Drops bytes after the end node. Match subtracts the end node's length from this size and needs
  // the path to end exactly there.
  disk_path.resize(size);
  attachments_.push_back(Attachment{std::move(disk_path), partition, std::move(tree)});
}

// The Disk I/O interface is not used, because contents come from the attached tree. The tree is
// shared, so a volume mounted again later shows changes made through an earlier mount.
std::shared_ptr<FileTree> FileSystemDriver::Mount(EFI_HANDLE controller, EFI_DISK_IO_PROTOCOL *, std::string &name) {
  const Attachment *a = Match(controller);
  if (a == nullptr) return nullptr;
  name = a->partition ? "partition " + std::to_string(*a->partition) : std::string("whole medium");
  return a->tree;
}

// Finds the attachment whose disk path starts the controller's path. Without a partition number
// the two lengths must be equal; with one, exactly one partition node may follow the disk's nodes.
const FileSystemDriver::Attachment *FileSystemDriver::Match(EFI_HANDLE controller) {
  VOID *iface = nullptr;
  if (EFI_ERROR(platform_.BootServices()->OpenProtocol(controller, &gEfiDevicePathProtocolGuid, &iface, DriverHandle(),
                                                       controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return nullptr;
  size_t size = path_bytes::Size(iface, 0x10000);
  if (size == 0) return nullptr;
  const uint8_t *path = static_cast<const uint8_t *>(iface);
  for (const Attachment &a : attachments_) {
    // Leaves out the end node, which in a partition's path comes later. A 30-byte disk path gives
    // a prefix of 26; a 42-byte hard drive node and the 4-byte end node then make 72 bytes in all.
    size_t prefix = a.disk_path.size() - END_DEVICE_PATH_LENGTH;
    if (size < a.disk_path.size() || std::memcmp(path, a.disk_path.data(), prefix) != 0) continue;
    if (!a.partition) {
      if (size == a.disk_path.size()) return &a;
      continue;
    }
    const uint8_t *node = path + prefix;
    // A node's length is stored in its bytes 2 and 3, low byte first, and need not be aligned.
    size_t node_len = static_cast<size_t>(node[2]) | (static_cast<size_t>(node[3]) << 8);
    if (prefix + node_len + END_DEVICE_PATH_LENGTH != size || node[0] != MEDIA_DEVICE_PATH) continue;
    uint32_t number = 0;
    if (node[1] == MEDIA_HARDDRIVE_DP && node_len == sizeof(HARDDRIVE_DEVICE_PATH)) {
      // The partition number is the first field after the 4-byte node header; it is copied because
      // the node may be unaligned.
      std::memcpy(&number, node + 4, 4);
    } else if (node[1] == MEDIA_CDROM_DP && node_len == sizeof(CDROM_DEVICE_PATH)) {
      std::memcpy(&number, node + 4, 4);
    } else {
      continue;
    }
    if (number == *a.partition) return &a;
  }
  return nullptr;
}

// ---- Scenario configuration ------------------------------------------------------

std::shared_ptr<FileTree> ScenarioFileTree(const Node &owner, const BuildContext &context) {
  if (auto dir = owner.Get("host_dir")) {
    std::string path = ResolvePath(context, *dir);
    if (!std::filesystem::is_directory(path)) dir->Fail("\"" + path + "\" is not a directory");
    if (auto why = UnsafeHostTree(path)) dir->Fail(*why);
    return FileTree::FromHostDirectory(path);
  }
  auto tree = std::make_shared<FileTree>();
  if (auto files = owner.Get("files")) {
    if (!files->Json().is_object()) files->Fail("files is an object of path: contents");
    for (auto it = files->Json().begin(); it != files->Json().end(); ++it) {
      Node contents(it.value(), MemberPointer(files->Pointer(), it.key()));
      if (it.key().empty() || it.key().find("..") != std::string::npos) contents.Fail("a file path is a plain path");
      if (it.key().back() == '/') {
        tree->AddDirectory(it.key());
        continue;
      }
      tree->AddFile(it.key(), FileContents(contents, context));
    }
  }
  return tree;
}

void ConfigureFileSystem(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"kind", "name", "path", "blocks", "files", "host_dir"});
  BlockDevice::Config config;
  config.name = n.String("name", "volume");
  config.device_path = n.At("path").DevicePath();
  config.blocks = n.Unsigned("blocks", 8192, uint64_t{1} << 21);
  config.connect_on_start = true;
  auto tree = ScenarioFileTree(n, context);
  // The keys, the path and the tree have been checked by now, so a call without a platform still
  // reports errors in the configuration but runs no tools and adds no device.
  if (!p) return;
  // A RAM disk at the path whose whole medium is a FAT volume of the files,
  // found by the FAT driver when the disk appears.
  WriteScenarioVolumes(config.contents, config.block_size,
                       {{0, ScenarioVolumeBlocks(config.block_size, config.blocks), tree}});
  // Comes after the image is in config.contents, because the disk is built from this
  // configuration.
  p->Add<BlockDevice>(config);
}

}  // namespace hostsim
