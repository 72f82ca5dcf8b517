#include "fakes/model_hosting_server.hpp"

#include <httplib.h>

#include <fstream>

namespace qv::fakes {

ModelHostingServer::ModelHostingServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

ModelHostingServer::~ModelHostingServer() {
    release_stalls();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ModelHostingServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelHostingServer::serve(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    Entry e;
    e.size = content.size();
    e.content = std::move(content);
    entries_[path] = std::move(e);
}

void ModelHostingServer::serve_file(const std::string& path, const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    Entry e;
    e.file = file;
    e.size = std::filesystem::file_size(file);
    entries_[path] = std::move(e);
}

void ModelHostingServer::set_mode(const std::string& path, Mode mode) {
    std::lock_guard lock(mutex_);
    entries_[path].mode = mode;
}

void ModelHostingServer::set_stall_after(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    stall_after_ = bytes;
}

void ModelHostingServer::release_stalls() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_cv_.notify_all();
}

std::vector<ModelHostingServer::Request> ModelHostingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ModelHostingServer::handle(const void* req_ptr, void* res_ptr) {
    const auto& req = *static_cast<const httplib::Request*>(req_ptr);
    auto& res = *static_cast<httplib::Response*>(res_ptr);
    std::optional<std::string> range;
    if (req.has_header("Range")) range = req.get_header_value("Range");
    // This fake answers ranges itself; the library must not rewrite its responses.
    const_cast<httplib::Request&>(req).ranges.clear();
    Entry entry;
    std::uint64_t stall_after;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.path, range});
        auto it = entries_.find(req.path);
        if (it == entries_.end()) {
            res.status = 404;
            return;
        }
        entry = it->second;
        stall_after = stall_after_;
    }
    const std::uint64_t size = entry.size;
    std::optional<std::uint64_t> start;
    if (range && range->rfind("bytes=", 0) == 0) start = std::stoull(range->substr(6));

    switch (entry.mode) {
        case Mode::Missing:
            res.status = 404;
            return;
        case Mode::RedirectToHttp:
            res.status = 302;
            res.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere" + req.path);
            return;
        case Mode::RangeIgnored:
            start.reset();
            break;
        case Mode::AlwaysUnsatisfied:
            if (start) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            break;
        default:
            break;
    }
    if (start && *start >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    const std::uint64_t from = start.value_or(0);
    const std::uint64_t length = size - from;
    res.status = start ? 206 : 200;
    if (start) {
        const std::uint64_t total = entry.mode == Mode::WrongTotal ? size + 1 : size;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                            "/" + std::to_string(total));
    }
    auto read_at = [entry](std::uint64_t offset, std::uint64_t n) {
        if (!entry.file) return entry.content.substr(offset, n);
        std::string buf(n, '\0');
        std::ifstream in(*entry.file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(buf.data(), static_cast<std::streamsize>(n));
        buf.resize(static_cast<std::size_t>(in.gcount()));
        return buf;
    };
    constexpr std::uint64_t PIECE = 1 << 20;
    if (entry.mode == Mode::Overlong) {
        res.set_chunked_content_provider(
            "application/octet-stream", [=](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= length + 1) {
                    sink.done();
                    return true;
                }
                if (offset >= length) return sink.write("X", 1);
                auto piece = read_at(from + offset, std::min(PIECE, length - offset));
                return sink.write(piece.data(), piece.size());
            });
        return;
    }
    const bool stall = entry.mode == Mode::Stall;
    res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                             [=, this](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                                 std::uint64_t n = std::min<std::uint64_t>(want, PIECE);
                                 if (stall) {
                                     if (offset >= stall_after) {
                                         std::unique_lock lock(mutex_);
                                         released_cv_.wait(lock, [&] { return released_; });
                                         return false;  // close without the rest
                                     }
                                     n = std::min<std::uint64_t>(n, stall_after - offset);
                                 }
                                 auto piece = read_at(from + offset, n);
                                 return sink.write(piece.data(), piece.size());
                             });
}

}  // namespace qv::fakes
