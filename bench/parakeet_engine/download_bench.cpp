// The engine's download of the default catalogue model against a bare libcurl GET of the same files.
//
// The fake hosting service serves the v3 model's four files at their catalogue sizes (sparse files)
// under the catalogue's own repository path; HF_ENDPOINT points the catalogue at it. Each round:
//   1. fetches the four files with one plain libcurl easy handle each, written to a file;
//   2. downloads the model through ParakeetEngine::download_model_detailed into an empty models
//      folder, with a progress callback, and checks the four sizes.
// Both write the same 670 MB to the same disk from the same host in the same run. It prints each
// round and the medians; "ratio" is the engine's wall time over libcurl's.
//
//   build/bench/parakeet_download_bench [rounds]      (default: 3)
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/model_hosting_server.hpp"
#include "parakeet_engine/parakeet_engine.hpp"

namespace {

namespace fs = std::filesystem;
using qv::parakeet_engine::ParakeetEngine;
using qv::parakeet_engine::ParakeetModelSpec;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// GETs each file with a fresh easy handle into `folder`; false on any failure or short file.
bool curl_fetch(const std::string& base_url, const ParakeetModelSpec& spec, const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& f : spec.files) {
        const fs::path target = folder / f.name;
        FILE* out = std::fopen(target.c_str(), "wb");
        if (!out) return false;
        CURL* easy = curl_easy_init();
        const std::string url = base_url + "/" + f.name;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        const CURLcode code = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        std::fclose(out);
        std::error_code ec;
        if (code != CURLE_OK || fs::file_size(target, ec) != f.size) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    char tmpl[] = "/tmp/parakeet-download-bench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const ParakeetModelSpec shipped = qv::parakeet_engine::parakeet_model_specs()[0];
    const fs::path served = root / "served";
    fs::create_directories(served);
    std::uint64_t total = 0;
    for (const auto& f : shipped.files) {
        const fs::path p = served / f.name;
        { std::FILE* out = std::fopen(p.c_str(), "wb"); if (out) std::fclose(out); }
        fs::resize_file(p, f.size);  // sparse: reading it costs no disk
        total += f.size;
    }

    qv::fakes::ModelHostingServer host;
    const std::string hub = "https://huggingface.co";
    const std::string path_prefix = shipped.base_url.substr(hub.size());
    for (const auto& f : shipped.files) host.serve_file(path_prefix + "/" + f.name, served / f.name);
    ::setenv("HF_ENDPOINT", host.base_url().c_str(), 1);
    const ParakeetModelSpec spec = qv::parakeet_engine::parakeet_model_specs()[0];

    bool ok = true;
    std::vector<double> curl_s, engine_s;
    std::printf("model %s, %llu bytes in %zu files\n", spec.name.c_str(), static_cast<unsigned long long>(total),
                spec.files.size());
    std::printf("%6s %10s %10s %8s %14s\n", "round", "curl_s", "engine_s", "ratio", "engine_MB/s");
    for (int r = 1; r <= rounds; ++r) {
        const fs::path curl_folder = root / "curl";
        auto started = Clock::now();
        const bool fetched = curl_fetch(spec.base_url, spec, curl_folder);
        const double c = seconds_since(started);
        fs::remove_all(curl_folder);

        const fs::path models = root / "models";
        auto engine = ParakeetEngine::new_with_models_dir(models);
        if (!engine || !fetched) {
            std::fprintf(stderr, "round %d: %s\n", r, fetched ? engine.error().c_str() : "libcurl fetch failed");
            ok = false;
            break;
        }
        (*engine)->discover_models();
        std::uint64_t reports = 0;
        started = Clock::now();
        auto done = (*engine)->download_model_detailed(spec.name, [&reports](const auto&) { ++reports; });
        const double e = seconds_since(started);
        bool sizes = true;
        for (const auto& f : spec.files) {
            std::error_code ec;
            sizes = sizes && fs::file_size(models / "parakeet" / spec.name / f.name, ec) == f.size;
        }
        fs::remove_all(models);
        if (!done || !sizes) {
            std::fprintf(stderr, "round %d: engine download %s\n", r,
                         done ? "left files of the wrong size" : done.error().message.c_str());
            ok = false;
            break;
        }
        curl_s.push_back(c);
        engine_s.push_back(e);
        std::printf("%6d %10.3f %10.3f %8.2f %14.1f\n", r, c, e, e / c, static_cast<double>(total) / 1e6 / e);
    }
    if (ok) {
        const double c = median(curl_s), e = median(engine_s);
        std::printf("%6s %10.3f %10.3f %8.2f %14.1f\n", "median", c, e, e / c, static_cast<double>(total) / 1e6 / e);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    curl_global_cleanup();
    return ok ? 0 : 1;
}
