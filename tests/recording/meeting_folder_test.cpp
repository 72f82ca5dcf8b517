/*
 * Checks how a meeting's folder is named, created, described in metadata.json and kept private.
 * Names and folders are tested directly through sanitize_filename and create_meeting_folder. The
 * saver tests set a meeting name, open a channel and call start_accumulation, which creates the
 * folder, and then read back what is on disk. A fixed clock and UUID make paths and the golden
 * metadata predictable.
 */
#include "audio/recording/meeting_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <regex>

#include "audio/recording/recording_saver.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;

namespace {

const char* FIXED_UUID = "0f8e4f5c-2b1a-4c3d-9e8f-123456789abc";

// Replaces both hooks, so equal meeting names give equal folder paths on each call. Tests rely on
// that to predict a path and to provoke a collision.
MeetingClock fixed_clock() {
    using namespace std::chrono;
    // The instant carries seconds and milliseconds, 09:05:03.250, while the expected folder names
    // keep only 2025-03-07_09-05.
    return {.now = [] { return qv::timefmt::TimePoint(sys_days(2025y / 3 / 7) + 9h + 5min + 3s + 250ms); },
            .uuid = [] { return std::string(FIXED_UUID); }};
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. If the call
// fails, the test is marked failed but goes on with the zeroed struct, and the result is 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type bits but keeps setuid, setgid and sticky, so an expected 0700 also rules
    // those three out.
    return st.st_mode & 07777;
}

}  // namespace

TEST(SanitizeFilename, ReplacesReservedAndControlCharactersThenTrims) {
    // Replacement comes before trimming: the newline ending "Weekly sync\n" is already an
    // underscore when white space is cut, so it stays, while plain outer spaces vanish. Runs are
    // not merged either: the three characters between b and c in the last case give three
    // underscores. The DEL and NEL literal is split because "\x85b" would be read as one longer
    // hex escape.
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"Q3: plan/review?", "Q3_ plan_review_"},
        {"   ", ""},
        {"a\tb\nc d", "a_b_c d"},
        {"Weekly sync\n", "Weekly sync_"},
        {"  padded  ", "padded"},
        {"R\xc3\xa9union \xc2\xab\xc3\xa9t\xc3\xa9\xc2\xbb v1.2",
         "R\xc3\xa9union \xc2\xab\xc3\xa9t\xc3\xa9\xc2\xbb v1.2"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break space and ideographic space are white space
        {"a\x7f\xc2\x85"
         "b",
         "a__b"},  // DEL and NEL are control characters
        {"<a|b>*\"c\\", "_a_b___c_"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.name), c.expected) << c.name;
}

TEST(MeetingFolder, NameCarriesTheMinuteAndUuidAndTheFolderIsNew) {
    // Neither "not" nor "there" exists yet, so creating the meeting folder must also create its
    // parents.
    fs::path base = qv::test::make_temp_dir("rec") / "not" / "there";
    auto folder = create_meeting_folder(base, "Q3: plan/review?", true, fixed_clock());
    ASSERT_TRUE(folder.has_value()) << folder.error();
    // The double underscore is right: the first stands for the question mark, the second separates
    // the name from the date.
    EXPECT_EQ(folder->filename().string(), std::string("Q3_ plan_review__2025-03-07_09-05_") + FIXED_UUID);
    EXPECT_TRUE(fs::is_directory(*folder / ".checkpoints"));

    // Same name, minute and UUID, hence the same path as the first call, which must now fail.
    auto again = create_meeting_folder(base, "Q3: plan/review?", true, fixed_clock());
    EXPECT_FALSE(again.has_value());  // an existing folder is never reused

    // Three spaces sanitize to an empty name, which is accepted; the folder name then starts with
    // the separator.
    auto spaces = create_meeting_folder(base, "   ", false, fixed_clock());
    ASSERT_TRUE(spaces.has_value());
    EXPECT_EQ(spaces->filename().string(), std::string("_2025-03-07_09-05_") + FIXED_UUID);
    EXPECT_FALSE(fs::exists(*spaces / ".checkpoints"));

    // Random UUIDs: two folders of the same name in the same minute differ.
    MeetingClock random_ids{.now = fixed_clock().now, .uuid = {}};
    auto a = create_meeting_folder(base, "Standup", false, random_ids);
    auto b = create_meeting_folder(base, "Standup", false, random_ids);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // The fixed 4 and the [89ab] are the version and variant digits of a random UUID; the rest may
    // be any lowercase hex digit.
    EXPECT_TRUE(std::regex_match(
        a->filename().string(),
        std::regex("Standup_2025-03-07_09-05_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                   "[0-9a-f]{12}")));
}

TEST(MeetingFolder, FirstMetadataMatchesTheGoldenFileAndDevicesFollow) {
    // The recordings folder itself does not exist yet; starting the recording has to make it.
    fs::path root = qv::test::make_temp_dir("rec") / "recordings";
    RecordingSaver saver({.recordings_root = [root] { return root; }, .clock = fixed_clock(), .limits = {}});
    // The name has to be set before the start, because start_accumulation builds the folder name
    // from it.
    saver.set_meeting_name("Q3: plan/review?");
    auto audio = SaverAudioChannel::unbounded();
    saver.start_accumulation(true, audio);
    ASSERT_TRUE(saver.meeting_folder().has_value());
    const fs::path folder = *saver.meeting_folder();
    EXPECT_EQ(folder.parent_path(), root);
    // Compared as raw text, so key order, indentation and line ends count as well as the values.
    EXPECT_EQ(qv::test::read_file(folder / "metadata.json"),
              qv::test::read_file(qv::test::source_dir() / "tests/recording/golden/first_metadata.json"));

    // Devices arriving after the start must rewrite the metadata already on disk; an unknown
    // device is written as null.
    saver.set_device_info(std::string("USB Mic (input)"), std::nullopt);
    auto written = qv::json::parse_strict(qv::test::read_file(folder / "metadata.json"));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ((*written)["devices"]["microphone"], "USB Mic (input)");
    EXPECT_TRUE((*written)["devices"]["system_audio"].is_null());
    EXPECT_EQ((*written)["status"], "recording");
    EXPECT_FALSE(fs::exists(folder / ".metadata.json.tmp"));
    audio.close();
}

// Another user of the machine reads nothing of a meeting, whatever the user's mask; the recordings
// folder the user has keeps its mode.
TEST(MeetingFolder, IsTheOwnersAloneWhateverTheMask) {
    // Without explicit modes, new folders would come out as 0755 under the first mask and 0775
    // under the second.
    for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
        // The mask belongs to the whole process, so the old value is kept to be put back after the
        // round.
        const mode_t before = ::umask(mask);
        const fs::path home = qv::test::make_temp_dir("rec");
        const fs::path mine = home / "Videos" / "mine";
        // The mode is then set explicitly, since create_directories is subject to the mask and
        // would give 0775 under 002.
        fs::create_directories(mine);
        ::chmod(mine.c_str(), 0755);
        const fs::path fresh = home / "Documents" / "recordings";
        // Two starting points: a folder the user already has, whose 0755 must survive, and one the
        // saver has to create, which must be 0700.
        for (const auto& [root, root_mode] : {std::pair{mine, mode_t{0755}}, {fresh, mode_t{0700}}}) {
            RecordingSaver saver(
                {.recordings_root = [root] { return root; }, .clock = fixed_clock(), .limits = {}});
            saver.set_meeting_name("Standup");
            auto audio = SaverAudioChannel::unbounded();
            saver.start_accumulation(true, audio);
            ASSERT_TRUE(saver.meeting_folder().has_value());
            const fs::path folder = *saver.meeting_folder();
            EXPECT_EQ(mode_of(root), root_mode) << root << " mask " << mask;
            EXPECT_EQ(mode_of(folder), 0700u) << "mask " << mask;
            EXPECT_EQ(mode_of(folder / ".checkpoints"), 0700u) << "mask " << mask;
            EXPECT_EQ(mode_of(folder / "metadata.json"), 0600u) << "mask " << mask;
            audio.close();
        }
        // Only the recordings folder is tightened, not the parent made on the way to it, which
        // gets the mask's ordinary mode: 0755 or 0775.
        EXPECT_EQ(mode_of(home / "Documents"), 0777 & ~mask) << "the desktop's folder it had to make";
        ::umask(before);
    }
}

// Meetings recorded before: every meeting folder of the recordings folder is made private, and
// nothing else there.
TEST(MeetingFolder, MeetingsRecordedBeforeAreMadePrivate) {
    const fs::path root = qv::test::make_temp_dir("rec");
    // Has both the generated name pattern and, below, a metadata.json; "holiday" has neither and
    // must be left alone.
    const fs::path old = root / (std::string("Standup_2025-03-07_09-05_") + FIXED_UUID);
    fs::create_directories(old / ".checkpoints");
    qv::test::write_file(old / "audio.mp4", "a");
    qv::test::write_file(old / "transcripts.json", "{}");
    qv::test::write_file(old / "metadata.json", "{}");
    qv::test::write_file(root / "notes.txt", "the user's");
    fs::create_directory(root / "holiday");
    for (const auto& p : {old, old / ".checkpoints", root / "holiday"}) ::chmod(p.c_str(), 0755);
    for (const auto& p : {old / "audio.mp4", old / "transcripts.json", root / "notes.txt"})
        ::chmod(p.c_str(), 0644);

    // The result counts meeting folders, not changed paths: it is 1 although the folder, its
    // checkpoints folder and the files inside all change mode.
    EXPECT_EQ(make_recorded_meetings_private(root), 1u);
    EXPECT_EQ(mode_of(old), 0700u);
    EXPECT_EQ(mode_of(old / ".checkpoints"), 0700u);
    EXPECT_EQ(mode_of(old / "audio.mp4"), 0600u);
    EXPECT_EQ(mode_of(old / "transcripts.json"), 0600u);
    EXPECT_EQ(mode_of(root / "notes.txt"), 0644u);
    EXPECT_EQ(mode_of(root / "holiday"), 0755u);
    // A missing recordings folder counts as zero meetings, not as an error.
    EXPECT_EQ(make_recorded_meetings_private(root / "missing"), 0u);
}

TEST(MeetingFolder, WithoutAudioSavingTheAudioFileIsEmptyAndNoCheckpoints) {
    fs::path root = qv::test::make_temp_dir("rec");
    RecordingSaver saver({.recordings_root = [root] { return root; }, .clock = fixed_clock(), .limits = {}});
    saver.set_meeting_name("Notes only");
    auto audio = SaverAudioChannel::unbounded();
    saver.start_accumulation(false, audio);
    ASSERT_TRUE(saver.meeting_folder().has_value());
    EXPECT_FALSE(fs::exists(*saver.meeting_folder() / ".checkpoints"));
    auto written = qv::json::parse_strict(qv::test::read_file(*saver.meeting_folder() / "metadata.json"));
    ASSERT_TRUE(written.has_value());
    // The key is present with an empty string; a missing or null value would not compare equal.
    EXPECT_EQ((*written)["audio_file"], "");
    audio.close();
}

TEST(MeetingFolder, FinishedMetadataWritesEveryValueAndANonFiniteDurationAsNull) {
    MeetingMetadata m;
    m.meeting_id = "m-1";
    m.meeting_name = "Retro";
    m.created_at = "2025-03-07T09:05:03+00:00";
    m.completed_at = "2025-03-07T09:35:03+00:00";
    m.duration_seconds = 1800.5;
    m.devices = {std::string("USB Mic (input)"), std::string("Speakers (output)")};
    m.audio_file = "audio.mp4";
    m.sample_rate = 16000;
    m.status = "completed";
    // Pins the compact form and the field order, which is not alphabetical. The version and
    // transcript file were not set above, so they come from the struct's defaults.
    EXPECT_EQ(qv::json::dump(to_json(m)),
              R"x({"version":"1.0","meeting_id":"m-1","meeting_name":"Retro","created_at":"2025-03-07T09:05:03+00:00",)x"
              R"x("completed_at":"2025-03-07T09:35:03+00:00","duration_seconds":1800.5,)x"
              R"x("devices":{"microphone":"USB Mic (input)","system_audio":"Speakers (output)"},)x"
              R"x("audio_file":"audio.mp4","transcript_file":"transcripts.json","sample_rate":16000,)x"
              R"x("status":"completed"})x");
    // JSON has no infinity. The check is on the value itself, so the null must be set by to_json
    // and not left to the text writer.
    m.duration_seconds = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(to_json(m)["duration_seconds"].is_null());
}
