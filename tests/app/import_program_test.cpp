// An audio file imported through the real program, headless, as the web UI would: the file check,
// the start, the events from the first step to the last, and what the meeting holds afterwards.
// The Parakeet engine runs the first catalogue model (synthetic, with the real files' sizes).
#include <gtest/gtest.h>

#include <fstream>

#include "app/recording_program_fixture.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "support/headless_program.hpp"
#include "support/onnx_telemetry.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::Json;

class ImportInProgram : public ::testing::Test {
protected:
    void SetUp() override {
        qv::test::install_default_parakeet_model();
        program_ = std::make_unique<qv::test::HeadlessProgram>();
        ASSERT_NE(program_->port(), 0) << program_->log();
        ASSERT_EQ(program_->call("initialize_fresh_database"), "200 null") << program_->log();
        events_ = program_->events();
    }
    std::unique_ptr<qv::test::HeadlessProgram> program_;
    std::unique_ptr<qv::test::EventStream> events_;
};

TEST_F(ImportInProgram, ASpokenFileBecomesAMeetingThroughTheCommands) {
    const fs::path dir = qv::test::make_temp_dir("speech");
    const fs::path wav = dir / "standup.wav";
    ASSERT_EQ(
        std::system(
            ("espeak-ng -w '" + wav.string() + "' 'The budget review moves to Thursday afternoon'").c_str()),
        0);

    const Json info = program_->result("validate_audio_file_command", {{"path", wav.string()}});
    EXPECT_EQ(info["filename"], "standup");
    EXPECT_EQ(info["format"], "WAV");
    EXPECT_EQ(program_->call("select_and_validate_audio_command"), "200 null");  // headless: no dialog
    EXPECT_EQ(program_->call("cancel_import_command"), R"(400 "No import in progress")");

    const Json start = {{"sourcePath", info["path"]},
                        {"title", "Q3/Review"},
                        {"language", nullptr},
                        {"model", nullptr},
                        {"provider", "parakeet"}};
    EXPECT_EQ(program_->call("start_import_audio_command", start), R"(200 {"message":"Import started"})")
        << program_->log();
    auto done = events_->wait_for_event("import-complete", std::chrono::seconds(240));
    ASSERT_TRUE(done) << program_->log();
    std::vector<std::string> keys;
    for (auto& [k, v] : done->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_seconds", "meeting_id", "segments_count", "title"}));
    EXPECT_EQ((*done)["title"], "Q3/Review");
    EXPECT_EQ(program_->call("is_import_in_progress_command"), "200 false");

    // The progress table in order, from the folder's creation to the end.
    std::vector<std::string> messages;
    for (const auto& e : events_->events())
        if (e.name == "import-progress") messages.push_back(e.payload["message"]);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Creating meeting folder...");
    EXPECT_EQ(messages.back(), "Import complete");
    std::string joined;
    for (const auto& m : messages) joined += m + "\n";
    EXPECT_TRUE(qv::test::in_order(
        joined, {"Creating meeting folder...", "Copying audio file...", "Decoding audio file...",
                 "Decoding complete", "Converting audio format...", "Detecting speech segments...",
                 "Loading transcription engine...", "Transcribing segment 1 of", "Creating meeting...",
                 "Writing transcript files...", "Import complete"}));
    EXPECT_EQ(events_->count("import-error"), 0u);

    // The stored rows are the ones the event counts; the meeting keeps its title as typed.
    const std::string id = (*done)["meeting_id"];
    const Json rows =
        program_->result("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", 1000}, {"offset", 0}});
    const Json meeting = program_->result("api_get_meeting", {{"meetingId", id}});
    EXPECT_EQ(meeting["title"], "Q3/Review") << meeting.dump();
    const std::size_t stored = rows["transcripts"].size();
    EXPECT_GE(stored, 1u) << rows.dump();
    EXPECT_EQ(stored, (*done)["segments_count"].get<std::size_t>()) << rows.dump();

    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(qv::audio::recording::get_default_recordings_folder()))
        folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].filename().string().starts_with("Q3_Review_")) << folders[0];
    for (const char* f : {"audio.wav", "transcripts.json", "metadata.json"})
        EXPECT_TRUE(fs::exists(folders[0] / f)) << f;
    std::ifstream meta(folders[0] / "metadata.json");
    const Json metadata = Json::parse(std::string(std::istreambuf_iterator<char>(meta), {}));
    EXPECT_EQ(metadata["source"], "import");
    EXPECT_EQ(metadata["meeting_id"], id);
    // The import ran the speech and recognition models: ONNX Runtime kept no telemetry.
    EXPECT_FALSE(fs::exists(qv::test::onnx_runtime_telemetry_folder()));
}

}  // namespace
