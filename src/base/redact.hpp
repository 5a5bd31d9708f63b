#pragma once

#include <string>
#include <string_view>

namespace quarnel {

// The text with the secrets of every URL in it replaced by "***": the
// password of the user information, and the values of query parameters whose
// names say they are secret (token, key, secret, password, signature, sig, a
// name ending in "_" or "-" and one of those, X-Amz-Credential; any letter
// case). For log records and stop messages; requests use the URL as given.
std::string redact_secrets(std::string_view text);

// Whether a query parameter of this name holds a secret.
bool is_secret_parameter(std::string_view name);

} // namespace quarnel
