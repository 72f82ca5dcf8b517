#include "summary/http_policy.hpp"

#include <gtest/gtest.h>

#include "summary/endpoint_cases.hpp"

namespace qv::summary {
namespace {

TEST(CanonicalAiEndpoint, AcceptsOnlyPlainHttpUrlsInTheirCanonicalForm) {
    for (const auto& c : qv::test::endpoint_cases()) {
        auto r = canonical_ai_endpoint(c.input);
        if (c.canonical) {
            ASSERT_TRUE(r) << "refused: " << c.input;
            EXPECT_EQ(*r, *c.canonical) << c.input;
        } else {
            ASSERT_FALSE(r) << "accepted: " << c.input << " as " << *r;
            EXPECT_EQ(r.error(), ENDPOINT_REFUSED) << c.input;
        }
    }
}

TEST(CanonicalAiEndpoint, ChecksControlCharactersBeforeTrimmingAndRefusesBrokenText) {
    // Trimming would remove the tab and the line feed, but the check runs on the text as received.
    for (const char* raw : {"http://localhost:11434\t", "\nhttp://localhost:11434", "http://h/\x1b[0m",
                            "http://h/\xc2\x9f", "http://h/\xff", "http://h/\xc3"}) {
        auto r = canonical_ai_endpoint(raw);
        ASSERT_FALSE(r) << raw;
        EXPECT_EQ(r.error(), ENDPOINT_REFUSED);
    }
}

}  // namespace
}  // namespace qv::summary
