#include "hostsim/hardware/kbc8042.h"

#include "hostsim/text/text_encoding.h"

namespace hostsim {

Kbc8042::Kbc8042(Platform &platform) : Component(platform) {
  Hardware &hw = Hardware::Of(platform);
  hw.ClaimPorts(kDataPort, 1, this, "8042 data");
  hw.ClaimPorts(kStatusPort, 1, this, "8042 status/command");
}

// The bound is strict: a byte taken at 1000 us sets the limit to 1020, so a write at 1019 is lost
// and one at 1020 is accepted. The initial limit of 0 means not busy.
bool Kbc8042::InputBusy() const { return platform_.GetClock().NowUs() < busy_until_us_; }

void Kbc8042::Accepting() { busy_until_us_ = platform_.GetClock().NowUs() + kAcceptUs; }

uint8_t Kbc8042::PortRead(uint16_t port) {
  if (port == kStatusPort) {
    uint8_t status = kStatusSystem;
    if (!output_.empty()) status |= kStatusOutputFull;
    if (InputBusy()) status |= kStatusInputFull;
    if (last_was_command_) status |= kStatusCommand;
    if ((command_byte_ & 0x10) == 0) status |= kStatusNotInhibited;
    return status;
  }
  // Reading an empty output buffer gives the last byte again.
  if (!output_.empty()) {
    last_data_ = output_.front();
    output_.pop_front();
  }
  return last_data_;
}

void Kbc8042::PortWrite(uint16_t port, uint8_t value) {
  Hardware &hw = Hardware::Of(platform_);
  // A lost byte changes no state: it is not recorded in commands_, and a pending command still
  // waits for its data byte.
  if (InputBusy()) {
    platform_.ReportDefect(DefectKind::InvalidArgument,
                           "8042: " + HexNumber(value, 2) + " written to port " + HexNumber(port, 2) +
                               " while the input buffer is full; the controller loses it");
    return;
  }
  Accepting();
  if (port == kStatusPort) {
    last_was_command_ = true;
    commands_.push_back(value);
    // A new command cancels one still waiting for its data byte.
    pending_ = Pending::None;
    switch (value) {
      case 0xD2: pending_ = Pending::WriteKeyboardOutput; break;
      case 0x60: pending_ = Pending::WriteCommandByte; break;
      case 0x20: output_.push_back(command_byte_); break;
      case 0xAA: output_.push_back(0x55); break;
      case 0xAB: output_.push_back(0x00); break;
      case 0xAD: command_byte_ |= 0x10; break;
      case 0xAE: command_byte_ &= static_cast<uint8_t>(~0x10); break;
      default:
        hw.Note("8042: command " + HexNumber(value, 2) + " is not modelled and has no effect", {{"command", value}});
        break;
    }
    return;
  }
  last_was_command_ = false;
  Pending pending = pending_;
  // Cleared before acting, so that a command covers one data byte; the next one goes to the
  // keyboard.
  pending_ = Pending::None;
  switch (pending) {
    case Pending::WriteKeyboardOutput:
      output_.push_back(value);
      injected_.push_back(value);
      hw.Note("8042: scan code " + HexNumber(value, 2) + " placed in the keyboard output buffer",
              {{"scan_code", value}});
      break;
    case Pending::WriteCommandByte:
      command_byte_ = value;
      break;
    case Pending::None:
      output_.push_back(0xFA);
      hw.Note("8042: byte " + HexNumber(value, 2) + " sent to the keyboard, acknowledged", {{"byte", value}});
      break;
  }
}

// ---- Scenario configuration ------------------------------------------------------

// Present unless the description says false.
void ConfigureKeyboardController(const Node &n, Platform *p, const BuildContext &) {
  const bool present = n.IsAbsent() || n.Bool();
  if (p && present) p->Add<Kbc8042>();
}

}  // namespace hostsim
