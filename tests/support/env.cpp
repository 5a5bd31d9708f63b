/*
 * RAII guards over process environment variables. ScopedEnv saves the current value before
 * changing it and restores or unsets it on destruction. NoProxyEnv holds one such guard for each
 * proxy variable.
 */
#include "support/env.hpp"

#include <cstdlib>

namespace quarnel::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    // An unset variable leaves m_previous empty, so the destructor unsets it rather than setting
    // an empty string.
    if (const char* previous = std::getenv(m_name.c_str())) {
        m_previous = previous;
    }
    if (value) {
        ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_previous) {
        ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

NoProxyEnv::NoProxyEnv() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        // Each guard is held by unique_ptr because ScopedEnv cannot be copied, and each one
        // restores its own variable on destruction.
        m_guards.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
}

} // namespace quarnel::test
