#include "hostsim/scenario/scenario_models.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hostsim/agents/agent_protocols.h"
#include "hostsim/storage/ahci.h"
#include "hostsim/agents/boot_device_filter.h"
#include "hostsim/agents/device_description.h"
#include "hostsim/storage/disk_info.h"
#include "hostsim/storage/network.h"
#include "hostsim/storage/nvme.h"
#include "hostsim/amt/amt_scenario.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/driver_model/bus_driver.h"
#include "hostsim/hardware/cmos.h"
#include "hostsim/hardware/console.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/pi/firmware_volume.h"
#include "hostsim/pi/hii_database.h"
#include "hostsim/pi/hob_list.h"
#include "hostsim/core/images.h"
#include "hostsim/storage/load_file_device.h"
#include "hostsim/amt/mebx_readiness.h"
#include "hostsim/amt/me_unlock_policy.h"
#include "hostsim/agents/boot_hook_table.h"
#include "hostsim/pi/memory_type_information.h"
#include "hostsim/agents/network_boot_hook.h"
#include "hostsim/agents/platform_prompt.h"
#include "hostsim/agents/platform_state.h"
#include "hostsim/agents/boot_logo.h"
#include "hostsim/agents/interactive_section.h"
#include "hostsim/storage/partition_driver.h"
#include "hostsim/pi/pcd.h"
#include "hostsim/core/pe_header.h"
#include "hostsim/pi/status_code.h"
#include "hostsim/core/system_table_setup.h"
#include "hostsim/hardware/usb.h"
#include "hostsim/hardware/hardware.h"
#include "hostsim/hardware/kbc8042.h"
#include "hostsim/hardware/pci_config.h"
#include "hostsim/hardware/physical_memory.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/variables.h"

namespace hostsim {

namespace {

// ---- Members of "platform" ---------------------------------------------------

void ConfigureNvStoreSize(const Node &n, Platform *p, const BuildContext &) {
  uint64_t size = n.Unsigned(uint64_t{1} << 30);
  if (size < 1024) n.Fail("a non-volatile store of fewer than 1024 bytes cannot hold a boot option");
  if (!p) return;
  // Applied when the variable service is created (see ConfigureVariables).
}

void ConfigureVariables(const Node &n, Platform *p, const BuildContext &) {
  // Each entry was validated by the scenario parser.
  n.Items();
}

// The CMOS contents of the first boot; it is battery-backed, so later boots
// get what the previous boot left (BuildContext::cmos).
Cmos::Contents CmosSeed(const Node &n) {
  Cmos::Contents seed{};
  if (!n.Json().is_object()) n.Fail("cmos is an object of index: byte");
  for (auto it = n.Json().begin(); it != n.Json().end(); ++it) {
    std::string pointer = n.Pointer() + "/" + it.key();
    nlohmann::json key_text = it.key();
    uint64_t index = Node(key_text, pointer).Unsigned(Cmos::kSize - 1);
    seed[index] = static_cast<uint8_t>(Node(it.value(), pointer).Unsigned(0xFF));
  }
  return seed;
}

void ConfigureCmos(const Node &n, Platform *, const BuildContext &) { CmosSeed(n); }

void ConfigurePci(const Node &n, Platform *p, const BuildContext &) {
  for (const Node &f : n.Items()) {
    f.OnlyKeys({"device", "function", "vendor_id", "device_id", "class_code", "revision", "header_type", "config"});
    PciFunctionSpec spec;
    spec.device = static_cast<uint8_t>(f.At("device").Unsigned(31));
    spec.function = static_cast<uint8_t>(f.Unsigned("function", 0, 7));
    spec.vendor_id = static_cast<uint16_t>(f.Unsigned("vendor_id", 0x8086, 0xFFFF));
    spec.device_id = static_cast<uint16_t>(f.Unsigned("device_id", 0, 0xFFFF));
    spec.class_code = static_cast<uint32_t>(f.Unsigned("class_code", 0, 0xFFFFFF));
    spec.revision = static_cast<uint8_t>(f.Unsigned("revision", 0, 0xFF));
    spec.header_type = static_cast<uint8_t>(f.Unsigned("header_type", 0, 0xFF));
    if (auto config = f.Get("config")) {
      if (!config->Json().is_object()) config->Fail("config is an object of offset: data");
      for (auto it = config->Json().begin(); it != config->Json().end(); ++it) {
        nlohmann::json key_text = it.key();
        Node key(key_text, config->Pointer() + "/" + it.key());
        uint64_t offset = key.Unsigned(PciConfigSpace::kFunctionSize - 1);
        Bytes data = Node(it.value(), key.Pointer()).Data();
        if (offset + data.size() > PciConfigSpace::kFunctionSize) key.Fail("data runs past the 4 KiB configuration space");
        spec.bytes[static_cast<uint16_t>(offset)] = data;
      }
    }
    if (p) p->Get<PciConfigSpace>().AddFunction(spec);
  }
}

void ConfigureMemory(const Node &n, Platform *p, const BuildContext &) {
  for (const Node &m : n.Items()) {
    m.OnlyKeys({"address", "data"});
    uint64_t address = m.At("address").Unsigned();
    Bytes data = m.At("data").Data();
    bool low = address + data.size() <= PhysicalMemory::kLowMemoryBase + PhysicalMemory::kLowMemorySize;
    bool bios = address >= PhysicalMemory::kBiosBase &&
                address + data.size() <= PhysicalMemory::kBiosBase + PhysicalMemory::kBiosSize;
    if (!low && !bios) m.At("address").Fail("memory lies outside low memory and the legacy BIOS region");
    if (p) p->Get<PhysicalMemory>().Load(address, data);
  }
}

// Present unless the description says false.
void ConfigureKeyboardController(const Node &n, Platform *, const BuildContext &) { n.Bool(); }

void ConfigureFaults(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"fail_allocation", "fail_nv_write_from", "power_loss_at_nv_write", "boot"});
  uint64_t boot = n.Unsigned("boot", 0, 63);
  uint64_t alloc = n.Unsigned("fail_allocation", 0);
  uint64_t nv_from = n.Unsigned("fail_nv_write_from", 0);
  uint64_t power = n.Unsigned("power_loss_at_nv_write", 0);
  if (!p || context.boot_index != boot) return;
  if (alloc) p->Get<Pool>().FailAllocation(alloc);
  if (nv_from) p->Get<Variables>().FailNonVolatileWritesFrom(nv_from);
  if (power) p->Get<Variables>().PowerLossAtNonVolatileWrite(power);
}


// A text member as UCS-2.
std::u16string Wide(const Node &n) {
  auto wide = Utf8ToUtf16(n.String());
  if (!wide) n.Fail("text is not valid UTF-8");
  return *wide;
}

std::string Resolve(const BuildContext &context, const std::string &file) {
  std::filesystem::path p(file);
  if (p.is_relative() && !context.scenario_dir.empty()) p = std::filesystem::path(context.scenario_dir) / p;
  return p.string();
}

Bytes ReadFile(const Node &n, const BuildContext &context) {
  std::string path = Resolve(context, n.String());
  std::ifstream in(path, std::ios::binary);
  if (!in) n.Fail("cannot read the file \"" + path + "\"");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Images --------------------------------------------------------------------

// The bytes of a described image: a minimal PE file built from "pe", or a
// real file. Built the same way every time, so an image is known by its bytes.
Bytes ImageFile(const Node &image, const BuildContext &context) {
  if (auto file = image.Get("file")) return ReadFile(*file, context);
  Node pe = image.At("pe");
  pe.OnlyKeys({"machine", "subsystem"});
  PeImageSpec spec;
  std::string machine = pe.String("machine", "x64");
  if (machine == "x64") spec.machine = kPeMachineX64;
  else if (machine == "ia32") spec.machine = kPeMachineIa32;
  else if (machine == "ebc") spec.machine = kPeMachineEbc;
  else if (machine == "arm64") spec.machine = kPeMachineArm64;
  else pe.At("machine").Fail("machine is x64, ia32, ebc or arm64");
  spec.subsystem = static_cast<uint16_t>(pe.Unsigned("subsystem", kPeSubsystemEfiApplication, 0xFFFF));
  spec.tag = image.At("name").String();
  return BuildPeImage(spec);
}

ImageBehaviour Behaviour(const Node &image) {
  auto b = image.Get("behaviour");
  if (!b) return [](ImageContext &) { return EFI_SUCCESS; };
  b->OnlyKeys({"return", "exit_data", "take_over", "detail"});
  if (b->Bool("take_over", false)) {
    std::string detail = b->String("detail", "");
    return [detail](ImageContext &ctx) -> EFI_STATUS { ctx.TakeOver(detail); };
  }
  EFI_STATUS status = b->Has("return") ? b->At("return").Status() : EFI_SUCCESS;
  if (auto data = b->Get("exit_data")) {
    std::u16string wide = Wide(*data);
    return [status, wide](ImageContext &ctx) { return ctx.Exit(status, wide); };
  }
  return [status](ImageContext &) { return status; };
}

const Node *FindImage(const std::vector<Node> &images, const std::string &name) {
  for (const Node &i : images)
    if (i.At("name").String() == name) return &i;
  return nullptr;
}

std::vector<Node> ImageList(const Node &platform) {
  if (auto images = platform.Get("images")) return images->Items();
  return {};
}

void ConfigureImages(const Node &n, Platform *p, const BuildContext &context) {
  std::vector<std::string> names;
  for (const Node &image : n.Items()) {
    image.OnlyKeys({"name", "pe", "file", "behaviour", "security"});
    std::string name = image.At("name").String();
    for (const auto &other : names)
      if (other == name) image.At("name").Fail("two images are named \"" + name + "\"");
    names.push_back(name);
    if (!image.Has("pe") && !image.Has("file")) image.Fail("an image needs \"pe\" or \"file\"");
    Bytes file = ImageFile(image, context);
    ImageBehaviour behaviour = Behaviour(image);
    EFI_STATUS verdict = image.Has("security") ? image.At("security").Status() : EFI_SUCCESS;
    if (verdict != EFI_SUCCESS && verdict != EFI_SECURITY_VIOLATION && verdict != EFI_ACCESS_DENIED)
      image.At("security").Fail("security is EFI_SUCCESS, EFI_SECURITY_VIOLATION or EFI_ACCESS_DENIED");
    if (!p) continue;
    Images &images = p->Get<Images>();
    images.Register(name, std::move(file), std::move(behaviour));
    if (verdict != EFI_SUCCESS) images.SetImageVerdict(name, verdict);
  }
}

// File contents: {"image": NAME} for a described image, or data.
Bytes FileContents(const Node &n, const std::vector<Node> &images, const BuildContext &context) {
  if (n.Json().is_object() && n.Has("image")) {
    n.OnlyKeys({"image"});
    std::string name = n.At("image").String();
    const Node *image = FindImage(images, name);
    if (!image) n.At("image").Fail("no image is named \"" + name + "\"");
    return ImageFile(*image, context);
  }
  return n.Data();
}

std::shared_ptr<FileTree> Tree(const Node &owner, const std::vector<Node> &images, const BuildContext &context) {
  if (auto dir = owner.Get("host_dir")) {
    std::string path = Resolve(context, dir->String());
    if (!std::filesystem::is_directory(path)) dir->Fail("\"" + path + "\" is not a directory");
    return FileTree::FromHostDirectory(path);
  }
  auto tree = std::make_shared<FileTree>();
  if (auto files = owner.Get("files")) {
    if (!files->Json().is_object()) files->Fail("files is an object of path: contents");
    for (auto it = files->Json().begin(); it != files->Json().end(); ++it) {
      Node contents(it.value(), files->Pointer() + "/" + it.key());
      if (it.key().empty() || it.key().find("..") != std::string::npos) contents.Fail("a file path is a plain path");
      if (it.key().back() == '/') {
        tree->AddDirectory(it.key());
        continue;
      }
      tree->AddFile(it.key(), FileContents(contents, images, context));
    }
  }
  return tree;
}

// ---- Platform services -----------------------------------------------------------

void ConfigureRevision(const Node &n, Platform *p, const BuildContext &) {
  UINT32 revision;
  if (!ParseUefiRevision(n.String(), &revision)) n.Fail("a revision is written like \"2.70\"");
}

void ConfigureVendor(const Node &n, Platform *, const BuildContext &) { n.String(); }

void ConfigureBootMode(const Node &n, Platform *p, const BuildContext &) {
  uint64_t mode = n.Unsigned(0xFFFFFFFFu);
  if (p) p->Get<HobList>().SetBootMode(static_cast<EFI_BOOT_MODE>(mode));
}

void ConfigureHobs(const Node &n, Platform *p, const BuildContext &) {
  for (const Node &h : n.Items()) {
    h.OnlyKeys({"guid", "data"});
    EFI_GUID guid = h.At("guid").Guid();
    Bytes data = h.At("data").Data();
    if (data.size() > 0xFFFF - 24) h.At("data").Fail("a hand-off block holds at most 65511 bytes of data");
    if (p) p->Get<HobList>().AddGuidHob(guid, std::move(data));
  }
}

void ConfigurePcd(const Node &n, Platform *p, const BuildContext &) {
  for (const Node &t : n.Items()) {
    t.OnlyKeys({"token", "value", "type", "space"});
    UINTN token = t.At("token").Unsigned();
    Node value = t.At("value");
    std::string type = t.String("type", value.Json().is_boolean() ? "bool" : "u32");
    PcdType kind;
    uint64_t max;
    if (type == "bool") kind = PcdType::Bool, max = 1;
    else if (type == "u8") kind = PcdType::Uint8, max = 0xFF;
    else if (type == "u16") kind = PcdType::Uint16, max = 0xFFFF;
    else if (type == "u32") kind = PcdType::Uint32, max = 0xFFFFFFFFu;
    else if (type == "u64") kind = PcdType::Uint64, max = UINT64_MAX;
    else t.At("type").Fail("type is bool, u8, u16, u32 or u64");
    uint64_t v = value.Json().is_boolean() ? (value.Bool() ? 1 : 0) : value.Unsigned(max);
    if (!p) continue;
    if (auto space = t.Get("space")) p->Get<Pcd>().DefineEx(space->Guid(), token, kind, v);
    else p->Get<Pcd>().Define(token, kind, v);
  }
}

Console::Config ConsoleConfig(const Node *n) {
  Console::Config config;
  if (!n) return config;
  n->OnlyKeys({"output", "modes", "initial_mode", "out_path", "keyboards"});
  config.console_out = n->Bool("output", true);
  if (auto modes = n->Get("modes")) {
    config.modes.clear();
    for (const Node &m : modes->Items()) {
      if (m.Json().is_null()) {
        config.modes.push_back(std::nullopt);
        continue;
      }
      m.OnlyKeys({"columns", "rows"});
      config.modes.push_back(TextMode{m.At("columns").Unsigned(1000), m.At("rows").Unsigned(1000)});
    }
    if (config.modes.empty() || !config.modes[0]) modes->Fail("mode 0 (80x25) must exist");
  }
  config.initial_mode = static_cast<INT32>(n->Unsigned("initial_mode", 0, config.modes.size() - 1));
  if (auto out = n->Get("out_path")) config.out_device_path = out->DevicePath();
  if (auto kbd = n->Get("keyboards")) {
    config.keyboards.clear();
    for (const Node &k : kbd->Items()) config.keyboards.push_back(k.DevicePath());
  }
  return config;
}

void ConfigureConsole(const Node &n, Platform *, const BuildContext &) { ConsoleConfig(&n); }

// ---- Devices ---------------------------------------------------------------------

void ConfigureFirmwareVolume(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"kind", "name", "guid", "driver_volume", "base", "files"});
  FirmwareVolume::Config config;
  config.name = n.String("name", "fv");
  if (auto g = n.Get("guid")) config.fv_name = g->Guid();
  config.driver_volume = n.Bool("driver_volume", false);
  config.base = n.Unsigned("base", config.base);
  if (auto files = n.Get("files")) {
    for (const Node &f : files->Items()) {
      f.OnlyKeys({"guid", "type", "sections", "raw"});
      FirmwareVolume::File file;
      file.name = f.At("guid").Guid();
      std::string type = f.String("type", "application");
      if (type == "application") file.type = EFI_FV_FILETYPE_APPLICATION;
      else if (type == "driver") file.type = EFI_FV_FILETYPE_DRIVER;
      else if (type == "freeform") file.type = EFI_FV_FILETYPE_FREEFORM;
      else if (type == "raw") file.type = EFI_FV_FILETYPE_RAW;
      else f.At("type").Fail("type is application, driver, freeform or raw");
      if (auto raw = f.Get("raw")) file.raw = raw->Data();
      if (auto sections = f.Get("sections")) {
        for (const Node &sec : sections->Items()) {
          sec.OnlyKeys({"type", "image", "data"});
          FvSection section;
          std::string st = sec.String("type", "raw");
          if (st == "pe32") section.type = EFI_SECTION_PE32;
          else if (st == "raw") section.type = EFI_SECTION_RAW;
          else if (st == "ui") section.type = EFI_SECTION_USER_INTERFACE;
          else if (st == "freeform_subtype_guid") section.type = EFI_SECTION_FREEFORM_SUBTYPE_GUID;
          else sec.At("type").Fail("section type is pe32, raw, ui or freeform_subtype_guid");
          if (auto img = sec.Get("image")) {
            nlohmann::json ref = {{"image", img->String()}};
            section.data = FileContents(Node(ref, sec.Pointer()), context.images, context);
          } else {
            section.data = sec.At("data").Data();
          }
          file.sections.push_back(std::move(section));
        }
      }
      config.files.push_back(std::move(file));
    }
  }
  if (p) p->Add<FirmwareVolume>(config);
}

void ConfigureLoadFile(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"kind", "name", "path", "load_file2", "boot_image", "files", "media_present"});
  LoadFileDevice::Config config;
  config.name = n.String("name", "nic");
  config.device_path = n.At("path").DevicePath();
  config.load_file2 = n.Bool("load_file2", false);
  config.media_present = n.Bool("media_present", true);
  if (auto boot = n.Get("boot_image")) {
    nlohmann::json ref = {{"image", boot->String()}};
    config.boot_file = FileContents(Node(ref, boot->Pointer()), context.images, context);
  }
  if (auto files = n.Get("files")) {
    if (!files->Json().is_object()) files->Fail("files is an object of path: contents");
    for (auto it = files->Json().begin(); it != files->Json().end(); ++it) {
      nlohmann::json key_text = it.key();
      std::u16string path = Wide(Node(key_text, files->Pointer() + "/" + it.key()));
      config.files[path] = FileContents(Node(it.value(), files->Pointer() + "/" + it.key()), context.images, context);
    }
  }
  if (p) p->Add<LoadFileDevice>(config);
}

void ConfigureDisk(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"kind", "name", "path", "block_size", "blocks", "removable", "read_only", "media_present", "image",
              "scheme", "guid", "signature", "partitions", "files", "host_dir"});
  BlockDevice::Config config;
  config.name = n.String("name", "disk");
  config.device_path = n.At("path").DevicePath();
  config.block_size = static_cast<uint32_t>(n.Unsigned("block_size", 512, 65536));
  if (config.block_size < 512 || (config.block_size & (config.block_size - 1)))
    n.At("block_size").Fail("the block size is a power of two, at least 512");
  config.blocks = n.Unsigned("blocks", 8192, uint64_t{1} << 22);
  // A memory-backed medium is held whole; an image file is read as needed.
  if (!n.Has("image") && config.blocks * config.block_size > (uint64_t{1} << 30))
    n.At("blocks").Fail("a memory-backed disk holds at most 1 GiB; use an image file for a larger one");
  config.removable = n.Bool("removable", false);
  config.read_only = n.Bool("read_only", false);
  config.media_present = n.Bool("media_present", true);
  std::string scheme = n.String("scheme", n.Has("partitions") ? "gpt" : "none");
  if (scheme != "gpt" && scheme != "mbr" && scheme != "none") n.At("scheme").Fail("scheme is gpt, mbr or none");
  if (auto image = n.Get("image")) {
    if (n.Has("partitions") || n.Has("files")) image->Fail("an image file disk takes no partitions or files");
    config.image_file = Resolve(context, image->String());
    if (!std::filesystem::is_regular_file(config.image_file)) image->Fail("\"" + config.image_file + "\" is not a file");
  }
  struct Part {
    std::optional<uint32_t> number;
    std::shared_ptr<FileTree> tree;
  };
  std::vector<Part> trees;
  if (n.Has("files") || n.Has("host_dir")) trees.push_back({std::nullopt, Tree(n, context.images, context)});
  if (auto parts = n.Get("partitions")) {
    std::vector<GptPartitionSpec> gpt;
    std::vector<MbrPartitionSpec> mbr;
    uint32_t number = 0;
    uint64_t next = 2048;
    for (const Node &part : parts->Items()) {
      part.OnlyKeys({"start", "size", "type", "guid", "name", "os_type", "bootable", "files", "host_dir"});
      ++number;
      uint64_t start = part.Unsigned("start", next);
      uint64_t size = part.At("size").Unsigned();
      if (size == 0 || start + size > config.blocks) part.At("size").Fail("the partition does not fit on the disk");
      next = start + size;
      if (scheme == "gpt") {
        GptPartitionSpec spec;
        std::string type = part.String("type", "esp");
        if (type == "esp") spec.type = EFI_GUID_INIT(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B);
        else if (type == "basic") spec.type = EFI_GUID_INIT(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7);
        else spec.type = part.At("type").Guid();
        spec.unique = EFI_GUID_INIT(0x6E0B9F1A, 0x2C4D, 0x4E5F, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                    static_cast<UINT8>(number));
        if (part.Has("guid")) spec.unique = part.At("guid").Guid();
        if (auto name = part.Get("name")) spec.name = Wide(*name);
        spec.start = start;
        spec.size = size;
        gpt.push_back(spec);
      } else if (scheme == "mbr") {
        if (number > 4) part.Fail("an MBR disk holds four primary partitions here");
        MbrPartitionSpec spec;
        spec.os_type = static_cast<uint8_t>(part.Unsigned("os_type", 0x0C, 0xFF));
        spec.bootable = part.Bool("bootable", false);
        spec.start = start;
        spec.size = size;
        mbr.push_back(spec);
      } else {
        parts->Fail("partitions need scheme gpt or mbr");
      }
      if (part.Has("files") || part.Has("host_dir")) trees.push_back({number, Tree(part, context.images, context)});
    }
    if (p) {
      EFI_GUID disk_guid = EFI_GUID_INIT(0x2B1C3D4E, 0x5F60, 0x4718, 0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0x01);
      if (n.Has("guid")) disk_guid = n.At("guid").Guid();
      if (scheme == "gpt") config.contents = MakeGptDisk(config.block_size, config.blocks, disk_guid, gpt);
      else config.contents = MakeMbrDisk(config.block_size, config.blocks,
                                         static_cast<uint32_t>(n.Unsigned("signature", 0x12345678, 0xFFFFFFFFu)), mbr);
    }
  }
  if (!p) return;
  std::vector<uint8_t> path = config.device_path;
  p->Add<BlockDevice>(config);
  if (!trees.empty()) {
    auto *fs = p->Find<FileSystemDriver>();
    if (!fs) fs = &p->Add<FileSystemDriver>();
    for (auto &t : trees) fs->Attach(path, t.number, t.tree);
  }
}

void ConfigureFileSystem(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"kind", "name", "path", "files", "host_dir"});
  std::vector<uint8_t> path = n.At("path").DevicePath();
  auto tree = Tree(n, context.images, context);
  if (p) p->Add<FileSystemDevice>(n.String("name", "volume"), path, tree);
}

void ConfigureKeyboard(const Node &n, Platform *p, const BuildContext &) {
  n.OnlyKeys({"kind", "path", "arrives_at_us"});
  std::vector<uint8_t> path = n.At("path").DevicePath();
  uint64_t at = n.Unsigned("arrives_at_us", 0);
  if (!p) return;
  if (at == 0) p->Get<Console>().AddKeyboard(path);
  else p->Get<Console>().AddKeyboardAt(at, path);
}

const std::vector<ModelEntry> kPlatformMembers = {
    {"system_table_revision", ConfigureRevision},
    {"firmware_vendor", ConfigureVendor},
    {"boot_mode", ConfigureBootMode},
    {"hobs", ConfigureHobs},
    {"pcd", ConfigurePcd},
    {"console", ConfigureConsole},
    {"images", ConfigureImages},
    {"nv_store_size", ConfigureNvStoreSize},
    {"variables", ConfigureVariables},
    {"cmos", ConfigureCmos},
    {"pci", ConfigurePci},
    {"memory", ConfigureMemory},
    {"keyboard_controller", ConfigureKeyboardController},
    {"faults", ConfigureFaults},
    {"hii", ConfigureHii},
    {"protocols", ConfigureAgentProtocols},
    {"amt", ConfigureAmt},
    {"mebx_readiness", ConfigureMebxReadiness},
    {"me_unlock_policy", ConfigureMeUnlockPolicy},
    {"platform_prompt", ConfigurePlatformPrompt},
    {"network_boot_hook", ConfigureNetworkBootHook},
    {"platform_state", ConfigurePlatformState},
    {"boot_logo", ConfigureBootLogo},
    {"interactive_section", ConfigureInteractiveSection},
    {"memory_type_information", ConfigureMemoryTypeInformation},
    {"device_descriptions", ConfigureDeviceDescriptions},
    {"boot_device_filter", ConfigureBootDeviceFilter},
    {"disk_info", ConfigureDiskInfo},
    {"boot_hook_table", ConfigureBootHookTable},
};

const std::vector<ModelEntry> kDeviceKinds = {
    {"disk", ConfigureDisk},
    {"firmware_volume", ConfigureFirmwareVolume},
    {"load_file", ConfigureLoadFile},
    {"file_system", ConfigureFileSystem},
    {"console_keyboard", ConfigureKeyboard},
    {"bus", ConfigureBus},
    {"usb_controller", ConfigureUsbController},
    {"ahci_controller", ConfigureAhciController},
    {"nvme_controller", ConfigureNvmeController},
    {"network_controller", ConfigureNetworkController},
};

}  // namespace

PlatformVariables::PlatformVariables(Platform &platform, std::vector<VariableRecord> records,
                                     std::vector<VariableRecord> read_only)
    : Component(platform), records_(std::move(records)), read_only_(std::move(read_only)) {}

void PlatformVariables::Start() {
  VariableStore &store = platform_.Get<Variables>().Store();
  for (const auto &r : records_) store.Put(r);
  for (const auto &r : read_only_) store.MarkReadOnly(r.name, r.guid);
}

const std::vector<ModelEntry> &PlatformMembers() { return kPlatformMembers; }
const std::vector<ModelEntry> &DeviceKinds() { return kDeviceKinds; }

std::shared_ptr<FileTree> ScenarioFileTree(const Node &owner, const BuildContext &context) {
  return Tree(owner, context.images, context);
}

namespace {

void ForEachMember(const Node &platform, Platform *p, const BuildContext &outer) {
  if (!platform.Json().is_object()) platform.Fail("the platform is an object");
  BuildContext context = outer;
  context.images = ImageList(platform);
  for (auto it = platform.Json().begin(); it != platform.Json().end(); ++it) {
    if (it.key() == "devices") continue;
    bool known = false;
    for (const auto &m : kPlatformMembers) known = known || it.key() == m.name;
    if (!known) platform.At(it.key()).Fail("unknown member \"" + it.key() + "\"");
  }
  for (const auto &m : kPlatformMembers)
    if (auto n = platform.Get(m.name)) m.configure(*n, p, context);
  if (auto devices = platform.Get("devices")) {
    for (const Node &d : devices->Items()) {
      Node kind = d.At("kind");
      std::string name = kind.String();
      const ModelEntry *entry = nullptr;
      for (const auto &k : kDeviceKinds)
        if (name == k.name) entry = &k;
      if (!entry) kind.Fail("unknown device kind \"" + name + "\"");
      entry->configure(d, p, context);
    }
  }
}

}  // namespace

void ValidatePlatform(const Node &platform, const BuildContext &context) { ForEachMember(platform, nullptr, context); }

void PressKey(Platform &platform, const Node &action) {
  EFI_INPUT_KEY key{};
  key.ScanCode = static_cast<UINT16>(action.Unsigned("scan", 0, 0xFFFF));
  if (auto c = action.Get("char")) {
    auto wide = Utf8ToUtf16(c->String());
    if (!wide || wide->size() != 1) c->Fail("\"char\" is one character");
    key.UnicodeChar = (*wide)[0];
  }
  platform.Get<Console>().PressKey(key, action.Unsigned("device", 0, 63));
}

EFI_HANDLE DriverVolume(Platform &platform) {
  FirmwareVolume *fv = FirmwareVolume::DriverVolume(platform);
  return fv ? fv->Handle() : nullptr;
}

void BuildPlatform(Platform &platform, const Node &description, const BuildContext &context) {
  VariablesConfig config;
  if (auto size = description.Get("nv_store_size")) config.limits.nv_total_bytes = size->Unsigned();
  platform.Add<Variables>(VariableStore{}, config);
  SystemTableSetup::Config st;
  if (auto r = description.Get("system_table_revision")) ParseUefiRevision(r->String(), &st.revision);
  if (auto v = description.Get("firmware_vendor")) {
    st.firmware_vendor = Wide(*v);
  }
  platform.Add<SystemTableSetup>(st);
  platform.Add<HobList>();
  platform.Add<DxeServices>();
  platform.Add<StatusCode>();
  platform.Add<Pcd>();
  if (description.Bool("hii", true)) platform.Add<HiiDatabase>();
  auto console = description.Get("console");
  platform.Add<Console>(ConsoleConfig(console ? &*console : nullptr));
  platform.Add<Images>();
  platform.Add<PartitionDriver>();
  platform.Add<Hardware>();
  Cmos::Contents cmos{};
  if (context.cmos) cmos = *context.cmos;
  else if (auto n = description.Get("cmos")) cmos = CmosSeed(*n);
  platform.Add<Cmos>(cmos);
  if (description.Bool("keyboard_controller", true)) platform.Add<Kbc8042>();
  platform.Add<PciConfigSpace>();
  platform.Add<PhysicalMemory>();
  ForEachMember(description, &platform, context);
  // Every platform has the volume its drivers were dispatched from.
  if (FirmwareVolume::DriverVolume(platform) == nullptr) {
    FirmwareVolume::Config fv;
    fv.name = "main";
    fv.fv_name = EFI_GUID_INIT(0x5C60F367, 0xA505, 0x419A, 0x85, 0x9E, 0x2A, 0x4F, 0xF6, 0xCA, 0x6F, 0xE5);
    fv.driver_volume = true;
    platform.Add<FirmwareVolume>(fv);
  }
}

}  // namespace hostsim
