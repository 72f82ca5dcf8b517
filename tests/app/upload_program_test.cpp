// Files sent from the browser to the real program, headless, through the front door's upload route:
// the same token and Origin checks as every call, the cap of each use, and a document attached to a
// meeting's context from its upload, which is gone once it has been read; a PDF that would take its
// reader an hour, whose reader ends when the browser gives up on the call.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/headless_program.hpp"
#include "support/http_probe.hpp"
#include "support/pdf_file.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::Json;

constexpr std::size_t DOCUMENT_CAP_BYTES = 52'428'800;

fs::path uploads_dir() {
    return fs::path(std::getenv("XDG_DATA_HOME")) / "com.morvek.quorvantelix-v2" / "uploads";
}

std::size_t held_uploads() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(uploads_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// One request written as it stands on a fresh connection; the status line and body of the answer.
std::string raw_request(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "no connection";
    }
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    const auto status_end = answer.find("\r\n");
    const auto body = answer.find("\r\n\r\n");
    if (status_end == std::string::npos || body == std::string::npos) return answer;
    return answer.substr(0, status_end) + " " + answer.substr(body + 4);
}

// A one-page PDF of about two kilobytes whose page draws a chain of nine forms, each drawing the next
// ten times: a hundred million draws, most of an hour of its reader's time.
std::string endless_pdf() {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 "
                                        "R /Resources << /XObject << /X 5 0 R "
                                        ">> >> >>",
                                        "<< /Length 5 >>\nstream\n/X Do\nendstream"};
    std::string draws;
    for (int i = 0; i < 10; ++i) draws += "/X Do ";
    for (int level = 0; level < 9; ++level) {
        const std::string body = level == 8 ? "q Q" : draws;
        const std::string next =
            level == 8 ? "" : " /Resources << /XObject << /X " + std::to_string(6 + level) + " 0 R >> >>";
        objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792]" + next + " /Length " +
                          std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream");
    }
    return qv::test::pdf_of_objects(objects);
}

// The cases share one program; each leaves no upload held, as it found the program.
class UploadsInProgram : public qv::test::SharedHeadlessProgram {
protected:
    void SetUp() override {
        qv::test::SharedHeadlessProgram::SetUp();
        if (HasFatalFailure()) return;
        program_ = &shared();
        host_ = "127.0.0.1:" + std::to_string(program_->port());
        ASSERT_EQ(held_uploads(), 0u) << "an earlier case left an upload held";
    }
    httplib::Result upload(const std::string& use, const std::string& name, const std::string& body,
                           httplib::Headers headers) {
        headers.emplace("X-File-Name", name);
        return program_->client()->Post("/upload/" + use, headers, body, "application/octet-stream");
    }
    qv::test::HeadlessProgram* program_ = nullptr;
    std::string host_;
};

TEST_F(UploadsInProgram, RefuseWhatEveryCallIsRefusedAndWhatPassesTheCap) {
    EXPECT_EQ(upload("document", "a.txt", "hello", {})->status, 401);
    auto other_site = program_->auth();
    other_site.emplace("Origin", "http://example.com");
    EXPECT_EQ(upload("document", "a.txt", "hello", other_site)->status, 403);
    EXPECT_EQ(upload("script", "a.sh", "echo", program_->auth())->status, 404);

    // A name that would end early as a C string, or holds any other control character, is refused
    // before a file exists: the browser's own names never hold one.
    for (const char* name :
         {"minutes%00.pdf", "%00", "a%0Ab.txt", "tab%09.txt", "del%7F.txt", "c1%C2%85.txt"}) {
        auto refused = upload("document", name, "hello", program_->auth());
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(refused->status, 400) << name << " " << refused->body;
        EXPECT_NE(refused->body.find("The file name holds a control character"), std::string::npos)
            << name << " " << refused->body;
    }
    EXPECT_EQ(held_uploads(), 0u);

    // A declared size over the document cap is answered before any byte is read, in the words of
    // the attachment itself.
    const std::string oversized =
        raw_request(program_->port(), "POST /upload/document HTTP/1.1\r\nHost: " + host_ +
                                          "\r\nAuthorization: Bearer " + program_->token() +
                                          "\r\nX-File-Name: minutes%20Q3.pdf\r\nContent-Type: "
                                          "application/octet-stream\r\nContent-Length: 52428801\r\n\r\n");
    EXPECT_EQ(oversized,
              "HTTP/1.1 413 Payload Too Large \"minutes Q3.pdf is larger than 50 MB. Attach a shorter "
              "document.\"");
    EXPECT_EQ(held_uploads(), 0u);
}

// The length of an upload is one plain number, or the upload is refused at once and nothing of it
// is stored; a body refused part way ends its connection, so nothing sent after it runs.
TEST_F(UploadsInProgram, AnUploadsLengthIsOnePlainNumber) {
    auto events = program_->events();
    const std::string head = "POST /upload/document HTTP/1.1\r\nHost: " + host_ +
                             "\r\nAuthorization: Bearer " + program_->token() +
                             "\r\nX-File-Name: a.txt\r\nContent-Type: application/octet-stream\r\n";
    struct Case {
        const char* name;
        std::string lengths;  // the header lines that give the length
        std::string answer;   // what "<status> <body>" starts with
    } cases[] = {
        {"letters after the number", "Content-Length: 12abc\r\n", "400 Bad Request"},
        {"two lengths", "Content-Length: 2\r\nContent-Length: 2\r\n", "400 Bad Request"},
        {"a sign", "Content-Length: +2\r\n", "400 Bad Request"},
        {"hexadecimal", "Content-Length: 0x2\r\n", "400 Bad Request"},
        {"a list", "Content-Length: 2,2\r\n", "400 Bad Request"},
        {"a folded line", "Content-Length:\r\n 2\r\n", "400 Bad Request"},
        {"no length at all", "", "411 Length Required"},
        {"blanks around the number", "Content-Length:   2\t\r\n", "200 {"},
    };
    std::string taken;  // the answer to the upload that is taken
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::HttpProbe p;
        ASSERT_TRUE(p.connect(program_->port(), 3));
        (void)p.send(head + c.lengths + "\r\nhi");
        const std::string got = p.answer();
        EXPECT_TRUE(got.starts_with(c.answer))
            << got.substr(0, 200) << "\n(nothing within 3 s: it was read on)";
        if (c.answer.starts_with("200") && got.starts_with("200 ")) taken = got.substr(4);
        if (c.answer.starts_with("4")) {
            EXPECT_TRUE(p.wait_closed(std::chrono::seconds(3)))
                << "the refused upload's connection stays open";
        }
    }
    EXPECT_LE(held_uploads(), 1u);
    // The one taken is freed, as the page frees an upload it no longer needs.
    if (!taken.empty()) {
        const std::string id = Json::parse(taken)["id"];
        EXPECT_EQ(program_->client()->Delete("/upload/" + id, program_->auth())->status, 204);
    }

    // A chunked document one byte over the cap: refused, and a call sent after the refusal on the same
    // connection is not read.
    qv::test::HttpProbe p;
    ASSERT_TRUE(p.connect(program_->port(), 10));
    const std::size_t over = DOCUMENT_CAP_BYTES + 1;
    std::ostringstream size_line;
    size_line << std::hex << over << "\r\n";
    ASSERT_TRUE(
        p.send(head + "Transfer-Encoding: chunked\r\n\r\n" + size_line.str() + std::string(over, 'd')));
    EXPECT_TRUE(p.answer().starts_with("413 ")) << "the document over the cap was not refused";
    const std::string emit = R"({"event":"smuggled","payload":1})";
    (void)p.send("POST /ipc/plugin:event|emit HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " +
                 program_->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(emit.size()) + "\r\n\r\n" + emit);
    EXPECT_EQ(p.answer(), "") << "a call after the refused body was answered";
    EXPECT_EQ(program_->call("is_recording"), "200 false");
    EXPECT_EQ(events->count("smuggled"), 0u) << "a call after the refused body ran";
}

TEST_F(UploadsInProgram, ADocumentIsReadFromItsUploadAndThenRemoved) {
    auto sent = upload("document", "agenda%20%C3%A9t%C3%A9.md", "# Agenda\r\n\r\n\r\nBudget   \r\n",
                       program_->auth());
    ASSERT_EQ(sent->status, 200) << sent->body;
    const Json file = Json::parse(sent->body);
    EXPECT_EQ(file["name"], "agenda été.md");
    EXPECT_TRUE(fs::is_regular_file(std::string(file["path"])));
    EXPECT_EQ(held_uploads(), 1u);

    const Json document = program_->result("api_pick_context_document", {{"uploadId", file["id"]}});
    EXPECT_EQ(document, (Json{{"name", "agenda été.md"}, {"text", "# Agenda\n\nBudget"}}));
    EXPECT_EQ(held_uploads(), 0u);
    EXPECT_EQ(program_->call("api_pick_context_document", Json{{"uploadId", file["id"]}}),
              R"(400 "The document did not reach the program. Attach it again.")");
    // Without an upload the call is the window's dialog, which headless answers as cancelled.
    EXPECT_EQ(program_->call("api_pick_context_document"), "200 null");

    // An upload the page no longer needs is freed on request.
    auto dropped = upload("audio", "talk.wav", "RIFF", program_->auth());
    ASSERT_EQ(dropped->status, 200);
    const std::string id = Json::parse(dropped->body)["id"];
    EXPECT_EQ(program_->client()->Delete("/upload/" + id, program_->auth())->status, 204);
    EXPECT_EQ(held_uploads(), 0u);
}

TEST_F(UploadsInProgram, APdfsReaderEndsWhenTheBrowserGivesUpOnTheCall) {
    const std::size_t case_log = program_->program().log_size();  // where this case's lines begin
    auto sent = upload("document", "endless.pdf", endless_pdf(), program_->auth());
    ASSERT_EQ(sent->status, 200) << sent->body;
    const std::string body = Json{{"uploadId", Json::parse(sent->body)["id"]}}.dump();
    qv::test::HttpProbe browser;
    ASSERT_TRUE(browser.connect(program_->port()));
    ASSERT_TRUE(browser.send("POST /ipc/api_pick_context_document HTTP/1.1\r\nHost: " + host_ +
                             "\r\nAuthorization: Bearer " + program_->token() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string started = "quorvantelix-pdf-text reads a document (process ";
    ASSERT_TRUE(wait_log(started));
    const std::string log = program_->log();
    const pid_t reader = std::stoi(log.substr(log.find(started, case_log) + started.size()));
    EXPECT_EQ(::kill(reader, 0), 0) << "the reader is not running";

    browser.close();  // as a page that was closed, or whose fetch was aborted
    EXPECT_TRUE(wait_log("quorvantelix-pdf-text (process " + std::to_string(reader) +
                         ") stopped: its caller has gone"));
    EXPECT_EQ(::kill(reader, 0), -1) << "the reader outlived its call";
    EXPECT_EQ(errno, ESRCH);
    // The upload is released as after any reading, once the command has its reader's end (just after
    // the line above; the release itself tells nothing), and the program goes on answering.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         held_uploads() != 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held_uploads(), 0u);
    EXPECT_EQ(program_->call("is_recording"), "200 false");
}

}  // namespace
