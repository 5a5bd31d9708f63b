#include "definition/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "definition/checks.hpp"
#include "definition/toml.hpp"

namespace quarnel::definition {

namespace {

// ---------------------------------------------------------------------------
// Schema messages

// Floats in messages look the way users of the format know them: the shortest
// text that reads back to the same number, never in exponent notation, and
// with ".0" added to whole numbers (1.0, not 1).
std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::array<char, 64> buffer{};
    const auto converted =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(converted.ptr - buffer.data()));

    std::string text;
    std::size_t at = 0;
    if (scientific[at] == '-') {
        text += '-';
        ++at;
    }
    const std::size_t e_at = scientific.find('e');
    std::string digits;
    for (std::size_t i = at; i < e_at; ++i) {
        if (scientific[i] != '.') {
            digits += scientific[i];
        }
    }
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(e_at + 1);
    const char* exponent_begin = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
    std::from_chars(exponent_begin, exponent_text.data() + exponent_text.size(), exponent);

    // The decimal point goes after `point` digits of the mantissa.
    const long point = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    if (point >= count) {
        text += digits;
        text.append(static_cast<std::size_t>(point - count), '0');
        text += ".0";
    } else if (point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else {
        text += digits.substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

// How a value found in the file is named in "invalid type" messages. Dates and
// times count as maps, like tables.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "string " + quarnel::quoted(node.as_string()->get());
    case toml::node_type::integer:
        return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
        return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
        return "sequence";
    case toml::node_type::table:
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none:
        break;
    }
    return "map";
}

std::unexpected<std::string> invalid_type(const toml::node& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

std::unexpected<std::string> missing_field(std::string_view key) {
    return fail(fmt::format("missing field `{}`", key));
}

// ---------------------------------------------------------------------------
// Values

Result<std::string> read_string(const toml::node& node) {
    if (const auto* text = node.as_string()) {
        return text->get();
    }
    return invalid_type(node, "a string");
}

Result<std::map<std::string, std::string>> read_string_map(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        return invalid_type(node, "a map");
    }
    std::map<std::string, std::string> result;
    for (const auto& [key, value] : *table) {
        auto text = read_string(value);
        if (!text) {
            return fail(std::move(text.error()));
        }
        result.emplace(std::string(key.str()), std::move(*text));
    }
    return result;
}

template <class Unsigned>
Result<Unsigned> read_unsigned(const toml::node& node, std::string_view type_name) {
    const auto* integer = node.as_integer();
    if (integer == nullptr) {
        return invalid_type(node, type_name);
    }
    const std::int64_t value = integer->get();
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max()) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", value, type_name));
    }
    return static_cast<Unsigned>(value);
}

// Permission bits: a u32 no greater than 0o7777; one written in decimal with
// only octal digits gets a warning, as it was almost certainly meant as octal.
Result<std::uint32_t> read_perms(const toml::node& node) {
    TRY_ASSIGN(const std::uint32_t perms, read_unsigned<std::uint32_t>(node, "u32"));
    TRY(check_perms_range(perms));
    if (node.as_integer()->flags() == toml::value_flags::none) {
        warn_if_octal_meant(perms);
    }
    return perms;
}

// Reads the array form of a record front to back. A field with a default takes
// it when the array has run out; a required one is an error naming its position.
class SequenceReader {
public:
    SequenceReader(const toml::array& array, std::string_view record, std::size_t field_count)
        : m_array(array), m_record(record), m_field_count(field_count) {}

    // The next value, or null when the array has ended.
    const toml::node* next() {
        const std::size_t index = m_field++;
        return index < m_array.size() ? m_array.get(index) : nullptr;
    }

    // The error for the required field that next() just found missing.
    std::unexpected<std::string> missing() const {
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", m_field - 1,
                                m_record, m_field_count));
    }

    // After the last field: more values than fields is an error.
    Result<void> finish() const {
        if (m_array.size() > m_field_count) {
            return fail(fmt::format("invalid length {}, expected {} elements in sequence", m_array.size(),
                                    m_field_count));
        }
        return {};
    }

private:
    const toml::array& m_array;
    std::string_view m_record;
    std::size_t m_field_count;
    std::size_t m_field = 0;
};

// ---------------------------------------------------------------------------
// Records. Table keys are visited in the reader's order, which for toml++ is
// sorted by key, so among several bad values the one with the smallest key is
// reported. Absent required keys are reported after all present ones, in field
// order.

Result<ChecksumDefinition> read_checksum(const toml::node& node) {
    ChecksumDefinition checksum;
    if (const auto* table = node.as_table()) {
        bool has_values = false;
        for (const auto& [key, value] : *table) {
            if (key == "type") {
                auto text = read_string(value);
                if (!text) {
                    return fail(std::move(text.error()));
                }
                checksum.checksum_type = std::move(*text);
            } else if (key == "key") {
                auto text = read_string(value);
                if (!text) {
                    return fail(std::move(text.error()));
                }
                checksum.key = std::move(*text);
            } else if (key == "values") {
                auto values = read_string_map(value);
                if (!values) {
                    return fail(std::move(values.error()));
                }
                TRY(check_checksum_values(*values));
                checksum.values = std::move(*values);
                has_values = true;
            }
        }
        if (!has_values) {
            return missing_field("values");
        }
        return checksum;
    }
    if (const auto* array = node.as_array()) {
        SequenceReader fields(*array, "ChecksumDefinition", 3);
        if (const auto* type = fields.next()) {
            auto text = read_string(*type);
            if (!text) {
                return fail(std::move(text.error()));
            }
            checksum.checksum_type = std::move(*text);
        }
        // `key` is optional only in the table form: an array has no way to leave it out.
        const auto* key = fields.next();
        if (key == nullptr) {
            return fields.missing();
        }
        auto key_text = read_string(*key);
        if (!key_text) {
            return fail(std::move(key_text.error()));
        }
        checksum.key = std::move(*key_text);
        const auto* values = fields.next();
        if (values == nullptr) {
            return fields.missing();
        }
        auto map = read_string_map(*values);
        if (!map) {
            return fail(std::move(map.error()));
        }
        TRY(check_checksum_values(*map));
        checksum.values = std::move(*map);
        if (auto end = fields.finish(); !end) {
            return fail(std::move(end.error()));
        }
        return checksum;
    }
    return invalid_type(node, "struct ChecksumDefinition");
}

Result<TarMemberDefinition> read_member(const toml::node& node) {
    TarMemberDefinition member;
    if (const auto* table = node.as_table()) {
        bool has_name = false;
        bool has_dest = false;
        for (const auto& [key, value] : *table) {
            if (key == "name") {
                auto text = read_string(value);
                if (!text) {
                    return fail(std::move(text.error()));
                }
                member.member_name = std::move(*text);
                has_name = true;
            } else if (key == "dest") {
                auto text = read_string(value);
                if (!text) {
                    return fail(std::move(text.error()));
                }
                member.dest = std::move(*text);
                has_dest = true;
            } else if (key == "perms") {
                auto perms = read_perms(value);
                if (!perms) {
                    return fail(std::move(perms.error()));
                }
                member.perms = *perms;
            } else if (key == "checksum") {
                auto checksum = read_checksum(value);
                if (!checksum) {
                    return fail(std::move(checksum.error()));
                }
                member.checksum = std::move(*checksum);
            }
        }
        if (!has_name) {
            return missing_field("name");
        }
        if (!has_dest) {
            return missing_field("dest");
        }
        // Without a checksum nothing is known for any machine: installs warn with the digest.
        return member;
    }
    if (const auto* array = node.as_array()) {
        SequenceReader fields(*array, "TarMemberDefinition", 4);
        const auto* name = fields.next();
        if (name == nullptr) {
            return fields.missing();
        }
        auto name_text = read_string(*name);
        if (!name_text) {
            return fail(std::move(name_text.error()));
        }
        member.member_name = std::move(*name_text);
        const auto* dest = fields.next();
        if (dest == nullptr) {
            return fields.missing();
        }
        auto dest_text = read_string(*dest);
        if (!dest_text) {
            return fail(std::move(dest_text.error()));
        }
        member.dest = std::move(*dest_text);
        if (const auto* perms = fields.next()) {
            auto value = read_perms(*perms);
            if (!value) {
                return fail(std::move(value.error()));
            }
            member.perms = *value;
        }
        if (const auto* checksum = fields.next()) {
            auto checksum_record = read_checksum(*checksum);
            if (!checksum_record) {
                return fail(std::move(checksum_record.error()));
            }
            member.checksum = std::move(*checksum_record);
        }
        if (auto end = fields.finish(); !end) {
            return fail(std::move(end.error()));
        }
        return member;
    }
    return invalid_type(node, "struct TarMemberDefinition");
}

Result<std::vector<TarMemberDefinition>> read_members(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) {
        return invalid_type(node, "a sequence");
    }
    std::vector<TarMemberDefinition> members;
    for (const auto& element : *array) {
        auto member = read_member(element);
        if (!member) {
            return fail(std::move(member.error()));
        }
        members.push_back(std::move(*member));
    }
    return members;
}

// The top-level keys that belong to the installation record, in reader order.
using KeyValues = std::vector<std::pair<std::string_view, const toml::node*>>;

Result<DirectBinaryDefinition> read_direct(const KeyValues& keys) {
    DirectBinaryDefinition direct;
    bool has_dest = false;
    for (const auto& [key, value] : keys) {
        if (key == "dest") {
            auto text = read_string(*value);
            if (!text) {
                return fail(std::move(text.error()));
            }
            direct.dest = std::move(*text);
            has_dest = true;
        } else if (key == "perms") {
            auto perms = read_perms(*value);
            if (!perms) {
                return fail(std::move(perms.error()));
            }
            direct.perms = *perms;
        } else if (key == "checksum") {
            auto checksum = read_checksum(*value);
            if (!checksum) {
                return fail(std::move(checksum.error()));
            }
            direct.checksum = std::move(*checksum);
        } else if (key == "decompress") {
            const auto* flag = value->as_boolean();
            if (flag == nullptr) {
                return invalid_type(*value, "a boolean");
            }
            direct.decompress = flag->get();
        }
    }
    if (!has_dest) {
        return missing_field("dest");
    }
    return direct;
}

Result<TarBinaryDefinition> read_tar(const KeyValues& keys) {
    TarBinaryDefinition tar; // strips nothing unless told
    bool has_members = false;
    for (const auto& [key, value] : keys) {
        if (key == "strip_components") {
            auto strip = read_unsigned<std::uint8_t>(*value, "u8");
            if (!strip) {
                return fail(std::move(strip.error()));
            }
            tar.strip_components = *strip;
        } else if (key == "members") {
            auto members = read_members(*value);
            if (!members) {
                return fail(std::move(members.error()));
            }
            tar.members = std::move(*members);
            has_members = true;
        }
    }
    if (!has_members) {
        return missing_field("members");
    }
    return tar;
}

Result<BinaryDefinition> read_definition(const KeyValues& keys) {
    const toml::node* action = nullptr;
    for (const auto& [key, value] : keys) {
        if (key == "action") {
            action = value;
            break;
        }
    }
    if (action == nullptr) {
        return missing_field("action");
    }
    const auto* kind = action->as_string();
    if (kind == nullptr) {
        return invalid_type(*action, "variant identifier");
    }
    if (kind->get() == "direct") {
        return read_direct(keys);
    }
    if (kind->get() == "tar") {
        return read_tar(keys);
    }
    if (kind->get() == "zip") {
        auto zip = read_tar(keys);
        if (!zip) {
            return fail(std::move(zip.error()));
        }
        return ZipBinaryDefinition{std::move(*zip)};
    }
    return fail(fmt::format("unknown variant `{}`, expected one of `direct`, `tar`, `zip`", kind->get()));
}

Result<BinaryConfig> read_config(const toml::table& document) {
    BinaryConfig config;
    KeyValues installation;
    // The source keys are checked as they come; everything else waits for the
    // installation record, so its problems are reported after theirs.
    for (const auto& [key, value] : document) {
        if (key == "source_url") {
            auto text = read_string(value);
            if (!text) {
                return fail(std::move(text.error()));
            }
            config.source_url = std::move(*text);
        } else if (key == "source_urls") {
            auto urls = read_string_map(value);
            if (!urls) {
                return fail(std::move(urls.error()));
            }
            config.source_urls = std::move(*urls);
        } else {
            installation.emplace_back(key.str(), &value);
        }
    }
    auto definition = read_definition(installation);
    if (!definition) {
        return fail(std::move(definition.error()));
    }
    config.definition = std::move(*definition);
    return config;
}

// toml++ builds and later walks the tables of a dotted key recursively, so a
// few hundred kilobytes of "a.a.a..." overflow the stack. A statement (a key
// and its value, or a table header) adds at most one level per dot outside
// strings and comments, so bounding those per statement bounds the depth; a
// statement runs to the end of a line outside brackets, since inline tables
// and arrays may span lines. A key of n parts has n - 1 dots.
constexpr std::size_t k_max_statement_parts = 256;

std::size_t most_dots_in_a_statement(std::string_view text) {
    std::size_t most = 0;
    std::size_t dots = 0;
    std::size_t open = 0;
    std::size_t at = 0;
    const auto skip_past = [&](std::string_view end, bool escapes) {
        while (at < text.size() && !text.substr(at).starts_with(end)) {
            at += escapes && text[at] == '\\' ? 2 : 1;
        }
        at += end.size();
    };
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        const char c = rest[0];
        if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
            at += 3;
            skip_past(rest.substr(0, 3), c == '"');
        } else if (c == '"' || c == '\'') {
            ++at;
            skip_past(rest.substr(0, 1), c == '"');
        } else if (c == '#') {
            skip_past("\n", false);
            dots = open == 0 ? 0 : dots;
        } else {
            if (c == '.') {
                most = std::max(most, ++dots);
            } else if (c == '[' || c == '{') {
                ++open;
            } else if ((c == ']' || c == '}') && open > 0) {
                --open;
            } else if (c == '\n' && open == 0) {
                dots = 0;
            }
            ++at;
        }
    }
    return most;
}

} // namespace

Result<BinaryConfig> parse_definition(std::string_view text) {
    if (most_dots_in_a_statement(text) + 1 > k_max_statement_parts) {
        return fail(
            fmt::format("definition nests keys too deeply (more than {} dotted parts in one statement)",
                        k_max_statement_parts));
    }
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        return fail(fmt::format("{} at line {}, column {}", error.description(), where.line, where.column));
    }
    return read_config(document);
}

} // namespace quarnel::definition
