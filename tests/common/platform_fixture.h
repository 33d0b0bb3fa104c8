// What the tests of the host platform's own models share: a bare platform
// (pool, events, protocol database, system table) without the driver, and
// counts of the defects it recorded and of its trace lines.
#ifndef AMTBOOT_TESTS_COMMON_PLATFORM_FIXTURE_H
#define AMTBOOT_TESTS_COMMON_PLATFORM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "hostsim/core/events.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "tests/common/bytes.h"

namespace host_test {

// How many defects of `kind` the platform recorded.
inline size_t DefectCount(const hostsim::Platform &platform, hostsim::DefectKind kind) {
  size_t n = 0;
  for (const auto &d : platform.Defects()) n += d.kind == kind;
  return n;
}

class PlatformTest : public ::testing::Test {
 protected:
  hostsim::Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  hostsim::Pool &pool = platform.Get<hostsim::Pool>();
  hostsim::Events &events = platform.Get<hostsim::Events>();
  hostsim::ProtocolDb &db = platform.Get<hostsim::ProtocolDb>();

  size_t DefectCount(hostsim::DefectKind kind) const { return host_test::DefectCount(platform, kind); }
  // Trace lines of `category` containing `text`.
  size_t TraceCount(const std::string &category, const std::string &text) {
    size_t n = 0;
    for (const auto &e : platform.GetTrace().Events())
      n += e.category == category && e.text.find(text) != std::string::npos;
    return n;
  }
  // Whether any trace line contains `text`.
  bool TraceHas(const std::string &text) {
    for (const auto &e : platform.GetTrace().Events())
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace host_test

#endif
