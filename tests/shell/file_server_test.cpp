// The window's loopback file server: a granted file is served whole or by one byte range under this
// run's token; a file the scope does not grant (by its own path, a parent step or a link), a wrong or
// missing token, another Host and any method but GET and HEAD are refused alike, two Hosts as a
// malformed request.
#include "shell/file_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "support/range_cases.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

class FileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::canonical(qv::test::make_temp_dir("file-server"));
        granted_ = dir_ / "a meeting ü" / "audio.mp4";
        fs::create_directories(granted_.parent_path());
        for (std::size_t i = 0; i < qv::test::RANGE_FILE_BYTES; ++i)
            body_.push_back(static_cast<char>('a' + i % 26));
        qv::test::write_file(granted_, body_);
        qv::test::write_file(dir_ / "a meeting ü" / "other.mp4", "not granted");
        fs::create_symlink(dir_ / "a meeting ü" / "other.mp4", dir_ / "link.mp4");
        scope_.allow_file(granted_);
        scope_.allow_file(dir_ / "link.mp4");
        auto started = qv::shell::LocalFileServer::start(scope_);
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
    }

    httplib::Client client() {
        httplib::Client c(server_->origin());
        c.set_connection_timeout(10);
        c.set_read_timeout(10);
        return c;
    }
    // The server's address of `file` without its origin.
    std::string target(const fs::path& file) const {
        return server_->url(file).substr(server_->origin().size());
    }

    fs::path dir_;
    fs::path granted_;
    std::string body_;
    qv::shell::AssetScope scope_;
    std::unique_ptr<qv::shell::LocalFileServer> server_;
};

TEST_F(FileServerTest, ServesAGrantedFileWholeAndByRange) {
    auto c = client();
    auto whole = c.Get(target(granted_));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, body_);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mp4");
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

    for (const auto& r : qv::test::range_cases()) {
        auto part = c.Get(target(granted_), {{"Range", r.range}});
        ASSERT_TRUE(part) << r.range;
        EXPECT_EQ(part->status, r.status) << r.range;
        EXPECT_EQ(part->body, body_.substr(r.offset, r.length)) << r.range;
        EXPECT_EQ(part->get_header_value("Content-Range"), r.content_range) << r.range;
    }

    auto head = c.Head(target(granted_));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
    EXPECT_TRUE(head->body.empty());
}

TEST_F(FileServerTest, RefusesWhatTheScopeDoesNotGrantAndRequestsWithoutTheToken) {
    auto c = client();
    const std::string token = "?token=" + server_->token();
    const std::string good = target(granted_);
    const std::string path = good.substr(0, good.find('?'));
    struct Case {
        std::string name;
        std::string target;
        httplib::Headers headers;
    };
    const Case refused[] = {
        {"not granted", target(dir_ / "a meeting ü" / "other.mp4"), {}},
        {"a link to a file not granted", target(dir_ / "link.mp4"), {}},
        {"a parent step", target(dir_ / "a meeting ü" / ".." / "a meeting ü" / "other.mp4"), {}},
        {"a folder", target(granted_.parent_path()), {}},
        {"missing", target(dir_ / "missing.mp4"), {}},
        {"no token", path, {}},
        {"a wrong token", path + "?token=" + std::string(server_->token().size(), '0'), {}},
        {"a token prefix", path + "?token=" + server_->token().substr(0, 8), {}},
        {"another host", good, {{"Host", "localhost"}}},
        // Cut at the NUL as a C string, this would be the granted file.
        {"a granted path and more after a NUL", path + "%00.json" + token, {}},
        {"a granted path and a control character", path + "%01" + token, {}},
    };
    // Two Host fields are a malformed request, even when the first is right.
    const std::string host = server_->origin().substr(7);
    auto two_hosts = c.Get(good, {{"Host", host}, {"Host", host}});
    ASSERT_TRUE(two_hosts);
    EXPECT_EQ(two_hosts->status, 400);
    for (const auto& r : refused) {
        auto answer = c.Get(r.target, r.headers);
        ASSERT_TRUE(answer) << r.name;
        EXPECT_EQ(answer->status, 403) << r.name;
        EXPECT_EQ(answer->body.find("not granted"), std::string::npos) << r.name;
    }
    auto elsewhere = c.Get("/index.html" + token);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404);
    auto posted = c.Post(good, "x", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 403);
}

}  // namespace
