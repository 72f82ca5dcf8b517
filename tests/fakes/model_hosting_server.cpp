/*
 * Answers HTTP GET requests on two loopback ports from a table of in-memory, on-disk or generated
 * entries, and can misbehave on chosen paths. Both listeners feed handle, which logs the request,
 * copies the matching mode, entry and settings under mutex_, then builds the reply without the
 * lock. A path below a known repository's listing root goes to serve_listing, which derives
 * folders from the stored file names. Tests change the tables from their own threads while the
 * servers run, so the setters take the same mutex. Replies held back by Stall or Silent end only
 * after release_stalls, which the destructor also calls.
 */
#include "fakes/model_hosting_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace qv::fakes {

namespace {

// Used both to build listing paths and to recognise them, so listing_path and listing_target
// cannot drift apart.
const char* const TREE_PREFIX = "/api/models/";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Turns "a%20b" into "a b". A percent sign without two hex digits after it is copied as it stands,
// so malformed input does not throw, and '+' is left alone. Needed only for absolute-URI targets,
// because the library has already decoded req.path.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through, so UTF-8 names
// survive; the unsigned cast keeps them from looking like negative control characters where char
// is signed.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// Hashes the seed with xor and multiply, wrapping at 64 bits, so equal seeds give equal tags. The
// double quotes are part of the value, because handle compares If-Range with the stored text
// exactly.
std::string strong_etag(const std::string& seed) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : seed) h = (h ^ c) * 1099511628211ull;
    char buf[32];
    std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
    return buf;
}

const char* const HTML_PAGE =
    "<!DOCTYPE html>\n<html><head><title>Too many requests</title></head>"
    "<body><h1>Slow down</h1></body></html>\n";

}  // namespace

// Header names are compared without regard to case; when a header is repeated, the first one
// received wins.
std::optional<std::string> ModelHostingServer::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

ModelHostingServer::ModelHostingServer()
    : server_(std::make_unique<httplib::Server>()), second_(std::make_unique<httplib::Server>()) {
    // The pattern matches every path, so routing is left to handle. The last argument tells it
    // which listener took the request.
    server_->Get(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res, 0); });
    second_->Get(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res, 1); });
    // Both ports are known before either thread starts, so handlers can read port_ and
    // second_port_ without a lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    second_port_ = second_->bind_to_any_port("127.0.0.1");
    // The constructor returns only once both listeners run, so a test can connect at once.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    second_thread_ = std::thread([this] { second_->listen_after_bind(); });
    while (!server_->is_running() || !second_->is_running()) std::this_thread::yield();
}

ModelHostingServer::~ModelHostingServer() {
    // Must come first: a handler waiting in a Stall or Silent reply would otherwise never finish,
    // and the joins below would hang.
    release_stalls();
    server_->stop();
    second_->stop();
    if (thread_.joinable()) thread_.join();
    if (second_thread_.joinable()) second_thread_.join();
}

std::string ModelHostingServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string ModelHostingServer::second_base_url() const {
    return "http://127.0.0.1:" + std::to_string(second_port_);
}

void ModelHostingServer::serve(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    Entry e;
    // The size is read before the content is moved away. Assigning a fresh Entry also drops
    // validators set earlier for this path.
    e.size = content.size();
    e.content = std::move(content);
    entries_[path] = std::move(e);
}

// The size is fixed here, while the bytes are read from disk for each piece sent, so the file must
// stay in place and keep its length while it is served. A missing file makes file_size throw
// before the table changes.
void ModelHostingServer::serve_file(const std::string& path, const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    Entry e;
    e.file = file;
    e.size = std::filesystem::file_size(file);
    entries_[path] = std::move(e);
}

void ModelHostingServer::serve_generated(const std::string& path, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    Entry e;
    e.generated = true;
    e.size = size;
    entries_[path] = std::move(e);
}

// The byte depends on the offset alone, so a test can check any part of a download without keeping
// the data. Offset 0 gives 0; offset 1 gives 2654435761 >> 11 = 1296111, whose low byte is 239.
char ModelHostingServer::generated_byte(std::uint64_t offset) {
    return static_cast<char>((offset * 2654435761ull) >> 11);
}

// handle counts down only positive values, so -1 keeps the rule until it is replaced or set to
// Normal.
void ModelHostingServer::set_mode(const std::string& path, Mode mode) { set_mode(path, mode, -1); }

void ModelHostingServer::set_mode(const std::string& path, Mode mode, int times) {
    std::lock_guard lock(mutex_);
    if (mode == Mode::Normal) {
        modes_.erase(path);
    } else {
        modes_[path] = ModeRule{mode, times};
    }
}

// Each request copies this value on arrival, so a change affects later requests and not one
// already being answered.
void ModelHostingServer::set_stall_after(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    stall_after_ = bytes;
}

void ModelHostingServer::release_stalls() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter cannot miss it between testing the flag and going
        // to sleep. Nothing resets it: after one release, later Stall and Silent requests no
        // longer wait.
        released_ = true;
    }
    released_cv_.notify_all();
}

void ModelHostingServer::set_retry_after(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    retry_after_ = std::move(value);
}

// Call this after serving the path, since serve and its variants replace the whole entry,
// validators included. An empty optional removes that header from later replies.
void ModelHostingServer::set_validators(const std::string& path, std::optional<std::string> etag,
                                        std::optional<std::string> last_modified) {
    std::lock_guard lock(mutex_);
    auto& e = entries_[path];
    e.etag = std::move(etag);
    e.last_modified = std::move(last_modified);
}

std::string ModelHostingServer::file_path(const std::string& repo, const std::string& file) {
    return "/" + repo + "/resolve/main/" + file;
}

// For repo "a/b" and folder "c" this gives "/api/models/a/b/tree/main/c"; an empty folder gives
// the root without a trailing slash.
std::string ModelHostingServer::listing_path(const std::string& repo, const std::string& folder) {
    return TREE_PREFIX + repo + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

void ModelHostingServer::serve_repo_file(const std::string& repo, const std::string& file,
                                         std::string content) {
    // Hashed before the content is moved into serve. That call locks the non-recursive mutex
    // itself, so the lock here is taken only after it returns.
    const std::string etag = strong_etag(content);
    serve(file_path(repo, file), std::move(content));
    std::lock_guard lock(mutex_);
    entries_[file_path(repo, file)].etag = etag;
    // Names go into files only after their entry exists, because serve_listing looks up each size
    // with at(), which throws for an unknown path.
    repos_[repo].files.insert(file);
}

void ModelHostingServer::serve_repo_generated(const std::string& repo, const std::string& file,
                                              std::uint64_t size) {
    serve_generated(file_path(repo, file), size);
    std::lock_guard lock(mutex_);
    // There is no stored content to hash, so the tag comes from the name and size: changing either
    // changes the tag.
    entries_[file_path(repo, file)].etag = strong_etag(file + std::to_string(size));
    repos_[repo].files.insert(file);
}

// Reads each file fully into memory, so later changes on disk are not seen. The prefix is joined
// as it is and needs its own trailing slash; generic_string gives forward slashes on every
// platform.
void ModelHostingServer::serve_repo_directory(const std::string& repo, const std::filesystem::path& dir,
                                              const std::string& prefix) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        serve_repo_file(repo, prefix + std::filesystem::relative(item.path(), dir).generic_string(),
                        std::move(content));
    }
}

void ModelHostingServer::add_listing_entry(const std::string& repo, const std::string& folder,
                                           std::string json_object) {
    std::lock_guard lock(mutex_);
    // The text is not checked, so a test can list odd or broken entries. Naming a new repository
    // here also creates it, which makes its listing paths answer.
    repos_[repo].extra[folder].push_back(std::move(json_object));
}

void ModelHostingServer::set_listing_page_size(std::size_t entries) {
    std::lock_guard lock(mutex_);
    page_size_ = entries;
}

void ModelHostingServer::set_listing_link(const std::string& repo, const std::string& folder,
                                          std::string link) {
    std::lock_guard lock(mutex_);
    // Takes the place of the computed next link on every page, the last one included, so a client
    // that follows it can be led anywhere, even in a loop.
    repos_[repo].links[folder] = std::move(link);
}

std::vector<ModelHostingServer::Request> ModelHostingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ModelHostingServer::on_request(std::function<void(const Request&)> observer) {
    std::lock_guard lock(mutex_);
    // An empty function turns observation off, as handle tests it before use.
    observer_ = std::move(observer);
}

void ModelHostingServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// (repo, folder) of a listing path, for a repository this server knows; called under the lock.
std::optional<std::pair<std::string, std::string>> ModelHostingServer::listing_target(
    const std::string& path) const {
    // rfind with position 0 tests only the start of the string, which makes it a prefix check.
    if (path.rfind(TREE_PREFIX, 0) != 0) return std::nullopt;
    for (const auto& [repo, listing] : repos_) {
        const std::string root = listing_path(repo, "");
        if (path == root) return std::make_pair(repo, std::string());
        // The slash after the root keeps "/tree/mainly" from matching.
        // "/api/models/a/b/tree/main/c/d" gives the pair ("a/b", "c/d").
        if (path.rfind(root + "/", 0) == 0) return std::make_pair(repo, path.substr(root.size() + 1));
    }
    return std::nullopt;
}

void ModelHostingServer::serve_listing(const std::string& repo, const std::string& folder,
                                       const std::string& host, const std::string& cursor, void* res_ptr) {
    auto& res = *static_cast<httplib::Response*>(res_ptr);
    std::vector<std::string> items;
    std::optional<std::string> link;
    std::size_t page_size = 0;
    {
        std::lock_guard lock(mutex_);
        const Listing& listing = repos_.at(repo);
        const std::string prefix = folder.empty() ? "" : folder + "/";
        // Folders are not stored but derived from file names, and the set merges repeats. With
        // files "a.txt", "sub/x" and "sub/y", the root listing shows the folder "sub" once, then
        // "a.txt".
        std::set<std::string> folders;
        std::vector<std::string> files;
        for (const auto& f : listing.files) {
            if (f.rfind(prefix, 0) != 0) continue;
            const std::string rest = f.substr(prefix.size());
            const auto slash = rest.find('/');
            if (slash == std::string::npos) {
                files.push_back(f);
            } else {
                folders.insert(prefix + rest.substr(0, slash));
            }
        }
        for (const auto& d : folders)
            items.push_back("{\"type\":\"directory\",\"oid\":\"0\",\"size\":0,\"path\":" + json_string(d) +
                            "}");
        for (const auto& f : files) {
            const auto size = entries_.at(file_path(repo, f)).size;
            items.push_back("{\"type\":\"file\",\"oid\":\"0\",\"size\":" + std::to_string(size) +
                            ",\"path\":" + json_string(f) + "}");
        }
        // Raw entries follow the real ones and count towards the page size.
        if (auto it = listing.extra.find(folder); it != listing.extra.end())
            items.insert(items.end(), it->second.begin(), it->second.end());
        if (auto it = listing.links.find(folder); it != listing.links.end()) link = it->second;
        page_size = page_size_;
    }
    // The cursor is the index of the first item to send. Five items in pages of two start at 0, 2
    // and 4, and the third page carries no link. A cursor past the end gives an empty array.
    std::size_t from = cursor.empty() ? 0 : std::stoul(cursor);
    std::size_t to = items.size();
    if (page_size > 0) {
        to = std::min(items.size(), from + page_size);
        // The link uses the host the client asked for, so the next page is requested at the same
        // address.
        if (!link && to < items.size())
            link = "<http://" + host + listing_path(repo, folder) + "?cursor=" + std::to_string(to) +
                   ">; rel=\"next\"";
    }
    std::string body = "[";
    for (std::size_t i = from; i < to; ++i) body += (i == from ? "" : ",") + items[i];
    body += "]";
    if (link) res.set_header("Link", *link);
    res.status = 200;
    res.set_content(body, "application/json");
}

void ModelHostingServer::handle(const void* req_ptr, void* res_ptr, int listener) {
    const auto& req = *static_cast<const httplib::Request*>(req_ptr);
    auto& res = *static_cast<httplib::Response*>(res_ptr);
    std::optional<std::string> range;
    if (req.has_header("Range")) range = req.get_header_value("Range");
    // This fake answers ranges itself; the library must not rewrite its responses.
    const_cast<httplib::Request&>(req).ranges.clear();

    // An absolute-URI target (a client using this server as its proxy) names the path after the authority.
    std::string path = req.path;
    std::string query;
    const std::string target = req.target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        const auto authority = target.find("://") + 3;
        const auto slash = target.find('/', authority);
        std::string rest = slash == std::string::npos ? "/" : target.substr(slash);
        const auto q = rest.find('?');
        path = percent_decode(rest.substr(0, q));
    }
    if (const auto q = target.find('?'); q != std::string::npos) query = target.substr(q + 1);
    std::string cursor;
    // Recognised only at the start of the query, which is how the links from serve_listing are
    // written.
    if (query.rfind("cursor=", 0) == 0) cursor = query.substr(7);
    const std::string host = req.has_header("Host") ? req.get_header_value("Host") : "127.0.0.1";

    Entry entry;
    Mode mode = Mode::Normal;
    std::uint64_t stall_after;
    std::optional<std::string> retry_after;
    std::optional<std::pair<std::string, std::string>> listing;
    bool found = false;
    std::function<void(const Request&)> observer;
    std::optional<Request> observed;
    {
        // One lock covers logging, choosing the mode and copying the entry, so a reply is built
        // from a single consistent state even if a test changes the tables meanwhile.
        std::lock_guard lock(mutex_);
        Request logged{path, range, target, {}, listener};
        for (const auto& [k, v] : req.headers) logged.headers.emplace_back(k, v);
        if (observer_) {
            // Copied so that it can be called after the lock is dropped; an observer may then call
            // set_mode or requests without deadlock. The mode of the current request is already
            // chosen by that time.
            observer = observer_;
            observed = logged;
        }
        requests_.push_back(std::move(logged));
        // The second listener is where RedirectToSecond points: it serves the path itself.
        if (auto m = modes_.find(path);
            m != modes_.end() && !(listener == 1 && m->second.mode == Mode::RedirectToSecond)) {
            mode = m->second.mode;
            // With times = 2, the first request leaves 1 and the second reaches 0 and removes the
            // rule, so the third is served normally. The mode was copied above, before the rule is
            // erased.
            if (m->second.remaining > 0 && --m->second.remaining == 0) modes_.erase(m);
        }
        listing = listing_target(path);
        if (auto it = entries_.find(path); it != entries_.end()) {
            entry = it->second;
            found = true;
        }
        stall_after = stall_after_;
        retry_after = retry_after_;
    }
    if (observer) observer(*observed);

    // Waiting inside the handler holds back even the status line, since the library writes the
    // reply after the handler returns. The wait gives up the mutex, so other requests are still
    // served.
    if (mode == Mode::Silent) {
        std::unique_lock lock(mutex_);
        released_cv_.wait(lock, [&] { return released_; });
        res.status = 503;
        return;
    }
    // These modes answer before the entry is looked at, so they also work on listings and on paths
    // that were never served.
    switch (mode) {
        case Mode::Missing:
            res.status = 404;
            return;
        case Mode::TooManyRequests:
        case Mode::Unavailable:
            res.status = mode == Mode::TooManyRequests ? 429 : 503;
            if (retry_after) res.set_header("Retry-After", *retry_after);
            return;
        case Mode::ServerError:
            res.status = 500;
            return;
        case Mode::RedirectToHttp:
            res.status = 302;
            res.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere" + req.path);
            return;
        case Mode::RedirectToSecond:
            res.status = 302;
            // The query goes along so that a listing cursor survives the redirect.
            res.set_header("Location", second_base_url() + path + (query.empty() ? "" : "?" + query));
            return;
        case Mode::HtmlPage:
            res.status = 200;
            res.set_content(HTML_PAGE, "text/html; charset=utf-8");
            return;
        default:
            break;
    }
    // An entry served at exactly a listing path wins over the generated listing.
    if (listing && !found) {
        serve_listing(listing->first, listing->second, host, cursor, &res);
        return;
    }
    if (!found) {
        res.status = 404;
        return;
    }
    if (mode == Mode::HtmlBody) {
        res.status = 200;
        res.set_content(HTML_PAGE, "application/octet-stream");
        return;
    }
    const std::uint64_t size = entry.size;
    bool ranged = range && range->rfind("bytes=", 0) == 0;
    // Only the start is read, as stoull stops at the dash; the reply runs to the end of the file.
    const std::uint64_t asked = ranged ? std::stoull(range->substr(6)) : 0;
    // A validator that no longer matches makes the range void: the whole file follows.
    if (ranged && req.has_header("If-Range") && (entry.etag || entry.last_modified)) {
        const std::string v = req.get_header_value("If-Range");
        if (v != entry.etag.value_or("") && v != entry.last_modified.value_or("")) ranged = false;
    }
    // Set before the range checks so that 200, 206 and 416 replies all carry the validators.
    if (entry.etag) res.set_header("ETag", *entry.etag);
    if (entry.last_modified) res.set_header("Last-Modified", *entry.last_modified);

    switch (mode) {
        case Mode::RangeIgnored:
            ranged = false;
            break;
        case Mode::AlwaysUnsatisfied:
            if (ranged) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            break;
        default:
            break;
    }
    // Also keeps the subtractions below from wrapping around. For an empty file any start is past
    // the end, so a range request gets 416.
    if (ranged && asked >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    const std::uint64_t from = ranged ? asked : 0;
    std::uint64_t length = size - from;
    // Only the body shrinks. For 100 bytes asked from 40, Content-Range still says 40-99/100 while
    // 59 bytes follow.
    if (mode == Mode::ShortByOne && length > 0) --length;
    res.status = ranged ? 206 : 200;
    if (ranged) {
        const std::uint64_t total = mode == Mode::WrongTotal ? size + 1 : size;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                            "/" + std::to_string(total));
    }
    // The entry is captured by value because the library calls the content providers after handle
    // has returned and its locals are gone.
    auto read_at = [entry](std::uint64_t offset, std::uint64_t n) {
        if (entry.generated) {
            std::string buf(n, '\0');
            for (std::uint64_t i = 0; i < n; ++i) buf[i] = generated_byte(offset + i);
            return buf;
        }
        if (!entry.file) return entry.content.substr(offset, n);
        std::string buf(n, '\0');
        std::ifstream in(*entry.file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(buf.data(), static_cast<std::streamsize>(n));
        // Keeps only the bytes really read, in case the file on disk has become shorter.
        buf.resize(static_cast<std::size_t>(in.gcount()));
        return buf;
    };
    const std::string content_type =
        mode == Mode::HtmlContentType ? "text/html; charset=utf-8" : "application/octet-stream";
    // Caps each read, so a huge file or generated entry is never held in memory whole.
    constexpr std::uint64_t PIECE = 1 << 20;
    if (mode == Mode::Overlong || mode == Mode::NoContentLength) {
        const std::uint64_t extra = mode == Mode::Overlong ? 1 : 0;
        // Called again with the number of bytes sent so far until done is signalled. For a 5-byte
        // Overlong body, offset 5 sends the additional "X" and offset 6 ends it; NoContentLength
        // ends at 5.
        res.set_chunked_content_provider(content_type, [=](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= length + extra) {
                sink.done();
                return true;
            }
            if (offset >= length) return sink.write("X", 1);
            auto piece = read_at(from + offset, std::min(PIECE, length - offset));
            return sink.write(piece.data(), piece.size());
        });
        return;
    }
    const bool stall = mode == Mode::Stall;
    res.set_content_provider(static_cast<std::size_t>(length), content_type,
                             [=, this](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                                 std::uint64_t n = std::min<std::uint64_t>(want, PIECE);
                                 if (stall) {
                                     // Counted from the start of this body, not of the file. With
                                     // stall_after at 10, the first call sends 10 bytes and the
                                     // next one waits; a body of 10 bytes or fewer completes
                                     // normally.
                                     if (offset >= stall_after) {
                                         std::unique_lock lock(mutex_);
                                         released_cv_.wait(lock, [&] { return released_; });
                                         return false;  // close without the rest
                                     }
                                     // Cannot wrap, because offsets at or past stall_after have
                                     // returned above.
                                     n = std::min<std::uint64_t>(n, stall_after - offset);
                                 }
                                 auto piece = read_at(from + offset, n);
                                 return sink.write(piece.data(), piece.size());
                             });
}

}  // namespace qv::fakes
