/*
 * Renders a parsed definition as multi-line diagnostic text: each record is written as "Name {"
 * with one field per line, indented four spaces per level, with strings quoted and optional values
 * written as Some(...) or None. Every writer appends to one shared output string. A caller writes
 * the field name or indentation on the line where a nested writer starts. The nested writer then
 * adds its own inner lines and ends with its closing bracket at its level and no newline, so the
 * caller can append ",\n".
 */
#include "definition/debug_form.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quarnel::definition {

namespace {

// Four spaces per level: level 2 gives eight spaces.
std::string indentation(int level) { return std::string(static_cast<std::size_t>(level) * 4, ' '); }

// Empty maps stay on one line as "{}", and entries come out in key order, one level deeper than
// the closing brace.
void write_map(std::string& out, const std::map<std::string, std::string>& map, int level) {
    if (map.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    for (const auto& [key, value] : map) {
        out += indentation(level + 1) + quarnel::quoted(key) + ": " + quarnel::quoted(value) + ",\n";
    }
    out += indentation(level) + "}";
}

// "Some(", the value on its own line one level deeper, ")".
template <class WriteValue>
void write_some(std::string& out, int level, WriteValue write_value) {
    // The value callback receives the deeper level, so a multi-line value such as a map (see
    // source_urls below) nests inside the parentheses.
    out += "Some(\n" + indentation(level + 1);
    write_value(level + 1);
    out += ",\n" + indentation(level) + ")";
}

void write_checksum(std::string& out, const ChecksumDefinition& checksum, int level) {
    const std::string field = indentation(level + 1);
    out += "ChecksumDefinition {\n";
    out += field + "checksum_type: " + quarnel::quoted(checksum.checksum_type) + ",\n";
    out += field + "key: ";
    if (checksum.key) {
        // The level argument is unused because a quoted string never spans lines.
        write_some(out, level + 1, [&](int) { out += quarnel::quoted(*checksum.key); });
    } else {
        out += "None";
    }
    out += ",\n" + field + "values: ";
    write_map(out, checksum.values, level + 1);
    out += ",\n" + indentation(level) + "}";
}

void write_direct(std::string& out, const DirectBinaryDefinition& direct, int level) {
    const std::string field = indentation(level + 1);
    out += "DirectBinaryDefinition {\n";
    out += field + "dest: " + quarnel::quoted(direct.dest) + ",\n";
    out += field + fmt::format("perms: {},\n", direct.perms);
    out += field + "checksum: ";
    // The nested record opens on the "checksum: " line, and its own fields sit one level below
    // this record's fields.
    write_checksum(out, direct.checksum, level + 1);
    out += ",\n" + field + fmt::format("decompress: {},\n", direct.decompress);
    out += indentation(level) + "}";
}

void write_member(std::string& out, const TarMemberDefinition& member, int level) {
    const std::string field = indentation(level + 1);
    out += "TarMemberDefinition {\n";
    out += field + "member_name: " + quarnel::quoted(member.member_name) + ",\n";
    out += field + "dest: " + quarnel::quoted(member.dest) + ",\n";
    out += field + fmt::format("perms: {},\n", member.perms);
    out += field + "checksum: ";
    write_checksum(out, member.checksum, level + 1);
    out += ",\n" + indentation(level) + "}";
}

// Zip definitions are printed by this same writer and differ only in the record name passed in.
void write_tar(std::string& out, const TarBinaryDefinition& tar, int level,
               std::string_view record = "TarBinaryDefinition") {
    const std::string field = indentation(level + 1);
    out += std::string(record) + " {\n";
    out += field + fmt::format("strip_components: {},\n", tar.strip_components);
    out += field + "members: ";
    if (tar.members.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (const auto& member : tar.members) {
            // Each member opens at level + 2, one step inside the list bracket, which itself
            // closes at the field level.
            out += indentation(level + 2);
            write_member(out, member, level + 2);
            out += ",\n";
        }
        out += field + "]";
    }
    out += ",\n" + indentation(level) + "}";
}

} // namespace

std::string debug_form(const BinaryConfig& config) {
    std::string out = "BinaryConfig {\n";
    const std::string field = indentation(1);
    out += field + "source_url: ";
    if (config.source_url) {
        write_some(out, 1, [&](int) { out += quarnel::quoted(*config.source_url); });
    } else {
        out += "None";
    }
    out += ",\n" + field + "source_urls: ";
    if (config.source_urls) {
        write_some(out, 1, [&](int level) { write_map(out, *config.source_urls, level); });
    } else {
        out += "None";
    }
    out += ",\n" + field + "definition: ";
    // The variant wrapper such as "Direct(" sits at field level 1, so the record inside it starts
    // at level 2.
    const std::string variant = indentation(2);
    std::visit(
        [&](const auto& definition) {
            using Kind = std::decay_t<decltype(definition)>;
            // The branch is chosen at compile time from the alternative's type, and the last
            // branch writes every alternative other than direct and zip as Tar.
            if constexpr (std::is_same_v<Kind, DirectBinaryDefinition>) {
                out += "Direct(\n" + variant;
                write_direct(out, definition, 2);
            } else if constexpr (std::is_same_v<Kind, ZipBinaryDefinition>) {
                out += "Zip(\n" + variant;
                write_tar(out, definition, 2, "ZipBinaryDefinition");
            } else {
                out += "Tar(\n" + variant;
                write_tar(out, definition, 2);
            }
        },
        config.definition);
    // Closes the record inside the variant, then the variant's ")" at field level, then the outer
    // brace, so the text ends with "    ),\n}".
    out += ",\n" + field + "),\n}";
    return out;
}

} // namespace quarnel::definition
