// The shell's small commands in the real program, headless, against a private PulseAudio daemon:
// the level meter on its own streams and on a running recording, the active output, the
// system-audio probe, settings panes through stub programs, file reading and transcript saving
// within meeting folders, and the meeting audio lookup with its asset URL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "app/recording_program_fixture.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "database/sqlite.hpp"
#include "support/headless_program.hpp"
#include "support/pulse_daemon.hpp"
#include "support/range_cases.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::HeadlessProgram;
using qv::test::Json;
using qv::test::PulseDaemon;

// The effect goes after the output path, where sox expects it, and -n stands in for an input file.
// A function that returns a value cannot use ASSERT, so a failed sox run is recorded and the path
// is returned all the same.
fs::path sox_file(const std::string& name, const std::vector<std::string>& effect) {
    const fs::path path = qv::test::make_temp_dir("sox") / name;
    std::vector<std::string> argv = {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path.string()};
    argv.insert(argv.end(), effect.begin(), effect.end());
    EXPECT_EQ(qv::test::run_program(argv), 0);
    return path;
}
// Three seconds of a 1 kHz sine at amplitude 0.5, and one second of silence.
fs::path sine_wav() { return sox_file("sine.wav", {"synth", "3", "sine", "1000", "vol", "0.5"}); }
// The null input has no end of its own, so trim is what limits the file to one second.
fs::path silence_wav() { return sox_file("silence.wav", {"trim", "0", "1"}); }

// Needs XDG_DATA_HOME to be set, because a path cannot be built from a null pointer. The tests use
// this folder to plant and inspect the program's own files.
fs::path data_dir() { return fs::path(std::getenv("XDG_DATA_HOME")) / "com.morvek.quorvantelix-v2"; }

// Slashes are encoded too, so the whole path becomes a single segment: "/a b.mp4" gives
// "/asset/%2Fa%20b.mp4". The loop variable is unsigned because isalnum must not get a negative
// value; each byte of a UTF-8 character is escaped by itself, so "ü" gives %C3%BC.
std::string asset_path(const fs::path& p) {
    std::string encoded = "/asset/";
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            encoded.push_back(static_cast<char>(c));
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

class ShellCommandsInProgram : public qv::test::RecordingProgramFixture {
protected:
    // The "audio-levels" entries of `device` from event position `from` to `to`.
    std::vector<Json> levels_of(const std::string& device, std::size_t from, std::size_t to) {
        std::vector<Json> out;
        const auto all = events_->events();
        // Positions count events of all names, not just level updates. `from` is included and `to`
        // is not, and a range that starts past the end gives an empty list.
        for (std::size_t i = from; i < std::min(to, all.size()); ++i) {
            if (all[i].name != "audio-levels") continue;
            for (const auto& e : all[i].payload["levels"])
                if (e["device_name"] == device) out.push_back(e);
        }
        return out;
    }
    // The median rms of the clearly active readings; the edges of a sound read partial periods.
    static std::optional<Json> plateau(std::vector<Json> readings) {
        // The 0.2 limit lies between silence and the 0.354 that the test sine reads, so pauses and
        // faint edges drop out before the median is taken.
        std::erase_if(readings, [](const Json& e) { return e["rms_level"].get<double>() <= 0.2; });
        if (readings.empty()) return std::nullopt;
        std::sort(readings.begin(), readings.end(),
                  [](const Json& a, const Json& b) { return a["rms_level"] < b["rms_level"]; });
        // The whole entry is returned, so the peak belongs to the same reading as the rms.
        // Readings of 0.25, 0.35 and 0.36 give index 3 / 2 = 1, the 0.35; with an even number it
        // is the upper of the middle two.
        return readings[readings.size() / 2];
    }
    // The number of events so far is also the index the next one will get, so two calls bracket
    // whatever arrives between them.
    std::size_t now() { return events_->events().size(); }
};

// One meter after another is started on the same program, and events are told apart by their
// position in the log. Each part therefore notes now() before it acts and reads from there.
TEST_F(ShellCommandsInProgram, OwnStreamsMeasureASineSilenceAndUnknownNames) {
    EXPECT_EQ(program_->result("is_audio_level_monitoring"), false);
    // "Nowhere" matches no device. The start still succeeds, and the name is reported with zero
    // levels instead of being refused.
    ASSERT_EQ(program_->call("start_audio_level_monitoring", {{"deviceNames", {"FakeMic", "Nowhere"}}}), "200 null");
    EXPECT_EQ(program_->result("is_audio_level_monitoring"), true);
    // Waits until the meter reports before playing, so that the start of the sine is not lost to
    // its setup.
    ASSERT_TRUE(events_->wait_for_event("audio-levels"));

    const std::size_t before_sine = now();
    ASSERT_TRUE(daemon_->play("mic_feed", sine_wav()));
    const std::size_t after_sine = now();
    auto sine = plateau(levels_of("FakeMic", before_sine, after_sine));
    ASSERT_TRUE(sine) << program_->log();
    // A sine's rms is its amplitude divided by the square root of two: 0.5 / 1.414 = 0.354. The
    // peak is the amplitude itself.
    EXPECT_NEAR((*sine)["rms_level"].get<double>(), 0.354, 0.03);
    EXPECT_NEAR((*sine)["peak_level"].get<double>(), 0.5, 0.03);
    EXPECT_EQ((*sine)["is_active"], true);
    for (const auto& e : levels_of("Nowhere", before_sine, after_sine)) {
        EXPECT_EQ(e["rms_level"], 0.0);
        EXPECT_EQ(e["is_active"], false);
    }

    const std::size_t before_silence = now();
    ASSERT_TRUE(daemon_->play("mic_feed", silence_wav()));
    // Waits for one more update after the playback, so the range read next does not end before the
    // meter has reported.
    ASSERT_TRUE(events_->wait_for_event("audio-levels", 30s, now()));
    // The first five events are skipped because they may still carry the end of the sine.
    const auto quiet = levels_of("FakeMic", before_silence + 5, now());
    ASSERT_FALSE(quiet.empty());
    for (const auto& e : quiet) {
        EXPECT_LT(e["rms_level"].get<double>(), 0.01);
        EXPECT_EQ(e["is_active"], false);
    }

    // An empty list still reports, with no entries.
    ASSERT_EQ(program_->call("start_audio_level_monitoring", {{"deviceNames", Json::array()}}), "200 null");
    const std::size_t restarted = now();
    // The + 1 passes over the first event after the restart, in case a late update of the former
    // meter lands there.
    auto empty = events_->wait_for_event("audio-levels", 30s, restarted + 1);
    ASSERT_TRUE(empty);
    // The dumped text tells an empty array from a null, which would read "null".
    EXPECT_EQ((*empty)["levels"].dump(), "[]");

    // Once the stop has answered, at most one more update of that meter comes: the next start
    // waits for it to end, so everything of the old meter precedes the new one's first update.
    ASSERT_EQ(program_->call("stop_audio_level_monitoring"), "200 null");
    // The scan below starts here. The stopped meter had an empty device list while the next one
    // reports "Marker", so an update with no entries belongs to the old meter and one with entries
    // to the new.
    const std::size_t at_stop = now();
    EXPECT_EQ(program_->result("is_audio_level_monitoring"), false);
    ASSERT_EQ(program_->call("start_audio_level_monitoring", {{"deviceNames", {"Marker"}}}), "200 null");
    std::size_t old_updates = 0;
    bool marker_seen = false;
    // Each turn waits for a further update and then scans again from at_stop, which is why
    // old_updates goes back to zero. Twenty turns bound the wait if the marker does not come.
    for (int tries = 0; tries < 20 && !marker_seen; ++tries) {
        ASSERT_TRUE(events_->wait_for_event("audio-levels", 30s, now()));
        old_updates = 0;
        const auto all = events_->events();
        for (std::size_t i = at_stop; i < all.size() && !marker_seen; ++i) {
            if (all[i].name != "audio-levels") continue;
            if (all[i].payload["levels"].empty())
                ++old_updates;
            else
                marker_seen = true;
        }
    }
    ASSERT_TRUE(marker_seen);
    // One late update is allowed because the meter may have been in the middle of a reading when
    // the stop was answered.
    EXPECT_LE(old_updates, 1u);
}

// The steps build on one running recording: metering at the start, during speech, behind the
// pause, then on the system device, and last the end of metering with the recording. The pause
// must be lifted before the desk sink is measured.
TEST_F(ShellCommandsInProgram, ARecordingMetersItsMicrophoneBehindThePauseAndItsDevicesOnItsChunks) {
    ASSERT_EQ(program_->call("start_recording_with_devices_and_meeting",
                             {{"micDeviceName", "FakeMic (input)"},
                              {"systemDeviceName", "Desk Output (output)"},
                              {"meetingName", "Levels"}},
                             300),
              "200 null")
        << program_->log();
    ASSERT_TRUE(events_->wait_for_event("recording-started")) << program_->log();
    // The start meters the microphone by itself.
    auto first = events_->wait_for_event("audio-levels");
    ASSERT_TRUE(first) << program_->log();
    // The recording has two devices, but the meter it starts covers the microphone alone. The
    // entry carries the plain name, without the "(input)" used in the start command.
    ASSERT_EQ((*first)["levels"].size(), 1u);
    EXPECT_EQ((*first)["levels"][0]["device_name"], "FakeMic");

    std::size_t from = now();
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    auto speaking = levels_of("FakeMic", from, now());
    // One reading above zero is enough, as speech has gaps that may read as silence.
    EXPECT_TRUE(std::any_of(speaking.begin(), speaking.end(),
                            [](const Json& e) { return e["rms_level"].get<double>() > 0; }))
        << program_->log();

    ASSERT_EQ(program_->call("pause_recording"), "200 null");
    ASSERT_TRUE(events_->wait_for_event("recording-paused"));
    from = now();
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    // Two events are skipped because they may hold sound from before the pause. Speech is playing
    // during the rest, so an rms of exactly zero comes from the pause and not from a quiet input.
    const auto paused = levels_of("FakeMic", from + 2, now());
    // The meter has to keep reporting while paused. Without this check the loop below would pass
    // on an empty list.
    ASSERT_FALSE(paused.empty());
    for (const auto& e : paused) EXPECT_EQ(e["rms_level"], 0.0);
    ASSERT_EQ(program_->call("resume_recording"), "200 null");
    ASSERT_TRUE(events_->wait_for_event("recording-resumed"));

    // The system device is read from the recording's own chunks (the tap), not from a stream of
    // the meter's: the sine played into the desk sink reads at its level.
    ASSERT_EQ(program_->call("start_audio_level_monitoring", {{"deviceNames", {"Desk Output"}}}), "200 null");
    from = now();
    // This goes into the output sink and not the microphone feed, so a meter still reading the
    // microphone would show no plateau.
    ASSERT_TRUE(daemon_->play("desk", sine_wav()));
    auto desk = plateau(levels_of("Desk Output", from, now()));
    ASSERT_TRUE(desk) << program_->log();
    EXPECT_NEAR((*desk)["rms_level"].get<double>(), 0.354, 0.03);
    // The meter is left running on purpose here, since stopping the recording has to end it as
    // well.
    ASSERT_EQ(program_->call("stop_recording", Json{{"args", {{"save_path", ""}}}}, 300), "200 null");
    ASSERT_TRUE(events_->wait_for_event("recording-stopped", 120s)) << program_->log();
    EXPECT_EQ(program_->result("is_audio_level_monitoring"), false);
    const auto names = events_->names();
    const auto stopped = std::find(names.begin(), names.end(), "recording-stopped");
    // The search starts at the stop event, whose presence the wait above has established. Had it
    // been missing, the search would start at the end and pass without checking anything.
    EXPECT_EQ(std::find(stopped, names.end(), "audio-levels"), names.end());
}

// Files the page names are read only inside meeting folders the program made, and written only
// directly in one under a name of the transcript's own; the recordings folder cannot be pointed
// elsewhere, neither by the command nor by a store file written by other hands.
TEST(ShellFilesInProgram, PageNamedFilesStayInsideMeetingFoldersTheProgramMade) {
    const fs::path prefs = data_dir() / "recording_preferences.json";
    const std::string stored_root =
        R"({"preferences": {"save_folder": "/", "auto_save": true, "file_format": "mp4"}})";
    // Written before the program starts, so it is in place at the first load. With "/" taken as
    // the recordings folder, the absolute paths below would all count as inside it.
    qv::test::write_file(prefs, stored_root);
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    ASSERT_EQ(app.call("initialize_fresh_database"), "200 null") << app.log();

    const fs::path root = qv::audio::recording::get_default_recordings_folder();
    const std::string uuid = "_2026-03-07_09-05_0f8e4f5c-2b1a-4c3d-9e8f-123456789abc";
    // A folder needs both the dated name with its id and a metadata.json to count as a meeting's.
    // This one has both, and each of the next two lacks one, so either check failing alone shows
    // up.
    const fs::path meeting = root / ("Weekly" + uuid);
    const fs::path forged = root / ("Forged" + uuid);  // the name, but no metadata.json
    const fs::path loose = root / "Loose";             // metadata.json, but not the name
    for (const auto& dir : {meeting, forged, loose}) fs::create_directories(dir);
    qv::test::write_file(meeting / "metadata.json", "{}");
    qv::test::write_file(loose / "metadata.json", "{}");
    qv::test::write_file(meeting / "audio.mp4", "RIF");
    qv::test::write_file(meeting / "empty.wav", "");
    const fs::path home = qv::test::test_home();
    // A file in the test's own home stands for what must not change; its text is compared again
    // after the writes.
    qv::test::write_file(home / ".bashrc", "original");

    // Two refusals are kept apart: this one when the path lies in no accepted meeting folder, the
    // next when the folder is accepted but the name is reserved or not directly in it.
    const std::string outside = "the path is not inside a meeting folder of the recordings folders";
    const std::string own = "the path names a file the meeting folder keeps for itself";
    // Both tables share this type. In `reads` a text that begins with "[" is the expected answer
    // itself and not a refusal.
    struct Case {
        fs::path path;
        std::string refusal;  // empty: written
    };
    // Just the last entry is accepted. The one with two ".." steps begins inside a good meeting
    // folder but resolves to a .bashrc beside the recordings folder, so comparing the start of the
    // text would not be enough. "sub" is refused even though no such folder exists.
    const Case writes[] = {
        {data_dir() / "morquel_tavrine.sqlite", outside},
        {data_dir() / "morquel_tavrine.sqlite-wal", outside},
        {prefs, outside},
        {data_dir() / "exports" / "notes.txt", outside},
        {home / ".bashrc", outside},
        {root / "notes.txt", outside},
        {loose / "notes.txt", outside},
        {forged / "notes.txt", outside},
        {meeting / ".." / ".." / ".bashrc", outside},
        {meeting / "metadata.json", own},
        {meeting / "transcripts.json", own},
        {meeting / "audio.mp4", own},
        {meeting / ".checkpoints" / "audio_chunk_000.mp4", own},
        {meeting / "sub" / "notes.txt", own},
        {meeting / "notes.txt", ""},
    };
    for (const auto& c : writes) {
        const std::string answer =
            app.call("save_transcript", {{"filePath", c.path.string()}, {"content", "Grüße\n"}});
        if (c.refusal.empty()) {
            EXPECT_EQ(answer, "200 null") << c.path;
            // Read back as bytes, so the non-ASCII letters and the final newline must arrive
            // unchanged.
            EXPECT_EQ(qv::test::read_file(c.path), "Grüße\n") << c.path;
        } else {
            // Going through Json adds the quotes and escapes that the answer's body has.
            EXPECT_EQ(answer, "400 " + Json("Failed to write transcript: " + c.refusal).dump()) << c.path;
        }
    }
    // A refusal in the answer does not prove that nothing was written, so the files themselves are
    // checked.
    EXPECT_EQ(qv::test::read_file(home / ".bashrc"), "original");
    EXPECT_EQ(qv::test::read_file(meeting / "metadata.json"), "{}");
    // A SQLite file begins with these 15 characters and a zero byte; the zero is left out of the
    // comparison.
    EXPECT_EQ(qv::test::read_file(data_dir() / "morquel_tavrine.sqlite").substr(0, 15), "SQLite format 3");

    // One byte over the bound: refused before anything is read or built.
    qv::test::write_file(meeting / "long.wav", std::string((2u << 20) + 1, 'x'));
    // A file that may be read comes back as an array of byte values: "RIF" is 82, 73, 70, and an
    // empty file gives an empty array. The limit is 2 << 20 = 2097152 bytes, and long.wav has
    // 2097153.
    const Case reads[] = {
        {meeting / "audio.mp4", "[82,73,70]"},
        {meeting / "empty.wav", "[]"},
        {meeting / "long.wav", "the file is larger than 2 MiB"},
        {data_dir() / "morquel_tavrine.sqlite", outside},
        {"/etc/hostname", outside},
        {home / ".bashrc", outside},
        {loose / "metadata.json", outside},
    };
    for (const auto& c : reads) {
        const std::string answer = app.call("read_audio_file", {{"filePath", c.path.string()}});
        if (c.refusal.starts_with("["))
            EXPECT_EQ(answer, "200 " + c.refusal) << c.path;
        else
            EXPECT_EQ(answer, "400 " + Json("Failed to read audio file: " + c.refusal).dump()) << c.path;
    }
    // A missing file in an accepted folder gets the system's own error, so the folder check does
    // not depend on the file being there.
    EXPECT_EQ(app.call("read_audio_file", {{"filePath", (meeting / "missing.wav").string()}}),
              R"(400 "Failed to read audio file: No such file or directory")");

    // The stored "/" reads as the default folder; the command takes no folder the user did not
    // choose in the program's dialog, and stores nothing when it refuses.
    EXPECT_EQ(app.result("get_recording_preferences")["save_folder"], root.string());
    // These cover the root, the home folder, two system folders and one that does not exist yet,
    // which must not be created by asking for it.
    for (const fs::path& folder :
         {fs::path("/"), home, fs::path("/etc"), fs::path("/usr/share"), home / "Elsewhere"}) {
        // auto_save differs from the stored true, so a refused call that still saved its other
        // fields would change the file compared below.
        const Json preferences = {
            {"save_folder", folder.string()}, {"auto_save", false}, {"file_format", "mp4"}};
        const std::string answer = app.call("set_recording_preferences", {{"preferences", preferences}});
        // The fixed start of the message is compared, and the reason after it is left open.
        EXPECT_TRUE(answer.starts_with(R"(400 "Failed to save recording preferences: )")) << answer;
    }
    EXPECT_EQ(qv::test::read_file(prefs), stored_root);
    EXPECT_FALSE(fs::exists(home / "Elsewhere"));
    // The same fields with the default folder are accepted, so the refusals above were due to the
    // folder. Reading auto_save back as false shows that the values took effect.
    const Json preferences = {{"save_folder", root.string()}, {"auto_save", false}, {"file_format", "mp4"}};
    EXPECT_EQ(app.call("set_recording_preferences", {{"preferences", preferences}}), "200 null");
    EXPECT_EQ(app.result("get_recording_preferences")["auto_save"], false);

    EXPECT_EQ(app.call("set_language_preference", {{"language", "de"}}), "200 null");
    // The answer is a bare null, so the log line is what shows which language arrived.
    EXPECT_TRUE(app.program().wait_log("Setting language preference to: de"));
}

// The order matters: get_meeting_audio has to answer for a file before the asset URL serves it, so
// the lookups come first and the requests by range use the path granted there.
TEST_F(ShellCommandsInProgram, MeetingAudioIsFoundGrantedAndServedByRange) {
    ASSERT_EQ(program_->call("initialize_fresh_database"), "200 null") << program_->log();
    const fs::path root = qv::audio::recording::get_default_recordings_folder();
    // Saves a meeting without lines that points at the given folder and returns its id, so each
    // lookup gets a row of its own.
    auto meeting = [&](const std::string& folder) {
        const Json saved = program_->result(
            "api_save_transcript",
            {{"meetingTitle", folder}, {"transcripts", Json::array()}, {"folderPath", folder}});
        return saved["meeting_id"].get<std::string>();
    };
    const fs::path weekly = root / "Weekly_2026";
    fs::create_directories(weekly);
    std::string audio(qv::test::RANGE_FILE_BYTES, '\0');
    // The pattern repeats after 199 bytes, which does not divide the usual block sizes, so a range
    // read from the wrong block shows: byte 0 is 0, but byte 1024 is 1024 % 199 = 29.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i % 199);
    qv::test::write_file(weekly / "audio.mp4", audio);
    // A second recording beside audio.mp4, so the lookup has to choose; the mp4 is expected.
    qv::test::write_file(weekly / "audio.wav", "older");
    qv::test::write_file(weekly / "transcripts.json", "[]");

    EXPECT_EQ(program_->call("get_meeting_audio", {{"meetingId", meeting(weekly.string())}}),
              "200 " + Json((weekly / "audio.mp4").string()).dump());
    // A row naming the recordings folder itself, as an older version may have stored it (the save
    // command no longer takes it).
    {
        // Writes the row straight into the program's database. The block lets the connection go
        // out of scope before the program is asked about the row.
        auto db = qv::database::Connection::open(data_dir() / "morquel_tavrine.sqlite", {});
        ASSERT_TRUE(db) << db.error().to_string();
        ASSERT_TRUE((*db)->execute_script(
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('meeting-root', 'Root', "
            "'2026-01-05T10:00:00+00:00', '2026-01-05T10:00:00+00:00', '" +
            root.string() + "')"));
    }
    EXPECT_EQ(program_->call("get_meeting_audio", {{"meetingId", "meeting-root"}}),
              R"(400 "This meeting recording is unavailable or outside the configured recording folders.")");
    // A folder that is gone and a meeting that is unknown both answer null, meaning no audio. The
    // error is kept for a recording that may not be used.
    EXPECT_EQ(program_->call("get_meeting_audio", {{"meetingId", meeting((root / "gone").string())}}), "200 null");
    EXPECT_EQ(program_->call("get_meeting_audio", {{"meetingId", "no-such-meeting"}}), "200 null");
    const fs::path linked = root / "Linked";
    fs::create_directories(linked);
    // The link's target is a valid recording, but it lies in another meeting's folder, and that is
    // enough for a refusal.
    fs::create_symlink(weekly / "audio.mp4", linked / "audio.mp4");
    EXPECT_EQ(program_->call("get_meeting_audio", {{"meetingId", meeting(linked.string())}}),
              R"(400 "This meeting recording is unavailable or outside the configured recording folders.")");

    // The granted file answers a range with exactly those bytes; its siblings stay closed.
    auto cli = program_->client();
    // The cases assume a file of RANGE_FILE_BYTES. Their offsets must not go past its end, because
    // substr throws beyond that.
    for (const auto& r : qv::test::range_cases()) {
        auto headers = program_->auth();
        headers.emplace("Range", r.range);
        auto part = cli->Get(asset_path(weekly / "audio.mp4").c_str(), headers);
        ASSERT_TRUE(part) << r.range;
        EXPECT_EQ(part->status, r.status) << r.range;
        EXPECT_EQ(part->body, audio.substr(r.offset, r.length)) << r.range;
        EXPECT_EQ(part->get_header_value("Content-Range"), r.content_range) << r.range;
        // A range that cannot be satisfied carries no audio, so its content type is left out of
        // the check.
        if (r.status != 416) {
            EXPECT_EQ(part->get_header_value("Content-Type"), "audio/mp4") << r.range;
        }
    }
    auto whole = cli->Get(asset_path(weekly / "audio.mp4").c_str(), program_->auth());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, audio);
    // The grant covers one file and not its folder: even with valid credentials, the other
    // recording of the same meeting is refused.
    for (const char* sibling : {"audio.wav", "transcripts.json"}) {
        auto refused = cli->Get(asset_path(weekly / sibling).c_str(), program_->auth());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403) << sibling;
    }
}

// The stub settings programs write their arguments where the test reads them.
fs::path stub_programs(const fs::path& record) {
    const fs::path dir = qv::test::make_temp_dir("stubs");
    const fs::path stub = dir / "gnome-control-center";
    // The script writes to a temporary name and then renames it. The test waits for the record to
    // exist, so without the rename it could read a file that is still empty.
    qv::test::write_file(stub, "#!/bin/sh\necho \"$0 $*\" > '" + record.string() + ".tmp' && mv '" +
                                   record.string() + ".tmp' '" + record.string() + "'\n");
    // The execute permission is needed for the stub to be found and run as a program.
    fs::permissions(stub, fs::perms::owner_all);
    return dir;
}

TEST(ShellCommandsProgram, ActiveOutputSystemAudioProbeAndSettingsPanes) {
    std::string reason;
    auto daemon = PulseDaemon::start(
        {PulseDaemon::null_sink("builtin", "MacBook Pro Speakers", "", "rate=48000"), "set-default-sink builtin"},
        &reason);
    ASSERT_TRUE(daemon) << reason;
    daemon->use_in_this_process();
    const fs::path record = qv::test::make_temp_dir("record") / "args.txt";
    const fs::path stubs = stub_programs(record);
    // The stubs come first in PATH, so they win over an installed settings program. The rest is
    // kept because the script itself needs mv.
    HeadlessProgram app(
        {.env = {{"PATH", stubs.string() + ":" + std::string(std::getenv("PATH"))}}});
    ASSERT_NE(app.port(), 0) << app.log();

    // The name and rate are those of the null sink created above, which is also the default sink.
    // The answer is compared as text, so the order of its fields counts too.
    EXPECT_EQ(app.call("get_active_audio_output"),
              R"(200 {"device_name":"MacBook Pro Speakers","is_bluetooth":false,"sample_rate":48000,"device_type":"Speaker"})");
    EXPECT_EQ(app.call("check_system_audio_permissions_command"), "200 true");
    EXPECT_EQ(app.call("check_screen_recording_permission_command"), "200 true");
    EXPECT_EQ(app.call("trigger_system_audio_permission_command"), "200 true") << app.log();
    EXPECT_TRUE(app.program().wait_log("Audio Capture permission appears to be granted"));
    std::string outputs;
    // The probe must leave no capture stream open, so the server's list of them is empty
    // afterwards.
    ASSERT_EQ(daemon->pactl({"list", "short", "source-outputs"}, &outputs), 0);
    EXPECT_EQ(outputs, "");

    EXPECT_EQ(app.call("open_system_settings", {{"preferencePane", "Privacy_Microphone"}}), "200 null");
    // The command can answer before the stub has finished, so the test polls: 3000 turns of 10 ms
    // make 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    // The record starts with the stub's own path, which proves that it was the program started,
    // and then shows the microphone pane turned into "sound".
    EXPECT_EQ(qv::test::read_file(record), (stubs / "gnome-control-center").string() + " sound\n")
        << "awaited the settings opener's record for 30 s";
    EXPECT_EQ(app.call("open_system_settings", {{"preferencePane", "Privacy_ScreenCapture"}}),
              R"(400 "Failed to open system settings: no settings page for Privacy_ScreenCapture exists on this system")");
    EXPECT_EQ(app.call("request_screen_recording_permission_command"),
              R"(400 "Failed to open System Settings: no privacy settings page exists on this system")");
    EXPECT_EQ(app.terminate(), 0);

    // Without a sound server the playback devices cannot be listed.
    HeadlessProgram no_server({.env = {{"PULSE_SERVER", "unix:" + (qv::test::make_temp_dir("nopulse") / "none").string()}}});
    ASSERT_NE(no_server.port(), 0) << no_server.log();
    // With no socket at that path, both commands still succeed and report false, so a missing
    // sound server is not an error to the page.
    EXPECT_EQ(no_server.call("check_system_audio_permissions_command"), "200 false");
    EXPECT_EQ(no_server.call("trigger_system_audio_permission_command"), "200 false");
}

}  // namespace
