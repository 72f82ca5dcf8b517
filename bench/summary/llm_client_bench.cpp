// The one-call LLM client against a fake provider on loopback that answers at once, beside a plain
// libcurl POST of the same bytes to the same fake: what the client adds per request (budget check,
// endpoint policy, body building, reply parsing, the transfer loop). Also the time from firing the
// cancellation token to the call's return while a reply is outstanding.
//
//   build/bench/llm_client_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <map>

#include "fakes/ai_provider_server.hpp"
#include "support/plain_post.hpp"
#include "support/ratio_reporter.hpp"
#include "summary/http_policy.hpp"
#include "summary/llm_client.hpp"

namespace {

using namespace qv::summary;
using qv::fakes::AiProviderServer;

// 32,000 bytes of prompt: the most that fits the budget with a one-token output limit.
constexpr std::size_t PROMPT_BYTES = 32000;

AiProviderServer& server() {
    static AiProviderServer s;
    return s;
}

SummaryRequest custom_request() {
    SummaryRequest r;
    r.provider = LLMProvider::CustomOpenAI;
    r.model = std::string(1, 'm');
    r.api_key = std::string(3, 'k');
    r.system_prompt = std::string(1000, 's');
    r.user_prompt = std::string(PROMPT_BYTES - 1000, 'u');
    r.custom_endpoint = server().base_url() + "/v1";
    r.max_tokens = 1;
    return r;
}

void BM_GenerateSummary(benchmark::State& state) {
    auto client = *inference_http_client(std::chrono::seconds(300));
    const LlmClient llm;
    const SummaryRequest r = custom_request();
    for (auto _ : state) {
        auto result = llm.generate_summary(*client, r);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PROMPT_BYTES));
}

void BM_PlainCurlPost(benchmark::State& state) {
    const SummaryRequest r = custom_request();
    const std::string body =
        build_openai_compat_chat_body(r.provider, r.model, r.system_prompt, r.user_prompt, r.max_tokens,
                                      r.temperature, r.top_p)
            .dump();
    const std::string url = server().base_url() + AiProviderServer::OPENAI_CHAT;
    qv::bench::PlainPost post(url, body, "kkk");
    for (auto _ : state) {
        if (!post.perform()) state.SkipWithError("plain POST failed");
        benchmark::DoNotOptimize(post.reply());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PROMPT_BYTES));
}

// The same POST through the program's HTTP client alone: splits the overhead between the transfer
// loop and the rest of the call.
void BM_ClientPost(benchmark::State& state) {
    const SummaryRequest r = custom_request();
    qv::http::Request request;
    request.method = "POST";
    request.url = server().base_url() + AiProviderServer::OPENAI_CHAT;
    request.headers = {{"Authorization", "Bearer kkk"}, {"Content-Type", "application/json"}};
    request.body = build_openai_compat_chat_body(r.provider, r.model, r.system_prompt, r.user_prompt,
                                                 r.max_tokens, r.temperature, r.top_p)
                       .dump();
    auto client = *inference_http_client(std::chrono::seconds(300));
    for (auto _ : state) {
        qv::http::Transfer t(*client, request);
        auto head = t.wait_head();
        auto body = t.read_body();
        if (!head || head->status != 200 || !body) state.SkipWithError("client POST failed");
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PROMPT_BYTES));
}

// From token.cancel() to the call's return while the reply body is still dripping (a minute in all).
void BM_CancelLatency(benchmark::State& state) {
    static AiProviderServer slow;
    qv::fakes::Reply late = AiProviderServer::chat(std::string(600, 'x'));
    late.drip_pieces = 600;
    late.drip_interval = std::chrono::milliseconds(100);
    slow.script(AiProviderServer::OPENAI_CHAT, {late});
    ProviderHosts hosts;
    hosts.openai = slow.base_url();
    const LlmClient llm(hosts);
    auto client = *inference_http_client(std::chrono::seconds(300));
    SummaryRequest base = custom_request();
    base.provider = LLMProvider::OpenAI;
    base.system_prompt.resize(1);
    base.user_prompt.resize(1);
    std::size_t sent = slow.requests().size();
    for (auto _ : state) {
        qv::rt::CancellationToken token;
        SummaryRequest r = base;
        r.cancel = token;
        auto pending = std::async(std::launch::async, [&] { return llm.generate_summary(*client, r); });
        if (!slow.wait_for_requests(++sent, std::chrono::seconds(10)))
            state.SkipWithError("no request arrived");
        const auto start = std::chrono::steady_clock::now();
        token.cancel();
        auto result = pending.get();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (result || result.error() != SUMMARY_CANCELLED) state.SkipWithError("the call was not cancelled");
    }
}

BENCHMARK(BM_GenerateSummary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCurlPost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientPost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_with_ratio(argc, argv, "BM_GenerateSummary", "BM_PlainCurlPost",
                                     "generate_summary per request / plain libcurl POST");
}
