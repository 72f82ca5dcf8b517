// The custom endpoint's connection test against a fake endpoint on loopback that answers at once,
// beside a bare libcurl POST of the same body to the same fake; prints the ratio at the end.
//
//   build/bench/custom_openai_bench
#include <benchmark/benchmark.h>
#include "api/custom_openai_commands.hpp"
#include "fakes/ai_provider_server.hpp"
#include "support/plain_post.hpp"
#include "support/ratio_reporter.hpp"

namespace {

using qv::fakes::AiProviderServer;

constexpr const char* BODY = R"({"max_tokens":5,"messages":[{"content":"Hi","role":"user"}],"model":"m"})";

AiProviderServer& server() {
    static AiProviderServer s;
    return s;
}

void BM_ConnectionTest(benchmark::State& state) {
    const std::string endpoint = server().base_url() + "/v1";
    for (auto _ : state) {
        auto result = qv::api::api_test_custom_openai_connection(endpoint, std::string("kkk"), "m");
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}

void BM_BareCurlPost(benchmark::State& state) {
    const std::string url = server().base_url() + AiProviderServer::OPENAI_CHAT;
    const std::string body = BODY;
    for (auto _ : state) {
        // A fresh handle per request, as the connection test builds a fresh client per call.
        qv::bench::PlainPost post(url, body, "kkk");
        if (!post.perform()) state.SkipWithError("bare POST failed");
        benchmark::DoNotOptimize(post.reply());
    }
}

BENCHMARK(BM_ConnectionTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_with_ratio(argc, argv, "BM_ConnectionTest", "BM_BareCurlPost",
                                     "connection test / bare libcurl POST");
}
