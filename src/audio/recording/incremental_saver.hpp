#pragma once
// The 30-second compressed checkpoints of a recording and the helpers both joiners (the final
// save and the recovery commands) share.
//
// Layout inside a meeting folder:
//   .checkpoints/audio_chunk_000.mp4 ...   one AAC/MP4 file per >= 30 s of audio, in order
//   .checkpoints/concat_list.txt           the ffmpeg concat list of the last join
//   .checkpoints/audio_tail.raw            the audio since the last checkpoint (audio_tail.hpp)
//   .checkpoints/checkpoints.list          the checkpoints written (checkpoint_manifest.hpp)
//   audio.mp4                              the joined audio
//   .audio-finalized                       the fingerprint of the audio.mp4 that was verified
// Checkpoints are removed only while audio.mp4 still has the verified fingerprint and no tail holds
// audio that no checkpoint holds. A checkpoint is written under the first free name from its index
// on, never over another file, and joined only when the list has it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio/recording/audio_tail.hpp"
#include "audio/recording/checkpoint_manifest.hpp"
#include "audio/recording/encode.hpp"
#include "audio/recording/ffmpeg.hpp"
#include "util/expected.hpp"

namespace qv::audio::recording {

inline constexpr const char* CHECKPOINTS_DIR = ".checkpoints";
inline constexpr const char* CONCAT_LIST = "concat_list.txt";
inline constexpr const char* FINAL_AUDIO = "audio.mp4";
inline constexpr const char* FINALIZING_AUDIO = ".audio-finalizing.mp4";
inline constexpr const char* RECOVERING_AUDIO = ".audio-recovering.mp4";
inline constexpr const char* FINALIZED_MARKER = ".audio-finalized";

// Limit of one join or validation run of ffmpeg.
inline constexpr Millis DEFAULT_FFMPEG_LIMIT = Seconds(300);

// "audio_chunk_000.mp4", ..., "audio_chunk_1000.mp4".
std::string checkpoint_file_name(std::uint32_t index);

// One line of an ffmpeg concat list: file '<path with ' as '\''>' and a line feed. Refuses a
// path that is not UTF-8 or holds a line break, since either would change what the list says.
expected<std::string, std::string> concat_entry(const std::filesystem::path& path);

// The concat list joining `files` (absolute paths, in playback order) without drift: every
// checkpoint carries its own encoder delay and pads its last AAC frame, so each entry drops the
// delay and keeps only as many whole frames as keep the joined audio aligned with the total of
// the checkpoints' real lengths (within half a frame, ~11 ms at 48 kHz, at every join).
expected<std::string, std::string> join_list(const std::vector<std::filesystem::path>& files);

// "<size>:<mtime in ns since the epoch>", read through links; "Final audio is missing or empty"
// for anything but a non-empty regular file.
expected<std::string, std::string> audio_fingerprint(const std::filesystem::path& path);

// Runs ffmpeg with `args` and no input; "Audio processing failed; checkpoints retained" when it
// fails, "Audio processing timed out; checkpoints retained" when it is killed at `limit`.
expected<void, std::string> run_ffmpeg(const std::filesystem::path& ffmpeg,
                                       const std::vector<std::string>& args,
                                       Millis limit = DEFAULT_FFMPEG_LIMIT);

// Decodes the first audio stream of `path` to the end; any decoding error fails it.
expected<void, std::string> validate_audio_file(const std::filesystem::path& path,
                                                Millis limit = DEFAULT_FFMPEG_LIMIT);

// Removes .checkpoints only when .audio-finalized equals the fingerprint of audio.mp4 and the tail
// holds nothing the checkpoints do not ("Audio since the last checkpoint is not saved yet;
// checkpoints retained").
expected<void, std::string> cleanup_verified_checkpoints(const std::filesystem::path& meeting_folder);

// The clean-up of the final save and of the `cleanup_checkpoints` command.
expected<void, std::string> cleanup_checkpoints(const std::filesystem::path& meeting_folder);

// Encodes `samples` into the checkpoint `path` through `partial`, a name the joiners ignore: only a
// file that holds all the audio, flushed to the disk, takes the checkpoint's name. A failure leaves
// no file behind under either name.
// The name is taken only when free ("File exists" otherwise).
expected<void, std::string> write_checkpoint_file(std::span<const float> samples, std::uint32_t sample_rate,
                                                  const std::filesystem::path& path,
                                                  const std::filesystem::path& partial, Millis limit);

// The same for `sample_count` samples produced piece by piece by `input` (32-bit float bytes).
expected<void, std::string> write_checkpoint_stream(const InputSource& input, std::uint64_t sample_count,
                                                    std::uint32_t sample_rate,
                                                    const std::filesystem::path& path,
                                                    const std::filesystem::path& partial, Millis limit);

struct CheckpointLimits {
    Millis encode = DEFAULT_ENCODE_LIMIT;  // one checkpoint encode
    Millis ffmpeg = DEFAULT_FFMPEG_LIMIT;  // the join and the validation, each
};

// Writes a recording's mixed mono audio as checkpoints of at least 30 s (whole chunks, never
// split), and the audio since the last checkpoint to the tail beside them as it arrives. Single
// owner; not synchronised internally.
class IncrementalAudioSaver {
public:
    // "Checkpoints directory does not exist: {}" unless <meeting_folder>/.checkpoints exists.
    static expected<IncrementalAudioSaver, std::string> create(const std::filesystem::path& meeting_folder,
                                                               std::uint32_t sample_rate,
                                                               CheckpointLimits limits = {});

    // Buffers the samples; writes a checkpoint once 30 s have gathered. On a failed encode the
    // buffer and the index stay, and the next call tries again with everything buffered. A
    // checkpoint that does not fit on the disk fails with words that start "The disk is full";
    // until the file system has room for it again, later calls fail the same way without an encode.
    expected<void, std::string> add_samples(std::span<const float> samples);
    expected<void, std::string> add_chunk(std::vector<float> samples);

    // Writes what is buffered as the next checkpoint (nothing when empty). Keeps the buffer.
    expected<void, std::string> save_checkpoint();

    // Last checkpoint, join into .audio-finalizing.mp4, validation, rename to audio.mp4, marker.
    // Returns the path of audio.mp4. Checkpoints are never touched.
    expected<std::filesystem::path, std::string> finalize();

    // Joins the checkpoints this writer wrote into `output`.
    expected<void, std::string> merge_checkpoints(const std::filesystem::path& output);

    // The index the next checkpoint tries first (it takes the first free name from there on).
    std::uint32_t next_checkpoint_index() const { return next_checkpoint_index_; }
    // The checkpoints written, in order.
    const std::vector<CheckpointRecord>& written() const { return written_; }
    // The last checkpoint did not fit on the disk; its audio is still buffered.
    bool disk_full() const { return disk_full_; }
    std::size_t buffered_samples() const { return buffered_samples_; }
    std::size_t buffered_chunk_count() const { return buffered_chunks_.size(); }
    const std::filesystem::path& checkpoint_dir() const { return checkpoint_dir_; }
    const AudioTail& tail() const { return tail_; }

private:
    IncrementalAudioSaver() = default;

    std::vector<std::vector<float>> buffered_chunks_;
    std::vector<CheckpointRecord> written_;
    std::size_t buffered_samples_ = 0;  // total length of buffered_chunks_
    std::filesystem::path checkpoint_dir_;
    std::filesystem::path meeting_folder_;
    std::size_t samples_per_checkpoint_ = 0;
    std::uint32_t next_checkpoint_index_ = 0;
    std::uint32_t sample_rate_ = 0;
    CheckpointLimits limits_;
    bool disk_full_ = false;
    AudioTail tail_;
};

}  // namespace qv::audio::recording
