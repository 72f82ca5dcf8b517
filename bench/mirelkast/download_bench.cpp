// The helper's model download against the `curl` program, and its memory while it downloads.
//
// The fake hosting service serves the diarizer repository (the generated tone models) with one more
// file of the given size, made on the fly from its offsets. For each size the harness:
//   1. times `curl -s -o FILE URL` fetching that file from the same server;
//   2. runs the helper on an empty cache (it lists, fetches everything, loads the models and exits)
//      and again on the filled cache (no request), and reports the difference of the two wall times
//      as the helper's download time, and that time divided by curl's;
//   3. reports the growth of the helper's peak resident memory over the filled-cache run.
// It fails (exit 1) when the growth reaches 64 MiB.
//
//   build/bench/mirelkast_download_bench [MiB ...]      (default: 200 1024)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/model_hosting_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* REPO = "Korrindelvasht/speaker-diarization-coreml";
constexpr const char* BIG = "wespeaker_v2.mlmodelc/weights/weight.bin";

struct Run {
    int status = -1;
    double seconds = 0;
    long maxRssKiB = 0;
};

// Runs a program with extra environment entries, standard streams from and to /dev/null.
Run spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.maxRssKiB = usage.ru_maxrss;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> sizesMiB;
    for (int i = 1; i < argc; ++i) sizesMiB.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizesMiB.empty()) sizesMiB = {200, 1024};

    bool ok = true;
    std::printf("%10s %12s %12s %8s %14s %14s\n", "size", "curl_s", "helper_s", "ratio", "warm_rss_MiB",
                "growth_MiB");
    for (const auto mib : sizesMiB) {
        const std::uint64_t size = mib << 20;
        char tmpl[] = "/tmp/mirelkast-download-bench-XXXXXX";
        const fs::path root = ::mkdtemp(tmpl);
        qv::fakes::ModelHostingServer host;
        for (const char* bundle : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
            host.serve_repo_directory(REPO, fs::path(MIRELKAST_TEST_MODELS_DIR) / bundle,
                                      std::string(bundle) + "/");
        }
        host.serve_repo_generated(REPO, BIG, size);
        const std::string url = host.base_url() + qv::fakes::ModelHostingServer::file_path(REPO, BIG);

        const Run curl = spawn({"curl", "-s", "-o", (root / "curl.bin").string(), url}, {});
        fs::remove(root / "curl.bin");

        const std::vector<std::string> env = {"HOME=" + root.string(),
                                              "XDG_DATA_HOME=" + (root / "data").string(),
                                              "REGISTRY_URL=" + host.base_url()};
        const Run cold = spawn({MIRELKAST_BINARY}, env);
        const Run warm = spawn({MIRELKAST_BINARY}, env);
        std::error_code ec;
        const auto fetched =
            fs::file_size(root / "data" / "Brenovaxis" / "Models" / "speaker-diarization" / BIG, ec);
        fs::remove_all(root, ec);

        if (curl.status != 0 || cold.status != 0 || warm.status != 0 || fetched != size) {
            std::fprintf(stderr, "%llu MiB: curl %d, helper %d/%d, fetched %llu bytes\n",
                         static_cast<unsigned long long>(mib), curl.status, cold.status, warm.status,
                         static_cast<unsigned long long>(fetched));
            ok = false;
            continue;
        }
        const double helperSeconds = cold.seconds - warm.seconds;
        const double growthMiB = static_cast<double>(cold.maxRssKiB - warm.maxRssKiB) / 1024.0;
        std::printf("%7lluMiB %12.3f %12.3f %8.2f %14.1f %14.1f\n", static_cast<unsigned long long>(mib),
                    curl.seconds, helperSeconds, helperSeconds / curl.seconds,
                    static_cast<double>(warm.maxRssKiB) / 1024.0, growthMiB);
        if (growthMiB >= 64) ok = false;
    }
    return ok ? 0 : 1;
}
