// File systems: Simple File System and File protocols over a tree of files,
// as a FAT driver presents a volume.
//
// A FileTree is the contents of one volume: held in memory (built by a test;
// writable unless marked read-only), a host directory (always read-only; read
// lazily), or read from a source such as a FAT volume on a medium's blocks
// (always read-only; directories listed on first use, file bytes read on each
// Read). A source may find an entry that its volume contradicts (a file
// whose size runs past its clusters): such an entry is not listed and Open
// answers EFI_VOLUME_CORRUPTED. Names compare without regard to
// case, as on FAT. Paths use '\'; "." and ".." are understood, and ".." above
// the root is not found. A host directory never lets a path leave it: ".."
// is resolved in the tree, not by the host, and a symbolic link whose target
// lies outside the root is refused (EFI_ACCESS_DENIED) and not listed.
//
// File protocol behaviour (revision 2; the ...Ex calls complete at once and
// signal the token's event):
//   Open       modes READ, READ|WRITE, READ|WRITE|CREATE, else EFI_INVALID_PARAMETER;
//              a write mode on a read-only volume EFI_WRITE_PROTECTED; a missing
//              name EFI_NOT_FOUND; a read-only file for writing EFI_ACCESS_DENIED;
//              a relative name from a handle that is not a directory EFI_NOT_FOUND
//   Read       files: up to *BufferSize bytes from the position (0 at the end,
//              EFI_DEVICE_ERROR past it); directories: one EFI_FILE_INFO per
//              call ("." and ".." first in a subdirectory, as FAT has them),
//              EFI_BUFFER_TOO_SMALL with the size needed, 0 bytes at the end
//   Write      EFI_WRITE_PROTECTED on a read-only volume, EFI_ACCESS_DENIED on
//              a handle opened for reading, EFI_UNSUPPORTED on a directory
//   SetPosition  files: any position, 0xFFFFFFFFFFFFFFFF = end of file;
//                directories: 0 only (restart the listing), else EFI_UNSUPPORTED
//   GetPosition  EFI_UNSUPPORTED on a directory
//   GetInfo    EFI_FILE_INFO, EFI_FILE_SYSTEM_INFO, the volume label;
//              EFI_BUFFER_TOO_SMALL with the size needed; other types EFI_UNSUPPORTED
//   Delete     closes the handle; EFI_WARN_DELETE_FAILURE when the file stays
// A handle used after Close (or never opened) is reported as a defect and
// answered EFI_INVALID_PARAMETER; handles still open when the boot ends are
// reported as leaks.
#ifndef AMTBOOT_HOSTSIM_STORAGE_FILE_SYSTEM_H
#define AMTBOOT_HOSTSIM_STORAGE_FILE_SYSTEM_H

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/driver_model/driver_model.h"
#include "hostsim/core/platform.h"
#include "platform/protocols/disk_io.h"
#include "platform/protocols/simple_file_system.h"

namespace hostsim {

class FileTree {
 public:
  struct Node {
    std::u16string name;
    bool directory = false;
    uint64_t attributes = 0;    // EFI_FILE_* attributes other than EFI_FILE_DIRECTORY
    std::vector<uint8_t> data;  // in-memory file contents
    uint64_t listed_size = 0;   // host or source file: its size when listed
    std::string host_path;      // host node: the real path, inside the root
    uint64_t source_ref = 0;    // source node: where the source keeps it (FAT: the first cluster)
    bool forbidden = false;     // host link leading out of the root
    bool corrupt = false;       // source node its volume contradicts
    bool loaded = true;         // host or source directory: children listed yet
    bool deleted = false;
    EFI_TIME modified{};
    EFI_TIME created{};         // Year 0: as `modified`
    EFI_TIME accessed{};        // Year 0: as `modified`
    Node *parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
  };

  // Where a read-only volume's entries and bytes come from.
  class Source {
   public:
    virtual ~Source() = default;
    // The entries of `dir` (each with its name, attributes, times, listed
    // size and source_ref; directories with loaded = false).
    virtual std::vector<std::unique_ptr<Node>> List(const Node &dir) = 0;
    // Up to `size` bytes of `file` at `offset` (below its listed size) into
    // `out`; the count read (short when the medium failed).
    virtual size_t Read(const Node &file, uint64_t offset, size_t size, uint8_t *out) = 0;
  };

  // An empty in-memory volume.
  FileTree();
  ~FileTree();
  FileTree(const FileTree &) = delete;
  FileTree &operator=(const FileTree &) = delete;

  // A read-only volume showing a host directory. Throws
  // std::invalid_argument when `dir` is not a directory.
  static std::shared_ptr<FileTree> FromHostDirectory(const std::string &dir);
  // A read-only volume whose root is `root` (its source_ref and times) as
  // `source` reads it.
  static std::shared_ptr<FileTree> FromSource(std::unique_ptr<Source> source, const Node &root);

  // In-memory volumes: a file (directories on the way made as needed; an
  // existing file is replaced) or a directory. Paths use '/' or '\'.
  void AddFile(const std::string &path, std::vector<uint8_t> data, uint64_t attributes = 0);
  void AddDirectory(const std::string &path);
  // The contents of a file as they stand now, or nullopt.
  std::optional<std::vector<uint8_t>> Contents(const std::string &path);

  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  bool IsHost() const { return host_; }
  Source *GetSource() const { return source_.get(); }
  std::u16string label = u"NO NAME";
  uint32_t block_size = 512;
  uint64_t volume_size = 64ull << 20;

  // ---- for the file protocol -------------------------------------------------
  Node *Root() { return root_.get(); }
  // Lists a host directory's entries on first use.
  void Load(Node &dir);
  uint64_t SizeOf(const Node &node) const;
  // Reads up to `size` bytes at `offset` into `out`; the count read.
  size_t ReadData(const Node &node, uint64_t offset, size_t size, uint8_t *out);
  // The child of `dir` with this name (case-insensitive), or null.
  Node *Child(Node &dir, const std::u16string &name);
  // A new empty child (in-memory volumes).
  Node *Create(Node &dir, const std::u16string &name, bool directory, uint64_t attributes);
  // Takes a node out of the tree; it stays alive for handles still open on it.
  void Remove(Node &node);
  uint64_t UsedBytes() const;

 private:
  Node *Walk(const std::string &path, bool make_dirs);

  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Node>> removed_;
  std::string host_root_;  // realpath of the host directory
  std::unique_ptr<Source> source_;
  bool read_only_ = false;
  bool host_ = false;
};

// One volume's Simple File System protocol over a tree, installable on any
// handle. Not a component: its owner (a driver model or device) keeps it.
class SimpleFileSystem {
 public:
  SimpleFileSystem(Platform &platform, std::shared_ptr<FileTree> tree, std::string name);
  ~SimpleFileSystem();
  SimpleFileSystem(const SimpleFileSystem &) = delete;
  SimpleFileSystem &operator=(const SimpleFileSystem &) = delete;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &instance_.Protocol; }
  FileTree &Tree() { return *tree_; }
  const std::string &Name() const { return name_; }
  size_t OpenHandles() const { return open_.size(); }
  // The volume's medium is gone (its driver stopped): handles still open
  // answer EFI_NO_MEDIA to everything but Close, as on a volume whose disk
  // was pulled, until they are closed.
  void Abandon() { abandoned_ = true; }
  bool Abandoned() const { return abandoned_; }
  // Reports the handles still open as leaks.
  void ReportOpenHandles();

  struct OpenFile;

 private:
  struct Instance {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    SimpleFileSystem *Owner;
  };
  friend struct FileCalls;
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  OpenFile *NewHandle(FileTree::Node *node, uint64_t mode);
  void CloseHandle(OpenFile *file);

  Platform &platform_;
  std::shared_ptr<FileTree> tree_;
  std::string name_;
  Instance instance_{};
  std::set<OpenFile *> open_;
  bool abandoned_ = false;
};

// A handle with a device path and a file system on it and nothing below (a
// RAM disk, a virtual medium): created when the component starts.
class FileSystemDevice : public Component {
 public:
  FileSystemDevice(Platform &platform, std::string name, std::vector<uint8_t> device_path,
                   std::shared_ptr<FileTree> tree);
  ~FileSystemDevice() override;
  void Start() override;
  void Finish(bool ended_by_reset) override;
  EFI_HANDLE Handle() const { return handle_; }
  SimpleFileSystem &Volume() { return volume_; }

 private:
  std::vector<uint8_t> path_;
  SimpleFileSystem volume_;
  EFI_HANDLE handle_ = nullptr;
};

// What every file system driver of the platform shares: it binds to a handle
// with Block I/O and Disk I/O, opening Disk I/O BY_DRIVER while its volume is
// published; Start asks the concrete driver for the volume on the controller
// (none: EFI_UNSUPPORTED, the disk released). When the driver is stopped
// (disconnect, medium change) with files still open, the volume is abandoned
// rather than destroyed.
class VolumeDriver : public DriverModel {
 public:
  VolumeDriver(Platform &platform, std::string name);
  ~VolumeDriver() override;
  void Finish(bool ended_by_reset) override;
  // The volume published on a controller, or null.
  SimpleFileSystem *VolumeOn(EFI_HANDLE controller);

 protected:
  // Whether the driver may take this controller at all (before Disk I/O is opened).
  virtual bool Claims(EFI_HANDLE controller) { return true; }
  // The volume on a controller whose Disk I/O the driver holds, and its name
  // for the trace; null when the controller holds none.
  virtual std::shared_ptr<FileTree> Mount(EFI_HANDLE controller, EFI_DISK_IO_PROTOCOL *disk_io, std::string &name) = 0;

  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) override;

 private:
  struct Mounted {
    EFI_HANDLE controller;
    std::unique_ptr<SimpleFileSystem> volume;
  };
  std::vector<Mounted> mounted_;
  std::vector<std::unique_ptr<SimpleFileSystem>> abandoned_;  // stopped with handles still open
};

// A file system driver for tests whose volumes are trees given to it: a tree
// is attached to a disk (by the disk's device path) and a partition: the
// controller's path must be the disk's followed by exactly one HD() node with
// that partition number or CDROM() node with that boot entry; without a
// partition number the tree is the whole medium's (the controller is the
// disk itself).
class FileSystemDriver : public VolumeDriver {
 public:
  explicit FileSystemDriver(Platform &platform);
  ~FileSystemDriver() override;

  void Attach(std::vector<uint8_t> disk_path, std::optional<uint32_t> partition, std::shared_ptr<FileTree> tree);

 protected:
  bool Claims(EFI_HANDLE controller) override { return Match(controller) != nullptr; }
  std::shared_ptr<FileTree> Mount(EFI_HANDLE controller, EFI_DISK_IO_PROTOCOL *disk_io, std::string &name) override;

 private:
  struct Attachment {
    std::vector<uint8_t> disk_path;
    std::optional<uint32_t> partition;
    std::shared_ptr<FileTree> tree;
  };
  const Attachment *Match(EFI_HANDLE controller);

  std::vector<Attachment> attachments_;
};

// The volume described by `owner`'s "files" or "host_dir" members, as disks
// and file systems take it; and the device kind "file_system".
std::shared_ptr<FileTree> ScenarioFileTree(const Node &owner, const BuildContext &context);
void ConfigureFileSystem(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
