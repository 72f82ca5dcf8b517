/*
 * Keeps the audio since the last checkpoint in one file, as 16-bit samples behind a short header,
 * and later turns what that file holds into checkpoints. AudioTail is the writing side: append
 * creates the file on first use and adds samples at size_, and restart empties it and names the
 * checkpoint it now leads up to. Any write failure sets stopped_, which silences append until the
 * next restart. On the reading side, take_audio_tail checks the header, asks the checkpoint
 * records how much is already saved, encodes the rest piece by piece and removes the file once all
 * of it is recorded.
 */
#include "audio/recording/audio_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "audio/recording/incremental_saver.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

// Samples go to disk straight from memory, while the header is written low byte first; this keeps
// both in one byte order.
static_assert(std::endian::native == std::endian::little, "the tail stores the host's samples as they are");

constexpr std::string_view TARGET = "app_lib::audio::incremental_saver";
// Both readers reject a file that does not begin with these bytes, so one whose header never got
// written counts as no tail.
constexpr char MAGIC[8] = {'Q', 'V', 'T', 'A', 'I', 'L', '0', '1'};

// Moves `len` bytes from `offset` on through `io(done, at)`, one pread or pwrite of the bytes from
// `done` at file offset `at`, retrying interrupted and partial transfers; false at an error or an end
// of file.
template <class Io>
bool transfer_all(std::size_t len, std::uint64_t offset, Io io) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = io(done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        // Zero has to end the loop too: pread returns it at the end of the file, and retrying
        // would never make progress.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Lowest byte first whatever the host does: 48000 is 0xBB80 and is stored as 80 BB 00 00.
void put_u32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_u32(const unsigned char* at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return v;
}

}  // namespace

// A sync_every of 0 means one sync per sample_rate samples, so every 48000 samples at 48 kHz.
AudioTail::AudioTail(const fs::path& checkpoint_dir, std::uint32_t sample_rate, std::uint64_t sync_every)
    : path_(checkpoint_dir / AUDIO_TAIL),
      sample_rate_(sample_rate),
      sync_every_(sync_every ? sync_every : sample_rate) {}

AudioTail::~AudioTail() { close_fd(); }

// Move assignment starts with close_fd, which reads fd_, so that field has to start out negative.
AudioTail::AudioTail(AudioTail&& other) noexcept { *this = std::move(other); }

AudioTail& AudioTail::operator=(AudioTail&& other) noexcept {
    if (this == &other) return *this;
    close_fd();
    path_ = std::move(other.path_);
    sample_rate_ = other.sample_rate_;
    sync_every_ = other.sync_every_;
    index_ = other.index_;
    // The source is left with -1, so exactly one object closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    unsynced_ = other.unsynced_;
    stopped_ = other.stopped_;
    write_calls_ = other.write_calls_;
    sync_calls_ = other.sync_calls_;
    bytes_written_ = other.bytes_written_;
    pcm_ = std::move(other.pcm_);
    return *this;
}

void AudioTail::close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool AudioTail::write_all(const void* data, std::size_t len, std::uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    return transfer_all(len, offset, [&](std::size_t done, std::uint64_t at) {
        ++write_calls_;
        const ssize_t n = ::pwrite(fd_, p + done, len - done, static_cast<off_t>(at));
        if (n > 0) bytes_written_ += static_cast<std::uint64_t>(n);
        return n;
    });
}

// Used both for the first append and for each restart, which keeps the descriptor and only empties
// the file. On failure the callers set stopped_, so no samples follow a header that is not whole.
bool AudioTail::open_fresh() {
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return false;
    }
    // Emptied before the new header goes in: at no moment does the file name the next checkpoint
    // while it still holds audio of the last one.
    if (::ftruncate(fd_, 0) != 0) return false;
    size_ = AUDIO_TAIL_HEADER;
    unsynced_ = 0;
    unsigned char header[AUDIO_TAIL_HEADER];
    std::memcpy(header, MAGIC, sizeof MAGIC);
    put_u32(header + 8, sample_rate_);
    put_u32(header + 12, index_);
    return write_all(header, sizeof header, 0);
}

void AudioTail::append(std::span<const float> samples) {
    if (stopped_ || samples.empty() || path_.empty()) return;
    if (fd_ < 0 && !open_fresh()) {
        log::warn(TARGET, "Audio tail could not be started at {}: {}", path_.string(), std::strerror(errno));
        stopped_ = true;
        return;
    }
    pcm_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // NaN and infinities become silence, since lround has no defined result for them. After
        // the clamp, 0.5 gives 16383.5 and is stored as 16384, and -1.0 gives -32767, so -32768 is
        // never written.
        const float s = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
        pcm_[i] = static_cast<std::int16_t>(std::lround(s * 32767.0f));
    }
    const std::size_t len = pcm_.size() * sizeof(std::int16_t);
    // size_ moves on only after the whole block is written, so it marks the end of the last
    // complete append.
    if (!write_all(pcm_.data(), len, size_)) {
        // Saved first because ftruncate may overwrite errno before the warning is logged.
        const int err = errno;
        // Back to the audio written whole. (Should even that fail, what stays is the start of this
        // append, still no gap.)
        (void)::ftruncate(fd_, static_cast<off_t>(size_));
        log::warn(TARGET, "Audio tail stopped until the next checkpoint: {}", std::strerror(err));
        stopped_ = true;
        return;
    }
    size_ += len;
    unsynced_ += samples.size();
    // Counts samples, not calls: with a limit of 48000 and appends of 2400, every 20th append
    // syncs.
    if (unsynced_ >= sync_every_) {
        ++sync_calls_;
        ::fdatasync(fd_);
        unsynced_ = 0;
    }
}

// Cuts off the header as well, although size_ is set to the header's length. That holds together
// because stopped_ keeps append away until restart writes a new header; until then readers see no
// tail.
void AudioTail::give_up_room() {
    if (fd_ >= 0 && size_ > AUDIO_TAIL_HEADER) {
        if (::ftruncate(fd_, 0) == 0) size_ = AUDIO_TAIL_HEADER;
        log::warn(TARGET, "Audio tail emptied to make room for the checkpoint");
    }
    stopped_ = true;
}

// Drops whatever the file holds, so the audio up to here must already be in a checkpoint when this
// is called. It also lifts an earlier stop.
void AudioTail::restart(std::uint32_t next_index) {
    if (path_.empty()) return;
    index_ = next_index;
    stopped_ = false;
    if (fd_ < 0) return;  // nothing written since the last checkpoint: created on the next append
    if (!open_fresh()) {
        log::warn(TARGET, "Audio tail stopped until the next checkpoint: {}", std::strerror(errno));
        stopped_ = true;
    }
}

std::optional<AudioTailContent> read_audio_tail(const fs::path& checkpoint_dir) {
    const int fd = ::open((checkpoint_dir / AUDIO_TAIL).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    // Anything but a regular file leaves bytes empty and is turned away by the size check below.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[1 << 16];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.size() < AUDIO_TAIL_HEADER + sizeof(std::int16_t) ||
        bytes.compare(0, sizeof MAGIC, MAGIC, sizeof MAGIC) != 0)
        return std::nullopt;
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    AudioTailContent tail;
    tail.sample_rate = get_u32(header + 8);
    tail.checkpoint_index = get_u32(header + 12);
    if (tail.sample_rate == 0) return std::nullopt;
    // The division drops an odd last byte, which is half a sample from a cut-off write.
    std::vector<std::int16_t> pcm((bytes.size() - AUDIO_TAIL_HEADER) / sizeof(std::int16_t));
    std::memcpy(pcm.data(), bytes.data() + AUDIO_TAIL_HEADER, pcm.size() * sizeof(std::int16_t));
    tail.samples.resize(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) tail.samples[i] = static_cast<float>(pcm[i]) / 32767.0f;
    return tail;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool read_at(int fd, void* data, std::size_t len, std::uint64_t offset) {
    auto* p = static_cast<unsigned char*>(data);
    return transfer_all(len, offset, [&](std::size_t done, std::uint64_t at) {
        return ::pread(fd, p + done, len - done, static_cast<off_t>(at));
    });
}

// Reads only the header and the file's size, so its cost does not grow with the length of the
// tail.
std::optional<AudioTailInfo> read_info(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char header[AUDIO_TAIL_HEADER];
    if (size < AUDIO_TAIL_HEADER + sizeof(std::int16_t) || !read_at(fd, header, sizeof header, 0) ||
        std::memcmp(header, MAGIC, sizeof MAGIC) != 0)
        return std::nullopt;
    AudioTailInfo info;
    info.sample_rate = get_u32(header + 8);
    info.checkpoint_index = get_u32(header + 12);
    if (info.sample_rate == 0) return std::nullopt;
    info.samples = (size - AUDIO_TAIL_HEADER) / sizeof(std::int16_t);
    info.written_samples = info.samples;
    // The size can cover a range that was never written and would read as zeros. SEEK_HOLE finds
    // the first such range: a hole 8192 bytes past the header leaves 4096 written samples. A file
    // without holes reports its end, which changes nothing, and neither does a failed lseek.
    const off_t hole = ::lseek(fd, static_cast<off_t>(AUDIO_TAIL_HEADER), SEEK_HOLE);
    if (hole >= 0 && static_cast<std::uint64_t>(hole) < size)
        info.written_samples = (static_cast<std::uint64_t>(hole) - AUDIO_TAIL_HEADER) / sizeof(std::int16_t);
    return info;
}

// Hands the tail's samples [next, end) to the encoder as floats, a block at a time.
class TailSource {
public:
    TailSource(int fd, std::uint64_t from, std::uint64_t to) : fd_(fd), next_(from), end_(to) {}
    // The view points into floats_ and is valid until the next call. An empty view means the end
    // or a read error, and failed() tells which. A range of 80000 samples comes out as 32768,
    // 32768 and 14464.
    std::string_view operator()() {
        if (next_ >= end_ || failed_) return {};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, end_ - next_));
        pcm_.resize(n);
        if (!read_at(fd_, pcm_.data(), n * sizeof(std::int16_t),
                     AUDIO_TAIL_HEADER + next_ * sizeof(std::int16_t))) {
            failed_ = true;
            return {};
        }
        floats_.resize(n);
        for (std::size_t i = 0; i < n; ++i) floats_[i] = static_cast<float>(pcm_[i]) / 32767.0f;
        next_ += n;
        return {reinterpret_cast<const char*>(floats_.data()), n * sizeof(float)};
    }
    bool failed() const { return failed_; }

private:
    static constexpr std::size_t BLOCK = 1 << 15;
    int fd_;
    std::uint64_t next_, end_;
    bool failed_ = false;
    std::vector<std::int16_t> pcm_;
    std::vector<float> floats_;
};

// How much of the tail the folder's checkpoints hold; a folder without a list (an older version's)
// is taken to hold all of it when a file has the name the tail leads up to.
std::uint64_t saved_of(const fs::path& dir, const AudioTailInfo& info) {
    auto records = read_checkpoint_records(dir);
    if (!records) {
        struct stat st {};
        const bool there = ::lstat((dir / checkpoint_file_name(info.checkpoint_index)).c_str(), &st) == 0 &&
                           S_ISREG(st.st_mode);
        return there ? info.samples : 0;
    }
    const std::uint64_t saved = tail_samples_saved(written_checkpoints(dir, *records), info.checkpoint_index);
    // Capped so that a start position taken from the records cannot lie past the end of this file.
    return std::min(saved, info.samples);
}

}  // namespace

std::optional<AudioTailInfo> audio_tail_info(const fs::path& checkpoint_dir) {
    Fd file{::open((checkpoint_dir / AUDIO_TAIL).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return std::nullopt;
    return read_info(file.fd);
}

// Compares with the written samples, not the file's size, so a tail kept only because of its hole
// is not pending again.
bool has_pending_audio_tail(const fs::path& checkpoint_dir) {
    auto info = audio_tail_info(checkpoint_dir);
    return info && saved_of(checkpoint_dir, *info) < info->written_samples;
}

// Having no tail, or one with an unusable header, is success. Each piece is recorded before the
// next begins, so after a failure another call can go on from the last recorded piece.
expected<void, std::string> take_audio_tail(const fs::path& checkpoint_dir, Millis limit) {
    Fd file{::open((checkpoint_dir / AUDIO_TAIL).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return {};
    auto info = read_info(file.fd);
    if (!info) return {};
    std::uint64_t from = saved_of(checkpoint_dir, *info);
    // After every checkpoint listed: the tail's audio follows all of them.
    std::uint32_t next = info->checkpoint_index;
    // With a tail leading up to 7 and a checkpoint 9 on record, the first piece tries 10. The
    // largest index is kept as it is, because adding 1 would wrap to 0.
    if (auto records = read_checkpoint_records(checkpoint_dir))
        for (const auto& r : written_checkpoints(checkpoint_dir, *records))
            next = std::max(next, r.index == UINT32_MAX ? r.index : r.index + 1);
    const std::uint64_t piece = TAIL_PIECE_SECONDS * info->sample_rate;
    while (from < info->written_samples) {
        const std::uint64_t to = std::min(info->written_samples, from + piece);
        const std::uint32_t index = free_checkpoint_index(checkpoint_dir, next);
        const std::string name = checkpoint_file_name(index);
        if (index != next)
            log::info(TARGET, "Audio since the last checkpoint goes to {}: the names before it are taken",
                      name);
        TailSource source(file.fd, from, to);
        // Passed by reference so that a read error is set on this very source, where the next line
        // looks for it; to the encoder the error looks like a normal end.
        auto written =
            write_checkpoint_stream(std::ref(source), to - from, info->sample_rate, checkpoint_dir / name,
                                    checkpoint_dir / (name + ".tail"), limit);
        if (written && source.failed()) written = unexpected(std::string("Audio tail could not be read"));
        std::error_code ec;
        // Stores the end position within the tail, not the piece's length, as saved_of needs the
        // total saved so far.
        CheckpointRecord record{index, 0, info->checkpoint_index, to};
        if (written) record.size = fs::file_size(checkpoint_dir / name, ec);
        if (written && ec) written = unexpected(ec.message());
        if (written) written = append_checkpoint_record(checkpoint_dir, record);
        // An encoded file that could not be recorded is removed, or a later call would store the
        // same audio twice. This covers a failed file_size too, as it returns the largest value
        // and not 0.
        if (!written) {
            if (record.size > 0) ::unlink((checkpoint_dir / name).c_str());
            return written;
        }
        log::info(TARGET, "Audio since the last checkpoint kept as {} ({:.2f}s)", name,
                  static_cast<double>(to - from) / info->sample_rate);
        from = to;
        next = index + 1;
    }
    if (info->written_samples < info->samples) {
        log::warn(TARGET, "Audio tail has a hole after {:.2f}s: the audio before it is kept, the file stays",
                  static_cast<double>(info->written_samples) / info->sample_rate);
        return {};
    }
    // Reached only when every sample is recorded, so a file that cannot be removed merits just a
    // warning.
    std::error_code ec;
    fs::remove(checkpoint_dir / AUDIO_TAIL, ec);
    if (ec) log::warn(TARGET, "Audio tail left in place: {}", ec.message());
    return {};
}

}  // namespace qv::audio::recording
