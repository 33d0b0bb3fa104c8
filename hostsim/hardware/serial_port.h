// A 16550 UART at COM1 (ports 0x3F8-0x3FF), as OS loaders write to it:
// GRUB's serial terminal, Linux's earlyprintk=serial.
//
// Transmitting is instant: the line status register always reads
// "transmitter empty" (0x60), so a writer never waits; nothing is ever
// received (no data ready). The divisor latch (DLAB in the line control
// register), the interrupt enable, modem control and scratch registers keep
// what was written, so that a probe that writes and reads back the scratch
// register finds the port. The interrupt identification register reads "no
// interrupt pending" (0x01 and the FIFO bits once FIFOs are enabled); the
// modem status register reads carrier, data set ready and clear to send.
//
// Output is traced line by line in category "serial" ("serial: Booting
// Linux"); the terminal's escape sequences (ESC [ ... final byte) and other
// control characters are left out of the line, carriage returns too. A
// cursor move or screen erase (ESC [ ... H, f or J) ends the text written
// before it, without its trailing blanks (a blank one is no line): a
// full-screen menu reads as its pieces of text. A line
// still open when the boot ends is traced then. Scenario member
// "serial_port": absent or true, the port is there; false, nothing answers
// at 0x3F8.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_SERIAL_PORT_H
#define AMTBOOT_HOSTSIM_HARDWARE_SERIAL_PORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/hardware/hardware.h"

namespace hostsim {

class SerialPort : public Component, public PortDevice {
 public:
  static constexpr uint16_t kBase = 0x3F8;

  explicit SerialPort(Platform &platform);

  // Every byte transmitted, as written.
  const std::string &Transmitted() const { return transmitted_; }
  // The lines traced so far.
  const std::vector<std::string> &Lines() const { return lines_; }

  uint8_t PortRead(uint16_t port) override;
  void PortWrite(uint16_t port, uint8_t value) override;
  void Finish(bool ended_by_reset) override;

 private:
  void Transmit(uint8_t byte);
  void EndLine();
  void EndPlacedText();

  uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scratch_ = 0, fcr_ = 0;
  uint16_t divisor_ = 12;  // 9600 baud
  std::string transmitted_;
  std::string line_;
  enum class Escape { None, Started, Csi } escape_ = Escape::None;
  std::vector<std::string> lines_;
};

void ConfigureSerialPort(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
