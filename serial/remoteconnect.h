#pragma once
// Reaching a port server: the name look-up and the TCP connect of a remote port's link
// (serial/remotelink.h). Both run on the opener's thread, end by one deadline the caller
// gives (the remote port's 5 s) and end at once when `cancelFd` (an OpenCanceller's
// descriptor, -1 for none) becomes readable.
//
// getaddrinfo has no time-out of its own: it runs on a thread of its own, and when the
// deadline or a cancel comes first that thread is left to finish by itself (it holds
// nothing of the caller's). The connect tries the addresses in the order the look-up gave
// them. Each attempt has a fair share of the time left (what is left divided by the
// addresses not yet started); when its share passes without an answer the next address
// starts, and the earlier attempt stays in the race until the deadline, so a slow first
// address still wins if it answers first. An address that refuses or cannot be reached
// passes to the next at once.

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "serial/uniquefd.h"

struct SocketAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
};

struct LookupOutcome {
    enum class Status { Found, NotFound, NoAnswer, Cancelled, Failed };
    Status Result = Status::Failed;
    std::vector<SocketAddress> Addresses; // in getaddrinfo's order
    int Error = 0;                        // errno when Failed
};
LookupOutcome LookUpServer(const std::string& host, const std::string& port,
                           std::chrono::steady_clock::time_point deadline, int cancelFd);

struct ConnectOutcome {
    enum class Status { Connected, Refused, NoAnswer, Cancelled, Failed };
    Status Result = Status::Failed;
    UniqueFd Socket; // connected, non-blocking, close-on-exec
    int Error = 0;   // the last errno when Failed
};
// NoAnswer when an attempt was still waiting at the deadline; else Refused when an address
// refused; else Failed. No address at all is Failed with EADDRNOTAVAIL.
ConnectOutcome ConnectToAny(const std::vector<SocketAddress>& addresses,
                            std::chrono::steady_clock::time_point deadline, int cancelFd);
