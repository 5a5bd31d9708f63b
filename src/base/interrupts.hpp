#pragma once

#include <signal.h>

#include "base/error.hpp"

namespace quarnel::interrupts {

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the registered
// temporary files, then end the process by the same signal.
void install_interrupt_cleanup();

// A registration made by register_temp_path; an empty one stands for none.
class TempPathEntry {
public:
    TempPathEntry() = default;

private:
    friend Result<TempPathEntry> register_temp_path(const char* path);
    friend void unregister_temp_path(TempPathEntry entry);
    explicit TempPathEntry(void* entry) : m_entry(entry) {}
    void* m_entry = nullptr;
};

// Registers a temporary file's path for removal on an interrupt, from any
// thread; there is no limit but memory on how many are registered at once.
// Error: "path is too long to be removed on an interrupt".
Result<TempPathEntry> register_temp_path(const char* path);
// Ends a registration (an empty one is ignored); its room is reused.
void unregister_temp_path(TempPathEntry entry);

// Holds SIGINT, SIGTERM and SIGHUP back on this thread for the guard's
// lifetime (errno is preserved across the restore), and holds back the
// cleanup of a handler running on another thread until the guard ends: wrap
// the creation and registration of a temporary file in one, so that no
// thread's file escapes the cleanup. Once a handler has begun, a new guard
// never returns (the process is ending). Keep the section short.
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t m_previous;
};

} // namespace quarnel::interrupts
