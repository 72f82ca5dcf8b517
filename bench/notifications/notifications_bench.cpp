// A notification through the manager's delivery gate and the shell's plugin, from the call to the
// fake server's receipt, beside a bare notify_notification_show of the same texts to the same
// server, in one run (the counters give both means and their ratio). Both run on a private session
// bus; the test support gives the run its own HOME.
#include <benchmark/benchmark.h>
#include <libnotify/notify.h>

#include <chrono>

#include "fakes/notification_server.hpp"
#include "notifications/manager.hpp"
#include "shell/plugins.hpp"
#include "support/secret_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv::notifications;

constexpr int ROUNDS = 200;

void GateAgainstBareShow(benchmark::State& state) {
    qv::test::PrivateSecretService bus(false);
    if (!bus.ready()) return state.SkipWithError("no private bus");
    qv::test::FakeNotificationServer server(false);
    if (!server.error().empty()) return state.SkipWithError("the fake server did not start");
    auto built = qv::shell::Builder()
                     .mode(qv::shell::Mode::Headless)
                     .plugin(qv::shell::plugins::notifications())
                     .build(qv::shell::Context{});
    if (!built) return state.SkipWithError("no application");
    auto& app = **built;
    auto manager = initialize_notification_manager(app);
    if (!manager || !manager->set_consent(true) || !manager->request_permission())
        return state.SkipWithError("no manager");
    const Notification n = Notification::make("Recording started for meeting: Weekly sync",
                                              NotificationType::of(NotificationType::Kind::Test));

    double gate_ms = 0, bare_ms = 0;
    std::size_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS; ++i) {
            auto began = Clock::now();
            if (!manager->show_notification(n)) return state.SkipWithError("the gate failed");
            if (server.wait_for(++expected).size() != expected) return state.SkipWithError("not received");
            gate_ms += std::chrono::duration<double, std::milli>(Clock::now() - began).count();

            began = Clock::now();
            NotifyNotification* bare = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
            const bool ok = notify_notification_show(bare, nullptr);
            g_object_unref(bare);
            if (!ok || server.wait_for(++expected).size() != expected) return state.SkipWithError("bare failed");
            bare_ms += std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        }
    }
    const double count = static_cast<double>(state.iterations()) * ROUNDS;
    state.counters["gate_ms"] = gate_ms / count;
    state.counters["bare_ms"] = bare_ms / count;
    state.counters["ratio"] = bare_ms > 0 ? gate_ms / bare_ms : 0;
}
BENCHMARK(GateAgainstBareShow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
