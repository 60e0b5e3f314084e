#pragma once
// The simulator's event loop: one thread waits in ppoll() on the line, a signalfd for
// SIGTERM/SIGINT and (with --stdin-quit) stdin, takes received bytes at the line's pace,
// hands them one by one to the device, runs the modem's timers and writes queued output at
// the line's pace. The device, modem and receiver only ever run on this thread.

#include "device.h"
#include "line.h"
#include "modem.h"
#include "options.h"
#include "pacer.h"
#include "record.h"
#include "wire.h"

#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace sim {

// Blocks SIGTERM and SIGINT and delivers them through a descriptor instead. Created before
// the line is announced, so a signal sent right after the announcement ends us cleanly.
class SignalFd {
public:
    SignalFd();
    ~SignalFd();
    SignalFd(const SignalFd&) = delete;
    SignalFd& operator=(const SignalFd&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

class Simulator final : public Wire {
public:
    Simulator(Options& options, Line line, const SignalFd& signals);

    // Runs until a signal, end of stdin (--stdin-quit), a hang-up fault or a line failure;
    // returns the exit status.
    int Run();
    const std::string& DevicePath() const { return m_line.DevicePath(); }

    void Send(std::string_view bytes) override;
    void Record(const std::string& line) override;
    void HangUp() override;

private:
    bool TakeInput(TimePoint now);
    bool FlushOutput(TimePoint now);
    int PollTimeout(TimePoint now, bool& wantIn, bool& wantOut) const;
    // The line's delay: bytes wait here until their time has come.
    struct Delayed {
        TimePoint due;
        std::string bytes;
    };
    void Delay(std::deque<Delayed>& queue, std::string bytes, TimePoint now);
    TimePoint DueTime(std::deque<Delayed>& queue, TimePoint now);
    // Hands the device what has come through the delay, and queues for the line what the
    // device sent long enough ago.
    void ReleaseDelayed(TimePoint now);

    Line m_line;
    const SignalFd& m_signals;
    const bool m_stdinQuit;
    std::optional<Recorder> m_record;
    Pacer m_in;
    Pacer m_out;
    std::string m_output;
    std::chrono::milliseconds m_delay{0};
    std::chrono::milliseconds m_jitter{0};
    std::minstd_rand m_random;
    std::deque<Delayed> m_toDevice;
    std::deque<Delayed> m_toLine;
    bool m_hungUp = false;
    Modem m_modem;
    Device m_device;
};

} // namespace sim
