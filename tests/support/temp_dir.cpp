/*
 * Provides a scratch directory for tests. TempDir creates a uniquely named folder with mkdtemp,
 * and its destructor deletes the whole tree after giving the owner full access to every directory,
 * so remove_all can empty them. The helpers write and read whole files in binary mode and list
 * names sorted, giving stable comparisons.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quarnel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the Xs in place, so the string's buffer must be writable.
    std::string pattern = (fs::temp_directory_path() / "quarnel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it =
             fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinked directories are skipped, so targets outside the tree keep their permissions.
        // Every error is ignored, and the destructor never throws.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // The iterator covers only entries below the root, so the root is opened separately.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

void write_file(const fs::path& path, std::string_view content) {
    // trunc discards any old content. A failed open or write shows up only in the stream state
    // checked next.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> list_dir(const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no defined order, so sorting makes the lists comparable.
    std::ranges::sort(names);
    return names;
}

std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Names are relative to the root, for example "a/b" for a file inside "a".
        names.push_back(fs::relative(entry.path(), root).string());
    }
    std::ranges::sort(names);
    return names;
}

} // namespace quarnel::test
