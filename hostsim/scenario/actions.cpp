#include "hostsim/scenario/actions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hostsim/agents/boot_hook_table.h"
#include "hostsim/core/events.h"
#include "hostsim/core/global_variables.h"
#include "hostsim/core/path_bytes.h"
#include "hostsim/pe/image_calls.h"
#include "hostsim/images/images.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/core/variable_store.h"
#include "hostsim/hardware/console.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/event_groups.h"
#include "platform/load_option.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/loaded_image.h"
#include "platform/protocols/simple_file_system.h"

namespace hostsim {

namespace {

// ---- Validation (before anything runs) -------------------------------------------

void ValidateWait(const Node &n, const ActionContext &) {
  n.OnlyKeys({"do", "at_us", "us"});
  // The value is dropped: the call is made for its check alone, a pattern the other validators
  // share.
  n.At("us").Unsigned();
}

void ValidatePressKey(const Node &n, const ActionContext &context) {
  n.OnlyKeys({"do", "at_us", "scan", "char", "device", "when_shown"});
  if (!n.Has("scan") && !n.Has("char")) n.Fail("press_key needs \"scan\" or \"char\"");
  if (auto w = n.Get("when_shown")) {
    if (w->String().empty()) w->Fail("\"when_shown\" is the text a row of the screen shows");
    if (n.Has("at_us")) w->Fail("\"when_shown\" and \"at_us\" do not go together");
  }
  if (auto s = n.Get("scan")) s->Unsigned(0xFFFF);
  if (auto c = n.Get("char")) {
    auto wide = Utf8ToUtf16(c->String());
    if (!wide || wide->size() != 1) c->Fail("\"char\" is one character");
  }
  if (auto d = n.Get("device")) {
    const uint64_t device = d->Unsigned();
    if (device >= context.keyboards)
      d->Fail("no keyboard " + std::to_string(device) + ": the platform of boot " + std::to_string(context.boot) +
              " has " + std::to_string(context.keyboards) + (context.keyboards == 1 ? " keyboard" : " keyboards") +
              " (numbered from 0 in the order they arrive)");
  }
}

// "follow" of an output argument: what the pointer the call left in it
// points to, and whether the caller owns it.
void ValidateFollow(const Node &f, unsigned depth) {
  f.OnlyKeys({"bytes", "expect", "pointers", "each", "free"});
  // The outermost "follow" has depth 1, so the fourth nested level is accepted and a fifth fails.
  if (depth > 4) f.Fail("at most four levels of pointers");
  if (auto b = f.Get("bytes")) b->Unsigned(1 << 20);
  if (auto e = f.Get("expect")) {
    Bytes want = e->Data();
    // "expect" already fixes how many bytes are read, so "bytes" is optional beside it, but must
    // agree when present.
    if (auto b = f.Get("bytes"); b && b->Unsigned() != want.size())
      b->Fail("\"bytes\" and the size of \"expect\" differ");
  }
  // Unequal means exactly one of the two is present: a count without a rule for the pointees, or a
  // rule without a count.
  if (f.Has("pointers") != f.Has("each")) f.Fail("\"pointers\" (their count) and \"each\" go together");
  if (f.Has("pointers") && (f.Has("bytes") || f.Has("expect")))
    f.Fail("a buffer of pointers is followed with \"each\", not read with \"bytes\" or \"expect\"");
  if (auto p = f.Get("pointers")) p->Unsigned(4096);
  if (auto each = f.Get("each")) ValidateFollow(*each, depth + 1);
  f.Bool("free", false);
}

void ValidateCallProtocol(const Node &n, const ActionContext &) {
  n.OnlyKeys({"do", "at_us", "guid", "slot", "interface", "args", "expect_status", "returns", "expect_boolean",
              "label"});
  n.At("guid").Guid();
  n.At("slot").Unsigned(255);
  // An "expect_boolean" without "returns" implies a boolean result. CallProtocol works out the
  // same default when it runs, so the two expressions must stay alike.
  std::string returns = n.String("returns", n.Has("expect_boolean") ? "boolean" : "status");
  if (returns != "status" && returns != "boolean" && returns != "nothing")
    n.At("returns").Fail("returns is status, boolean or nothing");
  if (returns == "nothing" && (n.Has("expect_status") || n.Has("expect_boolean")))
    n.At("returns").Fail("a function that returns nothing has no result to expect");
  if (returns == "boolean" && n.Has("expect_status")) n.At("expect_status").Fail("a boolean result has no status");
  if (returns == "status" && n.Has("expect_boolean")) n.At("expect_boolean").Fail("expect_boolean needs returns boolean");
  if (auto b = n.Get("expect_boolean")) b->Bool();
  n.Bool("interface", true);
  if (auto args = n.Get("args")) {
    // The interface pointer takes one of the eight places: seven listed arguments fit beside it,
    // eight fit when "interface" is false.
    const size_t count = args->Items().size() + (n.Bool("interface", true) ? 1 : 0);
    if (count > 8) args->Fail("at most 8 arguments, the interface included");
    for (const Node &arg : args->Items()) {
      if (arg.Json().is_object()) {
        arg.OnlyKeys({"u16", "out", "data", "follow"});
        // The flags add up as numbers: an object with just "follow" gives 0 and one with "u16" and
        // "out" gives 2, and both are refused.
        const int kinds = arg.Has("u16") + arg.Has("out") + arg.Has("data");
        if (kinds != 1) arg.Fail("an argument object is one of {\"u16\"}, {\"data\"} or {\"out\"}");
        if (auto d = arg.Get("data")) d->Data();
        if (auto o = arg.Get("out")) o->Unsigned(1 << 20);
        if (auto u = arg.Get("u16")) u->String();
        if (auto f = arg.Get("follow")) {
          if (!arg.Has("out")) f->Fail("only an output argument holds a pointer to follow");
          ValidateFollow(*f, 1);
        }
      } else {
        arg.Unsigned();
      }
    }
  }
  if (auto s = n.Get("expect_status")) s->Status();
}

void ValidateConnectAll(const Node &n, const ActionContext &) {
  n.OnlyKeys({"do", "at_us"});
}

void ValidateBoot(const Node &n, const ActionContext &) {
  n.OnlyKeys({"do", "at_us", "path", "boot_policy", "connect"});
  n.At("path").DevicePath();
  n.Bool("boot_policy", true);
  n.Bool("connect", false);
}

void ValidateBootOrder(const Node &n, const ActionContext &) { n.OnlyKeys({"do", "at_us"}); }

void ValidateSignalGroup(const Node &n, const ActionContext &) {
  n.OnlyKeys({"do", "at_us", "guid"});
  n.At("guid").Guid();
}

void ValidateReset(const Node &n, const ActionContext &) {
  n.OnlyKeys({"do", "at_us", "type"});
  std::string t = n.String("type", "cold");
  if (t != "cold" && t != "warm" && t != "shutdown") n.At("type").Fail("reset type is cold, warm or shutdown");
}

void ValidateSetVariable(const Node &n, const ActionContext &) {
  n.OnlyKeys({"do", "at_us", "name", "guid", "attributes", "data"});
  // Works on a copy without the two keys that belong to the step, leaving the description of the
  // variable itself. The copy keeps the original pointer, so a failure still names the place in
  // the scenario.
  nlohmann::json stripped = n.Json();
  stripped.erase("do");
  stripped.erase("at_us");
  ParseVariable(Node(stripped, n.Pointer()));
}

void ValidateDeleteVariable(const Node &n, const ActionContext &) {
  n.OnlyKeys({"do", "at_us", "name", "guid"});
  Node name = n.At("name");
  // The name is converted here to find out whether anything is left of it; the runner converts it
  // again from the text.
  if (Utf8ToUcs2(name, name.String()).empty()) name.Fail("a variable name cannot be empty");
  if (auto g = n.Get("guid")) g->Guid();
}

// ---- Running ---------------------------------------------------------------------

using SlotFn = EFI_STATUS(EFIAPI *)(UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);


// What a call wrote into an output argument, as the trace shows it: the
// bytes, or for a pointer into memory that differs from run to run its name
// (a pool block, an image RVA, a place in the host binary; "a host address"
// for the heap and stack), so that two runs give one trace.
std::string OutValueText(Platform &p, const Bytes &out, size_t max_bytes) {
  if (out.size() == sizeof(void *)) {
    const void *value = nullptr;
    std::memcpy(&value, out.data(), sizeof value);
    const std::string name = p.Get<Pool>().DescribeAddress(value);
    if (name != "null" && name != "memory outside the pool") return name;
    if (reinterpret_cast<uintptr_t>(value) > UINT32_MAX) return "a host address";
  }
  return HexBytes(out.data(), out.size(), max_bytes);
}

// Follows a pointer a call handed back (an output argument's "follow"): reads
// what it points to in the pool, follows the pointers held there, checks
// what the scenario expects and frees what the caller owns (the pointees
// first). `what` names the pointer in the trace and the failures. Only live
// pool memory is read.
void FollowPointer(Platform &p, const Node &f, const void *pointer, const std::string &what, std::string &text,
                   ActionLog &log) {
  if (pointer == nullptr) {
    text += "; " + what + " = NULL";
    if (f.Has("expect") || f.Has("pointers"))
      log.failures.push_back(f.Pointer() + ": " + what + " is NULL, expected a buffer");
    return;
  }
  const size_t wanted = f.Has("pointers") ? f.At("pointers").Unsigned() * sizeof(void *)
                        : f.Has("expect") ? f.At("expect").Data().size()
                                          : f.Unsigned("bytes", 0);
  size_t available = 0;
  const bool in_pool = p.Get<Pool>().BytesAvailableAt(pointer, &available);
  if (wanted > 0 && (!in_pool || available < wanted)) {
    log.failures.push_back(f.Pointer() + ": " + what + " (" + p.Get<Pool>().DescribeAddress(pointer) + ") is not a pool buffer of " +
                           std::to_string(wanted) + " bytes" +
                           (in_pool ? " (" + std::to_string(available) + " bytes there)" : ""));
  } else if (wanted > 0) {
    const auto *bytes = static_cast<const uint8_t *>(pointer);
    if (auto list = f.Get("each")) {
      for (uint64_t i = 0; i < f.At("pointers").Unsigned(); ++i) {
        const void *inner = nullptr;
        std::memcpy(&inner, bytes + i * sizeof(void *), sizeof inner);
        FollowPointer(p, *list, inner, what + "[" + std::to_string(i) + "]", text, log);
      }
    } else {
      Bytes got(bytes, bytes + wanted);
      text += "; " + what + " -> " + HexBytes(got.data(), got.size(), 64);
      if (auto e = f.Get("expect"); e && e->Data() != got)
        log.failures.push_back(f.Pointer() + ": " + what + " points to " + HexBytes(got.data(), got.size(), 256) +
                               ", expected " + HexBytes(e->Data().data(), e->Data().size(), 256));
    }
  }
  if (f.Bool("free", false)) {
    EFI_STATUS status = p.BootServices()->FreePool(const_cast<void *>(pointer));
    text += "; " + what + " freed (" + StatusName(status) + ")";
  }
}

// The slot is called through one generic type, as firmware code calling an
// interface it only knows by slot would; the sanitizer's function-type check
// does not apply to that call.
__attribute__((no_sanitize("function"))) void CallProtocol(Platform &p, const Node &n, ActionLog &log) {
  const std::string &pointer = n.Pointer();
  EFI_GUID guid = n.At("guid").Guid();
  unsigned slot = static_cast<unsigned>(n.At("slot").Unsigned(255));
  std::string label = n.String("label", GuidToText(guid) + " slot " + std::to_string(slot));
  void *iface = nullptr;
  EFI_STATUS located = p.BootServices()->LocateProtocol(&guid, nullptr, &iface);
  if (EFI_ERROR(located) || iface == nullptr) {
    p.GetTrace().Add("boot-code", "call " + label + ": protocol not installed");
    if (n.Has("expect_status") || n.Has("expect_boolean"))
      log.failures.push_back(pointer + ": protocol " + GuidToText(guid) + " is not installed");
    return;
  }
  std::vector<std::u16string> strings;
  std::vector<Bytes> buffers;
  std::vector<std::pair<size_t, size_t>> outs;  // (argument index, buffer index)
  std::vector<UINTN> args;
  // Protocols whose operations take no interface pointer get the
  // arguments from the first one on ("interface": false).
  if (n.Bool("interface", true)) args.push_back(reinterpret_cast<UINTN>(iface));
  if (auto list = n.Get("args")) {
    strings.reserve(list->Json().size());
    buffers.reserve(list->Json().size());
    for (const Node &arg : list->Items()) {
      if (arg.Json().is_object() && arg.Has("u16")) {
        std::string text = arg.At("u16").String();
        strings.emplace_back(text.begin(), text.end());
        args.push_back(reinterpret_cast<UINTN>(strings.back().c_str()));
      } else if (arg.Json().is_object() && arg.Has("data")) {
        buffers.push_back(arg.At("data").Data());
        args.push_back(reinterpret_cast<UINTN>(buffers.back().data()));
      } else if (arg.Json().is_object() && arg.Has("out")) {
        buffers.emplace_back(std::max<uint64_t>(arg.At("out").Unsigned(), 8), 0);
        outs.emplace_back(args.size(), buffers.size() - 1);
        args.push_back(reinterpret_cast<UINTN>(buffers.back().data()));
      } else {
        args.push_back(static_cast<UINTN>(arg.Unsigned()));
      }
    }
  }
  args.resize(8, 0);
  SlotFn fn = reinterpret_cast<SlotFn *>(iface)[slot];
  p.GetTrace().Add("boot-code", "call " + label, {{"guid", GuidToText(guid)}, {"slot", slot}});
  auto call = [&]() __attribute__((no_sanitize("function"))) {
    return fn(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
  };
  // The interface may be the image's own code.
  EFI_STATUS status = IsImageCode(reinterpret_cast<const void *>(fn)) ? CallIntoImage(call) : call();
  // A BOOLEAN result is the low byte of the return register; the rest of
  // the register is not part of it.
  // A VOID function leaves whatever it last computed in the register: no result.
  const std::string returns = n.String("returns", n.Has("expect_boolean") ? "boolean" : "status");
  const bool boolean = returns == "boolean";
  const std::string result = returns == "nothing" ? "returned"
                             : boolean            ? ((status & 0xFF) != 0 ? "TRUE" : "FALSE")
                                                  : StatusName(status);
  std::string text = "call " + label + " -> " + result;
  nlohmann::json data = {{"guid", GuidToText(guid)}, {"slot", slot}};
  if (returns != "nothing") data[boolean ? "result" : "status"] = result;
  for (const auto &[arg_index, buffer_index] : outs) {
    text += "; out arg " + std::to_string(arg_index) + " = " + OutValueText(p, buffers[buffer_index], 64);
    data["out"][std::to_string(arg_index)] = OutValueText(p, buffers[buffer_index], 4096);
  }
  // What the caller gets through its output arguments, and frees when it owns it.
  if (auto list = n.Get("args")) {
    size_t out = 0;
    for (const Node &arg : list->Items()) {
      if (!arg.Json().is_object() || !arg.Has("out")) continue;
      const auto [arg_index, buffer_index] = outs[out++];
      if (auto f = arg.Get("follow")) {
        const void *pointer = nullptr;
        std::memcpy(&pointer, buffers[buffer_index].data(), sizeof pointer);
        FollowPointer(p, *f, pointer, "*out arg " + std::to_string(arg_index), text, log);
      }
    }
  }
  p.GetTrace().Add("boot-code", text, data);
  if (auto expect = n.Get("expect_boolean")) {
    const bool want = expect->Bool();
    if (want != ((status & 0xFF) != 0))
      log.failures.push_back(pointer + ": " + label + " returned " + result + ", expected " + (want ? "TRUE" : "FALSE"));
  }
  if (auto expect = n.Get("expect_status")) {
    EFI_STATUS want = expect->Status();
    if (want != status)
      log.failures.push_back(pointer + ": " + label + " returned " + StatusName(status) + ", expected " + StatusName(want));
  }
}

void ConnectAll(Platform &p, const Node &, ActionLog &) {
  auto &db = p.Get<ProtocolDb>();
  size_t before = 0;
  // Connecting a controller can create handles that need connecting themselves, so passes repeat
  // until the count stays the same, eight at most. If 10 handles become 14 in the first pass and
  // stay 14 in the second, the loop ends there.
  for (int pass = 0; pass < 8; ++pass) {
    std::vector<EFI_HANDLE> handles = db.Handles();
    if (handles.size() == before) break;
    before = handles.size();
    // Iterates over a snapshot taken before the pass. An earlier connect may have removed a handle
    // from it, hence the check before each use.
    for (EFI_HANDLE h : handles)
      if (db.IsHandle(h)) p.BootServices()->ConnectController(h, nullptr, nullptr, TRUE);
    if (db.Handles().size() == handles.size()) break;
  }
  p.GetTrace().Add("boot-code", "connect all: " + std::to_string(db.Handles().size()) + " handles");
}

// Connects the drivers along a path as the platform's boot manager does
// before it loads from the path: each pass connects (not recursively) the
// handle holding the longest prefix of the path, with the rest as the
// remaining path, until the device part of the path has a handle (the rest
// is empty or names a file on it; that handle is connected without a
// remaining path) or a pass gets no further.
void ConnectPath(Platform &p, Bytes path) {
  EFI_BOOT_SERVICES *bs = p.BootServices();
  const std::string text = DevicePathToText(path.data(), path.size());
  EFI_HANDLE previous = nullptr;
  for (unsigned pass = 1; pass <= 64; ++pass) {
    // Starts from the beginning again on each pass, because LocateDevicePath moves the pointer to
    // the first node it did not match. It points into "path", which must not be resized in the
    // loop.
    auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &rest, &handle))) {
      p.GetTrace().Add("boot-code", "connect " + text + ": no device holds any part of it");
      return;
    }
    const size_t matched = static_cast<size_t>(reinterpret_cast<uint8_t *>(rest) - path.data());
    const bool complete = IsDevicePathEnd(rest) ||
                          (DevicePathType(rest) == MEDIA_DEVICE_PATH && DevicePathSubType(rest) == MEDIA_FILEPATH_DP);
    // The same handle as in the last pass means that connecting it produced nothing deeper. The
    // check relies on complete paths having returned at the end of the pass before.
    if (handle == previous) {
      p.GetTrace().Add("boot-code", "connect " + text + ": no driver goes further than " +
                                        p.Get<ProtocolDb>().HandleName(handle));
      return;
    }
    previous = handle;
    // The matched part lacks an end node, so a four-byte one is appended to make it a path that
    // can be printed. The 4 and 0 are its length, low byte first.
    Bytes prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(matched));
    prefix.insert(prefix.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    // The status is traced but does not steer the loop: progress is judged by the handle the next
    // pass finds.
    EFI_STATUS status = bs->ConnectController(handle, nullptr, complete ? nullptr : rest, FALSE);
    p.GetTrace().Add("boot-code",
                     "connect pass " + std::to_string(pass) + ": " + p.Get<ProtocolDb>().HandleName(handle) + " " +
                         DevicePathToText(prefix.data(), prefix.size()) + " -> " + StatusName(status),
                     {{"pass", pass}, {"handle", p.Get<ProtocolDb>().HandleNumber(handle)}, {"status", StatusName(status)}});
    if (complete) return;
  }
}

void Boot(Platform &p, const Node &n, ActionLog &) {
  Bytes path = n.At("path").DevicePath();
  BOOLEAN policy = n.Bool("boot_policy", true) ? TRUE : FALSE;
  std::string text = DevicePathToText(path.data(), path.size());
  // Done before LoadImage, so that the device named in the path can have its handle by then.
  if (n.Bool("connect", false)) ConnectPath(p, path);
  p.GetTrace().Add("boot-code", "boot " + text);
  EFI_HANDLE image = nullptr;
  // No source buffer is passed, so LoadImage has to find the image through the path. The
  // firmware's own image handle stands as the parent.
  EFI_STATUS status = p.BootServices()->LoadImage(policy, p.Get<Images>().FirmwareImageHandle(),
                                                  reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0,
                                                  &image);
  if (EFI_ERROR(status)) {
    // LoadImage can refuse to let an image start and still have loaded it, handing back a valid
    // handle with this status. The image is unloaded here, as it will not be started.
    if (status == EFI_SECURITY_VIOLATION && image != nullptr) p.BootServices()->UnloadImage(image);
    p.GetTrace().Add("boot-code", "boot " + text + ": LoadImage " + StatusName(status));
    return;
  }
  UINTN exit_size = 0;
  CHAR16 *exit_data = nullptr;
  status = p.BootServices()->StartImage(image, &exit_size, &exit_data);
  // Exit data comes from the pool and belongs to the caller of StartImage; it stays null when the
  // image gave none.
  if (exit_data != nullptr) p.BootServices()->FreePool(exit_data);
  p.GetTrace().Add("boot-code", "boot " + text + " returned " + StatusName(status));
}

// The device paths of the handles with Protocol, through the boot services
// as a boot manager finds them, in the order LocateHandleBuffer gives: Visit
// (the path's bytes and size) returns true to stop.
template <class Visitor>
void ForEachDevicePathWith(Platform &p, const EFI_GUID *Protocol, Visitor Visit) {
  EFI_BOOT_SERVICES *bs = p.BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &count, &handles))) return;
  for (UINTN i = 0; i < count; ++i) {
    VOID *interface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &gEfiDevicePathProtocolGuid, &interface)) || interface == nullptr)
      continue;
    if (Visit(static_cast<const uint8_t *>(interface), path_bytes::Size(interface, 0x10000))) break;
  }
  bs->FreePool(handles);
}

// A load option's path as the boot manager loads it: a path that starts
// with a hard drive node (the short form an OS loader writes) is joined to
// the device path of the partition whose last node is that node; any other
// path is taken as it is. Empty when no partition matches.
Bytes ExpandOptionPath(Platform &p, const Bytes &path) {
  if (path.size() < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return {};
  const auto *first = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  if (DevicePathType(first) != MEDIA_DEVICE_PATH || DevicePathSubType(first) != MEDIA_HARDDRIVE_DP) return path;
  const size_t node_size = DevicePathNodeLength(first);
  if (node_size < sizeof(EFI_DEVICE_PATH_PROTOCOL) || node_size > path.size()) return {};
  Bytes full;
  ForEachDevicePathWith(p, &gEfiBlockIoProtocolGuid, [&](const uint8_t *start, size_t size) {
    if (size < END_DEVICE_PATH_LENGTH + node_size) return false;
    const uint8_t *last = start + size - END_DEVICE_PATH_LENGTH - node_size;
    const auto *last_node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(last);
    if (DevicePathType(last_node) != MEDIA_DEVICE_PATH || DevicePathSubType(last_node) != MEDIA_HARDDRIVE_DP ||
        DevicePathNodeLength(last_node) != node_size || std::memcmp(last, path.data(), node_size) != 0)
      return false;
    full.assign(start, last);
    full.insert(full.end(), path.begin(), path.end());
    return true;
  });
  return full;
}

// A path to a device rather than a file (the options of a device class
// that a boot option refresh writes) boots the removable-media file of the
// first file system on the device or one of its partitions; empty when
// there is none. A path that ends in a file is taken as it is.
Bytes RemovableMediaPath(Platform &p, const Bytes &path) {
  const size_t size = path_bytes::Size(path.data(), path.size());
  if (size < END_DEVICE_PATH_LENGTH) return {};
  const size_t device_size = size - END_DEVICE_PATH_LENGTH;
  for (size_t at = 0; at < device_size;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data() + at);
    if (DevicePathType(node) == MEDIA_DEVICE_PATH && DevicePathSubType(node) == MEDIA_FILEPATH_DP) return path;
    at += DevicePathNodeLength(node);
  }
  EFI_BOOT_SERVICES *bs = p.BootServices();
  // The device's partitions and file systems are made first.
  Bytes located = path;
  auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(located.data());
  EFI_HANDLE device = nullptr;
  if (!EFI_ERROR(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &rest, &device)))
    bs->ConnectController(device, nullptr, nullptr, TRUE);
  Bytes full;
  ForEachDevicePathWith(p, &gEfiSimpleFileSystemProtocolGuid, [&](const uint8_t *start, size_t volume_size) {
    if (volume_size < size || std::memcmp(start, path.data(), device_size) != 0) return false;
    const std::u16string file = u"\\EFI\\BOOT\\BOOTX64.EFI";
    full = path_bytes::Append(Bytes(start, start + volume_size),
                              path_bytes::Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, file.c_str(),
                                               (file.size() + 1) * sizeof(char16_t)));
    return true;
  });
  return full;
}

// The platform's boot manager, when the boot code's hooks return: each
// active option of BootOrder in turn, its path expanded and connected,
// BootCurrent set and its optional data as the image's load options; an
// option whose image returns (or cannot be loaded) lets it go on with the
// next. ReadyToBoot is signalled once, before the first option.
void BootOrderAction(Platform &p, const Node &action, ActionLog &log) {
  EFI_RUNTIME_SERVICES *rt = p.RuntimeServices();
  EFI_GUID global = kEfiGlobalVariableGuid;
  auto read = [&](const std::u16string &name) {
    UINTN size = 0;
    Bytes data;
    if (rt->GetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name.c_str())), &global, nullptr, &size,
                        nullptr) != EFI_BUFFER_TOO_SMALL)
      return data;
    data.resize(size);
    if (EFI_ERROR(rt->GetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name.c_str())), &global,
                                  nullptr, &size, data.data())))
      data.clear();
    return data;
  };
  const Bytes order = read(u"BootOrder");
  bool signalled = false;
  for (size_t at = 0; at + 1 < order.size(); at += 2) {
    const UINT16 number = static_cast<UINT16>(order[at] | order[at + 1] << 8);
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", number);
    const std::u16string wide_name = Utf8ToUtf16(name).value_or(u"");
    const Bytes option = read(wide_name);
    std::string why;
    std::optional<LoadOptionFields> fields = ParseLoadOptionFields(option.data(), option.size(), &why);
    if (!fields) {
      p.GetTrace().Add("boot-code", std::string("boot order: ") + name + " skipped: " + (option.empty() ? "absent" : why));
      continue;
    }
    if ((fields->attributes & LOAD_OPTION_ACTIVE) == 0) {
      p.GetTrace().Add("boot-code", std::string("boot order: ") + name + " skipped: not active");
      continue;
    }
    const Bytes path(option.begin() + static_cast<std::ptrdiff_t>(fields->path_offset),
                     option.begin() + static_cast<std::ptrdiff_t>(fields->path_offset + fields->path_length));
    Bytes full = ExpandOptionPath(p, path);
    if (full.empty()) {
      // The partition may lie on a device not connected yet.
      ConnectAll(p, action, log);
      full = ExpandOptionPath(p, path);
    }
    if (full.empty()) {
      p.GetTrace().Add("boot-code", std::string("boot order: ") + name + " skipped: no partition matches " + fields->path);
      continue;
    }
    ConnectPath(p, full);
    full = RemovableMediaPath(p, full);
    if (full.empty()) {
      p.GetTrace().Add("boot-code", std::string("boot order: ") + name + " skipped: no file system on " + fields->path);
      continue;
    }
    const std::string text = DevicePathToText(full.data(), full.size());
    p.GetTrace().Add("boot-code", std::string("boot order: ") + name + " \"" + fields->description + "\" " + text,
                     {{"option", name}, {"path", text}});
    if (!signalled) {
      signalled = true;
      p.GetTrace().Add("boot-code", "signal event group " + GuidToText(gEfiEventReadyToBootGuid));
      p.Get<Events>().SignalGroup(gEfiEventReadyToBootGuid);
    }
    UINT16 current = number;
    rt->SetVariable(const_cast<CHAR16 *>(u"BootCurrent"), &global,
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof current, &current);
    EFI_BOOT_SERVICES *bs = p.BootServices();
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = bs->LoadImage(TRUE, p.Get<Images>().FirmwareImageHandle(),
                                      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(full.data()), nullptr, 0, &image);
    if (EFI_ERROR(status)) {
      if (status == EFI_SECURITY_VIOLATION && image != nullptr) bs->UnloadImage(image);
      p.GetTrace().Add("boot-code", std::string("boot order: ") + name + ": LoadImage " + StatusName(status));
      continue;
    }
    Bytes load_options = fields->optional_data;
    VOID *interface = nullptr;
    if (!load_options.empty() && !EFI_ERROR(bs->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &interface))) {
      auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
      loaded->LoadOptions = load_options.data();
      loaded->LoadOptionsSize = static_cast<UINT32>(load_options.size());
    }
    UINTN exit_size = 0;
    CHAR16 *exit_data = nullptr;
    status = bs->StartImage(image, &exit_size, &exit_data);
    if (exit_data != nullptr) bs->FreePool(exit_data);
    p.GetTrace().Add("boot-code", std::string("boot order: ") + name + " returned " + StatusName(status));
  }
  p.GetTrace().Add("boot-code", "boot order: no option took the machine over");
}

void PressKey(Platform &platform, const Node &action, ActionLog &) {
  EFI_INPUT_KEY key{};
  key.ScanCode = static_cast<UINT16>(action.Unsigned("scan", 0, 0xFFFF));
  if (auto c = action.Get("char")) {
    auto wide = Utf8ToUtf16(c->String());
    if (!wide || wide->size() != 1) c->Fail("\"char\" is one character");
    key.UnicodeChar = (*wide)[0];
  }
  if (auto w = action.Get("when_shown")) {
    platform.Get<Console>().PressKeyWhenShown(w->String(), key, action.Unsigned("device", 0));
    return;
  }
  platform.Get<Console>().PressKey(key, action.Unsigned("device", 0));
}

void Wait(Platform &p, const Node &n, ActionLog &) { p.Get<Events>().AdvanceTime(n.At("us").Unsigned()); }

void ValidateCallHook(const Node &n, const ActionContext &) { ValidateHookCall(n); }
void CallHookAction(Platform &p, const Node &n, ActionLog &) { CallHook(p, n); }

void SignalGroup(Platform &p, const Node &n, ActionLog &) {
  EFI_GUID g = n.At("guid").Guid();
  // Traced before signalling, so whatever the notified code records comes after the cause.
  p.GetTrace().Add("boot-code", "signal event group " + GuidToText(g));
  p.Get<Events>().SignalGroup(g);
}

void Reset(Platform &p, const Node &n, ActionLog &) {
  std::string t = n.String("type", "cold");
  EFI_RESET_TYPE type = t == "warm" ? EfiResetWarm : t == "shutdown" ? EfiResetShutdown : EfiResetCold;
  // Traced first, since a reset that takes effect does not come back to this function.
  p.GetTrace().Add("boot-code", "reset (" + t + ")");
  p.RuntimeServices()->ResetSystem(type, EFI_SUCCESS, 0, nullptr);
}

// "set_variable" and "delete_variable": SetVariable through the runtime services.
void SetVariable(Platform &p, const Node &n, bool set) {
  std::string name8 = n.At("name").String();
  std::u16string name = Utf8ToUtf16(name8).value_or(u"");
  // Without a "guid" the variable belongs to the UEFI global variable namespace.
  EFI_GUID guid = n.Has("guid") ? n.At("guid").Guid() : kEfiGlobalVariableGuid;
  EFI_STATUS status;
  if (set) {
    // The default 7 is 1 + 2 + 4: non-volatile, boot-service access and runtime access.
    uint32_t attributes = 7;
    if (auto at = n.Get("attributes")) {
      // A string is tried as attribute names first; a number goes straight to the 32-bit range
      // check.
      auto parsed = at->Json().is_string() ? AttributesFromText(at->String()) : std::nullopt;
      attributes = parsed ? *parsed : static_cast<uint32_t>(at->Unsigned(0xFFFFFFFFu));
    }
    Bytes data = n.At("data").Data();
    status = p.RuntimeServices()->SetVariable(name.c_str(), &guid, attributes, data.size(), data.data());
  } else {
    // Zero attributes, zero size and no data ask the runtime service to delete the variable.
    status = p.RuntimeServices()->SetVariable(name.c_str(), &guid, 0, 0, nullptr);
  }
  p.GetTrace().Add("boot-code", std::string(set ? "set_variable" : "delete_variable") + " " + name8 + " -> " +
                                    StatusName(status));
}

void SetVariableAction(Platform &p, const Node &n, ActionLog &) { SetVariable(p, n, true); }
void DeleteVariableAction(Platform &p, const Node &n, ActionLog &) { SetVariable(p, n, false); }

const ActionKind kActionKinds[] = {
    {"wait", ValidateWait, Wait},
    {"press_key", ValidatePressKey, PressKey},
    {"call_protocol", ValidateCallProtocol, CallProtocol},
    {"connect_all", ValidateConnectAll, ConnectAll},
    {"boot", ValidateBoot, Boot},
    {"boot_order", ValidateBootOrder, BootOrderAction},
    {"signal_group", ValidateSignalGroup, SignalGroup},
    {"reset", ValidateReset, Reset},
    {"set_variable", ValidateSetVariable, SetVariableAction},
    {"delete_variable", ValidateDeleteVariable, DeleteVariableAction},
    {"call_hook", ValidateCallHook, CallHookAction},
};

}  // namespace

// The result points into the static table, so it stays valid and is not to be freed. An unknown
// name gives null, which the caller has to test for.
const ActionKind *FindActionKind(const std::string &name) {
  for (const ActionKind &kind : kActionKinds)
    if (name == kind.name) return &kind;
  return nullptr;
}

std::vector<std::string> ActionKindNames() {
  std::vector<std::string> names;
  for (const ActionKind &kind : kActionKinds) names.push_back(kind.name);
  return names;
}

}  // namespace hostsim
