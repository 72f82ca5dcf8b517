// `pull_ollama_model` reading a 100,000-line progress stream from the fake Ollama server, beside a
// plain libcurl POST that reads the same stream to its end: what the command adds per stream (line
// splitting, decoding, JSON parsing, progress events). Prints the command's time as a ratio to the
// plain read.
//
//   build/bench/ollama_pull_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>

#include "fakes/ollama_server.hpp"
#include "summary/ollama/ollama.hpp"
#include "support/ratio_reporter.hpp"
#include "util/http_client.hpp"

namespace {

using namespace qv::summary;
using qv::fakes::OllamaServer;

constexpr int LINES = 100000;
constexpr int PIECES = 400;

// The stream: LINES progress lines in PIECES pieces of equal size (cut anywhere, mid-line included).
std::string stream_text() {
    std::string all;
    for (int i = 1; i <= LINES; ++i)
        all += fmt::format(
            R"({{"status":"pulling 6a0746a1ec1a","digest":"sha256:6a0746a1ec1a","total":{},"completed":{}}})"
            "\n",
            LINES, i);
    return all;
}

OllamaServer& server() {
    static OllamaServer* s = [] {
        auto* srv = new OllamaServer();
        const std::string all = stream_text();
        std::vector<std::string> pieces;
        const std::size_t size = all.size() / PIECES + 1;
        for (std::size_t at = 0; at < all.size(); at += size) pieces.push_back(all.substr(at, size));
        srv->set_pull_pieces(std::move(pieces));
        return srv;
    }();
    return *s;
}

class CountingEmitter final : public qv::shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string&, const qv::Json&) override {
        ++count;
        return {};
    }
    std::atomic<int> count{0};
};

void BM_PullCommand(benchmark::State& state) {
    ollama::OllamaConfig config;
    config.default_endpoint = server().base_url();
    ollama::DownloadingModels downloading;
    CountingEmitter events;
    for (auto _ : state) {
        auto r = ollama::pull_ollama_model("m", std::nullopt, config, downloading, events);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    // 100 progress events and one completion per pull.
    state.counters["events_per_pull"] =
        static_cast<double>(events.count) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * LINES);
}

size_t discard(char*, size_t size, size_t n, void* total) {
    *static_cast<std::size_t*>(total) += size * n;
    return size * n;
}

void BM_PlainCurlRead(benchmark::State& state) {
    const std::string url = server().base_url() + OllamaServer::PULL;
    const std::string body = R"({"name":"m","stream":true})";
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    std::size_t received = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    for (auto _ : state) {
        received = 0;
        const CURLcode rc = curl_easy_perform(easy);
        if (rc != CURLE_OK || received == 0) state.SkipWithError("plain read failed");
    }
    state.SetItemsProcessed(state.iterations() * LINES);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

// The same stream through the program's HTTP client alone: splits the overhead between the
// transfer loop and the reading of the lines.
void BM_ClientRead(benchmark::State& state) {
    auto client = *qv::http::Client::create();
    qv::http::Request request;
    request.method = "POST";
    request.url = server().base_url() + OllamaServer::PULL;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"name":"m","stream":true})";
    for (auto _ : state) {
        qv::http::Transfer t(*client, request);
        auto head = t.wait_head();
        auto body = t.read_body();
        if (!head || head->status != 200 || !body) state.SkipWithError("client read failed");
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}

BENCHMARK(BM_PullCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCurlRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_with_ratio(argc, argv, "BM_PullCommand", "BM_PlainCurlRead",
                                     "pull_ollama_model per stream / plain libcurl read");
}
