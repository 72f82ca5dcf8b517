// The helper's model download against the `curl` program, and its memory while it downloads.
//
// The fake hosting service serves one pinned file of the given size, made on the fly from its offsets.
// For each size the harness:
//   1. times `curl -s -o FILE URL` fetching that file from the same server, and takes its SHA-256;
//   2. times the helper's downloader fetching it into a model folder with that hash pinned (the
//      transfer, the size check and the SHA-256 before the file is moved into place), and reports that
//      time divided by curl's;
//   3. reports the growth of this process's peak resident memory over the download.
// It fails (exit 1) when the growth reaches 64 MiB or the file is not kept.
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

#include "ModelRegistry.hpp"
#include "Shared/Download/FileDownloader.hpp"
#include "fakes/model_hosting_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* REPO = "Wespeaker/wespeaker-voxceleb-resnet34-LM";
constexpr const char* REVISION = "f0c48c298fd835726c27956a5d617bad7115627e";
constexpr const char* BIG = "voxceleb_resnet34_LM.onnx";

long peakRssKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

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
    std::printf("%10s %12s %12s %8s %14s\n", "size", "curl_s", "helper_s", "ratio", "growth_MiB");
    for (const auto mib : sizesMiB) {
        const std::uint64_t size = mib << 20;
        char tmpl[] = "/tmp/mirelkast-download-bench-XXXXXX";
        const fs::path root = ::mkdtemp(tmpl);
        qv::fakes::ModelHostingServer host;
        const std::string path = std::string("/") + REPO + "/resolve/" + REVISION + "/" + BIG;
        host.serve_generated(path, size);

        const Run curl =
            spawn({"curl", "-s", "-o", (root / "curl.bin").string(), host.base_url() + path}, {});
        const std::string sha256 = mirelkast::FileDownloader::sha256Of(root / "curl.bin");
        fs::remove(root / "curl.bin");

        mirelkast::ModelRegistry::setBaseURL(host.base_url());
        const long rssBefore = peakRssKiB();
        const auto started = std::chrono::steady_clock::now();
        bool kept = false;
        try {
            kept = mirelkast::FileDownloader::ensure(mirelkast::RemoteFile{BIG, static_cast<int64_t>(size)},
                                                     REPO, root / "models" / "wespeaker_v2.onnx", true,
                                                     std::nullopt, {}, root,
                                                     mirelkast::FileDownloader::Pin{REVISION, sha256}) ==
                   mirelkast::FileDownloader::Outcome::downloaded;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%llu MiB: %s\n", static_cast<unsigned long long>(mib), e.what());
        }
        const double helperSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double growthMiB = static_cast<double>(peakRssKiB() - rssBefore) / 1024.0;
        std::error_code ec;
        fs::remove_all(root, ec);
        if (curl.status != 0 || !kept) {
            std::fprintf(stderr, "%llu MiB: curl %d, kept %d\n", static_cast<unsigned long long>(mib),
                         curl.status, kept ? 1 : 0);
            ok = false;
            continue;
        }
        std::printf("%7lluMiB %12.3f %12.3f %8.2f %14.1f\n", static_cast<unsigned long long>(mib),
                    curl.seconds, helperSeconds, helperSeconds / curl.seconds, growthMiB);
        if (growthMiB >= 64) ok = false;
    }
    return ok ? 0 : 1;
}
