#pragma once
// A fake model-hosting service on 127.0.0.1 and a free port: serves files by path with byte ranges
// ("Range: bytes=N-" gives 206 with Content-Range, a start at or past the end gives 416 with
// "bytes */size"), and can misbehave per file in the ways a real host or proxy might. Every request
// is logged with its path and Range header.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    };
    struct Request {
        std::string path;
        std::optional<std::string> range;
    };

    ModelHostingServer();
    ~ModelHostingServer();
    ModelHostingServer(const ModelHostingServer&) = delete;
    ModelHostingServer& operator=(const ModelHostingServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    void serve(const std::string& path, std::string content);
    // Serves a file from disk, read as requested (a sparse file costs no memory).
    void serve_file(const std::string& path, const std::filesystem::path& file);
    void set_mode(const std::string& path, Mode mode);
    void set_stall_after(std::uint64_t bytes);
    // Lets stalled responses end (they close without sending the rest).
    void release_stalls();
    std::vector<Request> requests() const;

private:
    struct Entry {
        std::string content;
        std::optional<std::filesystem::path> file;
        std::uint64_t size = 0;
        Mode mode = Mode::Normal;
    };
    void handle(const void* req, void* res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable released_cv_;
    std::map<std::string, Entry> entries_;
    std::vector<Request> requests_;
    std::uint64_t stall_after_ = 10;
    bool released_ = false;
};

}  // namespace qv::fakes
