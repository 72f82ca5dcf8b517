#pragma once
// The client of the streaming recognition server `sepharune`: one process for the whole program,
// started with a recognition delay and checked through its ready line, with a line-framed JSON
// channel to it (a writer task serving a priority channel before the command channel) and from it
// (a reader task broadcasting every value read).
//
// HELPER, the process-wide slot, holds at most one Helper. Lock order: the engine lifecycle lock,
// then HELPER, then a handle's last-error mutex. A Helper is shared by reference counting; when
// the last reference goes, both tasks are stopped and the process is killed. The program never
// asks the server to exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "rt/executor.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"
#include "voxtral_engine/broadcast.hpp"

namespace qv::voxtral_engine {

using Json = nlohmann::ordered_json;

inline constexpr const char* LATENCY_TARGET = "quorvantelix_latency";
inline constexpr std::size_t COMMAND_CAPACITY = 16;
inline constexpr std::size_t PRIORITY_CAPACITY = 8;
inline constexpr std::size_t BROADCAST_CAPACITY = 128;
// A longer line from the server counts as a line that is not JSON.
inline constexpr std::size_t MAX_LINE_BYTES = 16u << 20;
inline constexpr std::chrono::milliseconds COMMAND_WAIT{500};
inline constexpr std::chrono::seconds READY_WAIT{120};

inline constexpr const char* NOT_PREPARED_MESSAGE =
    "Voxtral is not prepared. Run sepharune/setup.py to install its pinned local runtime and model.";
inline constexpr const char* MISMATCH_MESSAGE =
    "Voxtral runtime/model provenance or streaming protocol does not match the approved integration.";
inline constexpr const char* BAD_DELAY_MESSAGE = "Voxtral delay must be 480 or 960 ms.";
inline constexpr const char* STOPPED_MESSAGE = "Sepharune stopped; prepare it again before recording.";
inline constexpr const char* STALLED_MESSAGE =
    "Voxtral input stalled; streaming canceled to prevent growing delay.";
inline constexpr const char* EXITED_MESSAGE = "Sepharune exited.";
inline constexpr const char* RECORDING_MESSAGE = "Stop recording before preparing Voxtral.";

// The application's development server folder (the "sepharune" folder of the resources); set once
// at start-up. Empty until then.
void set_development_server_folder(std::filesystem::path folder);

struct HelperPaths {
    std::filesystem::path script;
    std::filesystem::path interpreter;
};
// Reads QUORVANTELIX_SEPHARUNE and QUORVANTELIX_VOXTRAL_PYTHON on every call (set but empty counts
// as set); touches no file.
HelperPaths helper_paths();

// Checks the server's first line against the pinned constants and the requested delay.
qv::expected<void, std::string> validate_ready(const Json& value, std::uint32_t delay_ms);

namespace detail {
struct Shared;
}

class Helper {
public:
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Queues one value on the command channel, waiting at most 500 ms for room.
    qv::expected<void, std::string> command(Json value);
    // A new receiver of every value broadcast from now on.
    BroadcastReceiver<Json> subscribe() const { return event_sender_.subscribe(); }

    bool alive() const;
    std::optional<std::string> last_error() const;
    std::uint32_t delay_ms() const { return delay_ms_; }
    // The server's process id (for tests and diagnostics).
    int pid() const;

private:
    friend class SessionLease;
    friend qv::expected<std::shared_ptr<Helper>, std::string> spawn_helper(const std::filesystem::path&,
                                                                           const std::filesystem::path&,
                                                                           std::uint32_t,
                                                                           std::chrono::milliseconds);
    friend void shutdown();
    Helper(std::shared_ptr<detail::Shared> shared, BroadcastSender<Json> events, std::uint32_t delay_ms);
    // Stops both tasks (the reader kills and reaps the process) and waits for them briefly.
    void abort_tasks();

    std::shared_ptr<detail::Shared> shared_;
    BroadcastSender<Json> event_sender_;
    std::uint32_t delay_ms_;
    rt::JoinHandle writer_;
    rt::JoinHandle reader_;
};

// Starts the server, waits up to `ready_wait` for its ready line, starts both tasks.
qv::expected<std::shared_ptr<Helper>, std::string> spawn_helper(const std::filesystem::path& interpreter,
                                                                const std::filesystem::path& script,
                                                                std::uint32_t delay_ms,
                                                                std::chrono::milliseconds ready_wait);

// The recording's hold on the server: dropping it cancels the sessions still open.
class SessionLease {
public:
    explicit SessionLease(std::shared_ptr<Helper> server) : server(std::move(server)) {}
    ~SessionLease();
    SessionLease(const SessionLease&) = delete;
    SessionLease& operator=(const SessionLease&) = delete;

    std::shared_ptr<Helper> server;
    std::set<std::string> open_sessions;
};

struct VoxtralStatus {
    bool available = false;
    bool ready = false;
    std::string state;
    std::string model_id;
    std::string model_revision;
    std::string runtime_revision;
    std::uint32_t delay_ms = 480;
    std::optional<std::string> error;
    QV_FIELDS(VoxtralStatus, QV_FIELD(available), QV_FIELD(ready), QV_FIELD(state), QV_FIELD(model_id),
              QV_FIELD(model_revision), QV_FIELD(runtime_revision), QV_FIELD(delay_ms), QV_FIELD(error))

    Json to_json() const;  // keys in the order above
};

// The 120 s ready wait, shortened by tests.
void set_ready_wait(std::chrono::milliseconds wait);

// Makes sure the slot holds an alive handle started with `delay_ms`.
qv::expected<void, std::string> ensure_ready(std::uint32_t delay_ms);
// A copy of the handle in the slot, if any (the caller does not hold HELPER afterwards).
std::shared_ptr<Helper> current_helper();
VoxtralStatus status();
// At exit: empties the slot, stops both tasks and kills the process without a word to it.
void shutdown();

// The commands' bodies.
qv::expected<Json, std::string> voxtral_prepare(std::uint32_t delay_ms);
Json voxtral_status();

}  // namespace qv::voxtral_engine
