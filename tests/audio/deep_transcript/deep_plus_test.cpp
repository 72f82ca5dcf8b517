// Duvo+ without a network: the origin rule, fingerprints, validation, the WAV and the request body,
// the records' JSON, and the settings' storage over a migrated database and an in-memory secret store.
#include "audio/deep_plus/deep_plus.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "audio/deep_transcript/deep_transcript.hpp"
#include "database/manager.hpp"
#include "support/memory_secret_store.hpp"
#include "support/test_env.hpp"

namespace qv::audio::deep_plus {
namespace {

// The same 32 bytes twice: PAIRS as upper-case pairs between colons, DIGITS as 64 plain lower-case
// digits. Normalising the first must give the second, so a change to one needs the same change in
// the other.
const std::string PAIRS =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const std::string DIGITS = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// A row holds either the origin expected after parsing or the error constant expected instead, so
// one table covers both outcomes.
TEST(EndpointUrl, AcceptsOnlyABareHttpsOrigin) {
    struct Case {
        const char* endpoint;
        const char* origin_or_error;
    };
    // The accepted rows show what is normalised: outer spaces go, the host is lower-cased, the
    // default port 443 is dropped and a non-ASCII host becomes punycode. Of the refused rows,
    // "host:8443" still parses as a URL, with "host" as its scheme, so it is not an origin, while
    // plain "host" has no scheme and does not parse.
    const std::vector<Case> cases = {
        {"https://host:8443/", "https://host:8443"},
        {" https://HOST:8443 ", "https://host:8443"},
        {"https://host:443", "https://host"},
        {"https://b\u00fccher.example", "https://xn--bcher-kva.example"},
        {"http://host:8443", NOT_AN_ORIGIN},
        {"https://h/v1", NOT_AN_ORIGIN},
        {"https://user@host", NOT_AN_ORIGIN},
        {"https://user:pw@host", NOT_AN_ORIGIN},
        {"https://host?", NOT_AN_ORIGIN},
        {"https://host#", NOT_AN_ORIGIN},
        {"host:8443", NOT_AN_ORIGIN},
        {"host", INVALID_ORIGIN},
        {"https://", INVALID_ORIGIN},
        {"", INVALID_ORIGIN},
    };
    for (const auto& c : cases) {
        auto url = endpoint_url(c.endpoint);
        // Picks the origin on success and the error otherwise, so a wrongly accepted endpoint
        // shows up as a mismatch too.
        EXPECT_EQ(url ? origin_of(*url) : url.error(), c.origin_or_error) << c.endpoint;
    }
}

TEST(NormalizeFingerprint, KeepsTheDigitsOfTheFormsToolsPrint) {
    // Breaks the digits after the 20th and the 50th, with LF and then CRLF plus a tab, as a
    // wrapped paste would.
    const std::string split = DIGITS.substr(0, 20) + "\n" + DIGITS.substr(20, 30) + "\r\n\t" + DIGITS.substr(50);
    for (const std::string& text : {"sha256 Fingerprint=" + PAIRS, "SHA256 Fingerprint=" + PAIRS, DIGITS, split,
                                    "  " + PAIRS + "  "})
        EXPECT_EQ(normalize_fingerprint(text), DIGITS) << text;
    // The prefix is recognised in two spellings only. In this third one its letters stay in the
    // text, and as they are not hex digits the whole result is empty.
    EXPECT_EQ(normalize_fingerprint("Sha256 Fingerprint=" + PAIRS), "");
    EXPECT_EQ(normalize_fingerprint(DIGITS + "g"), "");
    // Normalising does not check the length: two pairs give "abcd". A short fingerprint is refused
    // later, by validate.
    EXPECT_EQ(normalize_fingerprint("AB:CD"), "abcd");
}

// The endpoint is checked before the key: the first row below breaks both rules and gets the
// endpoint's error.
TEST(Validate, FirstBrokenRuleWins) {
    const DeepPlusSettings good{true, "https://host:8443", "k", PAIRS, "voxtral-small"};
    EXPECT_TRUE(DeepPlusSettings::validate(good));
    EXPECT_TRUE(good.is_ready());
    struct Case {
        DeepPlusSettings settings;
        const char* error;
    };
    // Each case starts from a fresh copy of the valid record, so only the changed fields can cause
    // its error.
    auto with = [&](auto change) {
        DeepPlusSettings s = good;
        change(s);
        return s;
    };
    // A key or model of blanks counts as missing, and a key with a newline is refused with the
    // same error. PAIRS.substr(3) drops the first pair, which leaves 31 pairs or 62 digits,
    // well-formed but too short.
    const std::vector<Case> cases = {
        {with([](auto& s) { s.endpoint = "http://host"; s.api_key = ""; }), NOT_AN_ORIGIN},
        {with([](auto& s) { s.api_key = "  "; }), NEEDS_KEY_AND_MODEL},
        {with([](auto& s) { s.api_key = "k\n"; }), NEEDS_KEY_AND_MODEL},
        {with([](auto& s) { s.model = " "; }), NEEDS_KEY_AND_MODEL},
        {with([](auto& s) { s.tls_fingerprint = PAIRS.substr(3); }), NEEDS_FINGERPRINT},
    };
    for (const auto& c : cases) {
        auto v = DeepPlusSettings::validate(c.settings);
        // Must stop the test here, because error() is meaningful only when validation failed.
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), c.error);
        EXPECT_FALSE(c.settings.is_ready());
    }
    // Validity alone is not enough: this record differs from the ready one in the enabled flag
    // only.
    EXPECT_FALSE(with([](auto& s) { s.enabled = false; }).is_ready());
}

// Copies the bytes because the offset need not be aligned for the type. The value is read in the
// host's byte order, so these checks expect a little-endian machine, as WAV fields are
// little-endian.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::int16_t i16_at(const std::string& b, std::size_t at) {
    std::int16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

TEST(WavBytes, WritesCanonicalSixteenBitMono) {
    // No samples still give a complete 44-byte header. The RIFF size leaves out its own first 8
    // bytes, hence 36.
    const std::string empty = wav_bytes({});
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(empty, 24), 16000u);
    // Bytes per second: 16000 samples of 2 bytes in one channel make 32000.
    EXPECT_EQ(u32_at(empty, 28), 32000u);
    EXPECT_EQ(empty.substr(36, 4), "data");
    EXPECT_EQ(u32_at(empty, 40), 0u);

    const std::string wav = wav_bytes({1.5f, -1.5f, 0.5f, -0.5f, std::nanf(""), 0.0f});
    ASSERT_EQ(wav.size(), 44u + 12u);
    EXPECT_EQ(u32_at(wav, 4), 36u + 12u);
    // Samples are clamped to the range -1 to 1, scaled by 32767 and cut toward zero: 0.5 gives
    // 16383.5 and so 16383. The negative end is therefore -32767, not -32768, and a NaN becomes
    // silence.
    const std::vector<std::int16_t> expected = {32767, -32767, 16383, -16383, 0, 0};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(i16_at(wav, 44 + 2 * i), expected[i]) << i;
}

TEST(TranscriptionRequestBody, SendsLanguageUnlessAuto) {
    // Lists the part names in body order. The key includes "form-data; " so that the filename
    // attribute, which also ends in name=", is not taken for a part.
    auto names = [](const MultipartBody& m) {
        std::vector<std::string> out;
        const std::string key = "form-data; name=\"";
        for (auto at = m.body.find(key); at != std::string::npos; at = m.body.find(key, at + 1)) {
            const auto end = m.body.find('"', at + key.size());
            out.push_back(m.body.substr(at + key.size(), end - at - key.size()));
        }
        return out;
    };
    const auto with_auto = transcription_request_body("WAV", "m", "auto");
    EXPECT_EQ(names(with_auto), (std::vector<std::string>{"file", "model", "temperature", "response_format"}));
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(with_auto.content_type.rfind("multipart/form-data; boundary=", 0), 0u);
    // The audio bytes go in unchanged between the blank line that ends the part's headers and the
    // line break before the next boundary.
    EXPECT_NE(with_auto.body.find("filename=\"window.wav\"\r\nContent-Type: audio/wav\r\n\r\nWAV\r\n"),
              std::string::npos);
    // Only the word "auto" leaves the language out. An empty language is sent as a part with empty
    // content, which the last check finds as three line breaks in a row.
    const auto empty = transcription_request_body("WAV", "m", "");
    EXPECT_EQ(names(empty),
              (std::vector<std::string>{"file", "model", "temperature", "response_format", "language"}));
    EXPECT_NE(empty.body.find("name=\"language\"\r\n\r\n\r\n"), std::string::npos);
}

TEST(Records, ReadFromJson) {
    // The unknown field "x" is ignored on reading and so is missing when the record is written
    // back, with its fields in declared order.
    auto settings = json::read_as<DeepPlusSettings>(
        Json::parse(R"({"enabled":true,"endpoint":"e","api_key":"k","tls_fingerprint":"f","model":"m","x":1})"));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(to_json(*settings).dump(),
              R"({"enabled":true,"endpoint":"e","api_key":"k","tls_fingerprint":"f","model":"m"})");
    // Three fields are missing here; the error names the first of them.
    EXPECT_EQ(json::read_as<DeepPlusSettings>(Json::parse(R"({"enabled":true,"endpoint":"e"})")).error(),
              "missing field `api_key`");
    // A number is not taken for a boolean, even 1.
    EXPECT_FALSE(json::read_as<DeepPlusSettings>(
        Json::parse(R"({"enabled":1,"endpoint":"e","api_key":"k","tls_fingerprint":"f","model":"m"})")));

    using deep_transcript::DeepTier;
    // A tier is read from its lower-case name or from an object with that name as its single key
    // and null as its value.
    EXPECT_EQ(*json::read_as<DeepTier>(Json("plus")), DeepTier::Plus);
    EXPECT_EQ(*json::read_as<DeepTier>(Json::parse(R"({"deep":null})")), DeepTier::Deep);
    // Refused in turn: wrong case, two keys, a number, a bare null and an unknown name.
    for (const char* bad : {R"("Plus")", R"({"deep":null,"plus":null})", "3", "null", R"({"other":null})"})
        EXPECT_FALSE(json::read_as<DeepTier>(Json::parse(bad))) << bad;
}

class SettingsStorage : public ::testing::Test {
protected:
    // A new directory for each test gives it an empty database of its own, so no row carries over.
    void SetUp() override {
        const auto dir = test::make_temp_dir("deep-plus-db");
        auto manager = database::DatabaseManager::create(dir / "db.sqlite", dir / "legacy.db");
        ASSERT_TRUE(manager) << manager.error().to_string();
        manager_.emplace(std::move(*manager));
    }
    database::Pool& pool() { return manager_->pool(); }
    // Reads the stored row directly, past load, so that a test sees what was written rather than
    // what loading makes of it. The name is pasted into the SQL, so pass column names only.
    std::string column(const char* name) {
        auto conn = pool().acquire();
        auto st = conn->get().prepare(std::string("SELECT ") + name + " FROM deep_plus_settings WHERE id = '1'");
        EXPECT_TRUE(*st->step());
        return st->row().text(0);
    }
    void exec(const std::string& sql) {
        auto conn = pool().acquire();
        ASSERT_TRUE(conn->get().execute_script(sql)) << sql;
    }

    // Optional because the manager can only be created in SetUp, where a failure can be reported.
    std::optional<database::DatabaseManager> manager_;
    test::MemorySecretStore secrets_;
};

TEST_F(SettingsStorage, SavesTheKeyApartAndMasksIt) {
    // The migrated database already holds the settings row, so a first load succeeds with the
    // defaults.
    auto initial = DeepPlusSettings::load(pool(), secrets_);
    ASSERT_TRUE(initial) << initial.error();
    EXPECT_FALSE(initial->enabled);
    EXPECT_EQ(initial->model, "voxtral-small");
    EXPECT_EQ((*get_settings_command(pool(), secrets_))["api_key"], "");
    EXPECT_FALSE(*ready_command(pool(), secrets_));

    // The raw string is closed and reopened around PAIRS to splice it into the JSON.
    auto settings = *json::read_as<DeepPlusSettings>(Json::parse(
        R"({"enabled":true,"endpoint":" https://HOST:8443/ ","api_key":" k ","tls_fingerprint":"sha256 Fingerprint=)" +
        PAIRS + R"(","model":" voxtral-small "})"));
    ASSERT_TRUE(save_settings_command(pool(), secrets_, settings));
    // Saving trims the endpoint and drops its final slash but keeps the host's case. Lower-casing
    // happens only when the origin is worked out.
    EXPECT_EQ(column("endpoint"), "https://HOST:8443");
    EXPECT_EQ(column("tls_fingerprint"), DIGITS);
    EXPECT_EQ(column("api_key"), "");
    EXPECT_EQ(column("model"), "voxtral-small");
    EXPECT_EQ(secrets_.items[KEY_SLOT], "k");
    EXPECT_TRUE(*ready_command(pool(), secrets_));

    auto shown = *get_settings_command(pool(), secrets_);
    EXPECT_EQ(shown["api_key"], KEY_MASK);
    // Sends the masked record back as a settings form would: the mask must be understood as "keep
    // the key", not stored as one.
    auto again = *json::read_as<DeepPlusSettings>(shown);
    again.model = "other";
    ASSERT_TRUE(save_settings_command(pool(), secrets_, again));
    EXPECT_EQ(secrets_.items[KEY_SLOT], "k");
    EXPECT_EQ(DeepPlusSettings::load(pool(), secrets_)->api_key, "k");
    EXPECT_EQ(column("model"), "other");

    auto bad = settings;
    bad.endpoint = "https://h/v1";
    // A refused save leaves the row as the previous save wrote it.
    EXPECT_EQ(save_settings_command(pool(), secrets_, bad).error(), NOT_AN_ORIGIN);
    EXPECT_EQ(column("model"), "other");
    // Disabled records are stored unchecked, and are never ready.
    bad.enabled = false;
    // Text that is not a fingerprint normalises to nothing, so an empty column is stored.
    bad.tls_fingerprint = "not hex";
    ASSERT_TRUE(save_settings_command(pool(), secrets_, bad));
    EXPECT_EQ(column("endpoint"), "https://h/v1");
    EXPECT_EQ(column("tls_fingerprint"), "");
    EXPECT_FALSE(*ready_command(pool(), secrets_));
}

// The mask keeps the stored key while the server keeps its origin; another server needs its key.
TEST_F(SettingsStorage, TheMaskKeepsTheKeyOnlyForItsServer) {
    DeepPlusSettings settings{true, "https://host:8443", "k", DIGITS, "m"};
    ASSERT_TRUE(save_settings_command(pool(), secrets_, settings));
    settings.api_key = KEY_MASK;
    // Another spelling of the same origin: case and the final slash do not count when servers are
    // compared.
    settings.endpoint = "https://HOST:8443/";
    ASSERT_TRUE(save_settings_command(pool(), secrets_, settings));
    EXPECT_EQ(secrets_.items[KEY_SLOT], "k");
    // A different host, the default port 443 instead of 8443, and another port: a change in either
    // part makes it another server.
    for (const char* elsewhere : {"https://other:8443", "https://host", "https://host:9443"}) {
        settings.endpoint = elsewhere;
        EXPECT_EQ(save_settings_command(pool(), secrets_, settings).error(), KEY_FOR_OTHER_SERVER)
            << elsewhere;
        settings.enabled = false;  // stored unchecked, but not with the key
        EXPECT_EQ(save_settings_command(pool(), secrets_, settings).error(), KEY_FOR_OTHER_SERVER)
            << elsewhere;
        settings.enabled = true;
    }
    // The spelling from the last accepted save; the six refused ones wrote nothing.
    EXPECT_EQ(column("endpoint"), "https://HOST:8443");
    EXPECT_EQ(secrets_.items[KEY_SLOT], "k");
    // Its own key goes with another server; a disabled record without a server keeps the key.
    settings.endpoint = "https://other:8443";
    settings.api_key = "k2";
    ASSERT_TRUE(save_settings_command(pool(), secrets_, settings));
    EXPECT_EQ(secrets_.items[KEY_SLOT], "k2");
    settings = {false, "", KEY_MASK, "", "m"};
    ASSERT_TRUE(save_settings_command(pool(), secrets_, settings));
    EXPECT_EQ(secrets_.items[KEY_SLOT], "k2");
    // The previous save emptied the stored endpoint, so there is no server left to match. Even the
    // one "k2" was entered for needs the key again.
    settings = {true, "https://other:8443", KEY_MASK, DIGITS, "m"};
    EXPECT_EQ(save_settings_command(pool(), secrets_, settings).error(), KEY_FOR_OTHER_SERVER);
}

TEST_F(SettingsStorage, FailedSavesChangeNeitherRowNorItem) {
    const DeepPlusSettings settings{false, "https://host", "new", DIGITS, "m"};
    // Put in directly, without a save, so that there is an earlier item to lose.
    secrets_.items[KEY_SLOT] = "old";
    secrets_.available = false;
    EXPECT_EQ(save_settings_command(pool(), secrets_, settings).error(), "Secret service unavailable: not running");
    secrets_.available = true;
    EXPECT_EQ(column("endpoint"), "");

    // A row write that fails puts the earlier item back.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON deep_plus_settings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The trigger aborts the row's update, and its text "refused" must reach the caller in the
    // error.
    auto failed = save_settings_command(pool(), secrets_, settings);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("refused"), std::string::npos) << failed.error();
    EXPECT_EQ(secrets_.items[KEY_SLOT], "old");
    EXPECT_EQ(column("endpoint"), "");
}

TEST_F(SettingsStorage, MovesAColumnKeyIntoTheStore) {
    // Puts a key in the column, where a save never leaves one.
    exec("UPDATE deep_plus_settings SET api_key = 'legacy' WHERE id = '1';");
    secrets_.available = false;
    EXPECT_EQ(DeepPlusSettings::load(pool(), secrets_)->api_key, "legacy");  // read, not moved
    EXPECT_EQ(column("api_key"), "legacy");
    secrets_.available = true;
    // With the store back, the same load also moves the key: it writes the item and empties the
    // column.
    EXPECT_EQ(DeepPlusSettings::load(pool(), secrets_)->api_key, "legacy");
    EXPECT_EQ(secrets_.items[KEY_SLOT], "legacy");
    EXPECT_EQ(column("api_key"), "");
    // The column is empty by now, so this key can only come from the store.
    EXPECT_EQ(DeepPlusSettings::load(pool(), secrets_)->api_key, "legacy");
}

}  // namespace
}  // namespace qv::audio::deep_plus
