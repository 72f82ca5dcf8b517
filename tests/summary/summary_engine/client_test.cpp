// The built-in generation call and the manager holder against the fake local LLM server: the
// generate line, the readiness check, reply mapping, cancellation, several callers, a graceful
// detach, and the one-call client's built-in branch.
#include "summary/summary_engine/client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "summary/http_policy.hpp"
#include "summary/llm_client.hpp"
#include "summary/summary_engine/model_manager.hpp"
#include "summary/summary_engine/sidecar_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv::summary::summary_engine;
using qv::Json;
using qv::test::FakeServerEnv;
using qv::test::StderrWatch;

namespace {

constexpr const char* QWEN = "qwen3.5:2b";
constexpr const char* GEMMA = "gemma3:1b";

// The health and idle intervals are an hour long, so no periodic work mixes with the requests a
// test counts. The grace and polling times are short to keep the stops in these tests quick.
SidecarLimits test_limits() {
    SidecarLimits l;
    l.health_interval = 1h;
    l.idle_interval = 1h;
    l.shutdown_grace = 500ms;
    l.drain_poll = 10ms;
    return l;
}

// A model file of eight bytes with the signature, and (unless told otherwise) its receipt.
fs::path write_model(const fs::path& app_dir, const std::string& name, bool receipt = true) {
    auto path = get_model_path(app_dir, name);
    EXPECT_TRUE(path);
    fs::create_directories(path->parent_path());
    // The length is passed explicitly because the literal holds zero bytes; built from the pointer
    // alone, the string would end after "GGUF" and the file would be four bytes long, not the
    // eight named in the receipt.
    qv::test::write_file(*path, std::string("GGUF\0\0\0\0", 8));
    if (receipt) {
        CompletionReceipt r;
        r.url = get_model_by_name(name)->download_url;
        r.bytes = 8;
        // Read after the file is written, since the receipt must carry the time of the file as it
        // now stands. Writing the model again later makes this receipt stale, which the receipt
        // test relies on.
        r.modified = *modified_nanos(*path);
        qv::test::write_file(companion_path(*path, "complete.json"), r.serialize());
    }
    return *path;
}

// The generate lines the fake received, parsed.
std::vector<Json> received_requests(const FakeServerEnv& fake) {
    std::vector<Json> out;
    for (const auto& e : fake.entries()) {
        // rfind with position 0 can match only at the start, so this keeps entries that begin with
        // "recv "; the five characters of that prefix are then cut off before parsing.
        if (e.rfind("recv ", 0) != 0) continue;
        auto j = Json::parse(e.substr(5));
        // Pings arrive on the same pipe and are logged in the same way, so they are dropped here;
        // otherwise a test that counts requests would depend on the health timer.
        if (j.value("type", "") == "generate") out.push_back(std::move(j));
    }
    return out;
}

// The sampling members of a generate line, floats compared as the 32-bit values they stand for.
struct SentSampling {
    float temperature;
    int top_k;
    float top_p, presence_penalty, frequency_penalty, repeat_penalty;
    int penalty_last_n;
    Json stop_tokens;
};

void expect_sampling(const Json& j, const SentSampling& want) {
    // The number goes through decimal text and comes back as a double. A double read from 0.8
    // differs from 0.8f widened to double, so the value is narrowed to float before the
    // comparison.
    EXPECT_EQ(j["temperature"].get<float>(), want.temperature);
    EXPECT_EQ(j["top_k"], want.top_k);
    EXPECT_EQ(j["top_p"].get<float>(), want.top_p);
    EXPECT_EQ(j["presence_penalty"].get<float>(), want.presence_penalty);
    EXPECT_EQ(j["frequency_penalty"].get<float>(), want.frequency_penalty);
    EXPECT_EQ(j["repeat_penalty"].get<float>(), want.repeat_penalty);
    EXPECT_EQ(j["penalty_last_n"], want.penalty_last_n);
    EXPECT_EQ(j["stop_tokens"], want.stop_tokens);
}

// Gives each test its own application folder and its own holder, so servers started by one test
// are not found by another. TearDown forces the holder to stop, which also ends servers left
// running by a test that failed early.
struct Generation : ::testing::Test {
    fs::path app_dir = qv::test::make_temp_dir("app");
    SidecarHolder holder{test_limits()};

    void TearDown() override { (void)holder.force_shutdown(); }

    // Puts the arguments that tests vary most, model and user text, first and hands them on in the
    // order of the real call. Left out, the token, sampling and token limit stay empty, so the
    // catalogue's settings apply.
    auto generate(const std::string& model, const std::string& user = "hello",
                  std::optional<qv::rt::CancellationToken> token = std::nullopt,
                  std::optional<SamplingParams> sampling = std::nullopt,
                  std::optional<std::int32_t> max_tokens = std::nullopt) {
        return generate_with_builtin_opts(sampling, max_tokens, app_dir, model, "system", user, token,
                                          holder);
    }
    // Answers -1 when the holder has no manager or the manager has no server. The value is a
    // snapshot: a restart changes it, so tests save it first and compare afterwards.
    pid_t server_pid() {
        auto m = holder.current();
        return m && m->server_pid() ? *m->server_pid() : -1;
    }

    // A qwen generation held on the pipe by the fake (in mode "hold"), with a gemma file ready too.
    struct Held {
        std::future<qv::expected<std::string, SidecarError>> call;
        pid_t server;
    };
    // Returns once the fake has logged that it holds the request, so the exchange is on the pipe
    // and the process id belongs to the qwen server. The checks here are EXPECT because a fatal
    // assertion cannot be used in a function that returns a value.
    Held hold_a_qwen_exchange(StderrWatch& watch) {
        write_model(app_dir, QWEN);
        write_model(app_dir, GEMMA);
        // The call runs on its own thread because it blocks until the fake is released by SIGUSR1.
        // The future comes from std::async, so destroying it also waits for the call to end; a
        // test must release or stop the server before that.
        auto call = std::async(std::launch::async, [this] { return generate(QWEN); });
        EXPECT_TRUE(watch.wait_for("]: held"));
        return {std::move(call), server_pid()};
    }
};

TEST_F(Generation, SendsTheCatalogueSettingsInKeyOrderAndReturnsTheTextUntrimmed) {
    FakeServerEnv fake;
    // The reply has blanks in front and a line break behind, so any trimming on the way back would
    // change the compared text.
    fake.set("FAKE_TOLVINARD_REPLY", R"({"type":"response","text":"  hi\n"})");
    const fs::path model = write_model(app_dir, QWEN);

    auto text = generate(QWEN, "what was decided?");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "  hi\n");

    auto lines = fake.entries();
    auto sent = std::find_if(lines.begin(), lines.end(), [](const std::string& e) {
        return e.rfind("recv {\"type\":\"generate\"", 0) == 0;
    });
    ASSERT_NE(sent, lines.end());
    const std::string line = sent->substr(5);
    const Json j = Json::parse(line);
    // Parsing and dumping again gives the same bytes only when the line has no extra white space,
    // and the key list below then fixes the order of the members.
    EXPECT_EQ(j.dump(), line) << "compact, no white space";
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "prompt", "max_tokens", "context_size", "model_path",
                                              "temperature", "top_k", "top_p", "presence_penalty",
                                              "frequency_penalty", "repeat_penalty", "penalty_last_n",
                                              "stop_tokens"}));
    EXPECT_EQ(j["prompt"], *format_prompt(QWEN_TEMPLATE, "system", "what was decided?"));
    EXPECT_EQ(j["max_tokens"], 4096);
    EXPECT_EQ(j["context_size"], 32768);
    EXPECT_EQ(j["model_path"], model.string());
    expect_sampling(j, {0.0f, 20, 0.8f, 0.3f, 0.0f, 1.05f, 256, Json::array({"<|im_end|>"})});

    // The same model again reuses the server.
    const pid_t pid = server_pid();
    // The second call finds a ready server for the same model. The equal process id and the single
    // "start" entry show that it was neither restarted nor joined by another.
    ASSERT_TRUE(generate(QWEN));
    EXPECT_EQ(server_pid(), pid);
    EXPECT_EQ(fake.count("start"), 1);
}

TEST_F(Generation, ACallersSamplingReplacesTheDefaultsAsAWholeAndIsSanitised) {
    FakeServerEnv fake;
    write_model(app_dir, QWEN);
    SamplingParams p;
    // Most values here are outside their range and must come out neutral: temperature -1 and top_k
    // -5 become 0, top_p 0 becomes 1, the NaN presence penalty becomes 0, repeat penalty 0 becomes
    // 1 and penalty_last_n -1 becomes 0. The frequency penalty of 2.5 is passed on as given.
    p.temperature = -1.0f;
    p.top_k = -5;
    p.top_p = 0.0f;
    p.presence_penalty = std::numeric_limits<float>::quiet_NaN();
    p.frequency_penalty = 2.5f;
    p.repeat_penalty = 0.0f;
    p.penalty_last_n = -1;
    ASSERT_TRUE(generate(QWEN, "u", std::nullopt, p, 512));
    auto requests = received_requests(fake);
    // One request exactly; this also guards the call to front(), which has no defined result on an
    // empty vector.
    ASSERT_EQ(requests.size(), 1u);
    const Json& j = requests.front();
    EXPECT_EQ(j["max_tokens"], 512);
    // The override's empty stop list, not the catalogue's.
    expect_sampling(j, {0.0f, 0, 1.0f, 0.0f, 2.5f, 1.0f, 0, Json::array()});
}

TEST(Sampling, OutOfRangeValuesBecomeTheirNeutralOnes) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float top_p, want_top_p, repeat, want_repeat, temperature, want_temperature;
    };
    // Each row tests three independent values. For example, in the second row top_p 1.5 is above 1
    // and becomes 1, the infinite repeat penalty becomes 1 and the infinite temperature becomes 0.
    // The first and last rows hold valid values that must pass unchanged.
    const Case cases[] = {
        {1.0f, 1.0f, 0.5f, 0.5f, 0.7f, 0.7f},
        {1.5f, 1.0f, inf, 1.0f, inf, 0.0f},
        {-0.1f, 1.0f, -2.0f, 1.0f, -0.0f, 0.0f},
        {0.25f, 0.25f, 1.1f, 1.1f, 2.0f, 2.0f},
    };
    for (const auto& c : cases) {
        SamplingParams p;
        p.top_p = c.top_p;
        p.repeat_penalty = c.repeat;
        p.temperature = c.temperature;
        p.stop_tokens = {"x"};
        auto s = sanitize_sampling(p);
        EXPECT_EQ(s.top_p, c.want_top_p) << c.top_p;
        EXPECT_EQ(s.repeat_penalty, c.want_repeat) << c.repeat;
        EXPECT_EQ(s.temperature, c.want_temperature) << c.temperature;
        // Needed besides the comparison above, because -0.0f == 0.0f is true; the sign bit is what
        // tells a negative zero from the plain zero expected here.
        EXPECT_FALSE(std::signbit(s.temperature));
        EXPECT_EQ(s.stop_tokens, std::vector<std::string>{"x"});
    }
}

TEST_F(Generation, WithoutAMatchingReceiptNothingStarts) {
    FakeServerEnv fake;
    // The model file itself is well formed, so the refusal comes from the absent receipt alone.
    const fs::path model = write_model(app_dir, QWEN, /*receipt=*/false);
    auto r = generate(QWEN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, DOWNLOAD_COMPLETION_UNKNOWN);

    // A receipt for another length, and one whose file changed since, are refused alike.
    write_model(app_dir, QWEN);
    // The receipt written just before says eight bytes, and the file now has nine.
    qv::test::write_file(model, std::string("GGUF\0\0\0\0\0", 9));
    EXPECT_EQ(generate(QWEN).error().message, DOWNLOAD_COMPLETION_UNKNOWN);

    EXPECT_FALSE(holder.current()) << "the check comes before any manager";
    EXPECT_FALSE(fs::exists(fake.log_path())) << "no server started";
    // An unknown name is refused with its own message rather than with the receipt error.
    EXPECT_EQ(generate("nope").error().message, "Unknown model: nope");
}

TEST_F(Generation, RepliesThatAreNotATextBecomeTheirErrors) {
    write_model(app_dir, QWEN);
    // Each pair is a mode of the fake and the full message the caller sees. An empty first line is
    // treated as a reply that cannot be parsed, which is why nothing follows the colon in that
    // case.
    const std::pair<const char*, const char*> cases[] = {
        {"error", "Sidecar error: boom"},
        {"response_error", "Generation failed: bad"},
        {"pong", R"(Failed to parse response: {"type":"pong"})"},
        {"empty_first", "Failed to parse response: "},
        {"crash", "Sidecar closed stdout (process may have crashed)"},
    };
    for (const auto& [mode, want] : cases) {
        // The fake lives for one case, and the holder is shut down at the end of each pass, so the
        // next call starts a server under the next mode instead of reusing this one.
        FakeServerEnv fake(mode);
        auto r = generate(QWEN);
        ASSERT_FALSE(r) << mode;
        EXPECT_EQ(r.error().message, want) << mode;
        (void)holder.force_shutdown();
    }
}

TEST_F(Generation, CancellationAtEachPoint) {
    FakeServerEnv fake("hold");
    StderrWatch watch;
    write_model(app_dir, QWEN);

    qv::rt::CancellationToken before;
    before.cancel();
    // The token fired before the call, so the call returns by itself although the fake would hold
    // a request; were it sent, this line would block.
    EXPECT_EQ(generate(QWEN, "u", before).error().message, "Generation cancelled before starting");

    // During the reply: the server is stopped, and the next call starts a new one.
    qv::rt::CancellationToken during;
    auto call = std::async(std::launch::async, [&] { return generate(QWEN, "u", during); });
    // Waiting for the log line puts the cancel in the middle of the reply. Without it the token
    // could fire earlier, and the call would end with one of the other cancellation messages.
    ASSERT_TRUE(watch.wait_for("]: held"));
    const pid_t first = server_pid();
    during.cancel();
    EXPECT_EQ(call.get().error().message, "Generation cancelled by user");
    // The server is already gone when the cancelled call returns. Its late reply therefore cannot
    // be read as the answer to the next request.
    EXPECT_TRUE(qv::test::process_gone(first));

    auto next = std::async(std::launch::async, [&] { return generate(QWEN); });
    // The last argument asks for the second occurrence, because the first "held" line, from the
    // stopped server, is still in the watched output.
    ASSERT_TRUE(watch.wait_for("]: held", 60s, 2));
    EXPECT_NE(server_pid(), first);
    ::kill(server_pid(), SIGUSR1);
    EXPECT_TRUE(next.get());
}

TEST_F(Generation, ACancelWhileTheServerIsMadeReadyLeavesItRunning) {
    FakeServerEnv fake("hold");
    StderrWatch watch;
    auto [first, qwen_server] = hold_a_qwen_exchange(watch);

    qv::rt::CancellationToken token;
    // Another model needs another server, so this call has to wait until the qwen exchange leaves
    // the pipe. That wait gives the test a moment in which the server is being made ready and
    // nothing has been sent.
    auto second = std::async(std::launch::async, [&] { return generate(GEMMA, "u", token); });
    ASSERT_TRUE(watch.wait_for("Waiting for the request in flight before restarting the sidecar"));
    // The cancel comes before the signal that lets the first exchange finish, so the token has
    // already fired when the second call goes on with the restart.
    token.cancel();
    ::kill(qwen_server, SIGUSR1);
    ASSERT_TRUE(first.get()) << "the exchange on the pipe finished first";
    EXPECT_EQ(second.get().error().message, "Generation cancelled during sidecar startup");
    auto m = holder.current();
    // True here means that the manager's active model is the gemma file: the restart was completed
    // for the cancelled call, and a later gemma call can use it.
    EXPECT_TRUE(m->refresh_model_if_active(*get_model_path(app_dir, GEMMA))) << "the new server stays up";
}

// ---- several callers ----

TEST_F(Generation, ConcurrentCallsShareOneServerAndEachGetsItsOwnReply) {
    // In this mode the reply is the prompt itself, so a caller that received another caller's
    // reply would see a text that differs from its own formatted prompt.
    FakeServerEnv fake("echo");
    StderrWatch watch;
    write_model(app_dir, QWEN);
    auto limits = test_limits();
    // A ping every 10 ms competes with the generations for the same pipe, which puts the pairing
    // of requests and replies under load.
    limits.health_interval = 10ms;
    // A separate holder, because the fixture's holder was built with the hour-long intervals.
    // TearDown does not know this one, so the test shuts it down itself at the end.
    SidecarHolder busy(limits);
    auto call = [&](const std::string& user) {
        auto r = generate_with_builtin_opts(std::nullopt, std::nullopt, app_dir, QWEN, "s", user,
                                            std::nullopt, busy);
        return r && *r == *format_prompt(QWEN_TEMPLATE, "s", user);
    };
    auto one = std::async(std::launch::async, call, "one");
    auto two = std::async(std::launch::async, call, "two");
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
    EXPECT_EQ(fake.count("start"), 1) << "two first calls at once start one server";

    // Waits for the second ping, so the health loop is known to be running before the larger group
    // of callers starts.
    ASSERT_TRUE(watch.wait_for(R"(recv {"type":"ping"})", 60s, 2)) << "the pings run";
    std::vector<std::future<bool>> callers;
    for (int t = 0; t < 3; ++t) {
        // The thread number is captured by value because the loop changes it while the thread
        // runs. The rest is captured by reference and outlives the threads, since their results
        // are collected below.
        callers.push_back(std::async(std::launch::async, [&, t] {
            // Three threads with ten calls each make 30 exchanges, every one with a different user
            // text.
            for (int i = 0; i < 10; ++i)
                if (!call("caller " + std::to_string(t) + " says " + std::to_string(i))) return false;
            return true;
        }));
    }
    for (auto& c : callers) EXPECT_TRUE(c.get());
    EXPECT_EQ(fake.count("start"), 1) << "one server for all of them";
    (void)busy.force_shutdown();
}

TEST_F(Generation, CancellingACallWaitingBehindAnotherLeavesTheOtherAndTheServerAlone) {
    FakeServerEnv fake("hold");
    StderrWatch watch;
    write_model(app_dir, QWEN);
    auto first = std::async(std::launch::async, [&] { return generate(QWEN, "first"); });
    ASSERT_TRUE(watch.wait_for("]: held"));
    const pid_t pid = server_pid();

    qv::rt::CancellationToken token;
    auto second = std::async(std::launch::async, [&] { return generate(QWEN, "second", token); });
    // The second "Sending" line shows that this call has passed the readiness check and stands
    // behind the held exchange. Cancelling sooner would test the startup path instead.
    ASSERT_TRUE(watch.wait_for("Sending generation request to sidecar", 60s, 2));
    token.cancel();
    // The first request is still held at this point, so a result here proves that the cancelled
    // call did not have to wait for its turn on the pipe.
    EXPECT_EQ(second.get().error().message, "Generation cancelled by user");
    ::kill(pid, SIGUSR1);
    auto reply = first.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "ok");
    // Same process as before: unlike a cancel during one's own reply, a cancel while waiting must
    // not stop a server that is working for someone else.
    EXPECT_EQ(server_pid(), pid);
    EXPECT_EQ(received_requests(fake).size(), 1u) << "the cancelled call never wrote its line";
}

TEST_F(Generation, ACallForAnotherModelWaitsForTheExchangeOnThePipe) {
    FakeServerEnv fake("hold");
    StderrWatch watch;
    auto [first, qwen_server] = hold_a_qwen_exchange(watch);
    auto second = std::async(std::launch::async, [&] { return generate(GEMMA); });
    // Shows that the gemma call has seen the busy pipe. Releasing the qwen server before this
    // could let the first exchange end unnoticed, and the wait would go untested.
    ASSERT_TRUE(watch.wait_for("Waiting for the request in flight before restarting the sidecar"));
    ::kill(qwen_server, SIGUSR1);
    auto reply = first.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "ok");

    ASSERT_TRUE(watch.wait_for("]: held", 60s, 2));
    // By the time the new server holds its request, the old one has ended, so the two models are
    // not loaded side by side.
    EXPECT_TRUE(qv::test::process_gone(qwen_server));
    ::kill(server_pid(), SIGUSR1);
    EXPECT_TRUE(second.get());
    auto requests = received_requests(fake);
    ASSERT_EQ(requests.size(), 2u);
    // The second line must name the gemma file and its own context size, not the values left from
    // the qwen request.
    EXPECT_EQ(requests[1]["model_path"], get_model_path(app_dir, GEMMA)->string());
    EXPECT_EQ(requests[1]["context_size"], get_model_by_name(GEMMA)->context_size);
}

TEST_F(Generation, AGracefulDetachFinishesTheRequestAndTheNextServerStartsAfterTheOldStopped) {
    FakeServerEnv fake("hold");
    StderrWatch watch;
    write_model(app_dir, QWEN);
    auto first = std::async(std::launch::async, [&] { return generate(QWEN, "first"); });
    ASSERT_TRUE(watch.wait_for("]: held"));
    const pid_t old_server = server_pid();

    holder.shutdown_gracefully();  // returns at once
    // The detached manager is no longer current although its server still works on the first
    // request, so a new call cannot join it.
    EXPECT_FALSE(holder.current());
    auto second = std::async(std::launch::async, [&] { return generate(QWEN, "second"); });
    ASSERT_TRUE(watch.wait_for("Waiting for the previous sidecar to stop"));
    // Checked while the second call is waiting and the old server is still held; the second start
    // may come only after the signal below.
    EXPECT_EQ(fake.count("start"), 1) << "never two servers at once";

    ::kill(old_server, SIGUSR1);
    auto reply = first.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "ok");
    ASSERT_TRUE(watch.wait_for("]: held", 60s, 2));
    ::kill(server_pid(), SIGUSR1);
    ASSERT_TRUE(second.get());

    // The old server had left before the new one started.
    auto entries = fake.entries();
    auto starts = std::vector<std::size_t>();
    // The entry count stands for "no exit seen". The loop replaces it with the first exit it
    // meets, and if there were none the comparison below would fail, because the count is greater
    // than any index.
    std::size_t old_exit = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].rfind("start", 0) == 0) starts.push_back(i);
        if (entries[i] == "exit" && old_exit == entries.size()) old_exit = i;
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_LT(old_exit, starts[1]);
    EXPECT_TRUE(qv::test::process_gone(old_server));
}

// A server that has gone (killed between two calls, killed while it holds the call's request, or
// left after its own idle time-out) is replaced once and the request sent again: the user sees
// no failed generation. A server that fails the same way again is the caller's failure.
TEST_F(Generation, AServerThatHasGoneIsReplacedOnceAndTheRequestSentAgain) {
    struct Case {
        const char* name;
        const char* mode;
        // The step run between two generations. It makes the first server disappear and returns
        // only when that is certain, so the second call meets a server that has already gone.
        void (*between)(Generation&, StderrWatch&, qv::test::FakeServerEnv&);
    };
    const Case cases[] = {
        {"killed between calls", "",
         [](Generation& g, StderrWatch&, qv::test::FakeServerEnv&) {
             const pid_t pid = g.server_pid();
             ::kill(pid, SIGKILL);
             // A signal is delivered asynchronously. Without this wait the next call might still
             // write to the dying process, which is the different case tested further down.
             ASSERT_TRUE(qv::test::wait_exit(pid)) << "awaited the killed server's end";
         }},
        {"left after its idle time-out", "idle_exit",
         [](Generation&, StderrWatch& watch, qv::test::FakeServerEnv&) {
             ASSERT_TRUE(watch.wait_for("]: idle")) << "awaited the server's idle exit";
             ASSERT_TRUE(watch.wait_for("]: exit"));
         }},
    };
    write_model(app_dir, QWEN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServerEnv fake(c.mode);
        fake.set("LLAMA_IDLE_TIMEOUT", "1");
        StderrWatch watch;
        auto first = generate(QWEN);
        ASSERT_TRUE(first) << first.error().message;
        const pid_t old_server = server_pid();
        c.between(*this, watch, fake);
        auto second = generate(QWEN);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(*second, "ok");
        EXPECT_NE(server_pid(), old_server);
        // Two starts: the first server and one replacement. A third would mean that the
        // replacement had been thrown away too.
        EXPECT_EQ(fake.count("start "), 2);
        (void)holder.force_shutdown();
    }

    // Killed while it holds the request: the request goes to the new server.
    {
        FakeServerEnv fake("hold");
        StderrWatch watch;
        auto call = std::async(std::launch::async, [this] { return generate(QWEN); });
        ASSERT_TRUE(watch.wait_for("]: held"));
        const pid_t held = server_pid();
        ::kill(held, SIGKILL);
        // The test sends nothing itself after the kill, so a second "held" line can come only from
        // the same call repeating its request on the new server.
        ASSERT_TRUE(watch.wait_for("]: held", 60s, 2)) << "awaited the request on a new server";
        EXPECT_NE(server_pid(), held);
        ::kill(server_pid(), SIGUSR1);
        auto r = call.get();
        ASSERT_TRUE(r) << r.error().message;
        // The request was logged once by each server: first by the killed one, then by its
        // replacement.
        EXPECT_EQ(received_requests(fake).size(), 2u);
        (void)holder.force_shutdown();
    }

    // Gone again on the retry: one restart only, then the failure is reported.
    FakeServerEnv fake("crash");
    auto r = generate(QWEN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Sidecar closed stdout (process may have crashed)");
    // Every server crashes in this mode, so the count is the limit on retries: the first attempt
    // plus one more, after which the error reaches the caller.
    EXPECT_EQ(fake.count("start "), 2);
}

TEST_F(Generation, TheExitStopsTheCurrentAndTheDrainingServers) {
    FakeServerEnv fake("hold");
    StderrWatch watch;
    write_model(app_dir, QWEN);
    auto first = std::async(std::launch::async, [&] { return generate(QWEN); });
    ASSERT_TRUE(watch.wait_for("]: held"));
    const pid_t draining = server_pid();
    // Moves the busy server out of the current place and leaves it draining, so the forced stop
    // below has to find it among the detached ones.
    holder.shutdown_gracefully();

    ASSERT_TRUE(holder.force_shutdown());
    EXPECT_TRUE(qv::test::process_gone(draining));
    // The held request can no longer finish; its caller is answered with an error instead of being
    // left waiting.
    EXPECT_EQ(first.get().error().message, "Sidecar closed stdout (process may have crashed)");
    EXPECT_TRUE(holder.force_shutdown()) << "nothing left: succeeds";
}

// ---- the one-call client ----

TEST(OneCallClient, TheBuiltInProviderReturnsTheGeneratedTextUnchanged) {
    FakeServerEnv fake;
    fake.set("FAKE_TOLVINARD_REPLY", R"({"type":"response","text":"  <think>x</think> report\n"})");
    const fs::path app_dir = qv::test::make_temp_dir("app");
    write_model(app_dir, QWEN);
    auto http = qv::summary::inference_http_client(300s);
    ASSERT_TRUE(http);

    qv::summary::SummaryRequest r;
    r.provider = qv::summary::LLMProvider::BuiltInAI;
    r.model = QWEN;
    r.system_prompt = "s";
    r.user_prompt = "u";
    // The rest of the request is complete, so the error is about the folder alone, and it comes
    // back as a result before any generation.
    EXPECT_EQ(qv::summary::generate_summary(**http, r).error(),
              "app_data_dir is required for BuiltInAI provider");

    r.app_data_dir = app_dir;
    auto done = qv::summary::generate_summary(**http, r);
    ASSERT_TRUE(done) << done.error();
    // The think block stays in the text and does not set the reasoning flag: this branch passes
    // the model's words on as they are.
    EXPECT_EQ(done->text, "  <think>x</think> report\n");
    EXPECT_FALSE(done->reasoning_seen);

    // The budget uses the model's context size: 28,000 bytes fit 32768, an unknown model's 2048 never.
    r.user_prompt = std::string(28'000, 'u');
    EXPECT_TRUE(qv::summary::generate_summary(**http, r));
    // An unknown model falls back to a limit of 2048 tokens. The estimate of 4354 for two
    // one-letter prompts is mostly output allowance, so even the shortest input is refused before
    // the name is looked up for generation.
    r.model = "nope";
    r.user_prompt = "u";
    EXPECT_EQ(
        qv::summary::generate_summary(**http, r).error(),
        "This summary stage exceeds the app's safe input budget (4354 estimated tokens including output "
        "allowance; limit 2048). Retry with another summary model or less background context. The full "
        "saved transcript was kept; no input was truncated.");
    // This client uses the program-wide holder rather than a fixture's, so the test has to stop
    // that server itself.
    ASSERT_TRUE(force_shutdown_sidecar());
}

}  // namespace
