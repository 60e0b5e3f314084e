#pragma once
// The latency timer of a USB serial adapter: FTDI's chips hold received bytes back until
// their buffer fills or the timer runs out, 16 ms unless someone set it. Stop-and-wait
// XMODEM waits for one reply per block, so every block of an upload waits for the timer
// once: at 19200 bit/s a 1 KiB block takes about 536 ms, and 16 ms more is about 3 %.
//
// The kernel's ftdi_sio driver shows the timer as the port's sysfs attribute
// `latency_timer` (/sys/class/tty/ttyUSB0/device/latency_timer); other drivers have none.
// We only read it: setting it is the administrator's udev rule (README, Station). Plain
// functions without state; a sysfs read, safe from any thread.

#include <optional>
#include <string>

// A timer above this is worth a word; 1 or 2 ms cost a block no more than a few tenths of
// a per cent.
inline constexpr int kLatencyTimerAdvisedAboveMs = 2;

// The latency timer in ms of the adapter behind `devicePath` (links such as
// /dev/serial/by-path/... resolved to the tty's name), read from `sysfsRoot`. Nothing when
// the adapter has no such attribute (not an FTDI chip, not a USB adapter at all), when it
// cannot be read, or when it holds no number of 0 to 255.
std::optional<int> AdapterLatencyTimerMs(const std::string& devicePath,
                                         const std::string& sysfsRoot = "/sys");

// One line for a timer above kLatencyTimerAdvisedAboveMs: its value, what it costs an
// upload at 19200 bit/s and where the rule that lowers it is described. "" otherwise.
std::string LatencyTimerAdvice(const std::string& devicePath,
                               const std::string& sysfsRoot = "/sys");
