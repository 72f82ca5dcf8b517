// The shared downloader against the fake hosting service: resumes, answers that ignore or refuse a
// range, length and digest checks, stalls, cancellation and a writer that runs out of space.
#include "util/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/model_hosting_server.hpp"
#include "support/test_env.hpp"

namespace qv::download {
namespace {

namespace fs = std::filesystem;
using Kind = Error::Kind;
using Mode = qv::fakes::ModelHostingServer::Mode;

constexpr const char* PATH = "/owner/repo/resolve/main/model.bin";

std::string hex_of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

// A writer that fails with `err` once `room` bytes have gone through it (or at the step named).
class FailingSink final : public Sink {
public:
    enum class Step { Write, Flush };
    FailingSink(Step step, std::uint64_t room, int err) : step_(step), room_(room), err_(err) {}
    int open(const fs::path&, bool) override { return 0; }
    int write(std::string_view bytes) override {
        if (step_ == Step::Write && seen_ + bytes.size() > room_) return err_;
        seen_ += bytes.size();
        return 0;
    }
    int flush() override { return step_ == Step::Flush ? err_ : 0; }
    int sync() override { return 0; }
    void close() override {}

private:
    Step step_;
    std::uint64_t room_, seen_ = 0;
    int err_;
};

// 4,021 bytes that differ along their length.
std::string make_body() {
    std::string s;
    for (int i = 0; i < 4021; ++i) s.push_back(static_cast<char>('a' + i % 23));
    return s;
}

struct SharedDownload : ::testing::Test {
    qv::fakes::ModelHostingServer host;
    fs::path dir = qv::test::make_temp_dir("download");
    std::string body = make_body();
    std::shared_ptr<http::Client> client;
    std::vector<std::uint64_t> accepted_from;

    void SetUp() override {
        host.serve(PATH, body);
        http::ClientOptions options;
        options.no_data_timeout = std::chrono::milliseconds(300);
        client = *http::Client::create(options);
    }
    Target target() const {
        Target t;
        t.url = host.base_url() + PATH;
        t.path = dir / "model.bin";
        t.root = dir;
        t.size = body.size();
        t.resume = true;
        t.buffer_bytes = 1 << 20;
        return t;
    }
    qv::expected<Done, Error> fetch_with(const Target& t, const http::StopFn& stop = {}) {
        Hooks hooks;
        hooks.accepted = [this](std::uint64_t from, std::uint64_t) { accepted_from.push_back(from); };
        return fetch(*client, t, stop, hooks);
    }
    std::vector<qv::fakes::ModelHostingServer::Request> requests() const { return host.requests(); }
    std::string on_disk() const { return qv::test::read_file(dir / "model.bin"); }
};

TEST_F(SharedDownload, ResumesAPrefixAndHashesTheWholeFile) {
    qv::test::write_file(dir / "model.bin", body.substr(0, 1000));
    Target t = target();
    t.sha256 = hex_of(body);
    auto done = fetch_with(t);
    ASSERT_TRUE(done) << static_cast<int>(done.error().kind) << done.error().detail;
    EXPECT_EQ(done->resumed_from, 1000u);
    EXPECT_EQ(done->sha256, hex_of(body));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].range, "bytes=1000-");
    EXPECT_EQ(on_disk(), body);

    // Complete now: nothing is asked again.
    done = fetch_with(t);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->skipped);
    EXPECT_EQ(requests().size(), 1u);
}

// A kept prefix whose bytes are not the file's: the resumed file is caught by its digest and deleted,
// whether it was just finished or found already complete.
TEST_F(SharedDownload, AResumedFileWithAWrongPrefixFailsItsDigestAndIsDeleted) {
    for (const std::size_t kept : {std::size_t{1000}, body.size()}) {
        std::string prefix = body.substr(0, kept);
        prefix[10] = '!';
        qv::test::write_file(dir / "model.bin", prefix);
        Target t = target();
        t.sha256 = hex_of(body);
        auto done = fetch_with(t);
        ASSERT_FALSE(done) << kept;
        EXPECT_EQ(done.error().kind, Kind::Digest) << kept;
        EXPECT_EQ(done.error().expected_sha256, hex_of(body));
        EXPECT_EQ(done.error().got_sha256, hex_of(prefix + body.substr(kept))) << kept;
        EXPECT_FALSE(fs::exists(dir / "model.bin")) << kept;
    }
}

TEST_F(SharedDownload, AnswersThatIgnoreOrRefuseTheRangeRewriteTheFileFromTheStart) {
    for (const Mode mode : {Mode::RangeIgnored, Mode::AlwaysUnsatisfied}) {
        host.clear_requests();
        accepted_from.clear();
        host.set_mode(PATH, mode);
        qv::test::write_file(dir / "model.bin", body.substr(0, 1000));
        auto done = fetch_with(target());
        ASSERT_TRUE(done) << static_cast<int>(mode);
        EXPECT_EQ(done->resumed_from, 0u);
        EXPECT_EQ(accepted_from, std::vector<std::uint64_t>{0});  // the prefix is not counted
        EXPECT_EQ(on_disk(), body);
        // A 416 is asked again without a range; an ignored range is simply the whole file.
        ASSERT_EQ(requests().size(), mode == Mode::AlwaysUnsatisfied ? 2u : 1u);
        EXPECT_EQ(requests().front().range, "bytes=1000-");
    }
}

// Every refusal before the body leaves the file as it was, or absent.
TEST_F(SharedDownload, MismatchedAnswersAreRefusedBeforeAByteIsWritten) {
    struct Case {
        const char* what;
        Mode mode;
        std::optional<std::uint64_t> size;
        bool require_length;
        bool prefix;
        Kind kind;
    } cases[] = {
        {"a declared length one short", Mode::ShortByOne, body.size(), false, false, Kind::WrongLength},
        {"a size the server does not declare", Mode::Normal, body.size() + 1, false, false,
         Kind::WrongLength},
        {"a range whose total is off", Mode::WrongTotal, body.size(), false, true, Kind::Response},
        {"no declared length where one is required", Mode::NoContentLength, std::nullopt, true, false,
         Kind::NoLength},
        {"a missing file", Mode::Missing, body.size(), false, true, Kind::Status},
        {"a server error", Mode::ServerError, std::nullopt, false, false, Kind::Status},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "model.bin");
        if (c.prefix) qv::test::write_file(dir / "model.bin", body.substr(0, 1000));
        host.set_mode(PATH, c.mode);
        Target t = target();
        t.size = c.size;
        t.resume = c.size.has_value();
        t.require_length = c.require_length;
        auto done = fetch_with(t);
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().kind, c.kind) << c.what;
        if (c.prefix)
            EXPECT_EQ(on_disk(), body.substr(0, 1000)) << c.what;
        else
            EXPECT_FALSE(fs::exists(dir / "model.bin")) << c.what;
    }
}

TEST_F(SharedDownload, ABodyNeverPassesItsSizeAndADigestMismatchDeletesTheFile) {
    host.set_mode(PATH, Mode::Overlong);  // the file and one byte more, without a declared length
    auto done = fetch_with(target());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Overlong);
    EXPECT_EQ(done.error().expected, body.size());
    const std::string kept = on_disk();
    EXPECT_LE(kept.size(), body.size());
    EXPECT_EQ(kept, body.substr(0, kept.size()));

    host.set_mode(PATH, Mode::Normal);
    fs::remove(dir / "model.bin");
    Target t = target();
    t.sha256 = hex_of("another file");
    done = fetch_with(t);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Digest);
    EXPECT_EQ(done.error().got_sha256, hex_of(body));
    EXPECT_FALSE(fs::exists(dir / "model.bin"));
}

TEST_F(SharedDownload, AStallKeepsTheBytesThatArrivedAndTheNextRunResumesFromThem) {
    host.set_mode(PATH, Mode::Stall);
    host.set_stall_after(10);
    auto done = fetch_with(target());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Stalled);
    EXPECT_TRUE(done.error().in_body);
    EXPECT_EQ(on_disk(), body.substr(0, 10));  // written out of the buffer before the error
    host.release_stalls();

    host.set_mode(PATH, Mode::Normal);
    ASSERT_TRUE(fetch_with(target()));
    EXPECT_EQ(requests().back().range, "bytes=10-");
    EXPECT_EQ(on_disk(), body);
}

TEST_F(SharedDownload, AHostThatSendsNoHeadStallsBeforeTheBody) {
    qv::test::write_file(dir / "model.bin", body.substr(0, 10));
    host.set_mode(PATH, Mode::Silent, 1);
    auto done = fetch_with(target());
    host.release_stalls();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Stalled);
    EXPECT_FALSE(done.error().in_body);
    EXPECT_EQ(on_disk(), body.substr(0, 10));
}

// The cancel lands while the transfer waits for data that never comes; the stop is asked only every
// hour, so only the waker can end the wait.
TEST_F(SharedDownload, ACancelWakesTheWaitAndKeepsTheBytes) {
    http::ClientOptions options;
    options.poll_interval = std::chrono::hours(1);
    client = *http::Client::create(options);
    host.set_mode(PATH, Mode::Stall);
    host.set_stall_after(10);
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable arrived;
    bool some = false;
    Waker waker;
    Hooks hooks;
    hooks.waker = &waker;
    hooks.wrote = [&](std::uint64_t, std::uint64_t) {
        std::lock_guard lock(mutex);
        some = true;
        arrived.notify_all();
    };
    std::thread canceller([&] {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return some; });
        cancelled = true;
        waker.wake();
    });
    auto done = fetch(
        *client, target(), [&] { return cancelled.load(); }, hooks);
    canceller.join();
    host.release_stalls();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Cancelled);
    EXPECT_EQ(on_disk(), body.substr(0, 10));
}

// A cancel that lands with the last piece still ends the download as cancelled, not done.
TEST_F(SharedDownload, ACancelAfterTheLastPieceIsNotTakenAsDone) {
    std::atomic<bool> cancelled{false};
    Hooks hooks;
    hooks.wrote = [&](std::uint64_t, std::uint64_t file_bytes) {
        if (file_bytes == body.size()) cancelled = true;
    };
    auto done = fetch(
        *client, target(), [&] { return cancelled.load(); }, hooks);
    ASSERT_TRUE(cancelled);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Cancelled);
    EXPECT_EQ(on_disk(), body);  // kept for the caller to resume from or delete
}

TEST_F(SharedDownload, AWriterThatRunsOutOfSpaceEndsTheTransferWithItsError) {
    struct Case {
        FailingSink::Step step;
        Kind kind;
    } cases[] = {{FailingSink::Step::Write, Kind::Write}, {FailingSink::Step::Flush, Kind::Flush}};
    for (const auto& c : cases) {
        Target t = target();
        t.sink = [&] { return std::make_unique<FailingSink>(c.step, 100, ENOSPC); };
        auto done = fetch_with(t);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, c.kind);
        EXPECT_EQ(done.error().err, ENOSPC);
    }
    // A stall whose kept bytes cannot be written out says so, naming what ended the transfer.
    host.set_mode(PATH, Mode::Stall);
    host.set_stall_after(10);
    Target t = target();
    t.sink = [] { return std::make_unique<FailingSink>(FailingSink::Step::Flush, 0, ENOSPC); };
    auto done = fetch_with(t);
    host.release_stalls();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Preserve);
    EXPECT_STREQ(done.error().when, "after timeout");
}

TEST_F(SharedDownload, APathOutsideItsFolderIsRefusedBeforeAnyRequest) {
    Target t = target();
    t.path = dir / ".." / "escaped.bin";
    auto done = fetch_with(t);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Outside);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escaped.bin"));
}

}  // namespace
}  // namespace qv::download
