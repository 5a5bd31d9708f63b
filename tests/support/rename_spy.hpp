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
};

// Records every rename(2) made through the C library's rename() by this
// process while the guard lives. The test executable defines rename() itself
// and forwards to the real one, so calls from the statically linked core land
// here; outside a guard the wrapper only forwards.
class RenameSpy {
public:
    RenameSpy();
    ~RenameSpy();
    RenameSpy(const RenameSpy&) = delete;
    RenameSpy& operator=(const RenameSpy&) = delete;

    std::vector<ObservedRename> renames() const;
};

} // namespace quarnel::test
