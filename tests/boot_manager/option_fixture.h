// Driver tests of load options and boot orders on a host platform: a
// platform built from a description, captured as the driver's firmware;
// byte builders for device paths and EFI_LOAD_OPTION data; direct access to
// the variable store to set the scene and check it afterwards. The base
// fixture (tests/common/host_fixture.h) ends the boot and fails the test on
// any defect the platform found (a leak, a double free, a pool call at the
// wrong TPL).
#ifndef AMTBOOT_TESTS_BOOT_MANAGER_OPTION_FIXTURE_H
#define AMTBOOT_TESTS_BOOT_MANAGER_OPTION_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/load_option.h"
#include "hostsim/core/pool.h"
#include "hostsim/pi/status_code.h"
#include "platform/amt/oem_variables.h"
#include "platform/device_path.h"
#include "tests/common/host_fixture.h"
#include "tests/common/variables.h"

namespace option_test {

using host_test::kNvBsRt;

inline void Append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }
inline void Put16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One device path node with its 4-byte header.
inline Bytes Node(uint8_t type, uint8_t subtype, const Bytes &body = {}) {
  Bytes out = {type, subtype};
  Put16(out, static_cast<uint16_t>(4 + body.size()));
  Append(out, body);
  return out;
}
inline Bytes EndNode() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }
inline Bytes PciNode(uint8_t device, uint8_t function = 0) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }
inline Bytes AcpiRootNode() {
  Bytes body;
  Put32(body, 0x0A0341D0);  // PNP0A03
  Put32(body, 0);
  return Node(ACPI_DEVICE_PATH, ACPI_DP, body);
}
inline Bytes UsbNode(uint8_t port, uint8_t interface = 0) { return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {port, interface}); }
inline Bytes SataNode(uint16_t port) {
  Bytes body;
  Put16(body, port);
  Put16(body, 0xFFFF);
  Put16(body, 0);
  return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, body);
}
inline Bytes Ipv4Node() { return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(23, 0)); }
inline Bytes BbsNode(uint16_t device_type) {
  Bytes body;
  Put16(body, device_type);
  Put16(body, 0);  // status flag
  body.push_back(0);  // empty description string
  return Node(BBS_DEVICE_PATH, BBS_BBS_DP, body);
}

// The nodes, then the end node.
inline Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes out;
  for (const Bytes &n : nodes) Append(out, n);
  Append(out, EndNode());
  return out;
}
// PciRoot(0x0)/Pci(0x17,0x0)/Sata(port,0xFFFF,0x0).
inline Bytes DiskPath(uint16_t port = 0) { return Path({AcpiRootNode(), PciNode(0x17), SataNode(port)}); }

inline Bytes Wide(const std::u16string &text) {
  Bytes out;
  for (char16_t c : text) Put16(out, c);
  Put16(out, 0);
  return out;
}

// EFI_LOAD_OPTION data; with trailer flags, this system's trailer follows.
inline Bytes OptionData(uint32_t attributes, const std::u16string &description, const Bytes &path,
                        const Bytes &optional = {}, std::optional<uint32_t> trailer_flags = std::nullopt) {
  Bytes out;
  Put32(out, attributes);
  Put16(out, static_cast<uint16_t>(path.size()));
  Append(out, Wide(description));
  Append(out, path);
  Append(out, optional);
  if (trailer_flags) {
    Put32(out, *trailer_flags);
    Put32(out, LOAD_OPTION_SIGNATURE);
  }
  return out;
}

inline Bytes U16List(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) Put16(out, v);
  return out;
}

inline std::u16string BootName(unsigned number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Boot%04X", number);
  return std::u16string(buf, buf + 8);
}

using host_test::QvOrder;

class OptionTest : public host_test::HostTest {
 protected:
  void SetUp() override { Rebuild(nlohmann::json::object()); }

  // Ends the current boot (checking its defects) and builds a new platform.
  void Rebuild(const nlohmann::json &description) { Build(description); }

  hostsim::Pool &PoolModel() { return P().Get<hostsim::Pool>(); }
  hostsim::StatusCode &StatusCodes() { return P().Get<hostsim::StatusCode>(); }

  void PutOption(unsigned number, const Bytes &data) { PutVar(BootName(number), data); }
  std::optional<Bytes> QvUefi() { return Data(u"QV_UefiBootOrder", gQvVendorGuid); }
};

// A record that releases itself.
struct OwnedOption {
  LoadOption option{};
  ~OwnedOption() { ReleaseLoadOption(&option); }
  LoadOption *operator->() { return &option; }
  LoadOption *get() { return &option; }
};

inline Bytes PathOf(const LoadOption &option, size_t size) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(option.FilePath);
  return Bytes(p, p + size);
}
inline std::u16string DescriptionOf(const LoadOption &option) {
  return option.Description ? std::u16string(option.Description) : std::u16string();
}
inline Bytes OptionalOf(const LoadOption &option) {
  return option.OptionalData ? Bytes(option.OptionalData, option.OptionalData + option.OptionalDataSize) : Bytes();
}

}  // namespace option_test

#endif
