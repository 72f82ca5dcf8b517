// The cloud model lists through the real dispatcher against the fake provider: keys, the shared
// five-minute cache, the chat filters, the readers of each reply format, redirects, and the
// OpenRouter list with its failure texts.
#include <gtest/gtest.h>

#include "fakes/ai_provider_server.hpp"
#include "summary/groq/groq.hpp"
#include "summary/openai/openai.hpp"
#include "summary/provider_commands_fixture.hpp"
#include "util/key_mask.hpp"

namespace qv::summary {
namespace {

using fakes::AiProviderServer;
using fakes::Reply;
using testing::ProviderCommands;
using namespace std::chrono_literals;

Reply status(int code, std::string body = "{}") {
    return Reply{code, std::move(body), "application/json", {}, {}, 0, {}};
}

std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.at("id").get<std::string>());
    return out;
}

std::vector<std::string> fallback_ids(const std::string& command) {
    Json j;
    if (command == "get_openai_models") j = Json(openai::get_fallback_models());
    if (command == "get_anthropic_models") j = Json(anthropic::get_fallback_models());
    if (command == "get_groq_models") j = Json(groq::get_fallback_models());
    return ids(j);
}

struct ModelLists : ProviderCommands {
    AiProviderServer cloud;
    void SetUp() override {
        ProviderCommands::SetUp();
        const std::string base = cloud.base_url();
        services(ProviderHosts{base, base, base, base, "http://127.0.0.1:9"});
    }
    Json list(const std::string& command, Json payload = {{"apiKey", "sk-test"}}) {
        auto a = call(command, std::move(payload));
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? a.json() : Json();
    }
};

TEST_F(ModelLists, WithoutAUsableKeyEveryListIsItsFallbackAndNothingIsAsked) {
    const Json payloads[] = {Json::object(),
                             {{"apiKey", nullptr}},
                             {{"apiKey", ""}},
                             {{"apiKey", "   "}},
                             {{"apiKey", "\u3000\t"}},
                             // The mask of a stored key, with no key stored: never sent as a key.
                             {{"apiKey", qv::keys::KEY_MASK}}};
    for (const char* command : {"get_openai_models", "get_anthropic_models", "get_groq_models"})
        for (const auto& payload : payloads)
            EXPECT_EQ(ids(list(command, payload)), fallback_ids(command)) << command << " " << payload.dump();
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(fallback_ids("get_openai_models").size(), 23u);
    EXPECT_EQ(list("get_groq_models", Json::object()).dump(),
              R"([{"id":"llama-3.3-70b-versatile","owned_by":null}])");
    EXPECT_EQ(list("get_anthropic_models", Json::object())[0].dump(),
              R"({"id":"claude-sonnet-4-5-20250929","display_name":"Claude 4.5 Sonnet"})");
}

TEST_F(ModelLists, OpenAIKeepsChatModelsInOrderAndServesTheCacheForFiveMinutesWhateverTheKey) {
    cloud.script(
        AiProviderServer::MODELS,
        {AiProviderServer::models(R"([{"id":"gpt-4o","object":"model","owned_by":"openai"},)"
                                  R"({"id":"text-embedding-3-small","object":"model","owned_by":"openai"},)"
                                  R"({"id":"whisper-1","object":"model","owned_by":"openai"},)"
                                  R"({"id":"o4-mini","object":"model","owned_by":"openai","extra":[1]}])")});
    EXPECT_EQ(list("get_openai_models", {{"apiKey", "  sk-one  "}}).dump(),
              R"([{"id":"gpt-4o"},{"id":"o4-mini"}])");
    const auto sent = cloud.requests_to(AiProviderServer::MODELS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-one");  // trimmed

    advance(299s);
    EXPECT_EQ(list("get_openai_models", {{"apiKey", "sk-two"}}).dump(),
              R"([{"id":"gpt-4o"},{"id":"o4-mini"}])");
    EXPECT_EQ(cloud.requests_to(AiProviderServer::MODELS).size(), 1u);

    advance(1s);
    list("get_openai_models", {{"apiKey", "sk-two"}});
    EXPECT_EQ(cloud.requests_to(AiProviderServer::MODELS).size(), 2u);
}

TEST_F(ModelLists, ARefusedKeyAnswersTheFallbackAndLogsTheStatusButNeverTheKeyOrBody) {
    cloud.script(AiProviderServer::MODELS, {status(401, R"({"error":"SECRET-BODY"})")});
    EXPECT_EQ(ids(list("get_openai_models", {{"apiKey", "sk-secret-key"}})),
              fallback_ids("get_openai_models"));
    const std::string log = log_text();
    EXPECT_NE(log.find("OpenAI API returned status 401 Unauthorized. Using fallback models."),
              std::string::npos);
    EXPECT_EQ(log.find("sk-secret-key"), std::string::npos);
    EXPECT_EQ(log.find("SECRET-BODY"), std::string::npos);
}

TEST_F(ModelLists, AFallbackIsNeverCachedSoTheNextCallAsksAgain) {
    cloud.script(
        AiProviderServer::MODELS,
        {AiProviderServer::models(R"([{"id":"text-embedding-3-large","object":"model","owned_by":"o"}])"),
         AiProviderServer::models(R"([{"id":"gpt-4.1","object":"model","owned_by":"o"}])")});
    EXPECT_EQ(ids(list("get_openai_models")), fallback_ids("get_openai_models"));
    EXPECT_EQ(ids(list("get_openai_models")), std::vector<std::string>{"gpt-4.1"});
    EXPECT_NE(log_text().find("No chat models returned from OpenAI API. Using fallback."), std::string::npos);
}

TEST_F(ModelLists, AnUnreadableReplyAnswersTheFallback) {
    const std::string good = R"({"id":"gpt-4o","object":"model","owned_by":"o"})";
    const std::string unreadable[] = {
        R"({"object":"list"})",                                                        // no data
        R"({"data":{}})",                                                              // data not a list
        R"({"data":[{"id":"gpt-4o","object":"model"}]})",                              // owned_by required
        R"({"data":[{"id":"gpt-4o","object":"model","owned_by":null}]})",              // null is not text
        R"({"data":[{"id":5,"object":"model","owned_by":"o"}]})",                      // wrong type
        R"({"data":[{"id":"gpt-4o","id":"gpt-5","object":"model","owned_by":"o"}]})",  // key twice
        "not json",
    };
    for (const auto& body : unreadable) {
        cloud.script(AiProviderServer::MODELS, {status(200, body)});
        EXPECT_EQ(ids(list("get_openai_models")), fallback_ids("get_openai_models")) << body;
    }
    cloud.script(AiProviderServer::MODELS, {status(200, R"({"data":[)" + good + R"(],"has_more":false})")});
    EXPECT_EQ(ids(list("get_openai_models")), std::vector<std::string>{"gpt-4o"});
}

TEST_F(ModelLists, GroqNeedsObjectButNotOwner) {
    cloud.script(
        AiProviderServer::GROQ_MODELS,
        {AiProviderServer::models(R"([{"id":"qwen-qwq-32b","object":"model"},)"
                                  R"({"id":"llama-guard-4-12b","object":"model","owned_by":"Meta"},)"
                                  R"({"id":"whisper-large-v3","object":"model","owned_by":"OpenAI"},)"
                                  R"({"id":"gemma2-9b-it","object":"model","owned_by":"Google"}])"),
         AiProviderServer::models(R"([{"id":"qwen-qwq-32b","owned_by":"Alibaba"}])")});
    auto first = call("get_groq_models", {{"apiKey", "gsk"}});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.text,
              R"([{"id":"qwen-qwq-32b","owned_by":null},{"id":"gemma2-9b-it","owned_by":"Google"}])");
    EXPECT_EQ(cloud.requests_to(AiProviderServer::GROQ_MODELS)[0].header("Authorization"), "Bearer gsk");

    advance(300s);
    EXPECT_EQ(ids(list("get_groq_models")), fallback_ids("get_groq_models"));
}

TEST_F(ModelLists, AnthropicKeepsClaudeIdsInAnyCaseAsSentWithTheirDisplayNames) {
    cloud.script(
        AiProviderServer::MODELS,
        {AiProviderServer::models(R"([{"id":"Claude-Opus-X","display_name":"Opus X","created_at":"2025"},)"
                                  R"({"id":"gpt-4o","display_name":"not claude"},)"
                                  R"({"id":"claude-haiku-y","type":"model"}])")});
    auto a = call("get_anthropic_models", {{"apiKey", "ak"}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(
        a.text,
        R"([{"id":"Claude-Opus-X","display_name":"Opus X"},{"id":"claude-haiku-y","display_name":null}])");
    const auto sent = cloud.requests_to(AiProviderServer::MODELS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("x-api-key"), "ak");
    EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
}

TEST_F(ModelLists, ARedirectIsFollowedWithinTheOriginOnlySoTheKeyNeverLeavesIt) {
    AiProviderServer elsewhere;
    cloud.script(AiProviderServer::MODELS,
                 {AiProviderServer::redirect(302, elsewhere.base_url() + "/v1/models")});
    EXPECT_EQ(ids(list("get_anthropic_models", {{"apiKey", "ak-secret"}})),
              fallback_ids("get_anthropic_models"));
    EXPECT_TRUE(elsewhere.requests().empty());

    cloud.script(AiProviderServer::MODELS, {AiProviderServer::redirect(307, "/v2/models")});
    cloud.script("/v2/models", {AiProviderServer::models(R"([{"id":"claude-moved"}])")});
    EXPECT_EQ(ids(list("get_anthropic_models", {{"apiKey", "ak-secret"}})),
              std::vector<std::string>{"claude-moved"});
    const auto moved = cloud.requests_to("/v2/models");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].header("x-api-key"), "ak-secret");
}

TEST_F(ModelLists, AReplyThatDoesNotComeWithinTheLimitAnswersTheFallback) {
    app->state<ProviderServices>()->list_limit = 200ms;
    Reply slow = AiProviderServer::models(R"([{"id":"gpt-4o","object":"model","owned_by":"o"}])");
    slow.delay = 1h;  // ended by the fake's destructor
    cloud.script(AiProviderServer::MODELS, {slow});
    EXPECT_EQ(ids(list("get_openai_models")), fallback_ids("get_openai_models"));
}

TEST_F(ModelLists, OpenRouterMapsEveryEntryAndPrefersTheTopProvidersContextLength) {
    cloud.script(AiProviderServer::OPENROUTER_MODELS,
                 {AiProviderServer::models(
                     R"([{"id":"x"},)"
                     R"({"id":"a/b","name":"B","context_length":8000,"top_provider":{"context_length":4096},)"
                     R"("pricing":{"prompt":"0.1","completion":null}},)"
                     R"({"id":"c","context_length":4294967295,"top_provider":{},"pricing":{}}])")});
    auto a = call("get_openrouter_models");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(
        a.text,
        R"([{"id":"x","name":"Unknown","context_length":null,"prompt_price":null,"completion_price":null},)"
        R"({"id":"a/b","name":"B","context_length":4096,"prompt_price":"0.1","completion_price":null},)"
        R"({"id":"c","name":"Unknown","context_length":4294967295,"prompt_price":null,"completion_price":null}])");
    EXPECT_FALSE(cloud.requests_to(AiProviderServer::OPENROUTER_MODELS)[0].header("Authorization"));
}

TEST_F(ModelLists, OpenRouterFailsWithItsTexts) {
    struct Case {
        Reply reply;
        std::string prefix;
    } cases[] = {
        {AiProviderServer::models(R"([{"id":"x","context_length":4294967296}])"),
         "Failed to parse JSON response: "},
        {AiProviderServer::models(R"([{"id":"x","top_provider":{"context_length":-1}}])"),
         "Failed to parse JSON response: "},
        {status(200, R"({"data":[{"name":"no id"}]})"), "Failed to parse JSON response: "},
        {status(503), "HTTP request failed with status: 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        cloud.script(AiProviderServer::OPENROUTER_MODELS, {c.reply});
        auto a = call("get_openrouter_models");
        ASSERT_FALSE(a.ok) << a.text;
        EXPECT_EQ(a.error().rfind(c.prefix, 0), 0u) << a.error();
    }
    app->state<ProviderServices>()->hosts.openrouter = "http://127.0.0.1:9";
    auto refused = call("get_openrouter_models");
    EXPECT_EQ(refused.error().rfind("Failed to make HTTP request: ", 0), 0u) << refused.error();
}

TEST(ChatFilters, OpenAIAndGroqTellChatModelsApart) {
    struct Case {
        const char* id;
        bool openai;
        bool groq;
    } cases[] = {
        {"GPT-4o", true, true},
        {"gpt-4o-mini-tts", false, true},
        {"gpt-4o-audio-preview", false, true},
        {"gpt-4o-realtime-preview", false, true},
        {"text-embedding-3-small", false, false},
        {"o1", false, true},
        {"o4-mini", true, true},
        {"chatgpt-4o-latest", true, true},
        {"llama-guard-4-12b", false, false},
        {"whisper-large-v3", false, false},
        {"qwen-qwq-32b", false, true},
        {"x-tool-use-preview", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(openai::is_chat_model(c.id), c.openai) << c.id;
        EXPECT_EQ(groq::is_chat_model(c.id), c.groq) << c.id;
    }
}

}  // namespace
}  // namespace qv::summary
