/*
 * Runs the recognition server as a child process that exchanges JSON lines over its stdin and
 * stdout. ensure_ready starts it through spawn_helper, which checks the first line before it
 * starts two tasks: the writer sends what command and SessionLease put into the Outbox, and the
 * reader broadcasts each parsed line to the subscribers. Both tasks and the Helper share one
 * Shared, whose alive flag only goes from true to false and whose abort ends both tasks. The
 * current Helper sits in a slot under helper_mutex, and a dead one is replaced by the next
 * ensure_ready.
 */
#include "voxtral_engine/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <system_error>

#include "audio/engine_lifecycle_lock.hpp"
#include "util/log.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "voxtral_engine/pinned.hpp"

namespace qv::voxtral_engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view TARGET = "app_lib::voxtral_engine";
constexpr const char* INVALID_UTF8_MESSAGE = "stream did not contain valid UTF-8";

std::mutex& dev_folder_mutex() {
    static std::mutex mu;
    return mu;
}
fs::path& dev_folder() {
    static fs::path folder;
    return folder;
}

std::atomic<std::chrono::milliseconds::rep>& ready_wait_ms() {
    static std::atomic<std::chrono::milliseconds::rep> ms{
        std::chrono::duration_cast<std::chrono::milliseconds>(READY_WAIT).count()};
    return ms;
}

// Returns a copy made under the lock, so callers can use the path while
// set_development_server_folder changes it.
fs::path development_server_folder() {
    std::lock_guard lock(dev_folder_mutex());
    return dev_folder();
}

// The folder whose ".venv" and "model" belong to the script.
fs::path script_folder(const fs::path& script) {
    if (script.empty()) return development_server_folder();
    return script.parent_path();
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as "no file" instead of
    // throwing.
    return !path.empty() && fs::is_regular_file(path, ec);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Waits on `fd` for `events` or on the abort descriptor; -1 on the deadline, 0 on abort, 1 ready.
int wait_fd(int fd, short events, int abort_fd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            // Rounding up keeps the wait from ending early: with 0.4 ms left, rounding down would
            // give 0 and report the deadline too soon.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return -1;
            // The cap keeps the value within int. When poll returns 0 after such a slice, the loop
            // works out the time left and waits again.
            timeout = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd fds[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;  // let the read or write report the failure
        }
        // Abort is looked at first, so it wins when both descriptors are ready. For fd any event
        // counts, including a hang-up or an error that was not asked for; the read or write that
        // follows then finds out what happened.
        if (fds[1].revents != 0) return 0;
        if (fds[0].revents != 0) return 1;
    }
}

}  // namespace

void set_development_server_folder(fs::path folder) {
    std::lock_guard lock(dev_folder_mutex());
    dev_folder() = std::move(folder);
}

void set_ready_wait(std::chrono::milliseconds wait) { ready_wait_ms().store(wait.count()); }

HelperPaths helper_paths() {
    HelperPaths paths;
    if (const char* script = std::getenv("QUORVANTELIX_SEPHARUNE"))
        paths.script = script;
    else
        paths.script = development_server_folder() / "server.py";
    // Resolved after the script because the default interpreter lies beside it: the script
    // /srv/v/server.py leads to /srv/v/.venv/bin/python.
    if (const char* python = std::getenv("QUORVANTELIX_VOXTRAL_PYTHON"))
        paths.interpreter = python;
    else
        paths.interpreter = script_folder(paths.script) / ".venv" / "bin" / "python";
    return paths;
}

qv::expected<void, std::string> validate_ready(const Json& value, std::uint32_t delay_ms) {
    // A missing key, or a value that is no object, reads as null. Null equals none of the expected
    // values, so malformed input ends in the mismatch message and not in an exception.
    const auto at = [&](const char* key) -> Json {
        if (!value.is_object()) return nullptr;
        auto it = value.find(key);
        return it == value.end() ? Json(nullptr) : *it;
    };
    const Json type = at("type");
    // A server that could not start reports the reason in place of "ready"; its own text is passed
    // on to the caller.
    if (type == "error") {
        const Json message = at("message");
        if (message.is_string()) return qv::unexpected(message.get<std::string>());
        return qv::unexpected(std::string("Voxtral startup failed"));
    }
    const auto integer = [&](const char* key, std::uint64_t expected) {
        const Json v = at(key);
        // Only an integer without a sign matches: 480 passes for a delay of 480, while 480.0, -480
        // and "480" do not.
        return v.is_number_unsigned() && v.get<std::uint64_t>() == expected;
    };
    const auto text = [&](const char* key, std::string_view expected) {
        const Json v = at(key);
        return v.is_string() && v.get<std::string>() == expected;
    };
    // The server has to match in every field, since the rest of the exchange relies on this
    // protocol, model, sample rate and delay. The delay is compared with the one asked for in this
    // start.
    const bool ok = type == "ready" && integer("protocol", PROTOCOL_VERSION) && text("model_id", MODEL_ID) &&
                    text("model_revision", MODEL_REVISION) && text("runtime_revision", RUNTIME_REVISION) &&
                    integer("sample_rate", SAMPLE_RATE) && integer("delay_ms", delay_ms) &&
                    integer("encoder_batch_ms", ENCODER_BATCH_MS) && at("incremental_pcm") == true &&
                    at("continuous_rollover") == true;
    if (!ok) return qv::unexpected(std::string(MISMATCH_MESSAGE));
    return {};
}

namespace detail {

// The two outgoing channels: the writer serves `priority` before `commands`.
struct Outbox {
    std::mutex mu;
    std::condition_variable not_empty;  // the writer waits here (with mu)
    std::condition_variable not_full;   // command senders wait here (with mu)
    std::deque<Json> priority;          // guarded by mu
    std::deque<Json> commands;          // guarded by mu
    // Set by Shared::abort and not cleared again: the writer then leaves its loop and command
    // refuses new values.
    bool closed = false;                // guarded by mu
};

// What the handle, the writer and the reader share.
struct Shared {
    // No code reads this eventfd, so after the one write in abort it stays readable. Abort
    // therefore also reaches a wait_fd that begins later.
    Shared() : abort_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Shared() {
        if (abort_fd >= 0) ::close(abort_fd);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Becomes false when the writer fails, the reader ends, a lease cannot queue its cancels or
    // shutdown runs; nothing sets it back.
    std::atomic<bool> alive{true};
    mutable std::mutex error_mu;
    std::optional<std::string> last_error;  // guarded by error_mu
    Outbox outbox;
    int abort_fd;
    std::atomic<int> pid{-1};

    void set_error(std::string text) {
        std::lock_guard lock(error_mu);
        last_error = std::move(text);
    }
    // Ends both tasks from outside. They can be blocked in two ways, so both are needed: the
    // condition variables wake a writer without work and senders without room, and the eventfd
    // wakes a poll on a pipe. Values still queued are dropped.
    void abort() {
        {
            std::lock_guard lock(outbox.mu);
            outbox.closed = true;
            outbox.priority.clear();
            outbox.commands.clear();
        }
        outbox.not_empty.notify_all();
        outbox.not_full.notify_all();
        std::uint64_t one = 1;
        if (abort_fd >= 0) (void)!::write(abort_fd, &one, sizeof one);
    }
};

}  // namespace detail

namespace {

enum class ReadKind { line, eof, timed_out, failed, too_long, aborted };
struct ReadResult {
    ReadKind kind;
    std::string text;  // the line, or the failure text
};

// Lines of the server's output, ending at "\n" with a "\r" before it removed.
class LineReader {
public:
    LineReader(int fd, int abort_fd) : fd_(fd), abort_fd_(abort_fd) {}

    // Gives one line per call and keeps what was read beyond it for the next. Before each read it
    // first serves what the buffer holds, so several lines that arrived together need no further
    // wait.
    ReadResult next(std::optional<Clock::time_point> deadline) {
        for (;;) {
            // scanned_ marks the part already known to hold no newline, so a long line that
            // arrives in many pieces is not searched from its start each time.
            if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
                if (nl > MAX_LINE_BYTES) return {ReadKind::too_long, {}};
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // Checked on the whole line, because a single read can end in the middle of a
                // character.
                if (!qv::text::valid_utf8(line)) return {ReadKind::failed, INVALID_UTF8_MESSAGE};
                return {ReadKind::line, std::move(line)};
            }
            scanned_ = buffer_.size();
            // Bounds the memory used for output without newlines: the buffer can pass the limit by
            // at most one chunk of 65536 bytes before the reader gives up.
            if (buffer_.size() > MAX_LINE_BYTES) return {ReadKind::too_long, {}};
            // Text left at the end of the output gets a newline and takes the normal path above;
            // the call after that finds the buffer empty and reports eof.
            if (eof_) {
                if (buffer_.empty()) return {ReadKind::eof, {}};
                buffer_.push_back('\n');  // a last line without its newline
                continue;
            }
            int w = wait_fd(fd_, POLLIN, abort_fd_, deadline);
            if (w < 0) return {ReadKind::timed_out, {}};
            if (w == 0) return {ReadKind::aborted, {}};
            char chunk[65536];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0)
                buffer_.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0)
                eof_ = true;
            else if (errno != EAGAIN && errno != EINTR)
                return {ReadKind::failed, errno_text(errno)};
        }
    }

private:
    int fd_;
    int abort_fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

std::string too_long_text() { return fmt::format("line longer than {} bytes", MAX_LINE_BYTES); }

std::optional<Json> parse_line(const std::string& line, std::string& error) {
    auto read = qv::json::parse_strict(line);
    if (!read) {
        error = std::move(read).error();
        return std::nullopt;
    }
    return std::move(*read);
}

Json error_value(std::string message) { return Json{{"type", "error"}, {"message", std::move(message)}}; }

void log_final(const Json& value) {
    // Tested first so that the fields are not turned into text when nothing would be logged.
    if (!qv::log::enabled(qv::log::Level::Info, LATENCY_TARGET)) return;
    const auto render = [&](const char* key) {
        auto it = value.find(key);
        return it == value.end() ? std::string("null") : it->dump();
    };
    qv::log::info(LATENCY_TARGET,
                  "voxtral_final session={} channel={} consumed_samples={} context_count={} inference_ms={}",
                  render("session_id"), render("channel"), render("consumed_samples"),
                  render("context_count"), render("inference_ms"));
}

// The value's compact JSON text with object keys in ascending byte order, and "\n".
nlohmann::json sorted_copy(const Json& value) {
    // nlohmann::json stores objects in a std::map, which brings the keys into byte order: type
    // before session_id comes out as session_id, then type. The recursion does the same for
    // objects nested in objects and arrays.
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, item] : value.items()) out[key] = sorted_copy(item);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(sorted_copy(item));
        return out;
    }
    return nlohmann::json(value);
}

// Takes over fd and closes it when the loop ends, whatever the reason. The lock is held only while
// a value is taken out, so senders are not blocked during a slow write.
void writer_task(std::shared_ptr<detail::Shared> shared, int fd) {
    auto& box = shared->outbox;
    for (;;) {
        Json value;
        {
            std::unique_lock lock(box.mu);
            box.not_empty.wait(lock, [&] { return box.closed || !box.priority.empty() || !box.commands.empty(); });
            if (box.closed) break;
            // Chosen anew for each value: a cancel that arrives behind ten waiting commands is
            // sent next, but a line already begun is finished first, since mixing two would break
            // the line format.
            auto& queue = box.priority.empty() ? box.commands : box.priority;
            value = std::move(queue.front());
            queue.pop_front();
        }
        box.not_full.notify_one();
        // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw
        // inside this task. Newlines within strings are escaped, so the one added below is the
        // only one in the line.
        std::string line = sorted_copy(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        line.push_back('\n');
        std::size_t done = 0;
        std::optional<std::string> failure;
        bool aborted = false;
        // A pipe may accept only part of the line; done remembers how much, and the next write
        // goes on from there.
        while (done < line.size()) {
            ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (wait_fd(fd, POLLOUT, shared->abort_fd, std::nullopt) == 0) {
                    aborted = true;
                    break;
                }
                continue;
            }
            failure = n == 0 ? std::string("write accepted zero bytes") : errno_text(errno);
            break;
        }
        // An abort is an intended end, so alive and last_error are left alone here, unlike after a
        // failed write.
        if (aborted) break;
        if (failure) {
            shared->alive.store(false, std::memory_order_release);
            shared->set_error(fmt::format("Voxtral input failed: {}", *failure));
            break;
        }
    }
    ::close(fd);
}

// Turns the server's output into events until it ends, breaks the format or is aborted. It holds a
// reference to the child, so the process object lives at least as long as this task.
void reader_task(std::shared_ptr<detail::Shared> shared, std::shared_ptr<LineReader> reader,
                 std::shared_ptr<proc::Child> child, BroadcastSender<Json> events) {
    for (;;) {
        ReadResult r = reader->next(std::nullopt);
        if (r.kind == ReadKind::aborted) return;  // the child goes with this task: killed and reaped
        if (r.kind == ReadKind::line) {
            std::string error;
            if (auto value = parse_line(r.text, error)) {
                // The is_object test has to come first, because value() throws on anything that is
                // not an object.
                if (value->is_object() && value->value("type", Json()) == "final") log_final(*value);
                events.send(std::move(*value));
                continue;
            }
            events.send(error_value(fmt::format("Invalid Voxtral output: {}", error)));
        } else if (r.kind == ReadKind::too_long) {
            events.send(error_value(fmt::format("Invalid Voxtral output: {}", too_long_text())));
        } else if (r.kind == ReadKind::failed) {
            events.send(error_value(r.text));
        }
        break;
    }
    // Reached at the end of the output and after any line that could not be used; reading does not
    // resume after a bad line. Subscribers get the specific error first, if there is one, and then
    // EXITED_MESSAGE. alive is cleared before that last event, so whoever reacts to it already
    // sees the server as gone.
    shared->alive.store(false, std::memory_order_release);
    shared->set_error(EXITED_MESSAGE);
    events.send(error_value(EXITED_MESSAGE));
    // After a bad line the server may still be running, so it is killed here; the wait gives it up
    // to 10 s to end.
    child->signal(SIGKILL);
    (void)child->wait_for(std::chrono::seconds(10));
}

std::mutex& helper_mutex() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<Helper>& helper_slot() {
    static std::shared_ptr<Helper> slot;
    return slot;
}

}  // namespace

Helper::Helper(std::shared_ptr<detail::Shared> shared, BroadcastSender<Json> events, std::uint32_t delay_ms)
    : shared_(std::move(shared)), event_sender_(std::move(events)), delay_ms_(delay_ms) {}

Helper::~Helper() { abort_tasks(); }

// abort comes first, as the joins would otherwise wait for tasks that have no reason to end. A
// task that takes longer than 5 s is detached; it holds its own references to what it uses, so the
// Helper can go. A second call, as when the destructor follows shutdown, finds nothing left to
// join.
void Helper::abort_tasks() {
    shared_->abort();
    for (rt::JoinHandle* task : {&writer_, &reader_}) {
        if (!task->joinable()) continue;
        if (!task->join_for(std::chrono::seconds(5))) task->detach();
    }
}

bool Helper::alive() const { return shared_->alive.load(std::memory_order_acquire); }

std::optional<std::string> Helper::last_error() const {
    std::lock_guard lock(shared_->error_mu);
    return shared_->last_error;
}

int Helper::pid() const { return shared_->pid.load(); }

// Success means queued, not written: a later write failure shows up in alive and last_error. When
// the queue is full the caller is held for up to COMMAND_WAIT.
qv::expected<void, std::string> Helper::command(Json value) {
    if (!alive()) return qv::unexpected(std::string(STOPPED_MESSAGE));
    auto& box = shared_->outbox;
    {
        std::unique_lock lock(box.mu);
        const bool room = box.not_full.wait_for(
            lock, COMMAND_WAIT, [&] { return box.closed || box.commands.size() < COMMAND_CAPACITY; });
        // Tested before room, because the wait also succeeds when the box closes.
        if (box.closed) return qv::unexpected(std::string("Voxtral command channel closed."));
        if (!room) return qv::unexpected(std::string(STALLED_MESSAGE));
        box.commands.push_back(std::move(value));
    }
    box.not_empty.notify_one();
    return {};
}

// Cancels the sessions still open when their owner goes. It uses the priority queue and does not
// wait for room, so a full command queue cannot hold up the destructor.
SessionLease::~SessionLease() {
    if (!server) return;
    auto& shared = *server->shared_;
    auto& box = shared.outbox;
    bool given_up = false;
    {
        std::lock_guard lock(box.mu);
        for (const auto& id : open_sessions) {
            if (box.closed || box.priority.size() >= PRIORITY_CAPACITY) {
                given_up = true;
                continue;
            }
            box.priority.push_back(Json{{"session_id", id}, {"type", "cancel"}});
        }
    }
    box.not_empty.notify_one();
    // Some session could not be cancelled and would stay open in the server. Marking the server as
    // not alive makes the next ensure_ready start a new one.
    if (given_up) shared.alive.store(false, std::memory_order_release);
    // Comes last because shared and box refer into the Helper. If this was the final reference,
    // its destructor locks box.mu again, which is why the block above has already released it.
    server.reset();
}

// Starts the server and returns a Helper only after a valid readiness line. Until then no task
// runs and the child belongs to this function alone, so each early return lets go of it.
qv::expected<std::shared_ptr<Helper>, std::string> spawn_helper(const fs::path& interpreter, const fs::path& script,
                                                                std::uint32_t delay_ms,
                                                                std::chrono::milliseconds ready_wait) {
    proc::Options options;
    options.argv = {interpreter.string(), script.string(), "--delay-ms", std::to_string(delay_ms),
                    "--encoder-batch-ms", std::to_string(ENCODER_BATCH_MS)};
    options.stdin_mode = proc::Stdio::pipe;
    options.stdout_mode = proc::Stdio::pipe;
    options.stderr_mode = proc::Stdio::inherit;
    auto started = proc::Child::start(options);
    if (!started) return qv::unexpected(fmt::format("Cannot start Voxtral: {}", started.error()));
    auto child = std::make_shared<proc::Child>(std::move(*started));
    if (child->stdin_fd() < 0) return qv::unexpected(std::string("Voxtral stdin unavailable"));
    if (child->stdout_fd() < 0) return qv::unexpected(std::string("Voxtral stdout unavailable"));

    auto shared = std::make_shared<detail::Shared>();
    shared->pid.store(child->pid());
    auto reader = std::make_shared<LineReader>(child->stdout_fd(), shared->abort_fd);
    // One deadline covers the whole first line, however many reads it takes. The same LineReader
    // later goes to the reader task, since it may already have buffered bytes that follow this
    // line.
    ReadResult first = reader->next(Clock::now() + ready_wait);
    switch (first.kind) {
        case ReadKind::timed_out: return qv::unexpected(std::string("Voxtral model startup timed out."));
        case ReadKind::eof: return qv::unexpected(std::string("Voxtral exited before loading its model."));
        case ReadKind::failed: return qv::unexpected(first.text);
        case ReadKind::too_long:
            return qv::unexpected(fmt::format("Invalid Voxtral readiness: {}", too_long_text()));
        case ReadKind::aborted: return qv::unexpected(std::string("Voxtral startup was aborted."));
        case ReadKind::line: break;
    }
    std::string parse_error;
    auto ready = parse_line(first.text, parse_error);
    if (!ready) return qv::unexpected(fmt::format("Invalid Voxtral readiness: {}", parse_error));
    if (auto valid = validate_ready(*ready, delay_ms); !valid) return qv::unexpected(valid.error());

    // The writer owns its own descriptor of the input pipe and closes it when it ends.
    int in = ::fcntl(child->stdin_fd(), F_DUPFD_CLOEXEC, 0);
    if (in < 0) return qv::unexpected(std::string("Voxtral stdin unavailable"));
    // Leaves the duplicate as this process's write end from the start, so the server can see the
    // end of its input when the writer closes it.
    child->close_stdin();

    BroadcastSender<Json> events(BROADCAST_CAPACITY);
    std::shared_ptr<Helper> helper(new Helper(shared, events, delay_ms));
    helper->writer_ = rt::spawn("voxtral-writer", [shared, in] { writer_task(shared, in); });
    helper->reader_ = rt::spawn("voxtral-reader", [shared, reader, child, events] {
        reader_task(shared, reader, child, events);
    });
    qv::log::info(TARGET, "Voxtral ready (pid {}, delay {} ms)", child->pid(), delay_ms);
    return helper;
}

// Holds helper_mutex through the whole start, so two callers cannot start two servers: the second
// waits and then finds the first one's. status, current_helper and shutdown wait for that time as
// well.
qv::expected<void, std::string> ensure_ready(std::uint32_t delay_ms) {
    if (delay_ms != 480 && delay_ms != 960) return qv::unexpected(std::string(BAD_DELAY_MESSAGE));
    std::lock_guard lock(helper_mutex());
    auto& slot = helper_slot();
    if (slot && slot->delay_ms() == delay_ms && slot->alive()) return {};
    // Gives up the slot's reference to a dead server, or to one with another delay, before the new
    // start. If that start fails the slot stays empty and the next call tries again.
    slot.reset();
    const HelperPaths paths = helper_paths();
    if (!regular_file(paths.script) || !regular_file(paths.interpreter))
        return qv::unexpected(std::string(NOT_PREPARED_MESSAGE));
    auto spawned = spawn_helper(paths.interpreter, paths.script, delay_ms,
                                std::chrono::milliseconds(ready_wait_ms().load()));
    if (!spawned) {
        qv::log::error(TARGET, "Voxtral start failed: {}", spawned.error());
        return qv::unexpected(spawned.error());
    }
    slot = std::move(*spawned);
    return {};
}

// May be null, and the server behind it may already have stopped, so callers have to check both.
std::shared_ptr<Helper> current_helper() {
    std::lock_guard lock(helper_mutex());
    return helper_slot();
}

Json VoxtralStatus::to_json() const { return qv::fields::to_json(*this); }

VoxtralStatus status() {
    const HelperPaths paths = helper_paths();
    VoxtralStatus s;
    // Asks for more than ensure_ready does: the provenance file in the model folder beside the
    // script must exist too.
    s.available = regular_file(paths.script) && regular_file(paths.interpreter) &&
                  regular_file(script_folder(paths.script) / "model" / "quorvane-provenance.json");
    s.model_id = MODEL_ID;
    s.model_revision = MODEL_REVISION;
    s.runtime_revision = RUNTIME_REVISION;
    const std::string idle = s.available ? "stopped" : "unavailable";
    std::lock_guard lock(helper_mutex());
    const auto& slot = helper_slot();
    // The state when no server is held, or when one has stopped without leaving an error. A live
    // server overrides it with "ready", a stopped one that left an error with "error"; the delay
    // shown is the held server's in each of these cases.
    s.state = idle;
    s.delay_ms = DEFAULT_DELAY_MS;
    if (slot) {
        s.delay_ms = slot->delay_ms();
        const bool alive = slot->alive();
        auto error = slot->last_error();
        if (alive) {
            s.state = "ready";
            s.ready = true;
            s.error = std::move(error);
        } else if (error) {
            s.state = "error";
            s.error = std::move(error);
        }
    }
    return s;
}

void shutdown() {
    std::lock_guard lock(helper_mutex());
    std::shared_ptr<Helper> helper = std::move(helper_slot());
    helper_slot().reset();
    if (!helper) return;
    // Cleared first, so that command refuses at once for anyone still holding this Helper.
    helper->shared_->alive.store(false, std::memory_order_release);
    // Called directly because such holders would keep the destructor from running; the tasks have
    // to end now, not when the last reference goes.
    helper->abort_tasks();
    helper.reset();
}

// The first test refuses without waiting for the lock. The second is needed because a recording
// may have begun during that wait. The guard is held until the function returns, so it covers the
// whole start of the server.
qv::expected<Json, std::string> voxtral_prepare(std::uint32_t delay_ms) {
    if (audio::IS_RECORDING.load()) return qv::unexpected(std::string(RECORDING_MESSAGE));
    audio::EngineLifecycleGuard guard = audio::acquire_engine_lifecycle_lock();
    if (audio::IS_RECORDING.load()) return qv::unexpected(std::string(RECORDING_MESSAGE));
    if (auto ready = ensure_ready(delay_ms); !ready) return qv::unexpected(ready.error());
    return status().to_json();
}

Json voxtral_status() { return status().to_json(); }

}  // namespace qv::voxtral_engine
