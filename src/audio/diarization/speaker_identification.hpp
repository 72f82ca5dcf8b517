#pragma once
// Post-recording speaker identification of a saved meeting: decode its audio to 16 kHz mono, run
// the diarization helper over the whole recording followed by a replay of its first two minutes,
// merge the replay's segments over the first pass's, then relabel the transcript, store the
// meeting's voiceprints and compute name suggestions. One identification runs at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/diarization/diarization_client.hpp"
#include "audio/diarization/speaker_timeline.hpp"
#include "database/pool.hpp"
#include "database/speaker_memory.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::audio::diarization {

inline constexpr const char* ALREADY_RUNNING = "Speaker identification is already running.";
inline constexpr const char* BUSY_ELSEWHERE = "Finish recording or transcription before identifying speakers.";
inline constexpr const char* NO_SAVED_AUDIO = "This meeting has no saved audio recording.";
inline constexpr const char* UNAVAILABLE_IN_BUILD = "Speaker identification is unavailable in this build.";
inline constexpr const char* INPUT_UNAVAILABLE = "Speaker identification input is unavailable.";
inline constexpr const char* TIMED_OUT = "Speaker identification timed out. Your transcript was not changed.";
inline constexpr const char* HELPER_FAILED = "Speaker identification failed. Your transcript was not changed.";
inline constexpr const char* INVALID_DATA = "Speaker identification returned invalid data.";
inline constexpr const char* NO_SPEECH = "No distinct speech was detected. Your transcript was not changed.";

inline constexpr std::size_t WRITE_UNIT_SAMPLES = 4096;
inline constexpr double REPLAY_SECONDS = 120.0;
inline constexpr double REPLAY_TOLERANCE = 0.5;

// True while an identification runs.
extern std::atomic<bool> IDENTIFYING;

struct IdentificationResult {
    std::uint64_t updated_segments = 0;
    std::uint64_t detected_speakers = 0;
    std::vector<database::speaker_memory::Suggestion> suggestions;

    QV_FIELDS(IdentificationResult, QV_FIELD(updated_segments), QV_FIELD(detected_speakers),
              QV_FIELD(suggestions))
};
Json to_json(const IdentificationResult& result);

// How the decode finds ffmpeg and bounds it: base_limit plus per_mib_limit for each started MiB.
struct SpeakerDecodeOptions {
    std::function<std::optional<std::filesystem::path>()> locate;  // empty: FFMPEG_PATH
    std::chrono::milliseconds base_limit{std::chrono::minutes(2)};
    std::chrono::milliseconds per_mib_limit{std::chrono::seconds(2)};
};

struct IdentifyOptions {
    SpeakerDecodeOptions decode;
    std::function<std::filesystem::path()> helper;  // empty: helper_path()
    std::chrono::milliseconds helper_limit{std::chrono::seconds(1800)};
};

struct HelperRunOutput {
    std::vector<Segment> segments;  // kept segment lines, in the helper's order
    std::vector<ProfileRow> profiles;
};

// Little-endian 32-bit floats; non-finite values become 0, a peak above 1 is scaled to 1.
expected<std::vector<float>, std::string> pcm_f32le_to_samples(std::string_view bytes);
// ffmpeg first, the built-in decoder when ffmpeg is missing, fails, hangs or answers nonsense.
expected<std::vector<float>, std::string> decode_for_speakers(const std::filesystem::path& audio,
                                                              const SpeakerDecodeOptions& options = {});
// Runs the helper over the samples and the replay of their first min(D, 120 s).
expected<HelperRunOutput, std::string> identify_audio(const std::filesystem::path& helper,
                                                      const std::vector<float>& samples,
                                                      std::chrono::milliseconds limit);
// The first pass after the replay's stretch, then the replay shifted back, sorted by start (stable).
std::vector<Segment> merge_replay(const std::vector<Segment>& segments, double duration);

// The whole command body: admission, locating the audio, decoding, the helper run and the database steps.
expected<IdentificationResult, std::string> identify_recording(database::Pool& pool, const std::string& meeting_id,
                                                               const std::vector<std::filesystem::path>& roots,
                                                               const IdentifyOptions& options = {});

}  // namespace qv::audio::diarization
