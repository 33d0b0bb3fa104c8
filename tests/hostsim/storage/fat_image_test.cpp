#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "hostsim/storage/fat_driver.h"
#include "hostsim/storage/fat_image.h"
#include "storage_fixture.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hostsim::FileTree;

void Write(const fs::path &path, const std::vector<uint8_t> &data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
}

// A host directory becomes a FAT volume the FAT driver reads back: its files
// and folders, long names, links inside it as files; links leading out of it
// are left out, as the host directory volume hides them.
TEST(FatImage, AHostDirectoryBecomesAVolumeWithoutItsLinksOutOfTheRoot) {
  host_test::TestTempDir temp;
  fs::path root = temp.path() / "volume";
  std::vector<uint8_t> loader = storage_test::Pattern(70000, 3), note = storage_test::Pattern(900, 9);
  Write(root / "EFI" / "BOOT" / "BOOTX64.EFI", loader);
  Write(root / "A note with a long name.txt", note);
  fs::create_directories(root / "empty folder");
  fs::create_symlink(root / "EFI" / "BOOT" / "BOOTX64.EFI", root / "inner link");
  Write(temp.path() / "secret.txt", {1, 2, 3});
  fs::create_symlink(temp.path() / "secret.txt", root / "outer link");
  fs::create_directory_symlink(temp.path(), root / "outer folder");

  std::shared_ptr<FileTree> host = FileTree::FromHostDirectory(root.string());
  std::vector<uint8_t> image = hostsim::MakeFatImage(*host, 1 << 20, "HOSTDIR");
  ASSERT_EQ(image.size(), 1u << 20);
  std::string why;
  std::shared_ptr<FileTree> volume = hostsim::OpenFatVolume(storage_test::FatMediumOver(image), &why);
  ASSERT_NE(volume, nullptr) << why;
  EXPECT_EQ(volume->label, u"HOSTDIR");
  EXPECT_EQ(volume->Contents("efi/boot/bootx64.efi"), loader);
  EXPECT_EQ(volume->Contents("A note with a long name.txt"), note);
  EXPECT_EQ(volume->Contents("inner link"), loader);
  FileTree::Node *empty = volume->Child(*volume->Root(), u"empty folder");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->directory);
  EXPECT_EQ(volume->Child(*volume->Root(), u"outer link"), nullptr);
  EXPECT_EQ(volume->Child(*volume->Root(), u"outer folder"), nullptr);
  // The same files make the same bytes: the volume ID and the times are the files', not the clock's.
  EXPECT_EQ(hostsim::MakeFatImage(*host, 1 << 20, "HOSTDIR"), image);
}

TEST(FatImage, FilesLargerThanTheVolumeAreRefused) {
  FileTree tree;
  tree.AddFile("big.bin", std::vector<uint8_t>(200 << 10, 0x5A));
  EXPECT_THROW(hostsim::MakeFatImage(tree, 64 << 10), std::runtime_error);
  EXPECT_THROW(hostsim::MakeFatImage(tree, 1000), std::runtime_error);
}

}  // namespace
