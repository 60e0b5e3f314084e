#include "session/sessioncore.h"

#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "discovery/portdiscovery.h"
#include "errors/commerrors.h"
#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "serial/comport.h"
#include "serial/opencanceller.h"
#include "serial/remotedevice.h"
#include "session/handback.h"
#include "session/interrupted.h"
#include "session/problemsink.h"
#include "session/sessionevents.h"
#include "session/sessionsetup.h"
#include "session/sessiontrace.h"
#include "session/upgraderecorder.h"
#include "transfer/filesource.h"
#include "transfer/scprotocol.h"
#include "upgrade/firmwarecheck.h"

namespace {

// The release a version line starts with: "R7.46.0.201108091301.GL6110 ..." gives
// "R7.46.0"; "" when the line starts otherwise.
std::string ReleaseOf(const std::string& line) {
    const auto start = line.find('R');
    if (start == std::string::npos || start + 1 >= line.size() ||
        line[start + 1] < '0' || line[start + 1] > '9')
        return {};
    std::string release;
    int dots = 0;
    for (std::size_t i = start; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '.' && ++dots == 3)
            break;
        if (c == ' ' || c == '\r' || c == '\n' || c == '\t')
            break;
        release += c;
    }
    return release;
}

// The advice's lines: each piece of advice on the port is one line of it.
std::vector<std::string> AdviceLines(const std::string& advice) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < advice.size()) {
        const std::size_t end = std::min(advice.find('\n', start), advice.size());
        if (end > start)
            lines.push_back(advice.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The sequencer's thread waits here for the record's write on its own thread: in stop slices,
// so that a stop (which joins the sequencer's thread) never waits for a lock or a disk.
class RecordWriteDone {
public:
    void Done() {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_ended.notify_all();
    }
    // Throws SessionStopped when the session stops first; the write goes on.
    void Wait(const SequencerThread& sequencer) {
        std::unique_lock lock(m_mutex);
        while (!m_ended.wait_for(lock, SequencerThread::kStopSlice, [this] { return m_done; }))
            if (sequencer.StopRequested())
                throw SessionStopped{};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;
};

} // namespace

struct SessionCore::CatchUp {
    std::mutex mutex;
    std::condition_variable turned;
    std::uint64_t asked = 0;
    std::uint64_t reached = 0;
    bool released = false; // the session ends: nobody waits any more

    // Off the core's thread: returns once the core's thread has run everything posted to
    // `core` before this call and published the snapshot it left, or once released.
    static void Wait(const std::shared_ptr<CatchUp>& self, SessionCore& core) {
        if (QThread::currentThread() == core.thread())
            return;
        std::unique_lock lock(self->mutex);
        if (self->released)
            return;
        const std::uint64_t ticket = ++self->asked;
        QMetaObject::invokeMethod(
            &core,
            [self, ticket, &core] {
                if (core.m_publishTimer.isActive()) {
                    core.m_publishTimer.stop();
                    core.Publish();
                }
                {
                    const std::lock_guard marked(self->mutex);
                    self->reached = std::max(self->reached, ticket);
                }
                self->turned.notify_all();
            },
            Qt::QueuedConnection);
        self->turned.wait(lock, [&] { return self->reached >= ticket || self->released; });
    }

    void Release() {
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        turned.notify_all();
    }
};

std::string ResultLine(const UpgradeResult& result, const std::string& release) {
    const auto version = [](const std::optional<std::string>& line) {
        const std::string shown = line ? ReleaseOf(*line) : "";
        return shown.empty() ? std::string("unknown") : shown;
    };
    std::string text = (result.outcome.empty() ? std::string("aborted") : result.outcome) + ": " +
                       version(result.versionBefore) + " before, ";
    if (result.versionAfter)
        text += version(result.versionAfter) + " after, ";
    text += release + " wanted";
    if (!result.error.empty())
        text += " - " + result.error;
    return text;
}

SessionCore::SessionCore(std::unique_ptr<ConnectionProfile> profile, Options options,
                         SessionFace& face, QObject* parent)
    : QObject(parent), m_profile(std::move(profile)), m_options(std::move(options)),
      m_face(face) {
    if (!m_options.clock)
        m_options.clock = &systemClock();
    if (!m_options.appDir.empty() && m_options.appDir.back() != '/')
        m_options.appDir += '/';
    m_port = std::make_unique<TScComPort>(*m_options.clock);
    ConfigureSessionPort(*m_port, *m_profile);
    m_portName = m_options.portName.empty() ? "COM" + std::to_string(m_port->ComNumber())
                                            : m_options.portName;
    m_protocol = std::make_unique<TScProtocol>();
    ConfigureUpgradeProtocol(*m_protocol, *m_port);
    m_protocol->OnProtocolFinish = [this](TScCustomProtocol&, int code) { ProtocolFinish(code); };
    // The sequencer checked one file before handing it over; exactly that file is sent,
    // whatever characters its name holds (no search, no wildcards).
    m_protocol->OnProtocolNextFile = [this](TScCustomProtocol&, std::string& name) {
        name = m_transferPath;
    };
    m_sequencer = std::make_unique<SequencerThread>(static_cast<SequencerFront&>(*this), *this,
                                                    *m_port, *m_options.clock, *m_profile,
                                                    m_options.appDir);
    const DeviceGeneration generation = GenerationOf(*m_profile);
    m_sequencer->Sequencer().SetGeneration(generation);
    m_sequencer->Sequencer().SetMaxFileSize(MaxTransferFileLength);

    m_snapshot.port = m_portName;
    m_snapshot.slot = m_options.slot;
    m_snapshot.deviceType = generation.name;
    m_snapshot.release = m_profile->ReadText("FWV");
    m_catchUp = std::make_shared<CatchUp>();
    m_events = std::make_shared<SessionEvents>();
    if (!m_options.outputs)
        throw std::logic_error("a session needs its outputs");
    m_options.outputs(m_events, m_portName);
    m_record = m_events->Find<RecordListener>();
    if (!m_record)
        throw std::logic_error("a session's outputs must include its record");
    m_progressTimer.setInterval(kProgressInterval);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] {
        SampleProgress();
        Changed();
    });
    m_publishTimer.setSingleShot(true);
    m_publishTimer.setInterval(0);
    connect(&m_publishTimer, &QTimer::timeout, this, &SessionCore::Publish);
}

SessionCore::~SessionCore() {
    // Ends as Abort does; whoever destroys the core is past listening to it.
    blockSignals(true);
    Abort();
}
UpgradeRecord SessionCore::Record() const {
    if (m_recording)
        return m_record->Recorder()->Record(m_result);
    UpgradeRecorder::Session facts;
    facts.port = m_portName;
    if (!m_options.slot.empty())
        facts.slot = m_options.slot;
    if (!m_options.interruptedSession.empty())
        facts.interruptedSession = m_options.interruptedSession;
    return UpgradeRecorder(facts).Record(m_result);
}


int SessionCore::State() const {
    return m_sequencer->State();
}

bool SessionCore::ModemAtStake() const {
    return !m_released && m_sequencer->ModemAtStake();
}

bool SessionCore::Start() {
    if (m_started)
        return !m_ended || m_opened;
    m_started = true;
    try {
        if (m_options.assignDevice)
            m_options.assignDevice(*m_port);
        else
            m_port->SetDeviceResolver(SettingsFileResolver(m_options.settingsFile));
    } catch (const std::exception& e) {
        OpenFailed(e.what());
        return false;
    }
    // The open may wait for a server (a remote port: up to its connect and negotiation
    // bounds): it runs on a thread of its own, which owns the port until it is done.
    m_opening = std::make_shared<Opening>();
    m_opening->core = this;
    m_opening->canceller = std::make_shared<OpenCanceller>();
    m_port->SetOpenCanceller(m_opening->canceller);
    // Nothing here refers to the port until it is back: a cancelled open frees it on its
    // own thread, whenever that comes.
    m_protocol->SetComPort(nullptr);
    m_opening->port = std::move(m_port);
    m_snapshot.stateText = "Connecting to " + m_portName + "...";
    Changed();
    m_face.ShowStatus(m_snapshot.stateText);
    RunInBackground([opening = m_opening, portName = m_portName,
                     settingsFile = m_options.settingsFile.empty()
                                        ? ProgramFileLocations().settingsFile
                                        : m_options.settingsFile] {
        // Only this thread touches the port until `done`.
        try {
            opening->port->Open();
            opening->opened = true;
        } catch (const EBadId& e) {
            // The catalogue's words stay first; the path and the ports that do exist follow.
            const std::string device = opening->port->DevicePath();
            opening->error = e.what();
            if (!IsRemotePortName(device))
                opening->error += MissingPortAdvice(portName, device, settingsFile);
        } catch (const std::exception& e) {
            opening->error = e.what();
        }
        std::unique_ptr<TScComPort> orphan;
        {
            const std::lock_guard lock(opening->mutex);
            opening->done = true;
            if (opening->core) {
                // Dropped by Qt if the core goes before it runs; End then takes the port.
                QMetaObject::invokeMethod(
                    opening->core, [core = opening->core] { core->OpenFinished(); },
                    Qt::QueuedConnection);
                return;
            }
            orphan = std::move(opening->port);
        }
        // The session ended meanwhile: nothing was sent, the port only closes.
        if (orphan && orphan->IsOpen())
            orphan->Close();
    });
    return true;
}

void SessionCore::OpenFinished() {
    if (!m_opening || m_released)
        return;
    bool opened = false;
    std::string error;
    {
        const std::lock_guard lock(m_opening->mutex);
        m_port = std::move(m_opening->port);
        opened = m_opening->opened;
        error = m_opening->error;
        m_opening->core = nullptr;
    }
    m_opening.reset();
    m_protocol->SetComPort(m_port.get());
    if (!opened) {
        OpenFailed(error);
        return;
    }
    m_opened = true;
    m_devicePath = m_port->DevicePath();
    m_face.PortOpened();
    BeginRecord();
    m_sequencer->SetOutcomeSink([events = m_events, recorder = m_record->Recorder(),
                                 gone = m_options.deviceGone, catchUp = m_catchUp, core = this,
                                 sequencer = m_sequencer.get(),
                                 port = m_portName](const UpgradeResult& result) {
        CatchUp::Wait(catchUp, *core);
        // The write may wait for another station's lock and for the disk: on a thread of its
        // own, which a stop does not join. A stop lets it go on; the hand-back then waits for
        // it and tells its problem.
        auto done = std::make_shared<RecordWriteDone>();
        RunInBackground(port + ": its history record may not be written (the write had not ended)",
                        [events, done, record = Unplugged(result, gone)] {
                            events->RecordDue(record, RecordWrite::AtOutcome);
                            done->Done();
                        });
        done->Wait(*sequencer);
        return recorder->TakeProblem();
    });
    // Asking ModemManager may take a while when it probes: asked on a thread of its own,
    // which no session waits for. Its answer is in long before the confirmation in all but
    // the slowest cases; a later one is not shown.
    if (m_options.portAdvice) {
        RunInBackground([advice = m_options.portAdvice, device = m_port->DevicePath(),
                         slot = m_advice] {
            std::string text = advice(device);
            const std::lock_guard lock(slot->mutex);
            slot->text = std::move(text);
        });
    }
    m_sequencer->StartUpgrade();
}

void SessionCore::BeginRecord() {
    SessionStart start;
    start.facts = UpgradeRecorder::Describe(m_options.historyFile.empty()
                                                ? HistoryPathFor(m_options.settingsFile)
                                                : m_options.historyFile,
                                            m_portName, m_port->DevicePath(), *m_profile);
    if (!m_options.slot.empty())
        start.facts.slot = m_options.slot;
    if (!m_options.interruptedSession.empty())
        start.facts.interruptedSession = m_options.interruptedSession;
    // Every event of the sequence, the transfer and the exchanges goes to the stream, on the
    // thread it happens on.
    m_sequencer->Sequencer().SetExchangeTrace(
        [events = m_events](std::string_view command, const std::string& reply, bool expected) {
            events->Exchange(command, reply, expected);
        });
    m_sequencer->Sequencer().SetStrayTrace([events = m_events](const std::string& bytes) {
        events->Note("late " + SessionTrace::Shown(bytes) + " (no command's answer)");
    });
    m_protocol->SetBlockLog([events = m_events](const std::string& line) { events->Block(line); });
    m_sequencer->SetStatusTrace(
        [events = m_events](const std::string& text) { events->State(text); });
    m_recording = true;
    m_events->Started(start);
    for (const std::string& problem : start.problems)
        m_face.ShowProblem(problem);
    m_snapshot.devicePath = start.facts.device;
    m_snapshot.adapterSerial = start.facts.adapterSerial.value_or("");
    m_snapshot.trace = start.facts.trace.value_or("");
    Changed();
    if (!m_port->LineNote().empty())
        Trace("line: " + m_port->LineNote());
    TraceFacts();
}

void SessionCore::Trace(const std::string& line) {
    if (m_recording)
        m_events->Note(line);
}

void SessionCore::OpenFailed(const std::string& error) {
    m_errorShown = error;
    m_face.ShowError(m_errorShown);
    // A port that would not open is a session that failed like any other: its record, its
    // trace and the station's end program say so.
    if (m_port && !m_released) {
        BeginRecord();
        Trace("open failed: " + error);
    }
    End(m_errorShown);
}

void SessionCore::Abort(const std::string& why) {
    if (m_released)
        return;
    m_stopReason = why;
    End(std::nullopt);
}

void SessionCore::DeviceRemoved() {
    if (m_released)
        return;
    if (m_ended) {
        End(std::nullopt); // finished already: only the port is let go
        return;
    }
    m_errorShown = "Device removed";
    m_face.ShowError(m_errorShown);
    m_deviceGone = true;
    End(m_errorShown);
}

void SessionCore::End(const std::optional<std::string>& failure) {
    if (m_released)
        return;
    m_released = true;
    if (m_opening) {
        // An open still running is cancelled and closes its port itself; one that is done
        // but not yet taken gives its port to the hand-back.
        const std::lock_guard lock(m_opening->mutex);
        m_opening->core = nullptr;
        m_opening->canceller->Cancel();
        if (m_opening->done)
            m_port = std::move(m_opening->port);
    }
    m_opening.reset();
    // The sequence stops first, wherever it waits (bounded by a few milliseconds).
    m_catchUp->Release();
    m_sequencer->Stop();
    // A device that went away hears nothing any more.
    const bool comDirect =
        m_opened && !m_deviceGone && m_sequencer->Sequencer().DeviceInComDirect();
    const bool receiverMayListen =
        m_sequencer->Sequencer().ReceiverMayListen() || m_protocol->InProgress();
    // The receiver hears the cancel sequence before anything else.
    try {
        if (m_protocol->InProgress()) {
            m_partSent =
                std::clamp<std::int64_t>(m_protocol->BytesTransferred(), 0, m_transferSize);
            m_protocol->CancelProtocol();
        }
    } catch (const std::exception&) {
        // the port is beyond reach; it is closed below all the same
    }
    m_transferPath.clear();
    m_progressTimer.stop();
    if (!m_ended) {
        m_result = FinalResult(failure);
        // What an early stop left behind is told where the technician looks.
        if (m_result.outcome == "aborted" && !m_result.error.empty() &&
            m_result.error != m_errorShown) {
            m_errorShown = m_result.error;
            m_snapshot.stateText = m_result.error;
            m_face.ShowStatus(m_result.error);
            m_face.ShowError(m_result.error);
        }
    }
    m_face.ReleasePort();
    m_protocol.reset();
    if (m_opened)
        Trace(comDirect ? "hand-back: returning the device to its own mode, then closing the port"
                        : "hand-back: closing the port");
    if (!m_ended && m_recording)
        m_events->Outcome(m_result);

    HandBackJob job;
    job.port = std::move(m_port);
    job.returnDevice = comDirect;
    job.receiverMayListen = receiverMayListen;
    job.name = m_portName;
    job.problem = ProblemTeller(m_portName, m_options.problems);
    if (m_recording) {
        // The record first (a write the sequence began, and a stop let go on, is waited for
        // here, and its problem told if the sequence could not); then the listeners that
        // want the record as written (the station's program).
        job.after = [events = m_events, recorder = m_record->Recorder(), result = m_result] {
            events->RecordDue(result, RecordWrite::AtEnd);
            std::string problem = recorder->TakeProblem();
            events->HandedBack(recorder->WrittenRecord());
            return problem;
        };
    }
    HandBackDevice(std::move(job));
    if (!m_ended) {
        m_ended = true;
        SessionEnded();
    }
}

void SessionCore::SessionEnded() {
    m_snapshot.file.clear();
    m_snapshot.fileBytes = m_snapshot.fileTotal = 0;
    m_snapshot.bytesPerSecond = 0;
    m_snapshot.fileTimeLeft.reset();
    m_snapshot.upgradeTimeLeft.reset();
    if (m_result.versionBefore)
        m_snapshot.versionBefore = ReleaseOf(*m_result.versionBefore);
    if (m_result.versionAfter)
        m_snapshot.versionAfter = ReleaseOf(*m_result.versionAfter);
    m_snapshot.ended = true;
    m_snapshot.outcome = m_result.outcome;
    m_snapshot.error = m_result.error;
    m_publishTimer.stop();
    Publish();
    if (m_recording)
        m_events->Ended(m_snapshot);
    emit ended();
}

void SessionCore::Changed() {
    if (!m_publishTimer.isActive())
        m_publishTimer.start();
}

void SessionCore::Publish() {
    emit changed(m_snapshot);
}

void SessionCore::SampleProgress() {
    if (m_transferPath.empty() || !m_protocol)
        return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const std::int64_t bytes =
        std::clamp<std::int64_t>(m_protocol->BytesTransferred(), 0, m_transferSize);
    m_rate.Add(now, bytes);
    m_snapshot.fileBytes = bytes;
    m_snapshot.bytesPerSecond = m_rate.BytesPerSecond();
    m_snapshot.fileTimeLeft = m_rate.TimeLeft(now, m_transferSize);
    if (!m_snapshot.fileTimeLeft) {
        m_snapshot.upgradeTimeLeft.reset();
        return;
    }
    std::int64_t still = 0;
    for (std::size_t i = m_transferIndex + 1; i < m_known.files.size(); ++i)
        still += m_known.files[i].size;
    m_snapshot.upgradeTimeLeft =
        UpgradeTimeLeft(*m_snapshot.fileTimeLeft, still, m_snapshot.bytesPerSecond,
                        UpgradeSequencer::kStackPause + UpgradeSequencer::kReturnPause);
}

UpgradeResult SessionCore::Unplugged(UpgradeResult result,
                                     const std::function<bool()>& deviceGone) {
    if (result.outcome == "failed" && result.error != "Device removed" && deviceGone &&
        deviceGone())
        result.error = "Device removed";
    return result;
}

UpgradeResult SessionCore::FinalResult(const std::optional<std::string>& failure) const {
    UpgradeResult result = m_sequencer->Sequencer().Result();
    if (m_partSent && m_transferIndex < result.files.size()) {
        FileOutcome& cut = result.files[m_transferIndex];
        cut.result = "sent in part";
        cut.sentBytes = *m_partSent;
    }
    if (!result.outcome.empty())
        return Unplugged(result, m_options.deviceGone);
    if (failure) {
        result.outcome = "failed";
        result.error = failure->empty() ? "The sequence ended without a result" : *failure;
        return Unplugged(result, m_options.deviceGone);
    }
    result.outcome = "aborted";
    result.error = m_stopReason.empty() ? m_errorShown : m_stopReason;
    if (m_sequencer->Sequencer().FlashCleared())
        result.error = (m_stopReason.empty() ? std::string("Stopped") : m_stopReason) +
                       std::string(kFlashClearedAdvice);
    return result;
}

std::string SessionCore::ConfirmationDetail(const std::string& advice) const {
    const std::string from = m_known.versionBefore ? ReleaseOf(*m_known.versionBefore) : "";
    const std::string to = m_profile->ReadText("FWV");
    // The device too: a COM name alone does not tell the technician which cable it is.
    const std::string port = m_devicePath.empty() || m_devicePath == m_portName
                                 ? m_portName
                                 : m_portName + " (" + m_devicePath + ")";
    std::string detail = port + ": update the modem " + (from.empty() ? "" : "from " + from + " ") +
                         "to " + to + "?";
    if (!advice.empty())
        detail += "\n" + advice;
    return detail;
}

void SessionCore::TraceAdvice(const std::string& advice) {
    if (advice.empty() || m_adviceTraced)
        return;
    m_adviceTraced = true;
    for (const std::string& line : AdviceLines(advice))
        Trace("port advice: " + line);
}

void SessionCore::ProtocolFinish(int code) {
    Trace(code == 0 ? std::string("transfer ended: all bytes taken")
                    : "transfer ended: " + MessageNumberToString(code) + " (" +
                          std::to_string(code) + ")");
    SampleProgress();
    m_progressTimer.stop();
    m_transferPath.clear();
    if (code == 0) {
        ++m_filesSent;
        m_snapshot.fileBytes = m_transferSize;
    }
    m_snapshot.file.clear();
    m_snapshot.fileTimeLeft.reset();
    Changed();
    m_face.TransferEnded(code);
    if (!m_released)
        m_sequencer->ProtocolFinished(code, m_protocol->SentSha256());
}

// --- SequencerFront: calls the sequence posted; one posted before an end may still arrive.

void SessionCore::ShowStatus(const std::string& text) {
    if (m_released)
        return;
    m_snapshot.stateText = text;
    Changed();
    m_face.ShowStatus(text);
}

void SessionCore::ShowError(const std::string& text) {
    if (m_released)
        return;
    if (!text.empty())
        Trace("error: " + text);
    m_errorShown = text;
    m_snapshot.error = text;
    Changed();
    m_face.ShowError(text);
}

void SessionCore::TraceFacts() {
    // The record as it would read if the program stopped now: what the next start records
    // for a session cut off (session/interrupted.h).
    if (const auto recorder = m_record ? m_record->Recorder() : nullptr)
        Trace("record: " + RecordToJsonLine(recorder->Record(m_known)));
}

void SessionCore::ResultChanged(const UpgradeResult& result) {
    const bool moreFacts = result.modemSerial != m_known.modemSerial ||
                           result.versionBefore != m_known.versionBefore ||
                           result.hardware != m_known.hardware ||
                           result.pluginBefore != m_known.pluginBefore ||
                           result.files.size() != m_known.files.size();
    const bool signatureKnown = result.signedBy && result.signedBy != m_known.signedBy;
    m_known = result;
    if (signatureKnown)
        Trace(result.signedBy->empty()
                  ? "release not signed: no trusted keys are set, SHA256SUMS (when there) only "
                    "shows the files were not damaged"
                  : "release signed by the trusted key " + *result.signedBy);
    if (moreFacts || signatureKnown)
        TraceFacts();
    if (result.modemSerial)
        m_snapshot.modemSerial = *result.modemSerial;
    if (result.versionBefore)
        m_snapshot.versionBefore = ReleaseOf(*result.versionBefore);
    if (result.versionAfter)
        m_snapshot.versionAfter = ReleaseOf(*result.versionAfter);
    if (result.signedBy) {
        m_snapshot.signer = result.signedBy;
        if (result.files.size() == 3 && !result.files[1].sha256.empty())
            m_snapshot.imageSha256 = result.files[1].sha256;
    }
    Changed();
}

void SessionCore::ShowInfoBox(const std::string& text, std::function<void()> closed) {
    if (m_released)
        return;
    if (m_options.answer) {
        // A session that asks nothing shows nothing that waits: the text is told, the box
        // closed at once.
        m_face.ShowStatus(text);
        closed();
        return;
    }
    m_face.ShowInfoBox(text, std::move(closed));
}

void SessionCore::AskYesNo(const std::string& text, std::function<void(bool)> answer) {
    if (m_released)
        return;
    std::string advice;
    {
        const std::lock_guard lock(m_advice->mutex);
        advice = m_advice->text;
    }
    if (m_options.answer) {
        const bool yes = *m_options.answer && m_filesSent < kFilesOfAnUpgrade;
        const std::string why = !*m_options.answer ? "given beforehand"
                                : yes              ? "given beforehand"
                                                   : "the upgrade did not take";
        m_face.Answered(text, yes, why);
        // Nobody is asked, so nobody would read the advice the question carries: it goes
        // where the technician looks instead (the window's error line, the bench row, the
        // trace), a line each; the bench's row has one line for all of it.
        if (!advice.empty() && m_snapshot.advice.empty()) {
            const std::vector<std::string> lines = AdviceLines(advice);
            for (const std::string& line : lines)
                m_snapshot.advice += (m_snapshot.advice.empty() ? "" : "  ") + line;
            TraceAdvice(advice);
            Changed();
            for (const std::string& line : lines)
                m_face.ShowProblem(line);
        }
        answer(yes);
        return;
    }
    // The trace keeps what the technician was told before answering.
    TraceAdvice(advice);
    m_face.AskYesNo(text, ConfirmationDetail(advice), std::move(answer));
}

void SessionCore::SetTerminalActive(bool active) {
    if (!m_released)
        m_face.SetTerminalActive(active);
}

void SessionCore::EchoReceived(const std::string& bytes) {
    if (!m_released)
        m_face.EchoReceived(bytes);
}

void SessionCore::ClearTerminal() {
    if (!m_released)
        m_face.ClearTerminal();
}

void SessionCore::StartFileTransfer(const std::string& path, std::int64_t size,
                                    const std::string& sha256) {
    if (m_released)
        return;
    m_transferPath = path;
    m_protocol->SetFileMask(path);
    // The modem gets exactly the bytes that were checked, or a failed transfer.
    m_protocol->SetExpectedContent(size, sha256);
    // The sequence starts a file only after the previous one has finished, so a refusal
    // means the component is not ready: the sequence ends rather than wait for nothing.
    if (!m_protocol->StartTransmit()) {
        m_transferPath.clear();
        throw std::runtime_error("the transfer component is not ready for the next file");
    }
    m_transferSize = size;
    Trace("transfer of " + path + ", " + std::to_string(size) + " bytes");
    m_transferIndex = 0;
    for (std::size_t i = 0; i < m_known.files.size(); ++i)
        if (path.size() >= m_known.files[i].name.size() &&
            path.compare(path.size() - m_known.files[i].name.size(), std::string::npos,
                         m_known.files[i].name) == 0)
            m_transferIndex = i;
    m_rate.Reset();
    const auto slash = path.rfind('/');
    m_snapshot.file = slash == std::string::npos ? path : path.substr(slash + 1);
    m_snapshot.fileBytes = 0;
    m_snapshot.fileTotal = size;
    m_snapshot.bytesPerSecond = 0;
    m_snapshot.fileTimeLeft.reset();
    m_progressTimer.start();
    Changed();
    m_face.TransferStarted(path, size);
}

void SessionCore::UpdateCommandStates() {
    m_face.UpdateCommandStates();
}

void SessionCore::ShowUnhandledError(const std::string& text) {
    if (m_released)
        return;
    m_errorShown = text;
    m_face.ShowUnhandledError(text);
    End(text);
}

void SessionCore::ShowHistoryProblem(const std::string& text) {
    m_face.ShowProblem(text);
}

void SessionCore::SequenceFinished() {
    if (m_released)
        return;
    if (m_options.closeWhenFinished) {
        End(std::nullopt);
        return;
    }
    // The port stays open for the terminal; the outcome is final.
    m_result = Unplugged(m_sequencer->Sequencer().Result(), m_options.deviceGone);
    m_ended = true;
    SessionEnded();
}
