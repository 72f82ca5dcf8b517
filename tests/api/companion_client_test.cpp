// The companion server's client and its commands through the real dispatcher, against a scripted
// fake on the fixed address 127.0.0.1:5167 (the tests hold one ctest lock on the port).
#include "api/companion_client.hpp"

#include <gtest/gtest.h>

#include "api/command_call.hpp"
#include "fakes/ai_provider_server.hpp"

namespace {

using qv::Json;
using qv::fakes::AiProviderServer;
using qv::fakes::Reply;

// The commands take no address, so the fake has to listen exactly where the client connects and
// cannot pick a free port.
constexpr int PORT = 5167;
// These texts are compared whole, so an address, status detail or piece of the response leaking
// into one of them fails the test.
const std::string REQUEST_FAILED = "Request failed; network details omitted for privacy.";
const std::string BAD_FORMAT = "Server response did not match the expected format.";
const std::string REDIRECTED = "The server returned a redirect; no redirected request was sent.";

Reply json_reply(const Json& body) { return Reply{200, body.dump(), "application/json", {}, {}, 0, {}}; }

// A complete profile that the decoding cases alter one field at a time. "extra" is not part of the
// expected answer, so it shows that unknown keys are accepted and dropped.
Json full_profile() {
    return {{"id", "u1"},          {"name", "Ada"},      {"email", "a@b.c"},
            {"company", "Acme"},   {"position", "CTO"},  {"created_at", "2026-01-01"},
            {"updated_at", "2026-01-02"}, {"extra", {1, 2}}};
}

// Starts no server itself, so tests on this fixture see a refused connection. CompanionServer adds
// the fake for the rest.
struct Companion : ::testing::Test {
    void SetUp() override {
        app = qv::test::headless_app();
        // headless_app() returns null when the build fails, and call() dereferences the pointer,
        // so the test has to stop here.
        ASSERT_TRUE(app);
        qv::api::register_companion_commands(table);
    }
    qv::test::CommandAnswer call(const std::string& name, Json payload) {
        return qv::test::call_command(table, *app, name, std::move(payload));
    }
    std::unique_ptr<qv::shell::App> app;
    qv::shell::CommandTable table;
};

// Needs the port to be free: a server listening there would turn these failures into answers.
TEST_F(Companion, WithNothingListeningEveryCallFails) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"api_get_profile", {{"email", "a@b.c"}, {"authToken", "t"}}},
             {"api_save_profile", {{"id", "u1"}, {"email", "a@b.c"}}},
             {"api_update_profile", {{"email", "a"}, {"company", "c"}, {"position", "p"}, {"authToken", nullptr}}}}) {
        auto a = call(name, args);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.error(), REQUEST_FAILED) << name;
    }
    // The two checks name the HTTP client's description of the failure.
    auto test = call("test_backend_connection", Json::object());
    EXPECT_FALSE(test.ok);
    // rfind with position 0 looks for the prefix at the very start. What follows comes from the
    // HTTP client and can vary, so the next check just requires that it is not empty.
    EXPECT_EQ(test.error().rfind("Failed to connect to backend: ", 0), 0u) << test.error();
    EXPECT_GT(test.error().size(), std::string("Failed to connect to backend: ").size());
    auto debug = call("debug_backend_connection", Json::object());
    EXPECT_FALSE(debug.ok);
    EXPECT_EQ(debug.error().rfind("Backend connection failed: ", 0), 0u) << debug.error();
    EXPECT_GT(debug.error().size(), std::string("Backend connection failed: ").size());
}

struct CompanionServer : Companion {
    // A member is built before SetUp runs, so the fake exists before the first command. Each test
    // gets its own fixture object, which is why the request counts below start from zero.
    AiProviderServer server{PORT};
};

TEST_F(CompanionServer, GetProfileSendsTheRequestAndAnswersTheProfileInOrder) {
    server.script("/get-profile", {json_reply(full_profile())});
    auto a = call("api_get_profile", {{"email", "a@b.c"}, {"authToken", "tok"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"id":"u1","name":"Ada","email":"a@b.c","company":"Acme","position":"CTO",)"
                      R"("created_at":"2026-01-01","updated_at":"2026-01-02"})");
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/get-profile");
    // The token travels in the Authorization header and must not appear in the body as well.
    EXPECT_EQ(sent[0].body, R"({"email":"a@b.c"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
}

TEST_F(CompanionServer, ProfileDecoding) {
    Json without_optionals = full_profile();
    for (const char* k : {"name", "company", "position"}) without_optionals.erase(k);
    Json null_optionals = full_profile();
    null_optionals["name"] = nullptr;
    null_optionals["company"] = nullptr;
    null_optionals["position"] = nullptr;
    Json without_created = full_profile();
    without_created.erase("created_at");
    Json name_number = full_profile();
    name_number["name"] = 5;
    Json email_null = full_profile();
    email_null["email"] = nullptr;
    // An optional field that is missing and one that is null both come out as an explicit null,
    // with the key still in its place.
    const std::string nulls = R"({"id":"u1","name":null,"email":"a@b.c","company":null,"position":null,)"
                              R"("created_at":"2026-01-01","updated_at":"2026-01-02"})";
    struct Case {
        const char* what;
        Reply reply;
        bool ok;
        std::string text;  // the result's JSON or the error
    };
    // name, company and position may be absent, but a present value of the wrong type is refused.
    // The other fields must be there and not null. An array is refused even though its single
    // element is a valid profile.
    const std::vector<Case> cases = {
        {"optionals missing", json_reply(without_optionals), true, nulls},
        {"optionals null", json_reply(null_optionals), true, nulls},
        {"created_at missing", json_reply(without_created), false, BAD_FORMAT},
        {"name a number", json_reply(name_number), false, BAD_FORMAT},
        {"email null", json_reply(email_null), false, BAD_FORMAT},
        {"an array", json_reply(Json::array({full_profile()})), false, BAD_FORMAT},
        {"not JSON", Reply{200, "<html>", "text/html", {}, {}, 0, {}}, false, BAD_FORMAT},
    };
    for (const auto& c : cases) {
        server.script("/get-profile", {c.reply});
        auto a = call("api_get_profile", {{"email", "a@b.c"}});
        EXPECT_EQ(a.ok, c.ok) << c.what << ": " << a.text;
        // A success is compared as raw JSON, which also checks key order. A failure goes through
        // error(), which first unwraps the JSON string.
        EXPECT_EQ(c.ok ? a.text : a.error(), c.text) << c.what;
    }
}

TEST_F(CompanionServer, StatusFailuresNameOnlyTheCodeAndRedirectsAreNotFollowed) {
    // The replies are used in order: the first save gets the 404 and the second gets the redirect.
    // The redirect's target is scripted to succeed, so a client that followed it would return ok
    // and not the refusal.
    server.script("/save-profile", {Reply{404, R"({"detail":"secret-body"})", "application/json", {}, {}, 0, {}},
                                    AiProviderServer::redirect(302, server.base_url() + "/elsewhere")});
    server.script("/elsewhere", {json_reply(Json::object())});
    auto not_found = call("api_save_profile", {{"id", "u1"}, {"email", "a@b.c"}});
    EXPECT_EQ(not_found.error(), "Server returned HTTP 404; response content omitted for privacy.");
    auto moved = call("api_save_profile", {{"id", "u1"}, {"email", "a@b.c"}});
    EXPECT_EQ(moved.error(), REDIRECTED);
    EXPECT_TRUE(server.requests_to("/elsewhere").empty());

    // An answer that grows past 1 MiB is a failed read.
    server.script("/save-profile", {json_reply(Json(std::string(1024 * 1024, 'x')))});
    // The reply is a JSON string of 1,048,576 letters plus two quotes, so it passes 1 MiB by two
    // bytes.
    EXPECT_EQ(call("api_save_profile", {{"id", "u1"}, {"email", "a@b.c"}}).error(), "Failed to read server response.");
}

TEST_F(CompanionServer, SaveAndUpdateAnswerAnyJsonValue) {
    // An object, an array, a number and a string all pass through unchanged, since save and update
    // do not expect a particular shape.
    for (const Json& answer : {Json({{"ok", true}}), Json::array({1, "a"}), Json(42), Json("done")}) {
        server.script("/save-profile", {json_reply(answer)});
        auto a = call("api_save_profile", {{"id", "u1"}, {"email", "a@b.c"}, {"authToken", nullptr}});
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.json(), answer);
    }
    server.script("/update-profile", {json_reply(Json({{"updated", 1}}))});
    auto u = call("api_update_profile", {{"email", "a@b.c"}, {"company", "Acme"}, {"position", "CTO"}});
    ASSERT_TRUE(u.ok) << u.text;
    EXPECT_EQ(u.text, R"({"updated":1})");

    auto saves = server.requests_to("/save-profile");
    ASSERT_FALSE(saves.empty());
    EXPECT_EQ(saves[0].body, R"({"id":"u1","email":"a@b.c"})");
    // A null token sends no Authorization header at all.
    EXPECT_FALSE(saves[0].header("Authorization"));
    auto updates = server.requests_to("/update-profile");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].body, R"({"email":"a@b.c","company":"Acme","position":"CTO"})");
}

TEST_F(CompanionServer, AnEmptyTokenStillSendsTheBearerHeader) {
    server.script("/save-profile", {json_reply(Json::object())});
    ASSERT_TRUE(call("api_save_profile", {{"id", "u1"}, {"email", "a@b.c"}, {"authToken", ""}}).ok);
    auto sent = server.requests_to("/save-profile");
    ASSERT_EQ(sent.size(), 1u);
    auto auth = sent[0].header("Authorization");
    // The optional is read on the next check, so the test must stop here if the header is missing.
    // An empty token is a token, unlike null.
    ASSERT_TRUE(auth);
    // The server's parser drops the trailing blank of "Bearer ".
    EXPECT_TRUE(*auth == "Bearer " || *auth == "Bearer") << *auth;
}

TEST_F(CompanionServer, MethodsAreTakenInAnyCaseAndOthersSendNothing) {
    server.script("/thing", {json_reply(Json({{"v", 1}}))});
    // Calls the client function directly, because the method is an argument there. The one
    // scripted reply answers all four requests.
    for (const char* method : {"get", "Post", "PUT", "delete"}) {
        auto a = qv::api::make_api_request("/thing", method, std::nullopt, std::nullopt);
        ASSERT_TRUE(a) << method << ": " << a.error();
        EXPECT_EQ(*a, Json({{"v", 1}}));
    }
    auto sent = server.requests_to("/thing");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[2].method, "PUT");
    EXPECT_EQ(sent[3].method, "DELETE");

    auto patch = qv::api::make_api_request("/thing", "patch", std::string("{}"), std::string("t"));
    ASSERT_FALSE(patch);
    // The message repeats the method as the caller wrote it, not in upper case.
    EXPECT_EQ(patch.error(), "Unsupported HTTP method: patch");
    // Still the four requests from the loop, so the method was refused before anything was sent,
    // even with a body and token supplied.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(CompanionServer, ReachabilityChecksReportAnyAnswer) {
    auto test = call("test_backend_connection", {{"authToken", "tok"}});
    ASSERT_TRUE(test.ok) << test.text;
    // No script exists for the path yet, so the fake answers 404. That still counts as success,
    // because any HTTP answer proves the server is reachable.
    EXPECT_EQ(test.json(), "Backend is reachable. Status: 404 Not Found");
    server.script("/docs", {Reply{200, "<html>docs</html>", "text/html", {}, {}, 0, {}}});
    auto debug = call("debug_backend_connection", Json::object());
    ASSERT_TRUE(debug.ok) << debug.text;
    EXPECT_EQ(debug.json(), "Backend connection successful! Status: 200 OK, URL: http://127.0.0.1:5167");

    auto sent = server.requests_to("/docs");
    // Both checks ask for the same path. The first passed a token and sends it; the second had
    // none, so its header must be absent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    EXPECT_FALSE(sent[1].header("Authorization"));
}

}  // namespace
