#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarnel::definition {

struct ChecksumDefinition {
    std::string checksum_type = "sha256";
    std::optional<std::string> key;
    std::map<std::string, std::string> values;
};

struct DirectBinaryDefinition {
    std::string dest;
    std::uint32_t perms = 0755;
    ChecksumDefinition checksum;
    // The download is one gzip, xz, bzip2 or zstd compressed program; the
    // checksum is that of the program it holds.
    bool decompress = false;
};

struct TarMemberDefinition {
    std::string member_name;
    std::string dest;
    std::uint32_t perms = 0755;
    ChecksumDefinition checksum;
};

struct TarBinaryDefinition {
    std::uint8_t strip_components = 0;
    std::vector<TarMemberDefinition> members;
};

// The same keys as a tar definition, over the entries of a zip archive.
struct ZipBinaryDefinition : TarBinaryDefinition {};

using BinaryDefinition = std::variant<DirectBinaryDefinition, TarBinaryDefinition, ZipBinaryDefinition>;

struct BinaryConfig {
    std::optional<std::string> source_url;
    std::optional<std::map<std::string, std::string>> source_urls;
    BinaryDefinition definition;
};

} // namespace quarnel::definition
