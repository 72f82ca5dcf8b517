/*
 * Serves granted local files over HTTP on 127.0.0.1. start() makes the token, installs the guard
 * and the route, binds a port and only then starts the thread, since the guard compares Host with
 * the host_ built from that port. A request that passes the guard goes to answer_local_file(),
 * which checks path and scope, lets select_byte_range() settle the range and leaves the reading to
 * a content provider. url() builds addresses in the form the guard and the route accept.
 */
#include "shell/file_server.hpp"

#include <algorithm>
#include <chrono>

#include "shell/assets.hpp"
#include "shell/front_door.hpp"
#include "util/fs.hpp"

namespace qv::shell {
namespace {

constexpr std::string_view TARGET = "qv::shell::file_server";

// Everything but unreserved characters percent-encoded, as the page's encodeURIComponent does.
std::string encode_component(std::string_view text) {
    std::string out;
    // unsigned char keeps bytes from 0x80 up non-negative, as std::isalnum needs. Each byte of a
    // multi-byte character is encoded by itself, and '/' becomes %2F.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // diff gathers the differing bits of all pairs, so the loop runs to its end even when the
    // first bytes differ.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool select_byte_range(const httplib::Request& req, httplib::Response& res, std::uint64_t size) {
    res.set_header("Accept-Ranges", "bytes");
    if (!req.has_header("Range")) return true;
    // The HTTP library serves the request's ranges as they stand when it writes the answer (even
    // one past the end); the request is the server's own object, handed to the handler read-only.
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    // Cleared first, so a Range that yields no usable range leaves the list empty and the whole
    // answer goes out.
    ranges.clear();
    bool unsatisfiable = false;
    const auto range = parse_byte_range(req.get_header_value("Range"), size, &unsatisfiable);
    if (unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        res.set_content(std::string(), "text/plain");
        return false;
    }
    // The library's pairs hold the first and last byte, both included: offset 100 and length 50
    // become 100 and 149.
    if (range)
        ranges.emplace_back(static_cast<ssize_t>(range->offset),
                            static_cast<ssize_t>(range->offset + range->length - 1));
    return true;
}

void answer_local_file(const AssetScope& scope, const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1];
    auto forbid = [&res] {
        res.status = 403;
        res.set_content("Forbidden", "text/plain");
    };
    // A decoded %00 would cut the path short as a C string: control characters are refused first.
    if (fsx::path_text_problem(path)) return forbid();
    std::error_code ec;
    // canonical() resolves symlinks and "..", so the scope is judged on the file really reached.
    // It fails for a missing path, which gets the same 403 as one outside the scope.
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec || !scope.is_allowed(canonical) || !std::filesystem::is_regular_file(canonical, ec))
        return forbid();
    const std::uint64_t size = std::filesystem::file_size(canonical, ec);
    auto head = ec ? expected<std::string, std::string>(unexpected(ec.message()))
                   : read_file_range(canonical, 0, std::min<std::uint64_t>(size, 16));
    if (!head) return forbid();
    if (!select_byte_range(req, res, size)) return;
    // An empty file is answered here because the provider below takes an empty read for a failure.
    if (size == 0) {
        res.set_content(std::string(), local_file_type(canonical, *head).c_str());
        return;
    }
    // The server answers a Range with 206 and its Content-Range and asks the provider for exactly
    // those bytes.
    res.set_content_provider(static_cast<std::size_t>(size), local_file_type(canonical, *head).c_str(),
                             [canonical](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Reads at most 1 MiB a call; the library calls again with a
                                 // later offset until the length is sent. The path is captured by
                                 // value because this runs after the handler has returned.
                                 auto bytes = read_file_range(canonical, offset,
                                                              std::min<std::size_t>(length, 1 << 20));
                                 if (!bytes || bytes->empty()) return false;
                                 return sink.write(bytes->data(), bytes->size());
                             });
}

// The scope is held by reference, so it must outlive the server.
LocalFileServer::LocalFileServer(const AssetScope& scope) : scope_(scope) {}

expected<std::unique_ptr<LocalFileServer>, std::string> LocalFileServer::start(const AssetScope& scope) {
    std::unique_ptr<LocalFileServer> self(new LocalFileServer(scope));
    self->token_ = random_hex(32);
    // The handlers and the thread keep this pointer; it stays valid when the unique_ptr is moved
    // to the caller, as the object itself stays in place.
    LocalFileServer* s = self.get();
    s->server_.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
        const bool allowed = req.get_header_value("Host") == s->host_ &&
                             (req.method == "GET" || req.method == "HEAD") && req.has_param("token") &&
                             equal_constant_time(req.get_param_value("token"), s->token_);
        if (!allowed) {
            res.status = 403;
            res.set_content("Forbidden", "text/plain");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        LoopbackServer::admit_current();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s->server_.Get(R"(/asset/(.+))", [s](const httplib::Request& req, httplib::Response& res) {
        answer_local_file(s->scope_, req, res);
    });
    // Binding fixes the port before the thread starts, so host_ and origin_ are complete before
    // the first request is read.
    const int port = s->server_.bind_to_any_port("127.0.0.1");
    if (port < 0) return unexpected(std::string("could not bind 127.0.0.1"));
    s->host_ = fmt::format("127.0.0.1:{}", port);
    s->origin_ = "http://" + s->host_;
    s->thread_ = std::thread([s] { s->server_.listen_after_bind(); });
    // stop() only reaches a server whose loop runs.
    for (int i = 0; i < 1000 && !s->server_.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    qv::log::info(TARGET, "Serving granted local files on {}", s->origin_);
    return self;
}

LocalFileServer::~LocalFileServer() {
    server_.wake_idle();
    server_.stop();
    // Joining here keeps the members the handlers use alive until the loop has returned. After a
    // failed bind there is no thread to join.
    if (thread_.joinable()) thread_.join();
}

std::string LocalFileServer::url(const std::filesystem::path& file) const {
    // For "/tmp/a b.ogg" the path part is /asset/%2Ftmp%2Fa%20b.ogg; the token is hex and needs no
    // encoding.
    return fmt::format("{}/asset/{}?token={}", origin_, encode_component(file.string()), token_);
}

}  // namespace qv::shell
