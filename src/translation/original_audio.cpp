/*
 * Plays the original voices of a call on two chosen output devices, one for the other side and one
 * for the user. A single owner thread holds the streams and carries out commands in the order they
 * arrive; most public functions send it a command and block until it answers. Devices are changed
 * in two steps: prepare opens and starts the new streams while the current ones stay in place, and
 * commit swaps them in. Sound is routed only while the committed configuration is active, a
 * session is open and listen mode is off. The capture side sees this through atomics in the shared
 * state, not through the owner.
 */
#include "translation/original_audio.hpp"

#include <pthread.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "audio/devices/device_helpers.hpp"
#include "rt/channel.hpp"
#include "translation/original_audio_buffers.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::translation::original_audio {

namespace {

constexpr std::string_view TARGET = "app_lib::translation::original_audio";
// The longest the owner waits for a command before it runs checks(), and so about how long a
// stream failure can go unreported while it is idle.
constexpr std::chrono::milliseconds POLL{20};
// Listing the devices is done at most this often, and only while sound is being routed.
constexpr std::chrono::seconds DEVICE_CHECK{1};

using Result = qv::expected<void, std::string>;
using Reply = std::promise<Result>;

// Names arrive here already trimmed by prepare(). Two configurations are equal only if names and
// `active` match exactly; that equality decides whether running streams can be reused.
struct Config {
    std::string outgoing;
    std::string listening;
    bool active = false;
    bool operator==(const Config&) const = default;
};

struct PrepareCmd {
    Config config;
    std::uint64_t id;
    Reply reply;
};
struct CommitCmd {
    std::uint64_t id;
    Reply reply;
};
// Carries no reply, because it is sent from a destructor and a move assignment, which do not wait.
struct DiscardCmd {
    std::uint64_t id;
};
struct BeginSessionCmd {
    std::string session_id;
    Reply reply;
};
struct EndSessionCmd {
    Reply reply;
};
struct SetListenModeCmd {
    bool listen;
    Reply reply;
};
using Command = std::variant<PrepareCmd, CommitCmd, DiscardCmd, BeginSessionCmd, EndSessionCmd, SetListenModeCmd>;

// Atomic, so preparations made on several threads get different ids. The id of a committed
// preparation also becomes the shared route id.
std::atomic<std::uint64_t> NEXT_ROUTE{1};

std::mutex host_lock;
std::shared_ptr<platform::AudioHost> chosen_host;  // guarded by host_lock

std::mutex handler_lock;
// Held by shared_ptr so that the owner can copy it under the lock and call it after letting the
// lock go.
std::shared_ptr<std::function<void(const std::string&)>> error_handler;  // guarded by handler_lock

// One opened configuration: the streams, the routes that feed them and the failure record both
// share. An inactive one has no streams, and its routes and failure are null.
struct Bundle {
    Config config;
    std::vector<std::unique_ptr<platform::OutputStream>> streams;  // outgoing first
    std::shared_ptr<Routes> routes;                                // none when inactive
    std::shared_ptr<Failure> failure;

    // The test of `routes` comes first because an inactive bundle has no failure object to ask.
    bool failed() const { return routes && failure->failed(); }
    void pause() {
        for (auto& s : streams) (void)s->pause();
    }
    // The failure, the first time it is asked for.
    std::optional<std::string> take_error() {
        // The claim is tried last, so it is used up only when there is a failure to report.
        if (!routes || !failure->failed() || !failure->claim_report()) return std::nullopt;
        auto m = failure->message();
        return m ? *m : std::string("Original audio output failed; reconnect the selected devices.");
    }
};

// A pending entry that opened nothing, because the running streams already had this configuration.
// commit() checks that this still holds.
struct Reuse {
    Config config;
};
using Pending = std::variant<Reuse, Bundle>;

std::string unavailable(const std::string& name) {
    return "Original audio output '" + name + "' is unavailable; reconnect it or choose another device.";
}

// Its fields are touched only on the owner thread and need no lock; whatever other threads read is
// in shared() or behind the two mutexes above.
class Owner {
public:
    Owner(rt::Channel<Command> commands, std::shared_ptr<platform::AudioHost> host)
        : commands_(std::move(commands)), host_(std::move(host)) {}

    void run() {
        for (;;) {
            // Returns with a command, or empty once POLL has passed, so that checks() also runs
            // when nobody sends anything.
            auto next = commands_.recv_for(POLL);
            if (next.status == rt::RecvStatus::Closed) {
                shared().silence();
                current_.reset();
                pending_.clear();
                return;
            }
            if (next) std::visit([this](auto& c) { handle(c); }, *next);
            checks();
        }
    }

private:
    void handle(PrepareCmd& c) { c.reply.set_value(prepare(c.config, c.id)); }

    // Leaves the current streams alone. An early return on an error stores nothing under the id
    // and lets go of what was opened here.
    Result prepare(const Config& config, std::uint64_t id) {
        // A current bundle that has failed is not reused, so preparing the same devices again
        // reopens them.
        if (current_ && current_->config == config && !current_->failed()) {
            pending_.insert_or_assign(id, Reuse{config});
            return {};
        }
        Bundle bundle{config, {}, nullptr, nullptr};
        if (config.active) {
            auto out_dev = audio::devices::playback_output_device(*host_, config.outgoing);
            if (!out_dev) return qv::unexpected(out_dev.error());
            auto in_dev = audio::devices::playback_output_device(*host_, config.listening);
            if (!in_dev) return qv::unexpected(in_dev.error());
            // One record for both routes: if either fails, the pair counts as failed.
            auto failure = std::make_shared<Failure>();
            auto outgoing = open_route(*host_, *out_dev, id, failure);
            if (!outgoing) return qv::unexpected(outgoing.error());
            auto listening = open_route(*host_, *in_dev, id, failure);
            if (!listening) return qv::unexpected(listening.error());
            // The streams are started now, so a device that refuses to play fails the preparation
            // while the old route can still carry on.
            if (auto r = outgoing->stream->play(); !r) return qv::unexpected(r.error());
            if (auto r = listening->stream->play(); !r) return qv::unexpected(r.error());
            bundle.streams.push_back(std::move(outgoing->stream));
            bundle.streams.push_back(std::move(listening->stream));
            bundle.routes = std::make_shared<Routes>(Routes{outgoing->route, listening->route});
            bundle.failure = failure;
        }
        pending_.insert_or_assign(id, std::move(bundle));
        return {};
    }

    void handle(CommitCmd& c) { c.reply.set_value(commit(c.id)); }

    Result commit(std::uint64_t id) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return qv::unexpected(std::string("Original audio preparation expired"));
        // The entry is removed before anything is checked, so an id can be committed once, whether
        // or not it succeeds.
        Pending entry = std::move(it->second);
        pending_.erase(it);
        if (auto* reuse = std::get_if<Reuse>(&entry)) {
            // Another commit may have replaced the streams, or they may have failed, since
            // prepare() decided to reuse them.
            if (current_ && current_->config == reuse->config && !current_->failed()) return {};
            return qv::unexpected(
                std::string("Original audio routes changed during preparation; retry the settings change."));
        }
        Bundle bundle = std::move(std::get<Bundle>(entry));
        // The new streams have been running since prepare() and can have failed by now; if so, the
        // current route stays as it was.
        if (auto e = bundle.take_error()) return qv::unexpected(*e);
        Shared& sh = shared();
        // The order matters from here: the old route is silenced, the id and routes are replaced,
        // the old streams are paused, and routing is stored last. A capture thread that then reads
        // it as true finds the new routes in place.
        sh.silence();
        sh.route_id.store(id, std::memory_order_seq_cst);
        {
            std::lock_guard lock(sh.routes_lock);
            sh.routes = bundle.routes;
        }
        if (current_) current_->pause();
        current_ = std::move(bundle);
        const bool live = current_->config.active && session_ && !listen_;
        sh.routing.store(live, std::memory_order_seq_cst);
        // prepare() left the streams playing, so they are paused until a session begins or listen
        // mode ends. An inactive bundle has none, and the call does nothing.
        if (!live) current_->pause();
        return {};
    }

    // Erasing the entry also destroys the streams it opened. An id that is no longer pending is
    // ignored.
    void handle(DiscardCmd& c) { pending_.erase(c.id); }

    void handle(BeginSessionCmd& c) {
        if (c.session_id.empty()) {
            c.reply.set_value(qv::unexpected(std::string("Original audio session ID is empty")));
            return;
        }
        // Beginning the running session again changes nothing: the sound is not interrupted and
        // the generation stays the same.
        if (session_ && *session_ == c.session_id) {
            c.reply.set_value(Result{});
            return;
        }
        shared().silence();
        // Audio blocks are fed with a generation number, so those from before this session can be
        // told apart.
        shared().generation.fetch_add(1, std::memory_order_seq_cst);
        // Set before activating, so the session stays open even if the streams refuse to play, and
        // a later commit of other devices goes live in it.
        session_ = c.session_id;
        c.reply.set_value(activate(!listen_));
    }

    // The streams are paused and not closed, so the next session can start again on the committed
    // devices.
    void handle(EndSessionCmd& c) {
        shared().silence();
        session_.reset();
        if (current_) current_->pause();
        c.reply.set_value(Result{});
    }

    void handle(SetListenModeCmd& c) {
        if (c.listen == listen_) {
            c.reply.set_value(Result{});
            return;
        }
        shared().silence();
        if (current_) current_->pause();
        // Uses the requested mode, as `listen_` still has the old one. It is updated afterwards
        // even if activation fails, so later commits follow the new mode.
        Result r = activate(!c.listen && session_.has_value());
        listen_ = c.listen;
        c.reply.set_value(std::move(r));
    }

    // Having nothing to play is a success: no committed bundle, an inactive one, or a mode that
    // wants silence.
    Result activate(bool play) {
        if (!current_ || !play || !current_->config.active) return {};
        if (current_->failed())
            return qv::unexpected(std::string("Original audio route failed; reconnect or reselect its devices."));
        for (auto& s : current_->streams) {
            if (auto r = s->play(); !r) {
                // If the second stream refuses, the first is already playing, so both are paused
                // and neither side is left running alone.
                current_->pause();
                shared().routing.store(false, std::memory_order_seq_cst);
                // Recording the failure makes failed() true, which bars reuse of these streams,
                // and lets checks() report it.
                current_->failure->set(r.error());
                return qv::unexpected(r.error());
            }
        }
        // Set only after both streams have started.
        shared().routing.store(true, std::memory_order_seq_cst);
        return {};
    }

    // Looks for a vanished device, then reports any failure, whether found here, set by activate()
    // or raised by a stream. The streams stay paused after a failure until a new preparation is
    // committed.
    void checks() {
        Shared& sh = shared();
        const auto now = std::chrono::steady_clock::now();
        if (sh.routing.load(std::memory_order_acquire) && current_ && now - last_check_ >= DEVICE_CHECK) {
            last_check_ = now;
            std::optional<std::string> problem;
            auto list = audio::devices::playback_output_devices(*host_);
            if (!list) {
                problem = "Cannot verify original audio outputs: " + list.error();
            } else {
                auto listed = [&](const std::string& name) {
                    for (const auto& d : *list)
                        if (d.name == name) return true;
                    return false;
                };
                if (!listed(current_->config.outgoing))
                    problem = unavailable(current_->config.outgoing);
                else if (!listed(current_->config.listening))
                    problem = unavailable(current_->config.listening);
            }
            // An inactive bundle has no failure object to write to.
            if (problem && current_->routes) {
                sh.routing.store(false, std::memory_order_seq_cst);
                current_->failure->set(*problem);
            }
        }
        if (!current_) return;
        if (auto e = current_->take_error()) {
            sh.silence();
            current_->pause();
            qv::log::warn(TARGET, "{}", *e);
            std::shared_ptr<std::function<void(const std::string&)>> handler;
            {
                // The handler is copied under the lock and called outside it, so it may itself
                // call set_error_handler. It runs on the owner thread, so it must not call a
                // function here that waits for a reply: the thread that has to answer would be the
                // one waiting.
                std::lock_guard lock(handler_lock);
                handler = error_handler;
            }
            if (handler && *handler) (*handler)(*e);
        }
    }

    rt::Channel<Command> commands_;
    std::shared_ptr<platform::AudioHost> host_;
    // Empty while no session is open.
    std::optional<std::string> session_;
    bool listen_ = false;
    // Empty until the first commit, and kept between sessions.
    std::optional<Bundle> current_;
    // Preparations waiting for their commit or discard, by id.
    std::map<std::uint64_t, Pending> pending_;
    std::chrono::steady_clock::time_point last_check_{};
};

// The sending end of the owner's commands; the first use starts the owner thread, which lives for
// the process.
rt::Channel<Command>& owner() {
    // Initialised once, even if several threads arrive together, and never deleted, so a Prepared
    // destroyed late in the process can still send its discard.
    static rt::Channel<Command>* channel = [] {
        auto* ch = new rt::Channel<Command>(rt::Channel<Command>::unbounded());
        std::shared_ptr<platform::AudioHost> host;
        {
            std::lock_guard lock(host_lock);
            // The host is fixed at the first use; one chosen later does not reach the running
            // owner.
            if (!chosen_host) chosen_host = platform::default_audio_host();
            host = chosen_host;
        }
        std::thread([commands = *ch, host]() mutable {
            pthread_setname_np(pthread_self(), "original-audio");
            Owner(std::move(commands), std::move(host)).run();
        }).detach();
        return ch;
    }();
    return *channel;
}

template <class Cmd>
Result send_and_wait(Cmd cmd) {
    // The future has to be taken before the command, and the promise in it, is moved into the
    // channel.
    std::future<Result> answer = cmd.reply.get_future();
    if (!owner().send(Command(std::move(cmd))))
        return qv::unexpected(std::string("Original audio owner is unavailable"));
    try {
        // Blocks until the owner answers. If the command is destroyed unanswered, the broken
        // promise throws here and becomes an error result.
        return answer.get();
    } catch (const std::future_error&) {
        return qv::unexpected(std::string("Original audio owner stopped before completing the change"));
    }
}

class CaptureRoute final : public audio::capture::OriginalAudioRoute {
public:
    // Reads one atomic and takes no lock, so the capture side can ask for every block.
    bool enabled() const override { return shared().routing.load(std::memory_order_acquire); }
    std::uint64_t current_generation() const override { return shared().generation.load(std::memory_order_acquire); }
    void feed(std::uint64_t generation, audio::DeviceType source, const std::vector<float>& block,
              std::uint32_t sample_rate, bool isolated) override {
        original_audio::feed(generation, source == audio::DeviceType::System, block, sample_rate, isolated);
    }
};

}  // namespace

Prepared& Prepared::operator=(Prepared&& other) noexcept {
    if (this != &other) {
        // The preparation held until now would otherwise stay pending with its devices open. The
        // id is then taken out of `other`, whose destructor has nothing left to discard.
        if (id_) owner().send(Command(DiscardCmd{*id_}));
        id_ = std::exchange(other.id_, std::nullopt);
    }
    return *this;
}

Prepared::~Prepared() {
    // A preparation dropped without a commit is released here; a committed one has given up its id
    // and sends nothing.
    if (id_) owner().send(Command(DiscardCmd{*id_}));
}

// Judges by the name alone, ignoring case: "BlackHole 2ch" contains "blackhole".
bool looks_virtual(const std::string& name) {
    const std::string lower = unicode::to_lower_unicode(name);
    for (const char* word : {"blackhole", "virtual", "loopback", "soundflower"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Returns the reason for refusing the pair, or nothing if it is acceptable. The outgoing device
// must look virtual and the listening one must not.
std::optional<std::string> route_names_refusal(const std::string& outgoing, const std::string& listening) {
    const std::string out(unicode::trim_unicode(outgoing));
    const std::string in(unicode::trim_unicode(listening));
    // Folds only A to Z, so names that differ just in the case of those letters count as the same
    // device.
    auto ascii_lower = [](std::string s) {
        for (auto& ch : s)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return s;
    };
    if (out.empty() || in.empty())
        return "Select explicit outgoing and listening devices for original audio; system defaults are not "
               "used.";
    if (ascii_lower(out) == ascii_lower(in))
        return "Original audio needs different outgoing and listening devices.";
    if (!looks_virtual(out))
        return "Original outgoing audio must use a virtual meeting microphone such as BlackHole 2ch, not "
               "local speakers.";
    if (looks_virtual(in))
        return "Original incoming audio must use physical headphones or speakers, not a virtual audio "
               "device.";
    return std::nullopt;
}

qv::expected<Prepared, std::string> prepare(bool active, const std::string& outgoing,
                                            const std::string& listening) {
    const std::string out(unicode::trim_unicode(outgoing));
    const std::string in(unicode::trim_unicode(listening));
    // Names are checked only when routing is wanted; switching it off works with empty names.
    if (active)
        if (auto refused = route_names_refusal(out, in)) return qv::unexpected(std::move(*refused));
    const std::uint64_t id = NEXT_ROUTE.fetch_add(1);
    auto r = send_and_wait(PrepareCmd{Config{out, in, active}, id, Reply{}});
    if (!r) return qv::unexpected(r.error());
    return Prepared(id);
}

qv::expected<void, std::string> commit(Prepared& prepared) {
    // Taking the id empties `prepared`, so a second commit fails here without asking the owner.
    auto id = prepared.take_id();
    if (!id) return qv::unexpected(std::string("Original audio preparation was already consumed"));
    return send_and_wait(CommitCmd{*id, Reply{}});
}

qv::expected<void, std::string> begin_session(const std::string& session_id) {
    return send_and_wait(BeginSessionCmd{session_id, Reply{}});
}

void end_session() {
    // Done on the calling thread before waiting, so that routing is off at once even if the owner
    // is busy with a device.
    shared().routing.store(false, std::memory_order_seq_cst);
    shared().generation.fetch_add(1, std::memory_order_seq_cst);
    if (auto r = send_and_wait(EndSessionCmd{Reply{}}); !r) qv::log::warn(TARGET, "Original audio stop: {}", r.error());
}

qv::expected<void, std::string> set_listen_mode(bool listen) {
    // Only turning listen mode on can act at once; turning it off has to wait for the owner to
    // start the streams.
    if (listen) shared().routing.store(false, std::memory_order_seq_cst);
    return send_and_wait(SetListenModeCmd{listen, Reply{}});
}

void set_error_handler(std::function<void(const std::string&)> handler) {
    // An empty function is accepted and clears the handler, since checks() tests it before
    // calling.
    auto shared_handler = std::make_shared<std::function<void(const std::string&)>>(std::move(handler));
    std::lock_guard lock(handler_lock);
    error_handler = std::move(shared_handler);
}

std::shared_ptr<audio::capture::OriginalAudioRoute> capture_route() {
    static auto route = std::make_shared<CaptureRoute>();
    return route;
}

// Has to be called before the first command is sent, because the owner takes its host when it
// starts.
void use_audio_host(std::shared_ptr<platform::AudioHost> host) {
    std::lock_guard lock(host_lock);
    chosen_host = std::move(host);
}

}  // namespace qv::translation::original_audio
