// The connect tests run driver code on a host platform built from a
// description, with bus models added before it starts and the driver holding
// its tables and the DXE services table as start-up leaves them
// (tests/common/host_fixture.h).
#ifndef AMTBOOT_TESTS_CONNECT_CONNECT_FIXTURE_H
#define AMTBOOT_TESTS_CONNECT_CONNECT_FIXTURE_H

#include <string>
#include <vector>

#include "hostsim/storage/bus_driver.h"
#include "hostsim/pi/dxe_services.h"
#include "tests/common/host_fixture.h"

namespace connect_test {

using host_test::Path;

inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

class ConnectTest : public host_test::HostTest {
 protected:
  const std::vector<hostsim::DxeServices::DispatchCall> &DispatchCalls() {
    return P().Get<hostsim::DxeServices>().DispatchCalls();
  }
  // ConnectController calls that started a driver, as the trace shows them.
  size_t DriverStarts() {
    size_t count = 0;
    for (const hostsim::TraceEvent &e : P().GetTrace().Events())
      if (e.category == "protocol" && e.data.value("op", "") == "connect") ++count;
    return count;
  }
};

// A bus configuration: a root and the devices below it.
inline hostsim::BusDriver::Config Bus(std::string name, const std::string &root, std::vector<std::string> devices,
                                      bool dispatched = false, bool root_from_other_bus = false) {
  hostsim::BusDriver::Config config;
  config.name = std::move(name);
  config.root = Path(root);
  config.dispatched = dispatched;
  config.root_from_other_bus = root_from_other_bus;
  for (const std::string &d : devices) config.devices.push_back({Path(d), {}});
  return config;
}

}  // namespace connect_test

#endif
