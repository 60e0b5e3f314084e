// Several upgrade sessions at once in one process, as the program runs them: N real session
// windows (TChildFrm::Create into one QMdiArea), each against its own nvx310-sim paced at
// 19200 bit/s, all doing the whole upgrade (downloader, firmware image, plug-in, resets and
// pauses) on the system clock. Each N runs twice: alone, and with one more session stuck on a
// device that never answers the mode switch (--fault mode:silent). Prints its figures and
// the targets next to them; it asserts nothing.
//
//   bench_sessions [--sessions LIST] [--size BYTES] [--stuck both|no|only] [--reset-ms MS]
//                  [--bench LIST] [--station] [--quick]
//
// Then bench mode (--bench LIST, default 8,16; "no" for none): the main window's bench on a
// folder of links, the devices linked into it 1 s apart, the second of them silent; per
// healthy session the image's throughput, the 10 ms timer's lateness and this process's CPU
// per device over the run (the bench's own probes included), and per device what the process
// holds at the bench's peak beyond what it held before the first device: resident memory
// (VmRSS), descriptors and threads (sampled every 500 ms, and at the end). Each run starts
// with the soft limit of open descriptors a service gets (1024); the bench raises it itself.
// Beside them, how busy the machine was and how long each simulator waited for a core: the
// simulators pace the line, and one that waits loses line time the program cannot win back,
// so a slow image with a long wait is the machine's, not the program's. Every session writes
// its trace and runs an end program, as a station's would; the counts of both are printed.
// With --station the bench also has the station's outputs on (station/stationoutputs.h):
// every session's start, states and end as journal entries, each sent as one datagram to a
// socket of the benchmark's own (the machine's journal may not be there), and the figures'
// file written after every start and end; the entries received and the file are counted.
//
// LIST is like 1,2,4,8 (the default), numbers up to 128, or "no"; BYTES may end in K or M
// (default 48K). --quick is --sessions 1,2 --size 16K; --sessions no runs bench mode only.
// A run of the sessions takes about 40 s plus the image's line time (26 s for 48 KiB); every
// N runs twice. A bench run takes N s plus about 40 s. Run it with QT_QPA_PLATFORM=offscreen
// when there is no display.
//
// The technician is played by a 20 ms timer that answers every box of a healthy session at
// once: Yes to the confirmation, OK to the rest. The stuck session's boxes stay open, so it
// is stuck to the end of the run: first in its exchange with the silent device (three
// attempts of 8 s), then in the error box. It is closed when every healthy session has
// finished (State 16), which ends its session at once.
//
// Throughput of the firmware image, per session. A 10 ms timer on the user-interface thread
// looks at the session's transfer component (InProgress, FileName, BytesTransferred). The
// component counts a block when its ACK arrives, so the line's own pace is measured from the
// first look that shows the image's first block acknowledged to the first look that shows
// the image no longer in progress (its last block and the EOT acknowledged): the bytes
// acknowledged in between (the image padded to whole 1 KiB blocks, less the first block),
// over that time, against the line's payload limit at 19200 bit/s: 1920 B/s x 1024/1030 =
// 1908.8 B/s (each block's 5 bytes of framing and the ACK it waits for). The handshake and
// the first block are left out of the rate, so a session that misses the receiver's first
// 'C' (it repeats it a second later) does not show as a slow line; that time is printed on
// its own ("start+1st block": from the first look that shows the image in progress; about
// 0.54 s at line rate). Both ends are seen up to 10 ms late, some 0.05% of a 26 s
// transfer. A stall of the user-interface thread shows in the lateness figures below.
//
// In bench mode each simulator is started on the user-interface thread, which waits for its
// first line (a few ms, more on a busy machine): part of the lateness is the benchmark's own.
//
// CPU: getrusage(RUSAGE_SELF) over the run (from the first window to the last session
// finished; the simulators are other processes and are not counted), per MiB of all files
// the healthy sessions sent, and as a share of one core per healthy session over the run's
// wall time. Lateness: a repeating 10 ms Qt::PreciseTimer on the user-interface thread over
// the same span; each firing's lateness is its distance from the previous one less 10 ms.

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/benchmode.h"
#include "app/childfrm.h"
#include "app/mainfrm.h"
#include "benchfigures.h"
#include "profile/connectionprofile.h"
#include "session/handback.h"
#include "station/sessionoutputs.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "transfer/scprotocol.h"

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr double kLineLimit = 1920.0 * 1024.0 / 1030.0; // payload B/s at 19200 bit/s
constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kDownloaderSize = 4 * 1024;
constexpr std::size_t kPluginSize = 2 * 1024;
constexpr const char* kRelease = "R7.47.0";
constexpr const char* kImageName = "R7.47.0_Q2687RD.dwl";
constexpr int kFinished = 16;
constexpr auto kSampleInterval = 10ms;
constexpr auto kLatenessInterval = 10ms;
constexpr int kMostDevices = 128; // the largest N either list takes
constexpr rlim_t kServiceFileLimit = 1024;

// Targets printed next to the figures.
constexpr double kTargetPercent = 99.0;
constexpr double kTargetLatenessMs = 100.0;
constexpr double kTargetCorePercent = 1.0;

enum class Stuck { Both, No, Only };

struct Options {
    std::vector<int> sessions{1, 2, 4, 8};
    std::size_t imageSize = 48 * 1024;
    Stuck stuck = Stuck::Both;
    std::string resetMs; // the healthy simulators' --reset-ms; empty: theirs (300)
    std::vector<int> bench{8, 16}; // devices of the bench mode runs; empty: none
    bool station = false;          // the journal and the figures on in bench mode
};

double Seconds(WallClock::duration d) { return std::chrono::duration<double>(d).count(); }

// A list like 1,2,4,8 of numbers from 1 to `largest`.
std::optional<std::vector<int>> ParseList(const std::string& text, int largest) {
    std::vector<int> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || value < 1 || value > largest)
            return std::nullopt;
        values.push_back(static_cast<int>(value));
    }
    if (values.empty())
        return std::nullopt;
    return values;
}

// Bytes that differ from block to block, so a block sent twice would show in the store.
std::string FileBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::size_t Padded(std::size_t size) { return (size + 1023) / 1024 * 1024; }

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------------------

// Watches one session's transfer component for the firmware image (see the opening comment).
class ImageWatch {
public:
    void Sample(const TScProtocol& protocol, WallClock::time_point now) {
        const bool image = protocol.InProgress() && EndsWith(protocol.FileName(), kImageName);
        if (!m_started) {
            if (image)
                m_started = now;
        } else if (!m_firstAck) {
            const std::int32_t bytes = image ? protocol.BytesTransferred() : 0;
            if (bytes > 0) {
                m_firstAck = now;
                m_bytesAtFirstAck = bytes;
            }
        } else if (!m_end && !image) {
            m_end = now;
        }
    }
    // From the first block acknowledged to the end; nothing when the transfer was not seen.
    std::optional<double> LineSeconds() const {
        if (!m_firstAck || !m_end)
            return std::nullopt;
        return Seconds(*m_end - *m_firstAck);
    }
    // From the transfer's start to its first block acknowledged: handshake and one block.
    std::optional<double> FirstBlockSeconds() const {
        if (!m_started || !m_firstAck)
            return std::nullopt;
        return Seconds(*m_firstAck - *m_started);
    }
    std::int32_t BytesAtFirstAck() const { return m_bytesAtFirstAck; }

private:
    std::optional<WallClock::time_point> m_started;
    std::optional<WallClock::time_point> m_firstAck;
    std::optional<WallClock::time_point> m_end;
    std::int32_t m_bytesAtFirstAck = 0;
};

// Lateness of a repeating 10 ms timer on the user-interface thread.
class LatenessProbe {
public:
    LatenessProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kLatenessInterval);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = WallClock::now();
            const double gapMs = std::chrono::duration<double, std::milli>(now - m_last).count();
            const double lateMs = std::max(0.0, gapMs - kLatenessInterval.count());
            if (m_latenessMs.empty() || lateMs > m_maxMs) {
                m_maxMs = lateMs;
                m_maxAtSec = Seconds(now - m_started);
            }
            m_latenessMs.push_back(lateMs);
            m_last = now;
        });
    }
    void Start() {
        m_started = m_last = WallClock::now();
        m_timer.start();
    }
    // When the largest lateness ended, in seconds from Start.
    double MaxAtSeconds() const { return m_maxAtSec; }
    void Stop() { m_timer.stop(); }
    // The p-th percentile (0..100) of the lateness in ms.
    double Percentile(double p) const {
        if (m_latenessMs.empty())
            return 0;
        std::vector<double> sorted = m_latenessMs;
        std::sort(sorted.begin(), sorted.end());
        const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * sorted.size()));
        return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
    }
    std::size_t Count() const { return m_latenessMs.size(); }

private:
    QTimer m_timer;
    WallClock::time_point m_started;
    WallClock::time_point m_last;
    std::vector<double> m_latenessMs;
    double m_maxMs = 0;
    double m_maxAtSec = 0;
};

// The technician: answers every open box of a session that is not `ignored`, at once.
class Technician {
public:
    explicit Technician(std::vector<QPointer<QWidget>> ignored) : m_ignored(std::move(ignored)) {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { AnswerOpenBoxes(); });
        m_timer.start();
    }
    int Answered() const { return m_answered; }

private:
    void AnswerOpenBoxes() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->property("answered").toBool())
                continue;
            if (std::find(m_ignored.begin(), m_ignored.end(), box->parentWidget()) != m_ignored.end())
                continue;
            QAbstractButton* button = box->button(QMessageBox::Yes);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (!button)
                continue;
            box->setProperty("answered", true);
            ++m_answered;
            button->click();
        }
    }

    std::vector<QPointer<QWidget>> m_ignored;
    QTimer m_timer;
    int m_answered = 0;
};

// ---------------------------------------------------------------------------------------

struct SessionFigures {
    int com = 0;
    std::optional<double> imageSec;      // first block acknowledged .. end
    std::size_t imageBytes = 0;          // bytes acknowledged in that time
    std::optional<double> firstBlockSec; // start .. first block acknowledged
    int resent = 0;                      // command lines sent again
    bool finished = false;
    std::string problem; // empty when the session did its upgrade as it should
};

struct RunFigures {
    int sessions = 0;
    bool stuck = false;
    std::size_t imageSize = 0;
    std::vector<SessionFigures> perSession;
    bool allFinished = false;
    double wallSec = 0;
    double cpuSec = 0;
    double mibSent = 0;
    double lateP50 = 0;
    double lateP99 = 0;
    double lateMax = 0;
    double lateMaxAtSec = 0;
    double openingMs = 0; // opening every window
    std::size_t lateCount = 0;
    std::string stuckState;
};

// The machine's time so far from /proc/stat's first line: all of it, the part the hypervisor
// gave to others (steal) and the part no one used (idle and waiting for a disk). On a shared
// virtual machine a run during which the host takes much, or other programs keep the cores
// busy, shows it in the pace of the simulators, which share the cores with the program.
struct MachineTime {
    unsigned long long total = 0, steal = 0, idle = 0;
};
MachineTime ReadMachineTime() {
    MachineTime time;
    if (std::FILE* stat = std::fopen("/proc/stat", "r")) {
        unsigned long long field[8] = {};
        if (std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &field[0], &field[1],
                        &field[2], &field[3], &field[4], &field[5], &field[6], &field[7]) == 8) {
            for (const unsigned long long value : field)
                time.total += value;
            time.steal = field[7];
            time.idle = field[3] + field[4];
        }
        std::fclose(stat);
    }
    return time;
}

// How long the process `pid`'s threads have waited for a core so far (the second figure of
// each task's schedstat, in ns). A simulator that waits longer than its line's few bytes of
// credit (4 ms at 19200 bit/s) loses line time that no sender can win back.
double RunQueueSeconds(pid_t pid) {
    double seconds = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (std::FILE* stat = std::fopen((it->path() / "schedstat").c_str(), "r")) {
            unsigned long long running = 0, waiting = 0;
            if (std::fscanf(stat, "%llu %llu", &running, &waiting) == 2)
                seconds += waiting / 1e9;
            std::fclose(stat);
        }
    }
    return seconds;
}

// What this process holds: resident memory (VmRSS), threads and open descriptors.
struct ProcessHolds {
    double rssKiB = 0;
    double anonKiB = 0; // the part of it that is the heap and stacks, not mapped files
    int threads = 0;
    int fds = 0;
};
ProcessHolds ReadProcessHolds() {
    ProcessHolds holds;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            long value = 0;
            if (std::sscanf(line, "VmRSS: %ld", &value) == 1)
                holds.rssKiB = static_cast<double>(value);
            else if (std::sscanf(line, "RssAnon: %ld", &value) == 1)
                holds.anonKiB = static_cast<double>(value);
            else if (std::sscanf(line, "Threads: %ld", &value) == 1)
                holds.threads = static_cast<int>(value);
        }
        std::fclose(status);
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++holds.fds;
    return holds;
}

// The largest of each figure seen.
void KeepPeak(ProcessHolds& peak, const ProcessHolds& now) {
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    peak.anonKiB = std::max(peak.anonKiB, now.anonKiB);
    peak.threads = std::max(peak.threads, now.threads);
    peak.fds = std::max(peak.fds, now.fds);
}

// CPU share of one core that the bench's own timers take with no session open (an empty
// area, the lateness probe, a sampler, the technician and the finish check), so it can be
// told apart from the sessions' share.
double ProbesAlone(std::chrono::milliseconds span) {
    QMdiArea area;
    area.resize(1280, 960);
    area.show();
    LatenessProbe lateness;
    Technician technician({});
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    sampler.setInterval(kSampleInterval);
    QObject::connect(&sampler, &QTimer::timeout, [] {});
    QTimer check;
    check.setInterval(50);
    QObject::connect(&check, &QTimer::timeout, [] {});
    QApplication::processEvents();
    const double cpuBefore = SelfCpuSeconds();
    const auto startedAt = WallClock::now();
    lateness.Start();
    sampler.start();
    check.start();
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = Seconds(WallClock::now() - startedAt);
    return wall > 0 ? (SelfCpuSeconds() - cpuBefore) / wall : 0;
}

std::unique_ptr<ConnectionProfile> SessionProfile(int com) {
    auto profile = std::make_unique<ConnectionProfile>();
    profile->SetText("TYPE=COM\nCOMPORT=" + std::to_string(com) + "\nFWV=" + kRelease +
                     "\nBAUDRATE=19200\nDATABITS=8\nSTOPBITS=1\nPARITY=0\nFLOWCONTROL=2\n"
                     "DEVICETYPE=1");
    return profile;
}

// What is wrong with a finished session's upgrade, as far as its window and its simulator's
// record show; empty when nothing is.
std::string CheckSession(const TChildFrm& session, const SimProcess& sim, std::size_t imageSize) {
    if (session.State() != kFinished)
        return "state " + std::to_string(session.State());
    const std::string error = session.ErrorLab()->text().toStdString();
    if (!error.empty())
        return "error line \"" + error + "\"";
    const std::optional<std::string> file = sim.WaitForRecord("FILE 2 ", 2s);
    if (!file)
        return "no FILE 2 record";
    if (file->find(" size=" + std::to_string(Padded(imageSize)) + " ") == std::string::npos ||
        file->find("role=firmware") == std::string::npos)
        return "unexpected record \"" + *file + "\"";
    return "";
}

// Command lines the session sent again after a reply that did not come: in the simulator's
// record, a CMD line that repeats the one before it. A line sent into the modem while it
// restarts is lost without a record, so sending it again does not count here.
int ResentCommands(const SimProcess& sim) {
    int resent = 0;
    std::string previous;
    for (const std::string& line : sim.RecordLines()) {
        if (line.rfind("CMD ", 0) != 0)
            continue;
        if (line == previous)
            ++resent;
        previous = line;
    }
    return resent;
}

RunFigures RunSessions(int count, bool withStuck, std::size_t imageSize, const std::string& resetMs) {
    RunFigures run;
    run.sessions = count;
    run.stuck = withStuck;
    run.imageSize = imageSize;

    TempDir dir;
    dir.WriteFile("dwl.dwl", FileBytes(kDownloaderSize, 0x1234567u));
    dir.WriteFile(kImageName, FileBytes(imageSize, 0x2545F491u));
    dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", FileBytes(kPluginSize, 0x7654321u));

    std::vector<std::unique_ptr<SimProcess>> sims;
    std::string settings;
    for (int i = 0; i < count + (withStuck ? 1 : 0); ++i) {
        std::vector<std::string> args{"--baud", "19200"};
        if (i == count) {
            args.push_back("--fault");
            args.push_back("mode:silent");
        } else if (!resetMs.empty()) {
            args.push_back("--reset-ms");
            args.push_back(resetMs);
        }
        sims.push_back(std::make_unique<SimProcess>(args));
        settings += "COM" + std::to_string(i + 1) + "=" + sims.back()->DevicePath() + "\r\n";
    }
    dir.WriteFile("nvx310-upgrader.ini", settings);

    QMdiArea area;
    area.resize(1280, 960);
    area.show();

    TChildFrm::Environment environment;
    environment.clock = &systemClock();
    environment.settingsFile = dir.File("nvx310-upgrader.ini");
    environment.appDir = dir.Path();

    LatenessProbe lateness;
    const double cpuBefore = SelfCpuSeconds();
    const auto startedAt = WallClock::now();
    lateness.Start();

    // All windows open in one turn of the event loop, which a technician never manages; the
    // time it takes is printed, so a lateness at the very start can be put down to it.
    std::vector<QPointer<QMdiSubWindow>> windows;
    std::vector<TChildFrm*> healthy;
    QPointer<TChildFrm> stuck;
    for (int i = 0; i < count + (withStuck ? 1 : 0); ++i) {
        windows.push_back(TChildFrm::Create(area, SessionProfile(i + 1), environment));
        auto* session = static_cast<TChildFrm*>(windows.back()->widget());
        if (i < count)
            healthy.push_back(session);
        else
            stuck = session;
    }
    run.openingMs = std::chrono::duration<double, std::milli>(WallClock::now() - startedAt).count();
    Technician technician({QPointer<QWidget>(stuck.data())});

    std::vector<ImageWatch> watches(healthy.size());
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    sampler.setInterval(kSampleInterval);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const auto now = WallClock::now();
        for (std::size_t i = 0; i < healthy.size(); ++i)
            watches[i].Sample(healthy[i]->ScProtocol(), now);
    });
    sampler.start();

    // Every session has a line of its own, so the run takes as long as one session does.
    const std::size_t bytesPerSession = kDownloaderSize + imageSize + kPluginSize;
    const auto deadline =
        startedAt + std::chrono::seconds(120 + static_cast<long>(2 * bytesPerSession / kLineLimit));
    QEventLoop loop;
    QTimer check;
    check.setInterval(50);
    QObject::connect(&check, &QTimer::timeout, [&] {
        const bool done = std::all_of(healthy.begin(), healthy.end(),
                                      [](const TChildFrm* s) { return s->State() == kFinished; });
        if (done || WallClock::now() > deadline) {
            run.allFinished = done;
            loop.quit();
        }
    });
    check.start();
    loop.exec();
    check.stop();
    sampler.stop();

    const auto finishedAt = WallClock::now();
    run.cpuSec = SelfCpuSeconds() - cpuBefore;
    lateness.Stop();
    run.wallSec = Seconds(finishedAt - startedAt);
    run.lateP50 = lateness.Percentile(50);
    run.lateP99 = lateness.Percentile(99);
    run.lateMax = lateness.Percentile(100);
    run.lateMaxAtSec = lateness.MaxAtSeconds();
    run.lateCount = lateness.Count();
    run.mibSent = count * bytesPerSession / kMiB;

    for (std::size_t i = 0; i < healthy.size(); ++i) {
        SessionFigures figures;
        figures.com = static_cast<int>(i + 1);
        figures.imageSec = watches[i].LineSeconds();
        figures.imageBytes = Padded(imageSize) - static_cast<std::size_t>(watches[i].BytesAtFirstAck());
        figures.firstBlockSec = watches[i].FirstBlockSeconds();
        figures.resent = ResentCommands(*sims[i]);
        figures.finished = healthy[i]->State() == kFinished;
        figures.problem = CheckSession(*healthy[i], *sims[i], imageSize);
        if (figures.problem.empty() && !figures.imageSec)
            figures.problem = "image transfer not seen";
        run.perSession.push_back(figures);
    }
    if (stuck) {
        const bool boxOpen = std::any_of(stuck->children().begin(), stuck->children().end(),
                                         [](QObject* child) {
                                             auto* box = qobject_cast<QMessageBox*>(child);
                                             return box && box->isVisible();
                                         });
        run.stuckState = "state " + std::to_string(stuck->State()) +
                         (boxOpen ? ", its error box open" : ", in its exchange");
    }

    // The stuck session goes first, as a technician would close it; then the rest.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (*it)
            (*it)->close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Each device is handed back off this thread; the simulators stay until it is.
    WaitForHandBacks(std::chrono::seconds(10));
    return run;
}


// ---------------------------------------------------------------------------------------
// Bench mode: the main window's bench (app/benchmode.h) on a folder of links, N simulated
// devices at 19200 bit/s linked into it 1 s apart, the second of them silent (it never
// answers the mode switch). Every device gets its session window and bench view row as the
// technician's bench would; the run ends when every row has ended.

struct BenchFigures {
    int devices = 0;
    std::vector<double> healthyRates; // image B/s of each healthy session that was seen
    std::vector<double> simWaits;     // how long the simulator of each of them waited for a core
    int mostRunning = 0;              // rows running at once, at most
    int upgraded = 0;
    int ended = 0;
    bool allEnded = false;
    double wallSec = 0;
    double cpuSec = 0;
    double lateP50 = 0, lateP99 = 0, lateMax = 0;
    double lateMaxAtSec = 0;
    std::string summary;
    double stealPercent = 0; // of the machine's time, taken by the host (see ReadMachineTime)
    double busyPercent = 0;  // of the machine's time, not idle (this process and everyone else)
    int traces = 0;          // written into traces/
    int endPrograms = 0; // end program runs that noted their session
    int journalEntries = -1; // received on the journal's stand-in (-1: --station not given)
    bool metricsWritten = false;
    ProcessHolds before; // right before the first device is linked
    ProcessHolds peak;   // the largest seen until every row has ended
    rlim_t fileLimitBefore = 0; // the soft limit of open descriptors before the bench started
};

// The journal's stand-in: every entry sent as one datagram, as libsystemd sends it to
// journald, to a socket of our own that a thread reads and counts.
class DatagramJournal : public JournalSink {
public:
    explicit DatagramJournal(const std::string& path) : m_path(path) {
        m_reader = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_writer = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(m_reader, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::connect(m_writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("no socket for the journal's stand-in");
        m_thread = std::thread([this] {
            std::vector<char> buffer(1 << 16);
            while (::recv(m_reader, buffer.data(), buffer.size(), 0) > 0)
                ++m_received;
        });
    }
    ~DatagramJournal() override {
        ::shutdown(m_reader, SHUT_RDWR);
        m_thread.join();
        ::close(m_reader);
        ::close(m_writer);
    }
    int Send(const std::vector<std::string>& assignments) override {
        std::string datagram;
        for (const std::string& assignment : assignments)
            datagram += assignment + "\n";
        if (::send(m_writer, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0)
            return -errno;
        ++m_sent;
        return 0;
    }
    // Once the senders are done: what came, after the last one has been read.
    int Received() {
        for (int i = 0; i < 100 && m_received < m_sent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_received;
    }

private:
    std::string m_path;
    int m_reader = -1;
    int m_writer = -1;
    std::atomic<int> m_sent{0};
    std::atomic<int> m_received{0};
    std::thread m_thread;
};

BenchFigures RunBench(int count, std::size_t imageSize, const std::string& resetMs, bool station) {
    BenchFigures run;
    run.devices = count;
    // The soft limit of open descriptors a service starts with (systemd's 1024), so that what
    // takes the bench past it is the bench's own raise (bench/openfilelimit.h).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > kServiceFileLimit &&
        files.rlim_max >= kServiceFileLimit) {
        files.rlim_cur = kServiceFileLimit;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::getrlimit(RLIMIT_NOFILE, &files);
    run.fileLimitBefore = files.rlim_cur;
    TempDir dir;
    std::filesystem::create_directory(dir.File("fw"));
    std::filesystem::create_directory(dir.File("by-id"));
    dir.WriteFile("fw/dwl.dwl", FileBytes(kDownloaderSize, 0x1234567u));
    dir.WriteFile(std::string("fw/") + kImageName, FileBytes(imageSize, 0x2545F491u));
    dir.WriteFile("fw/ads_WIPSoft_256KB.wpb.dwl", FileBytes(kPluginSize, 0x7654321u));

    TMainFrm frame;
    frame.StartTimer()->stop();
    frame.resize(1280, 960);
    frame.show();
    frame.SetSettingsFile(dir.File("nvx310-upgrader.ini"));
    frame.SetHistoryFile(dir.File("history.csv"));
    frame.SetFirmwareDir(dir.File("fw"));
    // A station's end program: it reads the record and notes the outcome, as a label printer's
    // or a server's script would.
    dir.WriteFile("on-end.sh", "#!/bin/sh\ncat > /dev/null\n"
                               "echo \"$NVX_OUTCOME $NVX_SLOT\" >> \"$(dirname \"$0\")/ends.txt\"\n");
    std::filesystem::permissions(dir.File("on-end.sh"), std::filesystem::perms::owner_all);
    DatagramJournal* journal = nullptr;
    StationSettings outputs;
    std::unique_ptr<DatagramJournal> sink;
    if (station) {
        outputs.journal = true;
        outputs.metricsFile = dir.File("station.prom");
        outputs.station = "bench";
        sink = std::make_unique<DatagramJournal>(dir.File("journal.socket"));
        journal = sink.get();
    }
    frame.SetOutputs(SessionOutputs::Make(
        {frame.SettingsFile(), dir.File("on-end.sh"), "", outputs}, frame.Problems(),
        std::move(sink)));
    BenchSettings settings;
    settings.folder = dir.File("by-id");
    settings.release = kRelease;
    auto* bench = new BenchMode(frame, settings);
    std::string error;
    if (!bench->Start(&error))
        throw std::runtime_error(error);
    frame.ShowBenchView();

    // path -> the session's window and its image watch
    std::map<std::string, std::pair<QPointer<QMdiSubWindow>, ImageWatch>> sessions;
    QObject::connect(bench, &BenchMode::sessionStarted, [&](const QString& path) {
        const auto windows = frame.mdiArea()->subWindowList(QMdiArea::CreationOrder);
        sessions[path.toStdString()].first = windows.back();
    });
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    sampler.setInterval(kSampleInterval);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const auto now = WallClock::now();
        for (auto& [path, session] : sessions) {
            if (!session.first)
                continue;
            auto* form = static_cast<TChildFrm*>(session.first->widget());
            if (form->Core().Protocol())
                session.second.Sample(*form->Core().Protocol(), now);
        }
    });

    LatenessProbe lateness;
    QApplication::processEvents();
    // What an earlier run freed goes back to the system first, so that each run's memory
    // counts from what is in use.
    ::malloc_trim(0);
    run.before = ReadProcessHolds();
    run.peak = run.before;
    const double cpuBefore = SelfCpuSeconds();
    const MachineTime machineBefore = ReadMachineTime();
    const auto startedAt = WallClock::now();
    lateness.Start();
    sampler.start();

    const int silent = 1;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            QEventLoop pause;
            QTimer::singleShot(1000, &pause, &QEventLoop::quit);
            pause.exec();
        }
        std::vector<std::string> args{"--baud", "19200", "--link",
                                      dir.File("by-id/usb-sim" + std::to_string(i + 1))};
        if (i == silent) {
            args.push_back("--fault");
            args.push_back("mode:silent");
        } else if (!resetMs.empty()) {
            args.push_back("--reset-ms");
            args.push_back(resetMs);
        }
        sims.push_back(std::make_unique<SimProcess>(args));
    }

    const std::size_t bytesPerSession = kDownloaderSize + imageSize + kPluginSize;
    const auto deadline =
        startedAt + std::chrono::seconds(180 + count + static_cast<long>(2 * bytesPerSession / kLineLimit));
    QEventLoop loop;
    QTimer check;
    check.setInterval(50);
    int checks = 0;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (++checks % 10 == 0) // a look at /proc/self/fd costs as much as a session
            KeepPeak(run.peak, ReadProcessHolds());
        const auto rows = frame.benchView()->Snapshots();
        const auto running = std::count_if(rows.begin(), rows.end(),
                                           [](const SessionSnapshot& row) { return !row.ended; });
        run.mostRunning = std::max(run.mostRunning, static_cast<int>(running));
        const bool done = static_cast<int>(rows.size()) == count &&
                          std::all_of(rows.begin(), rows.end(),
                                      [](const SessionSnapshot& row) { return row.ended; });
        if (done || WallClock::now() > deadline) {
            run.allEnded = done;
            loop.quit();
        }
    });
    check.start();
    loop.exec();
    check.stop();
    sampler.stop();
    run.cpuSec = SelfCpuSeconds() - cpuBefore;
    KeepPeak(run.peak, ReadProcessHolds());
    const MachineTime machineAfter = ReadMachineTime();
    if (machineAfter.total > machineBefore.total)
    {
        const auto total = static_cast<double>(machineAfter.total - machineBefore.total);
        run.stealPercent =
            100.0 * static_cast<double>(machineAfter.steal - machineBefore.steal) / total;
        run.busyPercent =
            100.0 - 100.0 * static_cast<double>(machineAfter.idle - machineBefore.idle) / total;
    }
    lateness.Stop();
    run.wallSec = Seconds(WallClock::now() - startedAt);
    run.lateP50 = lateness.Percentile(50);
    run.lateP99 = lateness.Percentile(99);
    run.lateMax = lateness.Percentile(100);
    run.lateMaxAtSec = lateness.MaxAtSeconds();
    for (const SessionSnapshot& row : frame.benchView()->Snapshots()) {
        run.ended += row.ended ? 1 : 0;
        run.upgraded += row.outcome == "upgraded" ? 1 : 0;
    }
    run.summary = frame.benchView()->SummaryText().toStdString();
    for (int i = 0; i < count; ++i) {
        if (i == silent)
            continue;
        const auto found = sessions.find(dir.File("by-id/usb-sim" + std::to_string(i + 1)));
        if (found == sessions.end())
            continue;
        const ImageWatch& watch = found->second.second;
        const auto line = watch.LineSeconds();
        if (line && *line > 0) {
            run.healthyRates.push_back(
                (Padded(imageSize) - static_cast<std::size_t>(watch.BytesAtFirstAck())) / *line);
            run.simWaits.push_back(RunQueueSeconds(sims[static_cast<std::size_t>(i)]->Pid()));
        }
    }
    for (QMdiSubWindow* window : frame.mdiArea()->subWindowList())
        window->close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    WaitForHandBacks(std::chrono::seconds(40));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir.File("traces"), ec), end; !ec && it != end;
         it.increment(ec))
        ++run.traces;
    if (journal) {
        run.journalEntries = journal->Received();
        run.metricsWritten = std::filesystem::exists(dir.File("station.prom"));
    }
    const std::string ends = dir.ReadFile("ends.txt");
    run.endPrograms = static_cast<int>(std::count(ends.begin(), ends.end(), '\n'));
    return run;
}

void PrintBench(const BenchFigures& run, double probesCore) {
    double minRate = 0, meanRate = 0;
    if (!run.healthyRates.empty()) {
        minRate = *std::min_element(run.healthyRates.begin(), run.healthyRates.end());
        for (const double rate : run.healthyRates)
            meanRate += rate / run.healthyRates.size();
    }
    const double corePerDevice = 100.0 * run.cpuSec / run.wallSec / run.devices;
    // The same less the bench's own timers (measured alone before the runs); the target is
    // judged on the whole figure.
    const double netPerDevice =
        std::max(0.0, 100.0 * (run.cpuSec / run.wallSec - probesCore) / run.devices);
    const int atLineRate = static_cast<int>(
        std::count_if(run.healthyRates.begin(), run.healthyRates.end(),
                      [](double rate) { return rate >= kTargetPercent / 100.0 * kLineLimit; }));
    const bool rateOk = atLineRate == run.devices - 1;
    std::printf(
        "bench N=%-3d healthy seen %2zu/%d, %d at >= %.0f%%  image B/s min %7.1f (%6.2f%%) "
        "mean %7.1f (%6.2f%%)  late ms p50 %5.2f p99 %6.2f max %6.1f at %5.1fs  "
        "CPU %6.3f%% core/device (net %5.3f%%)  "
        "wall %5.1fs  host steal %4.1f%%  [%s]%s  traces %d, end program ran %d  %s %s %s\n",
        run.devices, run.healthyRates.size(), run.devices - 1, atLineRate, kTargetPercent, minRate,
        100.0 * minRate / kLineLimit, meanRate, 100.0 * meanRate / kLineLimit, run.lateP50,
        run.lateP99, run.lateMax, run.lateMaxAtSec, corePerDevice, netPerDevice, run.wallSec,
        run.stealPercent,
        run.summary.c_str(), run.allEnded ? "" : " (not all ended)", run.traces, run.endPrograms,
        rateOk ? "rate:ok" : "rate:MISSED",
        run.lateP99 <= 20.0 ? "late:ok" : "late:MISSED",
        corePerDevice <= 0.5 ? "cpu:ok" : "cpu:MISSED");
    if (run.journalEntries >= 0)
        std::printf("  station: journal entries %d, figures' file %s\n", run.journalEntries,
                    run.metricsWritten ? "written" : "MISSING");
    // The slowest images beside the wait of their simulators for a core, and the mean wait.
    std::vector<std::size_t> order(run.healthyRates.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) {
                  return run.healthyRates[a] < run.healthyRates[b];
              });
    double meanWait = 0;
    for (const double wait : run.simWaits)
        meanWait += wait / static_cast<double>(run.simWaits.size());
    std::printf("  machine busy %.0f%% of %u cores over the run (this process %.0f%%); %d sessions "
                "ran at once at most; a simulator waited %.0f ms for a core on average; slowest "
                "images:",
                run.busyPercent, std::thread::hardware_concurrency(),
                100.0 * run.cpuSec / run.wallSec /
                    std::max(1u, std::thread::hardware_concurrency()),
                run.mostRunning, 1000.0 * meanWait);
    for (std::size_t k = 0; k < std::min<std::size_t>(5, order.size()); ++k)
        std::printf(" %.2f%% (its simulator waited %.0f ms)%s",
                    100.0 * run.healthyRates[order[k]] / kLineLimit,
                    1000.0 * run.simWaits[order[k]],
                    k + 1 < std::min<std::size_t>(5, order.size()) ? "," : "");
    std::printf("\n");
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    std::printf("  per device at the peak: resident %.0f KiB (%.1f MiB before, %.1f MiB at the "
                "peak; anonymous %.0f KiB), descriptors %.1f (%d before, %d at the peak, soft "
                "limit %llu raised to %llu), threads %.1f "
                "(%d before, %d at the peak)\n",
                (run.peak.rssKiB - run.before.rssKiB) / run.devices, run.before.rssKiB / 1024.0,
                run.peak.rssKiB / 1024.0, (run.peak.anonKiB - run.before.anonKiB) / run.devices,
                static_cast<double>(run.peak.fds - run.before.fds) / run.devices, run.before.fds,
                run.peak.fds, static_cast<unsigned long long>(run.fileLimitBefore),
                static_cast<unsigned long long>(files.rlim_cur),
                static_cast<double>(run.peak.threads - run.before.threads) / run.devices,
                run.before.threads, run.peak.threads);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------

double Throughput(const SessionFigures& s) {
    return s.imageSec && *s.imageSec > 0 ? s.imageBytes / *s.imageSec : 0;
}

std::string RunLabel(const RunFigures& run) {
    return "N=" + std::to_string(run.sessions) + (run.stuck ? " +stuck" : "");
}

void PrintSessions(const RunFigures& run) {
    for (const SessionFigures& s : run.perSession) {
        std::printf("  %-10s COM%-3d image %-8s", RunLabel(run).c_str(), s.com,
                    SizeText(run.imageSize).c_str());
        if (s.firstBlockSec)
            std::printf("  start+1st block %5.3f s", *s.firstBlockSec);
        if (s.imageSec) {
            const double percent = 100.0 * Throughput(s) / kLineLimit;
            std::printf("  then %6zu B in %7.3f s = %7.1f B/s %7.2f%% %s", s.imageBytes,
                        *s.imageSec, Throughput(s), percent, percent >= kTargetPercent ? "ok" : "LOW");
        }
        if (s.resent > 0)
            std::printf("  (%d command%s re-sent)", s.resent, s.resent == 1 ? "" : "s");
        std::printf("%s\n", s.problem.empty() ? "" : ("  " + s.problem).c_str());
    }
    if (!run.stuckState.empty())
        std::printf("  %-10s stuck session at the end: %s\n", RunLabel(run).c_str(),
                    run.stuckState.c_str());
    std::printf("  %-10s opening the windows took %.1f ms\n", RunLabel(run).c_str(), run.openingMs);
    std::fflush(stdout);
}

struct Summary {
    double minPercent = 0;
    double meanPercent = 0;
    double cpuPerMiB = 0;
    double corePercentPerSession = 0;
    double netCorePercentPerSession = 0; // less the bench's own timers
};

Summary Summarise(const RunFigures& run, double probesCore) {
    Summary summary;
    summary.minPercent = 1e9;
    int counted = 0;
    for (const SessionFigures& s : run.perSession) {
        const double percent = s.imageSec ? 100.0 * Throughput(s) / kLineLimit : 0;
        summary.minPercent = std::min(summary.minPercent, percent);
        summary.meanPercent += percent;
        ++counted;
    }
    if (counted == 0)
        summary.minPercent = 0;
    else
        summary.meanPercent /= counted;
    summary.cpuPerMiB = run.mibSent > 0 ? run.cpuSec / run.mibSent : 0;
    if (run.wallSec > 0) {
        summary.corePercentPerSession = 100.0 * run.cpuSec / run.wallSec / run.sessions;
        summary.netCorePercentPerSession =
            std::max(0.0, 100.0 * (run.cpuSec / run.wallSec - probesCore) / run.sessions);
    }
    return summary;
}

void PrintTableHeader() {
    std::printf("%-10s %8s %8s %7s %6s %9s %9s %9s %8s %7s %7s %7s  %s\n", "run", "min %lim",
                "mean %", "wall s", "CPU s", "CPU s/MiB", "core%/ses", "net%/ses", "late p50",
                "p99", "max ms", "max at", "targets");
}

void PrintTableRow(const RunFigures& run, double probesCore) {
    const Summary s = Summarise(run, probesCore);
    const bool rateOk = run.allFinished && s.minPercent >= kTargetPercent;
    const bool lateOk = run.lateMax < kTargetLatenessMs;
    const bool cpuOk = s.netCorePercentPerSession < kTargetCorePercent;
    std::printf("%-10s %7.2f%% %7.2f%% %7.1f %6.2f %9.2f %8.3f%% %8.3f%% %8.2f %7.2f %7.1f %6.1fs  "
                "%s %s %s%s\n",
                RunLabel(run).c_str(), s.minPercent, s.meanPercent, run.wallSec, run.cpuSec,
                s.cpuPerMiB, s.corePercentPerSession, s.netCorePercentPerSession, run.lateP50,
                run.lateP99, run.lateMax, run.lateMaxAtSec, rateOk ? "rate:ok" : "rate:MISSED",
                lateOk ? "late:ok" : "late:MISSED", cpuOk ? "cpu:ok" : "cpu:MISSED",
                run.allFinished ? "" : "  (not all finished)");
}

void Usage() {
    std::printf("usage: bench_sessions [--sessions LIST] [--size BYTES] [--stuck both|no|only] "
                "[--reset-ms MS] [--bench LIST] [--station] [--quick]\n"
                "  --sessions LIST  numbers of healthy sessions, one run each (default 1,2,4,8;\n"
                "                   no: none, bench mode only)\n"
                "  --size BYTES     firmware image size (default 48K); may end in K or M\n"
                "  --stuck WHICH    runs with one more session stuck on a silent device: both\n"
                "                   (default), no (without only), only (with only)\n"
                "  --reset-ms MS    how long a reset leaves the healthy devices deaf (the\n"
                "                   simulator's default: 300)\n"
                "  --bench LIST     bench mode runs with LIST devices linked 1 s apart, one\n"
                "                   silent (default 8,16; no: none)\n"
                "  --station        bench mode with the journal (to a socket of its own) and\n"
                "                   the figures' file on\n"
                "  --quick          --sessions 1,2 --size 16K\n");
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--sessions" && hasValue) {
            const std::string list = argv[++i];
            if (list == "no") {
                options.sessions.clear();
                continue;
            }
            const auto values = ParseList(list, kMostDevices);
            if (!values)
                return std::nullopt;
            options.sessions = *values;
        } else if (arg == "--size" && hasValue) {
            const auto size = ParseSize(argv[++i], 16ull * 1024 * 1024);
            if (!size)
                return std::nullopt;
            options.imageSize = *size;
        } else if (arg == "--stuck" && hasValue) {
            const std::string which = argv[++i];
            if (which == "both")
                options.stuck = Stuck::Both;
            else if (which == "no")
                options.stuck = Stuck::No;
            else if (which == "only")
                options.stuck = Stuck::Only;
            else
                return std::nullopt;
        } else if (arg == "--reset-ms" && hasValue) {
            options.resetMs = argv[++i];
            if (options.resetMs.find_first_not_of("0123456789") != std::string::npos ||
                options.resetMs.empty() || options.resetMs.size() > 6)
                return std::nullopt;
        } else if (arg == "--bench" && hasValue) {
            const std::string list = argv[++i];
            if (list == "no") {
                options.bench.clear();
                continue;
            }
            const auto values = ParseList(list, kMostDevices);
            if (!values)
                return std::nullopt;
            options.bench = *values;
        } else if (arg == "--station") {
            options.station = true;
        } else if (arg == "--quick") {
            options.sessions = {1, 2};
            options.imageSize = 16 * 1024;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        Usage();
        return 2;
    }
    QApplication app(argc, argv);

    std::printf("Upgrade sessions in one process: N session windows in one QMdiArea, each against "
                "its own nvx310-sim at 19200 bit/s (platform %s)\n",
                QApplication::platformName().toUtf8().constData());
    std::printf("files per session: downloader %s, image %s, plug-in %s; system clock\n",
                SizeText(kDownloaderSize).c_str(), SizeText(options->imageSize).c_str(),
                SizeText(kPluginSize).c_str());
    std::printf("image throughput: the image's bytes from its first block acknowledged to its end "
                "(padded to 1 KiB blocks), against %.1f B/s\n",
                kLineLimit);
    std::printf("targets: every healthy session >= %.0f%% of %.1f B/s; 10 ms timer lateness max < "
                "%.0f ms; CPU < %.0f%% of a core per session\n",
                kTargetPercent, kLineLimit, kTargetLatenessMs, kTargetCorePercent);
    std::printf("bench mode's targets: every healthy image >= %.0f%% of %.1f B/s; lateness p99 <= "
                "20 ms; CPU <= 0.5%% of a core per device; memory per device the same at every N\n",
                kTargetPercent, kLineLimit);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    std::printf("open descriptors: soft limit %llu, hard %llu at the start; each bench mode run "
                "starts at %llu, as a service does, and raises it itself (bench/openfilelimit.h)\n",
                static_cast<unsigned long long>(files.rlim_cur),
                static_cast<unsigned long long>(files.rlim_max),
                static_cast<unsigned long long>(kServiceFileLimit));
    std::fflush(stdout);

    const double probesCore = ProbesAlone(3s);
    std::printf("the bench's own timers with no session: %.3f%% of a core (net%%/ses leaves it out)\n\n",
                100.0 * probesCore);

    std::vector<RunFigures> runs;
    for (const int count : options->sessions)
        for (const bool withStuck : {false, true}) {
            if ((withStuck && options->stuck == Stuck::No) ||
                (!withStuck && options->stuck == Stuck::Only))
                continue;
            try {
                runs.push_back(RunSessions(count, withStuck, options->imageSize, options->resetMs));
                PrintSessions(runs.back());
            } catch (const std::exception& e) {
                std::printf("  N=%d%s: not run: %s\n", count, withStuck ? " +stuck" : "", e.what());
            }
        }

    std::vector<BenchFigures> benches;
    for (const int count : options->bench) {
        try {
            benches.push_back(
                RunBench(count, options->imageSize, options->resetMs, options->station));
            PrintBench(benches.back(), probesCore);
        } catch (const std::exception& e) {
            std::printf("  bench N=%d: not run: %s\n", count, e.what());
        }
    }

    std::printf("\n");
    PrintTableHeader();
    for (const RunFigures& run : runs)
        PrintTableRow(run, probesCore);
    std::printf("\nmin/mean %%lim: image throughput against %.1f B/s over the healthy sessions. "
                "CPU s/MiB: this process's CPU over the run per MiB of all files sent.\n"
                "core%%/ses: that CPU over the run's wall time per healthy session; net%%/ses: the "
                "same less the bench's own timers. late: the 10 ms timer's lateness in ms; max at: "
                "seconds into the run.\n",
                kLineLimit);
    return 0;
}
