#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarnel::test {

// What a file looked like at the instant it was renamed.
struct ObservedRename {
    std::string from;
    std::string to;
    bool source_found = false; // lstat of `from` succeeded just before the rename
    mode_t mode = 0;           // its permission bits then
    off_t size = 0;            // and its size
};

// Records every rename(2) made through the C library's rename() by this
// process while the guard lives, and every fsync(2), in one ordered list of
// calls. The test executable defines rename() and fsync() itself and forwards
// to the real ones, so calls from the statically linked core land here;
// outside a guard the wrappers only forward.
class RenameSpy {
public:
    RenameSpy();
    ~RenameSpy();
    RenameSpy(const RenameSpy&) = delete;
    RenameSpy& operator=(const RenameSpy&) = delete;

    std::vector<ObservedRename> renames() const;
    // "rename FROM TO" and "fsync PATH" (the path the descriptor had), in order.
    std::vector<std::string> calls() const;
};

} // namespace quarnel::test
