#include "shell/plugins.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "shell/commands.hpp"
#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::shell::plugins {
namespace {

constexpr std::string_view TARGET = "qv::shell::plugins";

// Reads one string argument of a plugin call; rejects the call when it is missing or not text.
std::optional<std::string> text_arg(Call& call, const std::string& full, const char* key) {
    if (call.payload.is_object()) {
        auto it = call.payload.find(key);
        if (it != call.payload.end() && it->is_string()) return it->get<std::string>();
        if (it != call.payload.end()) {
            call.resolver->reject_text(texts::invalid_args(key, full, json::invalid_type(*it, "a string")));
            return std::nullopt;
        }
    }
    call.resolver->reject_text(texts::invalid_args(key, full, texts::missing_key(full, key)));
    return std::nullopt;
}

// ---- single instance ----------------------------------------------------------------------------

// One instance per data folder: the first launch holds an flock on "instance.lock" in the app data
// folder (so two sessions of one user with different runtime folders still share it) and listens on a
// socket of its own in the runtime folder, whose path and process id it writes into the lock file.
// A later launch on the same data reads them, connects, trusts the peer only when it is that process
// of the same user (SO_PEERCRED), hands over its arguments and ends; when it cannot, it says that
// another instance runs on this data and ends all the same.
class SingleInstance final : public Plugin {
public:
    SingleInstance(SecondInstanceCallback cb, std::chrono::milliseconds timeout)
        : callback_(std::move(cb)), timeout_(timeout) {}
    ~SingleInstance() override { stop(); }

    std::string name() const override { return "single-instance"; }
    bool handle(App&, const std::string&, Call&) override { return false; }

    expected<void, std::string> init(App& app) override {
        auto data = app.path().app_data_dir();
        if (!data) return unexpected(data.error());
        if (auto made = fsx::make_private_folder(*data); !made)
            return unexpected(fmt::format("cannot make {}: {}", data->string(), made.error().message()));
        lock_path_ = *data / LOCK_FILE;
        lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd_ < 0)
            return unexpected(fmt::format("cannot open {}: {}", lock_path_.string(), std::strerror(errno)));
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            // Another instance runs on this data: hand it our arguments and end this process.
            const bool handed = hand_over(app);
            std::fflush(nullptr);
            std::_Exit(handed ? 0 : 1);
        }
        auto runtime = app.path().runtime_dir();
        if (!runtime) return unexpected(runtime.error());
        std::error_code ec;
        fs::create_directories(*runtime, ec);
        std::string id = app.context().identifier.empty() ? "quorvantelix" : app.context().identifier;
        // One socket per data folder, so instances of other data folders beside it keep theirs.
        socket_path_ = *runtime / fmt::format("{}-{:016x}.sock", id, fnv1a(data->string()));
        if (auto listening = listen(app); !listening) return listening;
        // What a later launch needs to reach this instance.
        const std::string record = fmt::format("{}\n{}\n", ::getpid(), socket_path_.string());
        if (::ftruncate(lock_fd_, 0) != 0 ||
            ::pwrite(lock_fd_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()))
            return unexpected(fmt::format("cannot write {}: {}", lock_path_.string(), std::strerror(errno)));
        return {};
    }

    void shutdown(App&) override { stop(); }

private:
    static constexpr const char* LOCK_FILE = "instance.lock";

    static std::uint64_t fnv1a(std::string_view text) {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
        return h;
    }

    // The running instance as its lock file names it: its process id and socket.
    struct Holder {
        pid_t pid = 0;
        std::string socket;
    };
    std::optional<Holder> holder() const {
        char buffer[4096];
        const ssize_t n = ::pread(lock_fd_, buffer, sizeof buffer - 1, 0);
        if (n <= 0) return std::nullopt;
        const std::string_view text(buffer, static_cast<std::size_t>(n));
        const auto first = text.find('\n');
        if (first == std::string_view::npos) return std::nullopt;
        const auto second = text.find('\n', first + 1);
        if (second == std::string_view::npos) return std::nullopt;  // still being written
        Holder h;
        const auto pid = text.substr(0, first);
        if (std::from_chars(pid.data(), pid.data() + pid.size(), h.pid).ec != std::errc() || h.pid <= 0)
            return std::nullopt;
        h.socket = std::string(text.substr(first + 1, second - first - 1));
        return h;
    }

    // A connection to the holder's socket when its peer is the holder itself, run by this user.
    static int connect_to(const Holder& h) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (h.socket.empty() || h.socket.size() >= sizeof addr.sun_path) return -1;
        std::memcpy(addr.sun_path, h.socket.data(), h.socket.size());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // A listener that never accepts does not hold the launch: a full backlog makes connect wait.
        timeval connect_tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_tv, sizeof connect_tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid() ||
            cred.pid != h.pid) {
            ::close(fd);
            return -2;
        }
        return fd;
    }

    bool hand_over(App& app) {
        Json message = Json::object();
        message["args"] = app.args();
        std::error_code ec;
        message["cwd"] = fs::current_path(ec).string();
        std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        std::optional<Holder> last;
        std::optional<Holder> untrusted;
        while (true) {
            // The first launch writes its record once it listens: until then, and while an
            // instance that ended is replaced, the record may name nothing that answers.
            auto h = holder();
            // A record whose socket answered with another process is not tried again as it stands.
            const bool same_as_untrusted =
                h && untrusted && untrusted->pid == h->pid && untrusted->socket == h->socket;
            const int fd = h && !same_as_untrusted ? connect_to(*h) : -1;
            if (h) last = h;
            if (fd == -2) {
                untrusted = h;
                qv::log::warn(TARGET, "A process other than the running instance listens on {}; not trusted",
                              h->socket);
            }
            if (fd >= 0) {
                // The answer may wait for the running instance to finish starting.
                timeval tv{30, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                timeval send_tv{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
                [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
                // An acknowledgement, then what the running instance has for the user: in headless
                // mode a fresh address for another browser, which goes to standard output.
                std::string answer;
                char buf[1024];
                while (answer.size() < (64u << 10)) {
                    const ssize_t r = ::read(fd, buf, sizeof buf);
                    if (r <= 0) break;
                    answer.append(buf, static_cast<std::size_t>(r));
                }
                ::close(fd);
                qv::log::info(TARGET, "Another instance is running; handed over the arguments");
                if (answer.size() > 1) std::fwrite(answer.data() + 1, 1, answer.size() - 1, stdout);
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                const std::string said =
                    last ? fmt::format(
                               "Another instance of Quorvantelix (process {}) runs on this data folder ({}) "
                               "and could not be reached; this launch ends",
                               last->pid, lock_path_.parent_path().string())
                         : fmt::format(
                               "Another instance of Quorvantelix runs on this data folder ({}) and could not "
                               "be reached; this launch ends",
                               lock_path_.parent_path().string());
                qv::log::warn(TARGET, "{}", said);
                if (!qv::log::install().file) return false;  // the log line is on standard error already
                std::fprintf(stderr, "%s\n", said.c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    expected<void, std::string> listen(App& app) {
        ::unlink(socket_path_.c_str());  // a stale socket of an instance that ended; we hold the lock
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) return unexpected(std::string(std::strerror(errno)));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socket_path_.string().size() >= sizeof addr.sun_path)
            return unexpected(fmt::format("socket path too long: {}", socket_path_.string()));
        std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0)
            return unexpected(
                fmt::format("cannot listen on {}: {}", socket_path_.string(), std::strerror(errno)));
        ::chmod(socket_path_.c_str(), 0600);
        if (::pipe2(wake_, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
        thread_ = std::thread([this, &app] { serve(app); });
        return {};
    }

    void serve(App& app) {
        while (true) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(listen_fd_, &set);
            FD_SET(wake_[0], &set);
            int maxfd = std::max(listen_fd_, wake_[0]);
            if (::select(maxfd + 1, &set, nullptr, nullptr, nullptr) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (FD_ISSET(wake_[0], &set)) return;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Only a process of the same user may hand over arguments.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
                ::close(fd);
                continue;
            }
            timeval tv{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string line;
            char buf[4096];
            while (line.find('\n') == std::string::npos && line.size() < (1 << 20)) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, static_cast<std::size_t>(n));
            }
            const std::string answer = line.find('\n') == std::string::npos ? "k" : reply_for(app);
            [[maybe_unused]] auto w = ::write(fd, answer.data(), answer.size());
            ::close(fd);
            auto parsed = json::parse_strict(line.substr(0, line.find('\n')));
            if (!parsed || !parsed->is_object()) continue;
            auto args = json::read_as<std::vector<std::string>>(parsed->value("args", Json::array()));
            auto cwd = json::read_as<std::string>(parsed->value("cwd", Json("")));
            if (!args || !cwd) continue;
            app.run_on_ui([this, &app, a = std::move(*args), c = std::move(*cwd)] {
                if (callback_) callback_(app, a, c);
            });
        }
    }

    // The acknowledgement of a second launch, with a fresh address for another browser when the
    // program serves browsers.
    static std::string reply_for(App& app) {
        std::string address = app.new_launch_address();
        return address.empty() ? "k" : "k" + address + "\n";
    }

    void stop() {
        if (thread_.joinable()) {
            [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
            thread_.join();
        }
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            ::unlink(socket_path_.c_str());
        }
        for (int& fd : wake_)
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        // The lock stays held until the process ends, so no second instance starts during exit.
    }

    SecondInstanceCallback callback_;
    std::chrono::milliseconds timeout_;
    fs::path lock_path_;
    fs::path socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// ---- store --------------------------------------------------------------------------------------

class StorePlugin final : public Plugin {
public:
    std::string name() const override { return "store"; }
    expected<void, std::string> init(App&) override { return {}; }

    // Pages open a store with "load" {path} and get a handle (rid); the other commands take the
    // handle, or the path itself.
    bool handle(App& app, const std::string& command, Call& call) override {
        static const std::vector<std::string> known{"load",    "get_store", "get",    "set",  "has",
                                                    "delete",  "clear",     "reset",  "keys", "values",
                                                    "entries", "length",    "reload", "save"};
        if (std::find(known.begin(), known.end(), command) == known.end()) return false;
        const std::string full = "plugin:store|" + command;
        const Json& p = call.payload;
        std::shared_ptr<Store> store;
        if ((command == "load" || command == "get_store") || !(p.is_object() && p.contains("rid"))) {
            auto path = text_arg(call, full, "path");
            if (!path) return true;
            if (auto refused = page_store_refusal(*path)) {
                call.resolver->reject_text(*refused);
                return true;
            }
            auto opened = app.store(*path);
            if (!opened) {
                call.resolver->reject_text(opened.error());
                return true;
            }
            store = *opened;
        } else {
            auto rid = json::read_as<std::uint64_t>(p["rid"]);
            if (!rid) {
                call.resolver->reject_text(texts::invalid_args("rid", full, rid.error()));
                return true;
            }
            std::lock_guard lock(mutex_);
            auto it = handles_.find(*rid);
            if (it == handles_.end()) {
                call.resolver->reject_text("resource id is invalid");
                return true;
            }
            store = it->second;
        }
        if (command == "load" || command == "get_store") {
            std::lock_guard lock(mutex_);
            for (const auto& [rid, s] : handles_)
                if (s == store) {
                    call.resolver->resolve(rid);
                    return true;
                }
            std::uint64_t rid = next_rid_++;
            handles_.emplace(rid, store);
            call.resolver->resolve(rid);
            return true;
        }
        Store& s = *store;
        auto key = [&]() { return text_arg(call, full, "key"); };
        if (command == "get") {
            // [value, exists], so a stored null and a missing key differ.
            if (auto k = key()) {
                auto v = s.get(*k);
                call.resolver->resolve(Json::array({v.value_or(Json(nullptr)), v.has_value()}));
            }
        } else if (command == "set") {
            if (auto k = key()) {
                s.set(*k, p.value("value", Json(nullptr)));
                call.resolver->resolve(nullptr);
            }
        } else if (command == "has") {
            if (auto k = key()) call.resolver->resolve(s.has(*k));
        } else if (command == "delete") {
            if (auto k = key()) call.resolver->resolve(s.remove(*k));
        } else if (command == "clear" || command == "reset") {
            s.clear();
            call.resolver->resolve(nullptr);
        } else if (command == "keys") {
            call.resolver->resolve(s.keys());
        } else if (command == "values" || command == "entries") {
            // items() only views its object: the copy must outlive the loop.
            const Json all = s.entries();
            Json out = Json::array();
            for (auto it = all.begin(); it != all.end(); ++it)
                out.push_back(command == "values" ? *it : Json::array({it.key(), *it}));
            call.resolver->resolve(out);
        } else if (command == "length") {
            call.resolver->resolve(s.length());
        } else if (command == "reload") {
            s.reload();
            call.resolver->resolve(nullptr);
        } else if (command == "save") {
            auto saved = s.save();
            if (saved)
                call.resolver->resolve(nullptr);
            else
                call.resolver->reject_text(saved.error());
        }
        return true;
    }

private:
    std::mutex mutex_;  // guards handles_, next_rid_
    std::map<std::uint64_t, std::shared_ptr<Store>> handles_;
    std::uint64_t next_rid_ = 1;
};

// ---- process ------------------------------------------------------------------------------------

class ProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }
    expected<void, std::string> init(App&) override { return {}; }
    bool handle(App& app, const std::string& command, Call& call) override {
        if (command == "exit") {
            int code = 0;
            if (call.payload.is_object() && call.payload.contains("code")) {
                auto c = json::read_as<int>(call.payload["code"]);
                if (!c) {
                    call.resolver->reject_text(texts::invalid_args("code", "plugin:process|exit", c.error()));
                    return true;
                }
                code = *c;
            }
            call.resolver->resolve(nullptr);
            app.exit(code);
            return true;
        }
        if (command == "restart") {
            call.resolver->resolve(nullptr);
            app.restart();
            return true;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback,
                                        std::chrono::milliseconds connect_timeout) {
    return std::make_unique<SingleInstance>(std::move(callback), connect_timeout);
}
std::optional<fs::path> pick_one_file(App& app, const FileFilter& filter) {
    auto* dialog = app.plugin<DialogPlugin>();
    if (dialog == nullptr) return std::nullopt;
    OpenDialogOptions options;
    options.filters.push_back(filter);
    auto picked = dialog->open(options);
    if (!picked || picked->empty()) return std::nullopt;
    return picked->front();
}

bool DialogPlugin::returned(const fs::path& path) const {
    if (!path.is_absolute()) return false;
    const fs::path wanted = path.lexically_normal();
    std::lock_guard lock(returned_mutex_);
    return std::find(returned_.begin(), returned_.end(), wanted) != returned_.end();
}

void DialogPlugin::remember(const fs::path& path) {
    if (!path.is_absolute()) return;
    std::lock_guard lock(returned_mutex_);
    returned_.push_back(path.lexically_normal());
}

std::unique_ptr<Plugin> store() { return std::make_unique<StorePlugin>(); }
std::unique_ptr<Plugin> process() { return std::make_unique<ProcessPlugin>(); }

}  // namespace qv::shell::plugins
