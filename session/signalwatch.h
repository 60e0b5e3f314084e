#pragma once
// SignalWatch: SIGINT, SIGTERM and SIGHUP as events of the event loop, for every face of a
// session: the desktop and batch mode both end their sessions by them.
//
// BlockTerminationSignals() blocks the three signals in the calling thread and ignores
// SIGPIPE (a reader that went away makes a write fail with EPIPE instead of ending the
// program in the middle of an upload); call it first thing in the main thread, before any
// other thread exists, so that every thread inherits the mask and no signal handler runs
// anywhere. A SignalWatch then reads them from a signalfd through a QSocketNotifier and
// reports each as received(signal) on its thread.

#include <QObject>
#include <string>

class QSocketNotifier;

void BlockTerminationSignals();

// "SIGINT", "SIGTERM", "SIGHUP", else "signal N": how a stop names its cause.
std::string SignalName(int signal);

class SignalWatch : public QObject {
    Q_OBJECT
public:
    explicit SignalWatch(QObject* parent = nullptr);
    ~SignalWatch() override;

signals:
    void received(int signal);

private:
    void Read();
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
};
