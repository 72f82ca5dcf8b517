#pragma once
// What the audio-file import needs of the program, in one managed state object: the event sink,
// the database, the engines' slots, the recordings folder, the file dialog, and the seams a test
// replaces (the ffmpeg program and its limit, the speech detector's model, the engine lock). The
// program fills it once at start-up; every empty seam falls back to the process-wide default.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/decoder.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/transcription/engine_selection.hpp"
#include "audio/vad/continuous_vad.hpp"
#include "database/app_state.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"

namespace qv::audio::import {

struct ImportServices {
    std::shared_ptr<shell::EventEmitter> events;
    // The database state, or null before the database is opened.
    std::function<std::shared_ptr<state::AppState>()> app_state;
    // The local engines; only their slots' getters are used: a batch job never fills an empty slot.
    std::shared_ptr<const transcription::EngineRegistry> engines;
    // Where new meeting folders go; empty: get_default_recordings_folder.
    std::function<std::filesystem::path()> recordings_folder;
    // The folders a saved meeting's folder must lie directly in before a batch job rewrites its files
    // (the configured recordings folder and the default one); empty: the default one alone.
    std::function<std::vector<std::filesystem::path>()> recordings_roots;
    // The shell's file dialog for one existing file (blocking); nothing when the user cancels.
    std::function<std::optional<std::filesystem::path>(std::string_view filter_name,
                                                       const std::vector<std::string>& extensions)>
        pick_file;
    // Called with the source path once a run has ended (the file is copied by then); frees a file
    // the browser uploaded for the import. Empty: nothing.
    std::function<void(const std::filesystem::path&)> release_source;
    decoder::FfmpegOptions ffmpeg;
    // The speech detector's probability source; empty: the Silero model.
    vad::ProbabilitySourceFactory vad_source;
    // The engine lock for the run and the unload after it; empty: the process-wide ones.
    std::function<expected<EngineLifecycleGuard, std::string>()> try_lock;
    std::function<void(const std::string& engine_id)> unload_after_batch;
};

}  // namespace qv::audio::import
