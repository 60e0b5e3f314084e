// The progress window's time left during a real upload to the simulated modem on a line
// paced at 19200 bit/s: read at a fifth of the image, it matches the time the rest takes.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QThread>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "app/standarddisplay.h"
#include "serial/comport.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "transfer/scprotocol.h"
#include "transfer/scprotocolstatus.h"

using namespace std::chrono_literals;

namespace {

using Steady = std::chrono::steady_clock;

// Switches the simulated device to COM-direct and has its modem wait for a download, as
// the upgrade does before each file; returns false when the device did not answer so.
bool PrepareDownload(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto readUntil = [fd](char wanted) {
        const auto end = Steady::now() + 10s;
        while (Steady::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c = 0;
            if (::read(fd, &c, 1) == 1 && c == wanted)
                return true;
        }
        return false;
    };
    const std::string mode("\x01\x50\x04", 3);
    bool ok = ::write(fd, mode.data(), mode.size()) == static_cast<ssize_t>(mode.size()) &&
              readUntil('\x04');
    const std::string download = "AT+WDWL\r";
    ok = ok &&
         ::write(fd, download.data(), download.size()) == static_cast<ssize_t>(download.size()) &&
         readUntil('\x15');
    ::close(fd);
    return ok;
}

// "  0:27" as seconds; nothing for a text that is no time.
std::optional<int> Seconds(const QString& text) {
    const QStringList parts = text.trimmed().split(':');
    bool minutesOk = false, secondsOk = false;
    if (parts.size() != 2)
        return std::nullopt;
    const int minutes = parts[0].toInt(&minutesOk);
    const int seconds = parts[1].toInt(&secondsOk);
    if (!minutesOk || !secondsOk)
        return std::nullopt;
    return minutes * 60 + seconds;
}

TEST(ProgressTimeLeft, AtAFifthOfTheImageItIsWithinATenthOfTheRealTime) {
    SimProcess sim({"--baud", "19200"});
    ASSERT_TRUE(PrepareDownload(sim.DevicePath()));

    TempDir dir;
    constexpr std::int32_t kImage = 64 * 1024;
    dir.WriteFile("R7.47.0_Q2687RD.dwl", std::string(kImage, '\x5a'));

    TScComPort port;
    port.SetDeviceResolver(
        [device = sim.DevicePath()](int n) { return n == 9 ? device : std::string(); });
    port.SetLockDirectory(dir.Path());
    port.SetComNumber(9);
    port.SetBaud(19200);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    port.Open();

    QMainWindow main;
    main.resize(640, 480);
    main.show();
    TScProtocol protocol;
    // As an upgrade session sets it up.
    protocol.SetComPort(&port);
    protocol.SetProtocolType(ptXmodem1K);
    protocol.SetHandshakeRetry(12);
    protocol.SetHandshakeWait(91);
    protocol.SetTurnDelay(1000);
    protocol.SetOverhead(5);
    protocol.SetStatusInterval(10);
    auto* status = new TScProtocolStatus(&main, MakeStandardDisplay);
    protocol.SetStatusDisplay(status);

    std::optional<QString> shown;
    Steady::time_point readAt;
    std::optional<int> finished;
    protocol.OnProtocolStatus = [&](TScCustomProtocol& p, std::uint16_t options) {
        if (shown || options != 0 || p.BytesTransferred() * 5 < kImage)
            return;
        shown = StandardDisplayOf(*status)->findChild<QLabel*>("RemainingTimeLab")->text();
        readAt = Steady::now();
    };
    protocol.OnProtocolFinish = [&](TScCustomProtocol&, int code) { finished = code; };

    protocol.SetFileMask(dir.File("R7.47.0_Q2687RD.dwl"));
    ASSERT_TRUE(protocol.StartTransmit());
    // The whole image takes about 35 s on this line.
    const auto limit = Steady::now() + 120s;
    while (!finished && Steady::now() < limit) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(1);
    }
    const auto endedAt = Steady::now();
    port.Close();

    ASSERT_EQ(finished, 0);
    ASSERT_TRUE(shown);
    const std::optional<int> estimate = Seconds(*shown);
    ASSERT_TRUE(estimate) << shown->toStdString();
    const double real = std::chrono::duration<double>(endedAt - readAt).count();
    EXPECT_NEAR(*estimate, real, real * 0.10) << "shown " << shown->toStdString();
}

} // namespace
