#include "batch/terminalquestions.h"

#include <QSocketNotifier>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

#include "batch/reporter.h"

namespace {

bool IsYes(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    while (!text.empty() && text.front() == ' ')
        text.erase(0, 1);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text == "y" || text == "yes";
}

const char* const kBackground = "running in the background of its terminal; --yes answers Yes";

} // namespace

TerminalQuestions::TerminalQuestions(BatchReporter& reporter, int fd, QObject* parent)
    : QObject(parent), m_reporter(reporter), m_fd(fd), m_terminal(::isatty(fd) == 1) {
    if (m_terminal) {
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        m_notifier->setEnabled(false);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { ReadInput(); });
    }
}

TerminalQuestions::~TerminalQuestions() = default;

void TerminalQuestions::Ask(const std::string& port, const std::string& text,
                            std::function<void(bool)> answer) {
    if (!m_terminal || m_endOfInput) {
        m_reporter.Diagnostic(port + ": " + text +
                              " - No (no terminal to ask on; --yes answers Yes)");
        answer(false);
        return;
    }
    if (!InForeground()) {
        m_reporter.Diagnostic(port + ": " + text + " - No (" + kBackground + ")");
        answer(false);
        return;
    }
    m_queue.push_back({port, text, std::move(answer)});
    if (!m_showing)
        ShowNext();
}

void TerminalQuestions::Forget(const std::string& port) {
    const bool current = m_showing && !m_queue.empty() && m_queue.front().port == port;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->port == port && !(current && it == m_queue.begin()))
            it = m_queue.erase(it);
        else
            ++it;
    }
    if (current) {
        m_reporter.ClosePrompt(false);
        m_reporter.Diagnostic(port + " has ended; its question is dropped");
        m_queue.pop_front();
        m_showing = false;
        ShowNext();
    }
}

void TerminalQuestions::ShowNext() {
    if (m_queue.empty()) {
        m_showing = false;
        if (m_notifier)
            m_notifier->setEnabled(false);
        return;
    }
    if (!InForeground()) {
        AnswerAllInBackground();
        return;
    }
    m_showing = true;
    m_line.clear();
    // What was typed before the question was shown answers nothing.
    ::tcflush(m_fd, TCIFLUSH);
    m_reporter.OpenPrompt(m_queue.front().port + ": " + m_queue.front().text + " (y/N) ");
    m_notifier->setEnabled(true);
}

void TerminalQuestions::ReadInput() {
    if (!InForeground()) {
        // Sent to the background with a question open: reading now would stop the process.
        m_reporter.ClosePrompt(false);
        AnswerAllInBackground();
        return;
    }
    char buffer[256];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // End of input: nobody is left to answer this question or any later one.
        m_endOfInput = true;
        m_notifier->setEnabled(false);
        m_reporter.ClosePrompt(false);
        while (!m_queue.empty()) {
            auto answer = std::move(m_queue.front().answer);
            m_queue.pop_front();
            answer(false);
        }
        m_showing = false;
        return;
    }
    m_line.append(buffer, static_cast<std::size_t>(n));
    const auto end = m_line.find('\n');
    if (end != std::string::npos)
        AnswerCurrent(IsYes(m_line.substr(0, end)));
}

bool TerminalQuestions::InForeground() const {
    // A process outside the terminal's foreground group that reads it, or flushes its input,
    // is stopped (SIGTTIN, SIGTTOU) together with every upload it runs. A terminal that is not
    // this process's controlling one (tcgetpgrp fails) stops nobody.
    const pid_t foreground = ::tcgetpgrp(m_fd);
    return foreground < 0 || foreground == ::getpgrp();
}

void TerminalQuestions::AnswerAllInBackground() {
    if (m_notifier)
        m_notifier->setEnabled(false);
    m_showing = false;
    while (!m_queue.empty()) {
        Question question = std::move(m_queue.front());
        m_queue.pop_front();
        m_reporter.Diagnostic(question.port + ": " + question.text + " - No (" + kBackground + ")");
        question.answer(false);
    }
}

void TerminalQuestions::AnswerCurrent(bool yes) {
    if (m_queue.empty())
        return;
    auto answer = std::move(m_queue.front().answer);
    m_queue.pop_front();
    m_showing = false;
    m_reporter.ClosePrompt(true);
    answer(yes);
    ShowNext();
}
