// Runs the TOML 1.1.0 conformance cases through the reader configuration that
// definition files are parsed with: valid documents must give the expected
// values, invalid ones must be rejected. Cases this reader is known to get
// wrong are listed, with the reason, in toml_conformance_known_failures.txt;
// anything else that goes wrong, and a listed case that starts to pass, fails.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "definition/toml.hpp"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// A JSON reader just large enough for the tagged expected values: objects,
// arrays and strings.

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
// Only strings, arrays and objects are represented; read_value throws on numbers, booleans and
// null, which the tagged expected files don't use.
struct Json {
    std::variant<std::string, JsonArray, JsonObject> value;
};

// A recursive-descent reader over a string_view, with m_at as the cursor. run_case passes a
// temporary string, and that string lives until the end of the full expression that also calls
// read_document, so the view stays valid while it is read.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : m_text(text) {}

    // The whole input must be one value; anything left after it other than whitespace throws
    // instead of being ignored.
    Json read_document() {
        Json json = read_value();
        skip_space();
        if (m_at != m_text.size()) {
            throw std::runtime_error("trailing data in JSON");
        }
        return json;
    }

private:
    // Only the four whitespace characters JSON allows are skipped.
    void skip_space() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\r' ||
                                        m_text[m_at] == '\t')) {
            ++m_at;
        }
    }

    // Skipping whitespace here means every structural check tolerates blanks before a token.
    // Running off the end throws rather than returning a sentinel character.
    char peek() {
        skip_space();
        if (m_at >= m_text.size()) {
            throw std::runtime_error("unexpected end of JSON");
        }
        return m_text[m_at];
    }

    void expect(char c) {
        if (peek() != c) {
            throw std::runtime_error(std::string("expected '") + c + "' in JSON");
        }
        ++m_at;
    }

    // The kind of value is chosen from its first non-blank character alone.
    Json read_value() {
        switch (peek()) {
        case '{':
            return Json{read_object()};
        case '[':
            return Json{read_array()};
        case '"':
            return Json{read_string()};
        default:
            throw std::runtime_error("unsupported JSON value");
        }
    }

    // The empty case is handled before the loop because the loop always reads a key first. After a
    // comma a key is required, so a trailing comma throws in read_string. With a duplicate key,
    // emplace keeps the first value.
    JsonObject read_object() {
        expect('{');
        JsonObject object;
        if (peek() == '}') {
            ++m_at;
            return object;
        }
        for (;;) {
            std::string key = read_string();
            expect(':');
            object.emplace(std::move(key), read_value());
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            expect('}');
            return object;
        }
    }

    // Same shape as read_object: "[]" returns early, and after each element only ',' or ']' may
    // follow.
    JsonArray read_array() {
        expect('[');
        JsonArray array;
        if (peek() == ']') {
            ++m_at;
            return array;
        }
        for (;;) {
            array.push_back(read_value());
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            expect(']');
            return array;
        }
    }

    // Exactly four characters are taken and parsed in base 16; fewer than four left in the input
    // throws.
    unsigned read_hex4() {
        if (m_at + 4 > m_text.size()) {
            throw std::runtime_error("short \\u escape in JSON");
        }
        const std::string digits(m_text.substr(m_at, 4));
        m_at += 4;
        return static_cast<unsigned>(std::stoul(digits, nullptr, 16));
    }

    // Bytes other than a quote and a backslash are copied unchanged, so UTF-8 in the JSON passes
    // straight through.
    std::string read_string() {
        expect('"');
        std::string out;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size()) {
                // A backslash as the last character leaves the loop and reports the string as
                // unterminated.
                break;
            }
            const char escape = m_text[m_at++];
            switch (escape) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = read_hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && m_text.substr(m_at, 2) == "\\u") {
                    m_at += 2;
                    const unsigned low = read_hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                quarnel::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                throw std::runtime_error("bad escape in JSON string");
            }
        }
        throw std::runtime_error("unterminated JSON string");
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// ---------------------------------------------------------------------------
// Comparing a parsed document with its expected tagged JSON.

struct DateTimeParts {
    // Each part is optional, so one struct covers local date, local time, local date-time and
    // offset date-time. offset_minutes is set only for a Z or ±HH:MM suffix.
    std::optional<toml::date> date;
    std::optional<toml::time> time;
    std::optional<int> offset_minutes;
};

// Parses the RFC 3339 forms used in the expected values: a date, a time, or
// both joined by T or a blank, with an optional Z or ±HH:MM offset.
std::optional<DateTimeParts> parse_datetime_text(std::string_view text) {
    DateTimeParts parts;
    // Reads exactly count decimal digits starting at at; a short input or any non-digit gives
    // nullopt.
    auto number = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        if (at + count > text.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::size_t at = 0;
    // A '-' at index 4 marks a leading date such as "1979-05-27"; otherwise the text must start
    // with a time.
    if (text.size() >= 10 && text[4] == '-') {
        const auto year = number(0, 4);
        const auto month = number(5, 2);
        const auto day = number(8, 2);
        if (!year || !month || !day) {
            return std::nullopt;
        }
        parts.date = toml::date{*year, *month, *day};
        at = 10;
        if (at == text.size()) {
            return parts;
        }
        if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') {
            return std::nullopt;
        }
        ++at;
    }
    // Hour, minute and second are read at fixed offsets 0, 3 and 6 from the start of the time.
    const auto hour = number(at, 2);
    const auto minute = number(at + 3, 2);
    const auto second = number(at + 6, 2);
    if (!hour || !minute || !second) {
        return std::nullopt;
    }
    at += 8;
    // The fraction is scaled to nanoseconds: ".5" reads 5 and is then multiplied by ten eight
    // times, giving 500000000.
    std::uint32_t nanoseconds = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Precision beyond nanoseconds is cut off, as the reader does.
            if (digits < 9) {
                nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
                ++digits;
            }
            ++at;
        }
        for (; digits < 9; ++digits) {
            nanoseconds *= 10;
        }
    }
    parts.time = toml::time{*hour, *minute, *second, nanoseconds};
    if (at == text.size()) {
        return parts;
    }
    if (text[at] == 'Z' || text[at] == 'z') {
        parts.offset_minutes = 0;
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        // For "-05:30" the sign is -1 and the total is 5*60+30 = 330, so offset_minutes becomes
        // -330.
        const auto offset_hours = number(at + 1, 2);
        const auto offset_minutes = number(at + 4, 2);
        if (!offset_hours || !offset_minutes) {
            return std::nullopt;
        }
        const int sign = text[at] == '-' ? -1 : 1;
        parts.offset_minutes = sign * (*offset_hours * 60 + *offset_minutes);
        at += 6;
    }
    // Any characters left after the time and optional offset reject the whole text.
    if (at != text.size()) {
        return std::nullopt;
    }
    return parts;
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar, with years starting in March so
// that the leap day falls at the end. Tracing 1970-01-01: the year becomes 1969, era 4, yoe 369,
// doy 306 and doe 135080. Then 4*146097 + 135080 - 719468 gives 0.
long long days_from_civil(int year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Offset date-times are equal when they name the same instant.
std::pair<long long, std::uint32_t> instant(const toml::date& date, const toml::time& time,
                                            int offset_minutes) {
    // Subtracting the offset converts to UTC seconds: 07:32:00 at -05:00 has offset -300, which
    // adds 18000 seconds and gives 12:32:00.
    const long long seconds = days_from_civil(date.year, date.month, date.day) * 86400 + time.hour * 3600 +
                              time.minute * 60 + time.second - offset_minutes * 60LL;
    return {seconds, time.nanosecond};
}

// Maps a node to the tag names used in the expected JSON. A date-time gets one of two tags
// depending on whether it has an offset. Tables, arrays and anything else give "?", which matches
// none of the scalar tags.
std::string type_tag(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "string";
    case toml::node_type::integer:
        return "integer";
    case toml::node_type::floating_point:
        return "float";
    case toml::node_type::boolean:
        return "bool";
    case toml::node_type::date:
        return "date-local";
    case toml::node_type::time:
        return "time-local";
    case toml::node_type::date_time:
        return node.as_date_time()->get().offset ? "datetime" : "datetime-local";
    default:
        return "?";
    }
}

// Empty when equal, else where and how they differ.
std::string compare(const toml::node& node, const Json& expected, const std::string& where);

// A tagged value must be an object with exactly the string members "type" and "value". Any other
// object means the TOML has a scalar where the JSON describes a table.
std::string compare_scalar(const toml::node& node, const JsonObject& tagged, const std::string& where) {
    const auto type = tagged.find("type");
    const auto value = tagged.find("value");
    if (tagged.size() != 2 || type == tagged.end() || value == tagged.end() ||
        !std::holds_alternative<std::string>(type->second.value) ||
        !std::holds_alternative<std::string>(value->second.value)) {
        return where + ": expected a table, got a value";
    }
    const auto& tag = std::get<std::string>(type->second.value);
    const auto& text = std::get<std::string>(value->second.value);
    if (type_tag(node) != tag) {
        return where + ": type " + type_tag(node) + ", expected " + tag;
    }
    // The same mismatch text serves every value branch below.
    const std::string mismatch = where + ": value differs from " + text;
    switch (node.type()) {
    case toml::node_type::string:
        return node.as_string()->get() == text ? "" : mismatch;
    case toml::node_type::integer:
        return node.as_integer()->get() == std::stoll(text) ? "" : mismatch;
    case toml::node_type::boolean:
        return (node.as_boolean()->get() ? "true" : "false") == text ? "" : mismatch;
    case toml::node_type::floating_point: {
        const double got = node.as_floating_point()->get();
        // strtod also reads "nan" and "inf" forms. Since NaN never equals itself, any NaN is
        // accepted against any NaN.
        const double want = std::strtod(text.c_str(), nullptr);
        if (std::isnan(want)) {
            return std::isnan(got) ? "" : mismatch;
        }
        return got == want ? "" : mismatch;
    }
    default:
        break;
    }
    // Only dates and times reach this point, because the other scalar types returned inside the
    // switch.
    const auto parts = parse_datetime_text(text);
    if (!parts) {
        return where + ": unreadable expected date-time " + text;
    }
    if (const auto* date = node.as_date()) {
        // A local date matches only an expected text that has a date and no time.
        return parts->date && !parts->time && *parts->date == date->get() ? "" : mismatch;
    }
    if (const auto* time = node.as_time()) {
        return !parts->date && parts->time && !parts->offset_minutes && *parts->time == time->get()
                   ? ""
                   : mismatch;
    }
    const auto& got = node.as_date_time()->get();
    // An offset on one side and not the other is a mismatch even when the clock readings agree.
    if (!parts->date || !parts->time || parts->offset_minutes.has_value() != got.offset.has_value()) {
        return mismatch;
    }
    // Offset date-times are compared as instants plus nanoseconds, so the same moment written with
    // Z or with +01:00 is equal.
    if (got.offset) {
        return instant(got.date, got.time, got.offset->minutes) ==
                       instant(*parts->date, *parts->time, *parts->offset_minutes)
                   ? ""
                   : mismatch;
    }
    return got.date == *parts->date && got.time == *parts->time ? "" : mismatch;
}

// Recurses through tables and arrays and builds a path such as ".a.b[2]" for the report, stopping
// at the first difference found.
std::string compare(const toml::node& node, const Json& expected, const std::string& where) {
    if (const auto* table = node.as_table()) {
        const auto* object = std::get_if<JsonObject>(&expected.value);
        if (object == nullptr) {
            return where + ": got a table";
        }
        // Comparing sizes first catches keys that appear only in the JSON, since the loop below
        // only walks the TOML keys.
        if (table->size() != object->size()) {
            return where + ": table has " + std::to_string(table->size()) + " keys, expected " +
                   std::to_string(object->size());
        }
        for (const auto& [key, value] : *table) {
            const auto found = object->find(std::string(key.str()));
            if (found == object->end()) {
                return where + ": unexpected key " + std::string(key.str());
            }
            if (auto difference = compare(value, found->second, where + "." + std::string(key.str()));
                !difference.empty()) {
                return difference;
            }
        }
        return "";
    }
    if (const auto* array = node.as_array()) {
        const auto* list = std::get_if<JsonArray>(&expected.value);
        if (list == nullptr) {
            return where + ": got an array";
        }
        if (array->size() != list->size()) {
            return where + ": array has " + std::to_string(array->size()) + " elements, expected " +
                   std::to_string(list->size());
        }
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (auto difference = compare(*array->get(i), (*list)[i], where + "[" + std::to_string(i) + "]");
                !difference.empty()) {
                return difference;
            }
        }
        return "";
    }
    // A TOML scalar must meet the tagged-object form; a bare JSON string or array in that place is
    // a mismatch.
    const auto* tagged = std::get_if<JsonObject>(&expected.value);
    if (tagged == nullptr) {
        return where + ": got a value";
    }
    return compare_scalar(node, *tagged, where);
}

// ---------------------------------------------------------------------------
// The case lists

std::string read_bytes(const fs::path& path) {
    // Binary mode keeps every byte, CR characters included, so the parser sees the case file
    // exactly as stored.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The list file names one case per line, as a path relative to the tests folder; lines not ending
// in ".toml" are skipped.
std::vector<std::string> cases_of(const fs::path& list) {
    std::vector<std::string> cases;
    std::istringstream lines(read_bytes(list));
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(".toml")) {
            cases.push_back(line);
        }
    }
    return cases;
}

// "case reason..." per line; blank lines and lines starting with # are skipped.
std::map<std::string, std::string> known_failures(const fs::path& path) {
    std::map<std::string, std::string> known;
    std::istringstream lines(read_bytes(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto blank = line.find(' ');
        // The name runs up to the first blank and the reason is the rest, or empty if there is no
        // blank. A repeated name keeps its first reason.
        known.emplace(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return known;
}

// Empty when the reader handles the case as the suite expects, else why not.
std::string run_case(const fs::path& root, const std::string& name) {
    const std::string document = read_bytes(root / name);
    // The "valid/" prefix alone decides whether the document must parse; every other case must be
    // rejected.
    const bool should_pass = name.starts_with("valid/");
    toml::table table;
    try {
        // parse reports failure by throwing parse_error; a rejection counts as success for an
        // invalid case.
        table = toml::parse(document, name);
    } catch (const toml::parse_error& error) {
        return should_pass ? "rejected: " + std::string(error.description()) : "";
    }
    if (!should_pass) {
        return "accepted";
    }
    // The expected values sit next to the case, with the same name and a ".json" extension.
    fs::path expected_path = root / name;
    expected_path.replace_extension(".json");
    const Json expected = JsonReader(read_bytes(expected_path)).read_document();
    return compare(table, expected, "");
}

} // namespace

TEST(TomlConformance, OneOneCases) {
    // Both folders come from macros defined outside this file.
    const fs::path root = fs::path(QUARNEL_TOML_TEST_DIR) / "tests";
    const auto cases = cases_of(root / "files-toml-1.1.0");
    auto known = known_failures(fs::path(QUARNEL_SOURCE_DIR) / "tests" / "definition" /
                                "toml_conformance_known_failures.txt");
    ASSERT_FALSE(cases.empty());

    int valid_total = 0;
    int valid_passed = 0;
    int invalid_total = 0;
    int invalid_rejected = 0;
    for (const auto& name : cases) {
        const bool valid = name.starts_with("valid/");
        (valid ? valid_total : invalid_total) += 1;
        const std::string problem = run_case(root, name);
        if (problem.empty()) {
            (valid ? valid_passed : invalid_rejected) += 1;
        }
        const auto listed = known.find(name);
        if (listed != known.end()) {
            EXPECT_FALSE(problem.empty()) << name << " now passes: take it off the known failures";
            // Listed cases are erased as they are seen, so any entry left after the loop names no
            // case in the list.
            known.erase(listed);
        } else {
            EXPECT_TRUE(problem.empty()) << name << ": " << problem;
        }
    }
    for (const auto& [name, reason] : known) {
        ADD_FAILURE() << "known failure " << name << " is not a TOML 1.1.0 case";
    }
    // The summary is printed whether or not any expectation failed.
    std::cout << "valid: " << valid_passed << " of " << valid_total
              << " accepted with the expected values; invalid: " << invalid_rejected << " of "
              << invalid_total << " rejected\n";
}
