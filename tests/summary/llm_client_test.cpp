/*
 * Drives the summary client over real local HTTP against two fake servers, one standing for the
 * cloud providers and one for Ollama. A test scripts a reply, builds a request, makes the call,
 * and then inspects both the result and what the servers recorded. Counting recorded requests is
 * how the tests prove that a refusal came before any traffic, or that a retry happened exactly
 * once. The cases cover request contents, the input budget, cancellation, retries, redirects,
 * endpoints, secrecy of errors and logs, and time limits.
 */
#include "summary/llm_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/ai_provider_server.hpp"
#include "fakes/ollama_server.hpp"
#include "summary/http_policy.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::summary {
namespace {

using fakes::AiProviderServer;
using fakes::OllamaServer;
using fakes::Reply;
using namespace std::chrono_literals;

// Reads back what has been logged. It calls install again just to learn the file's path, and gives
// an empty string when logging has no file.
std::string log_text() {
    const auto& setup = qv::log::install();
    return setup.file ? qv::test::read_file(*setup.file) : std::string();
}

// Holds back a reply by the given delay. The reply is taken by value, so the caller's copy stays
// unchanged.
Reply delayed(Reply r, std::chrono::milliseconds delay) {
    r.delay = delay;
    return r;
}

// Sends the body in pieces with a pause between them, so the total time is about pieces times
// interval: 600 pieces at 100 ms take 60 s.
Reply dripping(Reply r, int pieces, std::chrono::milliseconds interval) {
    r.drip_pieces = pieces;
    r.drip_interval = interval;
    return r;
}

// GoogleTest builds a new fixture for each test, so both servers start with no recorded requests
// and the counts in a test are its own.
struct LlmCall : ::testing::Test {
    AiProviderServer cloud;
    OllamaServer ollama;
    std::shared_ptr<http::Client> client = *inference_http_client(300s);

    // Four cloud providers share one fake server and are told apart by path only. The last entry
    // is the default Ollama base, and a custom endpoint is not listed here because it travels in
    // the request.
    ProviderHosts hosts() const {
        const std::string base = cloud.base_url();
        return ProviderHosts{base, base, base, base, ollama.base_url()};
    }
    // A minimal valid request. The prompts are one byte each, which matters where a test expects
    // an exact token estimate.
    SummaryRequest request(LLMProvider provider) const {
        SummaryRequest r;
        r.provider = provider;
        r.model = "m";
        r.api_key = "key-1";
        r.system_prompt = "S";
        r.user_prompt = "U";
        return r;
    }
    // The limit belongs to the LlmClient and is separate from the 300 s bound of the shared HTTP
    // client, so a test can shorten one call without building another transport.
    expected<Completion, std::string> call(
        const SummaryRequest& r, std::chrono::milliseconds limit = std::chrono::seconds(300)) const {
        return LlmClient(hosts(), limit).generate_summary(*client, r);
    }
    // Counts requests across both servers; tests compare it before and after a call to show that
    // nothing was sent.
    std::size_t sent() const { return cloud.requests().size() + ollama.requests().size(); }
};

TEST_F(LlmCall, SendsEachCloudProviderItsBodyAndHeaders) {
    struct Case {
        LLMProvider provider;
        std::string key;
        const char* path;
        const char* text;
    } cases[] = {
        {LLMProvider::OpenAI, "key-1", AiProviderServer::OPENAI_CHAT, "Hello from OpenAI"},
        {LLMProvider::Claude, "key-2", AiProviderServer::ANTHROPIC_MESSAGES, "Hello from Claude"},
        {LLMProvider::Groq, "", AiProviderServer::GROQ_CHAT, "Hello from Groq"},
        {LLMProvider::OpenRouter, "key-4", AiProviderServer::OPENROUTER_CHAT, "Hello from OpenRouter"},
    };
    for (const auto& c : cases) {
        auto r = request(c.provider);
        r.api_key = c.key;
        r.max_tokens = 7;  // only the custom endpoint's
        auto result = call(r);
        ASSERT_TRUE(result) << c.path << ": " << result.error();
        EXPECT_EQ(result->text, c.text);
        EXPECT_FALSE(result->reasoning_seen);
        auto seen = cloud.requests_to(c.path);
        ASSERT_EQ(seen.size(), 1u) << c.path;
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
        if (c.provider == LLMProvider::Claude) {
            EXPECT_EQ(seen[0].header("x-api-key"), c.key);
            EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
            // Claude's key goes in its own header, so sending it as a bearer token as well would
            // be a mistake.
            EXPECT_FALSE(seen[0].header("Authorization"));
            EXPECT_EQ(seen[0].body, build_claude_body("m", "S", "U").dump());
        } else {
            // An empty key still sends the header (the server may trim the blank after "Bearer").
            auto auth = seen[0].header("Authorization");
            ASSERT_TRUE(auth) << c.path;
            EXPECT_EQ(auth->substr(0, 6), "Bearer");
            if (!c.key.empty()) {
                EXPECT_EQ(*auth, "Bearer " + c.key);
            }
            EXPECT_EQ(seen[0].body,
                      build_openai_compat_chat_body(c.provider, "m", "S", "U", {}, {}, {}).dump());
        }
    }
    // Four calls and four requests in total, so none of them also went to a path that was not
    // looked at.
    EXPECT_EQ(cloud.requests().size(), 4u);
}

// The estimate is one token per prompt byte, plus 256, plus the output allowance: 8192 for Claude,
// 1024 for Ollama, the caller's max_tokens for a custom endpoint, and 4096 otherwise. OpenAI with
// 32000 bytes gives 32000 + 256 + 4096 = 36352. The limit itself still passes: Groq with 28416
// bytes comes to exactly 32768, and Claude with 24321 bytes comes to 32769 and is refused.
TEST_F(LlmCall, RefusesAPromptOverTheBudgetBeforeSendingAnything) {
    struct Case {
        LLMProvider provider;
        std::size_t system_bytes, user_bytes;
        std::optional<std::uint32_t> max_tokens;
        std::optional<std::uint64_t> estimate;  // none: within the budget
    } cases[] = {
        {LLMProvider::OpenAI, 30000, 2000, {}, 36352},
        {LLMProvider::Claude, 20000, 4000, {}, {}},
        {LLMProvider::Claude, 20000, 4321, {}, 32769},
        {LLMProvider::Groq, 28416, 0, {}, {}},
        {LLMProvider::Ollama, 31488, 0, {}, {}},
        {LLMProvider::Ollama, 31500, 0, {}, 32780},
        {LLMProvider::CustomOpenAI, 2500, 2500, 28000, 33256},
        {LLMProvider::CustomOpenAI, 28500, 0, {}, 32852},
    };
    for (const auto& c : cases) {
        // The rows share the servers, so the count is taken afresh for each one.
        const std::size_t before = sent();
        auto r = request(c.provider);
        r.system_prompt = std::string(c.system_bytes, 's');
        r.user_prompt = std::string(c.user_bytes, 'u');
        r.max_tokens = c.max_tokens;
        r.custom_endpoint = cloud.base_url() + "/v1";
        cloud.script("/v1/chat/completions", {AiProviderServer::chat("ok")});
        auto result = call(r);
        if (!c.estimate) {
            EXPECT_TRUE(result) << result.error();
            // An accepted row must cause exactly one request, which also shows that a prompt
            // exactly at the limit is really sent.
            EXPECT_EQ(sent(), before + 1);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  fmt::format("This summary stage exceeds the app's safe input budget ({} estimated "
                              "tokens including output allowance; limit 32768). Retry with another "
                              "summary model or less background context. The full saved transcript "
                              "was kept; no input was truncated.",
                              *c.estimate));
        EXPECT_EQ(sent(), before) << "no request for an oversized prompt";
    }
}

// The 40000-byte prompt is over the budget by itself, so getting the cancelled text shows that the
// token is checked before the size.
TEST_F(LlmCall, AFiredTokenWinsOverEverythingElse) {
    rt::CancellationToken token;
    token.cancel();
    for (auto provider : {LLMProvider::OpenAI, LLMProvider::BuiltInAI}) {
        auto r = request(provider);
        r.system_prompt = std::string(40000, 's');
        r.cancel = token;
        EXPECT_EQ(call(r).error(), SUMMARY_CANCELLED);
    }
    EXPECT_EQ(sent(), 0u);
    // Without a token, a built-in model the catalogue does not know fails its 2048-token budget.
    EXPECT_NE(call(request(LLMProvider::BuiltInAI)).error().find("(4354 estimated tokens including output "
                                                                 "allowance; limit 2048)"),
              std::string::npos);
    EXPECT_EQ(sent(), 0u);
}

// Covers both places where a call can be waiting: for the head, and in the middle of the body.
// Either reply would need about 60 s, so finishing within 10 s can only come from the cancel.
TEST_F(LlmCall, ATokenFiredDuringTheReplyEndsTheCallAtOnce) {
    // A head that would come after 60 s, and a body that would take 60 s to drip.
    const Reply slow_head = delayed(AiProviderServer::chat("late"), 60s);
    const Reply slow_body = dripping(AiProviderServer::chat(std::string(600, 'x')), 600, 100ms);
    // The server keeps its requests from the first round, so the number to wait for grows by one
    // each time.
    std::size_t expected_requests = 0;
    for (const Reply& reply : {slow_head, slow_body}) {
        cloud.script(AiProviderServer::OPENAI_CHAT, {reply});
        rt::CancellationToken token;
        auto r = request(LLMProvider::OpenAI);
        r.cancel = token;
        // The call blocks, so it runs on its own thread while this one cancels it.
        auto pending = std::async(std::launch::async, [&] { return call(r); });
        // Waiting until the server has the request makes sure that the cancel hits a call in
        // flight; cancelling earlier would only repeat the check made before sending.
        ASSERT_TRUE(cloud.wait_for_requests(++expected_requests, 10s));
        token.cancel();
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready)
            << "the call did not end after the cancel";
        auto result = pending.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), SUMMARY_CANCELLED);
    }
}

// A retry needs a 400 or 422 whose JSON body names reasoning_effort in any letter case, or says
// that the think value is not supported. A 500, another field's name or a plain-text body ends the
// call after one request. When the second attempt is refused too, its error is returned and there
// is no third.
TEST_F(LlmCall, RetriesOllamaOnceWithoutReasoningEffortWhenItRefusesTheField) {
    struct Case {
        OllamaServer::Mode mode;
        int status;
        const char* body;
        const char* content_type;
        const char* error;  // nullptr: success
        std::size_t requests;
    } cases[] = {
        {OllamaServer::Mode::RefuseReasoningEffort, 400, R"({"error":"unknown field REASONING_EFFORT"})",
         "application/json", nullptr, 2},
        {OllamaServer::Mode::RefuseReasoningEffort, 422,
         R"({"error":{"message":"think value \"none\" is not supported for this model"}})",
         "application/json", nullptr, 2},
        {OllamaServer::Mode::RefuseReasoningEffort, 400, R"({"param":"Reasoning_Effort"})",
         "application/json", nullptr, 2},
        {OllamaServer::Mode::RefuseEverything, 400, R"({"error":"unknown field reasoning_effort"})",
         "application/json",
         "AI endpoint returned HTTP 400. Check provider configuration and availability; response content is "
         "omitted for privacy.",
         2},
        {OllamaServer::Mode::RefuseEverything, 400, R"({"error":"unknown field temperature"})",
         "application/json",
         "AI endpoint returned HTTP 400. Check provider configuration and availability; response content is "
         "omitted for privacy.",
         1},
        {OllamaServer::Mode::RefuseEverything, 422, "reasoning_effort is not supported", "text/plain",
         "AI endpoint returned HTTP 422. Check provider configuration and availability; response content is "
         "omitted for privacy.",
         1},
        {OllamaServer::Mode::RefuseEverything, 500, R"({"error":"reasoning_effort"})", "application/json",
         "AI endpoint returned HTTP 500. Check provider configuration and availability; response content is "
         "omitted for privacy.",
         1},
    };
    for (const auto& c : cases) {
        ollama.set_mode(c.mode, c.status, c.body, c.content_type);
        // Earlier rows leave their requests on the server, so the older ones are cut off below and
        // seen[0] is this row's first attempt.
        const std::size_t before = ollama.requests().size();
        auto r = request(LLMProvider::Ollama);
        r.ollama_endpoint = ollama.base_url() + "/";
        // Ollama's allowance is fixed, so the 99 must not reach the body; both attempts carry
        // 1024.
        r.max_tokens = 99;
        auto result = call(r);
        auto seen = ollama.requests();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(seen.size(), c.requests) << c.body;
        for (const auto& req : seen) EXPECT_EQ(req.path, OllamaServer::CHAT);
        auto first = json::parse_strict(seen[0].body);
        EXPECT_EQ((*first)["reasoning_effort"], "none");
        EXPECT_EQ((*first)["max_tokens"], 1024);
        if (c.requests == 2) {
            auto second = json::parse_strict(seen[1].body);
            // The retry drops only the refused field; the token limit and the authorization header
            // must still be there.
            EXPECT_FALSE(second->contains("reasoning_effort")) << seen[1].body;
            EXPECT_EQ((*second)["max_tokens"], 1024);
            EXPECT_EQ(seen[1].header("Authorization"), "Bearer key-1");
        }
        if (!c.error) {
            ASSERT_TRUE(result) << c.body << ": " << result.error();
            EXPECT_EQ(result->text, "Hello from Ollama");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error) << c.body;
        }
    }
    // The retry is Ollama's alone.
    cloud.script(
        AiProviderServer::OPENAI_CHAT,
        {Reply{422, R"({"error":"unknown field reasoning_effort"})", "application/json", {}, {}, 0, {}}});
    EXPECT_EQ(
        call(request(LLMProvider::OpenAI)).error(),
        "AI endpoint returned HTTP 422. Check provider configuration and availability; response content is "
        "omitted for privacy.");
    // The same refusal from another provider must not be sent again, so one request is recorded.
    EXPECT_EQ(cloud.requests_to(AiProviderServer::OPENAI_CHAT).size(), 1u);
}

// The target is on the same server, so a followed redirect would show up as a request to
// /elsewhere. Two calls with two recorded requests rule out both following and retrying.
TEST_F(LlmCall, NeverFollowsARedirect) {
    for (int status : {301, 308}) {
        cloud.script(AiProviderServer::OPENAI_CHAT,
                     {AiProviderServer::redirect(status, cloud.base_url() + "/elsewhere")});
        EXPECT_EQ(call(request(LLMProvider::OpenAI)).error(), REDIRECT_REFUSED);
    }
    EXPECT_TRUE(cloud.requests_to("/elsewhere").empty());
    EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST_F(LlmCall, PostsToTheCanonicalOllamaAndCustomEndpoints) {
    // The default local base, an Ollama base with a trailing "/", a custom base with a path.
    EXPECT_TRUE(call(request(LLMProvider::Ollama)));
    auto ollama_request = request(LLMProvider::Ollama);
    ollama_request.ollama_endpoint = ollama.base_url() + "/";
    EXPECT_TRUE(call(ollama_request));
    // Both calls reach the same path, so the trailing "/" did not turn into a double slash.
    ASSERT_EQ(ollama.requests_to(OllamaServer::CHAT).size(), 2u);

    cloud.script("/v1/chat/completions", {AiProviderServer::chat("custom")});
    auto custom = request(LLMProvider::CustomOpenAI);
    // The trailing slashes are removed before the chat path is added, giving /v1/chat/completions,
    // while the "/v1" part is kept.
    custom.custom_endpoint = cloud.base_url() + "/v1///";
    custom.temperature = 0.7f;
    auto result = call(custom);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "custom");
    auto seen = cloud.requests_to("/v1/chat/completions");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body,
              R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"m",)"
              R"("temperature":0.699999988079071})");

    const std::size_t before = sent();
    auto refused = request(LLMProvider::Ollama);
    // An empty text is not the same as no endpoint: unset falls back to the default base, as in
    // the first call above, but an empty one is refused.
    refused.ollama_endpoint = "";
    EXPECT_EQ(call(refused).error(), ENDPOINT_REFUSED);
    custom.custom_endpoint = cloud.base_url() + "/v1?x=1";
    EXPECT_EQ(call(custom).error(), ENDPOINT_REFUSED);
    // A custom endpoint has no default to fall back on, so leaving it out gives an error of its
    // own.
    custom.custom_endpoint.reset();
    EXPECT_EQ(call(custom).error(), CUSTOM_ENDPOINT_MISSING);
    EXPECT_EQ(sent(), before);
}

// Plants recognisable markers in the key and in the reply bodies, then searches the returned
// errors and the log for them.
TEST_F(LlmCall, ErrorsAndLogsCarryNoKeyHeaderOrReplyBody) {
    qv::log::install();  // lines go to the log file from here on
    const std::string key = "sk-SECRETKEY";
    cloud.script(AiProviderServer::OPENAI_CHAT, {Reply{401, "SECRETBODY", "text/plain", {}, {}, 0, {}}});
    auto r = request(LLMProvider::OpenAI);
    r.api_key = key;
    auto result = call(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error(),
        "AI endpoint returned HTTP 401. Check provider configuration and availability; response content is "
        "omitted for privacy.");
    // The retry path logs a warning: it must not carry the key or the refusal either.
    ollama.set_mode(OllamaServer::Mode::RefuseEverything, 400, R"({"error":"reasoning_effort SECRETBODY"})");
    auto o = request(LLMProvider::Ollama);
    o.api_key = key;
    auto second = call(o);
    ASSERT_FALSE(second);
    const std::string log = log_text();
    // This must be found first: it shows that the log was captured, without which the searches for
    // secrets would succeed on an empty text.
    EXPECT_NE(log.find("Ollama rejected reasoning_effort; retrying once without it"), std::string::npos);
    // "Bearer" is searched for as well, so a logged authorization header is noticed even if the
    // key in it was masked.
    for (const std::string& secret : {key, std::string("SECRETBODY"), std::string("Bearer")}) {
        EXPECT_EQ(result.error().find(secret), std::string::npos);
        EXPECT_EQ(second.error().find(secret), std::string::npos);
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// A line feed in the key would end the header and let the rest be read as another one. The two
// providers give different texts because Claude's key is a header value by itself, while OpenAI's
// is part of the Authorization value.
TEST_F(LlmCall, RefusesAKeyThatIsNotAHeaderValueBeforeSending) {
    auto claude = request(LLMProvider::Claude);
    claude.api_key = "sk-ant\nX-Injected: 1";
    EXPECT_EQ(call(claude).error(), INVALID_API_KEY_FORMAT);
    auto openai = request(LLMProvider::OpenAI);
    openai.api_key = claude.api_key;
    EXPECT_EQ(call(openai).error(), INVALID_AUTHORIZATION);
    EXPECT_EQ(sent(), 0u);
}

// The two slow rows differ in where the 1 s limit strikes. A head held back for 30 s gives the
// timeout text, but a body that drips for 3 s (30 pieces at 100 ms) has already delivered its
// status, so the cut-off reply is reported as an unexpected format. A 200 with HTML also ends as
// an unexpected format.
TEST_F(LlmCall, TurnsUnusableRepliesAndTransportFailuresIntoFixedTexts) {
    struct Case {
        Reply reply;
        std::chrono::milliseconds limit;
        std::string error;
    } cases[] = {
        {Reply{200, "<html>hello</html>", "text/html", {}, {}, 0, {}}, 300s, UNEXPECTED_FORMAT},
        {AiProviderServer::chat("partial", "length"), 300s, INCOMPLETE_REPLY},
        {Reply{503, "", "text/plain", {}, {}, 0, {}}, 300s,
         "AI endpoint returned HTTP 503. Check provider configuration and availability; response content is "
         "omitted for privacy."},
        {delayed(AiProviderServer::chat("late"), 30s), 1s, "LLM request timed out after 1 seconds"},
        {dripping(AiProviderServer::chat(std::string(300, 'x')), 30, 100ms), 1s, UNEXPECTED_FORMAT},
    };
    for (const auto& c : cases) {
        cloud.script(AiProviderServer::OPENAI_CHAT, {c.reply});
        auto result = call(request(LLMProvider::OpenAI), c.limit);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    // Only the OpenAI host is replaced, by a loopback port where no server is expected, so the
    // connection fails before there is any status.
    ProviderHosts nowhere = hosts();
    nowhere.openai = "http://127.0.0.1:1";
    EXPECT_EQ(LlmClient(nowhere).generate_summary(*client, request(LLMProvider::OpenAI)).error(),
              CONNECT_FAILED);
}

TEST_F(LlmCall, TheInferenceClientBoundsTheWholeReply) {
    // The reply drips for about 2 s; a 1 s client fails it although bytes keep arriving.
    cloud.script("/drip",
                 {dripping(Reply{200, std::string(20, 'x'), "text/plain", {}, {}, 0, {}}, 20, 100ms)});
    // The 300 s client of the fixture would outlast the 2 s drip, so this test builds its own.
    auto one_second = inference_http_client(1s);
    ASSERT_TRUE(one_second);
    http::Request get;
    get.url = cloud.base_url() + "/drip";
    http::Transfer t(**one_second, get);
    // The head arrives within the second and must succeed, so the timeout below falls while the
    // body is being read.
    auto head = t.wait_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    auto body = t.read_body();
    ASSERT_FALSE(body);
    // The kind matters: the transfer must report a timeout, not a generic failure, although data
    // was still flowing. A limit on idle time alone would not fire, since the gaps are only 100
    // ms.
    EXPECT_EQ(body.error().kind, http::TransferError::Kind::Timeout);
}

}  // namespace
}  // namespace qv::summary
