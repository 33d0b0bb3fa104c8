#include "hostsim/pi/legacy_bios.h"

#include <algorithm>
#include <cstring>

#include "hostsim/config/node.h"
#include "hostsim/images/images.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/hardware/physical_memory.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/unaligned.h"
#include "platform/protocols/pci_io.h"

namespace hostsim {

namespace {

// Declared without a body, so that Stub on a member that is not an EFIAPI function pointer fails
// to compile.
template <class Fn>
struct NotModelled;

// Takes the member's type apart into result and arguments, which gives Call exactly the signature
// the slot expects. Members with the same signature share one Call, so the report cannot tell
// which of them was used.
template <class R, class... Args>
struct NotModelled<R(EFIAPI *)(Args...)> {
  static R EFIAPI Call(Args...) {
    Platform::Current().ReportDefect(DefectKind::Other, "legacy BIOS member not modelled");
    // A result as wide as EFI_STATUS is taken for a status. A narrower one, such as a BOOLEAN,
    // gets its zero value, which reads as FALSE.
    if constexpr (sizeof(R) == sizeof(EFI_STATUS)) {
      return static_cast<R>(EFI_UNSUPPORTED);
    } else {
      return R{};
    }
  }
};

template <class Fn>
void Stub(Fn &slot) {
  slot = &NotModelled<Fn>::Call;
}

// Null stands for any failure to get PCI I/O from the handle; the callers decide whether that is
// an error.
EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE handle) {
  VOID *interface = nullptr;
  if (EFI_ERROR(Platform::Current().BootServices()->HandleProtocol(handle, &gEfiPciIoProtocolGuid, &interface)))
    return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

// Where the model puts texts that the scenario gives no address for:
// segment 0x9000 of low memory, one after the other.
constexpr uint32_t kTextArea = 0x90000;
// Exclusive end: the area holds 65536 bytes, and texts that fill it exactly still fit.
constexpr uint32_t kTextAreaEnd = 0xA0000;

}  // namespace

LegacyBiosModel::LegacyBiosModel(Platform &platform) : LegacyBiosModel(platform, Config{}) {}

// Completes the table and the text addresses before Start, but touches no guest memory. The
// entries are walked by reference because the addresses chosen here must stay in config_, where
// Start reads them.
LegacyBiosModel::LegacyBiosModel(Platform &platform, Config config)
    : Component(platform), config_(std::move(config)), hdd_info_(MAX_IDE_CONTROLLER) {
  Stub(protocol_.Int86);
  Stub(protocol_.FarCall86);
  protocol_.CheckPciRom = &CheckPciRomThunk;
  protocol_.InstallPciRom = &InstallPciRomThunk;
  protocol_.LegacyBoot = &LegacyBootThunk;
  Stub(protocol_.UpdateKeyboardLedStatus);
  protocol_.GetBbsInfo = &GetBbsInfoThunk;
  Stub(protocol_.ShadowAllLegacyOproms);
  Stub(protocol_.PrepareToBootEfi);
  Stub(protocol_.GetLegacyRegion);
  Stub(protocol_.CopyLegacyRegion);
  Stub(protocol_.BootUnconventionalDevice);
  std::memset(hdd_info_.data(), 0, hdd_info_.size() * sizeof(HDD_INFO));

  // Rows without a listed entry keep the ignore priority. With count 4 and entries 0 and 2, rows 1
  // and 3 are ignored.
  BBS_TABLE ignored{};
  ignored.BootPriority = BBS_IGNORE_ENTRY;
  table_.assign(config_.count, ignored);
  uint32_t next_text = kTextArea;
  // Address 0 means "not placed yet"; a text with its own address, or with only a pointer, keeps
  // what it has. Sizes are rounded up to 16 so that each placed text starts on a segment boundary:
  // after 21 bytes at 0x90000 the next text goes to 0x90020.
  auto place = [&](Text &text) -> uint32_t {
    if (text.place && text.address == 0) {
      text.address = next_text;
      next_text += static_cast<uint32_t>(text.bytes.size() + 15) & ~15u;
    }
    return text.address;
  };
  for (Entry &entry : config_.entries) {
    BBS_TABLE fields = entry.fields;
    if (entry.manufacturer) {
      const uint32_t address = place(*entry.manufacturer);
      // The linear address is split again with the smallest offset, so a pointer given as
      // 9000:1234 (0x91234) appears in the table as 9123:0004.
      fields.MfgStringSegment = static_cast<UINT16>(address >> 4);
      fields.MfgStringOffset = static_cast<UINT16>(address & 0xF);
    }
    if (entry.description) {
      const uint32_t address = place(*entry.description);
      fields.DescStringSegment = static_cast<UINT16>(address >> 4);
      fields.DescStringOffset = static_cast<UINT16>(address & 0xF);
    }
    // Throws std::out_of_range when an index is not below count. ConfigureLegacyBios rules that
    // out, but a Config built by hand may run into it.
    table_.at(entry.index) = fields;
  }
  if (next_text > kTextAreaEnd) throw std::invalid_argument("the BBS texts do not fit the CSM's text area");
}

void LegacyBiosModel::Start() {
  if (auto *memory = platform_.Find<PhysicalMemory>()) {
    for (const Entry &entry : config_.entries) {
      for (const auto &text : {entry.manufacturer, entry.description}) {
        if (text && text->place && !text->bytes.empty()) memory->Load(text->address, text->bytes);
      }
    }
  }
  EFI_HANDLE handle = nullptr;
  InstallAndLabel(platform_, &handle, {{&gEfiLegacyBiosProtocolGuid, &protocol_}}, "legacy BIOS",
                  "the legacy BIOS protocol");
}

std::string LegacyBiosModel::BootText(const Boot &boot) {
  std::vector<uint8_t> path = boot.bbs_node;
  // The recorded node stands alone; the end node makes it a complete device path for the text
  // conversion.
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  std::string text = DevicePathToText(path.data(), path.size());
  std::vector<std::pair<uint16_t, size_t>> ordered;
  for (size_t i = 0; i < boot.priorities.size(); ++i) {
    const uint16_t p = boot.priorities[i];
    // Entries with these three markers are no boot candidates and stay out of the text.
    // Unprioritized entries are kept.
    if (p != BBS_DO_NOT_BOOT_FROM && p != BBS_LOWEST_PRIORITY && p != BBS_IGNORE_ENTRY) ordered.push_back({p, i});
  }
  // The pairs sort by priority, then by table index. Priorities {2, 0xFFFE, 1} give " 2:1 0:2
  // 1:0xFFFE", each item being index:priority.
  std::stable_sort(ordered.begin(), ordered.end());
  text += " priorities";
  for (const auto &[priority, index] : ordered) {
    text += " " + std::to_string(index) + ":";
    text += priority == BBS_UNPRIORITIZED_ENTRY ? std::string("0xFFFE") : std::to_string(priority);
  }
  return text;
}

EFI_STATUS EFIAPI LegacyBiosModel::CheckPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE PciHandle,
                                                    VOID **RomImage, UINTN *RomSize, UINTN *Flags) {
  Platform &platform = Platform::Current();
  LegacyBiosModel *self = platform.Find<LegacyBiosModel>();
  // Counted before the arguments are checked, so refused calls count too.
  ++self->check_calls_;
  EFI_PCI_IO_PROTOCOL *pci = PciIoOf(PciHandle);
  if (pci == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "CheckPciRom: the handle has no PCI I/O");
    return EFI_INVALID_PARAMETER;
  }
  if (Flags == nullptr) return EFI_INVALID_PARAMETER;
  // The answer rests on PCI I/O alone. Without a ROM the flags become 0 and the image and size
  // outputs stay as the caller left them.
  const bool has_rom = pci->RomImage != nullptr && pci->RomSize != 0;
  *Flags = has_rom ? ROM_FOUND : 0;
  // An image pointer the caller already holds is kept; only a null one is filled in.
  if (RomImage != nullptr && *RomImage == nullptr && has_rom) *RomImage = pci->RomImage;
  if (RomSize != nullptr && has_rom) *RomSize = pci->RomSize;
  platform.GetTrace().Add("csm", std::string("CheckPciRom -> ") + (has_rom ? "EFI_SUCCESS" : "EFI_UNSUPPORTED"));
  return has_rom ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI LegacyBiosModel::InstallPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE PciHandle,
                                                      VOID **RomImage, UINTN *Flags, UINT8 *, UINT8 *, VOID **,
                                                      UINT32 *) {
  Platform &platform = Platform::Current();
  LegacyBiosModel *self = platform.Find<LegacyBiosModel>();
  if (Flags == nullptr) return EFI_INVALID_PARAMETER;
  EFI_PCI_IO_PROTOCOL *pci = PciIoOf(PciHandle);
  // An image from the caller takes precedence over the function's own ROM, and the handle then
  // needs no PCI I/O.
  const bool given = RomImage != nullptr && *RomImage != nullptr;
  if (!given && (pci == nullptr || pci->RomImage == nullptr || pci->RomSize == 0)) {
    platform.ReportDefect(DefectKind::InvalidArgument, "InstallPciRom: no image given and the function has none");
    return EFI_UNSUPPORTED;
  }
  // Nothing is run; the call is only recorded. The bytes are copied just for the function's own
  // ROM, whose size PCI I/O gives. A given image comes without a size that is read here, so its
  // record stays empty.
  Install record{PciHandle, {}, !given};
  if (!given) {
    // pci cannot be null here: the check above has returned when no image was given and PCI I/O
    // was absent.
    const uint8_t *rom = static_cast<const uint8_t *>(pci->RomImage);
    record.image.assign(rom, rom + pci->RomSize);
  }
  self->installs_.push_back(std::move(record));
  platform.GetTrace().Add("csm", std::string("InstallPciRom (") + (given ? "given image" : "own ROM") + ")");
  return EFI_SUCCESS;
}

// On success the caller gets pointers into hdd_info_ and table_, not copies. Neither vector may be
// resized while a driver can hold them, and an empty table is reported as a null pointer with
// count 0.
EFI_STATUS EFIAPI LegacyBiosModel::GetBbsInfoThunk(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *HddCount, HDD_INFO **HddInfo,
                                                   UINT16 *BbsCount, BBS_TABLE **BbsTable) {
  Platform &platform = Platform::Current();
  LegacyBiosModel *self = platform.Find<LegacyBiosModel>();
  ++self->get_bbs_info_calls_;
  if (HddCount == nullptr || HddInfo == nullptr || BbsCount == nullptr || BbsTable == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "GetBbsInfo: a null argument");
    return EFI_INVALID_PARAMETER;
  }
  // A failure set by the scenario leaves the four outputs untouched. Null arguments are reported
  // first, even when the call would fail anyway.
  if (EFI_ERROR(self->config_.get_bbs_info)) {
    platform.GetTrace().Add("csm", "GetBbsInfo -> " + StatusName(self->config_.get_bbs_info));
    return self->config_.get_bbs_info;
  }
  *HddCount = MAX_IDE_CONTROLLER;
  *HddInfo = self->hdd_info_.data();
  *BbsCount = static_cast<UINT16>(self->table_.size());
  *BbsTable = self->table_.empty() ? nullptr : self->table_.data();
  platform.GetTrace().Add("csm", "GetBbsInfo -> " + std::to_string(self->table_.size()) + " entries");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyBiosModel::LegacyBootThunk(EFI_LEGACY_BIOS_PROTOCOL *, BBS_BBS_DEVICE_PATH *BootOption,
                                                   UINT32 LoadOptionsSize, VOID *LoadOptions) {
  Platform &platform = Platform::Current();
  LegacyBiosModel *self = platform.Find<LegacyBiosModel>();
  // The null test must come first, as the other tests read the node. The length is read as
  // unaligned because a device path node may start at any byte.
  if (BootOption == nullptr || ReadUnaligned16(BootOption->Header.Length) < SIZE_OF_BBS_BBS_DEVICE_PATH ||
      BootOption->Header.Type != BBS_DEVICE_PATH || BootOption->Header.SubType != BBS_BBS_DP ||
      (LoadOptionsSize != 0 && LoadOptions == nullptr)) {
    platform.ReportDefect(DefectKind::InvalidArgument, "LegacyBoot: not a BBS node");
    return EFI_INVALID_PARAMETER;
  }
  Boot boot;
  const uint8_t *node = reinterpret_cast<const uint8_t *>(BootOption);
  // Copies by the node's own length, not by the structure's size, so a description that runs past
  // the fixed part is kept.
  boot.bbs_node.assign(node, node + ReadUnaligned16(BootOption->Header.Length));
  const uint8_t *options = static_cast<const uint8_t *>(LoadOptions);
  if (LoadOptionsSize != 0) boot.load_options.assign(options, options + LoadOptionsSize);
  // Takes the priorities as they stand at this moment, including those the caller wrote through
  // the GetBbsInfo pointer.
  for (const BBS_TABLE &entry : self->table_) boot.priorities.push_back(uint16_t{entry.BootPriority});
  // Recorded before the throw below, so a boot that takes the machine over can be inspected as
  // well.
  self->boots_.push_back(boot);
  nlohmann::json event = {{"priorities", boot.priorities}};
  platform.GetTrace().Add("csm", "LegacyBoot " + BootText(boot), event);
  if (self->config_.take_over) {
    const std::string detail = self->config_.detail.empty() ? "the legacy operating system is running"
                                                            : self->config_.detail;
    platform.GetTrace().Add("csm", "the legacy operating system took the machine over: " + detail);
    // Leaves by exception, so the calling driver never gets control back, as with a real handoff.
    throw BootEnded{BootEnded::Reason::OsHandoff, EfiResetCold, detail};
  }
  platform.GetTrace().Add("csm", "LegacyBoot returned " + StatusName(self->config_.boot_status));
  return self->config_.boot_status;
}

// ---- Scenario member "legacy_bios" -----------------------------------------------------

namespace {

uint16_t DeviceTypeValue(const Node &n) {
  if (n.Json().is_string()) {
    static const std::vector<std::pair<std::string, uint16_t>> kNames = {
        {"Floppy", BBS_FLOPPY}, {"Harddisk", BBS_HARDDISK}, {"CDROM", BBS_CDROM}, {"PCMCIA", BBS_PCMCIA},
        {"USB", BBS_USB},       {"Network", BBS_EMBED_NETWORK}, {"BEV", BBS_BEV_DEVICE}};
    for (const auto &[name, value] : kNames) {
      if (n.String() == name) return value;
    }
    // Names match in exact case. A string that is no name must start with "0x" and is read as a
    // number below, so "0x80" passes and "128" as a string is refused, while the plain number 128
    // is accepted.
    if (n.String().rfind("0x", 0) != 0) n.Fail("a device type is Floppy, Harddisk, CDROM, PCMCIA, USB, Network, BEV or a number");
  }
  return static_cast<uint16_t>(n.Unsigned(0xFFFF));
}

// "SSSS:OOOO" in hexadecimal: the linear address of a real-mode pointer.
uint32_t RealModePointer(const Node &n) {
  const std::string text = n.String();
  const size_t colon = text.find(':');
  auto hex = [&](const std::string &part) -> uint32_t {
    // Six characters leave room for a "0x" prefix, which std::stoul accepts in base 16: "0xF000"
    // and "F000" mean the same.
    if (part.empty() || part.size() > 6) n.Fail("a real-mode pointer is \"segment:offset\" in hexadecimal");
    size_t used = 0;
    unsigned long value = 0;
    try {
      value = std::stoul(part, &used, 16);
    } catch (...) {
      n.Fail("a real-mode pointer is \"segment:offset\" in hexadecimal");
    }
    // std::stoul stops at the first character it cannot use, so the count of used characters
    // catches rests such as "12G" or a second colon.
    if (used != part.size() || value > 0xFFFF) n.Fail("segment and offset are 16-bit hexadecimal numbers");
    return static_cast<uint32_t>(value);
  };
  if (colon == std::string::npos) n.Fail("a real-mode pointer is \"segment:offset\" in hexadecimal");
  // F000:1234 becomes 0xF0000 + 0x1234 = 0xF1234. The largest pair, FFFF:FFFF, gives 0x10FFEF and
  // cannot overflow 32 bits.
  return (hex(text.substr(0, colon)) << 4) + hex(text.substr(colon + 1));
}

// A text member: "text" (each character one byte, U+0000..U+00FF; the NUL
// is added), "bytes" (hexadecimal, taken as they are) and "at" (a
// real-mode pointer; alone, only the pointer).
std::optional<LegacyBiosModel::Text> ReadText(const Node &entry, const std::string &key) {
  // An absent member gives nullopt, which leaves the entry's segment and offset at zero.
  auto n = entry.Get(key);
  if (!n) return std::nullopt;
  LegacyBiosModel::Text text;
  if (n->Json().is_string()) {
    auto wide = Utf8ToUtf16(n->String());
    if (!wide) n->Fail("the text is not UTF-8");
    for (char16_t c : *wide) {
      if (c == 0 || c > 0xFF) n->Fail("a BBS text holds characters U+0001 to U+00FF");
      text.bytes.push_back(static_cast<uint8_t>(c));
    }
    text.bytes.push_back(0);
    return text;
  }
  n->OnlyKeys({"text", "bytes", "at"});
  if (n->Has("text") && n->Has("bytes")) n->Fail("a text is given by \"text\" or by \"bytes\"");
  if (auto t = n->Get("text")) {
    // Reads the inner string through the branch above, so the same character check and final NUL
    // apply.
    auto read = ReadText(*n, "text");
    text.bytes = read->bytes;
  } else if (auto b = n->Get("bytes")) {
    text.bytes = b->Data();
  } else {
    // Only a pointer can follow now; the constructor and Start then neither place nor write this
    // text.
    text.place = false;
  }
  if (auto at = n->Get("at")) {
    text.address = RealModePointer(*at);
    // Zero also marks an address still to be chosen, so letting it through would have the
    // constructor move the text.
    if (text.address == 0) at->Fail("the pointer 0000:0000 means no text; leave the text out");
    const uint64_t end = uint64_t{text.address} + text.bytes.size();
    const bool low = end <= PhysicalMemory::kLowMemoryBase + PhysicalMemory::kLowMemorySize;
    const bool bios = text.address >= PhysicalMemory::kBiosBase &&
                      end <= PhysicalMemory::kBiosBase + PhysicalMemory::kBiosSize;
    // The range matters only where Start writes bytes. A bare pointer may lead outside both
    // regions.
    if (text.place && !low && !bios) at->Fail("a text with bytes lies in low memory or the legacy BIOS region");
  } else if (!text.place) {
    n->Fail("a text has \"text\", \"bytes\" or \"at\"");
  }
  return text;
}

}  // namespace

void ConfigureLegacyBios(const Node &n, Platform *platform, const BuildContext &) {
  n.OnlyKeys({"get_bbs_info", "count", "entries", "legacy_boot"});
  LegacyBiosModel::Config config;
  if (auto s = n.Get("get_bbs_info")) config.get_bbs_info = s->Status();
  // One more than the largest index seen, which is the smallest table that holds all entries.
  uint64_t highest = 0;
  if (auto entries = n.Get("entries")) {
    for (const Node &e : entries->Items()) {
      e.OnlyKeys({"index", "priority", "bus", "device", "function", "class", "subclass", "device_type",
                  "status_flags", "ibv1", "ibv2", "manufacturer", "description"});
      LegacyBiosModel::Entry entry;
      // The limit is one below 0xFFFF so that index + 1 still fits the 16-bit count.
      entry.index = static_cast<uint16_t>(e.At("index").Unsigned(0xFFFE));
      // Without this check the later entry would silently overwrite the earlier one's row in the
      // table.
      for (const auto &other : config.entries) {
        if (other.index == entry.index) e.At("index").Fail("two entries with one index");
      }
      BBS_TABLE &f = entry.fields;
      f.BootPriority = static_cast<UINT16>(e.Unsigned("priority", BBS_UNPRIORITIZED_ENTRY, 0xFFFF));
      f.Bus = static_cast<UINT32>(e.Unsigned("bus", 0, 0xFFFFFFFFu));
      f.Device = static_cast<UINT32>(e.Unsigned("device", 0, 0xFFFFFFFFu));
      f.Function = static_cast<UINT32>(e.Unsigned("function", 0, 0xFFFFFFFFu));
      f.Class = static_cast<UINT8>(e.Unsigned("class", 0, 0xFF));
      f.SubClass = static_cast<UINT8>(e.Unsigned("subclass", 0, 0xFF));
      f.DeviceType = e.Has("device_type") ? DeviceTypeValue(e.At("device_type")) : BBS_HARDDISK;
      const uint16_t flags = static_cast<uint16_t>(e.Unsigned("status_flags", 0, 0xFFFF));
      // StatusFlags is not a plain integer, so the 16 bits are copied over it as they are.
      std::memcpy(&f.StatusFlags, &flags, sizeof flags);
      f.IBV1 = static_cast<UINT32>(e.Unsigned("ibv1", 0, 0xFFFFFFFFu));
      f.IBV2 = static_cast<UINT32>(e.Unsigned("ibv2", 0, 0xFFFFFFFFu));
      entry.manufacturer = ReadText(e, "manufacturer");
      entry.description = ReadText(e, "description");
      highest = std::max<uint64_t>(highest, entry.index + 1u);
      config.entries.push_back(std::move(entry));
    }
  }
  config.count = static_cast<uint16_t>(n.Unsigned("count", highest, 0xFFFF));
  // The default equals highest, so this fails only when "count" was given, and At finds it.
  if (config.count < highest) n.At("count").Fail("the count leaves out listed entries");
  if (auto boot = n.Get("legacy_boot")) {
    boot->OnlyKeys({"take_over", "return", "detail"});
    // Giving "return" alone switches the takeover off; an empty "legacy_boot" takes over. Asking
    // for both is refused below.
    config.take_over = boot->Bool("take_over", !boot->Has("return"));
    if (auto r = boot->Get("return")) config.boot_status = r->Status();
    if (config.take_over && boot->Has("return")) boot->Fail("the legacy boot takes the machine over or returns");
    config.detail = boot->String("detail", "");
  }
  // Repeats the constructor's rounding, so that an overfull area is reported at the scenario's
  // "entries" rather than as an exception from the constructor. Texts of 5 and 17 bytes need 16 +
  // 32 = 48 bytes.
  uint64_t area = 0;
  for (const auto &entry : config.entries) {
    for (const auto &text : {entry.manufacturer, entry.description}) {
      if (text && text->place && text->address == 0) area += (text->bytes.size() + 15) & ~size_t{15};
    }
  }
  if (area > kTextAreaEnd - kTextArea) n.At("entries").Fail("the BBS texts do not fit the CSM's text area");
  // A null platform asks for the checks only, so this comes after the last of them.
  if (platform == nullptr) return;
  platform->Add<LegacyBiosModel>(std::move(config));
}

}  // namespace hostsim
