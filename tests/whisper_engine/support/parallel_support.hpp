#pragma once
// What the parallel-processing suites share: a scripted machine and monitor, engine factories over
// the scripted backend, chunks, and reading a processor's event channel in process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "support/scripted_system_info.hpp"
#include "whisper_engine/parallel_processor.hpp"
#include "whisper_engine/support/scripted_backend.hpp"
#include "whisper_engine/system_monitor.hpp"

namespace qv::test {

// A machine with `total_mb` of memory of which `used_mb` is in use, and `cores` processors at 10 %.
inline std::shared_ptr<ScriptedSystemInfo> scripted_machine(std::uint64_t total_mb, std::uint64_t used_mb,
                                                            std::size_t cores) {
    auto machine = std::make_shared<ScriptedSystemInfo>();
    machine->set_memory(total_mb, used_mb);
    machine->set_cpus(std::vector<float>(cores, 10.0f));
    return machine;
}

// A monitor over `machine` whose refresh does not pause.
inline std::shared_ptr<qv::whisper_engine::SystemMonitor> scripted_monitor(
    std::shared_ptr<ScriptedSystemInfo> machine) {
    return qv::whisper_engine::SystemMonitor::create({std::move(machine), std::chrono::milliseconds(0)});
}

// Engines decoding through `backend` over `models_dir`; a factory made by a test that holds a
// backend keeps it alive.
inline qv::whisper_engine::EngineFactory scripted_factory(
    std::filesystem::path models_dir, std::shared_ptr<qv::whisper_engine::WhisperBackend> backend) {
    return [models_dir,
            backend]() -> qv::expected<std::shared_ptr<qv::whisper_engine::WhisperEngine>, std::string> {
        return qv::whisper_engine::WhisperEngine::new_with_models_dir(
            models_dir, {backend, qv::audio::devices::HardwareProfile::from_inputs(2, nullptr), {}});
    };
}

// Chunks 0..n-1 of `samples` samples each; the first sample of chunk i is i (so a backend can tell
// them apart), the rest silence.
inline std::vector<qv::whisper_engine::AudioChunk> numbered_chunks(std::uint32_t n,
                                                                   std::size_t samples = 16000) {
    std::vector<qv::whisper_engine::AudioChunk> out;
    for (std::uint32_t i = 0; i < n; ++i) {
        qv::whisper_engine::AudioChunk c;
        c.id = i;
        c.data.assign(samples, 0.0f);
        c.data[0] = static_cast<float>(i);
        c.sample_rate = 16000;
        c.start_time_ms = i * 1000.0;
        c.duration_ms = 1000.0;
        out.push_back(std::move(c));
    }
    return out;
}

// Reads events until one of type E arrives (keeping every event read in `seen`); none after `limit`.
template <class E>
std::optional<E> next_event(qv::whisper_engine::ProcessingEventReceiver& events,
                            std::vector<qv::whisper_engine::ProcessingEvent>* seen = nullptr,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = events.recv_for(deadline - std::chrono::steady_clock::now());
        if (!e) break;
        if (seen) seen->push_back(*e);
        if (auto* hit = std::get_if<E>(&*e)) return *hit;
    }
    return std::nullopt;
}

}  // namespace qv::test
