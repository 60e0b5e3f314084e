#include "session/sessionevents.h"

void SessionEvents::Attach(std::shared_ptr<SessionListener> listener) {
    if (listener)
        m_listeners.push_back(std::move(listener));
}

void SessionEvents::Started(SessionStart& start) {
    for (const auto& listener : m_listeners)
        listener->Started(start);
}

void SessionEvents::State(const std::string& text) {
    for (const auto& listener : m_listeners)
        listener->State(text);
}

void SessionEvents::Exchange(std::string_view command, const std::string& reply, bool expected) {
    for (const auto& listener : m_listeners)
        listener->Exchange(command, reply, expected);
}

void SessionEvents::Block(const std::string& line) {
    for (const auto& listener : m_listeners)
        listener->Block(line);
}

void SessionEvents::Note(const std::string& line) {
    for (const auto& listener : m_listeners)
        listener->Note(line);
}

void SessionEvents::Outcome(const UpgradeResult& result) {
    for (const auto& listener : m_listeners)
        listener->Outcome(result);
}

void SessionEvents::Ended(const SessionSnapshot& last) {
    for (const auto& listener : m_listeners)
        listener->Ended(last);
}

void SessionEvents::RecordDue(const UpgradeResult& result, RecordWrite write) {
    for (const auto& listener : m_listeners)
        listener->RecordDue(result, write);
}

void SessionEvents::Recorded(const UpgradeRecord& record, RecordFate fate,
                             const std::string& problem, RecordWrite write) {
    for (const auto& listener : m_listeners)
        listener->Recorded(record, fate, problem, write);
}

void SessionEvents::HandedBack(const UpgradeRecord& record) {
    for (const auto& listener : m_listeners)
        listener->HandedBack(record);
}

void SessionEvents::ProgramRan(const std::string& what, const std::string& result,
                               const std::string& output) {
    for (const auto& listener : m_listeners)
        listener->ProgramRan(what, result, output);
}
