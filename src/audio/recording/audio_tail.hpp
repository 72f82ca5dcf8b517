#pragma once
// The audio since a recording's last checkpoint, kept on disk as it arrives, so a program that is
// killed between two checkpoints loses only what had not reached the saver yet.
//
//   .checkpoints/audio_tail.raw   a 16-byte header ("QVTAIL01", the sample rate and the index of
//                                 the checkpoint this audio leads up to, both u32 little-endian),
//                                 then the mono samples as 16-bit little-endian PCM, appended
//
// 16 bits are finer than what the 192 kb/s checkpoints keep, at half the writes of the mix's floats
// (5.76 MB a minute at 48 kHz). The file is emptied each time a checkpoint is written, so it holds
// one checkpoint's worth of audio (2.9 MB) while checkpoints succeed (all the audio since the last
// one when they keep failing), and it gives up its room when a checkpoint needs it. The checkpoint
// list (checkpoint_manifest.hpp) says how much of a tail the checkpoints hold already (the program
// was killed between writing a checkpoint and emptying the tail, or while the tail was being
// taken): that part is not joined again, and the tail goes only once all of it is in checkpoints.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/recording/ffmpeg.hpp"
#include "util/expected.hpp"

namespace qv::audio::recording {

inline constexpr const char* AUDIO_TAIL = "audio_tail.raw";
inline constexpr std::size_t AUDIO_TAIL_HEADER = 16;

// The writer of a recording's tail. Every append is written to the file at once (a killed program
// loses nothing the saver was given) and flushed to the disk once per second of audio (a lost power
// supply loses about a second more). A write that fails (a full disk) cuts the file back to the
// audio written before it and stops the tail until the next checkpoint, so the file never holds a
// gap. Single owner; not synchronised internally.
class AudioTail {
public:
    AudioTail() = default;
    // `sync_every`: samples between two flushes to the disk (0: the sample rate, one second; the
    // benchmarks pass others to weigh the policy).
    AudioTail(const std::filesystem::path& checkpoint_dir, std::uint32_t sample_rate,
              std::uint64_t sync_every = 0);
    ~AudioTail();
    AudioTail(AudioTail&& other) noexcept;
    AudioTail& operator=(AudioTail&& other) noexcept;
    AudioTail(const AudioTail&) = delete;
    AudioTail& operator=(const AudioTail&) = delete;

    // Appends samples that follow the checkpoints written so far (created on first use, private);
    // values past full scale are clipped to it.
    void append(std::span<const float> samples);
    // Empties the file to make room on a disk that is short of it (the audio is still buffered for
    // the checkpoint) and stops the tail until the next checkpoint.
    void give_up_room();
    // A checkpoint was written: the tail starts empty before checkpoint `next_index`.
    void restart(std::uint32_t next_index);

    // Samples in the file (0 while stopped by a failed write or never written).
    std::uint64_t samples() const { return (size_ - AUDIO_TAIL_HEADER) / sizeof(std::int16_t); }
    bool stopped() const { return stopped_; }
    // The checkpoint this audio leads up to (the header's index).
    std::uint32_t index() const { return index_; }
    // Calls of write(2) and fdatasync(2) so far, and the bytes written (for the benchmarks).
    std::uint64_t write_calls() const { return write_calls_; }
    std::uint64_t sync_calls() const { return sync_calls_; }
    std::uint64_t bytes_written() const { return bytes_written_; }

private:
    bool open_fresh();
    bool write_all(const void* data, std::size_t len, std::uint64_t offset);
    void close_fd();

    std::filesystem::path path_;
    std::uint32_t sample_rate_ = 0;
    std::uint64_t sync_every_ = 0;
    std::uint32_t index_ = 0;  // the checkpoint this audio leads up to
    int fd_ = -1;
    std::uint64_t size_ = AUDIO_TAIL_HEADER;  // bytes of the file that hold a whole header and samples
    std::uint64_t unsynced_ = 0;              // samples written since the last flush to the disk
    bool stopped_ = false;
    std::uint64_t write_calls_ = 0, sync_calls_ = 0, bytes_written_ = 0;
    std::vector<std::int16_t> pcm_;  // the samples of one append, as written
};

struct AudioTailContent {
    std::uint32_t sample_rate = 0;
    std::uint32_t checkpoint_index = 0;
    std::vector<float> samples;
};

// The tail left in `checkpoint_dir`, read whole (for small tails and tests; the recovery streams
// it): nothing when there is none, it is not a regular file of its own, its header is not whole or
// not ours, or it holds no sample; a sample cut short by the end of the file is dropped.
std::optional<AudioTailContent> read_audio_tail(const std::filesystem::path& checkpoint_dir);

// The tail's header and length, read without its samples.
struct AudioTailInfo {
    std::uint32_t sample_rate = 0;
    std::uint32_t checkpoint_index = 0;
    std::uint64_t samples = 0;  // whole samples in the file
    // Samples before the first hole of a sparse file: the writer appends and never leaves one, so
    // what lies past a hole is no audio it wrote.
    std::uint64_t written_samples = 0;
};
std::optional<AudioTailInfo> audio_tail_info(const std::filesystem::path& checkpoint_dir);

// True when the folder's tail holds audio that no checkpoint holds yet.
bool has_pending_audio_tail(const std::filesystem::path& checkpoint_dir);

// Longest checkpoint a tail is taken in: a tail of a recording whose checkpoints failed for hours is
// taken as several, each encoded within the limit.
inline constexpr std::uint64_t TAIL_PIECE_SECONDS = 300;

// Makes the tail's audio that no checkpoint holds yet into checkpoints after the listed ones, streamed
// from the file in pieces of at most TAIL_PIECE_SECONDS (under the first free names, each listed
// with the part of the tail it holds), then removes the tail. A tail with a hole keeps the audio
// past the hole in place. Error: the encoder's or the list's; the tail then stays for a retry, which
// goes on from the last piece listed.
expected<void, std::string> take_audio_tail(const std::filesystem::path& checkpoint_dir, Millis limit);

}  // namespace qv::audio::recording
