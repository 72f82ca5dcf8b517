// The dispatcher against a few test-only commands: parameter extraction, rejection texts, how
// bodies run and how their results are answered.
#include "shell/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using qv::shell::App;
using qv::shell::Call;
using qv::shell::Exec;
using qv::shell::Json;

// Managed as app state in the tests; its value shows whether two lookups reached the same object.
struct Counter {
    int value = 0;
};
// Registered nowhere in these tests, so asking for it exercises the failing state lookup.
struct Missing {};

// What the resolver delivered. The text is JSON, so a string result or a rejection keeps its
// surrounding quotes.
struct Answer {
    bool ok;
    std::string text;
};

// Gives each test a fresh command table and a headless app that manages one Counter. Tests go
// through call(), which dispatches against the table directly; the table is not handed to the app,
// so app->invoke() does not know these commands.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace qv::shell;
        table.add(
            "t_greet", Exec::Task,
            [this](std::string name, std::optional<std::string> title) -> qv::expected<Json, std::string> {
                // Counted before anything else in the body, so a test can prove that a rejected
                // argument kept the body from running.
                ++runs;
                return Json(title ? *title + " " + name : name);
            },
            arg<std::string>("name"), arg<std::optional<std::string>>("title"));
        table.add(
            "t_state", Exec::Task,
            [this](std::shared_ptr<Missing>, int n) -> qv::expected<Json, std::string> {
                ++runs;
                return Json(n);
            },
            state<Missing>("state"), arg<int>("n"));
        // Takes both the app and the state, and checks that the injected pointer is the one the
        // app itself returns. Each test has a new Counter, so the first call answers 1.
        table.add(
            "t_counter", Exec::Task,
            [](App& app, std::shared_ptr<Counter> c) -> qv::expected<Json, std::string> {
                EXPECT_EQ(app.state<Counter>(), c);
                return Json(++c->value);
            },
            app_handle(), state<Counter>("counter"));
        table.add("t_fail", Exec::Task, []() -> qv::expected<Json, std::string> {
            return qv::unexpected(std::string("Failed to do it: boom"));
        });
        // The byte 0xff cannot occur in UTF-8. Building the value works and only writing it out
        // fails, so this covers an error that arises after the body has succeeded.
        table.add("t_bad_text", Exec::Task,
                  []() -> qv::expected<Json, std::string> { return Json(std::string("\xff")); });
        table.add("t_unit", Exec::Task, []() -> qv::expected<void, std::string> { return {}; });
        // Notes the thread it runs on, for comparison with the caller's.
        table.add("t_sync", Exec::Ui, [this]() -> qv::expected<Json, std::string> {
            sync_thread = std::this_thread::get_id();
            return Json(true);
        });
        table.add(
            "t_list", Exec::Task,
            [](std::vector<std::uint32_t> ids) -> qv::expected<Json, std::string> {
                return Json(ids.size());
            },
            arg<std::vector<std::uint32_t>>("transcriptIds"));
        // Uses path_arg instead of arg, which adds a check for control characters to the usual
        // type check. It applies to optional arguments as well, and the rejection names the key at
        // fault.
        table.add(
            "t_open", Exec::Task,
            [this](std::string path, std::optional<std::string> folder) -> qv::expected<Json, std::string> {
                ++runs;
                return Json(folder ? *folder + "/" + path : path);
            },
            path_arg<std::string>("filePath"), path_arg<std::optional<std::string>>("folderPath"));

        auto ctx = qv::shell::Context{};
        auto built = Builder().mode(Mode::Headless).build(std::move(ctx));
        ASSERT_TRUE(built);
        app = std::move(*built);
        app->manage(std::make_shared<Counter>());
    }

    // Dispatches one call and waits for its answer.
    std::optional<Answer> call(const std::string& name, Json payload, bool bytes = false) {
        // Shared with the callback, so the promise lives as long as the resolver does, wherever
        // the dispatcher keeps it.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Call c;
        c.command = name;
        c.payload = std::move(payload);
        c.bytes_payload = bytes;
        c.resolver = std::make_shared<qv::shell::Resolver>(name, [promise](bool ok, std::string text) {
            promise->set_value({ok, std::move(text)});
        });
        // A name the table does not have is not taken, so there is no answer to wait for;
        // returning here avoids blocking on the future.
        if (!qv::shell::dispatch(table, *app, c)) return std::nullopt;
        // Drops whatever hold on the resolver is left in this function before it blocks, so that
        // only the dispatcher's side can keep the call alive.
        c = Call{};  // the dispatcher owns the call now
        return future.get();
    }

    qv::shell::CommandTable table;
    std::unique_ptr<App> app;
    // Atomic because a Task body need not run on the thread that reads the count.
    std::atomic<int> runs{0};
    // Can be a plain value, since the one command that writes it runs on the thread that reads it.
    std::thread::id sync_thread;
};

TEST_F(DispatchTest, AnswersAndRejectionTexts) {
    struct Case {
        const char* command;
        Json payload;
        bool ok;
        std::string text;
    };
    // A braced list of pairs that start with a string becomes a JSON object, so {{"name", 5}} is
    // one key with its value. The path with a NUL in it needs an explicit length, 22 + 1 + 5 = 28,
    // or the text would end at the NUL. The bytes C2 85 are one character, U+0085, so the path
    // check has to look at decoded characters rather than single bytes.
    const Case cases[] = {
        {"t_greet", {{"name", "Ada"}}, true, "\"Ada\""},
        {"t_greet", {{"name", "Ada"}, {"title", nullptr}}, true, "\"Ada\""},
        {"t_greet", {{"name", "Ada"}, {"title", "Dr."}}, true, "\"Dr. Ada\""},
        {"t_greet", Json::object(), false,
         "\"invalid args `name` for command `t_greet`: command t_greet missing required key name\""},
        {"t_greet",
         {{"name", 5}},
         false,
         "\"invalid args `name` for command `t_greet`: invalid type: integer `5`, expected a string\""},
        {"t_greet",
         {{"name", "Ada"}, {"title", true}},
         false,
         "\"invalid args `title` for command `t_greet`: invalid type: boolean `true`, expected a string\""},
        // A payload that is not an object has no keys.
        {"t_greet", Json::array(), false,
         "\"invalid args `name` for command `t_greet`: command t_greet missing required key name\""},
        {"t_list", {{"transcriptIds", {1, 2, 3}}}, true, "3"},
        // A text that becomes a path is refused, naming its key, before the body runs.
        {"t_open", {{"filePath", "notes.txt"}, {"folderPath", "/tmp"}}, true, "\"/tmp/notes.txt\""},
        {"t_open",
         {{"filePath", std::string("morquel_tavrine.sqlite\0.json", 28)}},
         false,
         "\"invalid args `filePath` for command `t_open`: the text holds a control character (U+0000), which "
         "no file name may hold\""},
        {"t_open",
         {{"filePath", "notes.txt"}, {"folderPath", "/tmp/\xc2\x85"}},
         false,
         "\"invalid args `folderPath` for command `t_open`: the text holds a control character (U+0085), "
         "which "
         "no file name may hold\""},
        {"t_open",
         {{"filePath", 3}},
         false,
         "\"invalid args `filePath` for command `t_open`: invalid type: integer `3`, expected a string\""},
        {"t_list",
         {{"transcriptIds", {1, -2}}},
         false,
         "\"invalid args `transcriptIds` for command `t_list`: invalid value: integer `-2`, expected u32\""},
        // State is looked at before the later argument: the state error wins.
        {"t_state", Json::object(), false,
         "\"state not managed for field `state` on command `t_state`. You must call `.manage()` before using "
         "this command\""},
        {"t_counter", Json::object(), true, "1"},
        {"t_fail", Json::object(), false, "\"Failed to do it: boom\""},
        {"t_unit", Json::object(), true, "null"},
        // A value the JSON writer refuses is rejected with the writer's text.
        {"t_bad_text", Json::object(), false,
         "\"[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
        auto answer = call(c.command, c.payload);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->ok, c.ok);
        EXPECT_EQ(answer->text, c.text);
    }
    // Of the counted bodies, only the three greetings and the first open above ran.
    EXPECT_EQ(runs.load(), 4);
}

TEST_F(DispatchTest, BytesPayloadIsRefusedForKeyedArguments) {
    // The flag marks the payload as raw bytes. The rejection must say so instead of reporting a
    // missing key, which is what a JSON payload that is not an object gets.
    auto answer = call("t_greet", Json::binary({1, 2, 3}), true);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(
        answer->text,
        "\"invalid args `name` for command `t_greet`: command t_greet expected a value for key name but the "
        "IPC call used a bytes payload\"");
}

TEST_F(DispatchTest, UnknownNamesAreNotTakenAndCaseMatters) {
    // The arguments would suit t_greet, so only the spelling of the name can be the reason for the
    // refusal. dispatch() sends no rejection itself here; that is left to the shell, as the test
    // through the App shows.
    EXPECT_FALSE(call("T_GREET", {{"name", "x"}}).has_value());
    EXPECT_FALSE(call("t_gree", {{"name", "x"}}).has_value());
    EXPECT_FALSE(call("api_get_auto_generate_setting", Json::object()).has_value());
}

TEST_F(DispatchTest, UiCommandsRunOnTheCallingThread) {
    auto answer = call("t_sync", Json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "true");
    EXPECT_EQ(sync_thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, ShellRejectsUnknownNamesWithNotFound) {
    // Through the App, as a front door delivers calls: the shell answers names nobody takes.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Call c;
    c.command = "builtin_ai_get_models_directory";
    c.resolver = std::make_shared<qv::shell::Resolver>(c.command, [promise](bool ok, std::string text) {
        promise->set_value({ok, std::move(text)});
    });
    // Unlike dispatch(), this does not tell the caller whether the name was taken; the outcome
    // arrives through the resolver alone.
    app->invoke(std::move(c));
    auto answer = future.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "\"Command builtin_ai_get_models_directory not found\"");
}

TEST(ManagedState, FirstRegistrationStaysWithManageIfAbsent) {
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    // Only a reference: built owns the app and has to outlive its uses.
    auto& app = **built;
    auto first = std::make_shared<Counter>();
    EXPECT_TRUE(app.manage_if_absent(first));
    EXPECT_FALSE(app.manage_if_absent(std::make_shared<Counter>()));
    EXPECT_EQ(app.state<Counter>(), first);
    // Returns null for a type that is not managed, where state() would end the program.
    EXPECT_EQ(app.try_state<Missing>(), nullptr);
}

TEST(ManagedStateDeathTest, DuplicateOrMissingStateStopsTheProgram) {
    // Runs each death test in a freshly started copy of the test program instead of a plain fork,
    // which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first manage() is accepted; the second, for the same type, has to end the process with
    // code 101.
    EXPECT_EXIT(
        {
            auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
            (*built)->manage(std::make_shared<Counter>());
            (*built)->manage(std::make_shared<Counter>());
        },
        ::testing::ExitedWithCode(101), "");
    EXPECT_EXIT(
        {
            auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
            (void)(*built)->state<Missing>();
        },
        ::testing::ExitedWithCode(101), "");
}

TEST(Resolver, ARejectionQuotingAHugeValueIsCut) {
    // Lives outside the block so that it can be read after the resolver is gone.
    std::string delivered;
    {
        qv::shell::Resolver r("get_meeting", [&](bool, std::string text) { delivered = std::move(text); });
        r.reject_text("Meeting not found: " + std::string(8u << 20, 'a'));
    }
    // Parsing removes the quotes and escapes of the JSON text, so the size below counts the
    // message's own bytes: 2048 kept plus 3 for the ellipsis in UTF-8.
    auto text = Json::parse(delivered).get<std::string>();
    EXPECT_EQ(text.size(), 2048u + 3u);  // 2 KiB, then "…"
    EXPECT_TRUE(text.starts_with("Meeting not found: aaa"));
    EXPECT_TRUE(text.ends_with("a\xE2\x80\xA6"));
    // A text of ordinary length is delivered as it is.
    {
        qv::shell::Resolver r("get_meeting", [&](bool, std::string text) { delivered = std::move(text); });
        r.reject_text("Meeting not found: m1");
    }
    EXPECT_EQ(delivered, "\"Meeting not found: m1\"");
}

}  // namespace

// A quit can come while a command body still runs (a first launch's database set-up, say): the app
// and its state stay until that body has ended.
TEST(AppExit, ACommandStillRunningAtTheQuitEndsBeforeTheAppGoes) {
    std::promise<void> quit_seen;
    // A shared future can be copied into the lambdas below, which a plain future, being movable
    // only, would not allow.
    auto quit = quit_seen.get_future().share();
    std::atomic<bool> body_ended{false};
    auto built = qv::shell::Builder()
                     .mode(qv::shell::Mode::Headless)
                     .setup([&](App& a) -> qv::expected<void, std::string> {
                         a.spawn("slow command", [&a, quit, &body_ended] {
                             // Still at work when the exit begins, and for a while after it; then it
                             // uses the app's state.
                             if (quit.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
                             // Keeps the body at work well past the Exit event. If run() did not
                             // wait for it, body_ended would still be false when run() returned.
                             std::this_thread::sleep_for(std::chrono::milliseconds(300));
                             a.state<Counter>()->value = 7;
                             body_ended = true;
                         });
                         // Requests the exit while the spawned body is still waiting for the quit,
                         // which sets up the overlap this test is about.
                         a.exit(0);
                         return {};
                     })
                     .build(qv::shell::Context{});
    ASSERT_TRUE(built);
    App& app = **built;
    // Registering after build() is early enough: the body touches the Counter only after the Exit
    // event, and that is delivered during run().
    app.manage(std::make_shared<Counter>());
    const int code = app.run([&](App&, qv::shell::RunEvent& e) {
        // This is what releases the body. set_value() throws if called twice, so the test also
        // relies on Exit being delivered once.
        if (e.kind == qv::shell::RunEvent::Kind::Exit) quit_seen.set_value();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(body_ended) << "run returned while a command body was still running";
    EXPECT_EQ(app.tasks_running(), 0u);
    // The 7 was written by the body after the exit had begun, so the state was still there for it.
    EXPECT_EQ(app.state<Counter>()->value, 7);
}
