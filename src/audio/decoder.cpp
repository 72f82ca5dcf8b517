/*
 * Decodes the first audio track of a file to interleaved floats and turns those into mono at
 * WHISPER_SAMPLE_RATE. Containers listed in needs_ffmpeg_conversion go through an ffmpeg run into
 * a temporary WAV file first; the rest are read directly. decode_file then pulls packets through
 * MediaInput, the codec and FrameConverter into one sample vector. The conversion to mono is a
 * separate step on the finished DecodedAudio, which resamples long input in parallel chunks.
 * Damaged packets are logged and skipped, while a file that yields no samples is an error.
 */
#include "audio/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "audio/recording/ffmpeg.hpp"
#include "audio/transcription/audio_processing.hpp"
#include "rt/data_parallel.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace fs = std::filesystem;

namespace qv::audio::decoder {
namespace {

constexpr int IO_BUFFER_BYTES = 65536;

// Falls back to the bare number when libav has no text for the code.
std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0) return fmt::format("error {}", code);
    return buf;
}

// The libraries' own messages go to the program's log at debug level instead of standard error.
void route_library_log() {
    static std::once_flag once;
    // The log callback is global to libav, so it is installed once per process, before the first
    // file is opened.
    std::call_once(once, [] {
        av_log_set_callback([](void* avcl, int level, const char* fmt, va_list args) {
            // In libav a higher level means a less severe message, so this keeps warnings and
            // errors and drops the rest.
            if (level > AV_LOG_WARNING) return;
            char line[1024];
            // Set to 1 for each call so that every message starts with the name of the component
            // it comes from.
            int prefix = 1;
            if (av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix) < 0) return;
            std::string_view text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
            // The fixed buffer can cut a long message in the middle of a character, so the text is
            // repaired before logging.
            log::debug(LOG_TARGET, "libav: {}", text::lossy_utf8(text));
        });
    });
}

// The extension as written (without the dot), or nothing when the path has none or it is not UTF-8.
std::optional<std::string> utf8_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    // A file name that ends in a dot has the extension ".", which counts as none.
    if (ext.size() <= 1) return std::nullopt;
    ext.erase(0, 1);
    if (!text::valid_utf8(ext)) return std::nullopt;
    return ext;
}

// The file behind a 64 KiB AVIO buffer and the demuxer over it. Owns both; frees them in order.
class MediaInput {
public:
    MediaInput() = default;
    // libav keeps the address of this object for its read and seek callbacks, so it must not be
    // copied or moved.
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;
    ~MediaInput() {
        // The demuxer goes first because it reads through io_, which in turn reads through fd_. It
        // leaves io_ alone because of the custom I/O flag set in probe().
        if (format_) avformat_close_input(&format_);
        if (io_) {
            // libav may have replaced the buffer handed over in probe(), so the context's current
            // pointer is freed, not the original one.
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // errno of the failed open, or 0.
    int open_file(const fs::path& path) {
        // Close-on-exec keeps the descriptor from being inherited by a child process such as an
        // ffmpeg run.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ < 0 ? errno : 0;
    }

    // The container probe with the extension as its hint; the libav error text on failure.
    expected<void, std::string> probe(const std::optional<std::string>& hint) {
        // The buffer must come from av_malloc, since libav may free or reallocate it.
        auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
        if (buffer == nullptr) return unexpected(av_error_text(AVERROR(ENOMEM)));
        io_ = avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, this, &MediaInput::read, nullptr,
                                 &MediaInput::seek);
        if (io_ == nullptr) {
            // Until a context exists nothing else owns the buffer. After this point the destructor
            // cleans up, so the later returns free nothing themselves.
            av_free(buffer);
            return unexpected(av_error_text(AVERROR(ENOMEM)));
        }
        format_ = avformat_alloc_context();
        if (format_ == nullptr) return unexpected(av_error_text(AVERROR(ENOMEM)));
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The demuxers match the extension of this name; nothing is opened through it.
        const std::string url = hint ? "input." + *hint : std::string();
        if (int rc = avformat_open_input(&format_, url.c_str(), nullptr, nullptr); rc < 0) {
            format_ = nullptr;  // freed by the failed open
            return unexpected(av_error_text(rc));
        }
        // Reads ahead in the file to fill in stream parameters that the header leaves out, such as
        // the sample rate or channel count.
        if (int rc = avformat_find_stream_info(format_, nullptr); rc < 0)
            return unexpected(av_error_text(rc));
        return {};
    }

    AVFormatContext* format() const { return format_; }

    // The first audio stream whose codec is known, or null.
    AVStream* first_audio_track() const {
        // Requires a successful probe(), because format_ is null before it and after a failed
        // open.
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            AVStream* s = format_->streams[i];
            if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE)
                return s;
        }
        return nullptr;
    }

    // The track's length in sample frames when the container states it; a length only estimated
    // from the bit rate is none.
    std::optional<std::uint64_t> frame_count(const AVStream* s, std::uint32_t rate) const {
        if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
        if (s->duration == AV_NOPTS_VALUE || s->duration <= 0 || rate == 0) return std::nullopt;
        // Converts from the track's time base to sample frames: a duration of 2500 at 1/1000 s and
        // a rate of 48000 gives 120000 frames.
        std::int64_t frames = av_rescale_q(s->duration, s->time_base, AVRational{1, static_cast<int>(rate)});
        if (frames <= 0) return std::nullopt;
        return static_cast<std::uint64_t>(frames);
    }

private:
    static int read(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<MediaInput*>(opaque);
        for (;;) {
            ssize_t r = ::read(self->fd_, buf, static_cast<size_t>(size));
            if (r > 0) return static_cast<int>(r);
            // libav expects its own end-of-file code here, not a count of zero.
            if (r == 0) return AVERROR_EOF;
            // A read interrupted by a signal is tried again; other failures go back as negative
            // libav codes.
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<MediaInput*>(opaque);
        // With this flag libav asks for the file's size, and the read position must stay where it
        // is.
        if (whence == AVSEEK_SIZE) {
            struct stat st {};
            if (::fstat(self->fd_, &st) != 0) return AVERROR(errno);
            return st.st_size;
        }
        // lseek does not know this libav flag bit, so it is removed to leave a plain whence value.
        whence &= ~AVSEEK_FORCE;
        off_t at = ::lseek(self->fd_, offset, whence);
        return at < 0 ? AVERROR(errno) : at;
    }

    int fd_ = -1;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

// The libav free functions take the address of a pointer and set it to null. Each deleter gets its
// pointer by value, so the function works on that local copy.
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// Appends one decoded frame as interleaved 32-bit floats, converting its sample format (planar
// formats are interleaved) at its own rate and layout.
class FrameConverter {
public:
    expected<void, std::string> append(const AVFrame* frame, std::vector<float>& out) {
        const int channels = frame->ch_layout.nb_channels;
        const auto format = static_cast<AVSampleFormat>(frame->format);
        // Counts single values, not frames: 1024 frames of stereo make 2048 floats.
        const std::size_t count =
            static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(channels);
        // Interleaved float is already the output form, so these frames are copied without a
        // converter.
        if (format == AV_SAMPLE_FMT_FLT) {
            const auto* data = reinterpret_cast<const float*>(frame->extended_data[0]);
            out.insert(out.end(), data, data + count);
            return {};
        }
        // Building a converter is costly compared with using it, so one is kept until the format,
        // channel count or rate of the frames changes.
        if (!swr_ || format != format_ || channels != channels_ || frame->sample_rate != rate_) {
            SwrContext* raw = nullptr;
            AVChannelLayout layout{};
            if (int rc = av_channel_layout_copy(&layout, &frame->ch_layout); rc < 0)
                return unexpected(av_error_text(rc));
            // Input and output share layout and rate, so only the sample format changes. No
            // samples are held back for rate conversion, and room for nb_samples frames is enough
            // below.
            int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, &layout,
                                         format, frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&layout);
            // Ownership is taken before the result is checked, so a context that came with an
            // error is freed too.
            swr_.reset(raw);
            if (rc < 0 || !swr_) return unexpected(av_error_text(rc < 0 ? rc : AVERROR(ENOMEM)));
            if ((rc = swr_init(swr_.get())) < 0) {
                // An unusable converter must not stay: format_, channels_ and rate_ still describe
                // the previous one, and a later frame matching them would use it.
                swr_.reset();
                return unexpected(av_error_text(rc));
            }
            format_ = format;
            channels_ = channels;
            rate_ = frame->sample_rate;
        }
        const std::size_t before = out.size();
        out.resize(before + count);
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
        int done = swr_convert(swr_.get(), &dst, frame->nb_samples,
                               const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
        if (done < 0) {
            // Takes back the space added for this frame, so a failed conversion leaves no zeros in
            // the output.
            out.resize(before);
            return unexpected(av_error_text(done));
        }
        // Shrinks the output to the frames actually written, which may be fewer than the room made
        // for them.
        out.resize(before + static_cast<std::size_t>(done) * static_cast<std::size_t>(channels));
        return {};
    }

private:
    std::unique_ptr<SwrContext, SwrDeleter> swr_;
    AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
    int channels_ = 0;
    int rate_ = 0;
};

// Deletes the temporary WAV file when the decode returns, whatever the outcome.
struct TempFile {
    fs::path path;
    ~TempFile() {
        // The path stays empty when no temporary file was created, and then there is nothing to
        // delete.
        if (path.empty()) return;
        // The error code overload keeps a failed removal from throwing out of the destructor; the
        // failure is ignored.
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Meant for the log only: arguments are joined without quoting, so a path with spaces cannot be
// told from two arguments. The child gets the list itself.
std::string command_line(const fs::path& program, const std::vector<std::string>& args) {
    std::string line = program.string();
    for (const auto& a : args) line += " " + a;
    return line;
}

fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::absolute(p, ec);
    return ec || out.empty() ? p : out;
}

std::chrono::milliseconds conversion_limit(const fs::path& input, const FfmpegOptions& options) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(input, ec);
    // Rounds up to whole MiB, so 2500000 bytes count as 3 and a single byte as 1. If the size
    // cannot be read, the limit is the base alone.
    const std::uintmax_t mib = ec ? 0 : (size + (1u << 20) - 1) >> 20;
    return options.base_limit + options.per_mib_limit * static_cast<std::int64_t>(mib);
}

// Runs ffmpeg over `input` into a fresh temporary WAV file beside it (recorded in `temp` at once,
// so that the caller deletes it on every way out) and answers its path.
expected<fs::path, std::string> convert_to_wav_with_ffmpeg(const fs::path& input,
                                                           const ProgressCallback& progress,
                                                           const FfmpegOptions& options, TempFile& temp) {
    std::string ext = input.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    log::info(LOG_TARGET, "Format requires ffmpeg pre-conversion: .{}", text::lossy_utf8(ext));

    // A locate function in the options takes the place of the normal search, also when it finds
    // nothing.
    const std::optional<fs::path> ffmpeg = options.locate ? options.locate() : recording::find_ffmpeg_path();
    if (!ffmpeg)
        return unexpected(std::string(
            "FFmpeg is unavailable. Reinstall an approved Quorvantelix bundle or ask your administrator to "
            "install FFmpeg on PATH. Automatic downloads are disabled."));

    fs::path folder = input.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / fmt::format("{}XXXXXX.wav", TEMP_PREFIX)).string();
    // The 4 is the length of ".wav", which follows the X characters that mkstemps replaces in the
    // pattern itself.
    int fd = ::mkstemps(pattern.data(), 4);  // exclusive: an existing name is never reused
    if (fd < 0)
        return unexpected("Failed to create temporary WAV file: " + std::string(std::strerror(errno)));
    ::close(fd);
    // The file now exists and is empty, which is why the arguments below include -y: without it
    // ffmpeg would not simply overwrite it. From here on each return leaves the deletion to the
    // caller's TempFile.
    temp.path = pattern;

    log::info(LOG_TARGET, "Converting .{} to temporary WAV via ffmpeg: {} -> {}", text::lossy_utf8(ext),
              text::lossy_utf8(input.string()), text::lossy_utf8(temp.path.string()));
    if (progress) progress(0, "Converting audio format with FFmpeg...");

    if (!text::valid_utf8(input.string())) return unexpected(std::string("Invalid input path (non-UTF8)"));
    if (!text::valid_utf8(temp.path.string())) return unexpected(std::string("Invalid temp path (non-UTF8)"));

    // Absolute paths, so that ffmpeg reads a name such as "concat:a|b.webm" as a file name.
    const std::vector<std::string> args = {
        "-i", absolute_or_same(input).string(),    "-vn", "-acodec", "pcm_s16le",
        "-y", absolute_or_same(temp.path).string()};
    log::debug(LOG_TARGET, "FFmpeg conversion command: {}", command_line(*ffmpeg, args));
    // The time allowed grows with the size of the input, so a long recording is not stopped by a
    // limit meant for short ones.
    const auto limit = conversion_limit(input, options);
    auto ran = recording::run_child(*ffmpeg, args, {}, limit);
    if (!ran) {
        std::string why = ran.error();
        constexpr std::string_view prefix = "Failed to spawn FFmpeg process: ";
        // Removes the opening words that run_child may already have put in its error, so the
        // message below does not say the same thing twice.
        if (why.starts_with(prefix)) why.erase(0, prefix.size());
        return unexpected("Failed to spawn ffmpeg process: " + why);
    }
    if (ran->timed_out)
        return unexpected(fmt::format("Failed to wait for ffmpeg process: timed out after {} s",
                                      static_cast<double>(limit.count()) / 1000.0));
    const std::string stderr_text = text::lossy_utf8(ran->err);
    log::debug(LOG_TARGET, "FFmpeg stderr: {}", stderr_text);
    // ffmpeg's full error output goes to the log, while the caller gets a short message with the
    // exit code.
    if (!ran->success) {
        log::error(LOG_TARGET, "FFmpeg conversion failed (exit code: {}): {}", ran->status, stderr_text);
        return unexpected(
            fmt::format("FFmpeg conversion failed with exit code: {}. The file may be corrupted or in an "
                        "unsupported format.",
                        ran->status));
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(temp.path, ec);
    if (ec) return unexpected("FFmpeg output file not found: " + ec.message());
    // The file was created empty before ffmpeg ran, so its existence proves nothing; a size of
    // zero means that no output was written.
    if (size == 0)
        return unexpected(
            std::string("FFmpeg produced an empty output file. The input may contain no audio."));
    if (progress) progress(100, "FFmpeg conversion complete");
    log::info(LOG_TARGET, "FFmpeg conversion complete: {} bytes output", size);
    return temp.path;
}

expected<DecodedAudio, std::string> decode_file(const fs::path& path, const std::optional<std::string>& hint,
                                                const ProgressCallback& progress) {
    route_library_log();
    MediaInput input;
    if (int err = input.open_file(path); err != 0)
        return unexpected(fmt::format("Failed to open audio file '{}': {}", text::lossy_utf8(path.string()),
                                      std::generic_category().message(err)));
    if (auto probed = input.probe(hint); !probed)
        return unexpected("Failed to probe audio format: " + probed.error());

    AVStream* track = input.first_audio_track();
    if (track == nullptr) return unexpected(std::string("No audio track found in file"));
    const AVCodecParameters* par = track->codecpar;
    if (par->sample_rate <= 0) return unexpected(std::string("Unknown sample rate"));
    // Rate and channel count are provisional here and are replaced if the first decoded frame
    // disagrees. A missing channel count is taken as 1, which also keeps the later division by
    // channels valid.
    std::uint32_t sample_rate = static_cast<std::uint32_t>(par->sample_rate);
    std::uint16_t channels =
        par->ch_layout.nb_channels > 0 ? static_cast<std::uint16_t>(par->ch_layout.nb_channels) : 1;
    log::debug(LOG_TARGET, "Audio track: {}Hz, {} channels (from metadata)", sample_rate, channels);

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr)
        return unexpected(fmt::format("Failed to create decoder: no decoder for codec {}",
                                      avcodec_get_name(par->codec_id)));
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder) return unexpected("Failed to create decoder: " + av_error_text(AVERROR(ENOMEM)));
    // The parameters must be copied before the codec is opened, because many codecs need the setup
    // data stored in the container.
    if (int rc = avcodec_parameters_to_context(decoder.get(), par); rc < 0)
        return unexpected("Failed to create decoder: " + av_error_text(rc));
    if (int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0)
        return unexpected("Failed to create decoder: " + av_error_text(rc));

    // The total of interleaved samples to expect, set only when there is a progress callback and
    // the container states a length. With 120000 stereo frames it is 240000. Without it the decode
    // runs the same but reports no steps in between.
    std::optional<std::uint64_t> expected_samples;
    if (progress) {
        if (auto frames = input.frame_count(track, sample_rate)) {
            const double rate = sample_rate;
            const auto estimate =
                static_cast<std::uint64_t>(static_cast<double>(*frames) / rate * rate * channels);
            if (estimate > 0) expected_samples = estimate;
        }
    }

    std::vector<float> samples;
    FrameConverter converter;
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) return unexpected("Failed to create decoder: " + av_error_text(AVERROR(ENOMEM)));
    bool first = true;
    std::uint32_t last_reported = 0;

    // Takes out each frame that is ready. One packet can give no frame or several, and a decoder
    // that is not drained may refuse the next packet.
    auto receive_all = [&] {
        for (;;) {
            int rc = avcodec_receive_frame(decoder.get(), frame.get());
            // Either the decoder needs another packet or it has been flushed completely; neither
            // is an error.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) {
                log::warn(LOG_TARGET, "Error decoding packet: {}", av_error_text(rc));
                return;
            }
            const int frame_channels = frame->ch_layout.nb_channels;
            // The converter and the duration both need a channel count and a rate above zero, so
            // such a frame is skipped.
            if (frame_channels <= 0 || frame->sample_rate <= 0) {
                log::warn(LOG_TARGET, "Error decoding packet: {}",
                          "decoded frame states no channels or no sample rate");
                av_frame_unref(frame.get());
                continue;
            }
            // The first usable frame settles rate and channels for the result, because headers can
            // be wrong. If a header says 22050 Hz but the frames come at 44100 Hz, keeping the
            // header's value would double the duration.
            if (first) {
                first = false;
                const auto actual_channels = static_cast<std::uint16_t>(frame_channels);
                const auto actual_rate = static_cast<std::uint32_t>(frame->sample_rate);
                if (actual_channels != channels) {
                    log::info(LOG_TARGET, "Channel count corrected: metadata={} actual={} (using actual)",
                              channels, actual_channels);
                    channels = actual_channels;
                }
                if (actual_rate != sample_rate) {
                    log::info(LOG_TARGET, "Sample rate corrected: metadata={} actual={} (using actual)",
                              sample_rate, actual_rate);
                    sample_rate = actual_rate;
                }
            }
            // A frame that cannot be converted is left out, and decoding goes on with the next
            // one.
            if (auto appended = converter.append(frame.get(), samples); !appended)
                log::warn(LOG_TARGET, "Error decoding packet: {}", appended.error());
            av_frame_unref(frame.get());
            if (expected_samples) {
                const auto percent = static_cast<std::uint64_t>(
                    static_cast<double>(samples.size()) / static_cast<double>(*expected_samples) * 100.0);
                // Reports at steps of ten points or more: after 0, 7% is silent and 12% is
                // reported, then nothing until 22%. Values above 100 can occur when the stated
                // length is too short and are not shown.
                if (percent >= last_reported + 10 && percent <= 100) {
                    last_reported = static_cast<std::uint32_t>(percent);
                    progress(last_reported, fmt::format("Decoding audio: {}%", last_reported));
                }
            }
        }
    };

    for (;;) {
        int rc = av_read_frame(input.format(), packet.get());
        if (rc < 0) {
            // A read error ends the loop like the end of the file does, so the samples decoded so
            // far are kept.
            if (rc != AVERROR_EOF) log::warn(LOG_TARGET, "Error reading packet: {}", av_error_text(rc));
            break;
        }
        // The demuxer delivers packets of all streams, such as cover art or a second track. The
        // packet object is reused, so its data is released before the next read.
        if (packet->stream_index != track->index) {
            av_packet_unref(packet.get());
            continue;
        }
        rc = avcodec_send_packet(decoder.get(), packet.get());
        // The decoder keeps its own reference to the data it needs, so the packet can be released
        // whether or not it was accepted.
        av_packet_unref(packet.get());
        if (rc < 0) {
            log::warn(LOG_TARGET, "Error decoding packet: {}", av_error_text(rc));
            continue;
        }
        receive_all();
    }
    // Frames the decoder still holds back.
    if (avcodec_send_packet(decoder.get(), nullptr) >= 0) receive_all();

    // Sent before the check for an empty result, so a caller may see 100 and still get an error.
    if (progress) progress(100, "Decoding complete");
    if (samples.empty()) return unexpected(std::string("No audio samples decoded from file"));

    DecodedAudio out;
    out.sample_rate = sample_rate;
    out.channels = channels;
    // Dividing by the channel count gives frames: 240000 samples in 2 channels at 48000 Hz last
    // 2.5 s. The size is read here because the next line moves the samples away.
    out.duration_seconds = static_cast<double>(samples.size() / channels) / static_cast<double>(sample_rate);
    out.samples = std::move(samples);
    log::info(LOG_TARGET, "Decoded {} samples ({:.2f}s) at {}Hz, {} channels", out.samples.size(),
              out.duration_seconds, out.sample_rate, out.channels);
    return out;
}

void clamp_unit(std::vector<float>& samples) {
    // NaN passes through std::clamp unchanged, so values that are not finite are replaced by
    // silence first.
    for (float& s : samples) s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
}

std::vector<float> single_pass(const std::vector<float>& mono, std::uint32_t rate) {
    log::info(LOG_TARGET, "Resampling {} samples from {}Hz to {}Hz", mono.size(), rate, WHISPER_SAMPLE_RATE);
    return transcription::resample_audio(mono, rate, WHISPER_SAMPLE_RATE);
}

// Splits the input into overlapping chunks, resamples them on the pool and joins them in order
// with a cross-fade. Workers share only read access to mono and write to separate result slots, so
// no lock is needed.
std::vector<float> chunked(const std::vector<float>& mono, std::uint32_t rate,
                           const ProgressCallback& progress, rt::DataParallelPool& pool) {
    const std::size_t n = mono.size();
    log::info(LOG_TARGET, "Chunked sinc resampling {} samples from {}Hz to {}Hz (large file mode)", n, rate,
              WHISPER_SAMPLE_RATE);
    const std::size_t step = static_cast<std::size_t>(rate) * 60;
    const std::size_t overlap = rate / 10;
    std::vector<std::pair<std::size_t, std::size_t>> plan;
    // Chunks start a step apart and reach one overlap into the next. At 48000 Hz, 6000000 samples
    // give 0 to 2884800, 2880000 to 5764800 and 5760000 to 6000000. Empty input still gives one
    // chunk.
    for (std::size_t start = 0; start == 0 || start < n; start += step)
        plan.emplace_back(start, std::min(n, start + step + overlap));
    log::info(
        LOG_TARGET,
        "Parallel chunked sinc resampling: {} chunks of ~60s each with 100ms cross-fade ({} total samples)",
        plan.size(), n);

    // The slots start as errors, so a chunk that never ran counts as failed instead of as empty
    // audio.
    std::vector<expected<std::vector<float>, std::string>> results(plan.size(),
                                                                   unexpected(std::string("not resampled")));
    pool.for_each_index(plan.size(), [&](std::size_t i) {
        const auto [from, to] = plan[i];
        std::vector<float> piece(mono.begin() + static_cast<std::ptrdiff_t>(from),
                                 mono.begin() + static_cast<std::ptrdiff_t>(to));
        // An exception is turned into an error result here, so it does not travel through the pool
        // and the fallback below can handle it.
        try {
            results[i] = transcription::resample(piece, rate, WHISPER_SAMPLE_RATE);
        } catch (const std::exception& e) {
            results[i] = unexpected(std::string(e.what()));
        }
    });

    const double ratio = static_cast<double>(WHISPER_SAMPLE_RATE) / static_cast<double>(rate);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(ratio * static_cast<double>(n)) + 1024);
    // The overlap measured in output samples: from 32000 Hz to 16000 Hz, 3200 input samples become
    // a fade of 1600.
    const auto fade = static_cast<std::size_t>(ratio * static_cast<double>(overlap));
    const std::size_t total = results.size();
    for (std::size_t g = 1; g <= total; ++g) {
        auto& result = results[g - 1];
        if (!result) {
            log::warn(LOG_TARGET,
                      "Resampling failed on chunk {}/{}: {}, falling back to single-pass sinc resampler", g,
                      total, result.error());
            // One failed chunk discards all joined output, and the whole input is resampled again
            // in one pass, so no gap is left in the audio.
            return single_pass(mono, rate);
        }
        const std::vector<float>& chunk = *result;
        if (g == 1) {
            out.insert(out.end(), chunk.begin(), chunk.end());
        } else {
            // The last chunk can be shorter than the fade, so the fade is limited to the samples
            // present on both sides.
            const std::size_t r = std::min({fade, chunk.size(), out.size()});
            const std::size_t base = out.size() - r;
            for (std::size_t k = 0; k < r; ++k) {
                // The end of the output and the start of this chunk cover the same stretch of
                // audio. The weight moves from the old to the new: with r = 4 it is 0, 0.25, 0.5
                // and 0.75. With r = 0 the loop does not run, so nothing is divided by zero.
                const float w = static_cast<float>(k) / static_cast<float>(r);
                out[base + k] = (1.0f - w) * out[base + k] + w * chunk[k];
            }
            // The first r samples are already mixed in, so only the rest is appended.
            out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(r), chunk.end());
        }
        if (progress) {
            const double p = static_cast<double>(g) / static_cast<double>(total) * 100.0;
            const auto shown = static_cast<long long>(std::llround(p));
            if (g % 10 == 0 || g == total)
                log::info(LOG_TARGET, "Resampling progress: {}/{} chunks ({}%)", g, total, shown);
            // The number is cut off while the text is rounded: after 2 of 3 chunks the callback
            // gets 66 and the text says 67%.
            progress(static_cast<std::uint32_t>(p), fmt::format("Resampling audio: {}%", shown));
        }
    }
    log::info(LOG_TARGET, "Parallel chunked sinc resampling complete: {} -> {} samples", n, out.size());
    return out;
}

}  // namespace

bool needs_ffmpeg_conversion(const fs::path& path) {
    auto ext = utf8_extension(path);
    if (!ext) return false;
    // Lower-casing makes the check independent of case, so "Talk.WEBM" is converted too. A path
    // without a usable extension is decoded directly.
    const std::string lower = unicode::to_lower_unicode(*ext);
    return lower == "webm" || lower == "mkv" || lower == "wma";
}

expected<DecodedAudio, std::string> decode_audio_file_with_progress(const fs::path& path,
                                                                    const ProgressCallback& progress,
                                                                    const FfmpegOptions& ffmpeg) {
    log::info(LOG_TARGET, "Decoding audio file: {}", text::lossy_utf8(path.string()));
    if (!needs_ffmpeg_conversion(path)) return decode_file(path, utf8_extension(path), progress);
    // Declared in this scope so that the WAV file outlives decode_file below and is deleted on
    // return, also when the conversion fails.
    TempFile temp;
    auto converted = convert_to_wav_with_ffmpeg(path, progress, ffmpeg, temp);
    if (!converted) return unexpected(std::move(converted).error());
    return decode_file(*converted, std::string("wav"), progress);
}

// Opens and probes the file without decoding, so the values are those the container states. They
// can differ from a full decode, which corrects them from the first frame.
expected<TrackMetadata, std::string> probe_track_metadata(const fs::path& path) {
    route_library_log();
    MediaInput input;
    if (int err = input.open_file(path); err != 0)
        return unexpected("Failed to open audio file: " + std::generic_category().message(err));
    if (auto probed = input.probe(utf8_extension(path)); !probed)
        return unexpected("Failed to probe audio format: " + probed.error());
    AVStream* track = input.first_audio_track();
    if (track == nullptr) return unexpected(std::string("No audio track found in file"));
    if (track->codecpar->sample_rate <= 0) return unexpected(std::string("Unknown sample rate"));
    TrackMetadata meta;
    meta.sample_rate = static_cast<std::uint32_t>(track->codecpar->sample_rate);
    // A container that gives no channel count is reported as mono, as in decode_file.
    meta.channels = static_cast<std::uint16_t>(std::max(1, track->codecpar->ch_layout.nb_channels));
    meta.frames = input.frame_count(track, meta.sample_rate);
    return meta;
}

std::vector<float> DecodedAudio::to_whisper_format_with_progress(const ProgressCallback& progress) const {
    return to_whisper_format_with_progress(progress, rt::data_parallel_pool());
}

// Mixes to mono first, so that the peak is measured on the signal that is kept and only one
// channel is resampled.
std::vector<float> DecodedAudio::to_whisper_format_with_progress(const ProgressCallback& progress,
                                                                 rt::DataParallelPool& pool) const {
    std::vector<float> mono;
    // A channel count of 0 is treated like mono, and the samples are copied as they are.
    if (channels < 2) {
        mono = samples;
    } else {
        log::info(LOG_TARGET, "Converting {} channels to mono ({} samples)", channels, samples.size());
        mono = transcription::audio_to_mono(samples, channels);
    }
    float peak = 0.0f;
    for (float s : mono)
        if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    // Only audio that is too loud is scaled: with a peak of 2.0 each sample is halved, while quiet
    // audio keeps its level.
    if (peak > 1.0f) {
        log::info(LOG_TARGET, "Audio samples exceed valid range (max: {:.3f}), normalizing...", peak);
        const float scale = 1.0f / peak;
        for (float& s : mono) s *= scale;
    }
    // Must come before resampling, because the filter would spread a single NaN over the
    // neighbouring output samples.
    clamp_unit(mono);
    // A rate of 0 means unknown; no ratio can be formed from it, so the samples go back without
    // resampling.
    if (sample_rate == WHISPER_SAMPLE_RATE || sample_rate == 0) return mono;

    std::vector<float> out = mono.size() <= SINGLE_PASS_MAX_SAMPLES
                                 ? single_pass(mono, sample_rate)
                                 : chunked(mono, sample_rate, progress, pool);
    // Sinc filtering can overshoot near steep edges, so samples within range before may leave it
    // and are limited again.
    clamp_unit(out);
    return out;
}

}  // namespace qv::audio::decoder
