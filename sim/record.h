#pragma once
// The record file (--record): one line per event, appended and written through at once, so
// a test can read it while the simulator runs. Without a path nothing is written.

#include <string>

namespace sim {

class Recorder {
public:
    Recorder() = default;
    explicit Recorder(const std::string& path); // throws std::runtime_error
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();

    void Write(const std::string& line);

private:
    int m_fd = -1;
};

} // namespace sim
