#pragma once

#include <signal.h>

namespace quarnel::signals {

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the registered
// temporary files, then end the process by the same signal.
void install_interrupt_cleanup();

// Registers a temporary file's path for removal on an interrupt; returns a slot
// (or -1 when none is free). Safe to call from the main thread only.
int register_temp_path(const char* path);
void unregister_temp_path(int slot);

// Holds SIGINT, SIGTERM and SIGHUP back on this thread for the guard's
// lifetime (errno is preserved across the restore).
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t m_previous;
};

} // namespace quarnel::signals
