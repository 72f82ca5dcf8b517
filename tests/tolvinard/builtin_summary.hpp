#pragma once
// A summary of a saved meeting with the built-in provider, as the page asks for one: the transcript
// is saved, the summary started with the standard template and polled until its run ends. The model
// must be installed and ready (install_tiny_builtin_model, then builtin_ai_is_model_ready).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/headless_program.hpp"

namespace qv::test {

inline const std::string BUILTIN_SUMMARY_TRANSCRIPT =
    "[00:01] [Ana (S1)] Good morning everyone, the budget review moves to Thursday.\n"
    "[00:09] [Ben (S2)] I will send the figures to the team before then.\n";

// The last api_get_summary answer: "completed" once the run has ended well. `meeting_id` gets the
// saved meeting's id.
inline Json run_builtin_summary(HeadlessProgram& app, const std::string& model, std::string* meeting_id) {
    using namespace std::chrono_literals;
    const std::string id = app.result(
        "api_save_transcript", {{"meetingTitle", "Untitled"}, {"transcripts", Json::array()}})["meeting_id"];
    *meeting_id = id;
    const Json started = app.result("api_process_transcript", {{"text", BUILTIN_SUMMARY_TRANSCRIPT},
                                                               {"model", "builtin-ai"},
                                                               {"modelName", model},
                                                               {"meetingId", id},
                                                               {"templateId", "standard_meeting"}});
    EXPECT_EQ(started["message"], "Summary generation started") << started.dump();
    Json answer;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    do {
        answer = app.result("api_get_summary", {{"meetingId", id}});
        if (answer["status"] != "pending") break;
        std::this_thread::sleep_for(200ms);  // the poll interval; the run's end is read from its row
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
}

}  // namespace qv::test
