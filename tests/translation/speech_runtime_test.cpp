// The text-to-speech client against the fake glimvoran server: finding and starting it, the stream
// and WAV answers, the warm-up, cancellation of a request, and whose server on the port is used.
#include "translation/speech_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "fakes/glimvoran.hpp"
#include "support/stderr_capture.hpp"
#include "util/proc.hpp"

using namespace qv::translation;
using qv::Json;
using qv::test::FakeGlimvoran;

namespace {

// Each call makes a fresh counter at 0, so no test's epoch reaches another. A ticket from
// EpochTicket::current holds the value of that moment; raising the counter afterwards is what
// cancels the work done under it.
std::shared_ptr<EpochTicket::Counter> counter() { return std::make_shared<EpochTicket::Counter>(0); }

// Shifting puts the least significant byte first whatever the host's byte order: 24000 is 0x5DC0
// and becomes C0 5D 00 00.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned char because a negative char, from 0x80 up, would index
    // before the start of digits.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}
// Eight bytes: the magic, then the sample rate. Exactly four characters are read from magic, so a
// replacement must have at least four.
std::string header(std::uint32_t rate, const char* magic = "QVX1") {
    return std::string(magic, 4) + le32(rate);
}
// A length prefix followed by that many bytes of 0x01. The length counts bytes, while the tests
// count 16-bit samples, so packet(8) stands for 4 samples.
std::string packet(std::uint32_t bytes) { return le32(bytes) + std::string(bytes, '\x01'); }

// A synthesis run to the end of its feed: the error of whichever step failed, and the samples queued.
struct Outcome {
    // At most one of the two is set, since a failed start returns before anything is fed.
    std::optional<std::string> open_error, feed_error;
    std::size_t samples = 0;
    std::uint32_t rate = 0;
};
// The slot comes from the caller, so successive calls can go on using the same server, while each
// call has its own epoch, which nothing raises.
Outcome synthesise(SidecarSlot& slot, const std::string& text = "Hello.") {
    auto epoch = counter();
    Outcome o;
    auto s = start_synthesis(slot, SpeechRequest{text, "en", "af_heart"}, EpochTicket::current(epoch));
    if (!s) {
        o.open_error = s.error();
        return o;
    }
    o.rate = s->buffer()->sample_rate();
    // A feed error does not return early: the samples queued before it are still counted, as the
    // "no terminator" case needs with its 4.
    if (auto fed = s->feed(); !fed) o.feed_error = fed.error();
    o.samples = s->buffer()->progress().queued;
    return o;
}

// A plain HTTP server answering /health, run as `user` (empty: as ourselves) through setpriv.
std::optional<qv::proc::Child> outside_server(int port, const std::string& user) {
    // The array must be writable, since mkdtemp replaces the X's in place. It also creates the
    // folder with mode 0700, so without the chmod below a server running as another user could not
    // read it.
    char tmpl[] = "/tmp/qv-outside-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::nullopt;
    ::chmod(tmpl, 0755);
    // The static file server answers a request for /health with the contents of this file and
    // status 200.
    qv::test::write_file(std::filesystem::path(tmpl) / "health", "ok");
    ::chmod((std::string(tmpl) + "/health").c_str(), 0644);
    qv::proc::Options o;
    // These words come before the python command, so setpriv changes the user and then becomes the
    // server in the same process. If it may not change the user, the child has started but exits
    // soon, which the caller has to check for.
    if (!user.empty()) o.argv = {"setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"};
    for (const char* a : {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1"})
        o.argv.emplace_back(a);
    o.argv.push_back(std::to_string(port));
    o.argv.push_back("--directory");
    o.argv.emplace_back(tmpl);
    o.stdout_mode = qv::proc::Stdio::null;
    o.stderr_mode = qv::proc::Stdio::null;
    auto c = qv::proc::Child::start(o);
    if (!c) return std::nullopt;
    return std::move(*c);
}

// Returns true for a listener of any owner, ours or foreign, and false when there is still none
// after the limit. Callers check the owner themselves afterwards.
bool wait_listening(int port, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (listener_owner(static_cast<std::uint16_t>(port), ::getuid()) == ListenerOwner::None) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(GlimvoranStart, SpawnsTheFoundServerAndWaitsUntilItIsHealthy) {
    FakeGlimvoran fake;
    const int port = fake.use();
    // The capture has to exist before the server is started, because the spawn and health messages
    // are counted from it.
    qv::test::StderrCapture log;
    SidecarSlot slot;
    auto epoch = counter();
    ASSERT_TRUE(ensure_sidecar_running(slot, EpochTicket::current(epoch)));
    const std::string p = std::to_string(port);
    EXPECT_EQ(log.count("Spoken translation: spawning TTS sidecar (" +
                        (fake.dir() / "venv/bin/python").string() + " server.py --port " + p + ")"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("Spoken translation: TTS sidecar healthy on port " + p), 1u);
    ASSERT_EQ(fake.starts().size(), 1u);
    EXPECT_TRUE(fake.starts()[0]["env"]["HF_HOME"].is_null());  // no hf folder: nothing added
    ASSERT_TRUE(slot.child);
    // The pid is copied now because stop_sidecar empties slot.child, and both the kill message and
    // the check for the process need it afterwards.
    const pid_t pid = slot.child->pid();

    // A second call finds it healthy and starts nothing.
    ASSERT_TRUE(ensure_sidecar_running(slot, EpochTicket::current(epoch)));
    EXPECT_EQ(fake.starts().size(), 1u);

    stop_sidecar(slot);
    EXPECT_EQ(log.count("Spoken translation: killing TTS sidecar (pid " + std::to_string(pid) + ")"), 1u);
    EXPECT_TRUE(qv::test::pid_gone(pid));  // killed and reaped
    EXPECT_FALSE(slot.child);
}

TEST(GlimvoranStart, RuntimeInterpreterWinsAndHfFolderAddsTheFourVariables) {
    // Both interpreters are present here, so the logged path shows which one takes precedence; the
    // hf folder is what makes the variables below appear.
    FakeGlimvoran fake(FakeGlimvoran::Layout{.venv = true, .runtime = true, .hf = true});
    const int port = fake.use();
    qv::test::StderrCapture log;
    SidecarSlot slot;
    auto epoch = counter();
    ASSERT_TRUE(ensure_sidecar_running(slot, EpochTicket::current(epoch)));
    // The searched text begins at the bracket, so the interpreter has to be the first word of the
    // logged command.
    EXPECT_EQ(log.count("(" + (fake.dir() / "runtime/bin/python3.11").string() + " server.py --port " +
                        std::to_string(port) + ")"),
              1u)
        << log.text();
    ASSERT_EQ(fake.starts().size(), 1u);
    const Json env = fake.starts()[0]["env"];
    EXPECT_EQ(env["HF_HOME"], (fake.dir() / "hf").string());
    EXPECT_EQ(env["HF_HUB_OFFLINE"], "1");
    EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
    EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
}

TEST(GlimvoranStart, MissingFolderOrInterpreterAndCancellation) {
    auto epoch = counter();
    // The same slot goes through all three failures, and the check at the end shows that none of
    // them left a child in it.
    SidecarSlot slot;
    // A folder without server.py is passed over; a release build has nothing else to search here.
    const auto empty = qv::test::make_temp_dir("empty");
    ::setenv("QUORVANTELIX_GLIMVORAN", empty.c_str(), 1);
    ::setenv("QUORVANTELIX_TTS_PORT", std::to_string(qv::test::refused_loopback_port()).c_str(), 1);
    // Connections to the chosen port are refused, so no running server can satisfy the call and it
    // has to go on to look for a folder.
    auto none = ensure_sidecar_running(slot, EpochTicket::current(epoch));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "glimvoran directory not found (set QUORVANTELIX_GLIMVORAN)");

    // With the venv left out the folder is found but holds no interpreter, so the error names the
    // folder instead of saying that none was found.
    FakeGlimvoran bare(FakeGlimvoran::Layout{.venv = false});
    bare.use();
    auto no_python = ensure_sidecar_running(slot, EpochTicket::current(epoch));
    ASSERT_FALSE(no_python);
    EXPECT_EQ(no_python.error(),
              "glimvoran Python missing in " + bare.dir().string() + " (run glimvoran/setup.sh)");

    // The ticket carries epoch 7 while the counter stands at 0, so it is out of date from the
    // start. The folder without an interpreter is still in use, yet the error is the cancellation:
    // that outcome takes precedence over the missing interpreter.
    const EpochTicket stale(epoch, 7);
    EXPECT_EQ(ensure_sidecar_running(slot, stale).error(), "speech cancelled");
    EXPECT_FALSE(slot.child);
}

// Each case tells the fake how to answer, runs one synthesis and compares the step that failed,
// the samples queued and the requests sent. A bad status, magic, rate or header shows when the
// synthesis is opened; a bad packet or a missing end shows only while feeding.
TEST(GlimvoranStream, AnswersAndTheirOutcomes) {
    FakeGlimvoran fake;
    fake.use();
    SidecarSlot slot;
    struct Case {
        const char* name;
        // An empty object leaves the fake at its normal answer, a tone of 24000 samples.
        Json control;
        std::optional<std::string> open_error;
        std::optional<std::string> feed_error;  // a prefix
        // Counted also when feeding fails, so it holds what had been queued up to the error.
        std::size_t samples;
    };
    // Packet lengths must be even and at most 2097152 bytes: 3 is odd, and 2097154 is the next
    // even number above the limit. That last case sends no payload, so the prefix alone must be
    // enough to refuse it. The packet at the limit gives 2097152 / 2 = 1048576 samples. A length
    // of 0 ends the stream, and directly after the header it is a valid, empty answer. The WAV
    // fields are built with an explicit length of 4 because a plain C string would end at the
    // first zero byte.
    const Case cases[] = {
        {"tone", Json::object(), std::nullopt, std::nullopt, 24000},
        {"packet length 3",
         {{"stream_hex", hex(header(24000) + le32(3) + "abc" + le32(0))}},
         std::nullopt,
         "invalid TTS PCM packet length 3",
         0},
        {"packet of 2 MiB",
         {{"stream_hex", hex(header(192000) + packet(2097152) + le32(0))}},
         std::nullopt,
         std::nullopt,
         1048576},
        {"packet above 2 MiB",
         {{"stream_hex", hex(header(192000) + le32(2097154))}},
         std::nullopt,
         "invalid TTS PCM packet length 2097154",
         0},
        {"magic",
         {{"stream_hex", hex(header(24000, "XXXX") + le32(0))}},
         "invalid TTS stream magic",
         std::nullopt,
         0},
        {"rate", {{"stream_hex", hex(header(7999) + le32(0))}}, "invalid TTS stream rate", std::nullopt, 0},
        {"short header",
         {{"stream_hex", hex("QVX1")}},
         "TTS stream header: unexpected end of stream",
         std::nullopt,
         0},
        {"no terminator",
         {{"stream_hex", hex(header(24000) + packet(8))}},
         std::nullopt,
         "TTS stream ended before success terminator: ",
         4},
        {"truncated packet",
         {{"stream_hex", hex(header(24000) + le32(8) + "abcd")}},
         std::nullopt,
         "truncated TTS PCM: ",
         0},
        {"status 500",
         {{"stream_status", 500}},
         "TTS stream returned 500 Internal Server Error",
         std::nullopt,
         0},
        {"no frames", {{"stream_hex", hex(header(24000) + le32(0))}}, std::nullopt, std::nullopt, 0},
        {"404 then WAV", {{"stream_status", 404}}, std::nullopt, std::nullopt, 24000},
        {"404 then 503",
         {{"stream_status", 404}, {"synth_status", 503}},
         "TTS returned 503 Service Unavailable",
         std::nullopt,
         0},
        {"404 then 8-bit WAV",
         {{"stream_status", 404},
          {"wav_hex",
           hex("RIFF" + le32(36 + 4) + "WAVE" + "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) +
               le32(8000) + le32(8000) + std::string("\x01\x00\x08\x00", 4) + "data" + le32(4) + "abcd")}},
         "unsupported WAV: format=1 bits=8",
         std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        fake.control(c.control);
        // The fake's request list grows over all cases, so this case's own requests begin at this
        // index.
        const std::size_t before = fake.requests().size();
        const Outcome o = synthesise(slot);
        EXPECT_EQ(o.open_error, c.open_error) << c.name;
        if (c.feed_error) {
            ASSERT_TRUE(o.feed_error) << c.name;
            // With a start position of 0, rfind can match only at the beginning, which makes this
            // a prefix test; the text after the prefix is only printed.
            EXPECT_EQ(o.feed_error->rfind(*c.feed_error, 0), 0u) << c.name << ": " << *o.feed_error;
        } else {
            // The streamed text is evaluated only when the check fails, which is when feed_error
            // holds a value to dereference.
            EXPECT_FALSE(o.feed_error) << c.name << ": " << *o.feed_error;
        }
        EXPECT_EQ(o.samples, c.samples) << c.name;
        // Only a 404 is asked again, at the WAV endpoint, with the same body.
        const auto asked = fake.requests();
        // The key is read only once it is known to be there. The 500 case sets stream_status too,
        // but must not count as a fallback.
        const bool fell_back = c.control.contains("stream_status") && c.control["stream_status"] == 404;
        // This has to stop the test on failure, because the lines below index the new requests
        // directly.
        ASSERT_EQ(asked.size(), before + (fell_back ? 2 : 1)) << c.name;
        EXPECT_EQ(asked[before]["path"], "/synthesize-stream");
        EXPECT_EQ(asked[before]["body"], R"({"lang":"en","text":"Hello.","voice":"af_heart"})");
        if (fell_back) {
            EXPECT_EQ(asked[before + 1]["path"], "/synthesize");
            EXPECT_EQ(asked[before + 1]["body"], asked[before]["body"]);
        }
    }
}

// An answer is accepted only if it is ready as a whole and lists each requested voice as ready,
// without surplus entries. All cases use one slot and the same two pairs, so only the fake's
// answer changes.
TEST(GlimvoranWarmup, ConfirmsEveryVoiceInAnyOrder) {
    FakeGlimvoran fake;
    fake.use();
    SidecarSlot slot;
    auto epoch = counter();
    const VoicePairs pairs = {{"en", "af_heart"}, {"fr", "ff_siwis"}};
    const Json en = {{"lang", "en"}, {"voice", "af_heart"}, {"ready", true}};
    // The additional key shows that unknown fields in an entry do not spoil the match.
    const Json fr = {{"lang", "fr"}, {"voice", "ff_siwis"}, {"ready", true}, {"extra", 1}};
    Json fr_not_ready = fr;
    fr_not_ready["ready"] = false;
    const std::string refused = "voice warmup did not confirm every selected voice";
    struct Case {
        const char* name;
        Json control;
        std::optional<std::string> error;
    };
    // The "extra element" case holds both voices and all entries are ready, yet it is refused
    // because en occurs twice: three entries answer two requested pairs.
    const Case cases[] = {
        {"echoed", Json::object(), std::nullopt},
        {"other order", {{"warmup_answer", {{"ready", true}, {"voices", {fr, en}}}}}, std::nullopt},
        {"one not ready", {{"warmup_answer", {{"ready", true}, {"voices", {en, fr_not_ready}}}}}, refused},
        {"extra element", {{"warmup_answer", {{"ready", true}, {"voices", {en, fr, en}}}}}, refused},
        {"top not ready", {{"warmup_answer", {{"ready", false}, {"voices", {en, fr}}}}}, refused},
        {"status", {{"warmup_status", 500}}, "voice warmup returned 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        fake.control(c.control);
        auto r = warm_voices(slot, pairs, EpochTicket::current(epoch));
        // Success becomes nullopt and failure its message, so one comparison covers both kinds of
        // case.
        EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error) << c.name;
    }
    // The request keeps the order of pairs, even though the answer may come in another.
    EXPECT_EQ(fake.requests().back()["body"],
              R"({"voices":[{"lang":"en","voice":"af_heart"},{"lang":"fr","voice":"ff_siwis"}]})");

    // The form awaited from async code.
    fake.control(Json::object());
    auto ready = warm_voices_ready(slot, pairs);
    auto outcome = ready.wait_for(std::chrono::seconds(60));
    // Two levels are checked: an empty outcome means no answer within the 60 seconds, and the
    // value inside tells whether the warm-up succeeded.
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
}

TEST(GlimvoranWarmup, EmptyListStartsNothing) {
    ::setenv("QUORVANTELIX_GLIMVORAN", qv::test::make_temp_dir("none").c_str(), 1);
    // The folder set above has no server in it, so success here shows that an empty list returns
    // before any search for one.
    SidecarSlot slot;
    auto epoch = counter();
    EXPECT_TRUE(warm_voices(slot, {}, EpochTicket::current(epoch)));
    EXPECT_FALSE(slot.child);
}

// The fake takes the request and holds back the answer, so only the raised epoch can end the call.
TEST(GlimvoranRequest, CancellationEndsAWaitForAnAnswerThatNeverComes) {
    FakeGlimvoran fake;
    fake.use();
    fake.control({{"hold", true}});
    SidecarSlot slot;
    auto epoch = counter();
    // The thread uses fake, slot and epoch by reference. They are declared before the future, and
    // the destructor of a future from std::async waits for its thread, so they outlive it even
    // when an assertion leaves the test early.
    auto pending = std::async(std::launch::async, [&] {
        return start_synthesis(slot, SpeechRequest{"Hello.", "en", "af_heart"}, EpochTicket::current(epoch));
    });
    // The ticket is taken inside the thread. Raising the epoch before the request has arrived
    // could let the thread take a ticket with the new value, which nothing would cancel.
    ASSERT_TRUE(fake.wait_requests(1));
    epoch->fetch_add(1);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "speech cancelled");
}

TEST(GlimvoranOwner, AServerOfThisUserIsUsedAndKeptAnotherUsersIsNot) {
    ::setenv("QUORVANTELIX_GLIMVORAN", qv::test::make_temp_dir("none").c_str(), 1);
    const int port = qv::test::refused_loopback_port();
    ::setenv("QUORVANTELIX_TTS_PORT", std::to_string(port).c_str(), 1);
    auto epoch = counter();
    {
        // The inner scope keeps this server and its slot apart from the second half, which uses
        // another port.
        auto ours = outside_server(port, "");
        ASSERT_TRUE(ours);
        ASSERT_TRUE(wait_listening(port));
        EXPECT_EQ(listener_owner(static_cast<std::uint16_t>(port), ::getuid()), ListenerOwner::Ours);
        SidecarSlot slot;
        // Used without any server folder, and never stopped by us.
        ASSERT_TRUE(ensure_sidecar_running(slot, EpochTicket::current(epoch)));
        // An empty child marks a server that we did not start, so stop_sidecar has nothing to
        // kill; the next checks show the process still running and answering.
        EXPECT_FALSE(slot.child);
        stop_sidecar(slot);
        EXPECT_FALSE(ours->try_wait());
        EXPECT_TRUE(sidecar_is_healthy(static_cast<std::uint16_t>(port)));
    }

    const int other_port = qv::test::refused_loopback_port();
    auto foreign = outside_server(other_port, "nobody");
    // Covers three failures: the process could not be started, nothing listened in time, or the
    // child has already exited, as when setpriv is refused. Only the second half is skipped; the
    // checks above have run by then.
    if (!foreign || !wait_listening(other_port, std::chrono::seconds(10)) || foreign->try_wait())
        GTEST_SKIP() << "this test process cannot run a listener as nobody";
    qv::test::StderrCapture log;
    EXPECT_EQ(listener_owner(static_cast<std::uint16_t>(other_port), ::getuid()), ListenerOwner::Foreign);
    // This server would answer /health just as the first one did, so the refusal comes from its
    // owner. The call is made twice to show that the warning is not repeated.
    EXPECT_FALSE(sidecar_is_healthy(static_cast<std::uint16_t>(other_port)));
    EXPECT_FALSE(sidecar_is_healthy(static_cast<std::uint16_t>(other_port)));
    EXPECT_EQ(log.count("belongs to another user"), 1u);  // logged once
}
