// One "meeting_ended" report through the analytics slot and a client with the fake event client
// (properties, withholding, "app_version" and the session fields, capture), beside building its
// twelve property texts alone, in one run; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include "analytics/client.hpp"
#include "analytics/commands.hpp"
#include "fakes/analytics_event_client.hpp"
#include "support/ratio_reporter.hpp"

namespace {

using namespace qv::analytics;

const qv::audio::recording_commands::MeetingEnded MEETING{"parakeet", "parakeet-tdt-0.6b-v3-int8",
                                                          "openai",   "gpt-4o",
                                                          3725.5,     3600.25,
                                                          125.25,     "Bluetooth",
                                                          "Wired",    18342,
                                                          412,        false};

// The captured events are dropped every so many calls, so memory stays flat.
constexpr int CLEAR_EVERY = 4096;

void BM_TrackMeetingEnded(benchmark::State& state) {
    auto events = std::make_shared<qv::test::FakeEventClient>();
    auto client = std::make_shared<AnalyticsClient>(AnalyticsConfig{}, events);
    client->identify("user-1");
    if (!client->start_session("user-1")) return state.SkipWithError("no session");
    ANALYTICS_CLIENT.replace(client);
    int n = 0;
    for (auto _ : state) {
        if (!track_meeting_ended(MEETING)) return state.SkipWithError("not tracked");
        if (++n % CLEAR_EVERY == 0) events->clear();
    }
    if (events->captured().empty() || events->captured().back().added.size() != 16)
        state.SkipWithError("the event lost properties");
    ANALYTICS_CLIENT.clear();
}
BENCHMARK(BM_TrackMeetingEnded)->Unit(benchmark::kMicrosecond);

void BM_PropertyTextsAlone(benchmark::State& state) {
    const std::string timestamp = timestamp_text(qv::timefmt::now_utc());
    for (auto _ : state) benchmark::DoNotOptimize(meeting_ended_properties(MEETING, timestamp));
}
BENCHMARK(BM_PropertyTextsAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_with_ratio(argc, argv, "BM_TrackMeetingEnded", "BM_PropertyTextsAlone",
                                     "track_meeting_ended / property texts alone");
}
