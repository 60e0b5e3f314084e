#include "app/benchmode.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <algorithm>
#include <filesystem>

#include "app/benchview.h"
#include "app/childfrm.h"
#include "app/mainfrm.h"
#include "batch/batchoptions.h"
#include "bench/benchwatch.h"
#include "bench/devicewatcher.h"
#include "bench/openfilelimit.h"
#include "bench/slots.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "serial/clock.h"
#include "session/endprogram.h"
#include "station/sessionoutputs.h"
#include "station/stationoutputs.h"
#include "transfer/filesource.h"
#include "upgrade/firmwarefolder.h"

namespace {

// An unreadable settings file leaves the bench to its own choices.
ConnectionProfile SettingsProfile(const std::string& settingsFile) {
    return LoadSettingsOrEmpty(settingsFile);
}

// What the bench calls a device: the link's name ("usb-FTDI_..._A1B2-if00-port0").
std::string PortNameOf(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

} // namespace

BenchMode::BenchMode(TMainFrm& frame, BenchSettings settings, Clock& clock)
    : QObject(&frame), m_frame(frame), m_settings(std::move(settings)) {
    BenchPlan::Hooks hooks;
    hooks.start = [this](const std::string& path) { StartSession(path); };
    hooks.unplugged = [this](const std::string& path) { Unplugged(path); };
    // A device still in the slot of a session the program did not live to record may be
    // without firmware: it is upgraded again, whether or not present devices are.
    hooks.resumeAtStart = [this](const std::string& path) { return Resume(path); };
    hooks.held = [this](const std::string& path) {
        if (std::find(m_waiting.begin(), m_waiting.end(), path) == m_waiting.end())
            m_waiting.push_back(path);
        ShowHeld();
    };
    m_watch = std::make_unique<BenchWatch>(m_settings.folder, std::move(hooks), clock);
    connect(m_watch.get(), &BenchWatch::watchFailed, this,
            [this](const QString& reason) { WatchLost(reason.toStdString()); });
    connect(m_watch.get(), &BenchWatch::deviceAppeared, this, [this](const QString& path) {
        Journal(JournalEvent::DeviceAppeared, path.toStdString());
    });
    connect(m_watch.get(), &BenchWatch::deviceRemoved, this, [this](const QString& path) {
        Journal(JournalEvent::DeviceRemoved, path.toStdString());
    });
    const ConnectionProfile profile = SettingsProfile(frame.SettingsFile());
    m_firmwareDir = FirmwareDirOf(profile, frame.SettingsFile(), frame.FirmwareDir());
    // Off unless the settings file sets it; a value that is no count leaves it off.
    m_guard = LineGuard(ParseStopAfter(profile.ReadText("STOPAFTER")).value_or(0));
    connect(frame.benchView(), &BenchView::resumeLineRequested, this, &BenchMode::ResumeLine);
    connect(m_watch.get(), &BenchWatch::deviceRemoved, this, [this](const QString& path) {
        const auto gone = std::find(m_waiting.begin(), m_waiting.end(), path.toStdString());
        if (gone != m_waiting.end()) {
            m_waiting.erase(gone);
            ShowHeld();
        }
    });
}

BenchMode::BenchMode(TMainFrm& frame, BenchSettings settings)
    : BenchMode(frame, std::move(settings), systemClock()) {}

BenchMode::~BenchMode() {
    // The watch goes first: no hook may reach a bench that is half gone. The session
    // windows belong to the frame and end with it.
    m_watch.reset();
}

bool BenchMode::Start(std::string* error) {
    // Hashing every image of the release takes a moment; the technician is told to wait.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const FirmwareFolder folder(m_firmwareDir,
                                SettingsPathOf(m_frame.SettingsFile(), kFirmwareKeysKey));
    const std::string refusal = folder.CheckWholeRelease(m_settings.release, MaxTransferFileLength);
    QApplication::restoreOverrideCursor();
    if (!refusal.empty()) {
        if (error)
            *error = refusal;
        return false;
    }
    // Every device of the bench holds descriptors while it runs (bench/openfilelimit.h).
    MakeRoomForDescriptors();
    if (!m_watch->Start(m_settings.includePresent, error)) {
        if (m_frame.Station() && error)
            m_frame.Station()->BenchEvent(JournalEvent::BenchProblem,
                                          "Bench mode did not start: " + *error);
        return false;
    }
    m_frame.benchView()->ShowWatchProblem("");
    m_frame.benchView()->ShowLineHeld("");
    if (m_frame.Station())
        m_frame.Station()->BenchEvent(JournalEvent::BenchStarted,
                                      "Bench mode: watching " + m_settings.folder +
                                          " for devices to upgrade to " + m_settings.release);
    return true;
}

void BenchMode::Journal(JournalEvent event, const std::string& path) {
    if (!m_frame.Station())
        return;
    const std::string slot = Slots().NameOf(path);
    m_frame.Station()->BenchEvent(
        event,
        slot + ": device " + (event == JournalEvent::DeviceAppeared ? "appeared" : "removed"),
        {{JournalField::Port, path}, {JournalField::Slot, slot}});
}

void BenchMode::Stop() {
    if (!m_stopped && m_frame.Station())
        m_frame.Station()->BenchEvent(JournalEvent::BenchStopped,
                                      "Bench mode stopped: no new device is started");
    m_stopped = true;
    m_watch->Stop();
    MaybeRetire();
}

bool BenchMode::StartOn(TMainFrm& frame, const BenchSettings& settings) {
    auto* bench = new BenchMode(frame, settings);
    std::string error;
    if (!bench->Start(&error)) {
        delete bench;
        QMessageBox::critical(&frame, QApplication::applicationName(),
                              QString::fromStdString("Bench mode did not start: " + error));
        return false;
    }
    return true;
}

void BenchMode::StopOn(TMainFrm& frame) {
    if (BenchMode* bench = RunningOn(frame))
        bench->Stop();
}

BenchMode* BenchMode::RunningOn(TMainFrm& frame) {
    for (BenchMode* bench : frame.findChildren<BenchMode*>(Qt::FindDirectChildrenOnly))
        if (!bench->Stopped())
            return bench;
    return nullptr;
}

std::vector<QMdiSubWindow*> BenchMode::RunningWindows() const {
    std::vector<QMdiSubWindow*> windows;
    for (const auto& [path, session] : m_running)
        if (session.window)
            windows.push_back(session.window);
    return windows;
}

std::unique_ptr<ConnectionProfile> BenchMode::Profile() const {
    auto profile = std::make_unique<ConnectionProfile>(SettingsProfile(m_frame.SettingsFile()));
    // The modem's line, whatever the last connection used; the device is the link.
    profile->WriteText("TYPE", "COM");
    profile->WriteText("COMPORT", "1");
    profile->WriteText("FWV", m_settings.release);
    WriteModemLine(*profile);
    profile->WriteText("DEVICETYPE", std::to_string(m_settings.deviceType));
    profile->WriteText("FIRMWAREDIR", m_firmwareDir);
    // The keys the bench's start checked with: a relative FIRMWAREKEYS= counts from the
    // settings file's folder, as the bench's own check took it.
    if (const std::string keys = SettingsPathOf(m_frame.SettingsFile(), kFirmwareKeysKey);
        !keys.empty())
        profile->WriteText(kFirmwareKeysKey, keys);
    return profile;
}

bool BenchMode::Resume(const std::string& path) {
    std::vector<InterruptedSession>& interrupted = m_frame.Interrupted();
    const std::string slot = Slots().NameOf(path);
    // Newest first: the last session cut off in the slot is the one taken up.
    for (auto it = interrupted.rbegin(); it != interrupted.rend(); ++it) {
        const UpgradeRecord& record = it->record;
        if ((!slot.empty() && record.slot && *record.slot == slot) ||
            (!record.slot && record.device == path)) {
            m_resumed[path] = it->trace;
            interrupted.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

void BenchMode::StartSession(const std::string& path) {
    TChildFrm::Environment environment = SessionEnvironment(m_frame);
    if (const auto resumed = m_resumed.find(path); resumed != m_resumed.end()) {
        environment.interruptedSession = resumed->second;
        m_resumed.erase(resumed); // only its first session takes it up
    }
    environment.appDir = m_firmwareDir; // the bench's, checked when it started
    environment.devicePath = path;
    environment.portName = PortNameOf(path);
    environment.slot = Slots().NameOf(path);
    environment.answer = true;
    environment.closeWhenFinished = true;
    environment.deviceGone = [path] { return DeviceLinkGone(path); };
    environment.progressWindow = false; // eight progress windows would pile up over the bench

    QMdiSubWindow* window =
        TChildFrm::Create(*m_frame.mdiArea(), Profile(), std::move(environment));
    auto* form = qobject_cast<TChildFrm*>(window->widget());
    window->showMinimized();
    ++m_started;

    Session& session = m_running[path];
    session.window = window;
    session.key = window;
    session.form = form;
    session.last = form->Core().Snapshot();
    // One row per slot: a device plugged into the slot again takes the slot's row.
    auto slotRow = m_slotRows.find(path);
    if (slotRow == m_slotRows.end())
        slotRow = m_slotRows.emplace(path, m_frame.benchView()->NewRowKey()).first;
    const BenchKey key = slotRow->second;
    m_frame.benchView()->AddSession(key, session.last, Slots().SortKey(path));
    m_frame.SetBenchRowWindow(key, window);

    connect(&form->Core(), &SessionCore::changed, this,
            [this, path, window, key](const SessionSnapshot& snapshot) {
                auto found = m_running.find(path);
                if (found == m_running.end() || found->second.key != window)
                    return; // an earlier session of the slot
                found->second.last = snapshot;
                m_frame.benchView()->UpdateSession(key, snapshot);
            });
    connect(&form->Core(), &SessionCore::ended, this,
            [this, path, window] { SessionEnded(path, window); });
    // The technician may close a running session's window: the session ends with it
    // ("aborted"), and its row says so.
    connect(window, &QObject::destroyed, this, [this, path, window, key] {
        auto found = m_running.find(path);
        if (found == m_running.end() || found->second.key != window || found->second.ended)
            return;
        SessionSnapshot last = found->second.last;
        last.ended = true;
        last.outcome = "aborted";
        last.file.clear();
        last.fileTimeLeft.reset();
        last.upgradeTimeLeft.reset();
        if (last.error.empty())
            last.error = "The session window was closed";
        m_frame.benchView()->UpdateSession(key, last);
        SessionEnded(path, found->second.key);
    });
    emit sessionStarted(QString::fromStdString(path));

    // A device that could not be opened has ended already, before anyone listened.
    if (form->Core().Ended()) {
        m_frame.benchView()->UpdateSession(key, form->Core().Snapshot());
        // Reported on the next turn: the plan is still starting this device.
        QMetaObject::invokeMethod(
            this, [this, path, window] { SessionEnded(path, window); }, Qt::QueuedConnection);
    }
}

SlotNames BenchMode::Slots() const {
    return SlotNames::FromFile(m_frame.SettingsFile());
}

std::string BenchMode::PathOfRow(BenchKey key) const {
    for (const auto& [path, row] : m_slotRows)
        if (row == key)
            return path;
    return {};
}

void BenchMode::NameSlot(BenchKey key) {
    const std::string path = PathOfRow(key);
    if (path.empty())
        return;
    bool ok = false;
    const QString name = QInputDialog::getText(
        m_frame.benchView(), "Name slot",
        QString::fromStdString("Name of the slot " + Slots().DefaultNameOf(path) +
                               " (empty for its USB position):"),
        QLineEdit::Normal, QString::fromStdString(Slots().NameOf(path)), &ok);
    if (!ok)
        return;
    try {
        SlotNames::Save(m_frame.SettingsFile(), path, name.toStdString());
    } catch (const std::exception& e) {
        QMessageBox::warning(
            m_frame.benchView(), QApplication::applicationName(),
            QString::fromStdString(std::string("The slot's name was not kept: ") + e.what()));
        return;
    }
    // The row shows the new name at once; a session already running keeps the name its
    // record was started with.
    BenchView& view = *m_frame.benchView();
    if (std::optional<SessionSnapshot> renamed = view.SnapshotOf(key)) {
        renamed->slot = Slots().NameOf(path);
        view.UpdateSession(key, *renamed);
    }
}

void BenchMode::Unplugged(const std::string& path) {
    auto found = m_running.find(path);
    if (found == m_running.end() || found->second.ended || !found->second.window)
        return; // ended already, or its window is going
    found->second.form->Core().DeviceRemoved();
}

void BenchMode::WatchLost(const std::string& reason) {
    if (m_stopped)
        return;
    if (m_frame.Station())
        m_frame.Station()->BenchEvent(JournalEvent::BenchProblem, "Bench mode stopped: " + reason);
    m_frame.benchView()->ShowWatchProblem("Bench mode stopped: " + reason +
                                          " No new device is started; running sessions finish.");
    m_frame.SetBenchModeRunning(false);
    Stop();
}

void BenchMode::SessionEnded(const std::string& path, QMdiSubWindow* key) {
    auto found = m_running.find(path);
    if (found == m_running.end() || found->second.ended)
        return;
    if (found->second.key != key)
        return; // an older session on the same path
    found->second.ended = true;
    const SessionSnapshot last = found->second.last;
    m_running.erase(found);
    if (!m_stopped)
        GuardEnd(path, last);
    emit sessionEnded(QString::fromStdString(path));
    m_watch->SessionEnded(path);
    MaybeRetire();
}

void BenchMode::GuardEnd(const std::string& path, const SessionSnapshot& last) {
    const std::string slot = Slots().NameOf(path);
    switch (m_guard.Ended(slot, last.outcome, last.error)) {
    case LineGuard::Verdict::Goes:
        return;
    case LineGuard::Verdict::LineStopped:
        m_watch->Hold();
        m_frame.OutputsOrOwn()->LineStopped(m_guard.Reason());
        break;
    case LineGuard::Verdict::SlotHeld:
        m_watch->HoldDevice(path);
        m_frame.OutputsOrOwn()->SlotHeld(slot, path, m_guard.HeldReason(slot));
        break;
    }
    ShowHeld();
}

void BenchMode::ShowHeld() {
    std::vector<std::string> lines;
    if (m_guard.Stopped())
        lines.push_back(m_guard.Reason() + ". No new device starts until the line is resumed.");
    for (const auto& [path, row] : m_slotRows) {
        const std::string held = m_guard.HeldReason(Slots().NameOf(path));
        if (!held.empty())
            lines.push_back(held + ".");
    }
    if (!m_waiting.empty()) {
        std::string waiting = "Waiting:";
        for (const std::string& path : m_waiting)
            waiting += " " + Slots().NameOf(path);
        lines.push_back(waiting);
    }
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    m_frame.benchView()->ShowLineHeld(text);
}

void BenchMode::ResumeLine() {
    if (m_stopped)
        return;
    m_guard.Resume();
    m_waiting.clear();
    m_frame.benchView()->ShowLineHeld("");
    m_frame.OutputsOrOwn()->LineResumed("the bench's Resume line button");
    m_watch->Release();
}

void BenchMode::MaybeRetire() {
    // A stopped bench with no session left has nothing more to listen for.
    if (m_stopped && m_running.empty())
        deleteLater();
}
