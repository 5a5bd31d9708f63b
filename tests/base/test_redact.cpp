#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel {
namespace {

TEST(RedactTest, HidesPasswordsAndSecretParameters) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"no url here", "no url here"},
        {"http://example.org/tool?v=1&name=x#frag", "http://example.org/tool?v=1&name=x#frag"},
        {"url (https://user:hunter2@example.org/x)", "url (https://user:***@example.org/x)"},
        {"https://user@example.org/x", "https://user@example.org/x"},
        {"https://u:p@ss@example.org:8443/x", "https://u:***@example.org:8443/x"},
        {"https://example.org/a?token=abc&v=2", "https://example.org/a?token=***&v=2"},
        {"https://example.org/a?v=2&TOKEN=abc", "https://example.org/a?v=2&TOKEN=***"},
        {"https://h/a?access_token=1&api-key=2&Key=3&monkey=4&keys=5",
         "https://h/a?access_token=***&api-key=***&Key=***&monkey=4&keys=5"},
        {"https://h/a?secret=1&client_secret=2&password=3&sig=4&signature=5",
         "https://h/a?secret=***&client_secret=***&password=***&sig=***&signature=***"},
        {"https://b.s3.example/"
         "o?X-Amz-Algorithm=A&X-Amz-Credential=AK%2F1&X-Amz-Signature=ff&X-Amz-Security-Token=t",
         "https://b.s3.example/"
         "o?X-Amz-Algorithm=A&X-Amz-Credential=***&X-Amz-Signature=***&X-Amz-Security-Token=***"},
        {"https://h/a?token=abc#token=frag", "https://h/a?token=***#token=frag"},
        {"https://h/a#x?token=frag", "https://h/a#x?token=frag"},
        {"https://h/a?token=&token", "https://h/a?token=***&token"},
        // Quoted messages escape their quotes; the URL ends before them.
        {"failed: \"for url (https://u:pw@h/x?key=k)\"", "failed: \"for url (https://u:***@h/x?key=***)\""},
        {"'https://h/?sig=1' and \"http://a:b@h2/\"", "'https://h/?sig=***' and \"http://a:***@h2/\""},
        {"from https://h/?token=1 to http://h/?token=2", "from https://h/?token=*** to http://h/?token=***"},
        {"odd ://x?token=1 and 1http://h/?token=2", "odd ://x?token=1 and 1http://h/?token=***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_secrets(c.text), c.shown);
    }
}

TEST(RedactTest, SecretParameterNames) {
    for (const char* name : {"token", "Key", "SECRET", "password", "signature", "sig", "access_token",
                             "api-key", "client_secret", "x-amz-credential", "X-Amz-Signature", "a_sig"}) {
        EXPECT_TRUE(is_secret_parameter(name)) << name;
    }
    for (const char* name : {"", "v", "monkey", "keys", "tokens", "_", "sigma", "designation", "keyword"}) {
        EXPECT_FALSE(is_secret_parameter(name)) << name;
    }
}

} // namespace
} // namespace quarnel
