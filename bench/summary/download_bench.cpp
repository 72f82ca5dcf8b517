// A built-in model download (download_model_detailed: the shared HTTP client, the 8 MiB write
// buffer, the per-piece status update, the fsync and the promotion with its receipt) beside a
// plain libcurl transfer of the same 256 MiB body from the same fake hosting server into a file,
// with the same fsync, in the same run. "fraction" is the download's throughput over the plain
// transfer's: 1.0 means the manager adds nothing. "client_fraction" is the same for a bare transfer
// through the shared HTTP client into a file (no manager), which tells the client's share of the
// difference from the manager's.
//
// Run: build/bench/summary_download_bench (the body is a sparse file in the temporary folder).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "fakes/model_hosting_server.hpp"
#include "summary/summary_engine/model_manager.hpp"
#include "util/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using qv::summary::summary_engine::get_model_by_name;
using qv::summary::summary_engine::ModelManager;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t BODY_BYTES = 256ull << 20;
constexpr const char* MODEL = "gemma3:1b";

size_t write_to_fd(char* data, size_t size, size_t n, void* fd) {
    const size_t len = size * n;
    size_t done = 0;
    while (done < len) {
        const ssize_t w = ::write(*static_cast<int*>(fd), data + done, len - done);
        if (w <= 0) return 0;
        done += static_cast<size_t>(w);
    }
    return len;
}

bool plain_transfer(const std::string& url, const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to_fd);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    const bool ok = curl_easy_perform(curl) == CURLE_OK && ::fsync(fd) == 0;
    curl_easy_cleanup(curl);
    ::close(fd);
    return ok;
}

bool client_transfer(const std::string& url, const fs::path& file) {
    auto client = qv::http::Client::create();
    if (!client) return false;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    qv::http::Request get;
    get.url = url;
    qv::http::Transfer t(**client, std::move(get));
    bool ok = t.wait_head().has_value();
    std::string piece;
    qv::http::TransferError error;
    while (ok) {
        const auto item = t.next(piece, error);
        if (item != qv::http::Transfer::Item::Chunk) {
            ok = item == qv::http::Transfer::Item::End;
            break;
        }
        ok = write_to_fd(piece.data(), 1, piece.size(), &fd) == piece.size();
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void BM_ModelDownloadVersusPlainTransfer(benchmark::State& state) {
    const fs::path work = fs::temp_directory_path() / ("qv-download-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    // A sparse body that starts with the model-file signature.
    const fs::path body = work / "body.gguf";
    {
        int fd = ::open(body.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, "GGUF", 4) != 4 || ::ftruncate(fd, static_cast<off_t>(BODY_BYTES)) != 0) {
            state.SkipWithError("cannot write the body");
            return;
        }
        ::close(fd);
    }
    qv::fakes::ModelHostingServer server;
    const auto def = *get_model_by_name(MODEL);
    const std::string path = def.download_url.substr(std::string("https://huggingface.co").size());
    server.serve_file(path, body);
    ::setenv("HF_ENDPOINT", server.base_url().c_str(), 1);

    const fs::path models = work / "models";
    qv::summary::summary_engine::DownloadLimits limits;
    limits.write_buffer_bytes = static_cast<std::size_t>(state.range(0));
    limits.expected_file = nullptr;  // the body is a stand-in, not the pinned model
    auto manager = *ModelManager::new_with_models_dir(models, limits);
    if (!manager->init()) state.SkipWithError("init failed");
    const fs::path model_file = models / def.gguf_file;
    double download_s = 0, plain_s = 0, client_s = 0;
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(model_file);
        fs::remove(work / "plain.bin");
        fs::remove(work / "client.bin");
        state.ResumeTiming();

        // The three run in a rotating order, so none always follows another's writeback.
        bool failed = false;
        for (int k = 0; k < 3 && !failed; ++k) {
            const int which = static_cast<int>((round + k) % 3);
            const auto t0 = Clock::now();
            if (which == 0) {
                auto r = manager->download_model_detailed(MODEL, nullptr);
                if (!r) state.SkipWithError(r.error().c_str());
                failed = !r;
            } else if (which == 1) {
                failed = !plain_transfer(server.base_url() + path, work / "plain.bin");
                if (failed) state.SkipWithError("plain transfer failed");
            } else {
                failed = !client_transfer(server.base_url() + path, work / "client.bin");
                if (failed) state.SkipWithError("client transfer failed");
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            (which == 0 ? download_s : which == 1 ? plain_s : client_s) += seconds;
        }
        ++round;
        if (failed) break;
    }
    const double mib = static_cast<double>(BODY_BYTES) / (1 << 20) * static_cast<double>(state.iterations());
    if (download_s > 0 && plain_s > 0 && client_s > 0) {
        state.counters["download_MiB_s"] = mib / download_s;
        state.counters["plain_MiB_s"] = mib / plain_s;
        state.counters["fraction"] = plain_s / download_s;
        state.counters["client_fraction"] = plain_s / client_s;
    }
    ::unsetenv("HF_ENDPOINT");
    fs::remove_all(work);
}
// The argument is the download's write buffer: the shipped 8 MiB, and 256 KiB for comparison.
BENCHMARK(BM_ModelDownloadVersusPlainTransfer)
    ->ArgName("buffer")
    ->Arg(8 << 20)
    ->Arg(256 << 10)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
