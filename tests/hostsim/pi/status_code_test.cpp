// The status code runtime protocol: every code recorded with its data.
#include <cstring>
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/pi/status_code.h"
#include "platform/amt/driver_identity.h"

namespace host_test {
namespace {

using hostsim::StatusCode;

// Reports status codes through the runtime protocol and checks what the component keeps of them,
// both as records and as trace text. SetUp adds the component, starts the platform and then
// locates the protocol, so each test begins with its own recorder. A report passes its type,
// value, instance, optional caller and optional extended data; the tests cover each optional part
// present and absent, and a header that is too small. The decoding test calls the describing
// functions directly and needs no platform.
inline constexpr EFI_GUID kCaller =
    EFI_GUID_INIT(0xD77C900D, 0xA1C7, 0x41C5, 0xB9, 0x89, 0x0C, 0x3D, 0x37, 0xFC, 0xA4, 0x32);

class StatusCodeTest : public PlatformTest {
 protected:
  void SetUp() override {
    codes = &platform.Add<StatusCode>();
    platform.StartComponents();
    void *interface = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    protocol = static_cast<EFI_STATUS_CODE_PROTOCOL *>(interface);
  }
  StatusCode *codes = nullptr;
  EFI_STATUS_CODE_PROTOCOL *protocol = nullptr;
};

TEST_F(StatusCodeTest, CodeWithExtendedDataIsRecordedWhole) {
  // The payload must follow the header directly, because the protocol receives only a pointer to
  // the header. The header is 20 bytes and the payload is made of bytes, so no padding comes
  // between them.
  struct {
    EFI_STATUS_CODE_DATA header;
    uint8_t payload[6];
  } report{};
  report.header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Size counts the payload alone, 6 bytes, and not the header.
  report.header.Size = sizeof report.payload;
  report.header.Type = kGuidA;
  const uint8_t payload[6] = {0x42, 0x00, 0x6F, 0x00, 0x00, 0x00};
  std::memcpy(report.payload, payload, sizeof payload);

  // Starting the platform reports nothing, so record 0 below is surely the one made here.
  ASSERT_TRUE(codes->Records().empty());
  EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x03058002, 0, &kCaller, &report.header),
            EFI_SUCCESS);
  ASSERT_EQ(codes->Records().size(), 1u);
  const hostsim::StatusCodeRecord &r = codes->Records()[0];
  // The type keeps its severity bits: 0x40000000 for minor together with 2 for an error.
  EXPECT_EQ(r.type, 0x40000002u);
  EXPECT_EQ(r.value, 0x03058002u);
  EXPECT_EQ(r.instance, 0u);
  ASSERT_TRUE(r.caller.has_value());
  EXPECT_EQ(std::memcmp(&*r.caller, &kCaller, sizeof kCaller), 0);
  ASSERT_TRUE(r.has_data);
  EXPECT_EQ(r.data_header_size, 20);
  EXPECT_EQ(std::memcmp(&r.data_type, &kGuidA, sizeof kGuidA), 0);
  EXPECT_EQ(r.data, std::vector<uint8_t>(payload, payload + 6));
  // The value splits into class 0x03, subclass 0x05 and operation 0x8002; operations from 0x8000
  // up are shown as OEM numbers.
  EXPECT_EQ(TraceCount("status", "error (minor) 0x03058002 (Software / DXE boot-services driver / OEM 0x8002)"), 1u);
  // The report has to be the last event in the trace, so nothing that traces may come between the
  // call and this line.
  const hostsim::TraceEvent &event = platform.GetTrace().Events().back();
  ASSERT_EQ(event.category, "status");
  EXPECT_EQ(event.data.value("data", ""), "42006F000000");
  EXPECT_EQ(event.data.value("value", 0u), 0x03058002u);
}

TEST_F(StatusCodeTest, CodesWithoutDataAndTheirDecoding) {
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x03051001, 0, &kCaller, nullptr), EFI_SUCCESS);
  EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x03051002, 3, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x03051003, 0, &kCaller, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(codes->Records().size(), 3u);
  EXPECT_FALSE(codes->Records()[0].has_data);
  // A null caller is kept as absent, not as a GUID of zeros.
  EXPECT_FALSE(codes->Records()[1].caller.has_value());
  EXPECT_EQ(codes->Records()[1].instance, 3u);
  EXPECT_EQ(codes->Find(0x03051003).size(), 1u);
  // The second argument narrows the search by type: this value was reported as an error, so asking
  // for progress finds nothing.
  EXPECT_EQ(codes->Find(0x03051003, EFI_PROGRESS_CODE).size(), 0u);
  EXPECT_EQ(TraceCount("status", "progress 0x03051001 (Software / DXE boot-services driver / ready-to-boot event)"),
            1u);
  EXPECT_EQ(TraceCount("status", "(Software / DXE boot-services driver / boot option load error) instance 3 caller none"),
            1u);
  EXPECT_EQ(TraceCount("status", "boot option failed"), 1u);
}

struct DecodeCase {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  const char *text;
};

TEST(StatusCodeDecoding, KnownAndUnknownParts) {
  // The type takes part in decoding: 0x03050001 reads "load" as progress and "load error" as an
  // error. A part without a known name is printed as its number, and this does not stop the parts
  // after it from being named: 0x037F0002 has an unknown subclass but still reads "init begin".
  for (const DecodeCase &c : {
           DecodeCase{EFI_PROGRESS_CODE, 0x03058000, "Software / DXE boot-services driver / OEM 0x8000"},
           DecodeCase{EFI_PROGRESS_CODE, 0x03050001, "Software / DXE boot-services driver / load"},
           DecodeCase{EFI_ERROR_CODE, 0x03050001, "Software / DXE boot-services driver / load error"},
           DecodeCase{EFI_ERROR_CODE, 0x01010000, "Peripheral / keyboard / operation 0x0000"},
           DecodeCase{EFI_PROGRESS_CODE, 0x037F0002, "Software / subclass 0x7F / init begin"},
           DecodeCase{EFI_PROGRESS_CODE, 0x07000001, "class 0x07 / subclass 0x00 / operation 0x0001"},
       }) {
    EXPECT_EQ(hostsim::DescribeStatusCodeValue(c.value, c.type), c.text);
  }
  // The low bits give the kind and the high bits the severity, so 2 with 0x40000000 is a minor
  // error; a type without severity bits, such as 3, gets no suffix.
  EXPECT_EQ(hostsim::DescribeStatusCodeType(0x40000002), "error (minor)");
  EXPECT_EQ(hostsim::DescribeStatusCodeType(0x80000002), "error (major)");
  EXPECT_EQ(hostsim::DescribeStatusCodeType(3), "debug");
}

TEST_F(StatusCodeTest, HeaderSmallerThanTheHeaderIsADefect) {
  EFI_STATUS_CODE_DATA header{};
  // 4 is less than the 20 bytes the header takes. The code itself is still recorded and the call
  // succeeds, but the data is left out and a defect is noted.
  header.HeaderSize = 4;
  header.Size = 0;
  EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE, 0x03058002, 0, &kCaller, &header), EFI_SUCCESS);
  ASSERT_EQ(codes->Records().size(), 1u);
  EXPECT_FALSE(codes->Records()[0].has_data);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 1u);
}

// Debug codes with string data: a "debug" line at the chosen level or above,
// a "debug-verbose" event below it; every message kept whatever the level.
TEST_F(StatusCodeTest, DebugMessagesByLevelAndString) {
  codes->SetDebugLevel(hostsim::DebugLevel::Warn);
  struct Case {
    EFI_STATUS_CODE_VALUE value;
    EFI_STRING_TYPE type;
    const char *expected;  // the message as shown
    const char *category;
  };
  static char16_t wide[] = u"chose Boot0003";
  static char ascii[] = "no tables";
  const Case cases[] = {
      {AMTBOOT_DEBUG_ERROR, EfiStringAscii, "error: no tables", "debug"},
      {AMTBOOT_DEBUG_WARN, EfiStringUnicode, "warn: chose Boot0003", "debug"},
      {AMTBOOT_DEBUG_INFO, EfiStringUnicode, "info: chose Boot0003", "debug-verbose"},
      {AMTBOOT_DEBUG_VERBOSE, EfiStringAscii, "verbose: no tables", "debug-verbose"},
      {0x03050000u, EfiStringAscii, "info: no tables", "debug-verbose"},  // another driver's debug value
  };
  for (const Case &c : cases) {
    EFI_STATUS_CODE_STRING_DATA data{};
    data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    data.DataHeader.Size = sizeof data - sizeof(EFI_STATUS_CODE_DATA);
    data.DataHeader.Type = gEfiStatusCodeDataTypeStringGuid;
    data.StringType = c.type;
    if (c.type == EfiStringAscii) data.String.Ascii = ascii;
    else data.String.Unicode = reinterpret_cast<CHAR16 *>(wide);
    ASSERT_EQ(protocol->ReportStatusCode(EFI_DEBUG_CODE, c.value, 0, &kCaller, &data.DataHeader), EFI_SUCCESS);
    const auto &last = platform.GetTrace().Events().back();
    EXPECT_EQ(last.category, c.category) << c.expected;
    EXPECT_EQ(last.text, c.expected);
  }
  EXPECT_EQ(codes->DebugMessages().size(), std::size(cases));
  EXPECT_TRUE(platform.Defects().empty());

  EFI_STATUS_CODE_STRING_DATA null_string{};
  null_string.DataHeader = {sizeof(EFI_STATUS_CODE_DATA), sizeof null_string - sizeof(EFI_STATUS_CODE_DATA),
                            gEfiStatusCodeDataTypeStringGuid};
  null_string.StringType = EfiStringUnicode;
  protocol->ReportStatusCode(EFI_DEBUG_CODE, AMTBOOT_DEBUG_INFO, 0, &kCaller, &null_string.DataHeader);
  ASSERT_EQ(platform.Defects().size(), 1u);
  EXPECT_NE(platform.Defects()[0].message.find("null pointer"), std::string::npos);
  EXPECT_EQ(codes->DebugMessages().size(), std::size(cases)) << "recorded without text";
}

}  // namespace
}  // namespace host_test
