// The built helper fetching its models from the fake hosting service (REGISTRY_URL) into an empty
// or damaged cache: what it asks for, what it writes, and how it recovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "fakes/model_hosting_server.hpp"
#include "fixture.hpp"
#include "support/test_env.hpp"

namespace mirelkast::test {
namespace {

namespace fs = std::filesystem;
using Host = qv::fakes::ModelHostingServer;
using Mode = Host::Mode;

constexpr const char* REPO = "Korrindelvasht/speaker-diarization-coreml";
const char* const BUNDLES[] = {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};

std::vector<fs::path> filesBelow(const fs::path& root) {
    std::vector<fs::path> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root));
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct HubProgram : ::testing::Test {
    Host host;
    fs::path folder = modelsRoot() / "speaker-diarization";

    void SetUp() override {
        fs::remove_all(modelsRoot());
        for (const char* bundle : BUNDLES) {
            host.serve_repo_directory(REPO, fs::path(MIRELKAST_TEST_MODELS_DIR) / bundle,
                                      std::string(bundle) + "/");
        }
        host.serve_repo_file(REPO, "config.json", "{}");
        host.serve_repo_file(REPO, "README.txt", "tone models");
        host.serve_repo_file(REPO, "notes.md", "never fetched");
        host.serve_repo_file(REPO, "other.mlmodelc/coremldata.bin", "excluded");
        host.serve_repo_file(REPO, "other.mlmodelc/model.onnx", "excluded");
    }
    RunResult run(std::vector<std::string> env = {}) {
        env.push_back("REGISTRY_URL=" + host.base_url());
        return runHelper({}, "", env);
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : host.requests()) out.push_back(r.path);
        return out;
    }
    size_t count(const std::string& path) const {
        const auto p = paths();
        return static_cast<size_t>(std::count(p.begin(), p.end(), path));
    }
    // Every file the hub lists for the two bundles, by repository path.
    std::vector<std::string> bundleFiles() const {
        std::vector<std::string> out;
        for (const char* bundle : BUNDLES) {
            for (const auto& f : filesBelow(fs::path(MIRELKAST_TEST_MODELS_DIR) / bundle)) {
                out.push_back(std::string(bundle) + "/" + f.generic_string());
            }
        }
        return out;
    }
};

TEST_F(HubProgram, AnEmptyCacheIsFilledFromTheHubOnceAndThenUsedOffline) {
    const RunResult first = run();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "{\"finalized_through\":0}\n");

    EXPECT_EQ(count("/api/models/Korrindelvasht/speaker-diarization-coreml/tree/main"), 1u);
    for (const char* bundle : BUNDLES) EXPECT_EQ(count(Host::listing_path(REPO, bundle)), 1u) << bundle;
    for (const auto& file : bundleFiles()) EXPECT_EQ(count(Host::file_path(REPO, file)), 1u) << file;
    EXPECT_EQ(count(Host::file_path(REPO, "config.json")), 1u);
    EXPECT_EQ(count(Host::file_path(REPO, "README.txt")), 1u);
    for (const auto& p : paths()) {
        EXPECT_EQ(p.find("other.mlmodelc"), std::string::npos) << p;
        EXPECT_EQ(p.find("notes.md"), std::string::npos) << p;
    }
    for (const auto& f : filesBelow(modelsRoot())) {
        EXPECT_FALSE(f.string().ends_with(".partial") || f.string().ends_with(".partial.etag")) << f;
    }
    for (const auto& file : bundleFiles()) {
        EXPECT_EQ(qv::test::read_file(folder / file),
                  qv::test::read_file(fs::path(MIRELKAST_TEST_MODELS_DIR) / file))
            << file;
    }

    host.clear_requests();
    const RunResult second = run();
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(HubProgram, ABundleWithoutItsMarkerIsPurgedAndFetchedAgain) {
    installTestModels();
    fs::remove(folder / "pyannote_segmentation.mlmodelc" / "coremldata.bin");
    qv::test::write_file(folder / "stale.bin", "left by an older version");
    const RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(
        r.err.find("[WARN] [Brenovaxis.DownloadUtils] First load failed: Missing coremldata.bin in model: "
                   "pyannote_segmentation.mlmodelc\n"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(folder / "stale.bin"));  // the whole folder was purged
    EXPECT_TRUE(fs::exists(folder / "pyannote_segmentation.mlmodelc" / "coremldata.bin"));
    for (const auto& file : bundleFiles()) EXPECT_EQ(count(Host::file_path(REPO, file)), 1u) << file;
}

TEST_F(HubProgram, WhatAnInterruptedDownloadLeftIsFetchedAgain) {
    // Both bundle folders exist, but the last file never arrived: no finished-download marker.
    installTestModels();
    fs::remove(folder / "wespeaker_v2.mlmodelc" / "model.onnx");
    qv::test::write_file(folder / "wespeaker_v2.mlmodelc" / "model.onnx.partial", "half");
    const RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("First load failed: No loadable model.onnx in"), std::string::npos) << r.err;
    EXPECT_EQ(
        qv::test::read_file(folder / "wespeaker_v2.mlmodelc" / "model.onnx"),
        qv::test::read_file(fs::path(MIRELKAST_TEST_MODELS_DIR) / "wespeaker_v2.mlmodelc" / "model.onnx"));
    EXPECT_FALSE(fs::exists(folder / "wespeaker_v2.mlmodelc" / "model.onnx.partial"));
}

TEST_F(HubProgram, AHubThatFindsNothingCostsTwoAttemptsAndFails) {
    host.set_mode(Host::listing_path(REPO, ""), Mode::Missing);
    const RunResult r = run();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count(Host::listing_path(REPO, "")), 2u);
    EXPECT_NE(r.err.find("First load failed: "), std::string::npos) << r.err;

    // A listing without the bundles: the presence check names the first missing one.
    host.set_mode(Host::listing_path(REPO, ""), Mode::Normal);
    Host empty;
    empty.serve_repo_file(REPO, "config.json", "{}");
    const RunResult none = runHelper({}, "", {"REGISTRY_URL=" + empty.base_url()});
    EXPECT_NE(none.exitCode, 0);
    EXPECT_NE(none.err.find("fatal error: Model file not found: pyannote_segmentation.mlmodelc"),
              std::string::npos)
        << none.err;
}

TEST_F(HubProgram, BundlesWithoutOnnxFilesFailWithoutAPurgeOrASecondDownload) {
    Host coreml;
    for (const char* bundle : BUNDLES) {
        coreml.serve_repo_file(REPO, std::string(bundle) + "/coremldata.bin", "marker");
        coreml.serve_repo_file(REPO, std::string(bundle) + "/model.mil", "program");
        coreml.serve_repo_file(REPO, std::string(bundle) + "/weights/weight.bin", std::string(2048, 'w'));
    }
    const std::vector<std::string> env = {"REGISTRY_URL=" + coreml.base_url()};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        coreml.clear_requests();
        const RunResult r = runHelper({}, "", env);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(
            r.err.find("No loadable model.onnx in " + (folder / "pyannote_segmentation.mlmodelc").string()),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("First load failed"), std::string::npos) << r.err;
        if (round == 0) {
            std::map<std::string, int> seen;
            for (const auto& q : coreml.requests()) ++seen[q.path];
            for (const auto& [path, n] : seen) EXPECT_EQ(n, 1) << path;
            EXPECT_EQ(seen.size(), 1u + 2u + 2u * 3u + 2u);  // root, bundles, their files, weights/ folders
        } else {
            EXPECT_TRUE(coreml.requests().empty());
        }
        EXPECT_TRUE(fs::exists(folder / "wespeaker_v2.mlmodelc" / "weights" / "weight.bin"));
    }
}

TEST_F(HubProgram, ListedPathsNeverLeaveTheRepositoryFolder) {
    host.add_listing_entry(REPO, "", R"({"type":"file","path":"../x.txt","size":3})");
    host.add_listing_entry(REPO, "", R"({"type":"file","path":"/tmp/abs.txt","size":3})");
    host.add_listing_entry(REPO, "pyannote_segmentation.mlmodelc",
                           R"({"type":"file","path":"pyannote_segmentation.mlmodelc/../../evil","size":3})");
    host.add_listing_entry(REPO, "", R"({"type":"directory","path":"..","size":0})");
    const RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(modelsRoot() / "x.txt"));
    EXPECT_FALSE(fs::exists(modelsRoot() / "evil"));
    EXPECT_FALSE(fs::exists(modelsRoot().parent_path() / "evil"));
    for (const auto& p : paths()) {
        EXPECT_EQ(p.find("x.txt"), std::string::npos) << p;
        EXPECT_EQ(p.find("evil"), std::string::npos) << p;
        EXPECT_EQ(p.find("abs.txt"), std::string::npos) << p;
    }
    EXPECT_NE(r.err.find("Skipping unsafe path in the repository listing: ../x.txt"), std::string::npos)
        << r.err;
}

TEST_F(HubProgram, TheTokenGoesOnlyWhereItBelongs) {
    // An empty HF_TOKEN wins over the next variable.
    const RunResult empty = run({"HF_TOKEN=", "HUGGING_FACE_HUB_TOKEN=abc"});
    ASSERT_EQ(empty.exitCode, 0) << empty.err;
    for (const auto& q : host.requests()) {
        const auto auth = q.header("Authorization");
        ASSERT_TRUE(auth) << q.path;
        EXPECT_TRUE(*auth == "Bearer" || *auth == "Bearer ") << *auth;
    }

    // Files redirected to another listener: the token stays with the first one.
    fs::remove_all(modelsRoot());
    host.clear_requests();
    for (const auto& file : bundleFiles()) host.set_mode(Host::file_path(REPO, file), Mode::RedirectToSecond);
    const RunResult redirected = run({"HF_TOKEN=abc"});
    ASSERT_EQ(redirected.exitCode, 0) << redirected.err;
    size_t second = 0;
    for (const auto& q : host.requests()) {
        if (q.listener == 1) {
            ++second;
            EXPECT_FALSE(q.header("Authorization")) << q.path;
        } else {
            EXPECT_EQ(q.header("Authorization"), "Bearer abc") << q.path;
        }
    }
    EXPECT_EQ(second, bundleFiles().size());

    // A plain-http base on another host, reached through the proxy: no token at all.
    for (const auto& file : bundleFiles()) host.set_mode(Host::file_path(REPO, file), Mode::Normal);
    fs::remove_all(modelsRoot());
    host.clear_requests();
    const RunResult proxied = runHelper({}, "",
                                        {"REGISTRY_URL=http://models.example.invalid", "HF_TOKEN=abc",
                                         "http_proxy=http://127.0.0.1:" + std::to_string(host.port())});
    ASSERT_EQ(proxied.exitCode, 0) << proxied.err;
    ASSERT_FALSE(host.requests().empty());
    for (const auto& q : host.requests()) {
        EXPECT_EQ(q.target.rfind("http://models.example.invalid/", 0), 0u) << q.target;
        EXPECT_FALSE(q.header("Authorization")) << q.target;
    }
}

TEST_F(HubProgram, ProxyVariablesAreReadOnlyInLowerCaseAndNeverLeakAPassword) {
    const RunResult r = run({"https_proxy=http://u:secret@h", "ALL_PROXY=http://127.0.0.1:1",
                             "HTTP_PROXY=http://127.0.0.1:1", "all_proxy=http://127.0.0.1:1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Invalid HTTPS proxy URL: http://***:***@h"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_FALSE(host.requests().empty());
}

TEST_F(HubProgram, TwoHelpersStartingTogetherShareOneDownload) {
    // A larger file keeps the first download busy while the second helper starts.
    const std::string big = "wespeaker_v2.mlmodelc/weights/weight.bin";
    host.serve_repo_generated(REPO, big, 16 << 20);
    auto a = std::async(std::launch::async, [this] { return run(); });
    auto b = std::async(std::launch::async, [this] { return run(); });
    const RunResult ra = a.get();
    const RunResult rb = b.get();
    EXPECT_EQ(ra.exitCode, 0) << ra.err;
    EXPECT_EQ(rb.exitCode, 0) << rb.err;
    for (const auto& file : bundleFiles()) {
        EXPECT_EQ(count(Host::file_path(REPO, file)), 1u) << file;
        EXPECT_EQ(qv::test::read_file(folder / file),
                  qv::test::read_file(fs::path(MIRELKAST_TEST_MODELS_DIR) / file))
            << file;
    }
    EXPECT_EQ(count(Host::file_path(REPO, big)), 1u);
    EXPECT_EQ(fs::file_size(folder / big), 16u << 20);
    EXPECT_EQ(count(Host::listing_path(REPO, "")), 1u);
}

}  // namespace
}  // namespace mirelkast::test
