// The custom endpoint's connection test against a fake endpoint on loopback that answers at once,
// beside a bare libcurl POST of the same body to the same fake; prints the ratio at the end.
//
//   build/bench/custom_openai_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "api/custom_openai_commands.hpp"
#include "fakes/ai_provider_server.hpp"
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

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

void BM_BareCurlPost(benchmark::State& state) {
    const std::string url = server().base_url() + AiProviderServer::OPENAI_CHAT;
    const std::string body = BODY;
    for (auto _ : state) {
        // A fresh handle per request, as the connection test builds a fresh client per call.
        CURL* easy = curl_easy_init();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Authorization: Bearer kkk");
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Expect:");
        std::string reply;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        const CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200) state.SkipWithError("bare POST failed");
        benchmark::DoNotOptimize(reply);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
}

BENCHMARK(BM_ConnectionTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_with_ratio(argc, argv, "BM_ConnectionTest", "BM_BareCurlPost",
                                     "connection test / bare libcurl POST");
}
