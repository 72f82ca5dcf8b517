#pragma once
// The eleven parallel-processing commands over ParallelProcessorState: set up a processor, start,
// stop, pause and resume a batch, read its status, read and judge the machine's resources, and cut
// raw audio into chunks. Every failure is a plain message text. The web UI calls none of them.
//
// ParallelProcessorState is registered first at start-up and lives for the whole program. It holds
// at most one processor (the latest initialize_parallel_processor) behind a read/write lock: start
// and stop hold the write lock for their whole work, pause, resume and status the read lock. The one
// SystemMonitor is used by the resource commands directly, without that lock.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"
#include "whisper_engine/parallel_processor.hpp"
#include "whisper_engine/system_monitor.hpp"

namespace qv::shell {
class CommandTable;
}

namespace qv::whisper_engine {

struct ParallelProcessorStateOptions {
    std::shared_ptr<SystemMonitor> monitor;  // null: a monitor of the running machine
    EngineFactory engine_factory;            // null: real engines over the models folder
    ProcessorTimings timings;
};

class ParallelProcessorState {
public:
    using Options = ParallelProcessorStateOptions;
    static std::shared_ptr<ParallelProcessorState> create(Options options = {});

    const std::shared_ptr<SystemMonitor> system_monitor;
    const EngineFactory engine_factory;
    const ProcessorTimings timings;

    std::shared_mutex mutex;
    std::unique_ptr<ParallelProcessor> processor;  // guarded by mutex

private:
    explicit ParallelProcessorState(Options options);
};

using CommandResult = qv::expected<Json, std::string>;

CommandResult initialize_parallel_processor(ParallelProcessorState& state,
                                            std::optional<std::size_t> max_workers,
                                            std::optional<std::uint64_t> memory_budget_mb);
CommandResult start_parallel_processing(ParallelProcessorState& state, const std::vector<Json>& audio_chunks,
                                        const std::string& model_name);
CommandResult stop_parallel_processing(ParallelProcessorState& state);
CommandResult pause_parallel_processing(ParallelProcessorState& state);
CommandResult resume_parallel_processing(ParallelProcessorState& state);
CommandResult get_parallel_processing_status(ParallelProcessorState& state);
CommandResult get_system_resources(ParallelProcessorState& state);
CommandResult check_resource_constraints(ParallelProcessorState& state);
CommandResult calculate_optimal_workers(ParallelProcessorState& state);
CommandResult test_parallel_processing_setup(ParallelProcessorState& state);
// Refuses a chunk length of less than one sample.
CommandResult prepare_audio_chunks(const std::vector<float>& audio_data, std::uint32_t sample_rate,
                                   std::optional<double> chunk_duration_ms);

void register_parallel_commands(qv::shell::CommandTable& table);

}  // namespace qv::whisper_engine
