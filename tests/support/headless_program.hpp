#pragma once
// The real program as a child of the test: headless (a loopback HTTP bridge) or in window mode on a
// given X display. Standard output is on a pipe (the listening line), standard error on a terminal so
// the program writes every log line there; a reader thread collects the log. The child is killed when
// its owner goes, so no run outlives its test.
//
// HeadlessProgram reads the listening line, exchanges its launch token for a session as a browser
// does, calls commands over HTTP with that session and follows the event stream (EventStream) with
// a wait-for-event helper.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

using Json = nlohmann::ordered_json;

struct ProgramOptions {
    std::vector<std::string> args{};                         // after the program's own path
    std::vector<std::pair<std::string, std::string>> env{};  // set in the child (over the inherited ones)
    std::vector<std::string> unset_env{};                    // removed in the child
    std::string display{};                                   // empty: headless; else window mode there
    // A tmpfs of `tmpfs_size` ("8m") mounted at `tmpfs_at` (an existing folder) in a mount namespace
    // of the program's own (in a user namespace of its own too when the test may not mount). Other
    // processes see the files through /proc/<pid>/root; they go when the program ends. A program
    // that cannot get the mount does not start: its log says why.
    std::filesystem::path tmpfs_at{};
    std::string tmpfs_size{"8m"};
    // A system root (a folder the test mounted) whose installed program runs in place of the build
    // tree's: the child changes its root there and starts /usr/bin/quorvantelix.
    std::filesystem::path root{};
};

// One run of the program, without any knowledge of the bridge.
class Program {
public:
    explicit Program(ProgramOptions options = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The next line of standard output, or "" when none comes in time or the program ends first.
    std::string first_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Everything left on standard output until it closes.
    std::string rest_of_stdout();

    // The exit status (128 + signal when killed), or nothing when the program still runs after `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // SIGTERM, then the exit status (-1 when it does not end within 60 s: a hang, not a slow exit).
    int terminate();
    bool running();
    pid_t pid() const { return pid_; }

    std::string log();
    // The last `lines` lines of the log, for a failure message.
    std::string log_tail(std::size_t lines = 15);
    // The log's length so far: a `from` for wait_log that sees only what comes after now.
    std::size_t log_size();
    // Waits until the log holds `text` at or after position `from` (false at once when the log ends
    // without it); when it does not in time (and `limit` is 5 s or more), prints what was awaited and
    // the log's last lines to standard error, so every caller's failure shows them.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30),
                  std::size_t from = 0);

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int out_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mutex_;  // guards log_ and log_ended_
    std::condition_variable log_end_;
    std::condition_variable log_grew_;  // the reader appended to log_, or the log ended
    std::string log_;
    bool log_ended_ = false;  // the reader has read the terminal to its end
};

// The event stream of a headless run (GET /events), collected on a reader thread from construction
// until destruction.
class EventStream {
public:
    struct Event {
        std::string name;
        Json payload;
        std::chrono::steady_clock::time_point received{};  // when the reader parsed it
    };
    EventStream(int port, std::string token);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // True once the server has answered the subscription (events emitted afterwards are seen).
    bool connected(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The program whose log a timed-out wait shows besides the last events.
    void show_log_of(Program* program) { program_ = program; }
    // The last `count` events but the level meter's, one a line with its payload cut short, for a
    // failure message.
    std::string recent(std::size_t count = 10);
    // Every event so far, in arrival order.
    std::vector<Event> events();
    std::vector<std::string> names();
    // The payload of the first event named `name` at or after position `from` of events(); nothing
    // when none arrives within `limit`, and then (for a wait of 5 s or more) what was awaited, the
    // last events and the program's last log lines go to standard error.
    std::optional<Json> wait_for_event(const std::string& name,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                                       std::size_t from = 0);
    std::size_t count(const std::string& name);

private:
    void feed(const char* data, std::size_t len);

    std::unique_ptr<httplib::Client> client_;
    std::thread reader_;
    std::mutex mutex_;  // guards buffer_, events_, connected_
    std::string buffer_;
    std::vector<Event> events_;
    Program* program_ = nullptr;
    bool connected_ = false;
    bool stopping_ = false;
};

class HeadlessProgram {
public:
    // Starts the program headless (QUORVANTELIX_HEADLESS=1, QUORVANTELIX_PORT unset), reads its
    // listening line and opens a session with its launch token; port() is 0 when the line did not
    // come, token() empty when no session opened.
    explicit HeadlessProgram(ProgramOptions options = {});
    ~HeadlessProgram();

    int port() const { return port_; }
    // The session (a Bearer header's value, or the cookie's) and the launch token it was opened with.
    const std::string& token() const { return token_; }
    const std::string& launch_token() const { return launch_token_; }
    // The listening line as printed.
    const std::string& listening_line() const { return listening_line_; }
    Program& program() { return *program_; }
    std::string log() { return program_->log(); }
    int terminate() { return program_->terminate(); }

    // A client for the bridge with a generous read limit; auth() carries the session.
    std::unique_ptr<httplib::Client> client(int read_timeout_s = 60) const;
    httplib::Headers auth() const;
    // POST /ipc/<command> as it stands, for tests of status codes and headers.
    httplib::Result post(const std::string& command, const std::string& body = "{}",
                         int read_timeout_s = 60) const;

    // POST /ipc/<command> with a JSON body; "<status> <body>" or "no answer".
    std::string call(const std::string& command, const std::string& body = "{}",
                     int read_timeout_s = 60) const;
    std::string call(const std::string& command, const Json& payload, int read_timeout_s = 60) const {
        return call(command, payload.dump(), read_timeout_s);
    }
    // The body of a successful call as JSON; a failed expectation (and null) otherwise.
    Json result(const std::string& command, const Json& payload = Json::object()) const;

    // Subscribes to the event stream and waits until it is connected.
    std::unique_ptr<EventStream> events() const;

    // Parses "Quorvantelix listening on http://127.0.0.1:<port>/?token=<hex>", with or without the
    // note that the port of the last launch was taken.
    static bool parse_listening(const std::string& line, int& port, std::string& token);
    // Uses a launch token as a browser's first page load does; the session its redirect's cookie
    // carries, or "" when it opens none.
    static std::string open_session(int port, const std::string& launch_token);

private:
    std::unique_ptr<Program> program_;
    int port_ = 0;
    std::string token_;
    std::string launch_token_;
    std::string listening_line_;
};

// One headless program shared by every case of a suite (a suite qv_test registers with
// SHARED_SUITES, so its cases run in one process): started before the suite's first case and ended
// after its last. Each case starts only if the program still answers; a case that would change what
// the others see (its settings, its store, how it starts or ends) makes a program of its own instead.
// A derived suite that needs other options defines its own SetUpTestSuite calling start(options).
class SharedHeadlessProgram : public ::testing::Test {
public:
    static void SetUpTestSuite() { start({}); }
    static void TearDownTestSuite() { shared_.reset(); }

protected:
    static void start(ProgramOptions options) {
        shared_ = std::make_unique<HeadlessProgram>(std::move(options));
    }
    void SetUp() override {
        ASSERT_TRUE(shared_);
        ASSERT_NE(shared_->port(), 0) << shared_->log();
        ASSERT_TRUE(shared_->program().running()) << "an earlier case ended the shared program\n"
                                                  << shared_->program().log_tail();
        log_from_ = shared_->program().log_size();
    }
    static HeadlessProgram& shared() { return *shared_; }
    // Waits for a log line written during this case.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return shared_->program().wait_log(text, limit, log_from_);
    }

private:
    inline static std::unique_ptr<HeadlessProgram> shared_;
    std::size_t log_from_ = 0;
};

// Fails (with the text) unless each needle occurs in `text` after the one before it.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& needles);

}  // namespace qv::test
