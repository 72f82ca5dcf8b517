#include "util/http.hpp"

#include <gtest/gtest.h>

using namespace qv::http;

TEST(Http, ReasonPhrasesAndStatusLines) {
    EXPECT_EQ(status_line(404), "404 Not Found");
    EXPECT_EQ(status_line(200), "200 OK");
    EXPECT_EQ(status_line(429), "429 Too Many Requests");
    EXPECT_EQ(status_line(503), "503 Service Unavailable");
    EXPECT_EQ(status_line(599), "599 <unknown status code>");
    EXPECT_EQ(reason_phrase(413), "Payload Too Large");
    EXPECT_TRUE(reason_phrase(299).empty());
}

TEST(Http, ParsesUrlParts) {
    auto u = parse_url("https://me:secret@Example.com:8443/a/b?q=1&r=2#top");
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->user, "me");
    EXPECT_EQ(u->password, "secret");
    EXPECT_EQ(u->host, "Example.com");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "q=1&r=2");
    EXPECT_EQ(u->fragment, "top");

    auto v6 = parse_url("http://[::1]/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->port, std::nullopt);
    EXPECT_EQ(v6->port_or_default(), 80);
}

TEST(Http, NormalizesUrls) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"HTTP://Example.COM:80/a/../b/./c?x=1#f", "http://example.com/b/c?x=1#f"},
        {"https://api.example.com", "https://api.example.com/"},
        {"https://api.example.com:443/v1", "https://api.example.com/v1"},
        {"https://api.example.com:8443/v1", "https://api.example.com:8443/v1"},
        {"http://127.0.0.1:11434", "http://127.0.0.1:11434/"},
        {"http://[::1]:80/x", "http://[::1]/x"},
    };
    for (const auto& c : cases) {
        auto r = normalize(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error();
        EXPECT_EQ(*r, c.out) << c.in;
    }
    for (const char* bad : {"", "example.com/x", "http://a b/", "http://h:99999/", "https://user:pa ss@h/"}) {
        auto r = normalize(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().find("pa ss"), std::string::npos) << "the URL is not repeated";
        EXPECT_EQ(r.error().rfind("invalid URL: ", 0), 0u) << r.error();
    }
}
