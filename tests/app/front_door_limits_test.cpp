// The real program's headless door against bodies and streams beyond its limits: a body over the
// cap is refused with 413 before it is read, a value nested too deep with a clear 400, and event
// streams beyond the cap with 503, while the page's own calls keep their answers. A head beyond its
// bound, a body of no length and a length that is no plain number are refused at once, before the
// token, and nothing after a body left unread is taken as a request. An event stream's slot is free
// once its client goes. The program takes every open file the system allows it. What it serves goes
// out uncompressed, on every route.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_program.hpp"
#include "support/http_probe.hpp"

namespace {

using namespace std::chrono_literals;
using qv::test::HeadlessProgram;
using qv::test::HttpProbe;

constexpr std::size_t BODY_CAP = 8u << 20;
constexpr std::size_t EVENT_STREAMS = 32;
// How long an answer or a close that must come at once is awaited: generous for a busy machine, and
// still short of the door's 10 s limit for a head, so an answer that came only because that limit ran
// out is told apart.
constexpr int AT_ONCE_S = 8;
constexpr auto AT_ONCE = std::chrono::seconds(AT_ONCE_S);

std::string head(const HeadlessProgram& app, const std::string& line, const std::string& more,
                 bool token = true) {
    std::string out = line + "\r\nHost: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
    if (token) out += "Authorization: Bearer " + app.token() + "\r\n";
    return out + more + "\r\n";
}

// Sends `request` on a new connection `p`; the answer ("<status> <body>"), "" when none comes within
// AT_ONCE.
std::string ask(HttpProbe& p, const HeadlessProgram& app, const std::string& request) {
    if (!p.connect(app.port(), AT_ONCE_S) || !p.send(request)) return "";
    return p.answer();
}

// The cases that leave the door as they found it share one program. Those that count the door's
// event-stream slots each have a program of their own (FrontDoorStreams: a slot comes free on the
// server's own time after its client goes), and so has the one that reads what the program does as
// it starts (FrontDoorStart).
class FrontDoorLimits : public qv::test::SharedHeadlessProgram {};

std::string nested(int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += R"({"a":)";
    return out + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

TEST_F(FrontDoorLimits, BodiesOverTheCapAreRefusedBeforeTheyAreRead) {
    HeadlessProgram& app = shared();
    ASSERT_NE(app.port(), 0) << app.log();
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string request;  // headers and whatever part of the body is sent
        std::string answer;   // what "<status> <body>" starts with
    } cases[] = {
        {"1 GiB announced, 1 KiB sent",
         head(app, "POST /ipc/is_recording HTTP/1.1", json + "Content-Length: 1073741824\r\n") +
             std::string(1024, 'a'),
         "413 Payload Too Large"},
        {"one byte over the cap",
         head(app, "POST /ipc/is_recording HTTP/1.1",
              json + "Content-Length: " + std::to_string(BODY_CAP + 1) + "\r\n"),
         "413 Payload Too Large"},
        {"asks before sending",
         head(app, "POST /ipc/is_recording HTTP/1.1",
              json + "Expect: 100-continue\r\nContent-Length: " + std::to_string(BODY_CAP + 1) + "\r\n"),
         "413"},
        {"a body on a page request", head(app, "POST /index.html HTTP/1.1", "Content-Length: 1048576\r\n"),
         "413 Payload Too Large"},
        {"without the token, nothing is read either",
         head(app, "POST /ipc/is_recording HTTP/1.1", json + "Content-Length: 1073741824\r\n", false),
         "401 Unauthorized"},
        {"at the cap, read and answered",
         head(app, "POST /ipc/is_recording HTTP/1.1",
              json + "Content-Length: " + std::to_string(BODY_CAP) + "\r\n") +
             "{\"x\":\"" + std::string(BODY_CAP - 8, 'a') + "\"}",
         "200 false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProbe p;
        const std::string got = ask(p, app, c.request);
        EXPECT_TRUE(got.starts_with(c.answer))
            << got.substr(0, 200) << "\n(no answer within " << AT_ONCE_S << " s: the body was awaited)";
        if (c.answer.starts_with("4")) {
            EXPECT_TRUE(p.wait_closed(AT_ONCE)) << "the refused body's connection stays open";
        }
    }
    EXPECT_EQ(app.call("is_recording"), "200 false") << app.log();
}

TEST_F(FrontDoorLimits, HeadsAndFramingBeyondTheirBoundsAreRefusedAtOnce) {
    HeadlessProgram& app = shared();
    ASSERT_NE(app.port(), 0) << app.log();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
    const std::string line = "POST /ipc/is_recording HTTP/1.1";
    const std::string call = line + "\r\n";
    std::string many_headers;
    for (int i = 0; i < 100; ++i)
        many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // what "<status> <body>" starts with
        bool close_sending = false;
    } cases[] = {
        {"a request line that never ends", "POST /ipc/" + std::string(64 * 1024, 'a'), "431"},
        {"a header that never ends", call + host + "X-Long: " + std::string(64 * 1024, 'a'), "431"},
        {"headers over the bound in sum, with the token",
         head(app, line, many_headers + "Content-Length: 2\r\n") + "{}", "431"},
        {"a body of no length, with the token", head(app, line, "Content-Type: application/json\r\n") + "{}",
         "411 Length Required", true},
        {"a body of no length, without the token", head(app, line, "", false) + std::string(64 * 1024, 'a'),
         "411 Length Required", true},
        {"a length with letters after it", head(app, line, "Content-Length: 2abc\r\n") + "{}",
         "400 Bad Request"},
        {"two lengths", head(app, line, "Content-Length: 2\r\nContent-Length: 2\r\n") + "{}",
         "400 Bad Request"},
        {"a signed length", head(app, line, "Content-Length: +2\r\n") + "{}", "400 Bad Request"},
        {"a hexadecimal length", head(app, line, "Content-Length: 0x2\r\n") + "{}", "400 Bad Request"},
        {"a list of lengths", head(app, line, "Content-Length: 2,2\r\n") + "{}", "400 Bad Request"},
        {"a length on a folded line", head(app, line, "Content-Length:\r\n 2\r\n") + "{}", "400 Bad Request"},
        {"a blank before the colon", head(app, line, "Content-Length : 2\r\n") + "{}", "400 Bad Request"},
        {"a length beside chunks",
         head(app, line, "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "{}", "400 Bad Request"},
        {"blanks around a plain length are allowed", head(app, line, "Content-Length: \t2 \r\n") + "{}",
         "200 false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProbe p;
        ASSERT_TRUE(p.connect(app.port(), AT_ONCE_S));
        // The server may answer and close before all is sent.
        (void)p.send(c.request);
        if (c.close_sending) p.finish_sending();
        const std::string got = p.answer();
        EXPECT_TRUE(got.starts_with(c.answer))
            << got.substr(0, 200) << "\n(nothing within " << AT_ONCE_S << " s: it was read on)";
        if (!c.answer.starts_with("200")) {
            EXPECT_TRUE(p.wait_closed(AT_ONCE)) << "the refused request's connection stays open";
        }
    }
    EXPECT_EQ(app.call("is_recording"), "200 false") << app.log();
}

// A body the server does not read is never taken for the next request on its connection, whether
// it was refused or has no use on its route.
TEST_F(FrontDoorLimits, NothingAfterABodyLeftUnreadIsServed) {
    HeadlessProgram& app = shared();
    ASSERT_NE(app.port(), 0) << app.log();
    auto events = app.events();
    const std::string emit = R"({"event":"smuggled","payload":1})";
    const std::string hidden =
        head(app, "POST /ipc/plugin:event|emit HTTP/1.1",
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(emit.size()) + "\r\n") +
        emit;
    auto around = [&](const std::string& line, const std::string& more) {
        return head(app, line, more + "Content-Length: " + std::to_string(hidden.size()) + "\r\n") + hidden;
    };
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    } cases[] = {
        {"a body on the bridge script's GET", around("GET /__quorvantelix__/bridge.js HTTP/1.1", ""), "200 "},
        {"a body on a page's GET", around("GET /no-such-page HTTP/1.1", ""), "200 <!doctype html>"},
        {"a body on a refused file's GET", around("GET /asset/%2Fetc%2Fpasswd HTTP/1.1", ""),
         "403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProbe p;
        ASSERT_TRUE(p.connect(app.port(), 3));
        ASSERT_TRUE(p.send(c.request));
        const std::string got = p.answer();
        EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
        EXPECT_EQ(p.answer(), "") << "what followed the unread body was answered";
    }
    EXPECT_EQ(app.call("is_recording"), "200 false");
    EXPECT_EQ(events->count("smuggled"), 0u) << "a request inside an unread body ran";
}

TEST(FrontDoorStreams, AnEventStreamsSlotIsFreeOnceItsClientGoes) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    const std::string subscribe = head(app, "GET /events HTTP/1.1", "");
    // Every slot is taken, one more is refused, and all are left; in the next round each slot must
    // come free again. The server learns of a client's going on its own time and sends no notice,
    // so each subscription is tried again (every 50 ms) until 10 s have passed: the streams' own
    // pings come every 15 s, and the slots must be free well before.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<HttpProbe> streams(EVENT_STREAMS);
        for (auto& s : streams) {
            std::string got;
            for (const auto until = std::chrono::steady_clock::now() + 10s;;) {
                got = ask(s, app, subscribe);
                if (got == "200 " || std::chrono::steady_clock::now() >= until) break;
                s.close();
                std::this_thread::sleep_for(50ms);
            }
            ASSERT_EQ(got, "200 ") << "no stream slot came free within 10 s of its client leaving";
        }
        HttpProbe extra;
        EXPECT_EQ(ask(extra, app, subscribe), "503 Too many event streams");
        for (auto& s : streams) s.close();
    }
}

TEST_F(FrontDoorLimits, NestingDeeperThanTheBoundIsAClearRejection) {
    HeadlessProgram& app = shared();
    ASSERT_NE(app.port(), 0) << app.log();
    struct Case {
        const char* name;
        std::string body;
        std::string answer;
    } cases[] = {
        {"87,000 levels, then another member", R"({"x":)" + nested(87000) + R"(,"y":1})",
         R"(400 "JSON nested deeper than 256 levels")"},
        {"257 levels", nested(257), R"(400 "JSON nested deeper than 256 levels")"},
        {"256 levels", R"({"x":)" + nested(255) + "}", "200 false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app.call("is_recording", c.body, 10), c.answer);
    }
    EXPECT_EQ(app.call("is_recording"), "200 false") << app.log();
}

TEST(FrontDoorStreams, EventStreamsBeyondTheCapAreRefusedAndCallsKeepAnswering) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    const std::string subscribe = head(app, "GET /events HTTP/1.1", "");
    std::vector<HttpProbe> streams(EVENT_STREAMS);
    for (auto& s : streams) {
        ASSERT_TRUE(s.connect(app.port(), 5));
        ASSERT_TRUE(s.send(subscribe));
        ASSERT_EQ(s.answer(), "200 ");
    }
    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // what "<status> <body>" starts with
    } cases[] = {
        {"one stream more", subscribe, "503 Too many event streams"},
        {"a call beside them", head(app, "POST /ipc/is_recording HTTP/1.1", "Content-Length: 2\r\n") + "{}",
         "200 false"},
        {"a page beside them", head(app, "GET /__quorvantelix__/bridge.js HTTP/1.1", ""), "200 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProbe p;
        const std::string got = ask(p, app, c.request);
        EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
    }
}

TEST(FrontDoorStart, TheProgramRaisesItsOpenFilesLimitToTheHardOne) {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max <= 256) GTEST_SKIP() << "no room under the hard limit to lower the soft one";
    // The program starts with a low soft limit, as from a desktop session.
    rlimit low = mine;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    HeadlessProgram app;
    ::setrlimit(RLIMIT_NOFILE, &mine);
    ASSERT_NE(app.port(), 0) << app.log();
    std::ifstream limits("/proc/" + std::to_string(app.program().pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    ASSERT_TRUE(line.starts_with("Max open files")) << "no open-files line";
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_EQ(hard, std::to_string(mine.rlim_max)) << line;
}

}  // namespace

// The page's scripts and the commands' answers go out as they are, whatever the browser accepts:
// compressing them over loopback made every load of the page cost seconds of the program's time.
TEST_F(FrontDoorLimits, ScriptsAndAnswersGoOutUncompressed) {
    HeadlessProgram& app = shared();
    ASSERT_GT(app.port(), 0) << app.log();
    auto client = app.client();
    client->set_decompress(false);
    httplib::Headers asks = app.auth();
    asks.emplace("Accept-Encoding", "gzip, deflate, br");

    auto page = client->Get("/", asks);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("Content-Encoding"));
    const auto at = page->body.find("/_app/static/index-");
    ASSERT_NE(at, std::string::npos) << "no page script in the home page";
    const std::string script = page->body.substr(at, page->body.find('"', at) - at);

    auto whole = client->Get(script, asks);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_FALSE(whole->has_header("Content-Encoding")) << whole->get_header_value("Content-Encoding");
    EXPECT_EQ(whole->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(whole->body.size(), std::stoul(whole->get_header_value("Content-Length")));
    EXPECT_NE(whole->body.find("function"), std::string::npos);

    httplib::Headers ranged = asks;
    ranged.emplace("Range", "bytes=0-99");
    auto part = client->Get(script, ranged);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == whole->body.substr(0, 100));
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 0-99/" + std::to_string(whole->body.size()));
    // An embedded file answers ranges as a local file does: an invalid one is ignored, an end past
    // the file cut to it, a start past it refused.
    const std::string size = std::to_string(whole->body.size());
    struct RangeCase {
        const char* range;
        int status;
        std::string content_range;
    };
    for (const RangeCase& r : {RangeCase{"bytes=5-1", 200, ""}, RangeCase{"items=0-1", 200, ""},
                               RangeCase{"bytes=0-99999999999999999999", 206,
                                         "bytes 0-" + std::to_string(whole->body.size() - 1) + "/" + size},
                               RangeCase{"bytes=99999999-", 416, "bytes */" + size}}) {
        httplib::Headers asked = asks;
        asked.emplace("Range", r.range);
        auto got = client->Get(script, asked);
        ASSERT_TRUE(got) << r.range;
        EXPECT_EQ(got->status, r.status) << r.range;
        EXPECT_EQ(got->get_header_value("Content-Range"), r.content_range) << r.range;
        if (r.status != 416) {
            EXPECT_TRUE(got->body == whole->body) << r.range;
        }
    }

    auto answer = client->Post("/ipc/get_supported_translation_languages", asks, "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_FALSE(answer->has_header("Content-Encoding"));
    EXPECT_EQ(answer->body, R"(["fr","en","es","de","it","pt","ar","ru","zh"])");

    // Every other kind of answer, refusals included.
    httplib::Headers no_token = {{"Accept-Encoding", "gzip, deflate, br"}};
    httplib::Headers upload = asks;
    upload.emplace("X-File-Name", "notes.txt");
    const std::string text(4096, 't');
    struct Case {
        const char* name;
        std::function<httplib::Result()> ask;
        int status;
    } cases[] = {
        {"the bridge script", [&] { return client->Get("/__quorvantelix__/bridge.js", asks); }, 200},
        {"a failed call",
         [&] { return client->Post("/ipc/no_such_command", asks, "{}", "application/json"); }, 400},
        {"a call of bad JSON",
         [&] { return client->Post("/ipc/is_recording", asks, "{", "application/json"); }, 400},
        {"a page the router shows", [&] { return client->Get("/no-such-page", asks); }, 200},
        {"a refused file", [&] { return client->Get("/asset/%2Fetc%2Fpasswd", asks); }, 403},
        {"a call without the token",
         [&] { return client->Post("/ipc/is_recording", no_token, "{}", "application/json"); }, 401},
        {"a body over the cap",
         [&] { return client->Post("/index.html", asks, std::string(70 * 1024, 'x'), "text/plain"); }, 413},
        {"an upload",
         [&] { return client->Post("/upload/document", upload, text, "application/octet-stream"); }, 200},
        {"an upload of no known use",
         [&] { return client->Post("/upload/script", upload, text, "application/octet-stream"); }, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.ask();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status) << got->body.substr(0, 200);
        EXPECT_FALSE(got->has_header("Content-Encoding")) << got->get_header_value("Content-Encoding");
    }
}
