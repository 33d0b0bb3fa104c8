// The 8042 keyboard controller: status/command port 0x64, data port 0x60.
//
// Status bits: 0 output buffer full (a byte waits at 0x60), 1 input buffer
// full (the controller has not yet taken the last byte written to 0x60 or
// 0x64), 2 system flag, 3 last write was a command, 4 keyboard not
// inhibited. The controller needs kAcceptUs of virtual time to take a
// written byte; until the clock has advanced that far the input buffer reads
// full, and writing again meanwhile loses the byte (a defect).
//
// Command 0xD2 (write keyboard output buffer) makes the next data byte appear
// in the output buffer as if the keyboard had sent it; those bytes are kept
// in InjectedKeys(). Also modelled: 0x20/0x60 (read/write the command byte),
// 0xAA (self test, answers 0x55), 0xAB (interface test, answers 0x00),
// 0xAD/0xAE (disable/enable the keyboard). A byte written to 0x60 with no
// command pending goes to the keyboard, which acknowledges it with 0xFA.
//
// A machine without a controller simply has no Kbc8042: the ports are
// unclaimed and read 0xFF, so the status shows both buffers always full.
#ifndef AMTBOOT_HOSTSIM_HARDWARE_KBC8042_H
#define AMTBOOT_HOSTSIM_HARDWARE_KBC8042_H

#include <cstdint>
#include <deque>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/hardware/hardware.h"

namespace hostsim {

class Kbc8042 : public Component, public PortDevice {
 public:
  static constexpr uint16_t kDataPort = 0x60;
  static constexpr uint16_t kStatusPort = 0x64;
  static constexpr uint64_t kAcceptUs = 20;

  static constexpr uint8_t kStatusOutputFull = 0x01;
  static constexpr uint8_t kStatusInputFull = 0x02;
  static constexpr uint8_t kStatusSystem = 0x04;
  static constexpr uint8_t kStatusCommand = 0x08;
  static constexpr uint8_t kStatusNotInhibited = 0x10;

  explicit Kbc8042(Platform &platform);

  // Host side: the keyboard sends a scan code (typed by the user).
  void KeyboardSends(uint8_t scan_code) { output_.push_back(scan_code); }
  // Bytes placed in the output buffer with command 0xD2, in order.
  const std::vector<uint8_t> &InjectedKeys() const { return injected_; }
  // Bytes waiting in the output buffer.
  const std::deque<uint8_t> &Output() const { return output_; }
  // Every command byte written to port 0x64, in order.
  const std::vector<uint8_t> &Commands() const { return commands_; }
  uint8_t CommandByte() const { return command_byte_; }

  uint8_t PortRead(uint16_t port) override;
  void PortWrite(uint16_t port, uint8_t value) override;

 private:
  enum class Pending { None, WriteKeyboardOutput, WriteCommandByte };
  bool InputBusy() const;
  void Accepting();

  std::deque<uint8_t> output_;
  std::vector<uint8_t> injected_;
  std::vector<uint8_t> commands_;
  Pending pending_ = Pending::None;
  uint8_t command_byte_ = 0x45;  // keyboard interrupt on, system flag, translation
  uint8_t last_data_ = 0;
  bool last_was_command_ = false;
  uint64_t busy_until_us_ = 0;
};

// Scenario member "keyboard_controller" (present unless false).
void ConfigureKeyboardController(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
