// The one reader of a medium description, as a disk and a USB stick's
// storage share it: the same members, the same refusals, named by pointer.
#include <gtest/gtest.h>

#include "hostsim/scenario/scenario.h"
#include "hostsim/storage/block_device.h"
#include "tests/common/platform_fixture.h"

namespace {

using nlohmann::json;

json Disk(json extra) {
  json disk = {{"kind", "disk"}, {"path", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)"}};
  disk.update(extra);
  return {{"platform", {{"devices", {disk}}}}};
}

json Stick(json storage) {
  return {{"platform",
           {{"devices", {{{"kind", "usb_controller"}, {"devices", {{{"port", 1}, {"storage", storage}}}}}}}}}};
}

std::string Verdict(const json &doc) {
  try {
    hostsim::ParseScenario(doc, "test.json");
  } catch (const hostsim::ScenarioInvalid &e) {
    return e.Pointer() + ": " + e.Message();
  }
  return "accepted";
}

TEST(MediumDescription, DiskAndStickReadTheSameMembers) {
  const json gpt_partition = {{"size", 1024}, {"type", "basic"}, {"name", "data"}, {"guid", "global"}};
  const json mbr_partition = {{"size", 1024}, {"os_type", 7}, {"bootable", true}};
  struct Case {
    json doc;
    std::string expected;
  } cases[] = {
      {Disk({{"partitions", {gpt_partition}}}), "accepted"},
      {Stick({{"partitions", {gpt_partition}}, {"guid", "global"}}), "accepted"},
      {Stick({{"scheme", "mbr"}, {"partitions", {mbr_partition}}}), "accepted"},
      // An image file is the whole medium: nothing is written over it.
      {Disk({{"image", "absent.img"}, {"host_dir", "."}}),
       "/platform/devices/0/image: an image file disk takes no blocks, partitions or files"},
      {Disk({{"image", "absent.img"}, {"blocks", 64}}),
       "/platform/devices/0/image: an image file disk takes no blocks, partitions or files"},
      // The block size is checked before anything is measured in blocks.
      {Stick({{"block_size", 1000}, {"image", "absent.img"}}),
       "/platform/devices/0/devices/0/storage/block_size: the block size is a power of two, at least 512"},
      {Stick({{"blocks", 1u << 22}}),
       "/platform/devices/0/devices/0/storage/blocks: a memory-backed medium holds at most 1 GiB; use an image "
       "file for a larger one"},
      {Stick({{"partitions", {{{"start", 8192}, {"size", 1}}}}}),
       "/platform/devices/0/devices/0/storage/partitions/0/start: the partition starts past the end of the medium"},
      {Disk({{"blocks", 4096}, {"partitions", {{{"start", 2048}, {"size", 2049}}}}}),
       "/platform/devices/0/partitions/0/size: the partition does not fit on the disk"},
      {Disk({{"scheme", "none"}, {"partitions", json::array()}}),
       "/platform/devices/0/partitions: partitions need scheme gpt or mbr"},
      {Stick({{"peripheral_type", 5}, {"media_present", false}}),
       "/platform/devices/0/devices/0/storage/media_present: unknown member \"media_present\""},
  };
  for (const auto &c : cases) EXPECT_EQ(Verdict(c.doc), c.expected) << c.doc.dump();
}

class MediumVolumes : public host_test::PlatformTest {};

TEST_F(MediumVolumes, ADiskWritesItsVolumesIntoTheMediumWithoutGrowingIt) {
  hostsim::BlockDevice::Config config;
  config.device_path = {0x7F, 0xFF, 4, 0};
  config.blocks = 256;
  auto tree = std::make_shared<hostsim::FileTree>();
  config.volumes.push_back({128, 128, tree});
  hostsim::BlockDevice disk(platform, config);
  EXPECT_EQ(disk.BlockCount(), 256u);
  const std::vector<uint8_t> boot_sector = disk.ReadBack(128 * 512, 512);
  ASSERT_EQ(boot_sector.size(), 512u);
  EXPECT_EQ(boot_sector[510], 0x55);
  EXPECT_EQ(boot_sector[511], 0xAA);
  EXPECT_EQ(disk.ReadBack(0, 1)[0], 0);  // the blocks before the volume stay as they were

  config.image_file = "/dev/null";
  EXPECT_THROW(hostsim::BlockDevice(platform, config), std::invalid_argument);
}

}  // namespace
