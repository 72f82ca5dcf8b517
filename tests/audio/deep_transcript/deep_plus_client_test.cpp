// The Duvo+ client against a fake HTTPS server: the pinned certificate (which alone decides, so a
// leaf with a wrong host name and past dates passes and another leaf of the same CA does not), the
// request's header and parts, redirects and proxies ignored, the replies' handling, and the key's
// storage in a real Secret Service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "audio/deep_plus/deep_plus.hpp"
#include "database/manager.hpp"
#include "fakes/duvo_server.hpp"
#include "platform/secret_store.hpp"
#include "support/memory_secret_store.hpp"
#include "support/secret_service.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"

namespace qv::audio::deep_plus {
namespace {

// Drives the settings commands and the client against a local fake HTTPS server and then inspects
// what that server received. The usual path is to start a FakeDuvo with one of two certificates,
// store its origin, the key and the pinned fingerprint through save_for, and call test_command,
// which works from the stored settings. The certificates are shared by the whole run, while each
// fixture test gets its own database and an in-memory secret store. The last test uses the system
// secret store instead, to follow the key through saving, masking and saving again.
const char* KEY = "k-7f3a-secret";

// Members are initialised in the order they are declared, so the CA must stay first and the pinned
// leaf must come before its fingerprint. Both leaves share the CA, so only the pin can tell them
// apart; the one with the proper host name and dates is the one to be refused.
struct Certificates {
    test::TestCa ca = test::TestCa::create();
    test::TestCa::Leaf pinned = ca.issue_leaf("DNS:wrong.invalid", /*expired=*/true);
    test::TestCa::Leaf other = ca.issue_leaf("DNS:localhost,IP:127.0.0.1", /*expired=*/false);
    std::string fingerprint = test::TestCa::sha256_fingerprint(pinned.cert);
};
const Certificates& certificates() {
    // Created on first use and kept for the process, so servers and saved settings in different
    // tests agree on the same fingerprint.
    static Certificates c;
    return c;
}

class DeepPlusClientTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so pool() can rely on the optional
    // being filled.
    void SetUp() override {
        const auto dir = test::make_temp_dir("deep-plus-client-db");
        auto manager = database::DatabaseManager::create(dir / "db.sqlite", dir / "legacy.db");
        ASSERT_TRUE(manager) << manager.error().to_string();
        manager_.emplace(std::move(*manager));
    }
    database::Pool& pool() { return manager_->pool(); }

    void save_for(const fakes::FakeDuvo& server, const std::string& key = KEY) {
        // The pinned fingerprint is stored whichever certificate the server presents; the
        // handshake test depends on this to get a mismatch.
        DeepPlusSettings s{true, server.origin(), key, certificates().fingerprint, "voxtral-small"};
        ASSERT_TRUE(save_settings_command(pool(), secrets_, s));
    }

    std::optional<database::DatabaseManager> manager_;
    test::MemorySecretStore secrets_;
};

TEST_F(DeepPlusClientTest, PinnedLeafPassesWhateverItsNameAndDates) {
    // rfind with position 0 is a starts-with check. It shows that the settings are saved with the
    // prefixed form of the fingerprint, not with bare hex digits.
    ASSERT_EQ(certificates().fingerprint.rfind("sha256 Fingerprint=", 0), 0u) << certificates().fingerprint;
    fakes::FakeDuvo server(certificates().pinned.cert, certificates().pinned.key);
    save_for(server);
    test::StderrCapture log;
    auto answer = test_command(pool(), secrets_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(std::regex_match(*answer, std::regex(R"(^Duvo\+ server reached, certificate matches, model answered in \d+\.\d s\.$)")))
        << *answer;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.path, TRANSCRIPTIONS_PATH);
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + KEY);
    std::vector<std::string> names;
    for (const auto& p : r.parts) names.push_back(p.name);
    // The order of the parts is checked too. No language part is expected here; it appears as a
    // fifth part when a language is passed to transcribe().
    EXPECT_EQ(names, (std::vector<std::string>{"file", "model", "temperature", "response_format"}));
    EXPECT_EQ(r.parts[0].filename, "window.wav");
    EXPECT_EQ(r.parts[0].content_type, "audio/wav");
    // The probe is 16000 zero samples, compared as a complete WAV file, header included.
    EXPECT_EQ(r.parts[0].content, wav_bytes(std::vector<float>(16000, 0.0f)));
    EXPECT_EQ(r.parts[1].content, "voxtral-small");
    EXPECT_EQ(r.parts[2].content, "0");
    EXPECT_EQ(r.parts[3].content, "json");
    // The key did travel in the authorization header, but it must not show up in the log.
    EXPECT_EQ(log.text().find(KEY), std::string::npos);
}

TEST_F(DeepPlusClientTest, AnotherLeafOfTheSameCaFailsTheHandshake) {
    fakes::FakeDuvo server(certificates().other.cert, certificates().other.key);
    save_for(server);
    test::StderrCapture log;
    auto answer = test_command(pool(), secrets_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), REQUEST_FAILED);
    // The user gets the general message; the mismatch as the cause is found only in the log.
    EXPECT_TRUE(log.wait_for(PIN_MISMATCH)) << log.text();
    // No recorded request means the connection ended in the handshake, before the key or any audio
    // was sent.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.text().find(KEY), std::string::npos);
}

TEST_F(DeepPlusClientTest, RedirectsComeBackAsTheirStatus) {
    fakes::FakeDuvo target(certificates().pinned.cert, certificates().pinned.key);
    fakes::FakeDuvo server(certificates().pinned.cert, certificates().pinned.key);
    // The target presents the pinned certificate as well, so a followed redirect would get through
    // and be recorded. The empty list at the end of the test therefore proves that the client
    // stayed with the first server.
    server.script({{302, "{}", {{"Location", target.origin() + TRANSCRIPTIONS_PATH}}}});
    save_for(server);
    EXPECT_EQ(test_command(pool(), secrets_).error(), "Duvo+ server returned 302 Found");
    // The error body looks like a valid transcript on purpose: the status decides first, and the
    // exact comparison shows that no body text slips into the message.
    server.script({{401, R"({"text":"secret body"})", {}}});
    EXPECT_EQ(test_command(pool(), secrets_).error(), "Duvo+ server returned 401 Unauthorized");
    EXPECT_TRUE(target.requests().empty());
}

TEST_F(DeepPlusClientTest, EnvironmentProxiesAreIgnored) {
    fakes::FakeDuvo server(certificates().pinned.cert, certificates().pinned.key);
    save_for(server);
    // A proxy that accepts nothing: a request sent through it would fail.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
    auto answer = test_command(pool(), secrets_);
    // Cleared before the assertion, because a failed ASSERT leaves the test at once and the
    // variables would stay set for later tests in this process.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DeepPlusClientTest, RepliesAreReadAsTranscripts) {
    fakes::FakeDuvo server(certificates().pinned.cert, certificates().pinned.key);
    save_for(server);
    auto settings = DeepPlusSettings::load(pool(), secrets_);
    auto client = DeepPlusClient::create(*settings);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->endpoint(), server.origin());
    struct Case {
        const char* body;
        const char* text_or_error;
    };
    // The text is trimmed, and an empty string is a valid result, distinct from a missing one. A
    // missing field, a number, an array at the top level and a body that is not JSON all give the
    // same error.
    const std::vector<Case> cases = {
        {R"({"text":"  word  ","language":"en","duration":1.0})", "word"},
        {R"({"text":""})", ""},
        {R"({"language":"en"})", INVALID_RESPONSE},
        {R"({"text":5})", INVALID_RESPONSE},
        {R"(["text"])", INVALID_RESPONSE},
        {"not json", INVALID_RESPONSE},
    };
    for (const auto& c : cases) {
        server.script({{200, c.body, {}}});
        auto text = (*client)->transcribe({0.1f, -0.1f}, "fr");
        EXPECT_EQ(text ? *text : text.error().message, c.text_or_error) << c.body;
    }
    const auto last = server.requests().back();
    // Four parts as in the connection test, plus the language given to transcribe().
    ASSERT_EQ(last.parts.size(), 5u);
    EXPECT_EQ(last.parts[4].name, "language");
    EXPECT_EQ(last.parts[4].content, "fr");
}

TEST_F(DeepPlusClientTest, TestNeedsEveryField) {
    // Nothing has been saved yet, so the command must stop before it tries to build a client.
    EXPECT_EQ(test_command(pool(), secrets_).error(), FILL_IN_FIRST);
    // Not enabled, but complete: the test still runs and reports the client's refusal.
    DeepPlusSettings s{false, "https://h/v1", "k", certificates().fingerprint, "m"};
    // Saving accepts the endpoint although its path "/v1" makes it more than an origin; the
    // refusal comes only when the test command uses it.
    ASSERT_TRUE(save_settings_command(pool(), secrets_, s));
    EXPECT_EQ(test_command(pool(), secrets_).error(), NOT_AN_ORIGIN);
}

TEST(DeepPlusSecretService, KeepsTheKeyInTheSessionKeyring) {
    test::PrivateSecretService service;
    ASSERT_TRUE(service.ready()) << service.error();
    const auto dir = test::make_temp_dir("deep-plus-secret-db");
    auto manager = database::DatabaseManager::create(dir / "db.sqlite", dir / "legacy.db");
    ASSERT_TRUE(manager);
    // Made once the private service is ready, since the search below expects the key to arrive
    // there.
    auto secrets = platform::make_system_secret_store();
    auto settings = *json::read_as<DeepPlusSettings>(Json::parse(
        R"({"enabled":true,"endpoint":" https://HOST:8443/ ","api_key":"k","tls_fingerprint":")" +
        certificates().fingerprint + R"(","model":" voxtral-small "})"));
    ASSERT_TRUE(save_settings_command(manager->pool(), *secrets, settings));
    const auto found = service.search({"slot", KEY_SLOT});
    EXPECT_NE(std::find(found.begin(), found.end(), "secret = k"), found.end()) << ::testing::PrintToString(found);
    auto shown = get_settings_command(manager->pool(), *secrets);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["api_key"], KEY_MASK);
    EXPECT_EQ((*shown)["endpoint"], "https://HOST:8443");
    // A SHA-256 digest has 32 bytes, so 64 characters means plain hex digits, without the prefix
    // or any colons.
    EXPECT_EQ((*shown)["tls_fingerprint"].get<std::string>().size(), 64u);
    // This is what a settings form does when the user changes nothing: it sends the mask back as
    // the key. Saving must take the mask as "keep the stored key", or the real key would be
    // overwritten by it; the next line still reads "k".
    ASSERT_TRUE(save_settings_command(manager->pool(), *secrets, *json::read_as<DeepPlusSettings>(*shown)));
    EXPECT_EQ(DeepPlusSettings::load(manager->pool(), *secrets)->api_key, "k");
}

}  // namespace
}  // namespace qv::audio::deep_plus
