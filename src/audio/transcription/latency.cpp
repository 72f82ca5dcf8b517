/*
 * Writes latency lines to the log and remembers when speech ended for recent traces. The
 * remembered ends sit in one process-wide table, created on first use, where a map answers lookups
 * and a deque gives the order of removal. Both change under the same mutex and hold the same trace
 * ids.
 */
#include "audio/transcription/latency.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "audio/audio_chunk.hpp"
#include "util/log.hpp"

namespace qv::audio::transcription {

namespace {

struct SpeechEnds {
    std::mutex mutex;  // guards order, by_trace
    std::deque<std::string> order;
    std::unordered_map<std::string, std::uint64_t> by_trace;
};

SpeechEnds& speech_ends() {
    static SpeechEnds table;
    return table;
}

}  // namespace

void mark_at(const std::string& trace_id, const std::string& stage, std::uint64_t elapsed_us) {
    qv::log::info(LATENCY_LOG_TARGET, "trace={} stage={} elapsed_us={}", trace_id, stage, elapsed_us);
}

void mark(const std::string& trace_id, const std::string& stage) {
    // Tested first so that a silent target costs no clock read.
    if (!qv::log::enabled(qv::log::Level::Info, LATENCY_LOG_TARGET)) return;
    mark_at(trace_id, stage, latency_now_us());
}

void record_speech_end(const std::string& trace_id, std::uint64_t speech_end_us) {
    auto& table = speech_ends();
    std::lock_guard lock(table.mutex);
    auto [it, inserted] = table.by_trace.insert_or_assign(trace_id, speech_end_us);
    (void)it;
    // A repeated trace gets the new time but keeps its old place in the queue; queueing it twice
    // would later erase an entry still in use.
    if (!inserted) return;
    table.order.push_back(trace_id);
    // The 513th distinct trace pushes out the one first recorded earliest.
    while (table.order.size() > SPEECH_END_CAPACITY) {
        table.by_trace.erase(table.order.front());
        table.order.pop_front();
    }
}

std::optional<std::uint64_t> speech_end_for(const std::string& trace_id) {
    auto& table = speech_ends();
    std::lock_guard lock(table.mutex);
    auto it = table.by_trace.find(trace_id);
    if (it == table.by_trace.end()) return std::nullopt;
    return it->second;
}

}  // namespace qv::audio::transcription
