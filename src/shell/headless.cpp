// The headless front door: a loopback HTTP server that serves the embedded pages, takes calls on
// POST /ipc/<command> and streams events on GET /events. Every request must carry a session (its
// cookie, or the same value as a Bearer header); the Host must be this server's loopback address
// and port, and an Origin, when sent, its own origin.
//
// The address the program prints carries a launch token that opens one session: the first page load
// with ?token= is answered with a redirect to the same address without it and the session's cookie,
// so the token leaves the address bar before anything else loads. A used token drives nothing
// again, in whatever form it comes; another browser gets a fresh address (new_launch_address(), which
// a second launch of the program prints). Launch tokens live in memory only, and an address opens
// nothing once LAUNCH_TOKEN_LIFETIME has passed since it was printed.
//
// A bookmark of the bare address keeps working across launches: the server listens on the port of
// the last headless launch (kept in the app data folder; DEFAULT_PORT at first), and a session is
// signed with the user's own session key, kept 0600 in the app data folder, so the cookie of an
// earlier launch stays valid for SESSION_LIFETIME by its signed time of issue; a session this run
// issued stays valid for as long on the monotonic clock, so setting the wall clock back or forward
// never locks a browser out of the running program. When the port is taken (by another program or
// another instance) the server takes a free one and its printed line says so. QUORVANTELIX_PORT
// names a port for this run only (0: any free one); it is neither kept nor left when taken. A
// page load without a valid session is answered with a page that says how to get in.
//
// A request's body may be at most COMMAND_BODY_BYTES on /ipc/ and OTHER_BODY_BYTES elsewhere but
// /upload/, whose bodies stream to a file under their use's own cap: a larger one is refused with
// 413 before it is read, and a chunked one with 411 (the server refuses a body of no announced
// length, and ends a connection whose body was refused unread). At most MAX_EVENT_STREAMS event
// streams are open at once; one more is refused with 503. Each stream's slot is free as soon as its
// client goes.
#include <fcntl.h>
#include <httplib.h>
#include <openssl/hmac.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <typeinfo>

#include "assets/serve.hpp"
#include "shell/assets.hpp"
#include "shell/file_server.hpp"
#include "shell/front_door.hpp"
#include "shell/loopback_server.hpp"
#include "shell/uploads.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace qv::shell {
namespace {

constexpr std::string_view TARGET = "qv::shell::headless";
constexpr const char* COOKIE = "quorvantelix_session";
// The port a first headless launch listens on, outside the range the system hands out at random.
constexpr int DEFAULT_PORT = 28417;
constexpr const char* PORT_FILE = "headless_port";
constexpr const char* SESSION_KEY_FILE = "headless_session_key";
constexpr std::chrono::seconds SESSION_LIFETIME{std::chrono::hours(24 * 30)};
// A session of an earlier run issued up to this far in the future is taken still (a clock set back a
// little). Sessions this run issued are timed by the monotonic clock: no change of the wall clock
// ends them.
constexpr std::chrono::seconds SESSION_CLOCK_SLACK{300};
// Sessions this run remembers issuing; beyond this many the oldest is judged by its signed time.
constexpr std::size_t MAX_ISSUED_SESSIONS = 4096;
// Launch tokens printed and not used yet; beyond this many the oldest is dropped.
constexpr std::size_t MAX_LAUNCH_TOKENS = 16;
// A printed address opens a session only this long after it was printed.
constexpr std::chrono::minutes LAUNCH_TOKEN_LIFETIME{10};
constexpr const char* BRIDGE_PATH = "/__quorvantelix__/bridge.js";
constexpr std::size_t COMMAND_BODY_BYTES = 8u << 20;
constexpr std::size_t OTHER_BODY_BYTES = 64u << 10;
constexpr std::size_t UPLOAD_BODY_BYTES = std::size_t{64} << 30;
constexpr std::size_t MAX_EVENT_STREAMS = 32;
// A page load without a session: how to get in, with nothing that loads or runs.
constexpr const char* SIGN_IN_PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvantelix: open it from its address</title>
<style>body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:4em auto;padding:0 1em}
@media (prefers-color-scheme:dark){body{background:#111;color:#eee}}code{font-size:90%}</style></head>
<body><main><h1>Open Quorvantelix from the address it printed</h1>
<p>This browser has no Quorvantelix session yet, or its session has ended.</p>
<p>Run <code>quorvantelix</code> in a terminal (a running Quorvantelix stays as it is): it prints a line
<code>Quorvantelix listening on http://127.0.0.1:&hellip;/?token=&hellip;</code>. Open that whole address
in this browser once. From then on this page and its bookmarks open directly for 30 days.</p>
</main></body></html>
)";

// The announced length, or nothing when none is given (the server lets only plain numbers through).
std::optional<std::uint64_t> content_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return std::nullopt;
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// `text` percent-encoded but for unreserved characters and those of `kept`.
std::string percent_encoded(std::string_view text, std::string_view kept) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || std::string_view("-._~").find(c) != std::string_view::npos ||
            kept.find(c) != std::string_view::npos)
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", u);
    }
    return out;
}

// The request's address without its "token" query parameters, as the Location of a redirect on
// this server (never an address of another host, such as "//host/").
std::string address_without_token(const httplib::Request& req) {
    const std::size_t first = req.path.find_first_not_of('/');
    std::string out =
        "/" + percent_encoded(first == std::string::npos ? "" : req.path.substr(first), "/:@!$&'()*+,;=");
    char separator = '?';
    for (const auto& [name, value] : req.params) {
        if (name == "token") continue;
        out += separator;
        out += percent_encoded(name, "") + "=" + percent_encoded(value, "");
        separator = '&';
    }
    return out;
}

std::string cookie_value(const std::string& header, std::string_view name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 15]);
    }
    return out;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    }
    return out;
}

std::string first_line_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The user's session key: read from the app data folder, made there when missing or unreadable. A
// key that cannot be kept is this run's alone (its sessions end with it).
std::string load_session_key(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / SESSION_KEY_FILE;
    const std::string kept = first_line_of(file);
    if (kept.size() == 64 && from_hex(kept)) {
        if (auto private_file = fsx::make_private_file(file); !private_file)
            qv::log::warn(TARGET, "Could not keep the session key private: {}", private_file.error());
        return kept;
    }
    std::string key = random_hex(32);
    auto folder = fsx::make_private_folder(dir);
    auto written = folder ? fsx::atomic_write(file, key + "\n", fsx::PRIVATE_FILE_MODE)
                          : expected<void, std::string>(unexpected(folder.error().message()));
    if (!written)
        qv::log::warn(TARGET, "Could not keep the session key ({}); browser sessions end with this run",
                      written.error());
    return key;
}

// The port the last headless launch listened on, or DEFAULT_PORT.
int kept_port(const std::filesystem::path& dir) {
    const std::string text = first_line_of(dir / PORT_FILE);
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 1024 || port > 65535)
        return DEFAULT_PORT;
    return port;
}

void keep_port(const std::filesystem::path& dir, int port) {
    if (kept_port(dir) == port && std::filesystem::exists(dir / PORT_FILE)) return;
    auto folder = fsx::make_private_folder(dir);
    auto written =
        folder ? fsx::atomic_write(dir / PORT_FILE, std::to_string(port) + "\n", fsx::PRIVATE_FILE_MODE)
               : expected<void, std::string>(unexpected(folder.error().message()));
    if (!written) qv::log::warn(TARGET, "Could not keep the headless port: {}", written.error());
}

// A session is 32 bytes in hex: the second it was issued (8 bytes, big-endian), 8 random bytes, and
// the first 16 bytes of their HMAC-SHA256 under the session key.
class SessionSigner {
public:
    explicit SessionSigner(std::string key) : key_(std::move(key)) {}

    std::string issue() {
        unsigned char body[16];
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        for (int i = 0; i < 8; ++i)
            body[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(now) >> (56 - 8 * i));
        const auto nonce = from_hex(random_hex(8));
        std::copy(nonce->begin(), nonce->end(), body + 8);
        std::string session = hex(body, sizeof body) + mac(body);
        std::lock_guard lock(issued_mutex_);
        if (issued_order_.size() >= MAX_ISSUED_SESSIONS) {
            issued_.erase(issued_order_.front());
            issued_order_.pop_front();
        }
        issued_.emplace(session, std::chrono::steady_clock::now());
        issued_order_.push_back(session);
        return session;
    }

    bool valid(std::string_view session) const {
        if (session.size() != 64) return false;
        const auto body = from_hex(session.substr(0, 32));
        if (!body) return false;
        if (!equal_constant_time(session.substr(32), mac(body->data()))) return false;
        {
            // One of this run's: its age on the monotonic clock, whatever the wall clock says.
            std::lock_guard lock(issued_mutex_);
            if (auto it = issued_.find(std::string(session)); it != issued_.end())
                return std::chrono::steady_clock::now() - it->second < SESSION_LIFETIME;
        }
        std::uint64_t issued = 0;
        for (int i = 0; i < 8; ++i) issued = (issued << 8) | (*body)[static_cast<std::size_t>(i)];
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const auto age = now - static_cast<std::int64_t>(issued);
        return age < SESSION_LIFETIME.count() && age > -SESSION_CLOCK_SLACK.count();
    }

private:
    std::string mac(const unsigned char* body) const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), body, 16, digest, &length) ==
                nullptr ||
            length < 16)
            std::abort();  // no MAC: no session can be trusted
        return hex(digest, 16);
    }

    std::string key_;
    mutable std::mutex issued_mutex_;  // guards issued_ and issued_order_
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> issued_;
    std::deque<std::string> issued_order_;
};

class HeadlessWindow final : public Window {
public:
    explicit HeadlessWindow(const WindowConfig& config)
        : label_(config.label), title_(config.title), visible_(config.visible) {}
    const std::string& label() const override { return label_; }
    expected<void, std::string> show() override {
        visible_ = true;
        return {};
    }
    expected<void, std::string> hide() override {
        visible_ = false;
        return {};
    }
    expected<void, std::string> unminimize() override { return {}; }
    expected<void, std::string> set_focus() override { return {}; }
    bool is_visible() const override { return visible_; }
    std::string title() const override {
        std::lock_guard lock(title_mutex_);
        return title_;
    }
    expected<void, std::string> set_title(const std::string& title) override {
        std::lock_guard lock(title_mutex_);
        title_ = title;
        return {};
    }
    expected<void, std::string> eval(const std::string&) override { return {}; }
    void request_close() override {
        if (!app_) return;
        WindowEvent event{WindowEvent::Kind::CloseRequested};
        FrontDoorAccess::window_event(*app_, *this, event);
        if (!event.close_prevented) visible_ = false;
    }
    App* app_ = nullptr;

private:
    std::string label_;
    mutable std::mutex title_mutex_;  // guards title_
    std::string title_;
    std::atomic<bool> visible_;
};

// One connected event stream. Its stream waits on `wake`, an eventfd made readable by each frame
// queued and by the close.
struct SseClient {
    SseClient() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SseClient() {
        if (wake >= 0) ::close(wake);
    }
    SseClient(const SseClient&) = delete;
    SseClient& operator=(const SseClient&) = delete;
    void notify() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    void clear_wake() const {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
    }

    const int wake;
    std::mutex mutex;  // guards queue, closed
    std::deque<std::string> queue;
    bool closed = false;
};

class HeadlessDoor final : public FrontDoor {
public:
    explicit HeadlessDoor(LoopbackServer::Limits limits) : server_(limits) {}
    ~HeadlessDoor() override { close(); }

    expected<void, std::string> open(App& app) override {
        app_ = &app;
        for (const auto& w : app.context().windows) {
            auto window = std::make_unique<HeadlessWindow>(w);
            window->app_ = &app;
            windows_.emplace(w.label, std::move(window));
        }

        std::optional<int> fixed_port;
        if (const char* env = std::getenv("QUORVANTELIX_PORT"); env != nullptr && *env != '\0') {
            char* end = nullptr;
            long v = std::strtol(env, &end, 10);
            if (*end != '\0' || v < 0 || v > 65535)
                return unexpected(fmt::format("invalid QUORVANTELIX_PORT {}", env));
            fixed_port = static_cast<int>(v);
        }
        const auto data_dir = app.path().app_data_dir();
        signer_.emplace(data_dir ? load_session_key(*data_dir) : random_hex(32));
        server_.set_keep_alive_max_count(1000);
        // Only an upload may be longer than a command's body (the guard refuses the rest before they
        // are read), and it is streamed to disk under its use's own cap.
        server_.set_payload_max_length(UPLOAD_BODY_BYTES);
        // A fault of the core itself: a short text, never the exception's (it may quote the request).
        server_.set_exception_handler(
            [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
                std::string what = "unknown";
                try {
                    if (ep) std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    what = typeid(e).name();
                } catch (...) {
                }
                qv::log::error(TARGET, "Answering {} {} failed ({})", req.method,
                               qv::text::lossy_utf8(std::string_view(req.path).substr(0, 64)), what);
                res.status = 500;
                res.set_content("\"Internal error\"", "application/json");
            });
        server_.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
        // A client that asks before sending its body learns of a refusal before it sends anything.
        server_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
            return guard(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
        });
        server_.Post(R"(/ipc/(.+))",
                     [this](const httplib::Request& req, httplib::Response& res) { ipc(req, res); });
        server_.Post(R"(/upload/([a-z]+))",
                     [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { upload(req, res, reader); });
        server_.Delete(R"(/upload/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
            discard_upload(req, res);
        });
        server_.Get("/events",
                    [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
        server_.Get(BRIDGE_PATH, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(headless_bridge_script(), "text/javascript");
        });
        server_.Get(R"(/asset/(.+))",
                    [this](const httplib::Request& req, httplib::Response& res) { asset(req, res); });
        server_.Get(R"(/.*)",
                    [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });

        int port = 0;
        if (fixed_port) {
            port = *fixed_port;
            if (port == 0) {
                port = server_.bind_to_any_port("127.0.0.1");
                if (port < 0) return unexpected(std::string("could not bind 127.0.0.1"));
            } else if (!server_.bind_to_port("127.0.0.1", port)) {
                return unexpected(fmt::format("could not bind 127.0.0.1:{}", port));
            }
        } else {
            const int wanted = data_dir ? kept_port(*data_dir) : DEFAULT_PORT;
            if (server_.bind_to_port("127.0.0.1", wanted)) {
                port = wanted;
            } else {
                port = server_.bind_to_any_port("127.0.0.1");
                if (port < 0) return unexpected(std::string("could not bind 127.0.0.1"));
                qv::log::warn(TARGET, "Port {} is taken; listening on {} instead", wanted, port);
                moved_from_ = wanted;
            }
            if (data_dir) keep_port(*data_dir, port);
        }
        if (!server_.widen_backlog()) qv::log::warn(TARGET, "Could not widen the listening backlog");
        port_ = port;
        host_ = fmt::format("127.0.0.1:{}", port_);
        origin_ = "http://" + host_;
        {
            std::lock_guard lock(keys_mutex_);
            announcement_ = launch_address_locked();
            if (moved_from_)
                announcement_ += fmt::format(
                    " (port {} is taken, so this launch listens on {}: addresses saved for port {} do not "
                    "reach it)",
                    *moved_from_, port_, *moved_from_);
            opened_ = true;
        }
        keys_changed_.notify_all();
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server whose loop runs, so open() returns once it does.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {};
    }

    void run_loop() override {
        // The address goes out once the work queued before the loop (the program's setup) has run, so
        // a client that reads it finds every command's state in place.
        post([this] {
            std::lock_guard lock(keys_mutex_);
            std::cout << announcement_ << std::endl;
        });
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty() && quit_) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                qv::log::error(TARGET, "UI work failed: {}", e.what());
            }
            lock.lock();
            if (quit_) return;
        }
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quit_ = true;
        cv_.notify_all();
    }

    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        cv_.notify_one();
    }

    void broadcast(const std::string& event, const Json& payload) override {
        Json message = Json::object();
        message["event"] = event;
        message["payload"] = payload;
        std::string frame = "data: " + message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
        std::lock_guard lock(clients_mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto client = it->lock();
            if (!client) {
                it = clients_.erase(it);
                continue;
            }
            {
                std::lock_guard cl(client->mutex);
                client->queue.push_back(frame);
            }
            client->notify();
            ++it;
        }
    }

    Window* window(const std::string& label) override {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    expected<std::unique_ptr<Tray>, std::string> make_tray(App&, TrayConfig config) override {
        return make_model_tray(std::move(config));
    }

    std::string new_launch_address() override {
        std::unique_lock lock(keys_mutex_);
        // A second launch may come while this program still starts.
        keys_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return opened_ || closed_; });
        return opened_ && !closed_ ? launch_address_locked() : std::string();
    }

    void close() override {
        {
            std::lock_guard lock(keys_mutex_);
            if (closed_.exchange(true)) return;
        }
        keys_changed_.notify_all();
        {
            // Work that will never run now: dropping it answers the calls among it.
            std::deque<std::function<void()>> dropped;
            std::lock_guard lock(mutex_);
            dropped.swap(queue_);
        }
        {
            std::lock_guard lock(clients_mutex_);
            for (auto& weak : clients_)
                if (auto c = weak.lock()) {
                    {
                        std::lock_guard cl(c->mutex);
                        c->closed = true;
                    }
                    c->notify();
                }
            clients_.clear();
        }
        server_.wake_idle();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
        // What the client still sends is never read: the server ends a connection whose body is
        // left unread.
        auto refuse = [&](int status, const char* text) {
            res.status = status;
            res.set_content(text, "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        };
        if (req.get_header_value("Host") != host_) return refuse(403, "Forbidden");
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin_)
            return refuse(403, "Forbidden");

        std::string auth = req.get_header_value("Authorization");
        bool authorised = (auth.starts_with("Bearer ") && is_session(auth.substr(7))) ||
                          is_session(cookie_value(req.get_header_value("Cookie"), COOKIE));
        // The launch token serves a page load only, once: it is exchanged for a session whose cookie
        // the redirect sets, and the page loads from the address without it. A token in the address
        // of a browser that has a session already is taken out all the same.
        const bool page_load = req.method == "GET" && !req.path.starts_with("/ipc/") &&
                               req.path != "/events" && !req.path.starts_with("/asset/");
        if (page_load && req.has_param("token")) {
            std::optional<std::string> session = spend_launch_token(req.get_param_value("token"));
            if (session || authorised) {
                LoopbackServer::admit_current();
                res.status = 303;
                res.set_header("Location", address_without_token(req));
                res.set_header("Cache-Control", "no-store");
                if (session)
                    res.set_header("Set-Cookie",
                                   fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", COOKIE,
                                               *session, SESSION_LIFETIME.count()));
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (!authorised && page_load) {
            res.status = 401;
            res.set_header("Cache-Control", "no-store");
            res.set_content(SIGN_IN_PAGE, "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!authorised)
            return refuse(401,
                          "Unauthorized. Open the address Quorvantelix printed, the whole line with its "
                          "?token=. Each address opens one browser session; launching Quorvantelix again "
                          "prints a fresh one.");
        LoopbackServer::admit_current();
        // An upload streams to a file under its own use's cap (see Uploads); every other body is read
        // whole, so it must announce a length within its route's cap.
        if (!req.path.starts_with("/upload/")) {
            if (req.has_header("Transfer-Encoding")) return refuse(411, "Length Required");
            const std::size_t cap = req.path.starts_with("/ipc/") ? COMMAND_BODY_BYTES : OTHER_BODY_BYTES;
            if (auto length = content_length(req); length && *length > cap)
                return refuse(413, "Payload Too Large");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void ipc(const httplib::Request& req, httplib::Response& res) {
        Call call;
        call.command = req.matches[1];
        call.window = "main";
        std::string type = req.get_header_value("Content-Type");
        if (type.starts_with("application/octet-stream")) {
            call.bytes_payload = true;
            call.payload = Json::binary(std::vector<std::uint8_t>(req.body.begin(), req.body.end()));
        } else if (!req.body.empty()) {
            auto parsed = json::parse_strict(req.body);
            if (!parsed) {
                res.status = 400;
                res.set_content(json::dump(Json(parsed.error())), "application/json");
                return;
            }
            call.payload = std::move(*parsed);
        }
        // The answer, and an eventfd made readable when it arrives, kept by whichever of the call and
        // this request is the last to need them.
        struct Answer {
            std::promise<std::pair<bool, std::string>> value;
            int ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            ~Answer() {
                if (ready >= 0) ::close(ready);
            }
        };
        auto answer = std::make_shared<Answer>();
        if (answer->ready < 0) {
            res.status = 503;
            return;
        }
        auto future = answer->value.get_future();
        call.resolver = std::make_shared<Resolver>(call.command, [answer](bool ok, std::string text) {
            answer->value.set_value({ok, std::move(text)});
            const std::uint64_t one = 1;
            (void)!::write(answer->ready, &one, sizeof one);
        });
        const std::shared_ptr<Resolver> resolver = call.resolver;
        app_->invoke(std::move(call));
        // A call still running when the program ends is answered as unavailable; one whose browser
        // has closed its request is told its caller has gone. Either way its work may stop.
        while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            if (closed_) {
                resolver->abandon();
                res.status = 503;
                return;
            }
            if (LoopbackServer::await_current(answer->ready, std::chrono::milliseconds(200)) ==
                LoopbackServer::Await::PeerGone) {
                resolver->abandon();
                res.status = 503;
                return;
            }
        }
        auto [ok, text] = future.get();
        res.status = ok ? 200 : 400;
        res.body = std::move(text);
        res.set_header("Content-Type", "application/json");
    }

    // A file the page chose with the browser's own picker or drop, streamed to a private file of the
    // uploads store; the answer {"id", "path", "name"} stands for a path the file dialog returned.
    // The file name comes URL-encoded in X-File-Name.
    void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        auto uploads = app_->try_state<Uploads>();
        if (!uploads) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        const std::optional<std::uintmax_t> declared = content_length(req);
        auto answer_error = [&](const Uploads::Error& error) {
            res.status = error.kind == Uploads::Refusal::TooLarge     ? 413
                         : error.kind == Uploads::Refusal::UnknownUse ? 404
                         : error.kind == Uploads::Refusal::BadName    ? 400
                                                                      : 500;
            // The rest of a refused body is not read: the server ends the connection after this answer.
            res.set_content(json::dump(Json(error.message)), "application/json");
        };
        // From the header map itself: get_header_value() hands the value on as a C string, which
        // would end at a decoded %00 and keep the name from being refused.
        const auto named = req.headers.find("X-File-Name");
        const std::string name = named == req.headers.end() ? "" : assets::percent_decode(named->second);
        auto writer = uploads->begin(std::string(req.matches[1]), name, declared);
        if (!writer) return answer_error(writer.error());
        std::optional<Uploads::Error> refused;
        const bool read = reader([&](const char* data, std::size_t length) {
            auto written = (*writer)->write(std::string_view(data, length));
            if (!written) refused = written.error();
            return written.has_value();
        });
        if (refused) return answer_error(*refused);
        if (!read) return answer_error({Uploads::Refusal::Failed, "The upload did not arrive whole."});
        auto done = (*writer)->finish();
        if (!done) return answer_error(done.error());
        Json body = Json::object();
        body["id"] = done->id;
        body["path"] = done->path.string();
        body["name"] = done->name;
        res.set_content(json::dump(body), "application/json");
    }

    void discard_upload(const httplib::Request& req, httplib::Response& res) {
        auto uploads = app_->try_state<Uploads>();
        res.status = uploads && uploads->remove(std::string(req.matches[1])) ? 204 : 404;
    }

    void events(const httplib::Request&, httplib::Response& res) {
        auto client = std::make_shared<SseClient>();
        {
            std::lock_guard lock(clients_mutex_);
            if (closed_) {
                res.status = 503;
                return;
            }
            std::erase_if(clients_, [](const std::weak_ptr<SseClient>& c) { return c.expired(); });
            if (clients_.size() >= MAX_EVENT_STREAMS) {
                res.status = 503;
                res.set_content("Too many event streams", "text/plain");
                return;
            }
            clients_.push_back(client);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream", [client, first = true](std::size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    const std::string hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                // A client that has gone ends the stream at once, so its slot is free for the next.
                const auto woke = LoopbackServer::await_current(client->wake, std::chrono::seconds(15));
                if (woke == LoopbackServer::Await::PeerGone) return false;
                client->clear_wake();
                std::unique_lock lock(client->mutex);
                if (client->closed) {
                    sink.done();
                    return false;
                }
                if (client->queue.empty()) {
                    lock.unlock();
                    const std::string ping = ": ping\n\n";
                    return sink.write(ping.data(), ping.size());
                }
                std::deque<std::string> frames;
                frames.swap(client->queue);
                lock.unlock();
                for (const auto& f : frames)
                    if (!sink.write(f.data(), f.size())) return false;
                return true;
            });
    }

    // A local file through the asset protocol: only files inside the asset scope are served.
    void asset(const httplib::Request& req, httplib::Response& res) {
        answer_local_file(app_->asset_scope(), req, res);
    }

    void page(const httplib::Request& req, httplib::Response& res) {
        const Context& ctx = app_->context();
        auto served = ctx.assets ? serve_asset(*ctx.assets, req.path, ctx.csp) : std::nullopt;
        if (!served) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        if (served->csp) {
            res.set_header("Content-Security-Policy", *served->csp);
            // The bridge loads before the page's own scripts.
            std::string tag = fmt::format("<script src=\"{}\"></script>", BRIDGE_PATH);
            auto head = served->body.find("<head>");
            if (head != std::string::npos)
                served->body.insert(head + 6, tag);
            else
                served->body.insert(0, tag);
        }
        if (!select_byte_range(req, res, served->body.size())) return;
        res.body = std::move(served->body);
        res.set_header("Content-Type", served->mime_type);
    }

    bool is_session(std::string_view value) const { return signer_ && signer_->valid(value); }

    // The session that an unused launch token opens, the token then spent; nothing for any other.
    std::optional<std::string> spend_launch_token(std::string_view value) {
        std::lock_guard lock(keys_mutex_);
        // An address left unused for too long opens nothing: a fresh launch prints a fresh one.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(launch_tokens_,
                      [&](const LaunchToken& t) { return now - t.printed >= LAUNCH_TOKEN_LIFETIME; });
        auto found = launch_tokens_.end();
        for (auto it = launch_tokens_.begin(); it != launch_tokens_.end(); ++it)
            if (equal_constant_time(value, it->token)) found = it;
        if (found == launch_tokens_.end()) return std::nullopt;
        launch_tokens_.erase(found);
        qv::log::info(TARGET, "A launch address opened a browser session");
        return signer_->issue();
    }

    std::string launch_address_locked() {
        if (launch_tokens_.size() >= MAX_LAUNCH_TOKENS) launch_tokens_.pop_front();
        launch_tokens_.push_back({random_hex(32), std::chrono::steady_clock::now()});
        return "Quorvantelix listening on http://" + host_ + "/?token=" + launch_tokens_.back().token;
    }

    App* app_ = nullptr;
    LoopbackServer server_;
    std::thread thread_;
    int port_ = 0;
    std::string host_;
    std::string origin_;
    std::string announcement_;
    std::optional<int> moved_from_;        // the kept port, when it was taken
    std::optional<SessionSigner> signer_;  // set in open(), before the server runs
    // Guards launch_tokens_, opened_ and announcement_; closed_ is set under it too.
    std::mutex keys_mutex_;
    std::condition_variable keys_changed_;
    struct LaunchToken {
        std::string token;
        std::chrono::steady_clock::time_point printed;
    };
    std::deque<LaunchToken> launch_tokens_;
    bool opened_ = false;
    std::map<std::string, std::unique_ptr<HeadlessWindow>> windows_;

    std::mutex mutex_;  // guards queue_, quit_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;

    std::mutex clients_mutex_;  // guards clients_
    std::vector<std::weak_ptr<SseClient>> clients_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(buffer.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness: no token can be trusted
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : buffer) out += fmt::format("{:02x}", b);
    return out;
}

std::unique_ptr<FrontDoor> make_headless_door(LoopbackServer::Limits limits) {
    return std::make_unique<HeadlessDoor>(limits);
}
std::unique_ptr<Tray> make_model_tray(TrayConfig config) {
    return std::make_unique<TrayModel>(std::move(config));
}

}  // namespace qv::shell
