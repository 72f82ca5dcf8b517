// Enhance through the real program, headless, as the web UI calls it: a meeting imported first (with
// the synthetic Parakeet model), then transcribed again while the page names another folder. Only the
// meeting's own folder is rewritten, and the events run from the first step to the last.
#include <gtest/gtest.h>

#include <fstream>

#include "app/recording_program_fixture.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::Json;

// The import supplies the meeting, its folder and its first transcript, so the second run has
// something to replace. Both commands answer as soon as the work starts, and the outcome is read
// from events.
TEST(RetranscriptionInProgram, AnImportedMeetingIsEnhancedInItsOwnFolder) {
    qv::test::install_default_parakeet_model();
    auto program = std::make_unique<qv::test::HeadlessProgram>();
    ASSERT_NE(program->port(), 0) << program->log();
    ASSERT_EQ(program->call("initialize_fresh_database"), "200 null") << program->log();
    // Opened before the import starts, so its completion event cannot come ahead of the listener.
    auto events = program->events();

    const fs::path dir = qv::test::make_temp_dir("speech");
    const fs::path wav = dir / "standup.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + wav.string() + "' 'The budget review moves to Thursday'").c_str()),
              0);
    const Json import = {{"sourcePath", wav.string()}, {"title", "Standup"}, {"language", nullptr},
                         {"model", nullptr},           {"provider", "parakeet"}};
    ASSERT_EQ(program->call("start_import_audio_command", import), R"(200 {"message":"Import started"})");
    auto imported = events->wait_for_event("import-complete", std::chrono::seconds(240));
    ASSERT_TRUE(imported) << program->log();
    const std::string id = (*imported)["meeting_id"];

    // The page's folder holds another meeting's files; they must stay as they are.
    const fs::path decoy = qv::test::make_temp_dir("decoy");
    // The decoy carries the file names a meeting folder has, so a run that followed the page's
    // path would find audio to decode and would leave its traces here.
    fs::copy_file(wav, decoy / "audio.wav");
    qv::test::write_file(decoy / "metadata.json", "{\"keep\":true}");

    // This has to come before the start below, while nothing is running to cancel.
    EXPECT_EQ(program->call("cancel_retranscription_command"), R"(400 "No retranscription in progress")");
    const Json start = {{"meetingId", id},     {"meetingFolderPath", decoy.string()}, {"language", nullptr},
                        {"model", nullptr},    {"provider", "parakeet"}};
    EXPECT_EQ(program->call("start_retranscription_command", start),
              R"(200 {"meeting_id":")" + id + R"(","message":"Retranscription started"})")
        << program->log();
    auto done = events->wait_for_event("retranscription-complete", std::chrono::seconds(240));
    ASSERT_TRUE(done) << program->log();
    std::vector<std::string> keys;
    for (auto& [k, v] : done->items()) keys.push_back(k);
    // Comparing the whole vector fails on a missing field, an extra one or a changed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_seconds", "language", "meeting_id", "segments_count"}));
    EXPECT_EQ(program->call("is_retranscription_in_progress_command"), "200 false");

    std::vector<std::string> messages;
    for (const auto& e : events->events())
        if (e.name == "retranscription-progress") messages.push_back(e.payload["message"]);
    // Stops here on an empty list, since front() and back() need at least one element.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Decoding audio file...");
    EXPECT_EQ(messages.back(), "Retranscription complete");
    EXPECT_EQ(events->count("retranscription-error"), 0u);

    const Json rows =
        program->result("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", 1000}, {"offset", 0}});
    // The import already stored rows for this meeting. If the second run added to them instead of
    // replacing them, the count would exceed its own segments_count.
    EXPECT_EQ(rows["transcripts"].size(), (*done)["segments_count"].get<std::size_t>()) << rows.dump();

    EXPECT_EQ(qv::test::read_file(decoy / "metadata.json"), "{\"keep\":true}");
    EXPECT_FALSE(fs::exists(decoy / "transcripts.json"));
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(qv::audio::recording::get_default_recordings_folder()))
        folders.push_back(e.path());
    // One folder shows that the second run made none of its own, and it makes folders[0] the
    // imported meeting's.
    ASSERT_EQ(folders.size(), 1u);
    const Json metadata = Json::parse(qv::test::read_file(folders[0] / "metadata.json"));
    // The import's own field has to survive next to the new retranscribed_at, so the metadata is
    // updated and not written afresh.
    EXPECT_EQ(metadata["source"], "import");
    EXPECT_EQ(metadata["audio_file"], "audio.wav");
    EXPECT_TRUE(metadata.contains("retranscribed_at"));
}

}  // namespace
