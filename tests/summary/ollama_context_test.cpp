// The Ollama context lookup: the choice between model information, model file and family table,
// the reader of the details reply, and the five-minute cache, through `get_ollama_model_context`
// on the real dispatcher against the fake Ollama server.
#include <gtest/gtest.h>

#include "fakes/ollama_server.hpp"
#include "summary/ollama/metadata.hpp"
#include "summary/provider_commands_fixture.hpp"

namespace qv::summary {
namespace {

using fakes::OllamaServer;
using testing::ProviderCommands;
using namespace std::chrono_literals;

std::string show(const std::string& model_info, const std::string& modelfile = "FROM x",
                 const std::string& family = "llama") {
    return R"({"modelfile":)" + Json(modelfile).dump() + R"(,"details":{"family":")" + family +
           R"(","parameter_size":"8B"},"model_info":)" + model_info + "}";
}

struct OllamaContext : ProviderCommands {
    OllamaServer ollama;
    void SetUp() override {
        ProviderCommands::SetUp();
        services(ProviderHosts{"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9",
                               "http://127.0.0.1:9", ollama.base_url()});
    }
    std::uint64_t context(const std::string& model, Json endpoint = nullptr) {
        auto a = call("get_ollama_model_context", {{"modelName", model}, {"endpoint", std::move(endpoint)}});
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? a.json().get<std::uint64_t>() : 0;
    }
};

TEST_F(OllamaContext, TheContextComesFromModelInfoThenTheModelFileThenTheFamily) {
    struct Case {
        std::string reply;
        std::uint64_t expected;
    } cases[] = {
        {show(R"({"llama.context_length":8192})", "PARAMETER num_ctx 2048"), 8192},
        {show(R"({"context_length":4000})", "PARAMETER num_ctx 2048"), 2048},
        {show(
             R"({"llama.context_length":-1,"llama.context_size":1.5,"context_length":"9","context_size":16384})"),
         16384},
        {show(R"({"context_length":4000})", "FROM x", "qwen2"), 8192},
        {show("{}", "parameter num_ctx 8192", "starcoder"), 4000},
        {show("{}", "FROM x", ""), 8192},  // an empty family: the model name (Mistral-Nemo) decides
        {R"({"modelfile":"PARAMETER num_ctx 3000"})", 3000},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string model = "Mistral-Nemo:" + std::to_string(n++);
        ollama.set_show(model, OllamaServer::json_reply(200, c.reply));
        EXPECT_EQ(context(model), c.expected) << c.reply;
    }
    const auto sent = ollama.requests_to(OllamaServer::SHOW);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"name":"Mistral-Nemo:0","verbose":true})");
}

TEST_F(OllamaContext, AnUnknownModelGetsItsFallbackWhichIsCachedForFiveMinutes) {
    EXPECT_EQ(context("mymodel:latest"), 4000u);
    EXPECT_EQ(context("codellama:13b"), 16384u);
    EXPECT_EQ(ollama.requests_to(OllamaServer::SHOW).size(), 2u);
    advance(299s);
    EXPECT_EQ(context("mymodel:latest"), 4000u);
    EXPECT_EQ(ollama.requests_to(OllamaServer::SHOW).size(), 2u);
    advance(1s);
    EXPECT_EQ(context("mymodel:latest"), 4000u);
    EXPECT_EQ(ollama.requests_to(OllamaServer::SHOW).size(), 3u);
}

TEST_F(OllamaContext, TheEndpointTextIsPartOfTheKeyAsWritten) {
    ollama.set_show("m", OllamaServer::json_reply(200, show(R"({"llama.context_length":6000})")));
    EXPECT_EQ(context("m"), 6000u);
    EXPECT_EQ(context("m", ollama.base_url()), 6000u);        // the default written out is another key
    EXPECT_EQ(context("m", ollama.base_url() + "/"), 4000u);  // "//api/show" is not the route: fallback
    EXPECT_EQ(ollama.requests().size(), 3u);
    EXPECT_EQ(ollama.requests().back().path, "//api/show");
}

TEST_F(OllamaContext, ErrorsAnswer4000AndAreNeverCached) {
    const char* unreadable[] = {
        R"({"details":{},"model_info":{}})",            // no modelfile
        R"({"modelfile":"x","details":null})",          // null is not an object
        R"({"modelfile":"x","details":{"family":7}})",  // wrong type
        R"({"modelfile":"x","model_info":[]})",         // not a map
        R"({"modelfile":"x","modelfile":"y"})",         // key twice
    };
    for (const char* body : unreadable) {
        ollama.set_show("m", OllamaServer::json_reply(200, body));
        EXPECT_EQ(context("m"), 4000u) << body;
    }
    ollama.set_show("m", OllamaServer::json_reply(200, show(R"({"llama.context_length":12000})")));
    EXPECT_EQ(context("m"), 12000u);
    EXPECT_EQ(ollama.requests_to(OllamaServer::SHOW).size(), std::size(unreadable) + 1);
    EXPECT_NE(log_text().find("Failed to fetch context for m: Failed to parse API response: "),
              std::string::npos);
}

TEST(OllamaMetadata, WithoutAServerTheErrorNamesTheEndpointAndIsNotCached) {
    ollama::OllamaConfig config;
    config.default_endpoint = "http://127.0.0.1:9";
    ollama::ModelMetadataCache cache(300s, config);
    auto r = cache.get_or_fetch("m", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot connect to http://127.0.0.1:9. Ollama server may not be running.");
    EXPECT_EQ(ollama::get_ollama_model_context(cache, "m", std::nullopt), 4000u);
}

TEST(OllamaMetadata, TheModelFileAndFamilyRules) {
    using ollama::parse_num_ctx_from_modelfile;
    EXPECT_EQ(parse_num_ctx_from_modelfile("FROM x\nPARAMETER num_ctx 8192\nPARAMETER num_ctx 2048"), 8192u);
    EXPECT_EQ(parse_num_ctx_from_modelfile("x PARAMETER\tnum_ctx  77 y"), 77u);
    EXPECT_EQ(parse_num_ctx_from_modelfile("PARAMETER num_ctx abc\nPARAMETER num_ctx 5"), 5u);
    EXPECT_EQ(parse_num_ctx_from_modelfile("parameter num_ctx 8192"), 4000u);
    EXPECT_EQ(parse_num_ctx_from_modelfile("PARAMETER num_ctx 18446744073709551616"), 4000u);
    EXPECT_EQ(parse_num_ctx_from_modelfile("PARAMETER num_ctx 18446744073709551615"), 18446744073709551615u);

    struct Case {
        const char* name;
        std::uint64_t context;
    } families[] = {{"codellama:13b", 16384}, {"llama3.2:3b", 4096}, {"tinyllama", 4096},
                    {"phi3:mini", 2048},      {"starcoder2", 4000},  {"DeepSeek-R1", 16384},
                    {"neural-chat", 4096}};
    for (const auto& c : families) EXPECT_EQ(ollama::family_default_context(c.name), c.context) << c.name;

    EXPECT_EQ(ollama::get_fallback_metadata("mymodel:latest"),
              (ollama::ModelMetadata{"mymodel:latest", "mymodel", "unknown", 4000}));
    EXPECT_EQ(ollama::extract_context_from_model_info(Json::parse(R"({".context_size":3})"), ""), 3u);
}

}  // namespace
}  // namespace qv::summary
