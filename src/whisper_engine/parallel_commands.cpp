/*
 * Carries out the commands that split audio into chunks, hand them to a shared parallel processor
 * and report on the machine's resources. The processor lives in a ParallelProcessorState and
 * exists only after initialize_parallel_processor; start, stop, pause, resume and status refuse
 * until then. Those five reach it through with_processor, which holds the state's mutex while they
 * act. The resource commands ask the system monitor alone and work without a processor. Failures
 * come back as text, and register_parallel_commands binds each function to its command name and
 * JSON arguments.
 */
#include "whisper_engine/parallel_commands.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "shell/commands.hpp"

namespace qv::whisper_engine {

namespace {

constexpr const char* NOT_INITIALIZED = "Parallel processor not initialized";
// Used when the caller gives no duration; at 16000 samples a second it makes chunks of 480000
// samples.
constexpr double DEFAULT_CHUNK_MS = 30000.0;

qv::unexpected<std::string> refuse(std::string text) { return qv::unexpected(std::move(text)); }

// Truncation toward zero; negative and not-a-number give 0, values beyond the range saturate.
std::size_t samples_per_chunk(double duration_ms, std::uint32_t sample_rate) {
    const double x = duration_ms * static_cast<double>(sample_rate) / 1000.0;
    // Written as a negated comparison because every comparison with not-a-number is false; x <=
    // 0.0 would let it through to the conversion.
    if (!(x > 0.0)) return 0;
    // Converting a double beyond the range of size_t is undefined behaviour, so large values stop
    // here. The test uses >= because the maximum, as a double, rounds up to a value that size_t
    // cannot hold where it has 64 bits.
    if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

// `act(processor)` under the state's lock (a `Lock` of it), or the refusal when there is none yet.
template <class Lock, class Act>
CommandResult with_processor(ParallelProcessorState& state, Act act) {
    // The lock is held until act returns, so the processor cannot be replaced while it is in use.
    // For the same reason act must not call anything that takes state.mutex again. Starting and
    // stopping use Exclusive; pause, resume and status use Shared and may run side by side.
    Lock lock(state.mutex);
    if (!state.processor) return refuse(NOT_INITIALIZED);
    return act(*state.processor);
}
using Exclusive = std::unique_lock<std::shared_mutex>;
using Shared = std::shared_lock<std::shared_mutex>;

}  // namespace

std::shared_ptr<ParallelProcessorState> ParallelProcessorState::create(Options options) {
    return std::shared_ptr<ParallelProcessorState>(new ParallelProcessorState(std::move(options)));
}

// An option left empty gets its default here, so the commands can use the monitor and the factory
// without testing them.
ParallelProcessorState::ParallelProcessorState(Options options)
    : system_monitor(options.monitor ? std::move(options.monitor) : SystemMonitor::create()),
      engine_factory(options.engine_factory ? std::move(options.engine_factory) : default_engine_factory()),
      timings(options.timings) {}

CommandResult initialize_parallel_processor(ParallelProcessorState& state,
                                            std::optional<std::size_t> max_workers,
                                            std::optional<std::uint64_t> memory_budget_mb) {
    ParallelConfig config;
    // A requested count is cut to 4 at most, then lowered to what the monitor thinks the machine
    // can bear: a request for 8 becomes 4, and with a safe count of 2 it ends as 2. Without a
    // request the default of ParallelConfig takes the place of the first step. The answer names
    // the values that the processor itself reports.
    if (max_workers) config.max_workers = std::min<std::size_t>(*max_workers, 4);
    if (memory_budget_mb) config.memory_budget_mb = *memory_budget_mb;
    auto safe = state.system_monitor->calculate_safe_worker_count();
    if (!safe) return refuse(fmt::format("Failed to calculate safe worker count: {}", safe.error()));
    config.max_workers = std::min(config.max_workers, *safe);
    auto created =
        ParallelProcessor::create(config, state.system_monitor, state.engine_factory, state.timings);
    created.second.reset();  // nothing reads this processor's events
    const std::string answer =
        fmt::format("Parallel processor initialized with {} workers, {}MB memory per worker",
                    created.first->max_workers(), created.first->memory_budget_mb());
    // The new processor is complete before the lock is taken, so other commands wait only for the
    // exchange. The failure return above comes earlier still and leaves the existing processor
    // running.
    std::unique_lock lock(state.mutex);
    // The replaced processor's workers end with their current chunk instead of running on unseen.
    if (state.processor) state.processor->stop_processing();
    state.processor = std::move(created.first);
    return Json(answer);
}

CommandResult start_parallel_processing(ParallelProcessorState& state, const std::vector<Json>& audio_chunks,
                                        const std::string& model_name) {
    // All chunks are parsed before the processor is touched: one bad chunk refuses the whole
    // request and nothing is started. It also means that a parsing error is reported ahead of a
    // missing processor.
    std::vector<AudioChunk> chunks;
    chunks.reserve(audio_chunks.size());
    for (const auto& value : audio_chunks) {
        auto chunk = AudioChunk::from_json(value);
        if (!chunk) return refuse(fmt::format("Failed to parse audio chunks: {}", chunk.error()));
        chunks.push_back(std::move(*chunk));
    }
    // Taken now because the chunks are moved into start_processing before the answer is written.
    const std::size_t count = chunks.size();
    return with_processor<Exclusive>(state, [&](ParallelProcessor& p) -> CommandResult {
        if (auto started = p.start_processing(std::move(chunks), model_name); !started)
            return refuse(fmt::format("Failed to start parallel processing: {}", started.error()));
        return Json(fmt::format("Started parallel processing of {} chunks with model {}", count, model_name));
    });
}

CommandResult stop_parallel_processing(ParallelProcessorState& state) {
    return with_processor<Exclusive>(state, [](ParallelProcessor& p) {
        p.stop_processing();
        return Json("Processing stopped");
    });
}

CommandResult pause_parallel_processing(ParallelProcessorState& state) {
    return with_processor<Shared>(state, [](ParallelProcessor& p) {
        p.pause_processing();
        return Json("Processing paused");
    });
}

CommandResult resume_parallel_processing(ParallelProcessorState& state) {
    return with_processor<Shared>(state, [](ParallelProcessor& p) {
        p.resume_processing();
        return Json("Processing resumed");
    });
}

CommandResult get_parallel_processing_status(ParallelProcessorState& state) {
    return with_processor<Shared>(state,
                                  [](ParallelProcessor& p) { return p.get_processing_status().to_json(); });
}

CommandResult get_system_resources(ParallelProcessorState& state) {
    // The refresh comes first so that the answer shows present figures and not those of an earlier
    // reading.
    if (auto r = state.system_monitor->refresh_system_info(); !r)
        return refuse(fmt::format("Failed to refresh system info: {}", r.error()));
    auto resources = state.system_monitor->get_current_resources();
    if (!resources) return refuse(fmt::format("Failed to get system resources: {}", resources.error()));
    return resources->to_json();
}

CommandResult check_resource_constraints(ParallelProcessorState& state) {
    auto status = state.system_monitor->check_resource_constraints();
    if (!status) return refuse(fmt::format("Failed to check resource constraints: {}", status.error()));
    return status->to_json();
}

CommandResult calculate_optimal_workers(ParallelProcessorState& state) {
    // Gives the monitor's count as it is, without the limit of 4 that initialisation puts on a
    // requested number: a safe count of 6 is answered as 6.
    auto count = state.system_monitor->calculate_safe_worker_count();
    if (!count) return refuse(fmt::format("Failed to calculate optimal workers: {}", count.error()));
    return Json(*count);
}

// A diagnosis in text: each failed check becomes a line of the report and the next one still runs,
// so the command itself succeeds even when checks fail. Callers have to read the lines, not the
// result, to learn the outcome. The processor in the state is neither used nor replaced.
CommandResult test_parallel_processing_setup(ParallelProcessorState& state) {
    const SystemMonitor& monitor = *state.system_monitor;
    std::string report;
    if (auto r = monitor.get_current_resources())
        report += fmt::format("✅ System Resources: {:.1f}% CPU, {:.1f}% Memory, {} cores\n",
                              r->cpu_usage_percent, r->memory_used_percent, r->cpu_cores);
    else
        report += fmt::format("❌ System monitoring failed: {}\n", r.error());
    if (auto s = monitor.check_resource_constraints()) {
        if (s->can_proceed)
            report += "✅ Resource constraints: All clear\n";
        else
            report += fmt::format("⚠️ Resource constraints: {}\n",
                                  s->get_primary_constraint().value_or("Unknown constraint"));
    } else {
        report += fmt::format("❌ Resource constraint check failed: {}\n", s.error());
    }
    if (auto n = monitor.calculate_safe_worker_count())
        report += fmt::format("✅ Safe worker count: {}\n", *n);
    else
        report += fmt::format("❌ Worker calculation failed: {}\n", n.error());
    // Building a processor cannot fail; it is discarded at once.
    [[maybe_unused]] auto probe = ParallelProcessor::create(ParallelConfig{}, state.system_monitor,
                                                            state.engine_factory, state.timings);
    report += "✅ Parallel processor: Can be initialized\n";
    return Json(report);
}

CommandResult prepare_audio_chunks(const std::vector<float>& audio_data, std::uint32_t sample_rate,
                                   std::optional<double> chunk_duration_ms) {
    const double duration = chunk_duration_ms.value_or(DEFAULT_CHUNK_MS);
    const std::size_t per_chunk = samples_per_chunk(duration, sample_rate);
    // Zero would keep the loop below from advancing. It arises from a duration or rate of zero, a
    // negative or not-a-number duration, or one too short for a sample: 0.05 ms at 16000 Hz is 0.8
    // samples. Past this point sample_rate is not zero, so the division by it is sound.
    if (per_chunk == 0)
        return refuse("Chunk duration and sample rate must give at least one sample per chunk");
    Json chunks = Json::array();
    std::uint32_t id = 0;
    // With the default duration, 1120000 samples at 16000 Hz give chunks of 480000, 480000 and
    // 160000 samples, starting at 0, 30000 and 60000 ms and lasting 30000, 30000 and 10000 ms.
    // Empty audio gives an empty array, not an error.
    for (std::size_t offset = 0; offset < audio_data.size(); offset += per_chunk, ++id) {
        const std::size_t len = std::min(per_chunk, audio_data.size() - offset);
        AudioChunk chunk;
        chunk.id = id;
        chunk.data.assign(audio_data.begin() + static_cast<std::ptrdiff_t>(offset),
                          audio_data.begin() + static_cast<std::ptrdiff_t>(offset + len));
        chunk.sample_rate = sample_rate;
        chunk.start_time_ms = static_cast<double>(id) * duration;
        // Measured from the samples the chunk holds, so a shorter last chunk does not claim the
        // full duration.
        chunk.duration_ms = static_cast<double>(len) / static_cast<double>(sample_rate) * 1000.0;
        chunks.push_back(chunk.to_json());
        // Only the last chunk can be short. When the length is an exact multiple, the loop
        // condition ends the loop instead and no empty chunk is added.
        if (len < per_chunk) break;
    }
    return chunks;
}

// The extractors after each handler stand in the order of its parameters, and their strings are
// the argument names the caller must send, so changing one breaks callers without a compile error.
// Handlers take the state as a shared_ptr by value, which keeps it alive until the command has
// returned.
void register_parallel_commands(qv::shell::CommandTable& t) {
    using qv::shell::arg;
    using qv::shell::Exec;
    using qv::shell::path_arg;
    using qv::shell::state;
    using State = std::shared_ptr<ParallelProcessorState>;
    t.add(
        "initialize_parallel_processor", Exec::Task,
        [](State s, std::optional<std::uint64_t> max_workers, std::optional<std::uint64_t> budget) {
            return initialize_parallel_processor(*s, max_workers, budget);
        },
        state<ParallelProcessorState>("state"), arg<std::optional<std::uint64_t>>("maxWorkers"),
        arg<std::optional<std::uint64_t>>("memoryBudgetMb"));
    t.add(
        "start_parallel_processing", Exec::Task,
        [](State s, std::vector<Json> chunks, std::string model) {
            return start_parallel_processing(*s, chunks, model);
        },
        state<ParallelProcessorState>("state"), arg<std::vector<Json>>("audioChunks"),
        path_arg<std::string>("modelName"));
    t.add(
        "stop_parallel_processing", Exec::Task, [](State s) { return stop_parallel_processing(*s); },
        state<ParallelProcessorState>("state"));
    t.add(
        "pause_parallel_processing", Exec::Task, [](State s) { return pause_parallel_processing(*s); },
        state<ParallelProcessorState>("state"));
    t.add(
        "resume_parallel_processing", Exec::Task, [](State s) { return resume_parallel_processing(*s); },
        state<ParallelProcessorState>("state"));
    t.add(
        "get_parallel_processing_status", Exec::Task,
        [](State s) { return get_parallel_processing_status(*s); }, state<ParallelProcessorState>("state"));
    t.add(
        "get_system_resources", Exec::Task, [](State s) { return get_system_resources(*s); },
        state<ParallelProcessorState>("state"));
    t.add(
        "check_resource_constraints", Exec::Task, [](State s) { return check_resource_constraints(*s); },
        state<ParallelProcessorState>("state"));
    t.add(
        "calculate_optimal_workers", Exec::Task, [](State s) { return calculate_optimal_workers(*s); },
        state<ParallelProcessorState>("state"));
    t.add(
        "test_parallel_processing_setup", Exec::Task,
        [](State s) { return test_parallel_processing_setup(*s); }, state<ParallelProcessorState>("state"));
    // The one command here that needs no state: its answer depends on its arguments alone.
    t.add(
        "prepare_audio_chunks", Exec::Task,
        [](std::vector<float> audio, std::uint32_t rate, std::optional<double> duration) {
            return prepare_audio_chunks(audio, rate, duration);
        },
        arg<std::vector<float>>("audioData"), arg<std::uint32_t>("sampleRate"),
        arg<std::optional<double>>("chunkDurationMs"));
}

}  // namespace qv::whisper_engine
