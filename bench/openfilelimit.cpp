#include "bench/openfilelimit.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "serial/uniquefd.h"

rlim_t WantedOpenFileLimit(rlim_t soft, rlim_t hard) {
    const rlim_t wanted =
        hard == RLIM_INFINITY ? kOpenFileCeiling : std::min(hard, kOpenFileCeiling);
    if (soft == RLIM_INFINITY)
        return soft;
    return std::max(soft, wanted);
}

rlim_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t wanted = WantedOpenFileLimit(limit.rlim_cur, limit.rlim_max);
    if (wanted == limit.rlim_cur)
        return limit.rlim_cur;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? wanted : before;
}

void ReserveDescriptorTable(rlim_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        count = std::min(count, limit.rlim_cur);
    if (count == 0)
        return;
    // The lowest free descriptor at or above count - 1 is count - 1 itself in a bench that
    // holds fewer: the table grows to hold it, and keeps that size once it is closed again.
    const UniqueFd any(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!any.valid())
        return;
    const UniqueFd last(::fcntl(any.get(), F_DUPFD_CLOEXEC, static_cast<int>(count - 1)));
}

rlim_t MakeRoomForDescriptors() {
    const rlim_t limit = RaiseOpenFileLimit();
    ReserveDescriptorTable(kReservedDescriptors);
    return limit;
}
