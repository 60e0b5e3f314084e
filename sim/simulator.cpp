#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <unistd.h>

namespace sim {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

SignalFd::SignalFd() {
    const sigset_t set = StopSignals();
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        throw std::runtime_error(std::string("sigprocmask: ") + std::strerror(errno));
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
}

SignalFd::~SignalFd() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Simulator::Simulator(Options& options, Line line, const SignalFd& signals)
    : m_line(std::move(line)), m_signals(signals), m_stdinQuit(options.stdinQuit),
      m_in(options.baud), m_out(options.baud), m_delay(options.delay), m_jitter(options.jitter),
      m_random(static_cast<unsigned>(SimClock::now().time_since_epoch().count())),
      m_modem(*this, options.modem, options.faults),
      m_device(*this, options.generation, options.faults, m_modem) {
    if (!options.recordPath.empty())
        m_record.emplace(options.recordPath);
}

void Simulator::Send(std::string_view bytes) {
    if (m_hungUp)
        return;
    if (m_delay.count() > 0)
        Delay(m_toLine, std::string(bytes), SimClock::now());
    else
        m_output.append(bytes);
}

TimePoint Simulator::DueTime(std::deque<Delayed>& queue, TimePoint now) {
    std::chrono::milliseconds late = m_delay;
    if (m_jitter.count() > 0)
        late += std::chrono::milliseconds(std::uniform_int_distribution<long long>(
            -m_jitter.count(), m_jitter.count())(m_random));
    TimePoint due = now + late;
    // Bytes keep their order: none is due before the one in front of it.
    if (!queue.empty())
        due = std::max(due, queue.back().due);
    return due;
}

void Simulator::Delay(std::deque<Delayed>& queue, std::string bytes, TimePoint now) {
    const TimePoint due = DueTime(queue, now);
    if (!queue.empty() && queue.back().due == due)
        queue.back().bytes += bytes;
    else
        queue.push_back({due, std::move(bytes)});
}

void Simulator::ReleaseDelayed(TimePoint now) {
    while (!m_toLine.empty() && m_toLine.front().due <= now) {
        m_output += m_toLine.front().bytes;
        m_toLine.pop_front();
    }
    while (!m_toDevice.empty() && m_toDevice.front().due <= now && !m_hungUp) {
        const std::string bytes = std::move(m_toDevice.front().bytes);
        m_toDevice.pop_front();
        for (std::size_t i = 0; i < bytes.size() && !m_hungUp; ++i)
            m_device.Feed(static_cast<unsigned char>(bytes[i]), now);
    }
}

void Simulator::Record(const std::string& line) {
    if (m_record)
        m_record->Write(line);
}

void Simulator::HangUp() {
    m_line.Close();
    m_output.clear();
    m_toLine.clear();
    m_toDevice.clear();
    m_hungUp = true;
}

bool Simulator::TakeInput(TimePoint now) {
    const std::size_t allowed = std::min<std::size_t>(m_in.Allowance(now), 4096);
    if (allowed == 0)
        return true;
    char buf[4096];
    const ssize_t n = ::read(m_line.Fd(), buf, allowed);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    m_in.Consume(static_cast<std::size_t>(n), now);
    if (m_delay.count() > 0) {
        Delay(m_toDevice, std::string(buf, static_cast<std::size_t>(n)), now);
        return true;
    }
    for (ssize_t i = 0; i < n && !m_hungUp; ++i)
        m_device.Feed(static_cast<unsigned char>(buf[i]), now);
    return true;
}

bool Simulator::FlushOutput(TimePoint now) {
    if (m_output.empty() || m_hungUp)
        return true;
    const std::size_t allowed = std::min(m_out.Allowance(now), m_output.size());
    if (allowed == 0)
        return true;
    const ssize_t n = ::write(m_line.Fd(), m_output.data(), allowed);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    m_out.Consume(static_cast<std::size_t>(n), now);
    m_output.erase(0, static_cast<std::size_t>(n));
    return true;
}

int Simulator::PollTimeout(TimePoint now, bool& wantIn, bool& wantOut) const {
    std::optional<TimePoint> wake = m_modem.NextDeadline();
    auto earliest = [&](TimePoint t) {
        if (!wake || t < *wake)
            wake = t;
    };
    if (!m_toDevice.empty())
        earliest(m_toDevice.front().due);
    if (!m_toLine.empty())
        earliest(m_toLine.front().due);
    wantIn = m_in.Allowance(now) > 0;
    if (!wantIn)
        earliest(m_in.NextAllowed());
    wantOut = false;
    if (!m_output.empty()) {
        wantOut = m_out.Allowance(now) > 0;
        if (!wantOut)
            earliest(m_out.NextAllowed());
    }
    if (!wake)
        return -1;
    if (*wake <= now)
        return 0;
    // Round up, so we never wake a little early and spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - now);
    return static_cast<int>(std::min<long long>(wait.count(), 60'000));
}

int Simulator::Run() {
    for (;;) {
        TimePoint now = SimClock::now();
        ReleaseDelayed(now);
        m_modem.Poll(now);
        if (m_hungUp)
            return 0;
        if (!FlushOutput(now)) {
            std::cerr << "nvx310-sim: write to " << m_line.DevicePath()
                      << " failed: " << std::strerror(errno) << "\n";
            return 1;
        }

        bool wantIn = false;
        bool wantOut = false;
        const int timeout = PollTimeout(now, wantIn, wantOut);
        pollfd fds[3] = {{m_line.Fd(), 0, 0}, {m_signals.Fd(), POLLIN, 0}, {-1, 0, 0}};
        if (wantIn)
            fds[0].events |= POLLIN;
        if (wantOut)
            fds[0].events |= POLLOUT;
        if (m_stdinQuit)
            fds[2] = {STDIN_FILENO, POLLIN, 0};
        if (::poll(fds, 3, timeout) < 0) {
            if (errno == EINTR)
                continue;
            std::cerr << "nvx310-sim: poll: " << std::strerror(errno) << "\n";
            return 1;
        }

        if (fds[1].revents & POLLIN)
            return 0;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
                return 0;
        }
        now = SimClock::now();
        if (fds[0].revents & POLLIN) {
            if (!TakeInput(now)) {
                std::cerr << "nvx310-sim: " << m_line.DevicePath() << " is gone\n";
                return 1;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            std::cerr << "nvx310-sim: " << m_line.DevicePath() << " hung up\n";
            return 1;
        }
        if (m_hungUp)
            return 0;
    }
}

} // namespace sim
