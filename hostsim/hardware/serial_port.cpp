#include "hostsim/hardware/serial_port.h"

namespace hostsim {

namespace {
enum Register : uint16_t { kData = 0, kInterruptEnable = 1, kInterruptId = 2, kLineControl = 3, kModemControl = 4,
                           kLineStatus = 5, kModemStatus = 6, kScratch = 7 };
constexpr uint8_t kDlab = 0x80;
constexpr uint8_t kTransmitterEmpty = 0x60;  // THRE and TEMT
constexpr uint8_t kModemLinesUp = 0xB0;      // DCD, DSR, CTS
}  // namespace

SerialPort::SerialPort(Platform &platform) : Component(platform) {
  Hardware::Of(platform).ClaimPorts(kBase, 8, this, "COM1 16550");
}

uint8_t SerialPort::PortRead(uint16_t port) {
  const bool dlab = lcr_ & kDlab;
  switch (port - kBase) {
    case kData: return dlab ? static_cast<uint8_t>(divisor_) : 0;  // nothing received
    case kInterruptEnable: return dlab ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case kInterruptId: return (fcr_ & 1) ? 0xC1 : 0x01;
    case kLineControl: return lcr_;
    case kModemControl: return mcr_;
    case kLineStatus: return kTransmitterEmpty;
    case kModemStatus: return kModemLinesUp;
    default: return scratch_;
  }
}

void SerialPort::PortWrite(uint16_t port, uint8_t value) {
  const bool dlab = lcr_ & kDlab;
  switch (port - kBase) {
    case kData:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
      } else {
        Transmit(value);
      }
      return;
    case kInterruptEnable:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
      } else {
        ier_ = value & 0x0F;
      }
      return;
    case kInterruptId: fcr_ = value; return;
    case kLineControl: lcr_ = value; return;
    case kModemControl: mcr_ = value & 0x1F; return;
    case kScratch: scratch_ = value; return;
    default: return;  // the status registers are read-only
  }
}

void SerialPort::Transmit(uint8_t byte) {
  transmitted_.push_back(static_cast<char>(byte));
  switch (escape_) {
    case Escape::Started:
      escape_ = byte == '[' ? Escape::Csi : Escape::None;
      return;
    case Escape::Csi:
      if (byte >= 0x40 && byte <= 0x7E) {
        escape_ = Escape::None;
        // A full-screen terminal (GRUB's menu) places its text with cursor
        // moves instead of new lines: each move ends the text before it.
        if (byte == 'H' || byte == 'f' || byte == 'J') EndPlacedText();
      }
      return;
    case Escape::None:
      break;
  }
  if (byte == 0x1B) {
    escape_ = Escape::Started;
  } else if (byte == '\n') {
    EndLine();
  } else if (byte >= 0x20 || byte == '\t') {
    line_.push_back(static_cast<char>(byte));
  }
}

void SerialPort::EndPlacedText() {
  const size_t end = line_.find_last_not_of(" \t");
  if (end == std::string::npos) {
    line_.clear();
    return;
  }
  line_.resize(end + 1);
  EndLine();
}

void SerialPort::EndLine() {
  platform_.GetTrace().Add("serial", "serial: " + line_, {{"line", line_}});
  lines_.push_back(std::move(line_));
  line_.clear();
}

void SerialPort::Finish(bool) {
  if (!line_.empty()) EndLine();
}

void ConfigureSerialPort(const Node &n, Platform *p, const BuildContext &) {
  const bool present = n.IsAbsent() || n.Bool();
  if (p && present) p->Add<SerialPort>();
}

}  // namespace hostsim
