// The download layer against the fake hosting service: resumption and validation of single files,
// retries with an injected sleeper, the repository listing, redirects, proxies and cancellation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "ModelRegistry.hpp"
#include "Shared/BuildOS.hpp"
#include "Shared/Download/Cancellation.hpp"
#include "Shared/Download/FileDownloader.hpp"
#include "Shared/Download/HFClient.hpp"
#include "Shared/Download/RetryPolicy.hpp"
#include "fakes/model_hosting_server.hpp"
#include "fixture.hpp"
#include "support/test_env.hpp"

namespace mirelkast::test {
namespace {

namespace fs = std::filesystem;
using Host = qv::fakes::ModelHostingServer;
using Mode = Host::Mode;

// Drives single-file downloads, repository listings and raw sessions against a local fake host,
// then checks the files left on disk, the requests the host recorded and the waits asked for
// between attempts. The shared fixture gives each test its own host and temporary folder, and
// replaces the backoff sleep with a recorder, so retry schedules are checked without waiting.
// Tests usually prepare the host's mode and any partial file first, call the downloader or lister,
// and then compare. Loops over cases reset whatever the previous case left in the host, the folder
// or the list of waits.
constexpr const char* REPO = "Owner/repo";

// The repeating alphabet makes a resume at the wrong offset visible: byte 600 is 'c' (600 % 26 =
// 2), so appending the file from byte 0 there would give different content.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Shared setup for the tests below. A test changes config or the host's mode before it calls
// ensure; GoogleTest builds a new object for each test, so such changes do not carry over.
struct Transfer : ::testing::Test {
    Host host;
    fs::path dir = qv::test::make_temp_dir("dl");
    std::string content = pattern(1000);
    // Seconds asked for before each retry, in order. An empty list means that no retry was
    // scheduled.
    std::vector<double> waits;
    URLSessionConfiguration config;

    void SetUp() override {
        // The base URL is set through a static call and outlives the fixture, so it must be
        // pointed at this test's host again.
        ModelRegistry::setBaseURL(host.base_url());
        // Records the delay and returns at once; with real sleeping, the 1, 2 and 4 second waits
        // would slow the suite. It captures this, so config must not be used after the fixture is
        // gone.
        config.backoffSleeper = [this](double s) { waits.push_back(s); };
        host.serve_repo_file(REPO, "model.onnx", content);
        // A strong ETag and no Last-Modified is the default, so a partial file with an "abc"
        // sidecar can be resumed.
        host.set_validators(Host::file_path(REPO, "model.onnx"), "\"abc\"", std::nullopt);
    }
    // Downloads into the same relative path under dir. The size is the one a listing would give: 0
    // creates an empty file without a request, and -1 stands for an unknown size.
    FileDownloader::Outcome ensure(const std::string& file, int64_t size, const ByteProgress& onBytes = {}) {
        return FileDownloader::ensure({file, size}, REPO, dir / file, true, config, onBytes, dir);
    }
    // Keeps the requests for one file, in order of arrival, so that listing calls or other files
    // do not disturb the counts.
    std::vector<Host::Request> fileRequests(const std::string& file = "model.onnx") const {
        std::vector<Host::Request> out;
        for (const auto& r : host.requests()) {
            if (r.path == Host::file_path(REPO, file)) out.push_back(r);
        }
        return out;
    }
    // Imitates an interrupted download. Without a sidecar value nothing is written or removed, so
    // an older .etag file would stay; callers that need it absent must clear the folder first.
    void leavePartial(const std::string& bytes, const std::optional<std::string>& sidecar) {
        qv::test::write_file(dir / "model.onnx.partial", bytes);
        if (sidecar) qv::test::write_file(dir / "model.onnx.partial.etag", *sidecar);
    }
};

TEST_F(Transfer, ResumesOnlyWithAMatchingValidator) {
    struct Case {
        const char* name;
        std::optional<std::string> sidecar;
        std::optional<std::string> serverETag;
        std::optional<std::string> range;  // expected request header
        // Compared with the last progress value, not the first: 600 + 400 after an append, 1000
        // after a full transfer.
        int64_t firstProgress;
    };
    // The first sidecar ends in a newline that must not reach the If-Range header. With a changed
    // validator the client still asks for byte 600; it is the host that answers with the whole
    // file.
    const Case cases[] = {
        {"validator still current: 206 appends", "\"abc\"\n", "\"abc\"", "bytes=600-", 600 + 400},
        {"validator changed: 200 rewrites", "\"abc\"", "\"new\"", "bytes=600-", 1000},
        {"no sidecar: restarts at 0", std::nullopt, "\"abc\"", std::nullopt, 1000},
        {"empty sidecar: restarts at 0", " \n", "\"abc\"", std::nullopt, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the finished model.onnx of the previous case would count as already
        // present, and no request would be made.
        fs::remove_all(dir);
        fs::create_directories(dir);
        host.clear_requests();
        host.set_validators(Host::file_path(REPO, "model.onnx"), c.serverETag, std::nullopt);
        leavePartial(content.substr(0, 600), c.sidecar);
        std::vector<int64_t> progress;
        EXPECT_EQ(ensure("model.onnx", 1000, [&](int64_t done, int64_t) { progress.push_back(done); }),
                  FileDownloader::Outcome::downloaded);
        EXPECT_EQ(qv::test::read_file(dir / "model.onnx"), content);
        EXPECT_FALSE(fs::exists(dir / "model.onnx.partial"));
        EXPECT_FALSE(fs::exists(dir / "model.onnx.partial.etag"));
        const auto requests = fileRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].range, c.range);
        // If-Range goes out together with Range and carries the sidecar's value, so a file that
        // changed on the host is not joined to old bytes.
        EXPECT_EQ(requests[0].header("If-Range"),
                  c.range ? std::optional<std::string>("\"abc\"") : std::nullopt);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), c.firstProgress);
        // After a range request even the first report must include the 600 bytes already on disk;
        // a fresh start reports at least one byte.
        EXPECT_GE(progress.front(), c.range ? 600 : 1);
    }
}

TEST_F(Transfer, KeepsOnlyStrongValidatorsForAResume) {
    // A transfer that dies half-way leaves the partial file and what the first response allowed.
    struct Case {
        std::optional<std::string> etag;
        std::optional<std::string> lastModified;
        std::optional<std::string> sidecar;
    };
    // A strong ETag wins over the date, a weak one gives way to Last-Modified, and a weak one
    // alone leaves nothing to resume with.
    const Case cases[] = {
        {"\"strong\"", "Tue, 14 Nov 2023 22:13:20 GMT", "\"strong\""},
        {"W/\"weak\"", "Tue, 14 Nov 2023 22:13:20 GMT", "Tue, 14 Nov 2023 22:13:20 GMT"},
        {"W/\"weak\"", std::nullopt, std::nullopt},
    };
    host.set_mode(Host::file_path(REPO, "model.onnx"), Mode::Stall);
    host.set_stall_after(300);
    // Keeps the wait for each stalled transfer at half a second.
    config.timeoutIntervalOverride = 0.5;
    for (const auto& c : cases) {
        host.set_validators(Host::file_path(REPO, "model.onnx"), c.etag, c.lastModified);
        // The old sidecar shows that a new response replaces it, or deletes it when no usable
        // validator came. If it stayed, later bytes could be matched against the wrong version.
        qv::test::write_file(dir / "model.onnx.partial.etag", "stale");
        const URLRequest request =
            HFClient::authorizedRequest(host.base_url() + Host::file_path(REPO, "model.onnx"));
        try {
            // Calls download directly instead of ensure, so the timeout arrives as a URLError and
            // the partial file can be examined straight after it.
            FileDownloader::download(request, "model.onnx", 1000, dir / "model.onnx.partial", {}, 1, 1,
                                     config);
            ADD_FAILURE() << "a stalled transfer finished";
        } catch (const URLError& e) {
            EXPECT_EQ(e.code, URLError::timedOut);
        }
        // The 300 bytes sent before the stall must be on disk, since a resume starts from the
        // file's size.
        EXPECT_EQ(fs::file_size(dir / "model.onnx.partial"), 300u);
        if (c.sidecar) {
            EXPECT_EQ(qv::test::read_file(dir / "model.onnx.partial.etag"), *c.sidecar);
        } else {
            EXPECT_FALSE(fs::exists(dir / "model.onnx.partial.etag"));
        }
        // The next case must begin without a partial file, or its size check would start from
        // these 300 bytes.
        fs::remove(dir / "model.onnx.partial");
    }
}

TEST_F(Transfer, AHostThatNeverAnswersTimesOutAndTheRetryResumes) {
    config.timeoutIntervalOverride = 0.5;
    leavePartial(content.substr(0, 300), "\"abc\"");
    // The count of 1 limits the silence to the first request; the second gets a normal answer.
    host.set_mode(Host::file_path(REPO, "model.onnx"), Mode::Silent, 1);
    EXPECT_EQ(ensure("model.onnx", 1000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(qv::test::read_file(dir / "model.onnx"), content);
    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=300-");
    // The silent attempt delivered nothing, so the retry asks for the same offset, and the partial
    // file and its sidecar must have survived the timeout.
    EXPECT_EQ(requests[1].range, "bytes=300-");
    EXPECT_EQ(waits, (std::vector<double>{1}));
}

TEST_F(Transfer, RejectsWhatIsNotTheListedFile) {
    struct Case {
        const char* name;
        Mode mode;
        std::string reason;
    };
    const Case cases[] = {
        {"HTML type", Mode::HtmlContentType, "server returned Content-Type: text/html; charset=utf-8"},
        {"HTML body", Mode::HtmlBody, "response body begins with HTML markup"},
        {"one byte short", Mode::ShortByOne, "size mismatch (expected 1000 bytes, got 999)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        host.clear_requests();
        // With no count given the mode holds for all attempts, so the retries run out.
        host.set_mode(Host::file_path(REPO, "model.onnx"), c.mode);
        try {
            ensure("model.onnx", 1000);
            ADD_FAILURE() << "accepted";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind, DownloadError::Kind::invalidArtifact);
            EXPECT_EQ(e.reason, c.reason);
        }
        EXPECT_EQ(fileRequests().size(), 4u);  // retried
        // Three waits separate four attempts; the last failure is raised without a further wait.
        EXPECT_EQ(waits, (std::vector<double>{1, 2, 4}));
        EXPECT_FALSE(fs::exists(dir / "model.onnx"));
        // Rejected bytes must not stay behind, because a later run would resume from them.
        EXPECT_FALSE(fs::exists(dir / "model.onnx.partial"));
        EXPECT_FALSE(fs::exists(dir / "model.onnx.partial.etag"));
    }
}

TEST_F(Transfer, ARefusedRangeDiscardsThePartialFileAndStartsOver) {
    // The mode refuses range requests, while the second request, which has no range, gets the
    // file.
    host.set_mode(Host::file_path(REPO, "model.onnx"), Mode::AlwaysUnsatisfied);
    leavePartial(content.substr(0, 600), "\"abc\"");
    LogCapture log;
    EXPECT_EQ(ensure("model.onnx", 1000), FileDownloader::Outcome::downloaded);
    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=600-");
    // The 416 answer makes the 600 bytes useless, so the retry must drop them and ask for the
    // whole file.
    EXPECT_FALSE(requests[1].range);
    EXPECT_EQ(waits, (std::vector<double>{1}));
    EXPECT_TRUE(log.contains("is invalid (server rejected resume range (416)); refusing to cache it."));
    EXPECT_EQ(qv::test::read_file(dir / "model.onnx"), content);
}

TEST_F(Transfer, PartialFilesThatAreAlreadyComplete) {
    // Complete and sound: moved into place without a request.
    leavePartial(content, "\"abc\"");
    // The partial file already has the listed 1000 bytes, so asking for a range from byte 1000
    // would be pointless.
    EXPECT_EQ(ensure("model.onnx", 1000), FileDownloader::Outcome::downloaded);
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_EQ(qv::test::read_file(dir / "model.onnx"), content);

    // The right size but an HTML page, or too large: fetched again from byte 0.
    for (const std::string& bad : {"<!doctype html>" + std::string(985, ' '), content + "x"}) {
        // A finished file would make ensure return before it looked at the partial one.
        fs::remove(dir / "model.onnx");
        host.clear_requests();
        leavePartial(bad, "\"abc\"");
        EXPECT_EQ(ensure("model.onnx", 1000), FileDownloader::Outcome::downloaded);
        ASSERT_EQ(fileRequests().size(), 1u);
        EXPECT_FALSE(fileRequests()[0].range);
        EXPECT_EQ(qv::test::read_file(dir / "model.onnx"), content);
    }
}

TEST_F(Transfer, EnsureSkipsPresentAndEmptyFilesAndEncodesNames) {
    qv::test::write_file(dir / "present.bin", "");
    // The file is empty although 10 bytes are listed: a file at the destination is accepted by its
    // presence, without comparing sizes.
    EXPECT_EQ(ensure("present.bin", 10), FileDownloader::Outcome::alreadyPresent);
    // A listed size of 0 needs no transfer. The missing folder sub is created on the way.
    EXPECT_EQ(ensure("sub/empty.txt", 0), FileDownloader::Outcome::createdEmpty);
    EXPECT_TRUE(fs::is_regular_file(dir / "sub" / "empty.txt"));
    EXPECT_TRUE(host.requests().empty());

    host.serve_repo_file(REPO, "with space/a b.json", "{}");
    // With size -1 there is no length to compare, so the two bytes are accepted as they come.
    EXPECT_EQ(ensure("with space/a b.json", -1), FileDownloader::Outcome::downloaded);
    const auto requests = fileRequests("with space/a b.json");
    ASSERT_EQ(requests.size(), 1u);
    // Spaces become %20 while the slash stays a separator, so each path segment is encoded by
    // itself.
    EXPECT_EQ(requests[0].target, "/Owner/repo/resolve/main/with%20space/a%20b.json");
    EXPECT_EQ(qv::test::read_file(dir / "with space" / "a b.json"), "{}");
}

TEST_F(Transfer, StatusesDecideRetriesAndWaits) {
    struct Case {
        const char* name;
        Mode mode;
        std::optional<std::string> retryAfter;
        int failures;
        std::vector<double> waits;
        std::string error;  // empty: the download succeeds
        std::string suffix;
    };
    // The 404 case has four failures queued but expects no waits, since that status is not
    // retried. A Retry-After of 10 is used as given, 120 is cut to 30, and without a hint the
    // waits are 1 and 2 seconds.
    const Case cases[] = {
        {"500 four times",
         Mode::ServerError,
         std::nullopt,
         4,
         {1, 2, 4},
         macosOrLinux<std::string>(
             "Failed to download model.onnx: The operation couldn\u2019t be completed. (HTTP "
             "error 500.)",
             "Failed to download model.onnx: The server answered with HTTP status 500."),
         ""},
        {"404",
         Mode::Missing,
         std::nullopt,
         4,
         {},
         macosOrLinux<std::string>(
             "Failed to download model.onnx: The operation couldn\u2019t be completed. (HTTP "
             "error 404.)",
             "Failed to download model.onnx: The server answered with HTTP status 404."),
         ""},
        {"429 asking for 10 s", Mode::TooManyRequests, "10", 1, {10}, "", " (server Retry-After)"},
        {"503 asking for 120 s", Mode::Unavailable, "120", 1, {30}, "", " (server Retry-After)"},
        {"429 without a hint", Mode::TooManyRequests, std::nullopt, 2, {1, 2}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        waits.clear();
        host.clear_requests();
        host.set_retry_after(c.retryAfter);
        host.set_mode(Host::file_path(REPO, "model.onnx"), c.mode, c.failures);
        LogCapture log;
        try {
            EXPECT_EQ(ensure("model.onnx", 1000), FileDownloader::Outcome::downloaded);
            // Reaching this point means the download succeeded, which is wrong for a case that
            // names an error.
            EXPECT_TRUE(c.error.empty());
            EXPECT_EQ(qv::test::read_file(dir / "model.onnx"), content);
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // The 404 case stops after one request and leaves queued failures behind; they must not
        // reach the next case.
        host.set_mode(Host::file_path(REPO, "model.onnx"), Mode::Normal);
        EXPECT_EQ(waits, c.waits);
        const auto warnings = log.messagesStartingWith("Download attempt ");
        // One warning is logged for each wait, so a status that is not retried logs none.
        ASSERT_EQ(warnings.size(), c.waits.size());
        if (!warnings.empty()) {
            char delay[16];
            // The log shows one decimal: the capped wait of 30 appears as "Retrying in 30.0s
            // (server Retry-After)."
            std::snprintf(delay, sizeof delay, "%.1f", c.waits[0]);
            EXPECT_TRUE(warnings[0].ends_with(std::string("Retrying in ") + delay + "s" + c.suffix + "."))
                << warnings[0];
        }
    }
    EXPECT_EQ(fileRequests().size(), 3u);  // the last case: two 429s, then the file
}

TEST_F(Transfer, AFailedDiskWriteIsRaisedAndNotRetried) {
    host.serve_repo_file(REPO, "big.bin", pattern(64 * 1024));
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Passing the file size limit raises SIGXFSZ, which would end the test process by default.
    // Ignored, it lets the write fail with an error the downloader can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers the soft limit alone. The hard limit stays as it was, so the old value can be
    // restored without special rights. At 4096 bytes the 64 KiB file fails part-way.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    bool sawWriteError = false;
    try {
        ensure("big.bin", 64 * 1024);
    } catch (const fs::filesystem_error& e) {
        // The result is kept in a flag and other exceptions are swallowed, so control always
        // reaches the lines that restore the limit and the signal handler before anything is
        // checked.
        sawWriteError = std::string(e.what()).find("cannot write the partial file") != std::string::npos;
    } catch (...) {
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(sawWriteError);
    // One request and no waits: a disk that refuses a write is a local failure that another
    // download would not cure.
    EXPECT_EQ(fileRequests("big.bin").size(), 1u);
    EXPECT_TRUE(waits.empty());
}

TEST_F(Transfer, ACancelledTaskEndsTheTransferAsACancellation) {
    host.serve_repo_generated(REPO, "huge.bin", 64 << 20);
    CancellationToken token;
    // Makes the token the current one while the scope lives, so ensure sees it without taking it
    // as an argument.
    CancellationScope scope(token);
    std::exception_ptr error;
    try {
        // Cancelling from the progress callback guarantees that the transfer is under way. At 64
        // MiB it is far from finished at the first report.
        ensure("huge.bin", 64 << 20, [&](int64_t, int64_t) { token.cancel(); });
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(RetryPolicy::isCancellation(error)) << DownloadError::describe(error);
    // A cancellation must not be handled like a network error, or the task would start again after
    // a wait.
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(fs::exists(dir / "huge.bin.partial"));  // kept for a later resume
}

// ---- listing -------------------------------------------------------------------------------

std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

TEST_F(Transfer, ListingFollowsFoldersAndPagesAndSkipsRefusedFolders) {
    host.serve_repo_file(REPO, "a/one.bin", "1");
    host.serve_repo_file(REPO, "a/two.bin", "22");
    host.serve_repo_file(REPO, "skip/never.bin", "3");
    host.serve_repo_file(REPO, "z.txt", "4");
    host.add_listing_entry(REPO, "", R"({"type":"file","path":"nosize.bin"})");
    host.add_listing_entry(REPO, "", R"({"type":"file","path":"textsize.bin","size":"12"})");
    host.add_listing_entry(REPO, "", R"({"type":"symlink","path":"link"})");
    host.add_listing_entry(REPO, "", R"({"path":"untyped"})");
    // Two entries a page force the root listing to span several pages, so the lister has to follow
    // the next links.
    host.set_listing_page_size(2);
    // The callback receives a path and whether it is a folder. Returning false for the folder skip
    // keeps it from being opened at all.
    const auto files = HFTreeLister::listTree(
        REPO, "", [](const std::string& path, bool dir) { return !(dir && path == "skip"); },
        HFTreeLister::fetch(ModelRegistry::configuredSession()));
    // Files of folder a appear where the folder stood, ahead of the later root entries. The
    // symlink and the entry without a type are left out.
    EXPECT_EQ(paths(files), (std::vector<std::string>{"a/one.bin", "a/two.bin", "model.onnx", "z.txt",
                                                      "nosize.bin", "textsize.bin"}));
    EXPECT_EQ(files[1].size, 2);
    // A missing size and a size given as text both become -1, the unknown size that ensure
    // accepts.
    EXPECT_EQ(files[4].size, -1);
    EXPECT_EQ(files[5].size, -1);
    for (const auto& r : host.requests()) EXPECT_EQ(r.path.find("skip"), std::string::npos) << r.path;
    EXPECT_EQ(host.requests().front().target, "/api/models/Owner/repo/tree/main");
}

TEST_F(Transfer, ListingFailures) {
    const std::string root = Host::listing_path(REPO, "");
    struct Case {
        const char* name;
        Mode mode;
        std::string error;
    };
    const Case cases[] = {
        {"429", Mode::TooManyRequests,
         "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
        {"HTML", Mode::HtmlPage,
         "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): <!DOCTYPE "
         "html>\n<html>"},
        {"not an array", Mode::Missing, ""},
    };
    host.set_retry_after("5");
    for (const auto& c : cases) {
        host.set_mode(root, c.mode);
        try {
            HFTreeLister::listTree(
                REPO, "", [](const std::string&, bool) { return true; },
                HFTreeLister::fetch(ModelRegistry::configuredSession()));
            ADD_FAILURE() << c.name;
        } catch (const std::exception& e) {
            // Compares the beginning of the message. The last case has an empty expectation, so
            // there it is enough that some exception was thrown.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
        }
    }
    // A folder listing names its folder.
    host.serve_repo_file(REPO, "d/x.bin", "x");
    // The root must answer normally again so that the walk gets as far as folder d and fails
    // there.
    host.set_mode(root, Mode::Normal);
    host.set_mode(Host::listing_path(REPO, "d"), Mode::Unavailable);
    try {
        HFTreeLister::listTree(
            REPO, "", [](const std::string&, bool) { return true; },
            HFTreeLister::fetch(ModelRegistry::configuredSession()));
        ADD_FAILURE() << "503 passed";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.message, "Rate limited while listing files in d (HTTP 503)");
    }
}

// The listing page is an array of objects; `extra` nests arrays inside one entry so that the page
// reaches the given depth in total.
TEST_F(Transfer, ListingRefusesPagesNestedTooDeepOrRepeatingAKey) {
    // The page's array and the entry's object use two levels, so depth 256 needs 254 nested
    // arrays. That is the deepest page still read; 257 is refused.
    const auto entry_at_depth = [](int depth) {
        const int arrays = depth - 2;
        return R"({"type":"file","path":"deep.bin","extra":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}";
    };
    struct Case {
        const char* name;
        std::string entry;
        const char* error;  // empty: the page is read
    };
    const Case cases[] = {
        {"depth-256", entry_at_depth(256), ""},
        {"depth-257", entry_at_depth(257), "JSON nested deeper than 256 levels"},
        {"repeated-key", R"({"type":"file","path":"a.bin","path":"b.bin"})",
         "JSON object repeats the key \"path\""},
    };
    for (const auto& c : cases) {
        // A repository for each case keeps the refused entries out of the other cases' listings.
        const std::string repo = std::string("Owner/") + c.name;
        host.add_listing_entry(repo, "", c.entry);
        try {
            const auto files = HFTreeLister::listTree(
                repo, "", [](const std::string&, bool) { return true; },
                HFTreeLister::fetch(ModelRegistry::configuredSession()));
            // Checked after listTree returns, so a page that should have been refused fails here
            // instead of passing silently.
            EXPECT_STREQ(c.error, "") << c.name << " was read";
            EXPECT_EQ(paths(files), std::vector<std::string>{"deep.bin"}) << c.name;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
}

TEST_F(Transfer, ARepeatingCursorEndsTheListing) {
    // Cursor 0 leads back to the first page, and the host repeats this link on the page it
    // returns.
    const std::string again = host.base_url() + Host::listing_path(REPO, "") + "?cursor=0";
    host.set_listing_link(REPO, "", "<" + again + ">; rel=\"next\"");
    LogCapture log;
    const auto files = HFTreeLister::listTree(
        REPO, "", [](const std::string&, bool) { return true; },
        HFTreeLister::fetch(ModelRegistry::configuredSession()));
    // The first request carries no cursor, so the link looks new and is followed once. The second
    // page names it again and the walk stops; the file is listed twice because pages are joined
    // without removing duplicates.
    EXPECT_EQ(paths(files), (std::vector<std::string>{"model.onnx", "model.onnx"}));
    EXPECT_TRUE(log.contains("[WARN] [HFTreeLister] Pagination cursor for repo root repeats " + again +
                             "; stopping after 2 page(s)."));
}

// ---- redirects, tokens and proxies ---------------------------------------------------------

TEST_F(Transfer, RedirectsKeepTheTokenAtItsOrigin) {
    host.set_mode(Host::file_path(REPO, "model.onnx"), Mode::RedirectToSecond);
    URLRequest request = HFClient::authorizedRequest(host.base_url() + Host::file_path(REPO, "model.onnx"));
    // Set by hand, so the test does not depend on a token in the environment.
    request.setValue("Bearer abc", "Authorization");
    const auto [body, response] = ModelRegistry::configuredSession().data(request);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(body, content);
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].listener, 0);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer abc");
    EXPECT_EQ(requests[1].listener, 1);
    // The second listener has another port and is therefore another origin, so the token must be
    // dropped although the redirect is followed.
    EXPECT_FALSE(requests[1].header("Authorization"));

    // Plain http is followed only between loopback addresses: not from a host reached through a proxy.
    URLSessionConfiguration viaProxy;
    viaProxy.connectionProxyDictionary.http = ProxyEndpoint{"127.0.0.1", host.port()};
    // Names under .invalid never resolve, so this request can succeed in reaching the fake host
    // only through the proxy setting.
    request.url = "http://models.example.invalid" + Host::file_path(REPO, "model.onnx");
    try {
        URLSession(viaProxy).data(request);
        ADD_FAILURE() << "followed a redirect from a remote http host to plain http";
    } catch (const URLError& e) {
        EXPECT_EQ(e.code, URLError::unsupportedURL);
    }
    // Two requests from the first part and one through the proxy. A fourth would mean the refused
    // redirect was contacted after all.
    EXPECT_EQ(host.requests().size(), 3u);
}

TEST_F(Transfer, OnlyTheConfiguredProxyIsUsedAndItNeverSeesTheToken) {
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    URLRequest request = HFClient::authorizedRequest(host.base_url() + Host::file_path(REPO, "model.onnx"));
    request.setValue("Bearer abc", "Authorization");
    // The environment variables name a port where no proxy is expected to listen, so getting the
    // content shows that the request went straight to the host.
    EXPECT_EQ(ModelRegistry::configuredSession().data(request).first, content);

    URLSessionConfiguration viaProxy;
    viaProxy.connectionProxyDictionary.http = ProxyEndpoint{"127.0.0.1", host.port()};
    request.url = "http://models.example.invalid" + Host::file_path(REPO, "model.onnx");
    host.clear_requests();
    // The request still holds the Authorization header set above, so its absence at the proxy is
    // the client's doing.
    EXPECT_EQ(URLSession(viaProxy).data(request).first, content);
    ::unsetenv("ALL_PROXY");
    ::unsetenv("HTTP_PROXY");
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The full URL as target is the form used towards an HTTP proxy; a direct request would send
    // the path alone.
    EXPECT_EQ(requests[0].target, "http://models.example.invalid" + Host::file_path(REPO, "model.onnx"));
    EXPECT_FALSE(requests[0].header("Authorization"));
}

}  // namespace
}  // namespace mirelkast::test
