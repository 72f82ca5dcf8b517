// The meeting data commands in the real program, headless, over HTTP: a first launch started fresh,
// a recording saved, paged, searched and renamed, and the meeting still there at the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The program in headless mode with its own data folder; its log goes to a file of the test.
class Headless {
public:
    explicit Headless(const fs::path& data_home) {
        const std::string exe = (qv::test::binary_dir() / "quorvantelix").string();
        const std::string log = (qv::test::make_temp_dir("log") / "stderr.txt").string();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            ::setenv("QUORVANTELIX_HEADLESS", "1", 1);
            ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            ::unsetenv("QUORVANTELIX_PORT");
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];

        static const std::regex re(
            R"(^Quorvantelix listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
        const std::string line = first_line();
        std::smatch m;
        if (std::regex_match(line, m, re)) {
            port = std::stoi(m[1]);
            token_ = m[2];
        }
    }
    ~Headless() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            wait(30s);
        }
        ::close(out_);
    }

    // "<status> <body>" of POST /ipc/<command>.
    std::string call(const std::string& command, const std::string& body) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        auto r = c.Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + token_}}, body,
                        "application/json");
        return r ? std::to_string(r->status) + " " + r->body : "no answer";
    }
    std::string call(const std::string& command, const Json& payload) const {
        return call(command, payload.dump());
    }
    // The body of a successful call as JSON (null when the call failed).
    Json result(const std::string& command, const Json& payload) const {
        const std::string answer = call(command, payload);
        EXPECT_EQ(answer.substr(0, 4), "200 ") << command << ": " << answer;
        return answer.starts_with("200 ") ? Json::parse(answer.substr(4)) : Json();
    }

    int terminate() {
        ::kill(pid_, SIGTERM);
        return wait(30s).value_or(-1);
    }

    int port = 0;

private:
    std::string first_line() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line.push_back(c);
        }
        return "";
    }
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                ended_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false;
    std::string token_;
};

TEST(DataCommandsInProgram, SaveReadSearchRenameAndFindItAgainAfterARestart) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    std::string id;
    {
        Headless app(data_home);
        ASSERT_NE(app.port, 0);
        // Before the database exists the bridge refuses the data commands.
        EXPECT_NE(
            app.call("api_get_meetings", Json::object()).find("400 \"state not managed for field `state`"),
            std::string::npos);
        ASSERT_EQ(app.call("initialize_fresh_database", Json::object()), "200 null");
        EXPECT_EQ(app.call("api_get_meetings", Json::object()), "200 []");

        const Json lines = Json::array(
            {{{"id", "1"},
              {"text", "Budget is ALL set"},
              {"timestamp", "10:00:00"},
              {"source", "mic:S1"},
              {"audio_start_time", 3.5},
              {"translation",
               {{"text", "Le budget est prêt"}, {"targetLang", "fr"}, {"numberWarning", false}}}},
             {{"id", "2"}, {"text", "Before everything"}, {"timestamp", "09:59:59"}, {"is_partial", false}}});
        const Json saved = app.result("api_save_transcript", {{"meetingTitle", "Weekly sync"},
                                                              {"transcripts", lines},
                                                              {"folderPath", "/recordings/weekly"},
                                                              {"speakerNames", {{"mic:S1", "Ana"}}}});
        ASSERT_TRUE(saved.is_object());
        id = saved["meeting_id"];
        EXPECT_EQ(saved.dump(), R"({"meeting_id":")" + id +
                                    R"(","message":"Transcript saved successfully","status":"success"})");

        const Json page =
            app.result("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", 100}, {"offset", 0}});
        ASSERT_EQ(page["transcripts"].size(), 2u);
        EXPECT_EQ(page["transcripts"][0]["text"], "Before everything");
        EXPECT_EQ(page["transcripts"][1]["translation"].dump(),
                  R"({"text":"Le budget est prêt","targetLang":"fr","numberWarning":false})");
        EXPECT_EQ(page["total_count"], 2);
        EXPECT_EQ(page["has_more"], false);

        const Json hits = app.result("api_search_transcripts", {{"query", "all"}});
        EXPECT_EQ(
            hits.dump(),
            R"([{"id":")" + id +
                R"(","title":"Weekly sync","matchContext":"Budget is ALL set","timestamp":"10:00:00"}])");
        EXPECT_EQ(app.call("api_save_meeting_title", {{"meetingId", id}, {"title", "Budget review"}}),
                  R"(200 {"message":"Meeting title saved successfully"})");
        EXPECT_EQ(app.call("api_get_meeting_metadata", {{"meetingId", "nope"}}),
                  R"(400 "Meeting not found: nope")");
        // A key given twice never reaches the command.
        EXPECT_NE(app.call("api_save_transcript",
                           std::string(R"({"meetingTitle":"a","meetingTitle":"b","transcripts":[]})"))
                      .find("duplicate field `meetingTitle`"),
                  std::string::npos);
        EXPECT_EQ(app.terminate(), 0);
    }
    {
        Headless app(data_home);
        ASSERT_NE(app.port, 0);
        EXPECT_EQ(app.call("api_get_meetings", Json::object()),
                  R"(200 [{"id":")" + id + R"(","title":"Budget review"}])");
        const Json meta = app.result("api_get_meeting_metadata", {{"meetingId", id}});
        EXPECT_EQ(meta["folder_path"], "/recordings/weekly");
        EXPECT_EQ(app.terminate(), 0);
    }
}

}  // namespace
