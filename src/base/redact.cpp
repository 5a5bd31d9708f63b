/*
 * Finds each URL in running text by its "://" marker and copies the text into a new string with
 * the URL's secrets replaced by "***". redact_secrets finds where each URL's scheme starts and
 * where the URL ends, then hands that slice to append_redacted_url. That function hides the
 * password in the user information and the values of query parameters that is_secret_parameter
 * accepts. Text outside URLs, and every other part of a URL, is copied byte for byte.
 */
#include "base/redact.hpp"

#include "base/text.hpp"

#include <array>
#include <cctype>

namespace quarnel {

namespace {

constexpr std::string_view k_hidden = "***";

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where a URL ends inside running text: at a blank, a control character, or
// the quotes and brackets that messages put around it.
bool ends_url(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' ||
           c == ')' || c == '`';
}

// Appends the URL text url (from its scheme to its end), secrets hidden.
void append_redacted_url(std::string& out, std::string_view url) {
    // url always holds "://" here, because redact_secrets passes a slice that starts at the scheme
    // and runs at least to the end of the marker, so find never returns npos.
    const std::size_t authority_at = url.find("://") + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority_at);
    if (authority_end == std::string_view::npos) {
        authority_end = url.size();
    }
    const std::string_view authority = url.substr(authority_at, authority_end - authority_at);
    out += url.substr(0, authority_at);
    const std::size_t at_sign = authority.rfind('@');
    if (at_sign != std::string_view::npos) {
        const std::string_view user_info = authority.substr(0, at_sign);
        const std::size_t colon = user_info.find(':');
        if (colon != std::string_view::npos) {
            out += user_info.substr(0, colon + 1);
            out += k_hidden;
        } else {
            out += user_info;
        }
        out += authority.substr(at_sign);
    } else {
        out += authority;
    }

    const std::string_view rest = url.substr(authority_end);
    const std::size_t query_at = rest.find('?');
    const std::size_t fragment_at = rest.find('#');
    // A '#' before the first '?' means the '?' belongs to the fragment, so there is no query and
    // the rest is copied unchanged.
    if (query_at == std::string_view::npos ||
        (fragment_at != std::string_view::npos && fragment_at < query_at)) {
        out += rest;
        return;
    }
    out += rest.substr(0, query_at + 1);
    const std::size_t query_end = fragment_at == std::string_view::npos ? rest.size() : fragment_at;
    std::string_view query = rest.substr(query_at + 1, query_end - query_at - 1);
    // Each '&'-separated pair is copied, with its value hidden when the name before its first '='
    // is secret; a pair without '=' is kept whole. Example: "?token=abc&a=1#f" becomes
    // "?token=***&a=1#f". A trailing '&' is copied and ends the loop.
    for (bool first = true; !query.empty() || first; first = false) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && is_secret_parameter(pair.substr(0, equals))) {
            out += pair.substr(0, equals + 1);
            out += k_hidden;
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) {
            break;
        }
        out += '&';
        query.remove_prefix(amp + 1);
        if (query.empty()) {
            break;
        }
    }
    out += rest.substr(query_end);
}

} // namespace

bool is_secret_parameter(std::string_view name) {
    static constexpr std::array<std::string_view, 6> k_words = {"token",    "key",       "secret",
                                                                "password", "signature", "sig"};
    if (equal_ignoring_case(name, "x-amz-credential")) {
        return true;
    }
    for (const std::string_view word : k_words) {
        if (equal_ignoring_case(name, word)) {
            return true;
        }
        if (name.size() > word.size()) {
            // The character just before the word at the end must be '_' or '-': "api_key" and
            // "X-Amz-Signature" match, while "monkey" does not.
            const char separator = name[name.size() - word.size() - 1];
            if ((separator == '_' || separator == '-') &&
                equal_ignoring_case(name.substr(name.size() - word.size()), word)) {
                return true;
            }
        }
    }
    return false;
}

std::string redact_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t marker = text.find("://", search);
        if (marker == std::string_view::npos) {
            break;
        }
        std::size_t scheme_at = marker;
        // Walks back over characters a scheme may hold; a run with no letter at all leaves
        // scheme_at at the marker, and that "://" is passed over as plain text.
        while (scheme_at > 0 && is_scheme_char(text[scheme_at - 1])) {
            --scheme_at;
        }
        // A scheme starts with a letter; hiding too much is the safe side.
        while (scheme_at < marker && std::isalpha(static_cast<unsigned char>(text[scheme_at])) == 0) {
            ++scheme_at;
        }
        if (scheme_at == marker) {
            search = marker + 3;
            continue;
        }
        std::size_t url_end = marker + 3;
        while (url_end < text.size() && !ends_url(text[url_end])) {
            ++url_end;
        }
        out += text.substr(copied, scheme_at - copied);
        append_redacted_url(out, text.substr(scheme_at, url_end - scheme_at));
        copied = url_end;
        // Searching resumes after this URL, so URLs are handled in order and never overlap.
        search = url_end;
    }
    out += text.substr(copied);
    return out;
}

} // namespace quarnel
