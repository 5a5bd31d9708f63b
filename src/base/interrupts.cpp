#include "base/interrupts.hpp"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

namespace quarnel::interrupts {

namespace {

// Entries are added by any thread and read by the handler, which may run on
// any thread at any moment. The list only ever grows (an entry is reused once
// it is free, never freed), so the handler can walk it without a lock; an
// entry's state word is the only thing both sides touch concurrently.
enum EntryState : int { k_free = 0, k_filling = 1, k_active = 2 };

struct Entry {
    std::atomic<int> state{k_filling};
    Entry* next = nullptr;
    char path[PATH_MAX];
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free state word");
static_assert(std::atomic<Entry*>::is_always_lock_free, "the handler needs a lock-free list head");

std::atomic<Entry*> g_entries{nullptr};

// The handler runs on one thread while others may be creating temporary
// files. A thread inside an InterruptsBlocked section (create a file, then
// register it) counts itself here; the handler first announces that the
// process is ending, then waits for those sections to close before it walks
// the list, so no file is created after the walk and left behind. A section
// that opens after the announcement never creates its file.
std::atomic<int> g_sections{0};
std::atomic<bool> g_ending{false};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free section count");
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

constexpr std::array<int, 3> k_interrupts = {SIGINT, SIGTERM, SIGHUP};

void remove_temp_files_and_reraise(int signal_number) {
    g_ending.store(true);
    // Bounded: a section is a file creation and a registration, but a thread
    // stopped by a debugger must not keep the process from ending.
    for (int waited = 0; g_sections.load() > 0 && waited < 2000; ++waited) {
        const timespec pause{0, 500'000};
        ::nanosleep(&pause, nullptr);
    }
    for (Entry* entry = g_entries.load(std::memory_order_acquire); entry != nullptr; entry = entry->next) {
        if (entry->state.load(std::memory_order_acquire) == k_active) {
            ::unlink(entry->path);
        }
    }
    // End the process by the same signal, so the parent sees what happened.
    // The signal stays blocked until the handler returns, then kills us.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

} // namespace

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_temp_files_and_reraise;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : k_interrupts) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (const int signal_number : k_interrupts) {
        struct sigaction previous {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal_number, &action, nullptr);
    }
}

Result<TempPathEntry> register_temp_path(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) {
        return fail("path is too long to be removed on an interrupt");
    }
    Entry* entry = nullptr;
    for (Entry* candidate = g_entries.load(std::memory_order_acquire); candidate != nullptr;
         candidate = candidate->next) {
        int expected = k_free;
        if (candidate->state.compare_exchange_strong(expected, k_filling, std::memory_order_acq_rel)) {
            entry = candidate;
            break;
        }
    }
    if (entry == nullptr) {
        // Born in the filling state, so the handler passes over it until the path is complete.
        entry = new Entry;
        entry->next = g_entries.load(std::memory_order_relaxed);
        while (!g_entries.compare_exchange_weak(entry->next, entry, std::memory_order_acq_rel)) {
        }
    }
    std::memcpy(entry->path, path, length + 1);
    entry->state.store(k_active, std::memory_order_release);
    return TempPathEntry(entry);
}

void unregister_temp_path(TempPathEntry entry) {
    if (entry.m_entry != nullptr) {
        static_cast<Entry*>(entry.m_entry)->state.store(k_free, std::memory_order_release);
    }
}

InterruptsBlocked::InterruptsBlocked() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signal_number : k_interrupts) {
        sigaddset(&interrupts, signal_number);
    }
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &m_previous);
    g_sections.fetch_add(1);
    if (g_ending.load()) {
        // Another thread's handler is removing the files and ending the
        // process: wait for the end rather than create a file it would miss.
        g_sections.fetch_sub(1);
        for (;;) {
            ::pause();
        }
    }
}

InterruptsBlocked::~InterruptsBlocked() {
    const int saved = errno;
    g_sections.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    errno = saved;
}

} // namespace quarnel::interrupts
