#include "signals.hpp"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace quarnel::signals {

namespace {

// Slots are filled by the main thread and read by the handler, which may run
// on any thread: the state word is the only thing both touch concurrently.
enum SlotState : int { k_free = 0, k_filling = 1, k_active = 2 };

struct Slot {
    std::atomic<int> state{k_free};
    char path[PATH_MAX];
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free state word");

std::array<Slot, 16> g_slots;

constexpr std::array<int, 3> k_interrupts = {SIGINT, SIGTERM, SIGHUP};

void remove_temp_files_and_reraise(int signal_number) {
    for (Slot& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) == k_active) {
            ::unlink(slot.path);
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

int register_temp_path(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) {
        return -1;
    }
    for (std::size_t index = 0; index < g_slots.size(); ++index) {
        Slot& slot = g_slots[index];
        int expected = k_free;
        if (slot.state.compare_exchange_strong(expected, k_filling, std::memory_order_acq_rel)) {
            std::memcpy(slot.path, path, length + 1);
            slot.state.store(k_active, std::memory_order_release);
            return static_cast<int>(index);
        }
    }
    return -1;
}

void unregister_temp_path(int slot) {
    if (slot >= 0 && static_cast<std::size_t>(slot) < g_slots.size()) {
        g_slots[static_cast<std::size_t>(slot)].state.store(k_free, std::memory_order_release);
    }
}

InterruptsBlocked::InterruptsBlocked() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signal_number : k_interrupts) {
        sigaddset(&interrupts, signal_number);
    }
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &m_previous);
}

InterruptsBlocked::~InterruptsBlocked() {
    const int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    errno = saved;
}

} // namespace quarnel::signals
