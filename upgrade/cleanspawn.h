#pragma once
// The attributes every program we start is started with (posix_spawn): a process group of its
// own, so a stop reaches whatever it starts and a Ctrl-C on our terminal does not reach it;
// no signal blocked and every signal at the system's default, as a program started from a
// shell has them (exec keeps an ignored signal ignored, and we ignore SIGPIPE).

#include <csignal>
#include <spawn.h>

class CleanSpawnAttributes {
public:
    CleanSpawnAttributes() {
        posix_spawnattr_init(&m_attributes);
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&m_attributes, 0);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&m_attributes, &none);
        posix_spawnattr_setsigdefault(&m_attributes, &all);
    }
    ~CleanSpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
    CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;

    const posix_spawnattr_t* Get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};
