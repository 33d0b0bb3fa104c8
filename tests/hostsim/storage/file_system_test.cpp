/*
 * Checks the simulated UEFI file protocol over a file tree, first one built in memory and then one
 * backed by a host directory. The fixture wraps the tree in a device, starts the platform and
 * returns the root handle, from which the tests open, list, read and write. Small helpers read
 * directories entry by entry and files in chunks, and both move the handle's position. The
 * platform also records misuse, such as a dead handle used or an open one forgotten, so tests
 * close what they open before they look at the defects.
 */
#include "hostsim/storage/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/efi_system_table.h"
#include "tests/hostsim/storage/storage_fixture.h"
#include "tests/common/temp_dir.h"

namespace {

using hostsim::FileSystemDevice;
using hostsim::FileTree;
using storage_test::Pattern;

// The name follows the fixed part of the record and ends in a zero, so it can be built into a
// string from the pointer alone.
std::u16string NameOf(const std::vector<uint8_t> &info) {
  const auto *p = reinterpret_cast<const CHAR16 *>(info.data() + SIZE_OF_EFI_FILE_INFO);
  return std::u16string(p);
}

// Reads one directory entry: probe for the size, then read. Empty at the end.
std::vector<uint8_t> NextEntry(EFI_FILE_PROTOCOL *dir) {
  UINTN size = 0;
  EFI_STATUS status = dir->Read(dir, &size, nullptr);
  // The end is told by success with size 0; while an entry remains, a probe without room fails
  // instead.
  if (status == EFI_SUCCESS && size == 0) return {};
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> info(size);
  // The failed probe did not move the position, so this call returns the very entry that was
  // measured.
  EXPECT_EQ(dir->Read(dir, &size, info.data()), EFI_SUCCESS);
  EXPECT_EQ(size, info.size());
  return info;
}

// Lists from the handle's current position and leaves it at the end; a second listing needs
// SetPosition(0) first.
std::vector<std::u16string> List(EFI_FILE_PROTOCOL *dir) {
  std::vector<std::u16string> names;
  for (std::vector<uint8_t> e = NextEntry(dir); !e.empty(); e = NextEntry(dir)) names.push_back(NameOf(e));
  return names;
}

// Reads from the current position in steps of 100 bytes: a 250-byte file arrives as 100, 100 and
// 50, and a fourth call returning 0 ends the loop.
std::vector<uint8_t> ReadAll(EFI_FILE_PROTOCOL *file) {
  std::vector<uint8_t> out;
  uint8_t chunk[100];
  for (;;) {
    // Set again on each pass, since Read replaces it with the number of bytes delivered.
    UINTN size = sizeof chunk;
    EXPECT_EQ(file->Read(file, &size, chunk), EFI_SUCCESS);
    if (size == 0) return out;
    out.insert(out.end(), chunk, chunk + size);
  }
}

class FileSystemTest : public ::testing::Test {
 protected:
  // Device name and path are fixed, so a test opens one volume. The tree is shared, so a test that
  // keeps its own pointer can inspect or change it behind the protocol. The caller closes the
  // returned root.
  EFI_FILE_PROTOCOL *OpenVolume(std::shared_ptr<FileTree> tree) {
    FileSystemDevice &dev = platform.Add<FileSystemDevice>("ram0", storage_test::PciPath(0x1D, 0), std::move(tree));
    platform.StartComponents();
    VOID *iface = nullptr;
    EXPECT_EQ(platform.BootServices()->HandleProtocol(dev.Handle(), &gEfiSimpleFileSystemProtocolGuid, &iface),
              EFI_SUCCESS);
    auto *sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(iface);
    EFI_FILE_PROTOCOL *root = nullptr;
    EXPECT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
    return root;
  }
  // Builds a new tree on each call, so writes in one test do not reach another. The read-only
  // readme.txt serves the tests of attributes and refused writes.
  static std::shared_ptr<FileTree> BootTree() {
    auto tree = std::make_shared<FileTree>();
    tree->AddFile("EFI/BOOT/BOOTX64.EFI", Pattern(250, 1));
    tree->AddFile("EFI/BOOT/grub.cfg", Pattern(12, 2));
    tree->AddFile("readme.txt", Pattern(5, 3), EFI_FILE_READ_ONLY);
    return tree;
  }
  hostsim::Platform platform;
};

TEST_F(FileSystemTest, OpensCaseInsensitivelyAndReadsTheWholeFile) {
  EFI_FILE_PROTOCOL *root = OpenVolume(BootTree());
  EFI_FILE_PROTOCOL *file = nullptr;
  // Paths are arrays and not literals because Open takes a pointer to non-const characters.
  CHAR16 path[] = u"\\efi\\boot\\bootx64.efi";
  ASSERT_EQ(root->Open(root, &file, path, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(file), Pattern(250, 1));

  UINT64 position = 0;
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 250u);
  ASSERT_EQ(file->SetPosition(file, 10), EFI_SUCCESS);
  uint8_t byte = 0;
  UINTN size = 1;
  ASSERT_EQ(file->Read(file, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, Pattern(250, 1)[10]);
  // All bits set is the request for the end of the file, so the position reads back as 250 and not
  // as the huge number.
  ASSERT_EQ(file->SetPosition(file, ~0ull), EFI_SUCCESS);
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 250u);
  // One past the end may be set, but reading from there is an error; reading at exactly 250 would
  // just return no bytes.
  ASSERT_EQ(file->SetPosition(file, 251), EFI_SUCCESS);
  size = 1;
  EXPECT_EQ(file->Read(file, &size, &byte), EFI_DEVICE_ERROR);

  EFI_FILE_PROTOCOL *again = nullptr;
  // Dots are resolved within the path, so this comes down to EFI\BOOT\GRUB.CFG. Without a leading
  // backslash it starts at the handle it is opened on, here the root.
  CHAR16 relative[] = u"EFI\\.\\BOOT\\..\\BOOT\\GRUB.CFG";
  ASSERT_EQ(root->Open(root, &again, relative, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(again), Pattern(12, 2));
  CHAR16 missing[] = u"\\EFI\\BOOT\\nothing.efi";
  EFI_FILE_PROTOCOL *none = nullptr;
  EXPECT_EQ(root->Open(root, &none, missing, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // A file has no children, so a path that goes on past one is not found.
  CHAR16 through_file[] = u"readme.txt\\x";
  EXPECT_EQ(root->Open(root, &none, through_file, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // Going above the root fails and is not held at the root: readme.txt exists there, so holding
  // would have opened it.
  CHAR16 above_root[] = u"..\\readme.txt";
  EXPECT_EQ(root->Open(root, &none, above_root, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // The path is a good one; the mode is what is refused, as write without read is not a valid
  // combination.
  EXPECT_EQ(root->Open(root, &none, relative, EFI_FILE_MODE_WRITE, 0), EFI_INVALID_PARAMETER);

  EXPECT_EQ(again->Close(again), EFI_SUCCESS);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);
  platform.FinishBoot(false);
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(FileSystemTest, DirectoryListingGivesFileInfoRecordsAndAsksForRoom) {
  EFI_FILE_PROTOCOL *root = OpenVolume(BootTree());
  // The root has no "." and ".." entries, while the subdirectory below begins with both.
  EXPECT_EQ(List(root), (std::vector<std::u16string>{u"EFI", u"readme.txt"}));

  EFI_FILE_PROTOCOL *dir = nullptr;
  CHAR16 path[] = u"\\EFI\\BOOT";
  ASSERT_EQ(root->Open(root, &dir, path, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  std::vector<uint8_t> dot = NextEntry(dir);
  EXPECT_EQ(NameOf(dot), u".");
  EXPECT_TRUE(reinterpret_cast<EFI_FILE_INFO *>(dot.data())->Attribute & EFI_FILE_DIRECTORY);
  EXPECT_EQ(NameOf(NextEntry(dir)), u"..");

  // Too small a buffer: the size needed, and the same entry on the next call.
  UINTN size = SIZE_OF_EFI_FILE_INFO;
  std::vector<uint8_t> small(size);
  ASSERT_EQ(dir->Read(dir, &size, small.data()), EFI_BUFFER_TOO_SMALL);
  // The literal's size counts its terminator: 12 units of 2 bytes, so 24 bytes on top of the fixed
  // part.
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"BOOTX64.EFI"));
  std::vector<uint8_t> entry = NextEntry(dir);
  EXPECT_EQ(NameOf(entry), u"BOOTX64.EFI");
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(entry.data());
  // Size covers the whole record, name included, whereas FileSize is the length of the file.
  EXPECT_EQ(info->Size, entry.size());
  EXPECT_EQ(info->FileSize, 250u);
  EXPECT_EQ(info->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(NameOf(NextEntry(dir)), u"grub.cfg");
  EXPECT_TRUE(NextEntry(dir).empty());

  // A directory can only be rewound; position 0 is the one value accepted.
  EXPECT_EQ(dir->SetPosition(dir, 1), EFI_UNSUPPORTED);
  ASSERT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
  // The four are ".", "..", BOOTX64.EFI and grub.cfg, so the rewind brings back the dot entries
  // too.
  EXPECT_EQ(List(dir).size(), 4u);
  UINT64 position = 0;
  EXPECT_EQ(dir->GetPosition(dir, &position), EFI_UNSUPPORTED);
  dir->Close(dir);
  root->Close(root);
}

TEST_F(FileSystemTest, GetInfoReportsSizeNeededThenFileAndVolumeRecords) {
  EFI_FILE_PROTOCOL *root = OpenVolume(BootTree());
  EFI_FILE_PROTOCOL *file = nullptr;
  CHAR16 path[] = u"\\readme.txt";
  ASSERT_EQ(root->Open(root, &file, path, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

  EFI_GUID file_info = gEfiFileInfoGuid;
  UINTN size = 0;
  ASSERT_EQ(file->GetInfo(file, &file_info, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"readme.txt"));
  std::vector<uint8_t> buffer(size);
  ASSERT_EQ(file->GetInfo(file, &file_info, &size, buffer.data()), EFI_SUCCESS);
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(buffer.data());
  EXPECT_EQ(info->FileSize, 5u);
  // Compared for equality, so no further bit, such as archive, may be added to what the tree was
  // given.
  EXPECT_EQ(info->Attribute, EFI_FILE_READ_ONLY);
  EXPECT_EQ(NameOf(buffer), u"readme.txt");

  EFI_GUID fs_info = gEfiFileSystemInfoGuid;
  size = 0;
  ASSERT_EQ(root->GetInfo(root, &fs_info, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // The size needed includes the volume label with its terminator; this tree was given no label,
  // and the expected one is "NO NAME".
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(u"NO NAME"));
  buffer.assign(size, 0);
  ASSERT_EQ(root->GetInfo(root, &fs_info, &size, buffer.data()), EFI_SUCCESS);
  const auto *vol = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(buffer.data());
  EXPECT_EQ(vol->ReadOnly, FALSE);
  EXPECT_EQ(vol->BlockSize, 512u);
  EXPECT_EQ(vol->VolumeSize, 64u << 20);
  // The files in the tree must count as used space, so free space stays below the total.
  EXPECT_LT(vol->FreeSpace, vol->VolumeSize);

  EFI_GUID other = storage_test::Guid(77);
  // The buffer has room enough, so the refusal is about the unknown information type.
  EXPECT_EQ(root->GetInfo(root, &other, &size, buffer.data()), EFI_UNSUPPORTED);
  file->Close(file);
  root->Close(root);
}

TEST_F(FileSystemTest, WritesFollowTheVolumeAndHandleModes) {
  auto tree = BootTree();
  // A copy of the pointer is passed, so the test can compare the tree's contents with what went
  // through the protocol.
  EFI_FILE_PROTOCOL *root = OpenVolume(tree);
  EFI_FILE_PROTOCOL *file = nullptr;
  CHAR16 grub[] = u"\\EFI\\BOOT\\grub.cfg";
  ASSERT_EQ(root->Open(root, &file, grub, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  uint8_t data[3] = {7, 7, 7};
  UINTN size = sizeof data;
  // The file itself is writable; the handle was opened for reading only, and that decides.
  EXPECT_EQ(file->Write(file, &size, data), EFI_ACCESS_DENIED);
  file->Close(file);

  CHAR16 readme[] = u"\\readme.txt";
  // Here the file's own read-only attribute refuses, and it does so at open rather than at the
  // first write.
  EXPECT_EQ(root->Open(root, &file, readme, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_ACCESS_DENIED);

  CHAR16 created[] = u"\\EFI\\new.bin";
  ASSERT_EQ(root->Open(root, &file, created, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_SUCCESS);
  size = sizeof data;
  ASSERT_EQ(file->Write(file, &size, data), EFI_SUCCESS);
  file->Close(file);
  // Looks into the tree directly, so it proves that the write reached the volume and not just the
  // handle.
  EXPECT_EQ(tree->Contents("EFI/new.bin"), std::vector<uint8_t>(data, data + 3));

  // The change applies to the next open although the root is already open. The status differs from
  // that of a read-only file: write protected speaks of the volume, access denied of the file or
  // handle.
  tree->SetReadOnly(true);
  EXPECT_EQ(root->Open(root, &file, grub, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_WRITE_PROTECTED);
  EXPECT_EQ(tree->Contents("EFI/BOOT/grub.cfg"), Pattern(12, 2));
  root->Close(root);
}

TEST_F(FileSystemTest, StaleAndForgottenHandlesAreDefects) {
  EFI_FILE_PROTOCOL *root = OpenVolume(BootTree());
  EFI_FILE_PROTOCOL *file = nullptr;
  CHAR16 path[] = u"\\readme.txt";
  ASSERT_EQ(root->Open(root, &file, path, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  UINTN size = 0;
  // Taken from the root because the closed file's structure must no longer be read, not even to
  // find its function pointer.
  EFI_FILE_READ read = root->Read;  // the function, called with the dead handle
  EXPECT_EQ(read(file, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(storage_test::DefectCount(platform, hostsim::DefectKind::InvalidHandle), 1u);

  // Ending boot is what turns the open root into a leak; the file was closed, so the count is 1.
  platform.FinishBoot(false);  // the root handle was never closed
  EXPECT_EQ(storage_test::DefectCount(platform, hostsim::DefectKind::Leak), 1u);
}

// A name the driver makes with half a surrogate pair still reaches the trace
// as valid UTF-8 (U+FFFD in its place), so --trace-json can write it.
TEST_F(FileSystemTest, AHalfSurrogateInANameIsTracedAsAReplacementCharacter) {
  EFI_FILE_PROTOCOL *root = OpenVolume(BootTree());
  EFI_FILE_PROTOCOL *file = nullptr;
  // 0xD800 is the first half of a pair and no second half follows. As an array has no implied
  // terminator, the final 0 is written out.
  CHAR16 name[] = {u'\\', u'x', 0xD800, u'.', u't', 0};
  ASSERT_EQ(root->Open(root, &file, name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_SUCCESS);
  // Read straight after the open, while that is still the newest event; closing the handles comes
  // later.
  const hostsim::TraceEvent &open = platform.GetTrace().Events().back();
  // EF BF BD is U+FFFD in UTF-8. The rest of the name must pass through unchanged.
  EXPECT_EQ(open.data.value("path", ""), "\\x\xEF\xBF\xBD.t");
  EXPECT_NO_THROW((void)open.data.dump());
  EXPECT_NE(open.text.find("open \\x\xEF\xBF\xBD.t"), std::string::npos) << open.text;
  file->Close(file);
  root->Close(root);
}

class HostDirectoryTest : public FileSystemTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(base + "/root/EFI/Boot");
    std::filesystem::create_directories(base + "/outside");
    std::ofstream(base + "/root/EFI/Boot/bootx64.efi") << "MZ-boot";
    std::ofstream(base + "/outside/secret.txt") << "secret";
    // Two links side by side: this one leads out of the root and must be hidden, while the next
    // one stays inside and must work as a file.
    std::filesystem::create_directory_symlink(base + "/outside", base + "/root/escape");
    std::filesystem::create_symlink(base + "/root/EFI/Boot/bootx64.efi", base + "/root/alias.efi");
  }
  host_test::TestTempDir temp_;
  // Has to stay below temp_: members are initialised in the order of declaration, and this one
  // reads the directory's path.
  std::string base = temp_.path().string();
};

TEST_F(HostDirectoryTest, ReadsInsideTheRootAndRefusesEveryWayOut) {
  EFI_FILE_PROTOCOL *root = OpenVolume(FileTree::FromHostDirectory(base + "/root"));
  EFI_FILE_PROTOCOL *file = nullptr;
  // On the host the folder is "Boot" and the file is in lower case, so the match has to ignore
  // case there too.
  CHAR16 boot[] = u"\\EFI\\BOOT\\BOOTX64.EFI";
  ASSERT_EQ(root->Open(root, &file, boot, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  std::vector<uint8_t> data = ReadAll(file);
  EXPECT_EQ(std::string(data.begin(), data.end()), "MZ-boot");
  file->Close(file);

  CHAR16 alias[] = u"\\alias.efi";  // a link that stays inside is an ordinary file
  ASSERT_EQ(root->Open(root, &file, alias, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  file->Close(file);

  EFI_FILE_PROTOCOL *none = nullptr;
  CHAR16 up[] = u"..\\outside\\secret.txt";
  EXPECT_EQ(root->Open(root, &none, up, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // The depth goes from 1 to 0 and then above the root, so a path that first steps down gains
  // nothing.
  CHAR16 deep_up[] = u"\\EFI\\..\\..\\outside\\secret.txt";
  EXPECT_EQ(root->Open(root, &none, deep_up, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  CHAR16 link_out[] = u"\\escape\\secret.txt";
  // A link out of the root is refused with access denied, unlike the ".." paths above, which are
  // not found.
  EXPECT_EQ(root->Open(root, &none, link_out, EFI_FILE_MODE_READ, 0), EFI_ACCESS_DENIED);
  // The listing leaves out "escape", the link that leads outside, and keeps the alias.
  EXPECT_EQ(List(root), (std::vector<std::u16string>{u"EFI", u"alias.efi"}));
  // The same path opened for reading above, so the refusal comes from the write mode: a host
  // directory is mounted read-only.
  EXPECT_EQ(root->Open(root, &none, boot, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_WRITE_PROTECTED);
  root->Close(root);
  EXPECT_TRUE(platform.Defects().empty());
}

// A FAT volume holds UCS-2 names only: a host name that is not valid UTF-8
// (an overlong form among them, which would decode to a separator) or lies
// beyond the BMP is left out of the volume, as it is refused in a tree built
// in memory.
TEST_F(HostDirectoryTest, NamesAVolumeCannotHoldAreLeftOut) {
  std::ofstream(base + "/root/caf\xC3\xA9.txt") << "ok";
  // The literal is split because a "b" straight after \xAF would be read as another hex digit.
  std::ofstream(base + "/root/a\xC0\xAF" "b") << "overlong slash";
  std::ofstream(base + "/root/\xF0\x9F\x98\x80.efi") << "beyond the BMP";
  std::ofstream(base + "/root/bad\xFF") << "not UTF-8";
  EFI_FILE_PROTOCOL *root = OpenVolume(FileTree::FromHostDirectory(base + "/root"));
  EXPECT_EQ(List(root), (std::vector<std::u16string>{u"EFI", u"alias.efi", u"caf\u00E9.txt"}));
  root->Close(root);

  FileTree tree;
  // The last name ends in a lead byte with nothing after it, a cut-off sequence. Here a bad name
  // raises an exception, whereas the host directory drops it silently.
  for (const char *name : {"a\xC0\xAF" "b", "\xF0\x9F\x98\x80.efi", "bad\xFF", "caf\xC3"}) {
    EXPECT_THROW(tree.AddFile(name, {1}), std::invalid_argument) << name;
  }
  tree.AddFile("caf\xC3\xA9.txt", {1});
  // Matching ignores case beyond ASCII as well: C3 89 is the capital form of C3 A9.
  EXPECT_EQ(tree.Contents("CAF\xC3\x89.TXT"), std::vector<uint8_t>{1});
  EXPECT_TRUE(platform.Defects().empty());
}

}  // namespace
