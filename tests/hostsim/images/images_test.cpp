// LoadImage, StartImage, Exit, UnloadImage and the driver's start, on the
// host platform's image services.
#include "hostsim/images/images.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hostsim/text/device_path_text.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/pi/firmware_volume.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/core/pool.h"
#include "platform/event_groups.h"
#include "platform/firmware.h"
#include "platform/protocols/load_file.h"
#include "platform/unaligned.h"
#include "tests/common/bytes.h"

namespace hostsim {
namespace {

Bytes VenHw(uint8_t id) {
  Bytes node(sizeof(VENDOR_DEVICE_PATH), 0);
  node[0] = HARDWARE_DEVICE_PATH;
  node[1] = HW_VENDOR_DP;
  node[2] = sizeof(VENDOR_DEVICE_PATH);
  node[4] = 0x11;
  node[5] = id;
  return node;
}

Bytes FileNode(const std::u16string &name) {
  const size_t size = 4 + (name.size() + 1) * 2;
  Bytes node(size, 0);
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  node[2] = static_cast<uint8_t>(size);
  node[3] = static_cast<uint8_t>(size >> 8);
  std::memcpy(node.data() + 4, name.data(), name.size() * 2);
  return node;
}

Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const Bytes &n : nodes) path.insert(path.end(), n.begin(), n.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

Bytes Image(uint16_t subsystem, const std::string &tag, uint16_t machine = kPeMachineX64) {
  return BuildPeImage({machine, subsystem, tag});
}

// The Loaded Image protocol describes the loaded image, not the file: the
// headers, then the one section of a BuildPeImage file at its RVA.
void ExpectLoadedLayout(const EFI_LOADED_IMAGE_PROTOCOL *li, const Bytes &file, const std::string &name) {
  PeHeaderInfo info;
  ASSERT_EQ(CheckPeHeader(file.data(), file.size(), &info), PeHeaderError::None) << name;
  ASSERT_EQ(li->ImageSize, info.size_of_image) << name;
  const auto *loaded = static_cast<const uint8_t *>(li->ImageBase);
  EXPECT_EQ(std::memcmp(loaded, file.data(), 0x200), 0) << name << ": the headers";
  EXPECT_EQ(std::memcmp(loaded + 0x1000, file.data() + 0x200, 0x10), 0) << name << ": .text at its RVA";
}

auto AsPath(Bytes &b) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(b.data()); }

bool HasTrace(Platform &p, const std::string &text) {
  for (const TraceEvent &e : p.GetTrace().Events())
    if (e.text == text) return true;
  return false;
}

// The key of the memory map as a loader reads it just before ExitBootServices.
UINTN CurrentMapKey(EFI_BOOT_SERVICES *bs) {
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> map(size);
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptor_size,
                             &version),
            EFI_SUCCESS);
  return key;
}

size_t CountDefects(Platform &p, DefectKind kind) {
  size_t n = 0;
  for (const Defect &d : p.Defects()) n += d.kind == kind;
  return n;
}

class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    images_ = &platform_.Add<Images>();
  }
  void Start() {
    platform_.StartComponents();
    parent_ = images_->FirmwareImageHandle();
    ASSERT_NE(parent_, nullptr);
  }
  EFI_BOOT_SERVICES *bs() { return platform_.BootServices(); }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE handle) {
    VOID *li = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &li), EFI_SUCCESS);
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li);
  }
  // The memory type the map shows at `address`; EfiMaxMemoryType for none.
  UINT32 TypeAt(uint64_t address) {
    for (const Pool::MapRange &r : platform_.Get<Pool>().MemoryMap())
      if (address >= r.start && address - r.start < r.pages * Pool::kPageSize) return r.type;
    return EfiMaxMemoryType;
  }
  size_t ImageHandles() { return platform_.Get<ProtocolDb>().HandlesWith(gEfiLoadedImageProtocolGuid).size(); }
  EFI_HANDLE DeviceWithPath(Bytes &path) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, path.data()),
              EFI_SUCCESS);
    return handle;
  }
  EFI_STATUS LoadBuffer(Bytes &file, EFI_HANDLE *handle) {
    return bs()->LoadImage(FALSE, parent_, nullptr, file.data(), file.size(), handle);
  }

  Platform platform_;
  Images *images_ = nullptr;
  EFI_HANDLE parent_ = nullptr;
};

// ---- LoadImage from a buffer --------------------------------------------------

TEST_F(ImagesTest, ALayoutTheLoaderRefusesIsALoadErrorWithItsReasonInTheTrace) {
  Start();
  Bytes file = Image(10, "zero");
  WriteUnaligned32(&file[kBuiltPeOptionalOffset + 56], 0);  // SizeOfImage
  EFI_HANDLE handle = nullptr;
  const size_t before = ImageHandles();
  EXPECT_EQ(LoadBuffer(file, &handle), EFI_LOAD_ERROR);
  EXPECT_EQ(ImageHandles(), before);
  EXPECT_TRUE(HasTrace(platform_, "LoadImage buffer -> EFI_LOAD_ERROR (SizeOfImage is 0)"));
}

TEST_F(ImagesTest, LoadFromBufferChecksTheHeaders) {
  Start();
  struct Case {
    const char *name;
    Bytes file;
    EFI_STATUS status;
    EFI_MEMORY_TYPE code;
  };
  Bytes no_mz = Image(10, "a");
  no_mz[0] = 0;
  Bytes lfanew_past_end = Image(10, "b");
  lfanew_past_end[kBuiltPeLfanewOffset] = 0xF0;
  lfanew_past_end[kBuiltPeLfanewOffset + 1] = 0xFF;
  Bytes no_pe = Image(10, "c");
  no_pe[kBuiltPeHeaderOffset + 1] = 'X';
  Bytes truncated = Image(10, "d");
  truncated.resize(100);
  std::vector<Case> cases = {
      {"application", Image(10, "app"), EFI_SUCCESS, EfiLoaderCode},
      {"boot service driver", Image(11, "drv"), EFI_SUCCESS, EfiBootServicesCode},
      {"runtime driver", Image(12, "rt"), EFI_SUCCESS, EfiRuntimeServicesCode},
      {"EBC application", Image(10, "ebc", kPeMachineEbc), EFI_SUCCESS, EfiLoaderCode},
      {"no MZ", no_mz, EFI_LOAD_ERROR, EfiLoaderCode},
      {"e_lfanew past the end", lfanew_past_end, EFI_LOAD_ERROR, EfiLoaderCode},
      {"no PE signature", no_pe, EFI_LOAD_ERROR, EfiLoaderCode},
      {"truncated", truncated, EFI_LOAD_ERROR, EfiLoaderCode},
      {"empty", Bytes(), EFI_LOAD_ERROR, EfiLoaderCode},
      {"ia32", Image(10, "ia32", kPeMachineIa32), EFI_UNSUPPORTED, EfiLoaderCode},
      {"arm64", Image(10, "arm", kPeMachineArm64), EFI_UNSUPPORTED, EfiLoaderCode},
      {"Windows console subsystem", Image(3, "win"), EFI_UNSUPPORTED, EfiLoaderCode},
  };
  for (Case &c : cases) {
    const size_t before = ImageHandles();
    EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(0x1);
    uint8_t none = 0;
    EXPECT_EQ(bs()->LoadImage(FALSE, parent_, nullptr, c.file.empty() ? &none : c.file.data(), c.file.size(), &handle),
              c.status)
        << c.name;
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(ImageHandles(), before) << c.name;
      continue;
    }
    ASSERT_EQ(ImageHandles(), before + 1) << c.name;
    EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImageOf(handle);
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(li->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
    EXPECT_EQ(li->ParentHandle, parent_);
    EXPECT_EQ(li->SystemTable, platform_.SystemTable());
    EXPECT_EQ(li->DeviceHandle, nullptr);
    EXPECT_EQ(li->FilePath, nullptr);
    EXPECT_EQ(li->LoadOptionsSize, 0u);
    EXPECT_EQ(li->LoadOptions, nullptr);
    EXPECT_EQ(li->ImageCodeType, c.code) << c.name;
    ExpectLoadedLayout(li, c.file, c.name);
    EXPECT_NE(li->ImageBase, c.file.data()) << "the loader keeps its own copy";
    // The image lies in the machine's memory, below 4 GiB, shown in the map
    // as its code type until it is unloaded.
    const auto base = reinterpret_cast<uintptr_t>(li->ImageBase);
    EXPECT_LT(base, 0x100000000ull) << c.name;
    EXPECT_EQ(TypeAt(base), UINT32{c.code}) << c.name;
    EXPECT_EQ(TypeAt(base + li->ImageSize - 1), UINT32{c.code}) << c.name;
    EXPECT_EQ(bs()->UnloadImage(handle), EFI_SUCCESS);
    EXPECT_EQ(ImageHandles(), before);
    EXPECT_EQ(TypeAt(base), UINT32{EfiConventionalMemory}) << c.name;
  }
  EXPECT_TRUE(platform_.Defects().empty());
}

TEST_F(ImagesTest, NullBufferAndPathIsNotFound) {
  Start();
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs()->LoadImage(FALSE, parent_, nullptr, nullptr, 0, &handle), EFI_NOT_FOUND);
  EXPECT_TRUE(HasTrace(platform_, "LoadImage buffer -> EFI_NOT_FOUND (neither a buffer nor a device path)"));
}

TEST_F(ImagesTest, ParentMustBeAnImageHandle) {
  Start();
  Bytes dev_path = Path({VenHw(1)});
  EFI_HANDLE not_an_image = DeviceWithPath(dev_path);
  Bytes file = Image(10, "p");
  const size_t before = ImageHandles();
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs()->LoadImage(FALSE, not_an_image, nullptr, file.data(), file.size(), &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LoadImage(FALSE, nullptr, nullptr, file.data(), file.size(), &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ImageHandles(), before);
  EXPECT_EQ(CountDefects(platform_, DefectKind::InvalidHandle), 2u);
}

TEST_F(ImagesTest, BufferWithPathRecordsWhereThePathLeads) {
  Start();
  Bytes dev_path = Path({VenHw(2)});
  EFI_HANDLE device = DeviceWithPath(dev_path);
  Bytes full = Path({VenHw(2), FileNode(u"\\EFI\\app.efi")});
  Bytes file = Image(10, "with-path");
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->LoadImage(TRUE, parent_, AsPath(full), file.data(), file.size(), &handle), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImageOf(handle);
  EXPECT_EQ(li->DeviceHandle, device);
  const Bytes rest = Path({FileNode(u"\\EFI\\app.efi")});
  ASSERT_NE(li->FilePath, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(li->FilePath), reinterpret_cast<uint8_t *>(li->FilePath) + rest.size()),
            rest);
  VOID *dp = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(handle, &gEfiLoadedImageDevicePathProtocolGuid, &dp), EFI_SUCCESS);
  ASSERT_NE(dp, nullptr);
  EXPECT_NE(dp, full.data()) << "the loader keeps its own copy of the path";
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(dp), static_cast<uint8_t *>(dp) + full.size()), full);
  EXPECT_EQ(bs()->UnloadImage(handle), EFI_SUCCESS);
}

// ---- LoadImage from a device path ---------------------------------------------

struct FakeLoadFile {
  EFI_LOAD_FILE_PROTOCOL protocol;  // first: the interface pointer is the object's address
  Bytes file;
  struct Call {
    BOOLEAN boot_policy;
    bool had_buffer;
    UINTN size_in;
    Bytes path;
  };
  std::vector<Call> calls;

  explicit FakeLoadFile(Bytes f) : protocol{&Load}, file(std::move(f)) {}
  static EFI_STATUS EFIAPI Load(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                UINTN *BufferSize, VOID *Buffer) {
    auto *self = reinterpret_cast<FakeLoadFile *>(This);
    Bytes path;
    if (FilePath != nullptr) {
      auto *p = reinterpret_cast<uint8_t *>(FilePath);
      size_t n = 0;
      while (!(p[n] == END_DEVICE_PATH_TYPE && p[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) n += p[n + 2] | (p[n + 3] << 8);
      path.assign(p, p + n + 4);
    }
    self->calls.push_back({BootPolicy, Buffer != nullptr, *BufferSize, path});
    if (Buffer == nullptr || *BufferSize < self->file.size()) {
      *BufferSize = self->file.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, self->file.data(), self->file.size());
    *BufferSize = self->file.size();
    return EFI_SUCCESS;
  }
};

TEST_F(ImagesTest, LoadFileDevicesHonourBootPolicy) {
  Start();
  struct Case {
    const char *name;
    bool has_load_file, has_load_file2;
    BOOLEAN boot_policy;
    EFI_STATUS status;
    int load_file_calls, load_file2_calls;
  } cases[] = {
      {"Load File, boot policy", true, false, TRUE, EFI_SUCCESS, 2, 0},
      {"Load File, no boot policy", true, false, FALSE, EFI_SUCCESS, 2, 0},
      {"Load File 2, no boot policy", false, true, FALSE, EFI_SUCCESS, 0, 2},
      {"Load File 2 is not for boot policy", false, true, TRUE, EFI_NOT_FOUND, 0, 0},
      {"both: Load File 2 first without boot policy", true, true, FALSE, EFI_SUCCESS, 0, 2},
      {"both: Load File with boot policy", true, true, TRUE, EFI_SUCCESS, 2, 0},
  };
  uint8_t id = 10;
  for (const Case &c : cases) {
    Bytes dev_path = Path({VenHw(id)});
    Bytes full = Path({VenHw(id), FileNode(u"boot.efi")});
    ++id;
    const Bytes file = Image(10, std::string("lf-") + c.name);
    FakeLoadFile lf(file), lf2(file);
    EFI_HANDLE device = DeviceWithPath(dev_path);
    if (c.has_load_file)
      ASSERT_EQ(bs()->InstallProtocolInterface(&device, &gEfiLoadFileProtocolGuid, EFI_NATIVE_INTERFACE, &lf), EFI_SUCCESS);
    if (c.has_load_file2)
      ASSERT_EQ(bs()->InstallProtocolInterface(&device, &gEfiLoadFile2ProtocolGuid, EFI_NATIVE_INTERFACE, &lf2),
                EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs()->LoadImage(c.boot_policy, parent_, AsPath(full), nullptr, 0, &handle), c.status) << c.name;
    ASSERT_EQ(lf.calls.size(), static_cast<size_t>(c.load_file_calls)) << c.name;
    ASSERT_EQ(lf2.calls.size(), static_cast<size_t>(c.load_file2_calls)) << c.name;
    for (const auto *used : {&lf, &lf2}) {
      if (used->calls.empty()) continue;
      // Probe without a buffer, then the real read.
      EXPECT_FALSE(used->calls[0].had_buffer) << c.name;
      EXPECT_TRUE(used->calls[1].had_buffer) << c.name;
      EXPECT_EQ(used->calls[1].size_in, file.size()) << c.name;
      for (const auto &call : used->calls) {
        EXPECT_EQ(call.boot_policy, c.boot_policy) << c.name;
        EXPECT_EQ(call.path, Path({FileNode(u"boot.efi")})) << c.name << ": the rest of the path";
      }
    }
    if (c.status == EFI_SUCCESS) {
      EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImageOf(handle);
      EXPECT_EQ(li->DeviceHandle, device) << c.name;
      ExpectLoadedLayout(li, file, c.name);
      EXPECT_EQ(bs()->UnloadImage(handle), EFI_SUCCESS);
    }
    if (c.has_load_file) bs()->UninstallProtocolInterface(device, &gEfiLoadFileProtocolGuid, &lf);
    if (c.has_load_file2) bs()->UninstallProtocolInterface(device, &gEfiLoadFile2ProtocolGuid, &lf2);
    bs()->UninstallProtocolInterface(device, &gEfiDevicePathProtocolGuid, dev_path.data());
  }
  EXPECT_TRUE(platform_.Defects().empty());
}

TEST_F(ImagesTest, LoadFromFileSystemOpensEachFileNode) {
  auto tree = std::make_shared<FileTree>();
  const Bytes app = Image(10, "from-disk");
  tree->AddFile("\\EFI\\BOOT\\BOOTX64.EFI", app);
  tree->AddDirectory("\\EFI\\EMPTY");
  Bytes dev_path = Path({VenHw(40)});
  auto &volume = platform_.Add<FileSystemDevice>("disk", dev_path, tree);
  bool ran = false;
  images_->Register("loader", app, [&](ImageContext &) {
    ran = true;
    return EFI_SUCCESS;
  });
  Start();

  struct Case {
    const char *name;
    Bytes path;
    EFI_STATUS status;
  } cases[] = {
      {"one node", Path({VenHw(40), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}), EFI_SUCCESS},
      {"a node per directory", Path({VenHw(40), FileNode(u"\\EFI"), FileNode(u"BOOT"), FileNode(u"bootx64.efi")}),
       EFI_SUCCESS},
      {"missing file", Path({VenHw(40), FileNode(u"\\EFI\\BOOT\\NONE.EFI")}), EFI_NOT_FOUND},
      {"a directory", Path({VenHw(40), FileNode(u"\\EFI\\EMPTY")}), EFI_NOT_FOUND},
      {"no file node", Path({VenHw(40)}), EFI_NOT_FOUND},
      {"a device nobody serves", Path({VenHw(41), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}), EFI_NOT_FOUND},
  };
  for (Case &c : cases) {
    EFI_HANDLE handle = nullptr;
    ran = false;
    ASSERT_EQ(bs()->LoadImage(TRUE, parent_, AsPath(c.path), nullptr, 0, &handle), c.status) << c.name;
    EXPECT_EQ(volume.Volume().OpenHandles(), 0u) << c.name << ": every file handle is closed again";
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_TRUE(HasTrace(platform_, "LoadImage " + DevicePathToText(c.path.data(), c.path.size()) + " -> handle " +
                                        std::to_string(*images_->ImageNumber(handle))))
        << c.name;
    EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImageOf(handle);
    EXPECT_EQ(li->DeviceHandle, volume.Handle());
    const size_t rest_size = c.path.size() - dev_path.size() + 4;
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(li->FilePath), reinterpret_cast<uint8_t *>(li->FilePath) + rest_size),
              Bytes(c.path.begin() + static_cast<long>(dev_path.size() - 4), c.path.end()));
    EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(ran) << c.name << ": the file's behaviour ran";
  }
  EXPECT_TRUE(platform_.Defects().empty());
}

TEST_F(ImagesTest, LoadFromAFirmwareVolumeReadsThePe32Section) {
  const EFI_GUID app_guid = EFI_GUID_INIT(0x9D8243E8, 0x8381, 0x453D, 0xAC, 0xEB, 0xC3, 0x50, 0xEE, 0x77, 0x57, 0xCA);
  const EFI_GUID raw_guid = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
  const Bytes app = Image(10, "fv-app");
  FirmwareVolume::Config config;
  FirmwareVolume::File pe32;
  pe32.name = app_guid;
  pe32.sections = {{EFI_SECTION_RAW, {1, 2, 3}}, {EFI_SECTION_PE32, app}};
  FirmwareVolume::File raw;
  raw.name = raw_guid;
  raw.type = EFI_FV_FILETYPE_RAW;
  raw.raw = app;
  config.files = {pe32, raw};
  auto &fv = platform_.Add<FirmwareVolume>(config);
  bool ran = false;
  images_->Register("fv-app", app, [&](ImageContext &) {
    ran = true;
    return EFI_SUCCESS;
  });
  Start();

  Bytes path = fv.FilePath(app_guid);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->LoadImage(TRUE, parent_, AsPath(path), nullptr, 0, &handle), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImageOf(handle);
  EXPECT_EQ(li->DeviceHandle, fv.Handle());
  const Bytes rest(path.end() - 24, path.end());
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(li->FilePath), reinterpret_cast<uint8_t *>(li->FilePath) + 24), rest);
  EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(ran);

  Bytes raw_path = fv.FilePath(raw_guid);
  EXPECT_EQ(bs()->LoadImage(TRUE, parent_, AsPath(raw_path), nullptr, 0, &handle), EFI_NOT_FOUND)
      << "a file without a PE32 section is no image";
  platform_.FinishBoot(false);
  EXPECT_TRUE(platform_.Defects().empty()) << "the section buffer was freed";
}

// ---- Security verdicts ---------------------------------------------------------

TEST_F(ImagesTest, SecurityVerdicts) {
  Start();
  struct Case {
    EFI_STATUS verdict;
    bool by_path;
    bool handle_returned;
    EFI_STATUS start_status;
  } cases[] = {
      {EFI_SUCCESS, false, true, EFI_SUCCESS},
      {EFI_SECURITY_VIOLATION, false, true, EFI_SECURITY_VIOLATION},
      {EFI_SECURITY_VIOLATION, true, true, EFI_SECURITY_VIOLATION},
      {EFI_ACCESS_DENIED, false, false, EFI_SUCCESS},
      {EFI_ACCESS_DENIED, true, false, EFI_SUCCESS},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string name = "verdict-" + std::to_string(n++);
    Bytes file = Image(10, name);
    bool ran = false;
    images_->Register(name, file, [&](ImageContext &) {
      ran = true;
      return EFI_SUCCESS;
    });
    Bytes path = Path({VenHw(static_cast<uint8_t>(60 + n))});
    if (c.by_path) {
      images_->SetPathVerdict(path, c.verdict);
    } else {
      images_->SetImageVerdict(name, c.verdict);
    }
    const size_t before = ImageHandles();
    EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(0x1);
    EXPECT_EQ(bs()->LoadImage(FALSE, parent_, AsPath(path), file.data(), file.size(), &handle), c.verdict) << name;
    if (!c.handle_returned) {
      EXPECT_EQ(handle, nullptr) << name;
      EXPECT_EQ(ImageHandles(), before) << name << ": nothing was loaded";
      continue;
    }
    ASSERT_TRUE(images_->IsImage(handle)) << name;
    EXPECT_NE(LoadedImageOf(handle), nullptr);
    EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), c.start_status) << name;
    EXPECT_EQ(ran, c.start_status == EFI_SUCCESS) << name;
    if (c.verdict == EFI_SECURITY_VIOLATION) {
      // The caller owns the refused image and unloads it.
      EXPECT_EQ(bs()->UnloadImage(handle), EFI_SUCCESS);
      EXPECT_EQ(ImageHandles(), before);
    }
  }
  platform_.FinishBoot(false);
  EXPECT_TRUE(platform_.Defects().empty());
}

TEST_F(ImagesTest, RefusedImageLeftLoadedIsALeak) {
  Start();
  Bytes file = Image(10, "refused");
  images_->Register("refused", file, [](ImageContext &) { return EFI_SUCCESS; });
  images_->SetImageVerdict("refused", EFI_SECURITY_VIOLATION);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(file, &handle), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(platform_.Defects().empty());
  platform_.FinishBoot(false);
  EXPECT_EQ(CountDefects(platform_, DefectKind::Leak), 1u);
}

// ---- StartImage and Exit -------------------------------------------------------

TEST_F(ImagesTest, ExitDataGoesToTheCallerWhoFreesIt) {
  Start();
  Bytes file = Image(10, "exits");
  bool after_exit = false;
  images_->Register("exits", file, [&](ImageContext &image) {
    image.Exit(EFI_ABORTED, u"no boot device");
    after_exit = true;
    return EFI_SUCCESS;
  });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(file, &handle), EFI_SUCCESS);
  const unsigned number = *images_->ImageNumber(handle);
  UINTN size = 99;
  CHAR16 *data = nullptr;
  EXPECT_EQ(bs()->StartImage(handle, &size, &data), EFI_ABORTED);
  EXPECT_FALSE(after_exit) << "Exit does not return to the image";
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, sizeof(u"no boot device"));
  EXPECT_EQ(std::u16string(data), u"no boot device");
  EXPECT_TRUE(HasTrace(platform_, "LoadImage buffer -> handle " + std::to_string(number)));
  EXPECT_TRUE(HasTrace(platform_, "StartImage " + std::to_string(number)));
  EXPECT_TRUE(HasTrace(platform_, "image " + std::to_string(number) + " returned EFI_ABORTED exit data 'no boot device'"));
  EXPECT_FALSE(images_->IsImage(handle)) << "an application is unloaded when it ends";
  EXPECT_FALSE(platform_.Get<ProtocolDb>().IsHandle(handle));
  EXPECT_EQ(bs()->FreePool(data), EFI_SUCCESS);
  platform_.FinishBoot(false);
  EXPECT_TRUE(platform_.Defects().empty());
}

TEST_F(ImagesTest, ExitDataNotFreedByTheCallerLeaks) {
  Start();
  Bytes file = Image(10, "exits-leak");
  images_->Register("x", file, [](ImageContext &image) { return image.Exit(EFI_NOT_FOUND, u"x"); });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(file, &handle), EFI_SUCCESS);
  UINTN size = 0;
  CHAR16 *data = nullptr;
  EXPECT_EQ(bs()->StartImage(handle, &size, &data), EFI_NOT_FOUND);
  EXPECT_NE(data, nullptr);
  platform_.FinishBoot(false);
  EXPECT_EQ(CountDefects(platform_, DefectKind::Leak), 1u);
}

TEST_F(ImagesTest, ReturnWithoutExitGivesTheBehavioursStatusAndNoData) {
  Start();
  Bytes file = Image(10, "returns");
  images_->Register("r", file, [](ImageContext &) { return EFI_DEVICE_ERROR; });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(file, &handle), EFI_SUCCESS);
  UINTN size = 7;
  CHAR16 *data = reinterpret_cast<CHAR16 *>(0x1);
  EXPECT_EQ(bs()->StartImage(handle, &size, &data), EFI_DEVICE_ERROR);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data, nullptr);
}

TEST_F(ImagesTest, DriversStayResidentOnlyWhenTheySucceed) {
  Start();
  struct Case {
    uint16_t subsystem;
    EFI_STATUS status;
    bool resident;
  } cases[] = {
      {11, EFI_SUCCESS, true},  {12, EFI_SUCCESS, true},   {11, EFI_UNSUPPORTED, false},
      {10, EFI_SUCCESS, false}, {10, EFI_ABORTED, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    Bytes file = Image(c.subsystem, "resident-" + std::to_string(n++));
    images_->Register("r", file, [&](ImageContext &) { return c.status; });
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(LoadBuffer(file, &handle), EFI_SUCCESS);
    EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), c.status);
    EXPECT_EQ(images_->IsImage(handle), c.resident) << n;
    if (c.resident) {
      EXPECT_EQ(platform_.Get<ProtocolDb>().InterfaceOf(handle, gEfiLoadedImageProtocolGuid), LoadedImageOf(handle));
      // A started driver without an unload function stays.
      EXPECT_EQ(bs()->UnloadImage(handle), EFI_UNSUPPORTED);
    }
  }
  EXPECT_TRUE(platform_.Defects().empty());
}

EFI_STATUS gUnloadAnswer;
EFI_HANDLE gUnloadAsked;
EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  gUnloadAsked = ImageHandle;
  return gUnloadAnswer;
}

TEST_F(ImagesTest, UnloadImageAsksAResidentDriversUnloadFunction) {
  Start();
  for (EFI_STATUS answer : {EFI_ACCESS_DENIED, EFI_SUCCESS}) {
    Bytes driver = Image(11, "unloadable-" + std::to_string(answer));
    images_->Register("u", driver, [](ImageContext &image) {
      image.LoadedImage()->Unload = &DriverUnload;
      return EFI_SUCCESS;
    });
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(LoadBuffer(driver, &handle), EFI_SUCCESS);
    ASSERT_EQ(bs()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
    gUnloadAnswer = answer;
    gUnloadAsked = nullptr;
    EXPECT_EQ(bs()->UnloadImage(handle), answer);
    EXPECT_EQ(gUnloadAsked, handle);
    EXPECT_EQ(images_->IsImage(handle), answer != EFI_SUCCESS) << "a driver that refuses stays";
  }
  EXPECT_TRUE(platform_.Defects().empty());
}

TEST_F(ImagesTest, StartImageRefusesWhatIsNotAFreshImage) {
  Start();
  Bytes driver = Image(11, "started-driver");
  EFI_HANDLE resident = nullptr;
  ASSERT_EQ(LoadBuffer(driver, &resident), EFI_SUCCESS);
  ASSERT_EQ(bs()->StartImage(resident, nullptr, nullptr), EFI_SUCCESS);
  Bytes app = Image(10, "gone");
  EFI_HANDLE unloaded = nullptr;
  ASSERT_EQ(LoadBuffer(app, &unloaded), EFI_SUCCESS);
  ASSERT_EQ(bs()->UnloadImage(unloaded), EFI_SUCCESS);
  Bytes dev_path = Path({VenHw(3)});
  EFI_HANDLE device = DeviceWithPath(dev_path);

  struct Case {
    const char *name;
    EFI_HANDLE handle;
    DefectKind defect;
  } cases[] = {
      {"already started", resident, DefectKind::InvalidArgument},
      {"unloaded", unloaded, DefectKind::InvalidHandle},
      {"never loaded", device, DefectKind::InvalidHandle},
      {"null", nullptr, DefectKind::InvalidHandle},
  };
  for (const Case &c : cases) {
    const size_t before = CountDefects(platform_, c.defect);
    EXPECT_EQ(bs()->StartImage(c.handle, nullptr, nullptr), EFI_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(CountDefects(platform_, c.defect), before + 1) << c.name;
  }
  EXPECT_EQ(bs()->UnloadImage(unloaded), EFI_INVALID_PARAMETER);
}

TEST_F(ImagesTest, ExitOfAnImageThatIsNotRunningIsRefused) {
  Start();
  Bytes driver = Image(11, "other");
  EFI_HANDLE resident = nullptr;
  ASSERT_EQ(LoadBuffer(driver, &resident), EFI_SUCCESS);
  ASSERT_EQ(bs()->StartImage(resident, nullptr, nullptr), EFI_SUCCESS);
  Bytes app = Image(10, "exits-other");
  EFI_STATUS refused = EFI_SUCCESS;
  images_->Register("a", app, [&](ImageContext &image) {
    refused = image.GetPlatform().BootServices()->Exit(resident, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(app, &handle), EFI_SUCCESS);
  EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(refused, EFI_INVALID_PARAMETER);
  EXPECT_EQ(CountDefects(platform_, DefectKind::InvalidArgument), 1u);
  EXPECT_TRUE(images_->IsImage(resident));
}

TEST_F(ImagesTest, ExitOfALoadedImageUnloadsIt) {
  Start();
  Bytes app = Image(10, "exit-unstarted");
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(app, &handle), EFI_SUCCESS);
  EXPECT_EQ(bs()->Exit(handle, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(images_->IsImage(handle));
}

TEST_F(ImagesTest, LoadOptionsReachTheImage) {
  Start();
  Bytes app = Image(10, "options");
  std::vector<uint8_t> seen;
  images_->Register("o", app, [&](ImageContext &image) {
    seen = image.LoadOptions();
    return EFI_SUCCESS;
  });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(app, &handle), EFI_SUCCESS);
  static CHAR16 options[] = u"quiet";
  EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImageOf(handle);
  li->LoadOptions = options;
  li->LoadOptionsSize = sizeof(options);
  EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(seen, Bytes(reinterpret_cast<uint8_t *>(options), reinterpret_cast<uint8_t *>(options) + sizeof(options)));
}

TEST_F(ImagesTest, TakeOverEndsTheBoot) {
  Start();
  Bytes loader = Image(10, "os-loader");
  images_->Register("winload", loader, [](ImageContext &image) -> EFI_STATUS {
    image.TakeOver("Windows Boot Manager");
  });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(loader, &handle), EFI_SUCCESS);
  const unsigned number = *images_->ImageNumber(handle);
  try {
    bs()->StartImage(handle, nullptr, nullptr);
    FAIL() << "the boot went on";
  } catch (const BootEnded &ended) {
    EXPECT_EQ(ended.reason, BootEnded::Reason::OsHandoff);
    EXPECT_EQ(ended.detail, "Windows Boot Manager");
  }
  EXPECT_TRUE(HasTrace(platform_,
                       "image " + std::to_string(number) + " took the machine over: Windows Boot Manager"));
}

TEST_F(ImagesTest, ImageServicesAboveTheirLevelAreDefects) {
  Start();
  Bytes app = Image(10, "tpl");
  EFI_HANDLE handle = nullptr;
  const EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(LoadBuffer(app, &handle), EFI_SUCCESS);
  bs()->RestoreTPL(old);
  EXPECT_EQ(CountDefects(platform_, DefectKind::TplMisuse), 1u);
  EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CountDefects(platform_, DefectKind::TplMisuse), 1u);
}

TEST_F(ImagesTest, ExitBootServicesNotifiesItsGroupOnceAndLaterImageServicesAreDefects) {
  Start();
  const EFI_GUID &kExitBootServicesGroup = gEfiEventExitBootServicesGuid;
  static int notified;
  notified = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEventEx(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) __attribute__((ms_abi)) { ++notified; },
                nullptr, &kExitBootServicesGroup, &event),
            EFI_SUCCESS);
  Bytes loader = Image(10, "ebs");
  EFI_STATUS first = EFI_ABORTED, second = EFI_ABORTED;
  EFI_BOOT_SERVICES *table_after = bs();
  images_->Register("ebs", loader, [&](ImageContext &image) {
    // A faulty loader keeps the pointer it read before.
    EFI_BOOT_SERVICES *kept = image.SystemTable()->BootServices;
    first = kept->ExitBootServices(image.ImageHandle(), CurrentMapKey(kept));
    table_after = image.SystemTable()->BootServices;
    second = kept->ExitBootServices(image.ImageHandle(), 0);
    return EFI_SUCCESS;
  });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(loader, &handle), EFI_SUCCESS);
  EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(first, EFI_SUCCESS);
  EXPECT_EQ(second, EFI_INVALID_PARAMETER);
  EXPECT_EQ(table_after, nullptr);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(images_->ExitBootServicesCalled());
  std::vector<std::string> messages;
  for (const Defect &d : platform_.Defects())
    if (d.kind == DefectKind::ExitBootServicesMisuse) messages.push_back(d.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"ExitBootServices called after ExitBootServices",
                                                "image 2 returned to StartImage after ExitBootServices"}));
  EXPECT_EQ(platform_.Defects().size(), 2u);
  EXPECT_EQ(LoadBuffer(loader, &handle), EFI_SUCCESS);
  EXPECT_EQ(platform_.Defects()[2].message, "LoadImage called after ExitBootServices");
}

TEST_F(ImagesTest, ExitBootServicesWithAStaleMapKeyIsRefusedUntilTheMapIsReadAgain) {
  Start();
  const EFI_GUID &kExitBootServicesGroup = gEfiEventExitBootServicesGuid;
  static int notified;
  notified = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEventEx(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) __attribute__((ms_abi)) { ++notified; },
                nullptr, &kExitBootServicesGroup, &event),
            EFI_SUCCESS);
  Bytes loader = Image(10, "ebs-stale");
  EFI_STATUS never_read = EFI_ABORTED, stale = EFI_ABORTED, fresh = EFI_ABORTED;
  bool called_after_stale = true;
  int notified_after_stale = -1;
  images_->Register("ebs-stale", loader, [&](ImageContext &image) {
    EFI_BOOT_SERVICES *ibs = image.SystemTable()->BootServices;
    // After the first call only GetMemoryMap and ExitBootServices may
    // follow: the map changes before it.
    const UINTN key = CurrentMapKey(ibs);
    VOID *buffer = nullptr;
    EXPECT_EQ(ibs->AllocatePool(EfiLoaderData, 64, &buffer), EFI_SUCCESS);
    EXPECT_EQ(ibs->FreePool(buffer), EFI_SUCCESS);
    never_read = ibs->ExitBootServices(image.ImageHandle(), 0);
    stale = ibs->ExitBootServices(image.ImageHandle(), key);
    called_after_stale = images_->ExitBootServicesCalled();
    notified_after_stale = notified;
    fresh = ibs->ExitBootServices(image.ImageHandle(), CurrentMapKey(ibs));
    if (fresh == EFI_SUCCESS) image.TakeOver("the operating system runs");
    return EFI_SUCCESS;
  });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(loader, &handle), EFI_SUCCESS);
  EXPECT_THROW(bs()->StartImage(handle, nullptr, nullptr), BootEnded);
  EXPECT_EQ(never_read, EFI_INVALID_PARAMETER);
  EXPECT_EQ(stale, EFI_INVALID_PARAMETER);
  EXPECT_FALSE(called_after_stale);
  EXPECT_EQ(notified_after_stale, 0);
  EXPECT_EQ(fresh, EFI_SUCCESS);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(images_->ExitBootServicesCalled());
  EXPECT_TRUE(platform_.Defects().empty()) << "a stale key is a race a loader retries, not a defect";
}

TEST_F(ImagesTest, AnImageThatEndsTheBootIsNoLongerRunning) {
  Start();
  Bytes loader = Image(10, "ends");
  images_->Register("ends", loader, [](ImageContext &image) -> EFI_STATUS { image.TakeOver("gone"); });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadBuffer(loader, &handle), EFI_SUCCESS);
  EXPECT_THROW(bs()->StartImage(handle, nullptr, nullptr), BootEnded);
  // Another image's Exit is judged against what runs now, not the image that left.
  Bytes app = Image(10, "after");
  images_->Register("after", app, [](ImageContext &image) { return image.Exit(EFI_ABORTED); });
  ASSERT_EQ(LoadBuffer(app, &handle), EFI_SUCCESS);
  EXPECT_EQ(bs()->StartImage(handle, nullptr, nullptr), EFI_ABORTED);
  EXPECT_TRUE(platform_.Defects().empty());
}

// ---- The driver's start ------------------------------------------------------------

struct EntrySeen {
  EFI_HANDLE handle = nullptr;
  EFI_SYSTEM_TABLE *table = nullptr;
  EFI_HANDLE firmware_handle_at_entry = reinterpret_cast<EFI_HANDLE>(0x1);
  EFI_STATUS result = EFI_SUCCESS;
};
EntrySeen gSeen;

EFI_STATUS EFIAPI TestEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gSeen.handle = ImageHandle;
  gSeen.table = SystemTable;
  gSeen.firmware_handle_at_entry = gFirmware.ImageHandle;
  FirmwareCapture(ImageHandle, SystemTable);
  return gSeen.result;
}

TEST_F(ImagesTest, StartDriverGivesTheEntryAProperLoadedImage) {
  Start();
  Bytes fv_path = Path({VenHw(77)});
  EFI_HANDLE volume = DeviceWithPath(fv_path);
  gSeen = EntrySeen{};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(images_->StartDriver(&TestEntry, volume, kAmtBootDriverFileGuid, &handle), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(gSeen.handle, handle);
  EXPECT_EQ(gSeen.table, platform_.SystemTable());
  EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImageOf(handle);
  EXPECT_EQ(li->DeviceHandle, volume);
  EXPECT_EQ(li->ParentHandle, images_->FirmwareImageHandle());
  EXPECT_EQ(li->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(li->ImageDataType, EfiBootServicesData);
  ASSERT_NE(li->FilePath, nullptr);
  const auto *node = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(li->FilePath);
  EXPECT_EQ(node->Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(node->Header.SubType, MEDIA_PIWG_FW_FILE_DP);
  EXPECT_EQ(DevicePathNodeLength(&node->Header), sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
  EXPECT_EQ(std::memcmp(&node->FvFileName, &kAmtBootDriverFileGuid, sizeof(EFI_GUID)), 0);
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(&node->Header)));
  VOID *full = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(handle, &gEfiLoadedImageDevicePathProtocolGuid, &full), EFI_SUCCESS);
  Bytes expected(fv_path.begin(), fv_path.end() - 4);
  const auto *file = reinterpret_cast<const uint8_t *>(li->FilePath);
  expected.insert(expected.end(), file, file + sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) + 4);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(full), static_cast<uint8_t *>(full) + expected.size()), expected);
  EXPECT_TRUE(images_->IsStarted(handle));
  EXPECT_TRUE(platform_.Defects().empty());
}

TEST_F(ImagesTest, StartDriverUnloadsADriverWhoseEntryFails) {
  Start();
  gSeen = EntrySeen{};
  gSeen.result = EFI_UNSUPPORTED;
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(0x1);
  const size_t before = ImageHandles();
  EXPECT_EQ(images_->StartDriver(&TestEntry, nullptr, kAmtBootDriverFileGuid, &handle), EFI_UNSUPPORTED);
  EXPECT_EQ(handle, nullptr);
  ASSERT_NE(gSeen.handle, nullptr);
  EXPECT_FALSE(images_->IsImage(gSeen.handle));
  EXPECT_EQ(ImageHandles(), before);
  const std::string number = std::to_string(platform_.Get<ProtocolDb>().HandleNumber(gSeen.handle));
  const std::string &last = platform_.GetTrace().Events().back().text;
  EXPECT_EQ(last.rfind("image " + number + " (", 0), 0u) << last;
  EXPECT_NE(last.find(") unloaded (driver entry point failed)"), std::string::npos) << last;
}

TEST_F(ImagesTest, StartDriverPutsTheDriverStateBack) {
  Start();
  gFirmware.ImageHandle = reinterpret_cast<EFI_HANDLE>(0x1234);
  gSeen = EntrySeen{};
  ASSERT_EQ(images_->StartDriver(&TestEntry, nullptr, kAmtBootDriverFileGuid), EFI_SUCCESS);
  EXPECT_EQ(gSeen.firmware_handle_at_entry, nullptr) << "the entry sees its globals as loaded";
  EXPECT_EQ(gFirmware.ImageHandle, gSeen.handle);
}

}  // namespace
}  // namespace hostsim
