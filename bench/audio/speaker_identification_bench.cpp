// Speaker identification of a one-hour meeting, the program's own cost around the helper: the
// ffmpeg decode of the saved WAV, the samples and their replay written to the helper, its 2,000
// segments read and merged, 1,000 transcript rows relabelled, the voiceprints stored and the
// suggestions computed. The helper here drains its input and answers a canned timeline at once, so
// no diarization work is measured. "fraction_of_duration" is the wall time over the audio's length.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/diarization/speaker_identification.hpp"
#include "database/manager.hpp"
#include "support/wav_file.hpp"
#include "support/scratch_main.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::audio::diarization;

constexpr double HOUR = 3600;

fs::path work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("qv-speaker-id-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// An hour of 16 kHz mono 16-bit tones that change every 30 s.
void write_hour_wav(const fs::path& path) {
    std::vector<double> tones;
    for (int i = 0; i < static_cast<int>(HOUR) / 30; ++i) tones.push_back(i % 2 ? 880 : 440);
    qv::test::write_tones_wav(path, 16000, tones, 30, 0.27);
}

// A helper that drains its input, then prints 1,900 first-pass and 100 replay segments and two profiles.
fs::path canned_helper() {
    const fs::path lines = work_dir() / "timeline.jsonl";
    {
        std::ofstream out(lines);
        for (int i = 0; i < 1900; ++i) {
            const double a = HOUR * i / 1900, b = HOUR * (i + 1) / 1900;
            out << "[" << a << "," << b << ",\"" << (i % 2 + 1) << "\",0.9]\n";
        }
        for (int i = 0; i < 100; ++i) {
            const double a = HOUR + 1.2 * i, b = HOUR + 1.2 * (i + 1);
            out << "[" << a << "," << b << ",\"" << (i % 2 + 1) << "\",0.9]\n";
        }
        for (int p = 1; p <= 2; ++p) {
            out << "{\"embedding\":[";
            for (int i = 0; i < 256; ++i) out << (i ? "," : "") << (i == p ? 1 : 0);
            out << "],\"model\":\"bench\",\"profile\":\"" << p << "\",\"seconds\":1800}\n";
        }
    }
    const fs::path helper = work_dir() / "helper.sh";
    std::ofstream(helper) << "#!/bin/sh\ncat >/dev/null\ncat '" << lines.string() << "'\n";
    ::chmod(helper.c_str(), 0700);
    return helper;
}

void BM_IdentifyOneHour(benchmark::State& state) {
    auto manager = qv::database::DatabaseManager::create(work_dir() / "db.sqlite", work_dir() / "legacy.db");
    if (!manager) {
        state.SkipWithError(manager.error().to_string().c_str());
        return;
    }
    auto& pool = manager->pool();
    const fs::path root = work_dir() / "recordings";
    const fs::path folder = root / "meeting";
    fs::create_directories(folder);
    write_hour_wav(folder / "audio.wav");
    {
        auto conn = pool.acquire();
        if (!conn) {
            state.SkipWithError("no connection");
            return;
        }
        (void)conn->get().execute_script(
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m', 'Bench', "
            "'2026-01-01 10:00:00', '2026-01-01 10:00:00', '" + folder.string() + "')");
        auto tx = qv::database::Transaction::begin(conn->get());
        for (int i = 0; i < 1000; ++i) {
            auto st = conn->get().prepare(
                "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker, audio_start_time, "
                "audio_end_time) VALUES (?, 'm', 'words', '', 'system:S1', ?, ?)");
            st->bind_all("t" + std::to_string(i), HOUR * i / 1000, HOUR * i / 1000 + 3.0);
            (void)st->execute();
        }
        (void)tx->commit();
    }
    IdentifyOptions options;
    const fs::path helper = canned_helper();
    options.helper = [helper] { return helper; };
    double wall = 0;
    std::uint64_t updated = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto r = identify_recording(pool, "m", {root}, options);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        updated = r->updated_segments;
    }
    state.counters["rows_relabelled"] = static_cast<double>(updated);
    state.counters["fraction_of_duration"] = wall / static_cast<double>(state.iterations()) / HOUR;
}
BENCHMARK(BM_IdentifyOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qv::bench::run_then_remove(argc, argv, work_dir()); }
