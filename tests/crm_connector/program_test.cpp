// The connector in the real program, headless, over HTTP: its state is registered at start-up, the
// database commands wait for the database, and the installation id survives a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qv::test::HeadlessProgram;

TEST(CrmConnectorInProgram, StateIsThereFromStartAndTheInstallationIdStays) {
    const auto data_home = qv::test::make_temp_dir("xdg-data");
    const qv::test::ProgramOptions options{.env = {{"XDG_DATA_HOME", data_home.string()}}};
    std::string source_id;
    {
        HeadlessProgram app(options);
        ASSERT_NE(app.port(), 0) << app.log();
        EXPECT_NE(app.call("crm_connector_status", Json::object()).find("400 \"state not managed for field `state`"),
                  std::string::npos);
        EXPECT_EQ(app.call("crm_connector_poll_pairing", {{"pairingId", "p"}}), R"(400 "Start a new pairing request.")");
        ASSERT_EQ(app.call("initialize_fresh_database", Json::object()), "200 null");
        const Json status = app.result("crm_connector_status", Json::object());
        ASSERT_TRUE(status.is_object()) << app.log();
        EXPECT_EQ(status["connected"], false);
        EXPECT_EQ(status["connection"], nullptr);
        source_id = status["sourceId"];
        EXPECT_EQ(app.call("crm_connector_start_pairing", {{"baseUrl", "http://crm.example.com"}, {"deviceName", "D"}}),
                  R"(400 "Use the HTTPS Talvoric origin only, without credentials, path or query.")");
        EXPECT_EQ(app.call("crm_connector_list_queue", Json::object()), "200 []");
    }
    HeadlessProgram again(options);
    ASSERT_NE(again.port(), 0) << again.log();
    const Json status = again.result("crm_connector_status", Json::object());
    ASSERT_TRUE(status.is_object()) << again.log();
    EXPECT_EQ(status["sourceId"], source_id);
}

}  // namespace
