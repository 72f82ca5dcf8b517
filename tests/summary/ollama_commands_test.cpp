// The Ollama list, pull and delete commands through the real dispatcher against the fake Ollama
// server and the fake `ollama` tool: retries, the command-line fallback, the pull stream and its
// events, duplicate pulls, and the failure texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/ollama_server.hpp"
#include "summary/provider_commands_fixture.hpp"

namespace qv::summary {
namespace {

namespace fs = std::filesystem;
using fakes::OllamaServer;
using fakes::Reply;
using testing::Answer;
using testing::ProviderCommands;
using namespace std::chrono_literals;

using qv::test::refused_loopback_port;
using qv::test::write_file;

struct OllamaCommands : ProviderCommands {
    OllamaServer ollama;
    fs::path cli_dir;
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

    void use(ollama::OllamaConfig config = {}) {
        services(ProviderHosts{"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9",
                               "http://127.0.0.1:9", ollama.base_url()},
                 config);
    }
    // The fake tool first on PATH, printing `out` and exiting with `status`.
    void fake_cli(const std::string& out, int status = 0, const std::string& err = "") {
        cli_dir = qv::test::make_temp_dir("cli");
        fs::create_symlink(qv::test::source_dir() / "tests/fakes/ollama", cli_dir / "ollama");
        write_file(cli_dir / "stdout", out);
        write_file(cli_dir / "stderr", err);
        write_file(cli_dir / "status", std::to_string(status));
        ::setenv("PATH", (cli_dir.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void no_cli() { ::setenv("PATH", qv::test::make_temp_dir("empty").c_str(), 1); }
    // What the fake tool was called with, one line per run.
    std::string cli_runs() const {
        return fs::exists(cli_dir / "args") ? qv::test::read_file(cli_dir / "args") : std::string();
    }
    Answer models(Json endpoint) { return call("get_ollama_models", {{"endpoint", std::move(endpoint)}}); }
    Answer pull(const std::string& model, Json endpoint = nullptr) {
        return call("pull_ollama_model", {{"modelName", model}, {"endpoint", std::move(endpoint)}});
    }
};

TEST_F(OllamaCommands, ListsTheServersModelsInOrderWithReadableSizes) {
    use();
    ollama.add_model("llama3:latest", 4661211136, "2024-05-01T10:00:00.1+02:00");
    ollama.add_model("tiny:1b", 1023);
    const std::string expected =
        R"([{"name":"llama3:latest","id":"llama3:latest","size":"4.3 GB","modified":"2024-05-01T10:00:00.1+02:00"},)"
        R"({"name":"tiny:1b","id":"tiny:1b","size":"1023 B","modified":"2024-05-01T10:00:00Z"}])";
    for (const Json& endpoint : {Json(nullptr), Json(ollama.base_url())}) {
        auto a = models(endpoint);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, expected);
    }
    EXPECT_EQ(ollama.requests_to(OllamaServer::TAGS).size(), 2u);
}

TEST_F(OllamaCommands, AnEndpointWithAnotherSchemeIsRefusedBeforeAnyRequest) {
    use();
    fake_cli("NAME ID SIZE MODIFIED\n");
    for (const char* endpoint : {"ftp://x", "HTTP://localhost:11434", "localhost:11434"}) {
        auto a = models(endpoint);
        EXPECT_EQ(a.error(),
                  "Invalid endpoint: URL must start with http:// or https://. Please check the URL format.")
            << endpoint;
    }
    EXPECT_TRUE(ollama.requests().empty());
    EXPECT_EQ(cli_runs(), "");
}

TEST_F(OllamaCommands, AnEmptyEndpointPassesTheCheckAndFallsBackToTheTool) {
    use();
    fake_cli(
        "NAME ID SIZE MODIFIED\nllama3:latest 365c0bd3 4.7 GB 2 weeks ago\r\nbroken line\nphi3 ab 2.2 GB\n");
    auto a = models("");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"([{"name":"llama3:latest","id":"365c0bd3","size":"4.7 GB","modified":"2 weeks ago"},)"
                      R"({"name":"phi3","id":"ab","size":"2.2 GB","modified":""}])");
    EXPECT_EQ(cli_runs(), "list\n");
}

TEST_F(OllamaCommands, AServerWithoutModelsIsAnError) {
    use();
    EXPECT_EQ(models(nullptr).error(),
              "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.");
}

TEST_F(OllamaCommands, A404EndsTheAttemptsAtOnceAndOtherFailuresAreTriedThreeTimes) {
    use();
    no_cli();
    const std::string cli_missing =
        "\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: ";
    ollama.script(OllamaServer::TAGS, OllamaServer::json_reply(404, "{}"));
    auto a = models(nullptr);
    EXPECT_EQ(
        a.error().rfind("Ollama server error: HTTP 404 Not Found: Server returned an error" + cli_missing, 0),
        0u)
        << a.error();
    EXPECT_EQ(ollama.requests_to(OllamaServer::TAGS).size(), 1u);

    ollama.script(OllamaServer::TAGS, OllamaServer::json_reply(200, R"({"models":[{"name":"a","model":"a",)"
                                                                    R"("modified_at":"t","size":-1}]})"));
    a = models(nullptr);
    EXPECT_EQ(a.error().rfind("Failed after 2 retries: Failed to parse server response: ", 0), 0u)
        << a.error();
    EXPECT_EQ(ollama.requests_to(OllamaServer::TAGS).size(), 4u);
}

TEST_F(OllamaCommands, ARefusedLocalPortWithoutTheToolReportsBothFailures) {
    use();
    no_cli();
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(refused_loopback_port());
    auto a = models(endpoint);
    const std::string http =
        "Failed after 2 retries: Network error: Cannot connect to " + endpoint +
        ". Please check if the server is running.. Please check your connection and endpoint URL.";
    EXPECT_EQ(
        a.error().rfind(http + "\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: ", 0),
        0u)
        << a.error();
}

TEST_F(OllamaCommands, TheToolsFailuresFollowTheHttpError) {
    use();
    ollama.script(OllamaServer::TAGS, OllamaServer::json_reply(404, "{}"));
    const std::string http =
        "Ollama server error: HTTP 404 Not Found: Server returned an error\n\nAlso tried CLI: ";
    struct Case {
        std::string out;
        int status;
        std::string err;
        std::string cli_text;
    } cases[] = {
        {"", 1, "boom \xff", "Ollama server error: Ollama CLI error: boom \xEF\xBF\xBD"},
        {"NAME ID SIZE MODIFIED\n", 0, "",
         "No models found on the Ollama server. Please pull models using 'ollama pull <model>'."},
    };
    for (const auto& c : cases) {
        fake_cli(c.out, c.status, c.err);
        EXPECT_EQ(models(nullptr).error(), http + c.cli_text);
    }
}

TEST_F(OllamaCommands, AHungToolIsKilledAtItsLimit) {
    ollama::OllamaConfig config;
    config.cli_limit = 300ms;
    use(config);
    ollama.script(OllamaServer::TAGS, OllamaServer::json_reply(404, "{}"));
    fake_cli("");
    write_file(cli_dir / "hang", "");
    EXPECT_EQ(
        models(nullptr).error(),
        "Ollama server error: HTTP 404 Not Found: Server returned an error\n\nAlso tried CLI: Ollama server "
        "error: Ollama CLI error: no answer within 300ms");
}

TEST_F(OllamaCommands, AServerThatNeverAnswersGivesTheTimeOutTextWithoutTheTool) {
    ollama::OllamaConfig config;
    config.list_limit = 700ms;
    config.attempt_limit = 400ms;
    use(config);
    fake_cli("NAME ID SIZE MODIFIED\nllama3:latest 365c0bd3 4.7 GB 2 weeks ago\n");
    ollama.set_never_answer(true);
    EXPECT_EQ(models(nullptr).error(),
              "Request timed out after 5 seconds. Please check if the Ollama server is running.");
    EXPECT_EQ(cli_runs(), "");
}

TEST_F(OllamaCommands, APullReportsEachNewWholePercentThenCompletes) {
    use();
    ollama.set_pull_pieces({R"({"status":"pulling manifest"})"
                            "\n"
                            R"({"completed":0,"total":100})"
                            "\n"
                            R"({"completed":1,"to)",
                            R"(tal":100})"
                            "\n"
                            R"({"completed":1,"total":100})"
                            "\n\n  \n"
                            R"(not json)"
                            "\n"
                            R"({"completed":150,"total":300})"
                            "\n"
                            R"({"completed":5,"total":0})"
                            "\n"
                            R"({"completed":5})"
                            "\n"
                            R"({"completed":1.5,"total":3})"
                            "\n"
                            R"({"completed":100,"total":100})"
                            "\n"
                            R"({"status":"success"})"
                            "\n"
                            R"({"error":"no line feed, never read"})"});
    auto a = pull("m");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    std::vector<std::string> seen;
    for (const auto& e : recorded()) seen.push_back(e.name + " " + e.payload.dump());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(ollama-model-download-progress {"modelName":"m","progress":1})",
                        R"(ollama-model-download-progress {"modelName":"m","progress":50})",
                        R"(ollama-model-download-progress {"modelName":"m","progress":100})",
                        R"(ollama-model-download-complete {"modelName":"m"})",
                    }));
    const auto sent = ollama.requests_to(OllamaServer::PULL);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"name":"m","stream":true})");
}

TEST_F(OllamaCommands, TheServersErrorLineEndsThePullAfterItsProgress) {
    use();
    ollama.set_pull_pieces({R"({"completed":1,"total":2})"
                            "\n"
                            R"({"completed":2,"total":4,"error":"boom"})"
                            "\n"
                            R"({"completed":4,"total":4})"
                            "\n"});
    EXPECT_EQ(pull("m").error(), "Ollama error: boom");
    std::vector<std::string> seen;
    for (const auto& e : recorded()) seen.push_back(e.name + " " + e.payload.dump());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(ollama-model-download-progress {"modelName":"m","progress":50})",
                        R"(ollama-model-download-error {"error":"Ollama error: boom","modelName":"m"})",
                    }));
    EXPECT_EQ(pull("m").error(), "Ollama error: boom");  // the name left the set: asked again
}

TEST_F(OllamaCommands, ACharacterCutBetweenPiecesArrivesWhole) {
    use();
    // The first piece ends inside "é"; the second goes out only once the first was read.
    ollama.set_pull_pieces({"{\"completed\":1,\"total\":2}\n{\"error\":\"caf\xC3", "\xA9\"}\n"}, 1);
    auto pulling = start_call("pull_ollama_model", {{"modelName", "m"}});
    ASSERT_TRUE(wait_for_events(1));
    ollama.open_gate();
    EXPECT_EQ(pulling.get().error(), "Ollama error: caf\u00e9");
    ASSERT_EQ(recorded().size(), 2u);
    EXPECT_EQ(recorded()[1].payload.at("error"), "Ollama error: caf\u00e9");
}

TEST_F(OllamaCommands, ASecondPullOfTheSameNameIsRefusedWhileTheFirstGoesOn) {
    use();
    ollama.set_pull_pieces({R"({"completed":1,"total":4})"
                            "\n",
                            R"({"completed":4,"total":4})"
                            "\n"},
                           1);
    auto first = start_call("pull_ollama_model", {{"modelName", "m"}});
    ASSERT_TRUE(wait_for_events(1));
    EXPECT_EQ(pull("m", "http://127.0.0.1:9").error(), "Model m is already being downloaded");
    ollama.open_gate();
    EXPECT_TRUE(first.get().ok);
    EXPECT_EQ(recorded().back().name, ollama::DOWNLOAD_COMPLETE_EVENT);
    EXPECT_EQ(ollama.requests_to(OllamaServer::PULL).size(), 1u);
    EXPECT_TRUE(pull("m").ok);
}

TEST_F(OllamaCommands, APullThatStallsEndsWithinItsBoundAndCanBeAskedAgain) {
    ollama::OllamaConfig config;
    config.pull_stall_limit = 300ms;
    use(config);
    const std::string stalled =
        "The Ollama server sent nothing for 0.3 seconds while pulling m. Check that it is running and try "
        "again.";
    // In the middle of its stream: the error event follows the progress already reported.
    ollama.set_pull_pieces({R"({"completed":1,"total":4})"
                            "\n",
                            R"({"completed":4,"total":4})"
                            "\n"},
                           1);
    EXPECT_EQ(pull("m").error(), stalled);
    ASSERT_EQ(recorded().size(), 2u);
    EXPECT_EQ(recorded()[1].name, ollama::DOWNLOAD_ERROR_EVENT);
    EXPECT_EQ(recorded()[1].payload.at("error"), stalled);
    ollama.open_gate();
    // Before its answer: the request failed, so the error comes back without a further event; the
    // name has left the set, so the same pull may be asked again.
    ollama.set_never_answer(true);
    EXPECT_EQ(pull("m").error(), stalled);
    EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(OllamaCommands, APullRefusedByTheServerReportsItsStatusAndBody) {
    use();
    ollama.script(OllamaServer::PULL, OllamaServer::json_reply(404, R"({"error":"file does not exist"})"));
    EXPECT_EQ(pull("nope").error(),
              R"(Failed to pull model (HTTP 404 Not Found): {"error":"file does not exist"})");
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_EQ(recorded()[0].payload.dump(),
              R"({"error":"HTTP 404 Not Found: {\"error\":\"file does not exist\"}","modelName":"nope"})");
}

TEST_F(OllamaCommands, AStreamCutOffIsAReadFailureAndFreesTheName) {
    use();
    ollama.set_pull_pieces({R"({"completed":1,"total":4})"
                            "\n",
                            "never sent"},
                           1);
    auto pulling = start_call("pull_ollama_model", {{"modelName", "m"}});
    ASSERT_TRUE(wait_for_events(1));
    ollama.release();
    auto a = pulling.get();
    EXPECT_EQ(a.error().rfind("Failed to read stream: ", 0), 0u) << a.error();
    ASSERT_EQ(recorded().size(), 2u);
    EXPECT_EQ(recorded()[1].payload.at("error"), a.error());
    EXPECT_FALSE(app->state<ProviderServices>()->downloading.contains("m"));
}

TEST_F(OllamaCommands, NoConnectionFailsWithoutAnEventAndHidesCredentials) {
    use();
    const std::string port = std::to_string(refused_loopback_port());
    const std::string endpoint = "http://bob:hunter2@127.0.0.1:" + port;
    const std::string shown = "http://***:***@127.0.0.1:" + port;
    EXPECT_EQ(pull("m", endpoint).error(),
              "Cannot connect to " + shown + ". Please check if the Ollama server is running.");
    EXPECT_EQ(pull("m", endpoint).error(),
              "Cannot connect to " + shown + ". Please check if the Ollama server is running.");
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(call("delete_ollama_model", {{"modelName", "m"}, {"endpoint", endpoint}}).error(),
              "Cannot connect to " + shown + ". Please check if the Ollama server is running.");
    no_cli();
    EXPECT_EQ(models(endpoint).error().find("hunter2"), std::string::npos);
    EXPECT_EQ(log_text().find("hunter2"), std::string::npos);
}

TEST_F(OllamaCommands, DeleteRemovesAModelOrReportsWhyNot) {
    use();
    ollama.add_model("m", 1);
    auto a = call("delete_ollama_model", {{"modelName", "m"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    const auto sent = ollama.requests_to(OllamaServer::DELETE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].body, R"({"name":"m"})");

    ollama.script(OllamaServer::DELETE, Reply{404, "model not found", "text/plain", {}, {}, 0, {}});
    EXPECT_EQ(call("delete_ollama_model", {{"modelName", "m"}}).error(),
              "Failed to delete model (HTTP 404 Not Found): model not found");
}

}  // namespace
}  // namespace qv::summary
