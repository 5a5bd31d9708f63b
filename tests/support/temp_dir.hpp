#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::test {

// A fresh directory under the system's temporary folder, removed with its
// contents when the guard goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Whole-file helpers for fixtures.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// The names in a directory (sorted), for "nothing else was left behind" checks.
std::vector<std::string> list_dir(const std::filesystem::path& path);

// Every name below a directory, relative to it and sorted, for "nothing else
// changed" checks that reach into subfolders.
std::vector<std::string> tree_of(const std::filesystem::path& root);

} // namespace quarnel::test
