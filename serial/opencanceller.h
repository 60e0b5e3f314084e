#pragma once
// OpenCanceller: ends the open of a port that is in progress on another thread.
//
// Principles of operation. The session opens its port on a thread of its own and keeps a
// canceller beside it (TScComPort::SetOpenCanceller). Cancel() may come from any thread,
// any number of times, a signal handler included: it sets an atomic flag and writes once to
// an eventfd, and never blocks. The opener checks Cancelled() before it starts and, while
// it waits for a peer (the name look-up, the connect, the telnet negotiation of a remote
// port, serial/remotedevice.h), polls Fd() beside what it waits for, so such an open ends
// within one wake-up of its poll() after Cancel(). A cancelled canceller stays cancelled:
// every later open given it fails at once.

#include <atomic>
#include <string>

#include "serial/uniquefd.h"

class OpenCanceller {
public:
    // Throws EMemory (-2006), as the dispatcher does, when no eventfd can be had.
    OpenCanceller();

    void Cancel();
    bool Cancelled() const { return m_cancelled.load(); }
    // Readable once cancelled; never read from, so it stays readable.
    int Fd() const { return m_fd.get(); }

private:
    std::atomic<bool> m_cancelled{false};
    UniqueFd m_fd;
};

// The code of the open error a cancel gives: SystemErrorCode(ECANCELED).
int OpenCancelledCode();
// Throws EOpenComm(OpenCancelledCode()) saying that the open of `name` was cancelled.
[[noreturn]] void ThrowOpenCancelled(const std::string& name);
