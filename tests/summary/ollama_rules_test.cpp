// The pure rules of the Ollama commands: sizes, whether an endpoint is this machine, credentials
// hidden in texts, and the readers of the server's list and of the tool's table.
#include <gtest/gtest.h>

#include "summary/ollama/ollama.hpp"

namespace qv::summary::ollama {
namespace {

TEST(OllamaRules, SizesReadAsBytesKilobytesMegabytesAndGigabytes) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
                 {1572864, "1.5 MB"}, {4661211136, "4.3 GB"}, {1073741823, "1024.0 MB"}};
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(OllamaRules, OnlyEndpointsOnThisMachineAreLocal) {
    struct Case {
        std::optional<std::string> endpoint;
        bool local;
    } cases[] = {
        {std::nullopt, true},
        {"", true},
        {"http://localhost:11434", true},
        {"http://LOCALHOST:11434/", true},
        {"http://127.0.0.1:11434", true},
        {"http://127.3.2.1", true},
        {"http://[::1]:11434", true},
        {"http://192.168.1.20:11434", false},
        {"http://localhost.example.com:11434", false},
        {"http://example.com/localhost", false},
        {"http://127.0.0.1.example.com", false},
        {"not a url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_localhost_endpoint(c.endpoint), c.local) << c.endpoint.value_or("<none>");
}

TEST(OllamaRules, CredentialsInAnEndpointAreHidden) {
    EXPECT_EQ(display_endpoint("http://bob:pw@host:1/x"), "http://***:***@host:1/x");
    EXPECT_EQ(display_endpoint("https://bob@host"), "https://***@host");
    EXPECT_EQ(display_endpoint("http://host:1/a@b"), "http://host:1/a@b");
    EXPECT_EQ(display_endpoint("http://127.0.0.1:11434"), "http://127.0.0.1:11434");
}

TEST(OllamaRules, TheServersListNeedsAllFourKeys) {
    auto ok =
        parse_tags(R"({"models":[{"name":"a","model":"b","modified_at":"t","size":2048,"digest":"d"}]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (std::vector<OllamaModel>{{"a", "b", "2.0 KB", "t"}}));
    for (const char* body :
         {R"({})", R"({"models":[{"name":"a","model":"b","modified_at":"t"}]})",
          R"({"models":[{"name":"a","model":"b","modified_at":"t","size":-5}]})",
          R"({"models":[{"name":"a","name":"a","model":"b","modified_at":"t","size":1}]})"})
        EXPECT_FALSE(parse_tags(body)) << body;
}

TEST(OllamaRules, TheToolsTableSkipsItsHeaderAndShortLines) {
    auto models =
        parse_cli_list("NAME  ID  SIZE  MODIFIED\r\nllama3:latest\t365c0bd3   4.7 GB   2 weeks ago\nx y z\n");
    ASSERT_TRUE(models);
    EXPECT_EQ(*models, (std::vector<OllamaModel>{{"llama3:latest", "365c0bd3", "4.7 GB", "2 weeks ago"}}));
    EXPECT_EQ(parse_cli_list("NAME ID SIZE MODIFIED\n").error().kind, OllamaError::Kind::NoModels);
    EXPECT_EQ(parse_cli_list("").error().kind, OllamaError::Kind::NoModels);
}

}  // namespace
}  // namespace qv::summary::ollama
