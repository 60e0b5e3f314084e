/*
 * Makes a cancel happen once per canceller: the first Cancel() sets the flag and writes to a
 * non-blocking eventfd, so Fd() turns readable for every poller.
 */
#include "serial/opencanceller.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

#include "errors/commerrors.h"

OpenCanceller::OpenCanceller() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!m_fd.valid())
        ThrowCommException(-2006, MessageNumberToString(-2006));
}

void OpenCanceller::Cancel() {
    // exchange returns the earlier value, so a repeated or concurrent Cancel() returns here
    // without a second write.
    if (m_cancelled.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_fd.get(), &one, sizeof one);
}

int OpenCancelledCode() {
    return SystemErrorCode(ECANCELED);
}

void ThrowOpenCancelled(const std::string& name) {
    throw EOpenComm(OpenCancelledCode(), "The open of " + name + " was cancelled");
}
