#include "station/sessionoutputs.h"

#include "session/endprogram.h"
#include "session/problemsink.h"
#include "session/takenup.h"
#include "session/tracelistener.h"
#include "session/upgraderecorder.h"

std::shared_ptr<SessionOutputs> SessionOutputs::Make(OutputSettings settings,
                                                     std::shared_ptr<ProblemSink> problems,
                                                     std::unique_ptr<JournalSink> journal) {
    auto station = StationOutputs::Make(settings.station, problems, std::move(journal));
    auto outputs = std::shared_ptr<SessionOutputs>(
        new SessionOutputs(std::move(settings), std::move(problems), std::move(station)));
    return outputs;
}

std::shared_ptr<SessionOutputs> SessionOutputs::Own(const std::string& settingsFile,
                                                    std::shared_ptr<ProblemSink> problems) {
    return Make({settingsFile, "", "", {}}, std::move(problems));
}

SessionOutputs::SessionOutputs(OutputSettings settings, std::shared_ptr<ProblemSink> problems,
                               std::shared_ptr<StationOutputs> station)
    : m_settings(std::move(settings)), m_problems(std::move(problems)),
      m_station(std::move(station)) {}

void SessionOutputs::Attach(const std::shared_ptr<SessionEvents>& events,
                            const std::string& port) const {
    events->Attach(std::make_shared<TraceListener>());
    events->Attach(std::make_shared<RecordListener>(events));
    events->Attach(std::make_shared<ProgramListener>(events, m_settings.settingsFile,
                                                     m_settings.endProgram, m_settings.startProgram,
                                                     ProblemTeller(port, m_problems)));
    events->Attach(m_station->JournalListener());
    events->Attach(m_station->FiguresListener());
}

SessionWiring SessionOutputs::Wiring() const {
    // The sessions keep the outputs as long as the last of them may attach one more.
    return [self = shared_from_this()](const std::shared_ptr<SessionEvents>& events,
                                  const std::string& port) { self->Attach(events, port); };
}

void SessionOutputs::LineStopped(const std::string& reason) const {
    m_station->BenchEvent(JournalEvent::LineStopped, "The line stopped itself: " + reason,
                          {{JournalField::Reason, reason}});
    m_station->SetLineStopped(true);
    RunLineProgram("stop", reason, "", "");
}

void SessionOutputs::SlotHeld(const std::string& slot, const std::string& port,
                              const std::string& reason) const {
    m_station->BenchEvent(
        JournalEvent::SlotHeld, reason,
        {{JournalField::Reason, reason}, {JournalField::Slot, slot}, {JournalField::Port, port}});
    RunLineProgram("hold", reason, slot, port);
}

void SessionOutputs::LineResumed(const std::string& how) const {
    m_station->BenchEvent(JournalEvent::LineResumed, "The line goes again: " + how,
                          {{JournalField::Reason, how}});
    m_station->SetLineStopped(false);
    RunLineProgram("resume", how, "", "");
}

void SessionOutputs::RunLineProgram(const std::string& event, const std::string& reason,
                                    const std::string& slot, const std::string& port) const {
    EndProgramRun run;
    run.program = m_settings.startProgram.empty()
                      ? SettingsPathOf(m_settings.settingsFile, "ONSTART")
                      : m_settings.startProgram;
    run.event = event;
    run.reason = reason;
    run.record.port = port;
    if (!slot.empty())
        run.record.slot = slot;
    run.failed = ProblemTeller(slot.empty() ? "station" : slot, m_problems);
    RunEndProgram(std::move(run));
}

void SessionOutputs::TellTakenUp(const std::vector<InterruptedSession>& sessions) const {
    for (const InterruptedSession& session : sessions) {
        auto events = std::make_shared<SessionEvents>();
        Attach(events, session.record.port);
        events->Ended(SnapshotOfTakenUp(session.record));
        events->HandedBack(session.record);
    }
}
