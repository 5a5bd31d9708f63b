#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarnel::fetch {

// The scheme ("http" or "https") of a URL that may be requested. Errors:
// "builder error for url ({url}): {reason}" for a malformed URL or another scheme.
Result<std::string> request_scheme(std::string_view url);

// The last segment of a URL's path in encoded form (percent escapes kept; the
// query and fragment are not part of it). Error: the URL parser's text.
Result<std::string> last_path_segment(std::string_view url);

} // namespace quarnel::fetch
