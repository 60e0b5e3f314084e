#pragma once
// TerminalQuestions: a batch run's confirmations, asked on the terminal (y/N) one device
// at a time. A question asked while another is open waits its turn, so two never
// interleave. Standard input is read through a QSocketNotifier, so the event loop (and
// every other device's upload) runs on while the technician thinks. Without a terminal on
// standard input nobody can answer: every question is answered No at once. The same holds
// while the process is not in its terminal's foreground process group (started with &, or
// sent there with Ctrl-Z and bg): reading the terminal would stop the whole process.
// Used on the run's thread only.

#include <QObject>
#include <deque>
#include <functional>
#include <string>

class BatchReporter;
class QSocketNotifier;

class TerminalQuestions : public QObject {
    Q_OBJECT
public:
    explicit TerminalQuestions(BatchReporter& reporter, int fd = 0, QObject* parent = nullptr);
    ~TerminalQuestions() override;

    // Asks `text` about the device on `port`; `answer` gets true only for y or yes.
    void Ask(const std::string& port, const std::string& text, std::function<void(bool)> answer);
    // Drops the questions about `port` unanswered (its device has ended).
    void Forget(const std::string& port);

private:
    struct Question {
        std::string port;
        std::string text;
        std::function<void(bool)> answer;
    };
    void ShowNext();
    void ReadInput();
    void AnswerCurrent(bool yes);
    bool InForeground() const;
    // Answers the open question and every waiting one No, as without a terminal.
    void AnswerAllInBackground();

    BatchReporter& m_reporter;
    int m_fd;
    bool m_terminal;
    bool m_endOfInput = false;
    bool m_showing = false;
    std::deque<Question> m_queue; // the front is on the terminal while m_showing
    std::string m_line;
    QSocketNotifier* m_notifier = nullptr;
};
