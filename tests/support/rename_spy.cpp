#include "support/rename_spy.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quarnel::test {
namespace {

std::mutex g_mutex;
bool g_recording = false;
std::vector<ObservedRename> g_renames;

using RenameFunction = int (*)(const char*, const char*);

RenameFunction real_rename() {
    static const auto function = reinterpret_cast<RenameFunction>(::dlsym(RTLD_NEXT, "rename"));
    return function;
}

} // namespace

RenameSpy::RenameSpy() {
    if (real_rename() == nullptr) {
        throw std::runtime_error("the C library's rename() was not found");
    }
    const std::lock_guard lock(g_mutex);
    if (g_recording) {
        throw std::logic_error("one RenameSpy at a time");
    }
    g_renames.clear();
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
            ObservedRename seen{.from = from, .to = to};
            struct stat info {};
            if (::lstat(from, &info) == 0) {
                seen.source_found = true;
                seen.mode = info.st_mode & 07777;
            }
            g_renames.push_back(std::move(seen));
        }
    }
    return forward(from, to);
}
