/*
 * Tests downloading in two layers: first the checks on response heads by themselves, then whole
 * engine runs against a fake host. In the second layer the files on disk decide what a run asks
 * for, and the host's mode decides how vocab.txt is answered. The request log and the collected
 * progress reports then show what the engine did. A test therefore sets the mode and the files
 * before calling run, and builds a new engine when it needs another stall limit or a preparation
 * hook. A recurring rule is that bytes already received survive a failed or cancelled run, so the
 * next one can resume.
 */
#include "parakeet_engine/download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/model_hosting_server.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "support/test_env.hpp"

namespace qv::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using Mode = qv::fakes::ModelHostingServer::Mode;

// ---- response checks ------------------------------------------------------------------------

HttpResponseHead head(long status, std::vector<std::pair<std::string, std::string>> headers) {
    return HttpResponseHead{status, std::move(headers)};
}

// Each pair is a header value and the exact error it must give. In "-1-2" the split falls on the
// first dash, which leaves an empty start rather than a negative one. A total of "*" is refused,
// because the size has to be compared with the catalogue.
TEST(ParakeetDownloadChecks, ParsesContentRange) {
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"bytes 0-99/*", "Invalid Content-Range total: invalid digit found in string"},
        {"bytes=0-99/100", "Content-Range must use bytes: bytes=0-99/100"},
        {"bytes 5-4/10", "Content-Range start exceeds end: 5-4/10"},
        {"bytes 0-99", "Malformed Content-Range: 0-99"},
        {"bytes 99/100", "Malformed Content-Range range: 99/100"},
        {"bytes -1-2/3", "Invalid Content-Range start: cannot parse integer from empty string"},
        {"bytes 0-+/3", "Invalid Content-Range end: invalid digit found in string"},
        {"bytes 0-1/99999999999999999999",
         "Invalid Content-Range total: number too large to fit in target type"},
        {"bytes */x", "Invalid unsatisfied Content-Range total: invalid digit found in string"},
        {"bytes 0-1/2\x01", "Invalid Content-Range header encoding: failed to convert header to a str"},
    };
    for (const auto& [value, text] : failures) {
        auto r = parse_content_range(value);
        ASSERT_FALSE(r) << value;
        EXPECT_EQ(r.error(), text);
    }
    // A leading plus is accepted before digits, although the lone "+" above is an invalid digit.
    auto ok = parse_content_range("bytes +10-99/100");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->satisfied);
    EXPECT_EQ(ok->start, 10u);
    EXPECT_EQ(ok->total, 100u);
    // A star in place of the range parses as unsatisfied, which is a valid result here; the
    // response checks decide whether it is acceptable.
    auto unsat = parse_content_range("bytes */100");
    ASSERT_TRUE(unsat);
    EXPECT_FALSE(unsat->satisfied);
}

TEST(ParakeetDownloadChecks, ValidatesResponsesAgainstTheCatalogueSize) {
    // A missing length is accepted, but one that is present must equal the catalogue size. Header
    // names match in either case.
    EXPECT_TRUE(validate_full_response(head(200, {}), 100));
    EXPECT_EQ(validate_full_response(head(200, {{"content-length", "99"}}), 100).error(),
              "Full response declared 99 bytes, expected 100");
    EXPECT_EQ(validate_full_response(head(206, {}), 100).error(),
              "Expected full 200 response, received 206 Partial Content");
    // An empty length counts as a malformed number, not as a missing header.
    EXPECT_EQ(validate_full_response(head(200, {{"Content-Length", ""}}), 1).error(),
              "Invalid Content-Length header: cannot parse integer from empty string");

    // Both ends of the range are included, so resuming at 10 of 100 means bytes 10 to 99, and the
    // length must be 100 - 10 = 90.
    EXPECT_TRUE(validate_partial_response(
        head(206, {{"Content-Range", "bytes 10-99/100"}, {"Content-Length", "90"}}), 10, 100));
    // The range itself is right; the total of 101 alone is enough to reject the response.
    EXPECT_EQ(validate_partial_response(head(206, {{"Content-Range", "bytes 10-99/101"}}), 10, 100).error(),
              "Partial response range 10-99 / 101 does not match 10-99 / 100");
    EXPECT_EQ(validate_partial_response(
                  head(206, {{"Content-Range", "bytes 10-99/100"}, {"Content-Length", "91"}}), 10, 100)
                  .error(),
              "Partial response declared 91 bytes, expected 90");
    // Unlike the length, the range header is required, since nothing else says where the body
    // starts.
    EXPECT_EQ(validate_partial_response(head(206, {}), 10, 100).error(),
              "Partial response is missing Content-Range");
    EXPECT_EQ(validate_partial_response(head(206, {{"Content-Range", "bytes */100"}}), 10, 100).error(),
              "Partial response has an unsatisfied Content-Range");

    // A 416 is accepted only in the star form and with the catalogue's total, which shows that
    // host and catalogue agree on the file's size.
    EXPECT_TRUE(validate_unsatisfied_response(head(416, {{"Content-Range", "bytes */100"}}), 100));
    EXPECT_EQ(validate_unsatisfied_response(head(416, {{"Content-Range", "bytes */7"}}), 100).error(),
              "416 response reports 7 total bytes, expected 100");
    EXPECT_EQ(validate_unsatisfied_response(head(416, {{"Content-Range", "bytes 0-1/100"}}), 100).error(),
              "416 response has a satisfied Content-Range");
    EXPECT_EQ(validate_unsatisfied_response(head(200, {}), 100).error(),
              "Expected range-not-satisfiable 416 response, received 200 OK");
}

// ---- runs against the fake host -------------------------------------------------------------

constexpr const char* REPO = "/owner/repo/resolve/0123456789abcdef0123456789abcdef01234567";
// vocab.txt is handled last in a run, so tests that put their fault there can count on three
// reports for the other files first.
const char* const FILES[] = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx",
                             "vocab.txt"};

// One engine over a temporary models folder, downloading from a fake host. The host is declared
// before the engine, so it is destroyed after the fixture lets the engine go.
struct Download : ::testing::Test {
    qv::fakes::ModelHostingServer host;
    fs::path models = qv::test::make_temp_dir("models");
    fs::path folder = models / "parakeet" / "tiny";
    std::shared_ptr<ParakeetEngine> engine;
    std::vector<DownloadProgress> reports;
    std::function<void(const std::string&)> before_preparing;
    std::string vocab = qv::test::read_file(qv::test::tiny_models() / "vocab.txt");

    void SetUp() override { make_engine(std::chrono::seconds(30), ""); }
    // Replaces the engine but keeps the models folder, so files from earlier steps stay. The stall
    // limit and the hook are copied into the options here; changing before_preparing later has no
    // effect on an engine already built.
    void make_engine(std::chrono::milliseconds stall, const std::string& base_suffix) {
        for (const char* f : FILES)
            host.serve(std::string(REPO) + "/" + f, qv::test::read_file(qv::test::tiny_models() / f));
        ParakeetEngine::Options options;
        options.catalogue = {
            qv::test::spec_for("tiny", qv::test::tiny_models(), host.base_url() + REPO + base_suffix)};
        options.limits.stall_timeout = stall;
        options.before_preparing = before_preparing;
        auto e = ParakeetEngine::new_with_models_dir(models, options);
        ASSERT_TRUE(e);
        engine = *e;
        engine->discover_models();
    }
    // Reports pile up over several runs, so a test that indexes them after a second run has to
    // clear them first.
    qv::expected<void, DownloadError> run() {
        return engine->download_model_detailed("tiny",
                                               [this](const DownloadProgress& p) { reports.push_back(p); });
    }
    // Every file complete except vocab.txt, which holds `prefix` bytes (or does not exist).
    void prepare(std::optional<std::string> vocab_content) {
        qv::test::copy_model(qv::test::tiny_models(), folder);
        fs::remove(folder / "vocab.txt");
        if (vocab_content) qv::test::write_file(folder / "vocab.txt", *vocab_content);
    }
    // The request log covers all files; this keeps only the vocab.txt entries, in order.
    std::vector<qv::fakes::ModelHostingServer::Request> vocab_requests() const {
        std::vector<qv::fakes::ModelHostingServer::Request> out;
        for (auto& r : host.requests())
            if (r.path.ends_with("/vocab.txt")) out.push_back(r);
        return out;
    }
    // Runs a new discovery, so the answer reflects the files on disk now and may differ from the
    // status the last run left.
    ModelStatus status() {
        for (auto& m : engine->discover_models())
            if (m.name == "tiny") return m.status;
        return ModelStatus::error("absent");
    }
};

TEST_F(Download, FetchesEveryFileThenSkipsCompleteOnes) {
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    for (const char* f : FILES)
        EXPECT_EQ(qv::test::read_file(folder / f), qv::test::read_file(qv::test::tiny_models() / f)) << f;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().progress, 100);
    // Only the last report may say 100; each earlier one stops at 99.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LE(reports[i].progress, 99);
    EXPECT_EQ(reports.back().downloaded_bytes, reports.back().total_bytes);
    EXPECT_EQ(host.requests().size(), 4u);
    for (auto& req : host.requests()) EXPECT_FALSE(req.range) << req.path;
    EXPECT_EQ(status(), ModelStatus::available());

    reports.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(host.requests().size(), 4u);  // nothing fetched again
    // One report for each of the four skipped files, then the final one. The fourth already
    // accounts for all the bytes but still says 99, as 100 is kept for the end.
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[3].progress, 99);
    EXPECT_EQ(reports[4].progress, 100);
    // Skipped bytes were not transferred, so they give no speed.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reports[i].speed_mbps, 0.0);
}

// The verified download is prepared for this processor in the background, at the lowest priority; a
// recording that starts meanwhile is not held up and opens the model as it is, the preparation steps
// aside until the model is unloaded and then makes the copies, which the next load opens.
TEST_F(Download, AVerifiedModelIsPreparedInTheBackgroundWithoutHoldingUpARecording) {
    std::mutex mutex;
    std::condition_variable changed;
    int reached = 0;
    bool release = false;
    int policy = -1;
    // The hook runs on the preparing thread and holds it until release is set, which gives the
    // test a fixed point in the middle of a preparation. It refers to locals of this test, so
    // preparation has to be over before the test returns.
    before_preparing = [&](const std::string& name) {
        std::unique_lock lock(mutex);
        EXPECT_EQ(name, "tiny");
        // Zero asks for the calling thread's policy, so it must be read in here and not in the
        // test body.
        policy = ::sched_getscheduler(0);
        ++reached;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    // SetUp built its engine while the hook was still empty, so a new one is needed to take it in.
    make_engine(std::chrono::seconds(30), "");
    ASSERT_TRUE(run());
    {
        std::unique_lock lock(mutex);
        // The predicate is checked before waiting, so a preparation that reached the hook earlier
        // is not missed.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached == 1; }))
            << "no preparation after the download";
        EXPECT_EQ(policy, SCHED_IDLE);
    }
    EXPECT_EQ(engine->preparing_model(), "tiny");
    EXPECT_FALSE(model_copies_current(folder, true));
    // The model list the UI reads says it, beside the model's status.
    const auto listed = [&] {
        for (auto& m : engine->discover_models())
            if (m.name == "tiny") return m.to_json();
        return nlohmann::ordered_json();
    };
    // Preparing is reported apart from the status: the model stays Available and can be loaded
    // meanwhile.
    EXPECT_EQ(listed()["preparing"], true);
    EXPECT_EQ(listed()["status"], "Available");

    // The recording starts while the preparation is under way.
    ASSERT_TRUE(engine->load_model("tiny"));
    EXPECT_FALSE(model_copies_current(folder, true)) << "the load opened the model as it is";
    auto text = engine->transcribe_audio(
        qv::test::script_frames({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {qv::test::TINY_BLANK, 1}}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Hello, world.");
    {
        std::lock_guard lock(mutex);
        // Stays true from now on, so the second preparation passes through the hook without
        // stopping.
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(engine->wait_for_preparation(std::chrono::seconds(60)));
    // The released preparation found the model loaded and finished without making copies, leaving
    // the work for after the unload.
    EXPECT_FALSE(model_copies_current(folder, true)) << "nothing is made while the model is loaded";
    EXPECT_FALSE(engine->preparing_model());
    EXPECT_EQ(listed()["preparing"], false);

    // The recording ends: the preparation goes on, and the next load opens its copies.
    ASSERT_TRUE(engine->unload_model());
    // Unloading started the preparation again by itself; this waits for it, and reached goes from
    // 1 to 2.
    ASSERT_TRUE(engine->wait_for_preparation(std::chrono::seconds(60)));
    EXPECT_EQ(reached, 2);
    EXPECT_TRUE(model_copies_current(folder, true));
    ASSERT_TRUE(engine->load_model("tiny"));
    EXPECT_TRUE(model_copies_current(folder, true)) << "the load opened the copies";
    ASSERT_TRUE(engine->unload_model());
    ASSERT_TRUE(engine->wait_for_preparation(std::chrono::seconds(60)));
    // The second unload starts no third preparation, so the count stays at 2.
    EXPECT_EQ(reached, 2) << "a model whose copies opened is not prepared again";
}

TEST_F(Download, ResumesAPrefixWithARangeRequest) {
    prepare(vocab.substr(0, 10));
    ASSERT_TRUE(run());
    auto reqs = vocab_requests();
    // A single request suffices: the ten bytes on disk become the offset, and the answer is
    // appended to them.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].range, "bytes=10-");
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab);
}

TEST_F(Download, RewritesWhenTheRangeIsIgnoredOrTheFileIsTooLong) {
    // When the host sends the whole file despite the range, the prefix must be replaced; appending
    // would store the first ten bytes twice.
    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::RangeIgnored);
    prepare(vocab.substr(0, 10));
    ASSERT_TRUE(run());
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab);
    // The prefix is not counted: the first streaming report after the skips counts from their sum.
    const std::uint64_t skipped = reports[2].downloaded_bytes;
    // Had the prefix been counted, this figure would be 10 higher.
    EXPECT_EQ(reports[3].downloaded_bytes, skipped + vocab.size());

    // One byte too many leaves nothing to resume, so the file is fetched from the start without a
    // range, even though its beginning is right.
    qv::test::write_file(folder / "vocab.txt", vocab + "!");
    ASSERT_TRUE(run());
    EXPECT_FALSE(vocab_requests().back().range);
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab);
}

// The 416 confirms the size but brings no data, so the run asks a second time without a range and
// rewrites the file.
TEST_F(Download, AfterA416WithTheCatalogueTotalFetchesTheWholeFile) {
    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::AlwaysUnsatisfied);
    prepare(vocab.substr(0, 10));
    ASSERT_TRUE(run());
    auto reqs = vocab_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].range, "bytes=10-");
    EXPECT_FALSE(reqs[1].range);
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab);
}

TEST_F(Download, RejectsMismatchedResponsesBeforeWriting) {
    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::WrongTotal);
    prepare(vocab.substr(0, 10));
    auto r = run();
    ASSERT_FALSE(r);
    const auto n = vocab.size();
    // The host's total is one too high. For a file of 50 bytes the text would read "10-49 / 51
    // does not match 10-49 / 50".
    EXPECT_EQ(r.error().message, fmt::format("Partial response range 10-{} / {} does not match 10-{} / {}",
                                             n - 1, n + 1, n - 1, n));
    // The response was refused on its head, so the prefix is untouched.
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab.substr(0, 10));
    EXPECT_EQ(status().kind(),
              ModelStatus::Kind::Corrupted);  // partly filled; the run itself left it Missing

    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::Missing);
    r = run();
    EXPECT_EQ(r.error().message, "Download failed for vocab.txt with status 404 Not Found");

    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::RedirectToHttp);
    r = run();
    ASSERT_FALSE(r);
    // The message names the address first asked for, not the redirect's target; the rest of the
    // text is left open.
    EXPECT_TRUE(r.error().message.starts_with("Failed to start download for " + host.base_url() + REPO +
                                              "/vocab.txt: "))
        << r.error().message;
    // The same ten bytes have now come through three failed runs.
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab.substr(0, 10));
}

TEST_F(Download, StopsAnOverlongBodyAtTheCatalogueSize) {
    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::Overlong);
    prepare(std::nullopt);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              fmt::format("vocab.txt response exceeds its exact {} byte size", vocab.size()));
    // Every chunk that fit was kept.
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"),
              vocab.substr(0, qv::test::read_file(folder / "vocab.txt").size()));
}

TEST_F(Download, AStalledBodyTimesOutKeepsItsBytesAndTheNextRunResumes) {
    make_engine(std::chrono::milliseconds(500), "//");  // trailing slashes give the same addresses
    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::Stall);
    // Sets how many bytes the host sends before it goes quiet, and so the length of the partial
    // file and the offset of the next request.
    host.set_stall_after(10);
    prepare(std::nullopt);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Download timeout for vocab.txt: no data received for 0.5 seconds");
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab.substr(0, 10));
    host.release_stalls();
    {
        // The run left the status Missing; discovery now sees a partial folder.
        EXPECT_EQ(status().kind(), ModelStatus::Kind::Corrupted);
    }
    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::Normal);
    ASSERT_TRUE(run());
    EXPECT_EQ(vocab_requests().back().range, "bytes=10-");
    // The slashes added to the base address must not show up in the requested path.
    EXPECT_EQ(vocab_requests().back().path, std::string(REPO) + "/vocab.txt");
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab);
}

TEST_F(Download, AHostThatNeverAnswersTimesOutAndTheNextRunResumes) {
    make_engine(std::chrono::milliseconds(500), "");
    // The mode is not set back before the second run, which succeeds, so the silence covers only
    // the first request.
    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::Silent, 1);
    prepare(vocab.substr(0, 10));
    auto r = run();
    ASSERT_FALSE(r);
    // No response head ever arrives here, yet the limit and the message are the same as for a body
    // that stalls.
    EXPECT_EQ(r.error().message, "Download timeout for vocab.txt: no data received for 0.5 seconds");
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab.substr(0, 10));
    ASSERT_TRUE(run());
    EXPECT_EQ(vocab_requests().back().range, "bytes=10-");
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab);
}

TEST_F(Download, CancelStopsARunningDownloadAndKeepsItsBytes) {
    // Cancelling with nothing running also answers Cancelled, so a caller need not check first.
    EXPECT_EQ(*engine->cancel_download_with_timeout("tiny", std::chrono::seconds(5)),
              CancelDownloadResult::Cancelled);
    host.set_mode(std::string(REPO) + "/vocab.txt", Mode::Stall);
    prepare(std::nullopt);
    qv::expected<void, DownloadError> result;
    // Counted on the runner thread and polled by the test, hence atomic.
    std::atomic<int> calls{0};
    std::thread runner(
        [&] { result = engine->download_model_detailed("tiny", [&](const DownloadProgress&) { ++calls; }); });
    while (calls < 4) std::this_thread::yield();  // three skipped files, then the first 10 bytes
    // While registered: discovery reports Downloading 0 and a second run is refused.
    EXPECT_EQ(status(), ModelStatus::downloading(0));
    // The refusal comes at once and leaves the first run going, which the cancel below still
    // finds.
    EXPECT_EQ(engine->download_model_detailed("tiny", nullptr).error().message,
              "Download already in progress for model: tiny");
    EXPECT_EQ(*engine->cancel_download_with_timeout("tiny", std::chrono::seconds(30)),
              CancelDownloadResult::Cancelled);
    runner.join();
    ASSERT_FALSE(result);
    // The flag sets a cancellation apart from a real failure, so callers need not compare message
    // texts.
    EXPECT_TRUE(result.error().cancelled);
    EXPECT_EQ(result.error().message, "Download cancelled by user");
    EXPECT_EQ(qv::test::read_file(folder / "vocab.txt"), vocab.substr(0, 10));
}

TEST_F(Download, UnknownModelsFailWithoutTouchingAnything) {
    // An unknown name fails before any request is made.
    auto r = engine->download_model_detailed("nope", nullptr);
    EXPECT_EQ(r.error().message, "Model nope not found");
    EXPECT_TRUE(host.requests().empty());
}

}  // namespace
}  // namespace qv::parakeet_engine
