// The diarizer's two model files fetched from the fake hosting service at their pinned revisions:
// in process with pins of the generated stand-ins (what is asked for, what is kept, what is refused),
// and through the built helper with the real pins, which no stand-in can meet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "Diarizer/Core/DiarizerModels.hpp"
#include "ModelRegistry.hpp"
#include "Shared/BuildOS.hpp"
#include "Shared/Download/FileDownloader.hpp"
#include "fakes/model_hosting_server.hpp"
#include "fixture.hpp"
#include "support/build_paths.hpp"
#include "support/test_env.hpp"

namespace mirelkast::test {
namespace {

namespace fs = std::filesystem;
using Host = qv::fakes::ModelHostingServer;
using Mode = Host::Mode;

const fs::path STAND_INS = qv::test::in_build(MIRELKAST_TEST_MODELS_DIR);
const fs::path OTHER_FORMS = qv::test::in_build(MIRELKAST_OTHER_MODELS_DIR);

// Uses the path in the repository, not the local name: the embedding file is asked for as
// voxceleb_resnet34_LM.onnx but stored as wespeaker_v2.onnx. Tests use the same string to set up
// the host and to count requests, so both must go through here.
std::string addressOf(const PinnedFile& pin) {
    return "/" + pin.repository + "/resolve/" + pin.revision + "/" + pin.path;
}

// The catalogue's pins with the size and hash of the files the host will serve instead.
std::vector<PinnedFile> pinsFor(const fs::path& segmentation, const fs::path& embedding) {
    // A copy is changed, and only in size and hash; repository, revision and path stay, so the
    // addresses asked for are still those of the real pins.
    std::vector<PinnedFile> pins = RepoInfo::files(Repo::diarizer);
    for (auto& pin : pins) {
        const fs::path& file = pin.name == ModelNames::Diarizer::segmentationFile ? segmentation : embedding;
        pin.bytes = static_cast<int64_t>(fs::file_size(file));
        pin.sha256 = FileDownloader::sha256Of(file);
    }
    return pins;
}

// Each test gets a new instance and so a new host with no recorded requests. The model folder and
// the registry's base address belong to the whole process, however, and have to be set again every
// time.
struct PinnedDownload : ::testing::Test {
    Host host;
    fs::path folder = modelsRoot() / "speaker-diarization";
    std::vector<PinnedFile> real = RepoInfo::files(Repo::diarizer);
    URLSessionConfiguration network;

    void SetUp() override {
        // Without this, models cached by an earlier test would satisfy the load and no request
        // would be made.
        fs::remove_all(modelsRoot());
        ModelRegistry::setBaseURL(host.base_url());
        // Retries run without real waiting, so cases that fail several times still finish quickly.
        network.backoffSleeper = [](double) {};
        serve(STAND_INS / "pyannote_segmentation.onnx", STAND_INS / "wespeaker_v2.onnx");
    }
    // Relies on the catalogue's order: the segmentation pin comes first and the embedding pin
    // second. Serving again at the same addresses is how a test swaps the files.
    void serve(const fs::path& segmentation, const fs::path& embedding) {
        host.serve_file(addressOf(real[0]), segmentation);
        host.serve_file(addressOf(real[1]), embedding);
    }
    // Passes its own pins and network settings to the hub, then picks the two models by their
    // local names; at() throws if either is absent from the result.
    DiarizerModels load(const std::vector<PinnedFile>& pins) {
        MLModelConfiguration config;
        const auto& required = DiarizerModels::requiredModelNames();
        auto models = ModelHub::loadModels(Repo::diarizer, {required.begin(), required.end()}, modelsRoot(),
                                           config, std::nullopt, {}, network, pins);
        return {models.at(ModelNames::Diarizer::segmentationFile),
                models.at(ModelNames::Diarizer::embeddingFile)};
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : host.requests()) out.push_back(r.path);
        return out;
    }
    // Looks for unfinished downloads at any depth. A missing folder counts as having none and is
    // tested first, because the directory iterator throws on a path that does not exist.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        if (!fs::exists(folder)) return out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.path().string().find(".partial") != std::string::npos) out.push_back(e.path());
        }
        return out;
    }
};

TEST_F(PinnedDownload, AsksForExactlyThePinnedPathsOnceAndKeepsWhatItGot) {
    const auto pins = pinsFor(STAND_INS / "pyannote_segmentation.onnx", STAND_INS / "wespeaker_v2.onnx");
    // The mask is set to a known common value so that the permission check below shows what the
    // loader restricts by itself; a stricter mask inherited from the shell would hide open
    // permissions.
    const mode_t mask = ::umask(022);
    const DiarizerModels models = load(pins);
    ::umask(mask);
    // The cache is the user's alone under the common mask: nothing in it is open to others.
    EXPECT_EQ(fs::status(modelsRoot()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Group and others must have no bits at all, on folders as well as files; for example 0700 and
    // 0600 pass while 0644 fails. The entry itself is examined, without following links.
    for (const auto& e : fs::recursive_directory_iterator(modelsRoot()))
        EXPECT_EQ(e.symlink_status().permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << e.path();
    // Comparing the whole list checks the order and the number of requests as well as the
    // addresses: segmentation first, then embedding, once each.
    EXPECT_EQ(paths(), (std::vector<std::string>{
                           "/onnx-community/pyannote-segmentation-3.0/resolve/"
                           "733a93b6473d019a773298e08cefa686894b1854/onnx/model.onnx",
                           "/Wespeaker/wespeaker-voxceleb-resnet34-LM/resolve/"
                           "f0c48c298fd835726c27956a5d617bad7115627e/voxceleb_resnet34_LM.onnx"}));
    EXPECT_EQ(models.segmentationModel->inputs().front().name, "input_values");
    EXPECT_EQ(models.embeddingModel->outputs().front().name, "embs");
    EXPECT_EQ(qv::test::read_file(folder / "wespeaker_v2.onnx"),
              qv::test::read_file(STAND_INS / "wespeaker_v2.onnx"));
    EXPECT_TRUE(leftovers().empty());

    // A finished download is never fetched again.
    host.clear_requests();
    // Nothing was removed since the first load, so the cached files must be enough.
    load(pins);
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(PinnedDownload, RefusesWhatIsNotThePinnedFileOrHasAnotherForm) {
    const fs::path work = qv::test::make_temp_dir("served");
    std::string bytes = qv::test::read_file(STAND_INS / "wespeaker_v2.onnx");
    const std::string good = bytes;
    // Flipping a single bit in the middle keeps the size right, so only the hash can give the file
    // away.
    bytes[bytes.size() / 2] ^= 0x01;
    qv::test::write_file(work / "corrupted.onnx", bytes);
    const auto standInPins =
        pinsFor(STAND_INS / "pyannote_segmentation.onnx", STAND_INS / "wespeaker_v2.onnx");
    const std::string embeddingPath = addressOf(real[1]);

    struct Case {
        std::string name;
        fs::path served;               // the embedding file the host serves
        std::vector<PinnedFile> pins;  // what the helper expects
        std::optional<Mode> mode;      // how the host misbehaves for the embedding file
        std::string message;           // in the error
        size_t embeddingRequests;      // how often the embedding file was asked for
        bool purged;                   // the second attempt ran on an emptied folder
    };
    // The request counts tell the failures apart. A wrong hash ends everything after one request,
    // with no second attempt. The short body leads to eight requests over two load attempts, so it
    // is retried within an attempt, while a 404 gives only two. The file of another form matches
    // its own pins, so it passes size and hash and is refused only when its inputs and outputs are
    // examined.
    const std::vector<Case> cases = {
        {"corrupted", work / "corrupted.onnx", standInPins, std::nullopt,
         "Downloaded file Wespeaker/wespeaker-voxceleb-resnet34-LM/voxceleb_resnet34_LM.onnx has SHA-256 " +
             FileDownloader::sha256Of(work / "corrupted.onnx") + " instead of the pinned " +
             standInPins[1].sha256 + "; deleted it.",
         1, false},
        {"short", STAND_INS / "wespeaker_v2.onnx", standInPins, Mode::ShortByOne,
         "size mismatch (expected " + std::to_string(good.size()) + " bytes, got " +
             std::to_string(good.size() - 1) + ")",
         8, true},
        {"missing", STAND_INS / "wespeaker_v2.onnx", standInPins, Mode::Missing,
         macosOrLinux("(HTTP error 404.)", "HTTP status 404."), 2, true},
        {"other form", OTHER_FORMS / "embedding_other_form.onnx",
         pinsFor(STAND_INS / "pyannote_segmentation.onnx", OTHER_FORMS / "embedding_other_form.onnx"),
         std::nullopt,
         "Model wespeaker_v2.onnx has another form: expected one input float [batch, frames, 80] and one "
         "output float [batch, 256], found inputs waveform float [3, 160000], mask float [3, 589] and "
         "outputs embedding float [3, 256]",
         2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one host and one cache, so each starts by emptying the folder and the
        // request list.
        fs::remove_all(modelsRoot());
        host.clear_requests();
        serve(STAND_INS / "pyannote_segmentation.onnx", c.served);
        // Setting the normal mode explicitly when a case has none also clears the misbehaviour
        // left by the case before.
        host.set_mode(embeddingPath, c.mode.value_or(Mode::Normal));
        LogCapture log;
        try {
            load(c.pins);
            // Records the failure without leaving the loop, so the request counts below are still
            // checked and the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        const auto p = paths();
        EXPECT_EQ(static_cast<size_t>(std::count(p.begin(), p.end(), embeddingPath)), c.embeddingRequests);
        EXPECT_EQ(log.contains("First load failed"), c.purged);
        EXPECT_TRUE(leftovers().empty());
        // The other-form file is left out because its bytes are the pinned ones; whether it stays
        // in the cache is not fixed here.
        if (c.name != "other form") {
            EXPECT_FALSE(fs::exists(folder / "wespeaker_v2.onnx"));
        }
    }
}

TEST_F(PinnedDownload, TwoLoadsStartingTogetherShareOneDownload) {
    const auto pins = pinsFor(STAND_INS / "pyannote_segmentation.onnx", STAND_INS / "wespeaker_v2.onnx");
    // The async policy forces a real thread for each load. Under the default policy the work could
    // be put off until get(), and the loads would run one after the other.
    auto a = std::async(std::launch::async, [&] { return load(pins); });
    auto b = std::async(std::launch::async, [&] { return load(pins); });
    // get() rethrows whatever the load threw, so a failure in either thread shows up here.
    EXPECT_NO_THROW(a.get());
    EXPECT_NO_THROW(b.get());
    const auto p = paths();
    // Two loads with two files each would make four requests if nothing were shared; here each
    // address may appear only once.
    for (const auto& pin : real) EXPECT_EQ(std::count(p.begin(), p.end(), addressOf(pin)), 1) << pin.name;
}

// The host serves files of the pinned sizes whose bytes are not the pinned ones.
struct HelperDownload : PinnedDownload {
    void SetUp() override {
        PinnedDownload::SetUp();
        for (const auto& pin : real)
            host.serve_generated(addressOf(pin), static_cast<std::uint64_t>(pin.bytes));
    }
    // Rebuilds the content from the host's own byte function and hashes it from a file, which
    // gives the hash the helper must report as found. The whole content is held in memory.
    static std::string generatedSHA256(int64_t bytes) {
        std::string content(static_cast<size_t>(bytes), '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = Host::generated_byte(i);
        const fs::path file = qv::test::make_temp_dir("generated") / "file";
        qv::test::write_file(file, content);
        return FileDownloader::sha256Of(file);
    }
    // Runs with no arguments and empty input. The child inherits XDG_DATA_HOME, so the folder
    // checked by the tests is the one the child fills.
    RunResult run(std::vector<std::string> env = {}) {
        env.push_back("REGISTRY_URL=" + host.base_url());
        return runHelper({}, "", env);
    }
};

TEST_F(HelperDownload, FilesOtherThanThePinnedOnesAreRefusedAtOnceWithBothHashes) {
    const RunResult r = run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The segmentation file comes first in the catalogue, so the run must fail on that one.
    const std::string found = generatedSHA256(real[0].bytes);
    EXPECT_NE(r.err.find("mirelkast: fatal error: Downloaded file "
                         "onnx-community/pyannote-segmentation-3.0/onnx/model.onnx has SHA-256 " +
                         found +
                         " instead of the pinned "
                         "057ee564753071c0b09b5b611648b50ac188d50846bff5f01e9f7bbf1591ea25; deleted it.\n"),
              std::string::npos)
        << r.err;
    // Asked once, not retried, not fetched again after a purge; nothing of it kept.
    EXPECT_EQ(paths(), (std::vector<std::string>{addressOf(real[0])}));
    // This message marks the purge and second attempt, which a wrong hash must not set off.
    EXPECT_EQ(r.err.find("First load failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(folder / "pyannote_segmentation.onnx"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(HelperDownload, TheTokenGoesOnlyWhereItBelongs) {
    // An empty HF_TOKEN wins over the next variable.
    run({"HF_TOKEN=", "HUGGING_FACE_HUB_TOKEN=abc"});
    // Without a request the loop below would check nothing and still pass.
    ASSERT_FALSE(host.requests().empty());
    for (const auto& q : host.requests()) {
        const auto auth = q.header("Authorization");
        ASSERT_TRUE(auth) << q.path;
        // An empty token still gives a header; it is accepted with or without the blank after the
        // scheme.
        EXPECT_TRUE(*auth == "Bearer" || *auth == "Bearer ") << *auth;
    }

    // A file redirected to another listener: the token stays with the first one.
    host.clear_requests();
    host.set_mode(addressOf(real[0]), Mode::RedirectToSecond);
    run({"HF_TOKEN=abc"});
    // One redirected download shows up as two requests, the original and the one that follows the
    // redirect. The count is asserted first because both are indexed below.
    ASSERT_EQ(host.requests().size(), 2u);
    EXPECT_EQ(host.requests()[0].header("Authorization"), "Bearer abc");
    EXPECT_EQ(host.requests()[1].listener, 1);
    EXPECT_FALSE(host.requests()[1].header("Authorization"));

    // A plain-http base on another host, reached through the proxy: no token at all.
    host.set_mode(addressOf(real[0]), Mode::Normal);
    // Calls the runner directly afterwards because run() would add a second REGISTRY_URL pointing
    // at the host.
    host.clear_requests();
    runHelper({}, "",
              {"REGISTRY_URL=http://models.example.invalid", "HF_TOKEN=abc",
               "http_proxy=http://127.0.0.1:" + std::to_string(host.port())});
    ASSERT_FALSE(host.requests().empty());
    for (const auto& q : host.requests()) {
        // A client sends the full address to a proxy instead of just the path. Names under
        // .invalid never resolve, so the request can reach the host only through the proxy.
        EXPECT_EQ(q.target.rfind("http://models.example.invalid/", 0), 0u) << q.target;
        EXPECT_FALSE(q.header("Authorization")) << q.target;
    }
}

TEST_F(HelperDownload, ProxyVariablesAreReadOnlyInLowerCaseAndNeverLeakAPassword) {
    // The upper-case variables and all_proxy point at port 1, so a helper that followed them would
    // not reach the host.
    const RunResult r = run({"https_proxy=http://u:secret@h", "ALL_PROXY=http://127.0.0.1:1",
                             "HTTP_PROXY=http://127.0.0.1:1", "all_proxy=http://127.0.0.1:1"});
    // The malformed value is reported with user name and password both masked, and the run goes
    // on.
    EXPECT_NE(r.err.find("Invalid HTTPS proxy URL: http://***:***@h"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    // Requests did arrive at the host, which shows that the port 1 addresses were not used for
    // them.
    EXPECT_FALSE(host.requests().empty());
}

}  // namespace
}  // namespace mirelkast::test
