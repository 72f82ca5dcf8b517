#pragma once
// Steps shared by the whole-file batch jobs (the import and the re-transcription): waiting for work
// on the blocking pool, speech detection with the services' probability source, the silence split
// of overlong segments, and the job shell that holds the engine lifecycle lock for the run and asks
// for the model unload after it.
#include <fmt/format.h>

#include <exception>
#include <type_traits>
#include <vector>

#include "audio/common.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/import/services.hpp"
#include "rt/executor.hpp"
#include "util/expected.hpp"

namespace qv::audio::import {

// Runs `fn` on the blocking pool and waits; an escaping exception becomes "<what>: <text>".
template <class F>
auto await_blocking(F fn, const char* what) -> expected<std::invoke_result_t<F>, std::string> {
    auto future = rt::spawn_blocking(std::move(fn));
    try {
        return future.get();
    } catch (const std::exception& e) {
        return unexpected(fmt::format("{}: {}", what, e.what()));
    } catch (...) {
        return unexpected(fmt::format("{}: unknown error", what));
    }
}

// Batch speech detection over a whole file, with the services' probability source when set.
inline expected<std::vector<vad::SpeechSegment>, std::string> detect_speech(const ImportServices& services,
                                                                            std::span<const float> samples,
                                                                            std::uint32_t redemption_ms,
                                                                            const vad::VadProgress& report) {
    return services.vad_source
               ? vad::get_speech_chunks_with_progress(samples, redemption_ms, report, services.vad_source)
               : vad::get_speech_chunks_with_progress(samples, redemption_ms, report);
}

// Every segment longer than the recognisers' limit is cut at quiet points; order is kept.
inline std::vector<vad::SpeechSegment> split_long_segments(std::vector<vad::SpeechSegment> segments) {
    std::vector<vad::SpeechSegment> work;
    work.reserve(segments.size());
    for (auto& s : segments) {
        if (s.samples.size() <= common::MAX_SEGMENT_SAMPLES) {
            work.push_back(std::move(s));
            continue;
        }
        for (auto& piece : common::split_segment_at_silence(s, common::MAX_SEGMENT_SAMPLES))
            work.push_back(std::move(piece));
    }
    return work;
}

// Takes the engine lock without waiting (the lock's refusal is the result, and nothing is unloaded),
// runs `body` (an escaping exception becomes "<failed_text>: <what>"), releases the lock and asks for
// the unload of the engine the job chose (the registry's for_job of `provider`).
template <class Body>
auto run_holding_batch_lock(const ImportServices& services, const std::optional<std::string>& provider,
                            const char* failed_text, Body body) -> std::invoke_result_t<Body> {
    using Result = std::invoke_result_t<Body>;
    auto lock = services.try_lock ? services.try_lock() : try_acquire_batch_engine_lock();
    if (!lock) return Result(unexpected(std::move(lock).error()));
    Result result = unexpected(std::string(failed_text));
    try {
        result = body();
    } catch (const std::exception& e) {
        result = unexpected(fmt::format("{}: {}", failed_text, e.what()));
    }
    *lock = EngineLifecycleGuard();  // released before the unload takes the lock again
    const auto* engine = services.engines ? services.engines->for_job(provider) : nullptr;
    const std::string engine_id = engine ? engine->id : std::string();
    if (services.unload_after_batch)
        services.unload_after_batch(engine_id);
    else
        unload_engine_after_batch(engine_id);
    return result;
}

}  // namespace qv::audio::import
