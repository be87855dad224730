// Endpoints as a start names them.
#include "libquarn/base/url.h"
#include "tests/support/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarn::engine {
namespace {

TEST(Endpoints, AcceptsHostPortForms) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"127.0.0.1:28080", "http://127.0.0.1:28080"},
        {"example.org", "http://example.org"},
        {"HTTPS://host:443", "https://host:443"},
        {"http://host:8080", "http://host:8080"},
        {"[::1]:8080", "http://[::1]:8080"},
        {"", nullptr},
        {"host:0", nullptr},
        {"host:70000", nullptr},
        {"host:-1", nullptr},
        {"host:80/path", nullptr},
        {"user@host", nullptr},
        {"ftp://host", nullptr},
        {"ho st", nullptr},
        {"https://", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> got = normaliseEndpoint(c.in);
        if (c.out == nullptr)
            EXPECT_FALSE(got.has_value()) << c.in;
        else
            EXPECT_EQ(got.value_or("<refused>"), c.out) << c.in;
    }
}

} // namespace
} // namespace quarn::engine
