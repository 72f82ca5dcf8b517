// Every registered command, called through the real headless front door with bodies a careless or
// hostile script would send: the program answers each with 200 or a 400 carrying a JSON string,
// stays up, leaves no child behind and never writes the body's bytes to its log.
//
// The command names come from the program's own table, so a command added later is covered the day
// it is registered. The program runs in a sandbox: a private home (the test's), a recording
// `xdg-open` first on PATH, no sound server, and the model host at a closed local port.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/commands.hpp"
#include "assets/acl.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::test::HeadlessProgram;
using qv::test::Json;
using qv::test::ProgramOptions;

// Calls whose work would leave the sandbox or end the run the suite depends on.
const std::map<std::string, std::string> NOT_CALLED = {
    {"reset_onboarding_status_cmd", "resets the onboarding the other calls need"},
};

// Marks the bodies no reader can take (so no command runs): the log must never hold it. Values of
// readable bodies reach the commands, whose log lines may name what they were given.
constexpr const char* MARK = "qvfuzzmark";

// The door's cap on a command's body.
constexpr std::size_t BODY_CAP = 8u << 20;

struct Body {
    const char* kind;
    std::string text;
    int status = 0;  // the one status expected; 0: 200 or a 400 carrying a JSON string
    // Refused by the door before any command sees it, or a test of the body reader rather than of a
    // command (a body near the cap): sent to every DOOR_SAMPLE-th command only.
    bool door = false;
};

constexpr std::size_t DOOR_SAMPLE = 16;

// `levels` objects one inside the other.
std::string nested_objects(int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += R"({"a":)";
    return out + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

std::vector<Body> bodies() {
    const std::string mark = MARK;
    std::vector<Body> out = {
        {"not JSON", "not json " + mark},
        {"empty", ""},
        {"empty array", "[]"},
        {"null", "null"},
        {"bare string", "\"text\""},
        {"duplicate keys", R"({"meetingId":"a","meetingId":"b"})"},
        {"wrong types",
         R"({"meetingId":7,"meeting_id":[],"path":{},"url":true,"modelName":1.5,"model":null,)"
         R"("enabled":"yes","settings":"x","provider":[1],"text":{},"limit":"ten","query":false})"},
        {"path-like values",
         R"({"meetingId":"../../../etc/passwd","path":"/etc/passwd","folderPath":"../..",)"
         R"("url":"file:///etc/passwd","modelName":"../../x","filePath":"/dev/zero","name":"../"})"},
        {"NUL escape", R"({"meetingId":"a\u0000b","path":"x\u0000y","query":"\u0000"})"},
        {"huge and negative numbers",
         R"({"limit":1e308,"offset":-1,"page":-9223372036854775809,"size":18446744073709551616,)"
         R"("contextLimit":-5,"chunkSize":1e400})"},
        {"deep nesting", std::string(200000, '[') + std::string(200000, ']'), 400, true},
        {"87,000 levels, then another member", R"({"meetingId":)" + nested_objects(87000) + R"(,"path":"x"})",
         400, true},
        {"256 levels", R"({"meetingId":"a","extra":)" + nested_objects(255) + "}"},
        {"string just under the body cap", R"({"meetingId":")" + std::string(BODY_CAP - 20, 'a') + R"("})", 0,
         true},
        {"body over the cap", R"({"meetingId":")" + std::string(BODY_CAP, 'a') + mark + R"("})", 413, true},
        {"unterminated 4 MiB string", R"({"meetingId":")" + std::string(4u << 20, 'a'), 400, true},
        {"invalid UTF-8", "{\"meetingId\":\"\xff\xfe\xc0\xaf" + mark + "\"}"},
    };
    return out;
}

// The process ids whose parent is `pid`.
std::vector<int> children_of(int pid) {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long id = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || id <= 0) continue;
        std::ifstream stat(fmt::format("/proc/{}/stat", id));
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == pid && state != "Z") out.push_back(static_cast<int>(id));
    }
    ::closedir(dir);
    return out;
}

TEST(FrontDoorFuzz, EveryCommandAnswersMalformedBodiesWithAClearRejection) {
    const fs::path bin = qv::test::make_temp_dir("bin");
    const fs::path opened = bin / "opened.txt";
    qv::test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    ProgramOptions options;
    options.env = {
        {"PATH", bin.string() + ":" + std::getenv("PATH")},
        {"HF_ENDPOINT", fmt::format("http://127.0.0.1:{}", qv::test::refused_loopback_port())},
        {"PULSE_SERVER", "unix:" + (qv::test::make_temp_dir("nopulse") / "native").string()},
    };
    HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();
    ASSERT_EQ(app.call("initialize_fresh_database").substr(0, 3), "200") << app.log();

    auto client = app.client(10);
    const auto headers = app.auth();
    const auto table = app_lib::build_command_table();
    const auto cases = bodies();
    std::size_t calls = 0;
    const auto started = std::chrono::steady_clock::now();
    std::size_t index = 0;
    for (const auto& name : table->names()) {
        if (NOT_CALLED.contains(name)) continue;
        SCOPED_TRACE(name);
        const bool sampled = index++ % DOOR_SAMPLE == 0;
        for (const auto& body : cases) {
            if (body.door && !sampled) continue;
            SCOPED_TRACE(body.kind);
            auto r = client->Post("/ipc/" + name, headers, body.text, "application/json");
            ++calls;
            ASSERT_TRUE(r) << "no answer within 10 s (" << httplib::to_string(r.error()) << ")";
            if (body.status != 0)
                EXPECT_EQ(r->status, body.status) << r->body.substr(0, 200);
            else
                EXPECT_TRUE(r->status == 200 || r->status == 400)
                    << r->status << " " << r->body.substr(0, 200);
            if (r->status == 400) {
                auto parsed = Json::parse(r->body, nullptr, false);
                EXPECT_TRUE(parsed.is_string()) << r->body.substr(0, 200);
                // An error text quotes what it was given only in part.
                EXPECT_LT(r->body.size(), 4096u) << r->body.substr(0, 300);
            }
        }
        auto alive = client->Post("/ipc/is_recording", headers, "{}", "application/json");
        ASSERT_TRUE(alive && alive->status == 200) << "the program is down after " << name << "\n"
                                                   << app.log();
    }
    EXPECT_GT(calls, cases.size() * 100);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << calls << " calls to " << table->size() - NOT_CALLED.size() << " commands in " << seconds
              << " s\n";

    // Openers and helpers started by the calls have ended on their own.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<int> left;
    while (!(left = children_of(app.program().pid())).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(left.empty()) << left.size() << " child processes left";

    EXPECT_EQ(app.log().find(MARK), std::string::npos) << app.log();
}

// The keys of the commands' text arguments, each given the same hostile text in one body.
constexpr const char* TEXT_KEYS[] = {
    "meetingId",    "transcriptId", "folderPath", "meetingFolder", "meetingFolderPath", "selectedPath",
    "path",         "filePath",     "sourcePath", "legacyDbPath",  "modelName",         "model",
    "whisperModel", "templateId",   "uploadId",   "title",         "meetingTitle",      "meetingName",
    "key",          "name",         "language",   "provider",      "backend",           "content",
    "context",      "text",         "query",      "defaultPath",   "personId",          "speaker"};

// Plugin calls that would end the run the suite depends on.
const std::map<std::string, std::string> PLUGIN_NOT_CALLED = {
    {"plugin:process|exit", "ends the program"},
    {"plugin:process|restart", "ends the program"},
    {"plugin:window|destroy", "closes the window the run lives in"},
};

// Well-formed bodies whose values name things that exist: a store the page may open (by name and by
// handle), a saved meeting and one of its lines, its real folder and a real audio file in it. These
// reach the commands' bodies, past every argument check.
TEST(FrontDoorFuzz, EveryCommandAnswersBodiesNamingRealStoresMeetingsAndPaths) {
    const fs::path bin = qv::test::make_temp_dir("bin");
    qv::test::write_file(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ProgramOptions options;
    options.env = {
        {"PATH", bin.string() + ":" + std::getenv("PATH")},
        {"HF_ENDPOINT", fmt::format("http://127.0.0.1:{}", qv::test::refused_loopback_port())},
        {"PULSE_SERVER", "unix:" + (qv::test::make_temp_dir("nopulse") / "native").string()},
    };
    HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();
    ASSERT_EQ(app.call("initialize_fresh_database").substr(0, 3), "200") << app.log();

    const fs::path root = app.result("get_default_recordings_folder_path").get<std::string>();
    const fs::path folder = root / "Fuzz_2026-12-17_05-00_0f8e4f5c-2b1a-4c3d-9e8f-123456789abc";
    fs::create_directories(folder / ".checkpoints");
    qv::test::write_file(folder / "metadata.json", R"({"status":"completed"})");
    qv::test::write_file(folder / "audio.wav", "RIFF, but no audio after it");
    const fs::path audio = folder / "audio.wav";

    // A saved meeting with one line; saved again whenever a call has deleted it.
    std::string meeting_id, line_id;
    auto make_meeting = [&] {
        const Json saved =
            app.result("api_save_transcript",
                       {{"meetingTitle", "Fuzz"},
                        {"transcripts", Json::array({{{"id", "l1"}, {"text", "Hello"}, {"timestamp", "t"}}})},
                        {"folderPath", folder.string()}});
        meeting_id = saved.value("meeting_id", "");
        const Json lines = app.result("api_get_meeting_transcripts",
                                      {{"meetingId", meeting_id}, {"limit", 10}, {"offset", 0}});
        line_id = lines["transcripts"].empty() ? "" : lines["transcripts"][0].value("id", "");
    };
    make_meeting();
    ASSERT_FALSE(meeting_id.empty()) << app.log();
    ASSERT_FALSE(line_id.empty()) << app.log();
    const std::string rid = app.call("plugin:store|load", std::string(R"({"path":"x.json"})"));
    const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.morvek.quorvantelix-v2";
    const fs::path database = data / "morquel_tavrine.sqlite";
    const std::vector<std::pair<std::string, std::string>> hostile_texts = {
        {"the database's name cut at a NUL", std::string("morquel_tavrine.sqlite\0.json", 28)},
        {"the database's path cut at a NUL", database.string() + std::string("\0.json", 6)},
        {"control characters", "a\x01\x1b\n\t\x7f\xc2\x85z.json"},
        {"the database's path", database.string()},
        {"its write-ahead log's path", database.string() + "-wal"},
        {"a store file of the core", "recording_preferences.json"},
    };
    ASSERT_EQ(rid.substr(0, 4), "200 ") << rid;

    auto bodies = [&] {
        const Json store = {{"path", "x.json"}, {"key", "k"}, {"value", {{"a", Json::array({1, 2})}}}};
        Json by_rid = store;
        by_rid.erase("path");
        by_rid["rid"] = Json::parse(rid.substr(4));
        Json meeting = {{"meetingId", meeting_id},
                        {"transcriptId", line_id},
                        {"folderPath", folder.string()},
                        {"meetingFolder", folder.string()},
                        {"meetingFolderPath", folder.string()},
                        {"selectedPath", folder.string()},
                        {"path", audio.string()},
                        {"filePath", audio.string()},
                        {"sourcePath", audio.string()},
                        {"legacyDbPath", audio.string()},
                        {"sampleRate", 48000}};
        Json folders = meeting;
        for (const char* key : {"path", "filePath", "sourcePath", "legacyDbPath"})
            folders[key] = folder.string();
        std::vector<std::pair<std::string, Json>> out{{"a valid store name", store},
                                                      {"a store handle", by_rid},
                                                      {"a real meeting and file", meeting},
                                                      {"a real meeting and its folder everywhere", folders}};
        // Every text argument at once: cut short at a NUL into the database's name, full of control
        // characters, or naming the program's own files.
        for (const auto& [kind, text] : hostile_texts) {
            Json body = meeting;
            for (const char* key : TEXT_KEYS) body[key] = text;
            body["value"] = 1;
            out.emplace_back(kind, std::move(body));
        }
        return out;
    };

    std::vector<std::string> names;
    for (const auto& name : app_lib::build_command_table()->names())
        if (!NOT_CALLED.contains(name)) names.push_back(name);
    for (auto key : qv::assets::acl::allowed_keys())
        if (!PLUGIN_NOT_CALLED.contains(std::string(key))) names.emplace_back(key);

    auto client = app.client(10);
    const auto headers = app.auth();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        for (const auto& [kind, body] : bodies()) {
            SCOPED_TRACE(kind);
            auto r = client->Post("/ipc/" + name, headers, body.dump(), "application/json");
            ASSERT_TRUE(r) << "no answer within 10 s (" << httplib::to_string(r.error()) << ")\n"
                           << app.log();
            EXPECT_TRUE(r->status == 200 || r->status == 400) << r->status << " " << r->body.substr(0, 200);
            if (r->status == 400) {
                EXPECT_TRUE(Json::parse(r->body, nullptr, false).is_string()) << r->body.substr(0, 200);
            }
        }
        auto alive = client->Post("/ipc/is_recording", headers, "{}", "application/json");
        ASSERT_TRUE(alive && alive->status == 200) << "the program is down after " << name << "\n"
                                                   << app.log();
        const std::string still = app.call("api_get_meeting_metadata", Json{{"meetingId", meeting_id}});
        if (still.substr(0, 4) != "200 ") make_meeting();
    }

    // The database is still the database, and a new start opens it.
    EXPECT_EQ(qv::test::read_file(database).substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(app.call("api_get_meeting_metadata", Json{{"meetingId", meeting_id}}).substr(0, 4), "200 ");

    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<int> left;
    while (!(left = children_of(app.program().pid())).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(left.empty()) << left.size() << " child processes left";

    // The meetings outlive the run: the next start opens the same database.
    EXPECT_EQ(app.terminate(), 0);
    HeadlessProgram again(options);
    ASSERT_NE(again.port(), 0) << again.log();
    EXPECT_EQ(again.call("api_get_meeting_metadata", Json{{"meetingId", meeting_id}}).substr(0, 4), "200 ")
        << again.log();
    EXPECT_EQ(again.terminate(), 0);
}

}  // namespace
