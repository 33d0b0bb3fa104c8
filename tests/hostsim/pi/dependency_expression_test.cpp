// Decoding DXE dependency expressions: the expressions a dispatcher can
// evaluate, as text with GUID names, and the malformed ones refused with
// their reason.
#include "hostsim/pi/dependency_expression.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/common/bytes.h"

namespace hostsim {
namespace {

constexpr EFI_GUID kVariableArch =
    EFI_GUID_INIT(0x1E5668E2, 0x8481, 0x11D4, 0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81);
constexpr EFI_GUID kOther = EFI_GUID_INIT(0x12345678, 0x1234, 0x1234, 0x12, 0x34, 0, 1, 2, 3, 4, 5);

Bytes Op(uint8_t opcode, const EFI_GUID *guid = nullptr) {
  Bytes b{opcode};
  if (guid) b.insert(b.end(), reinterpret_cast<const uint8_t *>(guid), reinterpret_cast<const uint8_t *>(guid) + 16);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

TEST(DependencyExpressionTest, DecodesWithGuidNames) {
  const Bytes e = Cat({Op(kDepexPush, &kVariableArch), Op(kDepexPush, &kOther), Op(kDepexAnd), Op(kDepexNot),
                       Op(kDepexEnd)});
  std::string why;
  auto ops = DecodeDependencyExpression(e.data(), e.size(), &why);
  ASSERT_TRUE(ops) << why;
  EXPECT_EQ(DependencyExpressionText(*ops),
            (std::vector<std::string>{"PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881 (EfiVariableArch)",
                                      "PUSH 12345678-1234-1234-1234-000102030405", "AND", "NOT", "END"}));
}

TEST(DependencyExpressionTest, AcceptsWhatADispatcherEvaluates) {
  const std::vector<Bytes> good = {
      Cat({Op(kDepexTrue), Op(kDepexEnd)}),
      Cat({Op(kDepexBefore, &kOther), Op(kDepexEnd)}),
      Cat({Op(kDepexAfter, &kOther), Op(kDepexEnd)}),
      Cat({Op(kDepexSor), Op(kDepexPush, &kOther), Op(kDepexFalse), Op(kDepexOr), Op(kDepexEnd)}),
  };
  for (const Bytes &e : good) {
    std::string why;
    EXPECT_TRUE(DecodeDependencyExpression(e.data(), e.size(), &why)) << why;
  }
}

TEST(DependencyExpressionTest, RefusesMalformedExpressionsWithTheirReason) {
  struct Case {
    Bytes bytes;
    const char *reason;
  };
  Bytes cut = Op(kDepexPush, &kOther);
  cut.resize(9);
  const std::vector<Case> cases = {
      {{}, "the expression ends before END"},
      {Op(kDepexTrue), "the expression ends before END"},
      {Cat({Op(kDepexTrue), Op(0x0A)}), "unknown opcode 0x0A at offset 1"},
      {cut, "the GUID of PUSH at offset 0 runs past the end"},
      {Cat({Op(kDepexTrue), Op(kDepexEnd), Op(kDepexTrue)}), "1 bytes follow END"},
      {Op(kDepexEnd), "END at offset 0 leaves 0 values, not one"},
      {Cat({Op(kDepexTrue), Op(kDepexTrue), Op(kDepexEnd)}), "END at offset 2 leaves 2 values, not one"},
      {Cat({Op(kDepexTrue), Op(kDepexAnd), Op(kDepexEnd)}), "AND at offset 1 has fewer than two operands"},
      {Cat({Op(kDepexNot), Op(kDepexEnd)}), "NOT at offset 0 has no operand"},
      {Cat({Op(kDepexTrue), Op(kDepexBefore, &kOther), Op(kDepexEnd)}), "BEFORE at offset 1 is not alone"},
      {Cat({Op(kDepexAfter, &kOther), Op(kDepexTrue), Op(kDepexEnd)}), "AFTER at offset 0 is not alone"},
      {Cat({Op(kDepexTrue), Op(kDepexSor), Op(kDepexEnd)}), "SOR at offset 1 is not first"},
  };
  for (const Case &c : cases) {
    std::string why;
    EXPECT_FALSE(DecodeDependencyExpression(c.bytes.data(), c.bytes.size(), &why)) << c.reason;
    EXPECT_EQ(why, c.reason);
  }
}

}  // namespace
}  // namespace hostsim
