// Output activity on the PulseAudio client API: the default output is the server's default sink,
// "running" is the sink's RUNNING state, the playing streams are the uncorked sink inputs. One
// connection of its own, subscribed to server and sink events; a server event that changes the
// default sink is a default-output notice, a sink event a running notice for that sink. The loop
// thread only decides which listeners a notice is for; they run on a notification thread of our own,
// where they may query the server.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/pulse_connection.hpp"
#include "platform/output_activity.hpp"

namespace qv::platform {

namespace {

using linux_pulse::Connection;
using linux_pulse::LoopLock;
using linux_pulse::signal_success;

// The listeners and the thread that calls them.
class Notifier {
public:
    // One registered listener. The list, a running pass of the notification thread and the
    // subscription share ownership, so fn outlives a removal made while it runs.
    struct Entry {
        bool for_default = false;
        // Sink index; compared only when for_default is false.
        OutputDeviceId device = 0;
        std::function<void()> fn;
        std::mutex call_mu;  // held while fn runs
        std::atomic<bool> alive{true};
    };

    Notifier() : st_(std::make_shared<State>()), thread_([st = st_] { run(*st); }) {}
    ~Notifier() {
        {
            std::lock_guard g(st_->mu);
            // Notices still queued are dropped, since run() checks this flag before it takes the
            // next one.
            st_->stopping = true;
        }
        st_->cv.notify_all();
        // The last subscription may go from inside a listener; the thread then ends on its own (it
        // keeps the shared state alive).
        if (std::this_thread::get_id() == thread_.get_id())
            thread_.detach();
        else
            thread_.join();
    }

    std::shared_ptr<Entry> add(bool for_default, OutputDeviceId device, std::function<void()> fn) {
        auto e = std::make_shared<Entry>();
        e->for_default = for_default;
        e->device = device;
        e->fn = std::move(fn);
        std::lock_guard g(st_->mu);
        st_->entries.push_back(e);
        return e;
    }

    // Called from another thread, this returns only once fn is not running and will not run again,
    // so the caller may then free what fn uses. The caller must not hold a lock that fn needs, or
    // the two wait for each other.
    void remove(const std::shared_ptr<Entry>& e) {
        {
            std::lock_guard g(st_->mu);
            auto& list = st_->entries;
            list.erase(std::remove(list.begin(), list.end(), e), list.end());
        }
        // A listener may drop its own subscription. This thread then already holds call_mu, so
        // locking it again here would be an error. Clearing alive is enough to skip the entry if
        // it is still to come in the current pass.
        if (std::this_thread::get_id() == thread_.get_id()) {
            e->alive = false;  // the notification thread runs one listener at a time: not this one's call
            return;
        }
        std::lock_guard call(e->call_mu);  // waits for a call in flight
        e->alive = false;
    }

    // From the loop thread: queues the notice for the listeners it concerns.
    void post(bool for_default, OutputDeviceId device) {
        std::lock_guard g(st_->mu);
        st_->queue.push_back(Notice{for_default, device});
        st_->cv.notify_all();
    }

private:
    struct Notice {
        bool for_default;
        OutputDeviceId device;
    };
    struct State {
        std::mutex mu;  // guards entries, queue, stopping
        std::condition_variable cv;
        std::vector<std::shared_ptr<Entry>> entries;
        std::deque<Notice> queue;
        bool stopping = false;
    };

    // Takes one notice at a time, picks its listeners under the lock, then calls them without it.
    // The State reference stays valid because the thread's own lambda holds a shared pointer to
    // it.
    static void run(State& st) {
        std::unique_lock lock(st.mu);
        for (;;) {
            st.cv.wait(lock, [&] { return st.stopping || !st.queue.empty(); });
            if (st.stopping) return;
            const Notice n = st.queue.front();
            st.queue.pop_front();
            std::vector<std::shared_ptr<Entry>> targets;
            // A default-output notice goes to the default listeners whatever the device. A notice
            // for sink 7 goes only to running listeners registered for 7.
            for (const auto& e : st.entries)
                if (e->for_default == n.for_default && (n.for_default || e->device == n.device))
                    targets.push_back(e);
            // The loop thread holds the loop lock when post() asks for this mutex. A listener that
            // queries the server needs the loop lock, so calling it with this mutex held could
            // lock both threads up.
            lock.unlock();
            for (const auto& e : targets) {
                std::lock_guard call(e->call_mu);
                // Checked under call_mu, so a remove() that finished after the targets were picked
                // still prevents the call. Nothing here catches exceptions, so a listener must not
                // throw.
                if (e->alive) e->fn();
            }
            lock.lock();
        }
    }

    std::shared_ptr<State> st_;
    // Declared after st_ because the thread starts in the initializer list and copies st_ there.
    std::thread thread_;
};

// Destroying it ends the listener. It shares ownership of the notifier, so it may outlive the
// PulseOutputActivity that made it, though no new notices arrive after that.
class NotifierSubscription final : public Subscription {
public:
    NotifierSubscription(std::shared_ptr<Notifier> n, std::shared_ptr<Notifier::Entry> e)
        : notifier_(std::move(n)), entry_(std::move(e)) {}
    ~NotifierSubscription() override { notifier_->remove(entry_); }

private:
    std::shared_ptr<Notifier> notifier_;
    std::shared_ptr<Notifier::Entry> entry_;
};

// Queries take the loop lock, start an operation and wait for its callback to fill a local result.
// They must run off the loop thread, which has to stay free to deliver the answer. Events take the
// other way: on_event posts to the notifier without waiting.
class PulseOutputActivity final : public OutputActivity {
public:
    explicit PulseOutputActivity(std::unique_ptr<Connection> c)
        : conn_(std::move(c)), notifier_(std::make_shared<Notifier>()) {}

    ~PulseOutputActivity() override {
        {
            LoopLock l(conn_->loop);
            // A server query begun by on_event can still answer between this block and the end of
            // the connection. The flag makes that answer do nothing.
            closing_ = true;
            pa_context_set_subscribe_callback(conn_->ctx, nullptr, nullptr);
        }
        conn_.reset();  // no loop callback runs after this
        // Goes after the connection, since loop callbacks post to it. The notification thread ends
        // here only if no subscription still shares the notifier.
        notifier_.reset();
    }

    qv::expected<void, std::string> start() {
        LoopLock l(conn_->loop);
        // The baseline for later server events: one that leaves the default unchanged posts
        // nothing. If the query fails the name stays empty, and the next event that names a sink
        // counts as a change.
        if (auto name = server_default_locked()) default_sink_ = *name;
        pa_context_set_subscribe_callback(conn_->ctx, &PulseOutputActivity::on_event, this);
        const auto mask =
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
        if (!conn_->wait_op_locked(pa_context_subscribe(conn_->ctx, mask, &signal_success, conn_->loop)))
            return qv::unexpected(conn_->error());
        return {};
    }

    qv::expected<std::unique_ptr<Subscription>, std::string> add_default_output_listener(
        std::function<void()> on_change) override {
        return std::unique_ptr<Subscription>(
            new NotifierSubscription(notifier_, notifier_->add(true, 0, std::move(on_change))));
    }

    qv::expected<std::unique_ptr<Subscription>, std::string> add_running_listener(
        OutputDeviceId device, std::function<void()> on_change) override {
        // Checks that the sink exists before registering. A server that does not answer in time
        // gives the same error.
        if (!sink_state(device)) return qv::unexpected(std::string("No such output device"));
        return std::unique_ptr<Subscription>(
            new NotifierSubscription(notifier_, notifier_->add(false, device, std::move(on_change))));
    }

    std::optional<OutputDeviceId> default_output() override {
        LoopLock l(conn_->loop);
        auto name = server_default_locked();
        if (!name || name->empty()) return std::nullopt;
        // Lives on this stack frame, which is fine because wait_op_locked cancels the operation at
        // the time limit, so the callback cannot write here after the return.
        struct Acc {
            pa_threaded_mainloop* loop;
            std::optional<OutputDeviceId> index;
        } acc{conn_->loop, std::nullopt};
        auto* op = pa_context_get_sink_info_by_name(
            conn_->ctx, name->c_str(),
            [](pa_context*, const pa_sink_info* i, int, void* ud) {
                auto* a = static_cast<Acc*>(ud);
                // The callback comes once with the sink and again with null to mark the end, so
                // null must leave the stored index alone. A sink that is not found leaves the
                // result empty.
                if (i) a->index = i->index;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &acc);
        if (!conn_->wait_op_locked(op)) return std::nullopt;
        return acc.index;
    }

    std::optional<bool> is_running(OutputDeviceId device) override {
        auto state = sink_state(device);
        if (!state) return std::nullopt;
        return *state == PA_SINK_RUNNING;
    }

    qv::expected<std::vector<PlayingStream>, std::string> playing_streams() override {
        LoopLock l(conn_->loop);
        struct Item {
            std::uint32_t index;
            PlayingStream stream;
        };
        struct Acc {
            pa_threaded_mainloop* loop;
            std::vector<Item> items;
        } acc{conn_->loop, {}};
        auto* op = pa_context_get_sink_input_info_list(
            conn_->ctx,
            [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
                auto* a = static_cast<Acc*>(ud);
                // A nonzero eol means the end of the list or an error. Only then is the waiter
                // woken; the calls before it each add at most one item.
                if (eol || !i) {
                    pa_threaded_mainloop_signal(a->loop, 0);
                    return;
                }
                if (i->corked) return;
                Item item{i->index, {}};
                if (const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
                    char* end = nullptr;
                    const long v = std::strtol(pid, &end, 10);
                    // The whole text must be a positive number: "1234" gives 1234, while "1234x",
                    // "0" and an empty text leave pid as it was.
                    if (end && *end == '\0' && v > 0) item.stream.pid = static_cast<pid_t>(v);
                }
                if (const char* name = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME))
                    item.stream.application_name = name;
                a->items.push_back(std::move(item));
            },
            &acc);
        if (!conn_->wait_op_locked(op)) return qv::unexpected(conn_->error());
        // Ordered by the server's stream index, so unchanged streams keep their order from call to
        // call. The index is needed only for this and is not returned.
        std::stable_sort(acc.items.begin(), acc.items.end(),
                         [](const Item& a, const Item& b) { return a.index < b.index; });
        std::vector<PlayingStream> out;
        for (auto& i : acc.items) out.push_back(std::move(i.stream));
        return out;
    }

    std::optional<std::string> process_name(pid_t pid) override {
        // The kernel keeps at most 15 bytes of the name here, so long program names come back cut.
        // If the process has gone, the file does not open and the result is nullopt.
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
        return name;
    }

private:
    // With the loop lock held: the default sink's name.
    std::optional<std::string> server_default_locked() {
        struct Acc {
            pa_threaded_mainloop* loop;
            std::optional<std::string> name;
        } acc{conn_->loop, std::nullopt};
        auto* op = pa_context_get_server_info(
            conn_->ctx,
            [](pa_context*, const pa_server_info* i, void* ud) {
                auto* a = static_cast<Acc*>(ud);
                // An empty name means the server answered but has no default sink; nullopt means
                // there was no answer. default_output() treats both as no device.
                if (i) a->name = i->default_sink_name ? i->default_sink_name : "";
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &acc);
        if (!conn_->wait_op_locked(op)) return std::nullopt;
        return acc.name;
    }

    // Takes the loop lock itself, unlike server_default_locked(). An unknown index and a failed
    // query both give nullopt.
    std::optional<pa_sink_state_t> sink_state(OutputDeviceId device) {
        LoopLock l(conn_->loop);
        struct Acc {
            pa_threaded_mainloop* loop;
            std::optional<pa_sink_state_t> state;
        } acc{conn_->loop, std::nullopt};
        auto* op = pa_context_get_sink_info_by_index(
            conn_->ctx, device,
            [](pa_context*, const pa_sink_info* i, int, void* ud) {
                auto* a = static_cast<Acc*>(ud);
                if (i) a->state = i->state;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &acc);
        if (!conn_->wait_op_locked(op)) return std::nullopt;
        return acc.state;
    }

    // On the loop thread.
    static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* ud) {
        auto* self = static_cast<PulseOutputActivity*>(ud);
        if (self->closing_) return;
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            // New and changed sinks both post, and a change may be something other than the state,
            // such as the volume. The notice carries no state, so a listener has to ask
            // is_running().
            if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE)
                self->notifier_->post(false, idx);
            return;
        }
        if (facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
        // Waiting is not possible on the loop thread, so the rest of the work happens in the
        // callback when the answer arrives.
        auto* op = pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* ud) {
                auto* me = static_cast<PulseOutputActivity*>(ud);
                if (!i || me->closing_) return;
                std::string name = i->default_sink_name ? i->default_sink_name : "";
                // Server events also come for other changes, such as a new default source.
                // Comparing with the last name seen keeps those from reaching the listeners.
                if (name == me->default_sink_) return;
                me->default_sink_ = std::move(name);
                me->notifier_->post(true, 0);
            },
            self);
        // Gives up only our reference; the query carries on and its callback still runs.
        if (op) pa_operation_unref(op);
    }

    std::unique_ptr<Connection> conn_;
    std::shared_ptr<Notifier> notifier_;
    bool closing_ = false;      // guarded by the loop lock
    std::string default_sink_;  // guarded by the loop lock; the last default seen
};

}  // namespace

qv::expected<std::shared_ptr<OutputActivity>, std::string> open_output_activity() {
    auto c = Connection::open("Quorvantelix output activity", "qv-pulse-activity");
    if (!c) return qv::unexpected(c.error());
    auto activity = std::make_shared<PulseOutputActivity>(std::move(*c));
    // If subscribing fails, the activity is destroyed on return, which closes the connection and
    // joins the notification thread.
    if (auto r = activity->start(); !r) return qv::unexpected(r.error());
    return std::shared_ptr<OutputActivity>(std::move(activity));
}

}  // namespace qv::platform
