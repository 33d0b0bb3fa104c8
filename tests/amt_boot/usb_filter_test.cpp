// The USB device filter: mass storage by QV_BootOptions, the redirection port
// by the platform type and the AMT policy, PCD token 338 as the record.
#include <gtest/gtest.h>

#include <optional>

#include "amt_boot/usb_filter.h"
#include "hostsim/pi/pcd.h"
#include "platform/amt/pcd_tokens.h"
#include "tests/boot_manager/option_fixture.h"

namespace option_test {
namespace {

// Runs UsbDeviceFilter on rebuilt host platforms and checks both its answer and its trace in the
// PCD database. Platform turns a bridge id, a policy answer and an optional QV_BootOptions value
// into the description that Rebuild loads, and the filter then works from that state. The table
// covers refusals, admissions and the token value written with an admission; the second test
// covers a null context in either position. The set count matters as much as the value, because
// the token starts out false and an admission on an ordinary port writes false again.
class UsbFilterTest : public OptionTest {};

constexpr UINT8 kMassStorage = 0x08;
constexpr UINT8 kHid = 0x03;

enum class Policy { kNone, kNoRedirection, kRedirection };

// With kNone the answer "2" is left out, which the table expects to act like a refusal: a keyboard
// on port 15 of bridge 0xA2C5 is turned away. An absent boot_options likewise leaves the variable
// out instead of storing it empty.
nlohmann::json Platform(uint16_t bridge_id, Policy policy, std::optional<Bytes> boot_options) {
  nlohmann::json d;
  d["pci"] = nlohmann::json::array(
      {{{"device", "0x1F"}, {"function", 0u}, {"vendor_id", "0x8086"}, {"device_id", bridge_id}}});
  d["pcd"] = nlohmann::json::array({{{"token", PCD_TOKEN_USB_REDIRECTION_PORT}, {"value", false}}});
  if (policy != Policy::kNone) {
    d["amt"]["policy"]["answers"]["2"] = policy == Policy::kRedirection;
  }
  if (boot_options) {
    std::string hex;
    // Two hex digits and the terminator need three bytes, so four are enough for any uint8_t.
    char buf[4];
    for (uint8_t b : *boot_options) {
      std::snprintf(buf, sizeof buf, "%02X", b);
      hex += buf;
    }
    d["variables"] = nlohmann::json::array({{{"name", "QV_BootOptions"}, {"guid", "vendor"}, {"data", hex}}});
  }
  return d;
}

// Byte 5 is the USB switch. The size is a parameter so that a 7-byte value can carry the same
// switch and still be refused for its length; a size of 5 or less has no byte 5 and stays zero.
Bytes UsbOn(size_t size = 6) {
  Bytes b(size, 0);
  if (size > 5) b[5] = 1;
  return b;
}
Bytes UsbOff() { return Bytes(6, 0); }

TEST_F(UsbFilterTest, AdmissionTable) {
  // In the table below the first id has its redirection port at 15, the second at 11 and the third
  // has none. The same port number therefore appears once as restricted and once as ordinary.
  constexpr uint16_t kType1 = 0xA2C5, kType2 = 0x9D48, kType3 = 0x1234;
  struct Case {
    const char *what;
    uint16_t bridge;
    Policy policy;
    std::optional<Bytes> boot_options;
    bool null_context;
    std::optional<UINT8> interface_class;
    UINT8 port;
    bool admitted;
    std::optional<bool> pcd;  // nullopt: token 338 not written
  } cases[] = {
      {"a null context admits untested", kType1, Policy::kNoRedirection, UsbOff(), true, kMassStorage, 15, true,
       std::nullopt},
      {"storage, USB on", kType1, Policy::kNone, UsbOn(), false, kMassStorage, 3, true, false},
      {"storage, USB off", kType1, Policy::kRedirection, UsbOff(), false, kMassStorage, 3, false, std::nullopt},
      {"storage, no QV_BootOptions", kType1, Policy::kRedirection, std::nullopt, false, kMassStorage, 3, false,
       std::nullopt},
      {"storage, 7-byte QV_BootOptions", kType1, Policy::kRedirection, UsbOn(7), false, kMassStorage, 3, false,
       std::nullopt},
      {"storage, 5-byte QV_BootOptions", kType1, Policy::kRedirection, Bytes(5, 1), false, kMassStorage, 3, false,
       std::nullopt},
      {"keyboard, no QV_BootOptions", kType1, Policy::kNone, std::nullopt, false, kHid, 3, true, false},
      {"no interface, no QV_BootOptions", kType1, Policy::kNone, std::nullopt, false, std::nullopt, 3, true, false},
      {"storage on port 15 with redirection", kType1, Policy::kRedirection, UsbOn(), false, kMassStorage, 15, true,
       true},
      {"storage on port 15 without redirection", kType1, Policy::kNoRedirection, UsbOn(), false, kMassStorage, 15,
       false, std::nullopt},
      {"storage on port 15 with redirection, USB off", kType1, Policy::kRedirection, UsbOff(), false, kMassStorage,
       15, false, std::nullopt},
      {"keyboard on port 15 without redirection", kType1, Policy::kNoRedirection, UsbOff(), false, kHid, 15, false,
       std::nullopt},
      {"keyboard on port 15 with redirection", kType1, Policy::kRedirection, UsbOff(), false, kHid, 15, true, true},
      {"keyboard on port 15, no policy", kType1, Policy::kNone, UsbOff(), false, kHid, 15, false, std::nullopt},
      {"type 1: port 11 is an ordinary port", kType1, Policy::kNoRedirection, UsbOff(), false, kHid, 11, true, false},
      {"type 2: port 11 with redirection", kType2, Policy::kRedirection, UsbOff(), false, kHid, 11, true, true},
      {"type 2: port 11 without redirection", kType2, Policy::kNoRedirection, UsbOff(), false, kHid, 11, false,
       std::nullopt},
      {"type 2: port 15 is an ordinary port", kType2, Policy::kNoRedirection, UsbOff(), false, kHid, 15, true, false},
      {"type 3: no redirection port (15)", kType3, Policy::kNoRedirection, UsbOff(), false, kHid, 15, true, false},
      {"type 3: no redirection port (11)", kType3, Policy::kNoRedirection, UsbOff(), false, kHid, 11, true, false},
      {"type 3: no redirection port (0)", kType3, Policy::kNoRedirection, UsbOff(), false, kHid, 0, true, false},
  };
  for (const Case &c : cases) {
    Rebuild(Platform(c.bridge, c.policy, c.boot_options));
    hostsim::Pcd &pcd = P().Get<hostsim::Pcd>();
    // Taken after Rebuild, so that the difference below belongs to this one call.
    const uint64_t sets = pcd.SetCount();
    uint64_t context1 = 1, context2 = 2;
    EFI_USB_INTERFACE_DESCRIPTOR descriptor{};
    descriptor.Length = sizeof descriptor;
    descriptor.DescriptorType = 4;
    // The 0 is never seen by the filter: a case without a class passes a null descriptor.
    descriptor.InterfaceClass = c.interface_class.value_or(0);
    const BOOLEAN admitted = UsbDeviceFilter(c.null_context ? nullptr : &context1,
                                             c.interface_class ? &descriptor : nullptr, &context2, c.port);
    EXPECT_EQ(admitted != FALSE, c.admitted) << c.what;
    // An admitted device raises the count by exactly one and leaves 1 for the redirection port or
    // 0 for another port. A refusal, or the early return on a null context, must leave the count
    // alone.
    if (c.pcd) {
      EXPECT_EQ(pcd.SetCount(), sets + 1) << c.what;
      EXPECT_EQ(pcd.Value(PCD_TOKEN_USB_REDIRECTION_PORT), std::optional<uint64_t>(*c.pcd ? 1 : 0)) << c.what;
    } else {
      EXPECT_EQ(pcd.SetCount(), sets) << c.what;
    }
    EXPECT_EQ(Counters().writes, 0u) << c.what;
  }
}

// Storage without QV_BootOptions and port 15 without redirection would both be refused, so TRUE
// can only come from the context check. The unchanged read counter shows that it comes before any
// lookup.
TEST_F(UsbFilterTest, EitherContextNullAdmitsWithoutLookingFurther) {
  Rebuild(Platform(0xA2C5, Policy::kNoRedirection, std::nullopt));
  EFI_USB_INTERFACE_DESCRIPTOR storage{};
  storage.InterfaceClass = kMassStorage;
  uint64_t context = 1;
  const uint64_t reads = Counters().reads;
  EXPECT_TRUE(UsbDeviceFilter(&context, &storage, nullptr, 15));
  EXPECT_TRUE(UsbDeviceFilter(nullptr, &storage, &context, 15));
  EXPECT_EQ(Counters().reads, reads);
  EXPECT_EQ(P().Get<hostsim::Pcd>().SetCount(), 0u);
}

}  // namespace
}  // namespace option_test
