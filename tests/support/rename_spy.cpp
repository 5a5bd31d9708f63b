/*
 * Replaces rename() and fsync() for the test executable. Each wrapper finds the next definition
 * with dlsym(RTLD_NEXT) and, while recording is on, logs the call under one mutex before
 * forwarding it. A RenameSpy clears the shared lists and turns recording on in its constructor,
 * turns it off in its destructor, and returns copies of the lists from its getters. Only one spy
 * can exist at a time.
 */
#include "support/rename_spy.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quarnel::test {
namespace {

// These are shared by the wrappers and the spy, and are read or written only while g_mutex is
// held.
std::mutex g_mutex;
bool g_recording = false;
std::vector<ObservedRename> g_renames;
std::vector<std::string> g_calls;

using RenameFunction = int (*)(const char*, const char*);
using FsyncFunction = int (*)(int);

FsyncFunction real_fsync() {
    // The function-local static makes the lookup run once, with thread-safe initialisation.
    // RTLD_NEXT skips this object's own definition.
    static const auto function = reinterpret_cast<FsyncFunction>(::dlsym(RTLD_NEXT, "fsync"));
    return function;
}

RenameFunction real_rename() {
    static const auto function = reinterpret_cast<RenameFunction>(::dlsym(RTLD_NEXT, "rename"));
    return function;
}

} // namespace

// A second live spy throws logic_error and leaves the first one's lists untouched.
RenameSpy::RenameSpy() {
    if (real_rename() == nullptr) {
        throw std::runtime_error("the C library's rename() was not found");
    }
    const std::lock_guard lock(g_mutex);
    if (g_recording) {
        throw std::logic_error("one RenameSpy at a time");
    }
    g_renames.clear();
    g_calls.clear();
    g_recording = true;
}

RenameSpy::~RenameSpy() {
    const std::lock_guard lock(g_mutex);
    g_recording = false;
}

std::vector<ObservedRename> RenameSpy::renames() const {
    const std::lock_guard lock(g_mutex);
    return g_renames;
}

std::vector<std::string> RenameSpy::calls() const {
    const std::lock_guard lock(g_mutex);
    return g_calls;
}

} // namespace quarnel::test

// The C library declares rename() noexcept in C++; the definition must agree.
extern "C" int rename(const char* from, const char* to) noexcept {
    using namespace quarnel::test;
    const RenameFunction forward = real_rename();
    if (forward == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    {
        const std::lock_guard lock(g_mutex);
        if (g_recording) {
            // lstat runs before forwarding, so the record shows the source as it was just before
            // the rename. Masking with 07777 drops the file type bits. If lstat fails,
            // source_found stays false and mode and size stay 0.
            ObservedRename seen{.from = from, .to = to};
            struct stat info {};
            if (::lstat(from, &info) == 0) {
                seen.source_found = true;
                seen.mode = info.st_mode & 07777;
                seen.size = info.st_size;
            }
            g_calls.push_back(std::string("rename ") + from + " " + to);
            g_renames.push_back(std::move(seen));
        }
    }
    // The real rename runs after the lock is released, so a slow rename does not hold up recording
    // in other threads.
    return forward(from, to);
}

extern "C" int fsync(int fd) {
    using namespace quarnel::test;
    const FsyncFunction forward = real_fsync();
    if (forward == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    {
        const std::lock_guard lock(g_mutex);
        if (g_recording) {
            std::array<char, 4096> target{};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            // readlink adds no terminator, so its length is used. On failure (-1) the entry is
            // "fsync " followed by an empty path.
            const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
            g_calls.push_back("fsync " +
                              std::string(target.data(), length > 0 ? static_cast<std::size_t>(length) : 0));
        }
    }
    return forward(fd);
}
