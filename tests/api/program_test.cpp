// The meeting data commands in the real program, headless, over HTTP: a first launch started fresh,
// the settings commands answering, a recording saved, paged, searched and renamed, and the meeting
// still there at the next start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/recording/recordings_folder.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using qv::test::HeadlessProgram;

// The program in headless mode with its own data folder.
qv::test::ProgramOptions with_data_home(const fs::path& data_home) {
    // XDG_DATA_HOME is the only variable given here, so two programs started with the same folder
    // share what the first one left on disk.
    return {.env = {{"XDG_DATA_HOME", data_home.string()}}};
}

TEST(DataCommandsInProgram, SaveReadSearchRenameAndFindItAgainAfterARestart) {
    // Made once, outside both blocks, because the second start has to find the data the first one
    // wrote.
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    // Sent with the save as plain text and expected back unchanged from the metadata after the
    // restart.
    const fs::path weekly = qv::audio::recording::get_default_recordings_folder() / "weekly";
    // The program chooses the id while saving, so it is kept here for the expected texts and for
    // the second start.
    std::string id;
    {
        HeadlessProgram app(with_data_home(data_home));
        // Port 0 means there is nothing to call, so the test stops here and prints the program's
        // log.
        ASSERT_NE(app.port(), 0) << app.log();
        // Before the database exists the bridge refuses the data commands.
        EXPECT_NE(
            app.call("api_get_meetings", Json::object()).find("400 \"state not managed for field `state`"),
            std::string::npos);
        // An answer is the HTTP status, a space and the JSON body. The rest of the block needs the
        // database, hence the ASSERT.
        ASSERT_EQ(app.call("initialize_fresh_database", Json::object()), "200 null");
        EXPECT_EQ(app.call("api_get_meetings", Json::object()), "200 []");
        // The settings commands over the fresh database, the program's own services behind them.
        EXPECT_EQ(app.call("api_get_transcript_config", Json::object()),
                  R"(200 {"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})");
        // No key and no endpoint are sent, and the read that follows must show both as null rather
        // than leave them out.
        EXPECT_EQ(app.call("api_save_model_config",
                           {{"provider", "builtin-ai"}, {"model", "m"}, {"whisperModel", "large-v3"}}),
                  R"(200 {"message":"Model configuration saved successfully","status":"success"})");
        EXPECT_EQ(app.call("api_get_model_config", Json::object()),
                  R"(200 {"provider":"builtin-ai","model":"m","whisperModel":"large-v3","apiKey":null,)"
                  R"("ollamaEndpoint":null})");
        EXPECT_EQ(app.call("open_external_url", {{"url", "-x"}}),
                  R"(400 "Only http and https links can be opened.")");

        // The line sent second has the earlier timestamp and no audio_start_time, so the page
        // below can't pass by echoing the order sent. The optional fields differ between the two
        // lines, so one save covers both shapes.
        const Json lines = Json::array(
            {{{"id", "1"},
              {"text", "Budget is ALL set"},
              {"timestamp", "10:00:00"},
              {"source", "mic:S1"},
              {"audio_start_time", 3.5},
              {"translation",
               {{"text", "Le budget est prêt"}, {"targetLang", "fr"}, {"numberWarning", false}}}},
             {{"id", "2"}, {"text", "Before everything"}, {"timestamp", "09:59:59"}, {"is_partial", false}}});
        const Json saved = app.result("api_save_transcript", {{"meetingTitle", "Weekly sync"},
                                                              {"transcripts", lines},
                                                              {"folderPath", weekly.string()},
                                                              {"speakerNames", {{"mic:S1", "Ana"}}}});
        // Indexing by key needs an object, so any other answer has to end the test before the id
        // is read.
        ASSERT_TRUE(saved.is_object());
        id = saved["meeting_id"];
        EXPECT_EQ(saved.dump(), R"({"meeting_id":")" + id +
                                    R"(","message":"Transcript saved successfully","status":"success"})");

        const Json page =
            app.result("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", 100}, {"offset", 0}});
        // The checks below index both entries, so a shorter page must stop the test here.
        ASSERT_EQ(page["transcripts"].size(), 2u);
        EXPECT_EQ(page["transcripts"][0]["text"], "Before everything");
        EXPECT_EQ(page["transcripts"][1]["translation"].dump(),
                  R"({"text":"Le budget est prêt","targetLang":"fr","numberWarning":false})");
        EXPECT_EQ(page["total_count"], 2);
        // Offset 0 plus 2 rows reaches the total of 2, so nothing is left for a further page.
        EXPECT_EQ(page["has_more"], false);

        // The lower case query has to match "ALL" in the first line. "Before everything" doesn't
        // contain it, so exactly one hit is expected.
        const Json hits = app.result("api_search_transcripts", {{"query", "all"}});
        EXPECT_EQ(
            hits.dump(),
            R"([{"id":")" + id +
                R"(","title":"Weekly sync","matchContext":"Budget is ALL set","timestamp":"10:00:00"}])");
        EXPECT_EQ(app.call("api_save_meeting_title", {{"meetingId", id}, {"title", "Budget review"}}),
                  R"(200 {"message":"Meeting title saved successfully"})");
        EXPECT_EQ(app.call("api_get_meeting_metadata", {{"meetingId", "nope"}}),
                  R"(400 "Meeting not found: nope")");
        // A key given twice never reaches the command.
        EXPECT_NE(app.call("api_save_transcript",
                           std::string(R"({"meetingTitle":"a","meetingTitle":"b","transcripts":[]})"))
                      .find("duplicate field `meetingTitle`"),
                  std::string::npos);
        // The first program must have ended, with exit status 0, before another one opens the same
        // data folder.
        EXPECT_EQ(app.terminate(), 0);
    }
    {
        // No initialize_fresh_database this time: the meeting can only come from what is already
        // on disk.
        HeadlessProgram app(with_data_home(data_home));
        ASSERT_NE(app.port(), 0) << app.log();
        // The creation time isn't known beforehand, so it is taken from the metadata and the
        // meeting list has to agree with it.
        const Json meta = app.result("api_get_meeting_metadata", {{"meetingId", id}});
        EXPECT_EQ(app.call("api_get_meetings", Json::object()),
                  R"(200 [{"id":")" + id + R"(","title":"Budget review","created_at":")" +
                      meta["created_at"].get<std::string>() + R"("}])");
        EXPECT_EQ(meta["folder_path"], weekly.string());
        EXPECT_EQ(app.terminate(), 0);
    }
}

}  // namespace
