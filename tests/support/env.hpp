#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::test {

// Sets (or, with nullopt, unsets) an environment variable for the guard's
// lifetime and restores the previous value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// Unsets every proxy variable (and restores them afterwards), so that loopback
// requests made inside the test process go straight to the test server.
class NoProxyEnv {
public:
    NoProxyEnv();

private:
    std::vector<std::unique_ptr<ScopedEnv>> m_guards;
};

} // namespace quarnel::test
