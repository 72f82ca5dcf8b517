#include "audio/recording/preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "audio/recording/recordings_folder.hpp"
#include "platform/paths.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;
using qv::Json;

namespace {

// Holds the state a save can reach: the store file, the live backend id and the list of picked
// folders. The backend's two functions capture this and work on the live member, so a test can
// both observe a change and make one behind the store's back.
struct PreferencesFixture : ::testing::Test {
    FolderStoreFiles stores;
    std::string live = "coreaudio";
    CaptureBackendAccess backend{[this] { return live; },
                                 [this](std::string_view id) { live = std::string(id); }};
    fs::path store_file = *qv::platform::app_data_dir() / "recording_preferences.json";
    std::vector<fs::path> picked;  // the folders the folder dialog answered with

    // Parse errors and refusals come back through the same error string, so a test need not know
    // which stage rejected the input.
    qv::expected<Json, std::string> set(const std::string& args_text) {
        auto args = qv::json::parse_strict(args_text);  // the dispatcher's reader
        if (!args) return qv::unexpected(args.error());
        // A folder counts as picked only if its path equals an entry in the list; a subfolder of a
        // picked folder does not.
        return set_recording_preferences(*args, stores, backend, [this](const fs::path& folder) {
            return std::find(picked.begin(), picked.end(), folder) != picked.end();
        });
    }
};

}  // namespace

TEST_F(PreferencesFixture, FreshHomeAnswersTheDefaultsWithoutCreatingTheStore) {
    Json got = get_recording_preferences(stores, backend);
    const std::string folder = (*qv::platform::videos_dir() / "quorvantelix-v2-recordings").string();
    // The expected text is compact and in a fixed field order, unlike the store file, which is
    // indented with sorted keys.
    EXPECT_EQ(qv::json::dump(got),
              R"({"save_folder":")" + folder +
                  R"(","auto_save":true,"file_format":"mp4","preferred_mic_device":null,)"
                  R"("preferred_system_device":null,"system_audio_backend":"coreaudio"})");
    EXPECT_FALSE(fs::exists(store_file));
}

TEST_F(PreferencesFixture, SavingStoresSortedKeysAppliesTheBackendAndCreatesTheFolder) {
    // Fixes the mask so the mode checks at the end do not depend on the environment.
    const mode_t mask = ::umask(022);
    fs::path folder = qv::test::test_home() / "Recordings here";
    picked.push_back(folder);
    // The second raw string needs its own delimiter because the device name contains a parenthesis
    // followed by a quote, which would end a plain one.
    auto saved =
        set(R"({"preferences": {"save_folder": ")" + folder.string() +
            R"j(", "auto_save": false, "file_format": "mp4", "preferred_mic_device": "USB Mic (input)",
                         "system_audio_backend": "ScreenCaptureKit", "extra": 1}})j");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(saved->is_null());
    // The id reaches the backend in lower case, while the store below keeps the spelling that was
    // sent.
    EXPECT_EQ(live, "screencapturekit");
    EXPECT_TRUE(fs::is_directory(folder));
    // The unknown "extra" key is dropped, and the device that was left out is written as null.
    EXPECT_EQ(qv::test::read_file(store_file),
              "{\n  \"preferences\": {\n    \"auto_save\": false,\n"
              "    \"file_format\": \"mp4\",\n"
              "    \"preferred_mic_device\": \"USB Mic (input)\",\n"
              "    \"preferred_system_device\": null,\n"
              "    \"save_folder\": \"" +
                  folder.string() +
                  "\",\n"
                  "    \"system_audio_backend\": \"ScreenCaptureKit\"\n  }\n}");

    // Loading reports the live backend, not the stored text.
    live = "coreaudio";
    Json got = get_recording_preferences(stores, backend);
    EXPECT_EQ(got["system_audio_backend"], "coreaudio");
    EXPECT_EQ(got["auto_save"], false);
    EXPECT_EQ(got["preferred_mic_device"], "USB Mic (input)");

    // A backend text that is not an id is stored but changes nothing live.
    ASSERT_TRUE(
        set(R"({"preferences": [")" + folder.string() + R"(", true, "mp4", null, null, "core audio"]})"));
    // In the array form values go by position, so "core audio" is the sixth field, the backend.
    // The space keeps it from being an id, yet the save itself succeeds.
    EXPECT_EQ(live, "coreaudio");
    EXPECT_NE(qv::test::read_file(store_file).find("\"core audio\""), std::string::npos);

    // Under the common mask, the store and the recordings folder made for it are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(store_file.c_str(), &st), 0);
    // A plain file creation under mask 022 would give 0644, and a plain folder 0755, so these
    // modes must be asked for explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::umask(mask);
}

TEST_F(PreferencesFixture, BadValuesAreRefusedWithTheReadersMessage) {
    // A null error means that only the refusal is checked, not its wording. The two arrays bracket
    // the allowed length: two values are too few, seven too many.
    struct Case {
        const char* preferences;
        const char* error;
    } cases[] = {
        {R"({"save_folder": "/tmp/r", "file_format": "mp4"})", "missing field `auto_save`"},
        {R"({"save_folder": "/tmp/r", "auto_save": true, "auto_save": false, "file_format": "mp4"})",
         "duplicate field `auto_save`"},
        {R"({"save_folder": 5, "auto_save": true, "file_format": "mp4"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"save_folder": "/tmp/r", "auto_save": "yes", "file_format": "mp4"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"(["/tmp/r", true])", nullptr},
        {R"(["/tmp/r", true, "mp4", null, null, null, "seventh"])", nullptr},
        {R"("just text")", nullptr},
    };
    for (const auto& c : cases) {
        auto r = set(std::string(R"({"preferences": )") + c.preferences + "}");
        ASSERT_FALSE(r.has_value()) << c.preferences;
        if (c.error) {
            EXPECT_EQ(r.error(), c.error) << c.preferences;
        }
    }
    // Validation comes before writing, so none of the refused saves may have created the store.
    EXPECT_FALSE(fs::exists(store_file));

    // An array of three is a whole value: the optional fields become null.
    const std::string fallback = get_default_recordings_folder().string();
    // The default folder needs no pick, which is why this passes with the picked list empty.
    ASSERT_TRUE(set(R"({"preferences": [")" + fallback + R"(", true, "mp4"]})").has_value());
    EXPECT_NE(qv::test::read_file(store_file).find("\"system_audio_backend\": null"), std::string::npos);
}

TEST_F(PreferencesFixture, UnusableStoredValuesLoadAsDefaults) {
    // No save has run in this test, so the store's folder may not exist yet.
    fs::create_directories(store_file.parent_path());
    // One text is valid JSON without the required auto_save, the other is not JSON at all; both
    // must load as defaults.
    for (const char* content :
         {R"({"preferences": {"save_folder": "/x", "file_format": "mp4"}})", "{ not json"}) {
        qv::test::write_file(store_file, content);
        Json got = get_recording_preferences(stores, backend);
        EXPECT_EQ(got["auto_save"], true) << content;
        EXPECT_EQ(qv::test::read_file(store_file), content);  // never rewritten by a load
    }
}

TEST_F(PreferencesFixture, AFolderThatCannotBeCreatedFailsAfterTheValuesAreStored) {
    fs::path file = qv::test::make_temp_dir("prefs") / "a-file";
    qv::test::write_file(file, "x");
    // Both paths count as picked, so the failure below comes from creating the folder and not from
    // the pick rule.
    picked = {file, file / "sub"};
    ASSERT_TRUE(
        set(R"({"preferences": [")" + file.string() + R"(", true, "mp4"]})").has_value());  // exists: fine

    // A folder cannot be made beneath a regular file, so this save passes validation and fails at
    // its last step.
    auto r = set(R"({"preferences": [")" + (file / "sub").string() + R"(", false, "mp4"]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Failed to save recording preferences: ", 0), 0u) << r.error();
    // The first save stored true, so reading false shows that the values were written before the
    // folder was attempted.
    EXPECT_EQ(get_recording_preferences(stores, backend)["auto_save"], false);
}

// A recordings folder is the default, the one in use or one the user picked in the folder dialog,
// and never the root, a system folder or the home folder; a refusal stores nothing.
TEST_F(PreferencesFixture, OnlyTheDefaultOrAPickedSafeFolderBecomesTheRecordingsFolder) {
    const fs::path home = qv::test::test_home();
    const fs::path elsewhere = home / "Meetings";
    // These are all marked as picked, so each refusal must come from the folder rule itself.
    // "Meetings" is left out on purpose: it would be acceptable, and is refused only for want of a
    // pick.
    picked = {"/", "/etc", "/usr/local/share", home, home.parent_path(), "relative"};
    for (const fs::path& folder : {fs::path("/"), fs::path("/etc"), fs::path("/usr/local/share"), home,
                                   home.parent_path(), fs::path("relative"), elsewhere}) {
        // Dumping the path as JSON adds the quotes and escapes any character that needs it.
        auto r = set(R"({"preferences": [)" + Json(folder.string()).dump() + R"(, true, "mp4"]})");
        ASSERT_FALSE(r.has_value()) << folder;
        EXPECT_EQ(r.error().rfind("Failed to save recording preferences: ", 0), 0u) << r.error();
    }
    EXPECT_FALSE(fs::exists(store_file));
    // A refused folder must not be created on disk either.
    EXPECT_FALSE(fs::exists(elsewhere));

    picked = {elsewhere};
    ASSERT_TRUE(set(R"({"preferences": [)" + Json(elsewhere.string()).dump() + R"(, true, "mp4"]})").has_value());
    // Once in use, the folder is kept by later saves without a new pick.
    picked.clear();
    // With no picks left, this passes only because the folder matches the one already stored.
    ASSERT_TRUE(set(R"({"preferences": [)" + Json(elsewhere.string()).dump() + R"(, false, "mp4"]})").has_value());
    EXPECT_EQ(get_recording_preferences(stores, backend)["save_folder"], elsewhere.string());

    // A store file written by other hands with an unsafe folder loads as the default.
    for (const char* folder : {"/", "/etc", "relative"}) {
        // Writing the file directly bypasses the checks made on saving, so loading has to judge
        // the folder again.
        qv::test::write_file(store_file, R"({"preferences": {"save_folder": ")" + std::string(folder) +
                                             R"(", "auto_save": false, "file_format": "mp4"}})");
        Json got = get_recording_preferences(stores, backend);
        EXPECT_EQ(got["save_folder"], get_default_recordings_folder().string()) << folder;
        // The default would be true, so false shows that only the folder is replaced and the other
        // stored values are kept.
        EXPECT_EQ(got["auto_save"], false) << folder;
        // The list of recordings roots must apply the same fallback, with the default folder in
        // first place.
        EXPECT_EQ(recordings_roots(stores, backend)[0], get_default_recordings_folder()) << folder;
    }
}
