#pragma once
// A fake model-hosting service on 127.0.0.1 and a free port: serves files by path with byte ranges
// ("Range: bytes=N-" gives 206 with Content-Range, a start at or past the end gives 416 with
// "bytes */size"), and can misbehave per path in the ways a real host or proxy might. Every request
// is logged with its path, Range header and all its headers.
//
// Repositories: files added with serve_repo_* are served at /<repo>/resolve/main/<file> and listed,
// one folder per request, at /api/models/<repo>/tree/main[/<folder>] as a JSON array of
// {"type","path","size"} entries (folders first), optionally split into pages linked by
// `Link: <...?cursor=N>; rel="next"`. A file with validators sends ETag / Last-Modified and honours
// "If-Range": a validator that does not match turns a range request into a whole 200.
//
// The server also answers requests whose target is an absolute URI (as a client sends them to an
// HTTP proxy) as if for that URI's path; the log keeps the target as sent. A second listener on
// another port serves the same entries (the target of RedirectToSecond).
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::fakes {

class ModelHostingServer {
public:
    enum class Mode {
        Normal,
        RangeIgnored,       // answers every request with 200 and the whole file
        AlwaysUnsatisfied,  // answers every range request with 416 "bytes */size"
        WrongTotal,         // a range request gets 206 whose total is one byte off
        Stall,              // sends stall_after bytes, then nothing until released
        Overlong,           // sends the file plus one byte, chunked (no Content-Length)
        Missing,            // 404
        RedirectToHttp,     // 302 to a plain-HTTP address
        TooManyRequests,    // 429, with the Retry-After of set_retry_after when one is set
        ServerError,        // 500
        Unavailable,        // 503, with the Retry-After of set_retry_after when one is set
        HtmlPage,           // 200 "text/html; charset=utf-8" with an HTML page as the body
        HtmlContentType,    // the file's own bytes, labelled "text/html; charset=utf-8"
        HtmlBody,           // 200 "application/octet-stream" whose body is an HTML page
        ShortByOne,         // the file without its last byte
        RedirectToSecond,   // 302 to the same path (and query) on the second listener
        NoContentLength,    // the exact file, chunked (no Content-Length)
        Silent,             // takes the request and sends nothing, not even a head, until released
    };
    struct Request {
        std::string path;
        std::optional<std::string> range;
        std::string target;                                        // the request target as sent
        std::vector<std::pair<std::string, std::string>> headers;  // in the order received
        int listener = 0;                                          // 0 first, 1 second
        std::optional<std::string> header(const std::string& name) const;
    };

    ModelHostingServer();
    ~ModelHostingServer();
    ModelHostingServer(const ModelHostingServer&) = delete;
    ModelHostingServer& operator=(const ModelHostingServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    std::string second_base_url() const;
    int port() const { return port_; }
    void serve(const std::string& path, std::string content);
    // Serves a file from disk, read as requested (a sparse file costs no memory).
    void serve_file(const std::string& path, const std::filesystem::path& file);
    // Serves `size` bytes made from their offsets (generated_byte), so any size costs no memory.
    void serve_generated(const std::string& path, std::uint64_t size);
    static char generated_byte(std::uint64_t offset);
    void set_mode(const std::string& path, Mode mode);
    // Misbehaves for the next `times` requests of the path only.
    void set_mode(const std::string& path, Mode mode, int times);
    void set_stall_after(std::uint64_t bytes);
    // Lets stalled and silent responses end (they close without sending the rest).
    void release_stalls();
    void set_retry_after(std::optional<std::string> value);
    void set_validators(const std::string& path, std::optional<std::string> etag,
                        std::optional<std::string> last_modified);

    // Repository files; each gets a strong ETag made from its content (or size) by default.
    void serve_repo_file(const std::string& repo, const std::string& file, std::string content);
    void serve_repo_generated(const std::string& repo, const std::string& file, std::uint64_t size);
    // Every regular file below `dir`, by its path relative to `dir`, under `prefix` ("" or "a/b/").
    void serve_repo_directory(const std::string& repo, const std::filesystem::path& dir,
                              const std::string& prefix = "");
    // A raw JSON object appended to the listing of `folder` ("" for the root), served or not.
    void add_listing_entry(const std::string& repo, const std::string& folder, std::string json_object);
    // 0 (the default) lists a folder in one page.
    void set_listing_page_size(std::size_t entries);
    // A fixed Link header for every page of that folder's listing.
    void set_listing_link(const std::string& repo, const std::string& folder, std::string link);
    static std::string file_path(const std::string& repo, const std::string& file);
    static std::string listing_path(const std::string& repo, const std::string& folder);

    std::vector<Request> requests() const;
    void clear_requests();
    // Called with each request as it arrives, before it is answered (on the server's threads).
    void on_request(std::function<void(const Request&)> observer);

private:
    struct Entry {
        std::string content;
        std::optional<std::filesystem::path> file;
        bool generated = false;
        std::uint64_t size = 0;
        std::optional<std::string> etag;
        std::optional<std::string> last_modified;
    };
    struct ModeRule {
        Mode mode = Mode::Normal;
        int remaining = -1;  // -1: every request
    };
    struct Listing {
        std::set<std::string> files;
        std::map<std::string, std::vector<std::string>> extra;  // folder -> raw entries
        std::map<std::string, std::string> links;               // folder -> Link header
    };
    void handle(const void* req, void* res, int listener);
    void serve_listing(const std::string& repo, const std::string& folder, const std::string& host,
                       const std::string& cursor, void* res);
    std::optional<std::pair<std::string, std::string>> listing_target(const std::string& path) const;

    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<httplib::Server> second_;
    std::thread thread_;
    std::thread second_thread_;
    int port_ = 0;
    int second_port_ = 0;
    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable released_cv_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, ModeRule> modes_;
    std::map<std::string, Listing> repos_;
    std::vector<Request> requests_;
    std::uint64_t stall_after_ = 10;
    bool released_ = false;
    std::optional<std::string> retry_after_;
    std::size_t page_size_ = 0;
    std::function<void(const Request&)> observer_;
};

}  // namespace qv::fakes
