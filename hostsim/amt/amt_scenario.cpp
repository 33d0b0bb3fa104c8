#include "hostsim/amt/amt_scenario.h"

#include <string>

#include "hostsim/amt/amt_asf_boot_options.h"
#include "hostsim/amt/amt_config_block.h"
#include "hostsim/amt/amt_hand_off_blocks.h"
#include "hostsim/amt/amt_platform_mode.h"
#include "hostsim/amt/amt_policy.h"
#include "hostsim/amt/amt_usb_device_policy.h"
#include "hostsim/core/events.h"
#include "hostsim/pi/hob_list.h"
#include "hostsim/amt/me_interface.h"
#include "hostsim/amt/me_mebx.h"
#include "hostsim/amt/me_pci_function.h"
#include "hostsim/amt/me_ready_notify.h"
#include "hostsim/amt/me_setup_data.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

namespace {

// An absent key means EFI_SUCCESS, so a description names only the statuses that differ from
// success.
EFI_STATUS StatusOr(const Node &n, const char *key) { return n.Has(key) ? n.At(key).Status() : EFI_SUCCESS; }

// {"2": true, "4": {"answer": false, "status": "EFI_DEVICE_ERROR"}}
void ApplyAnswers(const Node &answers, AmtPolicyModel *policy) {
  if (!answers.Json().is_object()) answers.Fail("answers is an object of query slot: answer");
  for (auto it = answers.Json().begin(); it != answers.Json().end(); ++it) {
    nlohmann::json key = it.key();
    Node slot_node(key, MemberPointer(answers.Pointer(), it.key()));
    uint64_t slot = slot_node.Unsigned(AmtPolicyModel::kSlots - 1);
    if (slot != 2 && slot != 4 && (slot < 6 || slot > 10) && slot != 12)
      slot_node.Fail("the policy answers queries 2, 4, 6 to 10 and 12");
    Node value(it.value(), slot_node.Pointer());
    bool answer;
    EFI_STATUS status = EFI_SUCCESS;
    if (value.Json().is_object()) {
      value.OnlyKeys({"answer", "status"});
      answer = value.At("answer").Bool();
      status = StatusOr(value, "status");
    } else {
      answer = value.Bool();
    }
    if (policy) policy->SetAnswer(static_cast<unsigned>(slot), answer, status);
  }
}

void ConfigurePolicy(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"answers", "boots", "changes"});
  AmtPolicyModel *policy = p ? &p->Add<AmtPolicyModel>() : nullptr;
  // The common answers go in first and this boot's entry is laid over them. With answers {"2":
  // true} and boots [{}, {"2": false}], slot 2 answers true on boot 0 and false on boot 1.
  if (auto a = n.Get("answers")) ApplyAnswers(*a, policy);
  if (auto boots = n.Get("boots")) {
    std::vector<Node> list = boots->Items();
    // Checks the entries of all boots first, so a mistake in a later boot's entry shows up on the
    // first one.
    for (const Node &b : list) ApplyAnswers(b, nullptr);
    // A boot beyond the end of the list keeps the common answers alone: with two entries,
    // boot_index 2 applies neither.
    if (context.boot_index < list.size()) ApplyAnswers(list[context.boot_index], policy);
  }
  if (auto changes = n.Get("changes")) {
    for (const Node &c : changes->Items()) {
      c.OnlyKeys({"at_us", "boot", "answers"});
      uint64_t at = c.At("at_us").Unsigned();
      // Answers that hold from the start belong in "answers" or "boots", so time 0 is refused
      // here.
      if (at == 0) c.At("at_us").Fail("a change happens at a time after start-up (at_us 1 or more)");
      uint64_t boot = c.Unsigned("boot", 0, 63);
      Node answers = c.At("answers");
      // Checked now because the event applies the answers only later, and changes for another boot
      // are never scheduled at all.
      ApplyAnswers(answers, nullptr);
      if (!p || boot != context.boot_index) continue;
      // The callback runs after this loop's nodes are gone, so it owns the JSON and its path and
      // builds a new node from them. The policy is held as a plain pointer and must outlive the
      // event.
      nlohmann::json copy = answers.Json();
      std::string pointer = answers.Pointer();
      p->Get<Events>().ScheduleAt(at, "AMT policy change", [policy, copy, pointer] {
        ApplyAnswers(Node(copy, pointer), policy);
        Platform::Current().GetTrace().Add("amt", "AMT policy answers changed");
      });
    }
  }
}

void ConfigureAsf(const Node &n, Platform *p) {
  n.OnlyKeys({"record", "special_command", "parameter", "boot_options", "status"});
  Bytes record;
  if (auto r = n.Get("record")) {
    // Bytes and fields exclude each other. With neither, the record is built from three zero
    // fields.
    if (n.Has("special_command") || n.Has("parameter") || n.Has("boot_options"))
      r->Fail("a record is given either as bytes or by its fields");
    record = r->Data();
  } else {
    record = AsfBootOptionsModel::MakeRecord(static_cast<uint8_t>(n.Unsigned("special_command", 0, 0xFF)),
                                             static_cast<uint16_t>(n.Unsigned("parameter", 0, 0xFFFF)),
                                             static_cast<uint16_t>(n.Unsigned("boot_options", 0, 0xFFFF)));
  }
  EFI_STATUS status = StatusOr(n, "status");
  // The length matters only when the record is to be delivered: 12 bytes fail with EFI_SUCCESS,
  // yet a record of any length, even empty, is accepted with an error status.
  if (!EFI_ERROR(status) && record.size() < sizeof(AsfBootOptions))
    n.Fail("an ASF boot options record has 13 bytes");
  if (p) p->Add<AsfBootOptionsModel>(std::move(record), status);
}

void ConfigureMe(const Node &n, Platform *p) {
  n.OnlyKeys({"mode", "status", "mode_query_status", "status_query_status", "send_status"});
  // Absent members give 0 for the mode and status and EFI_SUCCESS for the three call results;
  // these values replace the defaults of Config.
  MeInterfaceModel::Config config;
  config.mode = static_cast<uint32_t>(n.Unsigned("mode", 0, 0xFFFFFFFFu));
  config.status = static_cast<uint32_t>(n.Unsigned("status", 0, 0xFFFFFFFFu));
  config.mode_query_status = StatusOr(n, "mode_query_status");
  config.status_query_status = StatusOr(n, "status_query_status");
  config.send_status = StatusOr(n, "send_status");
  if (p) p->Add<MeInterfaceModel>(config);
}

void ConfigureMebx(const Node &n, Platform *p) {
  n.OnlyKeys({"prepare_status", "launch_status"});
  // Both statuses are read before the platform is tested, so they are checked even when nothing is
  // built.
  EFI_STATUS prepare = StatusOr(n, "prepare_status");
  EFI_STATUS launch = StatusOr(n, "launch_status");
  if (p) p->Add<MebxModel>(prepare, launch);
}

void ConfigureConfigBlock(const Node &n, Platform *p) {
  n.OnlyKeys({"flags", "blocks", "raw"});
  // Has counts as 0 or 1, so the sum is the number of forms given: none gives 0, flags with raw
  // gives 2, and both are refused.
  int forms = n.Has("flags") + n.Has("blocks") + n.Has("raw");
  if (forms != 1) n.Fail("the configuration block table is given by one of flags, blocks or raw");
  // Raw bytes are taken as they stand once they cover the header. The table's own fields are not
  // compared with its length, so a scenario can describe an inconsistent table.
  if (auto raw = n.Get("raw")) {
    Bytes bytes = raw->Data();
    if (bytes.size() < CONFIG_BLOCK_TABLE_HEADER_SIZE) raw->Fail("a table holds at least its 36-byte header");
    if (p) p->Add<AmtConfigBlockModel>(std::move(bytes));
    return;
  }
  std::vector<AmtConfigBlockModel::Block> blocks;
  if (auto flags = n.Get("flags")) {
    blocks.push_back(AmtConfigBlockModel::AmtBlock(static_cast<uint32_t>(flags->Unsigned(0xFFFFFFFFu))));
  } else {
    for (const Node &b : n.At("blocks").Items()) {
      b.OnlyKeys({"guid", "data", "amt_flags"});
      if (auto f = b.Get("amt_flags")) {
        if (b.Has("guid") || b.Has("data")) b.Fail("an AMT block is given by amt_flags alone");
        blocks.push_back(AmtConfigBlockModel::AmtBlock(static_cast<uint32_t>(f->Unsigned(0xFFFFFFFFu))));
      } else {
        // The GUID is required but the data is not: without data the block is a header with an
        // empty body.
        blocks.push_back({b.At("guid").Guid(), b.Has("data") ? b.At("data").Data() : Bytes{}});
      }
    }
  }
  // Adds up the table header and, for each block, a block header and its body. The sum is kept in
  // size_t so that it can exceed 0xFFFF and be caught, instead of wrapping in the 16-bit field. An
  // empty block list passes, as the table header alone.
  size_t total = CONFIG_BLOCK_TABLE_HEADER_SIZE;
  for (const auto &b : blocks) total += sizeof(ConfigBlockHeader) + b.body.size();
  if (total > 0xFFFF) n.Fail("the table's total length does not fit its 16-bit field");
  if (p) p->Add<AmtConfigBlockModel>(blocks);
}

void ConfigurePlatformData(const Node &n, Platform *p) {
  n.OnlyKeys({"flags", "os_watchdog_timeout", "firmware_watchdog_timeout", "data"});
  Bytes data;
  if (auto d = n.Get("data")) {
    // The data form replaces the whole content, so no field may stand beside it. In the field form
    // an absent field is 0.
    if (n.Has("flags") || n.Has("os_watchdog_timeout") || n.Has("firmware_watchdog_timeout"))
      d->Fail("the AMT platform data is given either as data or by its fields");
    data = d->Data();
  } else {
    data = AmtPlatformDataBytes(static_cast<uint8_t>(n.Unsigned("flags", 0, 0xFF)),
                                static_cast<uint16_t>(n.Unsigned("os_watchdog_timeout", 0, 0xFFFF)),
                                static_cast<uint16_t>(n.Unsigned("firmware_watchdog_timeout", 0, 0xFFFF)));
  }
  // The block's 16-bit length also covers its 8-byte header and 16-byte GUID: 65535 - 24 = 65511.
  if (data.size() > 0xFFFF - 24) n.Fail("a hand-off block holds at most 65511 bytes of data");
  // Unlike most members this adds no component; the bytes go into the hand-off block list that the
  // platform must already have.
  if (p) p->Get<HobList>().AddGuidHob(gAmtPlatformDataHobGuid, std::move(data));
}

void ConfigureMePlatformData(const Node &n, Platform *p) {
  n.OnlyKeys({"firmware_type", "data"});
  Bytes data;
  if (auto d = n.Get("data")) {
    if (n.Has("firmware_type")) d->Fail("the ME platform data is given either as data or by its firmware type");
    data = d->Data();
  } else {
    // The field form takes types 0 to 15 only; other content has to be given as data, where just
    // the length is checked.
    data = MePlatformDataBytes(static_cast<uint8_t>(n.Unsigned("firmware_type", 0, 15)));
  }
  if (data.size() > 0xFFFF - 24) n.Fail("a hand-off block holds at most 65511 bytes of data");
  if (p) p->Get<HobList>().AddGuidHob(gMePlatformDataHobGuid, std::move(data));
}

void ConfigureUsbPolicy(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"filter_calls"});
  // The model is added even without filter calls, so that a driver still finds the protocol to
  // register with.
  UsbDevicePolicyModel *policy = p ? &p->Add<UsbDevicePolicyModel>() : nullptr;
  if (auto calls = n.Get("filter_calls")) {
    for (const Node &c : calls->Items()) {
      c.OnlyKeys({"at_us", "boot", "port", "class", "subclass", "protocol", "no_interface"});
      uint64_t at = c.At("at_us").Unsigned();
      if (at == 0) c.At("at_us").Fail("a filter call happens after start-up (at_us 1 or more)");
      uint64_t boot = c.Unsigned("boot", 0, 63);
      uint8_t port = static_cast<uint8_t>(c.At("port").Unsigned(0xFF));
      std::optional<EFI_USB_INTERFACE_DESCRIPTOR> descriptor;
      // With no_interface the optional stays empty and the filter gets a null descriptor; class,
      // subclass and protocol are then not read.
      if (!c.Bool("no_interface", false)) {
        EFI_USB_INTERFACE_DESCRIPTOR d{};
        d.Length = sizeof(d);
        d.DescriptorType = 4;
        // The defaults 08/06/50 describe a USB mass storage interface with SCSI commands over
        // bulk-only transport. Fields not set here stay 0.
        d.InterfaceClass = static_cast<UINT8>(c.Unsigned("class", 0x08, 0xFF));
        d.InterfaceSubClass = static_cast<UINT8>(c.Unsigned("subclass", 0x06, 0xFF));
        d.InterfaceProtocol = static_cast<UINT8>(c.Unsigned("protocol", 0x50, 0xFF));
        descriptor = d;
      }
      // Calls for other boots have been checked by now and are dropped. An entry without "boot"
      // belongs to boot 0.
      if (!p || boot != context.boot_index) continue;
      // Which filter is asked, if there is one, is settled when the event runs, so a driver may
      // register at any time before it.
      p->Get<Events>().ScheduleAt(at, "USB device filter call",
                                  [policy, port, descriptor] { policy->CallFilter(port, descriptor); });
    }
  }
}

void ConfigurePciFunctions(const Node &n, Platform *p) {
  std::vector<MePciFunctions::Function> functions;
  for (const Node &f : n.Items()) {
    f.OnlyKeys({"bus", "device", "function", "location_status"});
    // The values follow the member order of Function, where the bus comes last. The limits 31 and
    // 7 are those of PCI's 5-bit device and 3-bit function numbers.
    functions.push_back({static_cast<uint8_t>(f.At("device").Unsigned(31)),
                         static_cast<uint8_t>(f.At("function").Unsigned(7)), StatusOr(f, "location_status"),
                         static_cast<uint8_t>(f.Unsigned("bus", 0, 0xFF))});
  }
  // An empty list adds no component.
  if (p && !functions.empty()) p->Add<MePciFunctions>(std::move(functions));
}

}  // namespace

// Builds the described parts in a fixed order; a member that is absent adds nothing. The order of
// names in the description has no effect.
void ConfigureAmt(const Node &node, Platform *p, const BuildContext &context) {
  node.OnlyKeys({"policy", "asf_boot_options", "me_interface", "mebx", "config_block", "platform_data",
                 "me_platform_data", "me_setup_data", "platform_mode", "usb_device_policy", "me_ready_at_us",
                 "pci_functions"});
  if (auto n = node.Get("policy")) ConfigurePolicy(*n, p, context);
  if (auto n = node.Get("asf_boot_options")) ConfigureAsf(*n, p);
  if (auto n = node.Get("me_interface")) ConfigureMe(*n, p);
  if (auto n = node.Get("mebx")) ConfigureMebx(*n, p);
  if (auto n = node.Get("config_block")) ConfigureConfigBlock(*n, p);
  if (auto n = node.Get("platform_data")) ConfigurePlatformData(*n, p);
  if (auto n = node.Get("me_platform_data")) ConfigureMePlatformData(*n, p);
  if (auto n = node.Get("me_setup_data")) {
    n->OnlyKeys({"size"});
    uint64_t size = n->Unsigned("size", 0x100, 0x10000);
    // Only a size given explicitly can fail here, because the default of 0x100 (256) is above the
    // minimum; this is why At("size") finds its node.
    if (size < sizeof(MeSetupData)) n->At("size").Fail("the ME setup data holds at least 196 bytes");
    if (p) p->Add<MeSetupDataModel>(static_cast<size_t>(size));
  }
  if (auto n = node.Get("platform_mode")) {
    n->OnlyKeys({"mode", "status"});
    uint32_t mode = static_cast<uint32_t>(n->Unsigned("mode", 0, 0xFFFFFFFFu));
    EFI_STATUS status = StatusOr(*n, "status");
    if (p) p->Add<PlatformModeModel>(mode, status);
  }
  if (auto n = node.Get("usb_device_policy")) ConfigureUsbPolicy(*n, p, context);
  if (auto n = node.Get("me_ready_at_us")) {
    // Time 0 is allowed here, unlike for policy changes and filter calls: MeReadyNotifyModel then
    // installs its protocol during Start.
    uint64_t at = n->Unsigned();
    if (p) p->Add<MeReadyNotifyModel>(at);
  }
  if (auto n = node.Get("pci_functions")) ConfigurePciFunctions(*n, p);
}

}  // namespace hostsim
