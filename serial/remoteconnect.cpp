/*
 * Runs the blocking name look-up on a detached thread and the non-blocking connects on the
 * caller's thread. The look-up thread writes its result into a shared LookupState under its mutex
 * and then signals the state's eventfd. The caller polls that eventfd together with `cancelFd`, so
 * the deadline and a cancel can end the wait while getaddrinfo still runs. ConnectToAny keeps a
 * list of pending sockets and polls them all with `cancelFd`. It starts a new address whenever the
 * current one's share of the time runs out, or at once when an attempt fails.
 */
#include "serial/remoteconnect.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `until` for poll(), rounded up so a wait never ends early; 0 once passed.
int millisecondsUntil(Clock::time_point until) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounds up, so 0.2 ms left waits 1 ms rather than 0 and poll does not spin.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool readable(int fd) {
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

struct LookupState {
    std::mutex Mutex;
    int Status = 0;
    std::vector<SocketAddress> Addresses;
    // Stays invalid if eventfd fails. LookUpServer then returns at once with the default Failed
    // status and errno.
    UniqueFd Done{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

} // namespace

LookupOutcome LookUpServer(const std::string& host, const std::string& port,
                           Clock::time_point deadline, int cancelFd) {
    LookupOutcome outcome;
    if (readable(cancelFd)) {
        outcome.Result = LookupOutcome::Status::Cancelled;
        return outcome;
    }
    // The state is shared with the detached thread, so it outlives this call when the wait gives
    // up first.
    auto state = std::make_shared<LookupState>();
    if (!state->Done.valid()) {
        outcome.Error = errno;
        return outcome;
    }
    // Host and port are copied into the thread, so it touches nothing of the caller's after a
    // cancel or time-out.
    std::thread([state, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        std::vector<SocketAddress> addresses;
        for (const addrinfo* a = status == 0 ? list : nullptr; a; a = a->ai_next) {
            SocketAddress address;
            // Clamped to the storage size so the memcpy cannot write past it.
            address.Length = std::min<socklen_t>(a->ai_addrlen, sizeof address.Storage);
            std::memcpy(&address.Storage, a->ai_addr, address.Length);
            addresses.push_back(address);
        }
        if (list)
            ::freeaddrinfo(list);
        // Status and addresses are stored before the eventfd is written, so once Done is readable
        // the reader finds them complete.
        std::lock_guard lock(state->Mutex);
        state->Status = status;
        state->Addresses = std::move(addresses);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(state->Done.get(), &one, sizeof one);
    }).detach();

    for (;;) {
        // poll ignores a negative descriptor, so with no canceller (-1) only the eventfd and the
        // time-out can end the wait.
        pollfd fds[2] = {{state->Done.get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (fds[1].revents & POLLIN) {
            outcome.Result = LookupOutcome::Status::Cancelled;
            return outcome;
        }
        if (fds[0].revents & POLLIN)
            break;
        // Requires the deadline to have really passed, so a zero return before it loops back and
        // waits again.
        if (ready == 0 && Clock::now() >= deadline) {
            outcome.Result = LookupOutcome::Status::NoAnswer;
            return outcome;
        }
    }
    std::lock_guard lock(state->Mutex);
    // Any getaddrinfo error, and also a success with no addresses, is reported as NotFound.
    if (state->Status != 0 || state->Addresses.empty()) {
        outcome.Result = LookupOutcome::Status::NotFound;
        return outcome;
    }
    outcome.Result = LookupOutcome::Status::Found;
    outcome.Addresses = std::move(state->Addresses);
    return outcome;
}

ConnectOutcome ConnectToAny(const std::vector<SocketAddress>& addresses, Clock::time_point deadline,
                            int cancelFd) {
    ConnectOutcome outcome;
    std::vector<UniqueFd> pending; // attempts still waiting for an answer
    std::size_t next = 0;          // the next address to start
    Clock::time_point nextStart = Clock::now();
    bool refused = false;
    int lastError = EADDRNOTAVAIL;
    const auto failed = [&](int error) {
        lastError = error;
        refused = refused || error == ECONNREFUSED;
        // Failed sockets are dropped by the caller of this lambda and are never added to
        // `pending`.
        nextStart = Clock::now(); // the next address need not wait for this one's share
    };

    for (;;) {
        if (readable(cancelFd)) {
            outcome.Result = ConnectOutcome::Status::Cancelled;
            return outcome;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        // Starts addresses until one is pending. It starts more only when the running attempt's
        // share has passed, and an address that fails at once moves straight to the next.
        while (next < addresses.size() && (pending.empty() || now >= nextStart)) {
            const SocketAddress& address = addresses[next++];
            UniqueFd fd(
                ::socket(address.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!fd.valid()) {
                failed(errno);
                continue;
            }
            // A non-blocking connect normally answers EINPROGRESS. An immediate success, for
            // example to a local address, returns right away.
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.Storage),
                          address.Length) == 0) {
                outcome.Result = ConnectOutcome::Status::Connected;
                outcome.Socket = std::move(fd);
                return outcome;
            }
            if (errno != EINPROGRESS) {
                failed(errno);
                continue;
            }
            pending.push_back(std::move(fd));
            const auto left = deadline - now;
            // Share = time left / addresses not yet started, counting this one. With 5 s left and
            // 3 addresses, starting the first gives 5 s / 3 ≈ 1.67 s before the second starts.
            nextStart = now + left / static_cast<long>(addresses.size() - next + 1);
        }
        // When all addresses are spent and none is pending, every attempt failed before the
        // deadline.
        if (pending.empty() && next >= addresses.size())
            break;

        std::vector<pollfd> fds;
        fds.push_back({cancelFd, POLLIN, 0});
        for (const UniqueFd& fd : pending)
            fds.push_back({fd.get(), POLLOUT, 0});
        const Clock::time_point wakeAt =
            next < addresses.size() ? std::min(nextStart, deadline) : deadline;
        const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(wakeAt));
        // The loop top re-checks cancel and the deadline and starts the next address whose share
        // has passed.
        if (ready <= 0)
            continue; // a share or the deadline passed, or a signal
        if (fds[0].revents & POLLIN) {
            outcome.Result = ConnectOutcome::Status::Cancelled;
            return outcome;
        }
        // Walks backwards so that erasing pending[i-1] leaves the lower indices still matching
        // their pollfd entries. `pending` is never empty here, so fds has at least two entries.
        for (std::size_t i = fds.size() - 1; i >= 1; --i) {
            if (fds[i].revents == 0)
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            // SO_ERROR holds the connect's outcome once the socket reports writable or an error.
            if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error == 0) {
                outcome.Result = ConnectOutcome::Status::Connected;
                outcome.Socket = std::move(pending[i - 1]);
                return outcome;
            }
            failed(error);
            pending.erase(pending.begin() + static_cast<long>(i - 1));
        }
    }
    // An attempt still running, or an address never started, means the deadline came first.
    if (!pending.empty() || next < addresses.size())
        outcome.Result = ConnectOutcome::Status::NoAnswer;
    else if (refused)
        outcome.Result = ConnectOutcome::Status::Refused;
    else
        outcome.Result = ConnectOutcome::Status::Failed;
    outcome.Error = lastError;
    return outcome;
}
