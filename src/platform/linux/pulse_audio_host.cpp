/*
 * Talks to PulseAudio over one context and one threaded main loop that device queries, change
 * notifications and record streams share, while playback is handed to open_pulse_output. A request
 * takes the loop lock, connects if no context is ready, starts an asynchronous operation and waits
 * until a callback on the loop thread signals the result. Methods ending in _locked expect the
 * caller to hold that lock. Where both locks are needed, the loop lock is taken before subs_lock_.
 * Streams and subscriptions hold the host, so it outlives them.
 */
#include "platform/linux/pulse_audio_host.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>

#include "platform/linux/pulse_connection.hpp"
#include "util/log.hpp"

namespace qv::platform::linux_pulse {

namespace {

constexpr std::string_view TARGET = "app_lib::platform::pulse_audio_host";

StreamConfig config_of(const pa_sample_spec& ss) {
    StreamConfig c;
    c.sample_rate = ss.rate;
    c.channels = ss.channels;
    // The library returns null for a format it does not know, and a std::string must not be built
    // from null.
    c.format_name = pa_sample_format_to_string(ss.format) ? pa_sample_format_to_string(ss.format) : "invalid";
    switch (ss.format) {
        case PA_SAMPLE_S16NE:
            c.format = SampleFormat::I16;
            break;
        case PA_SAMPLE_S32NE:
            c.format = SampleFormat::I32;
            break;
        case PA_SAMPLE_FLOAT32NE:
            c.format = SampleFormat::F32;
            break;
        // The server converts every other native format; float is the nearest lossless choice.
        default:
            // The name changes with the format so that messages show what is really delivered: a
            // 44100 Hz stereo s24le source is listed as F32, "float32le", still with 44100 Hz and
            // 2 channels.
            c.format = SampleFormat::F32;
            c.format_name = "float32le";
            break;
    }
    return c;
}

// A missing property list and a missing key both give an empty string, which HostDevice uses for
// "not reported".
std::string prop(const pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? v : "";
}

std::string card_id(uint32_t card) { return card == PA_INVALID_INDEX ? "" : std::to_string(card); }

// What a source's or a sink's entry in the server's lists says alike.
template <class Info>
HostDevice listed_device(const Info& i, bool is_input) {
    // The server's entry is valid only during the list callback, so its strings are copied here,
    // null ones as empty.
    HostDevice d;
    d.id = i.name ? i.name : "";
    d.name = i.description ? i.description : "";
    d.is_input = is_input;
    d.bus = prop(i.proplist, "device.bus");
    d.card = card_id(i.card);
    d.config = config_of(i.sample_spec);
    return d;
}

class PulseHost;

class PulseInputStream final : public InputStream {
public:
    // Takes over the caller's reference to s, which the destructor gives back.
    PulseInputStream(std::shared_ptr<PulseHost> host, pa_stream* s, SampleFormat format,
                     InputDataCallback on_data, StreamErrorCallback on_error)
        : host_(std::move(host)),
          stream_(s),
          format_(format),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}
    ~PulseInputStream() override;
    qv::expected<void, std::string> play() override { return cork(false); }
    qv::expected<void, std::string> pause() override { return cork(true); }

    static void read_cb(pa_stream* s, size_t, void* self);
    static void state_cb(pa_stream* s, void* self);

    // Set by open_input once the stream is up. Until then state_cb reports nothing through
    // on_error_, so a failed opening reaches the caller once, as open_input's return value.
    std::atomic<bool> ready{false};
    std::atomic<bool> ended{false};

private:
    qv::expected<void, std::string> cork(bool on);

    // Keeps the main loop alive until the destructor has released the stream under its lock.
    std::shared_ptr<PulseHost> host_;
    pa_stream* stream_;
    SampleFormat format_;
    InputDataCallback on_data_;
    StreamErrorCallback on_error_;
    bool reported_ = false;  // guarded by the main loop lock
};

class PulseSubscription;

class PulseHost final : public AudioHost, public std::enable_shared_from_this<PulseHost> {
public:
    // Starts the loop thread without contacting the server; the connection is made by the first
    // request that needs it.
    explicit PulseHost(std::chrono::milliseconds timeout) : timeout_(timeout) {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_set_name(loop_, "qv-pulse");
        pa_threaded_mainloop_start(loop_);
    }
    ~PulseHost() override {
        {
            // The inner scope ends the lock before the loop is stopped: stopping waits for the
            // loop thread, which could not finish while this thread held the lock.
            LoopLock l(loop_);
            drop_context();
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    pa_threaded_mainloop* loop() { return loop_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    qv::expected<std::vector<HostDevice>, std::string> devices() override {
        LoopLock l(loop_);
        return devices_locked();
    }

    std::optional<HostDevice> default_input() override {
        LoopLock l(loop_);
        auto names = server_defaults_locked();
        auto list = devices_locked();
        if (!names || !list) return std::nullopt;
        // A default that is a monitor fails this pass even though its name matches, and the second
        // pass then takes the first source that is no monitor. The same happens when the default's
        // name is not in the list.
        for (const auto& d : *list) {
            if (d.is_input && d.id == names->first && !d.is_monitor) return d;
        }
        for (const auto& d : *list) {
            if (d.is_input && !d.is_monitor) return d;
        }
        return std::nullopt;
    }

    std::optional<HostDevice> default_output() override {
        LoopLock l(loop_);
        auto names = server_defaults_locked();
        auto list = devices_locked();
        if (!names || !list) return std::nullopt;
        // Unlike the input side there is no fallback: a default sink that is not in the list gives
        // none.
        for (const auto& d : *list) {
            if (!d.is_input && d.id == names->second) return d;
        }
        return std::nullopt;
    }

    qv::expected<std::unique_ptr<InputStream>, std::string> open_input(const HostDevice& device,
                                                                       const StreamConfig& config,
                                                                       InputDataCallback on_data,
                                                                       StreamErrorCallback on_error) override;

    qv::expected<std::unique_ptr<OutputStream>, std::string> open_output(const HostDevice& device,
                                                                         const StreamConfig& config,
                                                                         const OutputOptions& options,
                                                                         OutputDataCallback fill,
                                                                         StreamErrorCallback on_error) override {
        // Neither this host's loop nor its context is passed on, so the loop lock is not taken
        // here.
        return open_pulse_output(device.id, config, options, std::move(fill), std::move(on_error));
    }

    std::unique_ptr<Subscription> subscribe(std::function<void()> on_change) override;
    void unsubscribe(PulseSubscription* s);

    // Waits, with the loop lock held, until done() or the time limit.
    template <class Pred>
    bool wait_locked(Pred done) {
        return wait_on_loop(loop_, ctx_, timeout_, done);
    }
    bool wait_op_locked(pa_operation* op) { return wait_on_operation(loop_, ctx_, timeout_, op); }

    std::string last_error_locked() const {
        return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "Not connected to the audio server";
    }

    qv::expected<void, std::string> ensure_connected_locked();
    pa_context* context() { return ctx_; }

private:
    void drop_context() {
        release_context(ctx_);
        // Event subscriptions belong to a context, so the next context has to subscribe anew.
        subscribed_ = false;
    }

    qv::expected<std::vector<HostDevice>, std::string> devices_locked();
    std::optional<std::pair<std::string, std::string>> server_defaults_locked();
    void subscribe_locked();

    std::chrono::milliseconds timeout_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;  // guarded by the loop lock
    bool subscribed_ = false;    // guarded by the loop lock
    std::mutex subs_lock_;  // guards subs_; held while subscribers are called, so none runs after removal
    // Not owned; a PulseSubscription removes its own pointer when it is destroyed.
    std::vector<PulseSubscription*> subs_;

    friend class PulseSubscription;
};

class PulseSubscription final : public Subscription {
public:
    PulseSubscription(std::shared_ptr<PulseHost> host, std::function<void()> fn)
        : host_(std::move(host)), fn(std::move(fn)) {}
    ~PulseSubscription() override { host_->unsubscribe(this); }
    std::shared_ptr<PulseHost> host_;
    std::function<void()> fn;
};

// Reuses a ready context; one that is missing, failed or still connecting is dropped and replaced,
// so a request made after a server restart connects again by itself.
qv::expected<void, std::string> PulseHost::ensure_connected_locked() {
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
    drop_context();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quorvantelix");
    if (!ctx_) return qv::unexpected(std::string("Could not create an audio server context"));
    // Signals the loop on a state change so that the wait below can test its condition again.
    pa_context_set_state_callback(
        ctx_,
        [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<PulseHost*>(ud)->loop_, 0); },
        this);
    // With NOAUTOSPAWN an absent server is an error and is not started from here.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // The text is fetched before drop_context because it is read from the context's error
        // number.
        std::string err = last_error_locked();
        drop_context();
        return qv::unexpected(err);
    }
    // A failed or terminated state also ends the wait, so a refused connection gives the server's
    // error at once, and the time-out text is kept for a server that does not answer.
    bool settled = wait_locked([&] {
        auto st = pa_context_get_state(ctx_);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!settled || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
        std::string err =
            settled ? last_error_locked() : std::string("Timed out connecting to the audio server");
        drop_context();
        return qv::unexpected(err);
    }
    {
        std::lock_guard g(subs_lock_);
        // A new context sends no events yet. Subscribers registered earlier, even while the server
        // was away, are connected to it here.
        if (!subs_.empty()) subscribe_locked();
    }
    return {};
}

qv::expected<std::vector<HostDevice>, std::string> PulseHost::devices_locked() {
    if (auto c = ensure_connected_locked(); !c) return qv::unexpected(c.error());
    struct Acc {
        PulseHost* host;
        std::vector<HostDevice> list;
        bool done = false;
        // Whether the server says the list has ended; the end is marked and the waiter woken.
        bool ended(int eol) {
            if (!eol) return false;
            done = true;
            pa_threaded_mainloop_signal(host->loop_, 0);
            return true;
        }
    };
    // The accumulator lives on this stack frame and is filled by the loop thread while
    // wait_op_locked waits. The end of the list arrives as an extra call without an entry, which
    // is why ended() is tested before i is read.
    Acc sources{this, {}, false};
    pa_operation* op = pa_context_get_source_info_list(
        ctx_,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* a = static_cast<Acc*>(ud);
            if (a->ended(eol)) return;
            HostDevice d = listed_device(*i, true);
            d.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
            a->list.push_back(std::move(d));
        },
        &sources);
    // The operation finishing is not enough: done shows that the end of the list was seen, so a
    // list cut short becomes an error and not a shorter result.
    if (!wait_op_locked(op) || !sources.done) return qv::unexpected(last_error_locked());
    Acc sinks{this, {}, false};
    op = pa_context_get_sink_info_list(
        ctx_,
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            auto* a = static_cast<Acc*>(ud);
            if (a->ended(eol)) return;
            HostDevice d = listed_device(*i, false);
            std::string driver = i->driver ? i->driver : "";
            // Searched as a substring, so a driver reported as "module-combine-sink.c" matches
            // too.
            d.is_aggregate = driver.find("module-combine-sink") != std::string::npos;
            a->list.push_back(std::move(d));
        },
        &sinks);
    if (!wait_op_locked(op) || !sinks.done) return qv::unexpected(last_error_locked());
    auto out = std::move(sources.list);
    for (auto& d : sinks.list) out.push_back(std::move(d));
    return out;
}

// Returns the default source's name first and the default sink's second. A name the server does
// not give is empty.
std::optional<std::pair<std::string, std::string>> PulseHost::server_defaults_locked() {
    if (!ensure_connected_locked()) return std::nullopt;
    struct Acc {
        PulseHost* host;
        std::string source, sink;
        bool done = false;
    } acc{this, {}, {}, false};
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* ud) {
            auto* a = static_cast<Acc*>(ud);
            if (i) {
                a->source = i->default_source_name ? i->default_source_name : "";
                a->sink = i->default_sink_name ? i->default_sink_name : "";
            }
            // Set even when i is null, so that a failed query ends the wait with two empty names.
            a->done = true;
            pa_threaded_mainloop_signal(a->host->loop_, 0);
        },
        &acc);
    if (!wait_op_locked(op) || !acc.done) return std::nullopt;
    return std::make_pair(acc.source, acc.sink);
}

// Does nothing when this context is already subscribed, which lets both ensure_connected_locked
// and subscribe call it.
void PulseHost::subscribe_locked() {
    if (subscribed_ || !ctx_) return;
    pa_context_set_subscribe_callback(
        ctx_,
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* ud) {
            auto* h = static_cast<PulseHost*>(ud);
            // Runs on the loop thread, which also delivers the replies that devices() waits for,
            // so a subscriber has to leave such queries to another thread. Nor may it add or drop
            // a subscription during the call, since subs_lock_ is held and not recursive.
            std::lock_guard g(h->subs_lock_);
            for (auto* s : h->subs_) s->fn();
        },
        this);
    // Server events are included because a change of the default source or sink is announced that
    // way.
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SERVER);
    pa_operation* op = pa_context_subscribe(ctx_, mask, nullptr, nullptr);
    // Dropping the reference does not cancel the request; its outcome is not waited for.
    if (op) pa_operation_unref(op);
    subscribed_ = true;
}

std::unique_ptr<Subscription> PulseHost::subscribe(std::function<void()> on_change) {
    auto sub = std::make_unique<PulseSubscription>(shared_from_this(), std::move(on_change));
    {
        // Registered before connecting, so that a context made below already finds a subscriber.
        // The lock is released first because the loop lock must not be taken while subs_lock_ is
        // held.
        std::lock_guard g(subs_lock_);
        subs_.push_back(sub.get());
    }
    LoopLock l(loop_);
    // Needed when the context was ready beforehand, as ensure_connected_locked then returns early.
    // If the server cannot be reached, the subscription is still returned and takes effect with
    // the next successful connection.
    if (ensure_connected_locked()) subscribe_locked();
    return sub;
}

void PulseHost::unsubscribe(PulseSubscription* s) {
    // Waits for a running round of notifications to end, so fn is not destroyed in the middle of a
    // call.
    std::lock_guard g(subs_lock_);
    std::erase(subs_, s);
}

qv::expected<std::unique_ptr<InputStream>, std::string> PulseHost::open_input(const HostDevice& device,
                                                                              const StreamConfig& config,
                                                                              InputDataCallback on_data,
                                                                              StreamErrorCallback on_error) {
    pa_sample_spec ss{};
    // Accepts the three formats that config_of produces, in the machine's byte order, so the
    // callback can read the samples directly.
    switch (config.format) {
        case SampleFormat::I16:
            ss.format = PA_SAMPLE_S16NE;
            break;
        case SampleFormat::I32:
            ss.format = PA_SAMPLE_S32NE;
            break;
        case SampleFormat::F32:
            ss.format = PA_SAMPLE_FLOAT32NE;
            break;
        default:
            return qv::unexpected("Unsupported sample format: " + std::string(to_string(config.format)));
    }
    ss.rate = config.sample_rate;
    ss.channels = static_cast<uint8_t>(config.channels);
    // Refuses values such as a zero rate or no channels before a stream is made.
    if (!pa_sample_spec_valid(&ss)) return qv::unexpected(std::string("Invalid stream configuration"));

    LoopLock l(loop_);
    if (auto c = ensure_connected_locked(); !c) return qv::unexpected(c.error());
    pa_stream* s = pa_stream_new(ctx_, "Quorvantelix capture", &ss, nullptr);
    if (!s) return qv::unexpected(last_error_locked());
    // Wrapped at once, so that the early returns below release the pa_stream through the
    // destructor.
    auto stream = std::make_unique<PulseInputStream>(shared_from_this(), s, config.format, std::move(on_data),
                                                     std::move(on_error));
    pa_stream_set_state_callback(s, &PulseInputStream::state_cb, stream.get());
    pa_stream_set_read_callback(s, &PulseInputStream::read_cb, stream.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // For 48000 Hz stereo F32 this is 480 frames of 8 bytes, 3840 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &ss));  // about 10 ms per delivery
    // Corked means paused until play(); ADJUST_LATENCY asks the server to fit the source's latency
    // to fragsize; DONT_MOVE makes the stream end with its source instead of continuing on another
    // one.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, device.id.c_str(), &attr, flags) < 0)
        return qv::unexpected(last_error_locked());
    bool settled = wait_locked([&] {
        auto st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return qv::unexpected(std::string("Timed out opening the audio stream"));
    if (pa_stream_get_state(s) != PA_STREAM_READY) return qv::unexpected(last_error_locked());
    // Set under the loop lock, so state_cb cannot run between the check above and this line and
    // miss a stream that ends right away.
    stream->ready = true;
    return std::unique_ptr<InputStream>(std::move(stream));
}

PulseInputStream::~PulseInputStream() {
    // Callbacks run with this lock held, so none is in progress from here on. They are cleared
    // before the disconnect, whose state change would otherwise call into an object being
    // destroyed.
    LoopLock l(host_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

qv::expected<void, std::string> PulseInputStream::cork(bool on) {
    LoopLock l(host_->loop());
    // A stream whose source has gone cannot be corked, so play() and pause() give the same text as
    // the error callback.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
        return qv::unexpected(std::string(DEVICE_NOT_AVAILABLE));
    // A C callback cannot be a capturing lambda, so the loop to signal travels as its user data.
    auto done = [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); };
    if (!host_->wait_op_locked(pa_stream_cork(stream_, on ? 1 : 0, done, host_->loop())))
        return qv::unexpected(host_->last_error_locked());
    return {};
}

void PulseInputStream::read_cb(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    const void* data = nullptr;
    size_t bytes = 0;
    // Drains everything queued, since one call may cover several fragments.
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &bytes) < 0) return;
        // Zero bytes means that nothing was peeked, so there is nothing to drop either.
        if (bytes == 0) return;
        if (data) {  // a null pointer marks a hole; nothing to deliver
            // I16 takes 2 bytes, I32 and F32 take 4: 3840 bytes of F32 are 960 samples, or 480
            // stereo frames.
            const std::size_t width = self->format_ == SampleFormat::I16 ? 2 : 4;
            InputBuffer b{self->format_, data, bytes / width};
            if (self->on_data_) self->on_data_(b);
        }
        // Ends the life of data, so on_data_ has to copy what it keeps. A hole is dropped as well,
        // or the next peek would return it again.
        pa_stream_drop(s);
    }
}

void PulseInputStream::state_cb(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    // Comes before the checks because open_input waits on this signal while ready is still false.
    pa_threaded_mainloop_signal(self->host_->loop(), 0);
    auto st = pa_stream_get_state(s);
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->ready && !self->reported_) {
        // The server ended the stream: its source was removed (streams never move to another device)
        // or the server went away.
        self->reported_ = true;
        self->ended = true;
        if (self->on_error_) self->on_error_(std::string(DEVICE_NOT_AVAILABLE));
    }
}

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host(std::chrono::milliseconds timeout) {
    return std::make_shared<PulseHost>(timeout);
}

}  // namespace qv::platform::linux_pulse

namespace qv::platform {

std::shared_ptr<AudioHost> default_audio_host() {
    // Made by the first call and shared from then on; the static reference keeps the host until
    // the process exits.
    static std::shared_ptr<AudioHost> host = linux_pulse::make_pulse_audio_host();
    return host;
}

}  // namespace qv::platform
