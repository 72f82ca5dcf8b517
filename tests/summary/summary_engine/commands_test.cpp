// The built-in AI commands through the program's command table and the real dispatcher, with
// downloads from the fake hosting service (HF_ENDPOINT at it) into a temporary application data
// folder, and the progress events as App::listen receives them. The served files carry only a
// model-file signature: no real model exists here, so the catalogue's length and digest pins are
// replaced by pins of the served stand-ins where a test checks them, and left out elsewhere.
#include "summary/summary_engine/commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "database/app_state.hpp"
#include "database/db_helpers.hpp"
#include "fakes/model_hosting_server.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/test_env.hpp"

namespace qv::summary::summary_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::fakes::ModelHostingServer;
using qv::test::read_file;
using qv::test::write_file;

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t GIB = 1ull << 30;
constexpr const char* GEMMA = "gemma3:1b";
constexpr const char* QWEN = "qwen3.5:2b";

// Writes the signature over the start of the filler, so the length stays as asked as long as it is
// not below the signature's: 64 gives "GGUF" and 60 letters. Another signature makes a file of the
// right size that must still be refused.
std::string model_body(std::size_t size, std::string_view magic = "GGUF") {
    std::string s(size, 'm');
    s.replace(0, magic.size(), magic);
    return s;
}

// The path a catalogue address has on the hosting service (and so on the fake).
std::string hosted_path(const std::string& model) {
    const std::string url = get_model_by_name(model)->download_url;
    // Cuts off scheme and host by length and keeps the path with its leading slash. This holds
    // only for catalogue addresses on that host; the text is not compared first.
    return url.substr(std::string("https://huggingface.co").size());
}

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    // Two lower-case digits for each byte, with a leading zero where needed (10 becomes "0a"), so
    // the 32 bytes give 64 characters that can be compared with the receipt as text.
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

std::string stat_nanos(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // Seconds and nanoseconds joined in one count and returned as text, because the receipt keeps
    // this value as a JSON string. The casts come first so that the multiplication is done in 64
    // bits.
    return std::to_string(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                          static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

// The "builtin-ai-download-progress" payloads received, in order.
class ProgressEvents {
public:
    void add(const Json& payload) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(payload);
        }
        changed_.notify_all();
    }
    std::vector<Json> all() {
        // Hands out a copy, so a test can walk through the events while a transfer on another
        // thread adds more.
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (bounded) for an event of `model` with `status`.
    bool wait_for(const std::string& model, const std::string& status) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] {
            // Looks through all events since the last clear, not just new ones, so one that
            // arrived before the wait began is found at once. A test that needs a later event has
            // to clear first.
            for (const auto& e : events_)
                if (e["model"] == model && e["status"] == status) return true;
            return false;
        });
    }
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : all()) out.push_back(e["status"]);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;  // guards events_
    std::condition_variable changed_;
    std::vector<Json> events_;
};

// Runs the real commands in an app whose data folder and download host are both replaced. The
// services object is shared with the app, so a limit changed in a test body is seen by a manager
// built afterwards. The host is declared first and is therefore destroyed last.
struct BuiltinAiCommands : ::testing::Test {
    ModelHostingServer server;
    fs::path data_home = qv::test::make_temp_dir("data");
    fs::path models_dir = data_home / "com.morvek.quorvantelix-v2" / "models" / "summary";
    std::shared_ptr<const qv::shell::CommandTable> table = app_lib::build_command_table();
    std::unique_ptr<qv::shell::App> app;
    std::shared_ptr<BuiltinAiServices> services = std::make_shared<BuiltinAiServices>();
    ProgressEvents events;
    qv::shell::ListenHandle listening;

    void SetUp() override {
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        ::setenv("HF_ENDPOINT", server.base_url().c_str(), 1);
        // Built after the two variables above are set, so the app's data path leads into the
        // temporary folder and not to the user's own models.
        qv::shell::Builder builder;
        builder.mode(qv::shell::Mode::Headless);
        app_lib::register_state(builder);
        auto built = builder.build(qv::shell::Context{});
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        // Every piece reports, so the events show the whole sequence; only cancellation or a short
        // no-data limit ends a stalled transfer.
        services->limits.report_interval = 0ms;
        services->limits.cancel_settle = 0ms;
        services->limits.expected_file = nullptr;
        // A fixed amount of memory keeps the recommendation independent of the machine that runs
        // the tests.
        services->memory = [] { return std::optional<std::uint64_t>(8 * GIB); };
        services->events = std::make_shared<qv::shell::AppEventEmitter>(*app);
        services->app_data_dir = [this] { return app->path().app_data_dir(); };
        app->manage(services);
        listening =
            app->listen(DOWNLOAD_PROGRESS_EVENT, [this](const Json& payload) { events.add(payload); });
    }
    void TearDown() override {
        // Done while the event recorder still exists; members are destroyed after TearDown, and
        // the callback writes into that recorder.
        listening.unlisten();
        ::unsetenv("HF_ENDPOINT");
    }

    std::future<std::pair<bool, std::string>> start(const std::string& name, Json payload) {
        return qv::test::start_call(*table, *app, name, std::move(payload));
    }
    std::pair<bool, std::string> call(const std::string& name, Json payload = Json::object()) {
        auto f = start(name, std::move(payload));
        // Turns a command that hangs into an ordinary wrong answer, so the comparison in the test
        // fails with a message. Tests that need a command to stay open use start instead.
        if (f.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
        return f.get();
    }
    static std::pair<bool, std::string> ok(const std::string& json) { return {true, json}; }
    // The rejection as the dispatcher answers it: the error text as a JSON string.
    static std::pair<bool, std::string> refused(const std::string& text) {
        // Encoding the text as JSON adds the quotes and escapes, so messages that contain quotes
        // or line breaks compare correctly.
        return {false, Json(text).dump()};
    }
    std::pair<bool, std::string> download(const std::string& model) {
        return call("builtin_ai_download_model", {{"modelName", model}});
    }
    Json status_of(const std::string& model) {
        auto r = call("builtin_ai_get_model_info", {{"modelName", model}});
        // Not fatal, because a function that returns a value cannot use ASSERT; the answer text is
        // added to show why the command was refused.
        EXPECT_TRUE(r.first) << r.second;
        return Json::parse(r.second)["status"];
    }
    fs::path file_of(const std::string& model) { return models_dir / get_model_by_name(model)->gguf_file; }
    // A complete download of `model` with a 64-byte body.
    void downloaded(const std::string& model) {
        server.serve(hosted_path(model), model_body(64));
        // A failed ASSERT leaves this helper but not the test that called it, so the test would go
        // on without the model.
        ASSERT_EQ(download(model), ok("null"));
    }
};

TEST_F(BuiltinAiCommands, DownloadWritesTheReceiptAndReportsCompletion) {
    const std::string url = get_model_by_name(GEMMA)->download_url;
    server.serve(hosted_path(GEMMA), model_body(MIB));
    ASSERT_EQ(download(GEMMA), ok("null"));

    const fs::path file = file_of(GEMMA);
    EXPECT_EQ(fs::file_size(file), MIB);
    // The data and the receipt are both written under ".part" names first. Neither may remain once
    // the model is in place.
    EXPECT_FALSE(fs::exists(companion_path(file, "gguf.part")));
    EXPECT_FALSE(fs::exists(companion_path(file, "complete.json.part")));
    // Compared as exact text, so the order of the members and their types count: the length is a
    // number, while the modification time is a string.
    EXPECT_EQ(read_file(companion_path(file, "complete.json")),
              R"({"url":")" + url + R"(","bytes":1048576,"modified":")" + stat_nanos(file) + R"(","sha256":")" +
                  sha256_hex(model_body(MIB)) + R"("})");

    const auto first = events.all();
    // The least possible sequence: one report below 100, the final "downloading" at 100, and
    // "completed". It also keeps the index of the last but one event valid.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first.back().dump(),
              R"({"downloaded_mb":0,"model":"gemma3:1b","progress":100,"speed_mbps":0,"status":"completed",)"
              R"("total_mb":0})");
    // Progress stays below 100 until the file is in place; the last "downloading" call reports it.
    for (std::size_t i = 0; i + 2 < first.size(); ++i) {
        EXPECT_EQ(first[i]["status"], "downloading");
        EXPECT_LE(first[i]["progress"].get<int>(), 99) << first[i].dump();
    }
    const Json& done = first[first.size() - 2];
    EXPECT_EQ(done["progress"], 100);
    // The served body of 1,048,576 bytes is reported as 1.0, so these megabytes are units of 2^20
    // bytes.
    EXPECT_EQ(done["total_mb"], 1.0);
    EXPECT_EQ(status_of(GEMMA), Json({{"type", "available"}}));

    // Again: complete already, so no request, one "downloading" at 100 and "completed".
    const auto requests = server.requests().size();
    events.clear();
    ASSERT_EQ(download(GEMMA), ok("null"));
    EXPECT_EQ(server.requests().size(), requests);
    const auto again = events.all();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(
        again[0].dump(),
        R"({"downloaded_mb":1.0,"model":"gemma3:1b","progress":100,"speed_mbps":0.0,"status":"downloading",)"
        R"("total_mb":1.0})");
    EXPECT_EQ(again[1]["status"], "completed");
    EXPECT_EQ(call("builtin_ai_is_model_ready", {{"modelName", GEMMA}, {"refresh", true}}), ok("true"));
}

TEST_F(BuiltinAiCommands, DownloadsAreCheckedAgainstTheirPinnedLengthAndDigest) {
    const std::string body = model_body(64 * 1024);
    const fs::path file = file_of(GEMMA);
    struct Case {
        std::uint64_t bytes;
        std::string sha256;
        std::string error;  // empty: promoted
        bool partial_left;
    };
    const std::string other = sha256_hex("another file");
    // In turn: both pins match; the length matches but the digest is that of other data; the
    // digest matches but the pin is one byte longer (65537 against 65536). The second case needs
    // the whole transfer, while the third is refused from the declared length.
    const Case cases[] = {
        {body.size(), sha256_hex(body), "", false},
        {body.size(), other,
         "SHA-256 mismatch for model gemma3:1b: expected " + other + ", got " + sha256_hex(body) +
             "; the downloaded file was deleted",
         false},
        {body.size() + 1, sha256_hex(body),
         "Model gemma3:1b should be 65537 bytes, but the server declares 65536", false},
    };
    for (const auto& c : cases) {
        // Removes the model and receipt of the case before; otherwise the download could end early
        // as already complete and this case's pin would not be tested.
        fs::remove_all(models_dir);
        events.clear();
        services->limits.expected_file = [&](const ModelDef&) { return std::optional(FilePin{c.bytes, c.sha256}); };
        // A fresh manager takes the limits with this case's pin.
        ASSERT_TRUE(init_model_manager(*services, *app->state<ModelManagerState>()));
        server.serve(hosted_path(GEMMA), body);
        const auto answer = download(GEMMA);
        if (c.error.empty()) {
            ASSERT_EQ(answer, ok("null"));
            auto receipt = CompletionReceipt::parse(read_file(companion_path(file, "complete.json")));
            ASSERT_TRUE(receipt);
            EXPECT_EQ(receipt->sha256, sha256_hex(body));
            EXPECT_EQ(status_of(GEMMA), Json({{"type", "available"}}));
            continue;
        }
        EXPECT_EQ(answer, refused(c.error));
        // The event carries the same text as the rejected command, so a listener and the caller
        // learn the same reason.
        EXPECT_EQ(events.all().back()["error"], c.error);
        // After a mismatch no partial file may remain, and neither the model nor its receipt may
        // appear under the final names.
        EXPECT_EQ(fs::exists(companion_path(file, "gguf.part")), c.partial_left) << c.error;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(companion_path(file, "complete.json")));
    }
}

TEST_F(BuiltinAiCommands, EventsComeAtMostOncePerReportInterval) {
    // Far longer than the transfer, so any report that depends on the interval is held back. It is
    // set before the first command, which builds the manager that takes these limits.
    services->limits.report_interval = 1h;
    server.serve(hosted_path(GEMMA), model_body(4 * MIB));
    ASSERT_EQ(download(GEMMA), ok("null"));
    // The first piece is within the interval of the start, so only the final call reports.
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"downloading", "completed"}));
    // The one "downloading" event is the final one at 100: the interval does not hold back the end
    // of a transfer.
    EXPECT_EQ(events.all()[0]["progress"], 100);
}

TEST_F(BuiltinAiCommands, RefusedResponsesLeaveNoModel) {
    struct Case {
        ModelHostingServer::Mode mode;
        std::string body;
        std::string error;
        bool partial_written;
    };
    const std::string no_length =
        "Model server did not provide a usable Content-Length; cannot establish completeness";
    // The three-byte body is shorter than the four-byte signature and gets the same refusal as the
    // overlong one. In the last case the numbers 80 and 75 are the letters "PK", followed by the
    // bytes 3 and 4.
    const Case cases[] = {
        {ModelHostingServer::Mode::Overlong, model_body(MIB), no_length, false},
        {ModelHostingServer::Mode::Normal, "GGU", no_length, false},
        {ModelHostingServer::Mode::Missing, model_body(64),
         "Expected a complete model response, received 404 Not Found", false},
        {ModelHostingServer::Mode::Normal, model_body(MIB, "PK\x03\x04"),
         "Invalid model file: magic number [80, 75, 3, 4] doesn't match GGUF/GGML", true},
    };
    const fs::path file = file_of(GEMMA);
    for (const auto& c : cases) {
        fs::remove_all(models_dir);
        events.clear();
        server.serve(hosted_path(GEMMA), c.body);
        server.set_mode(hosted_path(GEMMA), c.mode);
        EXPECT_EQ(download(GEMMA), refused(c.error));
        const auto last = events.all().back();
        // All amounts are zero, whatever had arrived before the failure; the error text is what
        // tells the cases apart.
        EXPECT_EQ(last.dump(), Json({{"downloaded_mb", 0},
                                     {"error", c.error},
                                     {"model", GEMMA},
                                     {"progress", 0},
                                     {"speed_mbps", 0},
                                     {"status", "error"},
                                     {"total_mb", 0}})
                                   .dump());
        // The first three cases are refused from the response head, before a file is opened. The
        // wrong signature shows up in the data, so by then the partial file exists, and it is left
        // there.
        EXPECT_EQ(fs::exists(companion_path(file, "gguf.part")), c.partial_written) << c.error;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(companion_path(file, "complete.json")));
        // The failure stays in the model's status with a note on what to do next, so it can still
        // be read after the event has passed.
        EXPECT_EQ(status_of(GEMMA)["message"],
                  c.error + ". Original files are retained; retry starts a fresh download.");
    }
}

TEST_F(BuiltinAiCommands, RedirectToPlainHttpIsNotFollowed) {
    server.serve(hosted_path(GEMMA), model_body(64));
    server.set_mode(hosted_path(GEMMA), ModelHostingServer::Mode::RedirectToHttp);
    auto r = download(GEMMA);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(events.statuses().back(), "error");
    // The command's failure alone would not show where it stopped. The host's own request list
    // proves that the redirect target was not asked for.
    for (const auto& req : server.requests()) EXPECT_EQ(req.path.find("/elsewhere"), std::string::npos);
    EXPECT_FALSE(fs::exists(file_of(GEMMA)));
}

TEST_F(BuiltinAiCommands, CancelStopsAStalledTransferAndKeepsThePartialFile) {
    // The host sends 1000 bytes and then goes quiet, so the download stays open for as long as the
    // test needs it.
    server.set_stall_after(1000);
    server.serve(hosted_path(GEMMA), model_body(MIB));
    server.set_mode(hosted_path(GEMMA), ModelHostingServer::Mode::Stall);
    auto running = start("builtin_ai_download_model", {{"modelName", GEMMA}});
    ASSERT_TRUE(events.wait_for(GEMMA, "downloading"));
    // A scan during the download keeps its record.
    EXPECT_EQ(call("builtin_ai_is_model_ready", {{"modelName", GEMMA}, {"refresh", true}}), ok("false"));
    // 1000 of 1,048,576 bytes is about 0.1 percent, which is reported as 0.
    EXPECT_EQ(status_of(GEMMA), Json({{"type", "downloading"}, {"progress", 0}}));

    // A second request for the same model fails while the first goes on.
    EXPECT_EQ(download(GEMMA), refused("Download already in progress"));
    // The refused request reports an error event for the same model name. The count of errors
    // further down must allow for this one.
    EXPECT_EQ(events.all().back()["error"], "Download already in progress");

    ASSERT_EQ(call("builtin_ai_cancel_download", {{"modelName", GEMMA}}), ok("null"));
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    // The cancel command answers by itself; the download ends through its own future, with a text
    // that starts with "CANCELLED: " and so can be told from a failure.
    EXPECT_EQ(running.get(), refused("CANCELLED: Download cancelled by user"));
    const auto all = events.all();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Json& e) { return e["status"] == "error"; }), 1)
        << "only the refused second request reports an error";
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Json& e) {
        return e.dump() == R"({"model":"gemma3:1b","progress":0,"status":"cancelled"})";
    }));
    // Exactly the bytes that were sent: the data received before the cancel is on disk, not lost
    // in a buffer.
    EXPECT_EQ(fs::file_size(companion_path(file_of(GEMMA), "gguf.part")), 1000u);
    EXPECT_EQ(
        status_of(GEMMA)["message"],
        "CANCELLED: Download cancelled by user. Original files are retained; retry starts a fresh download.");
}

TEST_F(BuiltinAiCommands, TwoDownloadsCancelledInTurnBothStop) {
    server.set_stall_after(1000);
    for (const char* model : {GEMMA, QWEN}) {
        server.serve(hosted_path(model), model_body(MIB));
        server.set_mode(hosted_path(model), ModelHostingServer::Mode::Stall);
    }
    // The manager exists first: two commands that both found the state empty would each build one.
    ASSERT_TRUE(call("builtin_ai_list_models").first);
    auto gemma = start("builtin_ai_download_model", {{"modelName", GEMMA}});
    auto qwen = start("builtin_ai_download_model", {{"modelName", QWEN}});
    ASSERT_TRUE(events.wait_for(GEMMA, "downloading"));
    // Both transfers are known to be open before the first cancel, so each cancel has to find its
    // own download while another one is running.
    ASSERT_TRUE(events.wait_for(QWEN, "downloading"));
    ASSERT_EQ(call("builtin_ai_cancel_download", {{"modelName", GEMMA}}), ok("null"));
    ASSERT_EQ(call("builtin_ai_cancel_download", {{"modelName", QWEN}}), ok("null"));
    // Pointers, because a future cannot be copied into the list.
    for (auto* f : {&gemma, &qwen}) {
        ASSERT_EQ(f->wait_for(60s), std::future_status::ready);
        EXPECT_EQ(f->get(), refused("CANCELLED: Download cancelled by user"));
    }
}

TEST_F(BuiltinAiCommands, TransferWithoutDataEndsAtTheNoDataLimit) {
    // Set before the first command, so the manager is built with it. The host goes quiet after
    // 1000 bytes, and nothing in this test cancels, so this limit is what ends the transfer.
    services->limits.stall_timeout = 300ms;
    server.set_stall_after(1000);
    server.serve(hosted_path(GEMMA), model_body(MIB));
    server.set_mode(hosted_path(GEMMA), ModelHostingServer::Mode::Stall);
    EXPECT_EQ(download(GEMMA), refused("Download stalled; partial data is not ready"));
    EXPECT_EQ(events.statuses().back(), "error");
    EXPECT_EQ(fs::file_size(companion_path(file_of(GEMMA), "gguf.part")), 1000u);
    // A host that takes the request and never answers ends the same way, the partial file kept.
    server.set_mode(hosted_path(GEMMA), ModelHostingServer::Mode::Silent);
    EXPECT_EQ(download(GEMMA), refused("Download stalled; partial data is not ready"));
    EXPECT_EQ(events.statuses().back(), "error");
    // The silent host sent nothing, so these 1000 bytes are from the first attempt: a new attempt
    // must not empty the partial file before it has a response.
    EXPECT_EQ(fs::file_size(companion_path(file_of(GEMMA), "gguf.part")), 1000u);
}

TEST_F(BuiltinAiCommands, CancelBeforeADownloadDoesNotStopTheNextOne) {
    // A cancel does not build the manager, so as the first command it is refused. Listing the
    // models builds it, and the same cancel then succeeds although nothing is being downloaded.
    EXPECT_EQ(call("builtin_ai_cancel_download", {{"modelName", GEMMA}}),
              refused("Model manager not initialized"));
    ASSERT_EQ(call("builtin_ai_list_models").first, true);
    ASSERT_EQ(call("builtin_ai_cancel_download", {{"modelName", GEMMA}}), ok("null"));
    EXPECT_EQ(events.all().back().dump(), R"({"model":"gemma3:1b","progress":0,"status":"cancelled"})");
    // The cancel above must leave no mark behind; if it did, this download would end as cancelled
    // and the helper's check would fail.
    downloaded(GEMMA);
}

TEST_F(BuiltinAiCommands, ReplacedModelIsKeptAsTheBackup) {
    const fs::path file = file_of(GEMMA);
    // The signature is right but there is no receipt, so the file does not count as complete and
    // the download goes ahead over it.
    write_file(file, "GGUF old, without a receipt");
    server.serve(hosted_path(GEMMA), model_body(64));
    ASSERT_EQ(download(GEMMA), ok("null"));
    EXPECT_EQ(read_file(companion_path(file, "previous")), "GGUF old, without a receipt");
    EXPECT_EQ(read_file(file), model_body(64));

    // With a backup already there, nothing is replaced after the transfer.
    write_file(file, "GGUF other");
    // With its receipt still there, a file could be taken for a finished download; without it the
    // new transfer is certain to run up to the replacing step.
    fs::remove(companion_path(file, "complete.json"));
    EXPECT_EQ(download(GEMMA),
              refused("A previous model backup exists. Keep it or remove it explicitly before retrying."));
    EXPECT_EQ(read_file(file), "GGUF other");
    EXPECT_EQ(read_file(companion_path(file, "previous")), "GGUF old, without a receipt");
    // The new data and its receipt both wait under their ".part" names, so the refusal costs
    // neither the current file, nor the backup, nor the finished transfer.
    EXPECT_EQ(read_file(companion_path(file, "gguf.part")), model_body(64));
    EXPECT_TRUE(fs::exists(companion_path(file, "complete.json.part")));
}

TEST_F(BuiltinAiCommands, TouchedModelIsNoLongerReady) {
    downloaded(GEMMA);
    const fs::path file = file_of(GEMMA);
    // One second later than the download left it.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The two entries are access and modification time. The content and the length stay the same,
    // so the modification time is the one thing that no longer agrees with the receipt.
    timespec later[2] = {{st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec},
                         {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    // The refresh forces a new scan; the status left from the download would still say that the
    // model is available.
    EXPECT_EQ(call("builtin_ai_is_model_ready", {{"modelName", GEMMA}, {"refresh", true}}), ok("false"));
    auto list = call("builtin_ai_list_models");
    ASSERT_TRUE(list.first);
    const Json records = Json::parse(list.second);
    // Guards the index below: the catalogue has five models and this one is the last in the list.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[4]["name"], GEMMA);
    EXPECT_EQ(records[4]["status"]["type"], "error");
    EXPECT_TRUE(records[4]["status"]["message"].get<std::string>().starts_with(
        "Download completion cannot be established. "));
}

TEST_F(BuiltinAiCommands, ManagerAccessAndTheBestAvailableModel) {
    // Deletion never builds the manager; the list does.
    EXPECT_EQ(call("builtin_ai_delete_model", {{"modelName", "nope"}}),
              refused("Model manager not initialized"));
    // An unknown model gives null, not an error. This call also builds the manager, which is why
    // the same deletion is refused with a different message on the next line; the order of these
    // calls matters.
    EXPECT_EQ(call("builtin_ai_get_model_info", {{"modelName", "nope"}}), ok("null"));
    EXPECT_EQ(call("builtin_ai_delete_model", {{"modelName", "nope"}}), refused("Unknown model: nope"));
    EXPECT_EQ(call("builtin_ai_is_model_ready", {{"modelName", "nope"}}), ok("false"));
    EXPECT_EQ(call("builtin_ai_get_available_summary_model"), ok("null"));

    downloaded(GEMMA);
    downloaded(QWEN);
    // The choice does not follow the order of download: gemma was there first, yet qwen is
    // preferred. Once qwen is deleted, the answer falls back to gemma.
    EXPECT_EQ(call("builtin_ai_get_available_summary_model"), ok("\"qwen3.5:2b\""));
    ASSERT_EQ(call("builtin_ai_delete_model", {{"modelName", QWEN}}), ok("null"));
    EXPECT_EQ(status_of(QWEN), Json({{"type", "not_downloaded"}}));
    EXPECT_EQ(call("builtin_ai_get_available_summary_model"), ok("\"gemma3:1b\""));
}

TEST_F(BuiltinAiCommands, FailedInitialisationIsReportedWithoutAnEvent) {
    // Makes the first step of building the manager fail. The outer message keeps the inner one, so
    // the reason "no dir" reaches the caller.
    services->app_data_dir = [] {
        return qv::expected<fs::path, std::string>(qv::unexpected(std::string("no dir")));
    };
    const auto failed = refused("Failed to initialize model manager: Failed to get app data dir: no dir");
    EXPECT_EQ(call("builtin_ai_list_models"), failed);
    // Even the download command sends no event here, because it fails before it has a manager to
    // report for.
    EXPECT_EQ(download(GEMMA), failed);
    EXPECT_TRUE(events.all().empty());
    // The state stays empty, so a later call tries again.
    services->app_data_dir = [this] { return app->path().app_data_dir(); };
    EXPECT_TRUE(call("builtin_ai_list_models").first);
}

TEST_F(BuiltinAiCommands, RecommendationUsesTheInjectedMemory) {
    // The 24 GiB limit is inclusive: exactly that much gives the 9b model, and one byte less gives
    // the 4b model.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {24 * GIB, "\"qwen3.5:9b\""}, {24 * GIB - 1, "\"qwen3.5:4b\""}, {8 * GIB, "\"qwen3.5:2b\""}};
    for (const auto& [bytes, model] : cases) {
        // Copies the number into the function, which stays in the services after this pass of the
        // loop has ended.
        services->memory = [b = bytes] { return std::optional<std::uint64_t>(b); };
        EXPECT_EQ(call("builtin_ai_get_recommended_model"), ok(model));
    }
}

TEST_F(BuiltinAiCommands, FreshDatabaseTakesTheRecommendedModel) {
    // 16 GiB replaces the fixture's 8, so the stored model must be the 4b one; with the default
    // memory it would be 2b, and the test could not tell an injected value from an unchanged one.
    services->memory = [] { return std::optional<std::uint64_t>(16 * GIB); };
    ASSERT_EQ(call("initialize_fresh_database"), ok("null"));
    auto state = app->try_state<qv::state::AppState>();
    ASSERT_NE(state, nullptr);
    auto conn = state->db_manager.pool().acquire();
    ASSERT_TRUE(conn);
    // Reads the row through the app's own pool and expects exactly one, so the command must have
    // stored the provider and the model together.
    EXPECT_EQ(qv::database::test::query(**conn, "SELECT provider, model FROM settings"),
              (qv::database::test::Rows{{"builtin-ai", "qwen3.5:4b"}}));
}

}  // namespace
}  // namespace qv::summary::summary_engine
