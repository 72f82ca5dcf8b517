#pragma once
// Local files of the asset scope over loopback HTTP. WebKit's media player loads only web, file and
// blob addresses, not the window's own asset scheme, so the window serves a meeting's audio here:
// GET (and HEAD) /asset/<percent-encoded absolute path>?token=<this run's token>, answered only for a
// file the asset scope grants, with byte ranges honoured (206 and Content-Range) so the player
// seeks. The Host must be this server's own loopback address; anything else, or a wrong token, is
// refused. The headless front door answers its own /asset/ requests the same way.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shell/app.hpp"
#include "shell/loopback_server.hpp"
#include "util/expected.hpp"

namespace qv::shell {

// Answers a request whose route's first group is the (percent-decoded) path: 403 unless it names a
// regular file the scope grants; else the file, by the one range asked when there is one (416 for a
// range past its end, the whole file for a Range that is no valid byte range; see select_byte_range).
void answer_local_file(const AssetScope& scope, const httplib::Request& req, httplib::Response& res);

// Puts the request's Range within an answer of `size` bytes, to be served as 206 with its
// Content-Range when the answer is written; an invalid Range, or several ranges, leave the whole
// answer. A range that starts past the end is answered 416 here: false. Its server must be a
// LoopbackServer, which leaves the Range header to the handler.
bool select_byte_range(const httplib::Request& req, httplib::Response& res, std::uint64_t size);

// Compares two secrets in time that does not depend on where they differ.
bool equal_constant_time(std::string_view a, std::string_view b);

class LocalFileServer {
public:
    // Binds 127.0.0.1 on a free port and serves on a thread of its own until destroyed.
    static expected<std::unique_ptr<LocalFileServer>, std::string> start(const AssetScope& scope);
    ~LocalFileServer();
    LocalFileServer(const LocalFileServer&) = delete;
    LocalFileServer& operator=(const LocalFileServer&) = delete;

    // "http://127.0.0.1:<port>".
    const std::string& origin() const { return origin_; }
    const std::string& token() const { return token_; }
    // The address of a local file: origin, "/asset/", the encoded path and the token.
    std::string url(const std::filesystem::path& file) const;

private:
    explicit LocalFileServer(const AssetScope& scope);

    const AssetScope& scope_;
    LoopbackServer server_;
    std::thread thread_;
    std::string token_;
    std::string host_;
    std::string origin_;
};

}  // namespace qv::shell
