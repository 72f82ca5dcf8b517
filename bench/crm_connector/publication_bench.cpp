// A publication of a long meeting as the UI drives it: crm_connector_prepare_review with the whole
// transcript (5,000 lines, a packet near 1 MB) followed by crm_connector_publish without sending,
// beside the floor of that work: one read of the same rows and one compact serialisation of the
// packet. The run ends with the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "crm_connector/packet.hpp"
#include "crm_connector/queue.hpp"
#include "crm_connector/records.hpp"
#include "database/app_state.hpp"
#include "database/manager.hpp"
#include "database/repositories/common.hpp"
#include "support/ratio_reporter.hpp"

namespace fs = std::filesystem;
using qv::Json;
namespace crm = qv::crm_connector;

namespace {

constexpr int LINES = 5000;
// The fixture's SQL pastes this id between single quotes without escaping, so it must not contain
// a quote.
constexpr const char* MEETING = "meeting-bench";

// Both benchmarks work on this one database and connector state. A setup step that fails aborts
// the program, so no figure is ever reported from a half-filled database.
struct Fixture {
    fs::path dir;
    std::shared_ptr<qv::state::AppState> db;
    crm::CrmConnectorState state;
    // Zero means not measured yet. The first pass of BM_PrepareAndQueue fills it, so the extra
    // serialisation is paid once inside the timed loop rather than in every iteration.
    std::size_t packet_bytes = 0;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "qv-crm-bench-XXXXXX").string();
        // mkdtemp writes the generated name over the six X's in place, so it needs a writable
        // buffer; afterwards tmpl holds the real path.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        auto m = qv::database::DatabaseManager::open_in(dir);
        if (!m) std::abort();
        db = std::make_shared<qv::state::AppState>(std::move(*m));
        auto conn = db->db_manager.pool().acquire();
        if (!conn) std::abort();
        // Everything goes into one script and one transaction; without BEGIN and COMMIT each of
        // the 5,000 line inserts would commit on its own.
        std::string sql = "BEGIN;INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" +
                          std::string(MEETING) +
                          "', 'Quarterly planning', '2026-12-01T09:30:00+00:00', '2026-12-01T09:30:00+00:00');"
                          "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('" +
                          MEETING + "', 'completed', 'x', 'x', '{\"markdown\":\"# Plan\\nAgreed on the next steps\"}');";
        for (int i = 0; i < LINES; ++i) {
            sql += "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
                   "speaker) VALUES ('" + qv::database::repositories::new_uuid_v4() + "', '" + MEETING +
                   "', 'We went through item " + std::to_string(i) + " of the plan and agreed on next steps', "
                   "'00:00:00', " + std::to_string(i * 2.16) + ", " + std::to_string(i * 2.16 + 2) + ", '" +
                   (i % 2 ? "system:S1" : "mic:S1") + "');";
        }
        sql += "COMMIT;";
        if (!conn->get().execute_script(sql)) std::abort();
        crm::CrmConnectorState::Guard guard(state);
        // The connection is put straight into the state's memory, so the fixture goes through no
        // connecting step.
        guard.memory().connection = crm::SecretConnection{"https://crm.example.com", "7d444840-9dc0-11d1-b245-5ffdce74fad2",
                                                          "user-1", "2099-01-01T00:00:00+00:00",
                                                          "bench-token-0123456789"};
    }

    ~Fixture() {
        // The database is cleaned up before its directory is deleted. The error_code form of
        // remove_all reports a failure through its argument instead of throwing out of the
        // destructor.
        db->db_manager.cleanup();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The fields are filled by position, so reordering ReviewRequest would silently change what
    // both calls in the timed loop work on.
    crm::ReviewRequest request() const { return {MEETING, true, std::nullopt, std::nullopt, std::nullopt, true}; }
};

// Built on the first call, by whichever benchmark runs first. Both call it ahead of their loops,
// so the inserts are not timed; it is destroyed at program exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_PrepareAndQueue(benchmark::State& s) {
    auto& f = fixture();
    auto& pool = f.db->db_manager.pool();
    for (auto _ : s) {
        auto review = crm::prepare_review(f.state, pool, f.request());
        if (!review) {
            s.SkipWithError(review.error().c_str());
            return;
        }
        // Only the review's id is passed on: publish has to find the prepared review in f.state,
        // which is why the reviews are cleared after this call and not before.
        auto item = crm::publish(f.state, pool, (*review)["reviewId"].get<std::string>(), true, false);
        if (!item) {
            s.SkipWithError(item.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(item);
        if (f.packet_bytes == 0) f.packet_bytes = qv::json::dump((*review)["packet"]).size();
        // The guard lives to the end of the iteration, so it is released before the next
        // prepare_review uses the same state.
        crm::CrmConnectorState::Guard guard(f.state);
        guard.memory().reviews.clear();  // stay under the open-preview limit
    }
    s.counters["packet_bytes"] = static_cast<double>(f.packet_bytes);
}

// One read of the rows and one compact serialisation of a packet of the same content.
void BM_ReadAndSerialise(benchmark::State& s) {
    auto& f = fixture();
    for (auto _ : s) {
        auto conn = f.db->db_manager.pool().acquire();
        // Preparing the statement inside the loop makes its cost part of the floor.
        auto st = conn->get().prepare(
            "SELECT id, transcript, audio_start_time, audio_end_time, speaker FROM transcripts WHERE meeting_id = ?");
        st->bind_all(std::string(MEETING));
        crm::ExportPacket packet;
        packet.source_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
        packet.local_meeting_id = MEETING;
        packet.revision = 1;
        packet.title = "Quarterly planning";
        packet.started_at = "2026-12-01T09:30:00+00:00";
        packet.summary = "# Plan\nAgreed on the next steps";
        // segments is optional and starts out empty; it must be given a list before the loop below
        // can append through it.
        packet.segments.emplace();
        while (*st->step()) {
            auto row = st->row();
            // Seconds become whole milliseconds and any remaining fraction is dropped: a start of
            // 54.0 becomes 54000. The text is column 1 but goes in after the two times.
            packet.segments->push_back({row.text(0), static_cast<std::uint64_t>(row.real(2) * 1000),
                                        static_cast<std::uint64_t>(row.real(3) * 1000), row.text(1), row.text(4)});
        }
        auto text = qv::json::dump(crm::to_json(packet));
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

// A fixed count adds "/iterations:20" to the benchmark's reported name. The name given in main
// must carry the same number, or the ratio has no figure to find.
BENCHMARK(BM_PrepareAndQueue)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ReadAndSerialise)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return qv::bench::run_with_ratio(argc, argv, "BM_PrepareAndQueue/iterations:20", "BM_ReadAndSerialise",
                                     "prepare_review + publish / read + serialise");
}
