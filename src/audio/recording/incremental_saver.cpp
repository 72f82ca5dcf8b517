/*
 * Gathers mono samples into numbered AAC checkpoints and later joins them into one verified audio
 * file. add_chunk puts each chunk in the tail and the buffer; once 30 s have gathered,
 * save_checkpoint encodes the whole buffer and lists the file, and only then are buffer and tail
 * reset, so a failed save can be retried. finalize saves the remainder, joins what written_ names
 * under a temporary name, decodes the result as a test, renames it and writes its fingerprint as
 * the marker. The clean-up compares that marker with the audio before it deletes the checkpoints,
 * which is why the marker comes last.
 */
#include "audio/recording/incremental_saver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "audio/recording/file_write.hpp"
#include "audio/recording/mp4_probe.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

constexpr std::string_view TARGET = "app_lib::audio::incremental_saver";
// Samples in one AAC frame: the unit join_list cuts in, and the shortfall a checkpoint's length
// may show.
constexpr std::uint64_t AAC_FRAME = 1024;

std::string os_error(int err) { return std::strerror(err); }

// What a checkpoint of `samples` needs on disk: 192 kb/s of AAC (half a byte per sample at
// 48 kHz) and room for the encoder's index and the file system's blocks.
std::uint64_t checkpoint_room(std::size_t samples) { return samples / 2 + 512 * 1024; }

// A failed write leaves no file cut short behind (a marker cut short would not match anyway).
expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
    return write_synced(path, text);
}

// The text starts with DISK_FULL_TEXT, so is_disk_full_error still recognises it further up.
std::string disk_full_error() {
    return fmt::format("{}: the audio since the last checkpoint is kept until space is freed",
                       DISK_FULL_TEXT);
}

expected<void, std::string> write_marker(const fs::path& folder, const fs::path& audio) {
    // Taken from the file under its final name, the one the clean-up looks at later.
    auto fingerprint = audio_fingerprint(audio);
    if (!fingerprint) return unexpected(fingerprint.error());
    return write_text(folder / FINALIZED_MARKER, *fingerprint);
}

}  // namespace

// Three digits are a minimum. Index 1000 gives "audio_chunk_1000.mp4", which sorts before
// "audio_chunk_101.mp4", so playback order must come from the records and not from sorted names.
std::string checkpoint_file_name(std::uint32_t index) { return fmt::format("audio_chunk_{:03}.mp4", index); }

expected<std::string, std::string> concat_entry(const fs::path& path) {
    const std::string& text = path.native();
    if (!qv::text::valid_utf8(text)) return unexpected(std::string("Audio path is not UTF-8"));
    if (text.find_first_of("\n\r") != std::string::npos)
        return unexpected(std::string("Audio path contains a line separator"));
    std::string quoted;
    // Nothing can be escaped inside single quotes in a concat list, so a quote closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "file '" + quoted + "'\n";
}

// Compares two running totals, the real length in ticks and the whole frames kept, and lets each
// entry correct the drift left by those before it. Two checkpoints of 1440500 ticks hold 1407
// frames each. The first keeps all 1407, which is 268 ticks too long. If more follow, the total
// after the second is rounded to 2813 frames, so the second keeps 1406 and the joined audio is 488
// ticks short, still within half a frame.
expected<std::string, std::string> join_list(const std::vector<fs::path>& files) {
    std::string list;
    std::uint64_t target_ticks = 0;  // real audio of the checkpoints so far
    std::uint64_t emitted_frames = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        auto entry = concat_entry(files[k]);
        if (!entry) return unexpected(entry.error());
        list += *entry;
        auto length = read_mp4_audio_length(files[k]);
        // Such a file adds to neither total, so the entries after it stay aligned among
        // themselves.
        if (!length || length->ticks == 0) {
            // Not of the encoder's form: joined as it is.
            log::warn(TARGET, "Checkpoint length unknown, joined untrimmed: {}", files[k].string());
            continue;
        }
        // Frames are 1024 ticks when the timescale is the sample rate, as the encoder writes it.
        const std::uint64_t available = (length->ticks + AAC_FRAME - 1) / AAC_FRAME;
        target_ticks += length->ticks;
        const bool last = k + 1 == files.size();
        // Joins inside the recording round to the nearest frame. The last one rounds up, so that
        // the end of the recording is not trimmed by rounding: 2881000 ticks ask for 2814 frames
        // there instead of 2813.
        const std::uint64_t wanted_total =
            last ? (target_ticks + AAC_FRAME - 1) / AAC_FRAME : (target_ticks + AAC_FRAME / 2) / AAC_FRAME;
        // The comparison keeps the unsigned subtraction from wrapping when earlier entries already
        // cover the wanted total; one frame is kept even then.
        std::uint64_t keep = wanted_total > emitted_frames ? wanted_total - emitted_frames : 1;
        if (keep > available) keep = available;
        if (keep == 0) keep = 1;
        // Counts what was really kept after the cap, so a later checkpoint can make up for a
        // shortfall here.
        emitted_frames += keep;
        // The packet at 0 is the first real frame; the encoder delay before it is dropped.
        if (length->skipped > 0) list += "inpoint 0\n";
        if (keep < available) {
            // Packets at or past the out point are dropped; the point sits between two frames.
            double out_point = (static_cast<double>(keep * AAC_FRAME) - AAC_FRAME / 2.0) / length->timescale;
            // Keeping 1406 frames at 48 kHz gives (1439744 - 512) / 48000 = 29.984000. The last
            // kept packet starts at about 29.9733 and the first dropped one at about 29.9947, so
            // rounding to six decimals cannot move the cut across a packet.
            list += fmt::format("outpoint {:.6f}\n", out_point);
        }
    }
    return list;
}

expected<std::string, std::string> audio_fingerprint(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return unexpected(std::string("Final audio is missing or empty"));
    // A negative time would turn into a huge number in the unsigned conversion below.
    if (st.st_mtim.tv_sec < 0) return unexpected(std::string("Modification time is before the Unix epoch"));
    // Unsigned 64-bit nanoseconds reach past the year 2500.
    const std::uint64_t ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    // A file of 4096 bytes changed 2 s and 5 ns after the epoch gives "4096:2000000005".
    return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_size), ns);
}

expected<void, std::string> run_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                       Millis limit) {
    auto run = run_child(ffmpeg, args, {}, limit);
    if (!run) return unexpected(run.error());
    // Tested before `success`, since a run killed at its limit would otherwise be reported as an
    // ordinary failure.
    if (run->timed_out) {
        log::error(TARGET, "FFmpeg passed its limit of {} ms and was stopped", limit.count());
        return unexpected(std::string(TIMED_OUT_TEXT));
    }
    if (!run->success) {
        log::warn(TARGET, "FFmpeg failed ({}): {}", run->status, run->err);
        // FFmpeg's own words go to the log only. Callers cannot read a full disk from this text,
        // so finalize also measures the free space.
        return unexpected(std::string("Audio processing failed; checkpoints retained"));
    }
    return {};
}

expected<void, std::string> validate_audio_file(const fs::path& path, Millis limit) {
    auto fingerprint = audio_fingerprint(path);
    if (!fingerprint) return unexpected(fingerprint.error());
    auto ffmpeg = find_ffmpeg_path();
    if (!ffmpeg) return unexpected(std::string("FFmpeg unavailable"));
    // The null output decodes without writing a file, and -xerror makes a decoding error end the
    // run with a failure. Mapping 0:a:0 makes a file without an audio stream fail as well.
    return run_ffmpeg(
        *ffmpeg, {"-v", "error", "-xerror", "-i", path.string(), "-map", "0:a:0", "-f", "null", "-"}, limit);
}

expected<void, std::string> cleanup_verified_checkpoints(const fs::path& meeting_folder) {
    const fs::path dir = meeting_folder / CHECKPOINTS_DIR;
    struct stat st {};
    // No folder means nothing is left to remove, so a repeated clean-up succeeds.
    if (::stat(dir.c_str(), &st) != 0) return {};
    std::ifstream in(meeting_folder / FINALIZED_MARKER, std::ios::binary);
    if (!in) return unexpected(std::string("Audio finalization is not verified; checkpoints retained"));
    std::stringstream marker;
    marker << in.rdbuf();
    if (in.bad()) return unexpected(std::string("Audio finalization is not verified; checkpoints retained"));
    auto fingerprint = audio_fingerprint(meeting_folder / FINAL_AUDIO);
    if (!fingerprint) return unexpected(fingerprint.error());
    // The whole text must match. An audio.mp4 rewritten since the marker was made has another size
    // or modification time, and the checkpoints then stay as the source for a new join.
    if (marker.str() != *fingerprint)
        return unexpected(std::string("Final audio changed; checkpoints retained"));
    // The tail goes only with audio a checkpoint holds (the join took every listed checkpoint).
    if (has_pending_audio_tail(dir))
        return unexpected(
            std::string("Audio since the last checkpoint is not saved yet; checkpoints retained"));
    std::error_code ec;
    // Deletion comes after the marker, fingerprint and tail checks, because it takes the tail and
    // the list along with the checkpoints.
    fs::remove_all(dir, ec);
    if (ec) return unexpected(ec.message());
    return {};
}

expected<void, std::string> cleanup_checkpoints(const fs::path& meeting_folder) {
    log::info(TARGET, "Cleaning up checkpoints for folder: {}", meeting_folder.string());
    struct stat st {};
    // cleanup_verified_checkpoints makes the same test; here it only keeps the log from announcing
    // a removal that did not happen.
    if (::stat((meeting_folder / CHECKPOINTS_DIR).c_str(), &st) != 0) {
        log::info(TARGET, "No checkpoints directory to clean up");
        return {};
    }
    auto cleaned = cleanup_verified_checkpoints(meeting_folder);
    if (!cleaned) return cleaned;
    log::info(TARGET, "Successfully cleaned up checkpoints directory");
    return {};
}

expected<void, std::string> write_checkpoint_stream(const InputSource& input, std::uint64_t sample_count,
                                                    std::uint32_t sample_rate, const fs::path& path,
                                                    const fs::path& partial, Millis limit) {
    std::error_code ec;
    // Clears what an interrupted earlier attempt may have left under this name.
    fs::remove(partial, ec);
    auto refuse = [&](std::string error) -> expected<void, std::string> {
        fs::remove(partial, ec);
        return unexpected(std::move(error));
    };
    if (sample_count == 0) return unexpected(std::string("No audio data provided for encoding"));
    if (auto encoded = encode_stream(input, sample_rate, 1, partial, limit); !encoded)
        return refuse(encoded.error());
    // An encoder whose writes failed can still end well, leaving a file cut short without its
    // index: only a file that holds all the audio becomes a checkpoint.
    auto length = read_mp4_audio_length(partial);
    const double expected_seconds = static_cast<double>(sample_count) / sample_rate;
    // Both lengths are compared in seconds because the timescale need not equal the sample rate,
    // and a zero timescale is ruled out before the division. One frame may be missing: for 1440000
    // samples at 48 kHz, 1438976 ticks still pass and 1438975 do not.
    if (!length || length->timescale == 0 || !length->whole ||
        static_cast<double>(length->ticks + AAC_FRAME) / length->timescale < expected_seconds)
        return refuse("Checkpoint encode produced an incomplete file");
    // Flushed before the rename, so that the checkpoint's name does not reach the disk ahead of
    // its contents.
    if (auto synced = sync_file(partial); !synced) return refuse(synced.error());
    if (auto renamed = rename_new_synced(partial, path); !renamed) return refuse(renamed.error());
    return {};
}

expected<void, std::string> write_checkpoint_file(std::span<const float> samples, std::uint32_t sample_rate,
                                                  const fs::path& path, const fs::path& partial,
                                                  Millis limit) {
    static_assert(std::endian::native == std::endian::little, "samples are passed as little-endian floats");
    bool given = false;
    return write_checkpoint_stream(
        [&]() -> std::string_view {
            // The first call hands over all samples in one piece and the second returns the empty
            // view that ends the input. The view points into the caller's samples, which must stay
            // alive until the encode returns.
            if (given) return {};
            given = true;
            return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
        },
        samples.size(), sample_rate, path, partial, limit);
}

// ---- IncrementalAudioSaver ----

expected<IncrementalAudioSaver, std::string> IncrementalAudioSaver::create(const fs::path& meeting_folder,
                                                                           std::uint32_t sample_rate,
                                                                           CheckpointLimits limits) {
    const fs::path dir = meeting_folder / CHECKPOINTS_DIR;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return unexpected(fmt::format("Checkpoints directory does not exist: {}", dir.string()));
    IncrementalAudioSaver saver;
    saver.checkpoint_dir_ = dir;
    saver.meeting_folder_ = meeting_folder;
    saver.sample_rate_ = sample_rate;
    // Widened before the multiplication; 48000 Hz gives 1440000 samples.
    saver.samples_per_checkpoint_ = static_cast<std::size_t>(sample_rate) * 30;
    saver.limits_ = limits;
    saver.tail_ = AudioTail(dir, sample_rate);
    return saver;
}

expected<void, std::string> IncrementalAudioSaver::add_samples(std::span<const float> samples) {
    return add_chunk(std::vector<float>(samples.begin(), samples.end()));
}

expected<void, std::string> IncrementalAudioSaver::add_chunk(std::vector<float> samples) {
    // The tail and the count both read `samples`, so they must come before the move that empties
    // it.
    tail_.append(samples);
    buffered_samples_ += samples.size();
    buffered_chunks_.push_back(std::move(samples));
    // Checked after a whole chunk is added, so a checkpoint can run past 30 s: with 1024-sample
    // chunks at 48 kHz it is written at 1407 chunks, or 1440768 samples.
    if (buffered_samples_ < samples_per_checkpoint_) return {};
    auto saved = save_checkpoint();
    if (!saved) return saved;
    // save_checkpoint leaves the buffer alone, so its caller must empty it after success;
    // otherwise the next checkpoint would repeat this audio. The tail restarts only now, when a
    // listed checkpoint holds its samples.
    buffered_chunks_.clear();
    buffered_samples_ = 0;
    tail_.restart(next_checkpoint_index_);
    return {};
}

expected<void, std::string> IncrementalAudioSaver::save_checkpoint() {
    std::vector<float> all;
    all.reserve(buffered_samples());
    for (const auto& chunk : buffered_chunks_) all.insert(all.end(), chunk.begin(), chunk.end());
    if (all.empty()) {
        log::warn(TARGET, "Attempted to save empty checkpoint, skipping");
        return {};
    }
    // Once the disk was found full, no encode is tried until the checkpoint fits again: each
    // try would cost a whole encode of the growing buffer, for every chunk that arrives.
    const std::uint64_t needed = checkpoint_room(all.size());
    // The tail holds nothing this checkpoint does not: on a disk short of room, its room goes to the
    // checkpoint when that makes the checkpoint fit. Otherwise it stays, the one copy on disk.
    const std::uint64_t tail_bytes = tail_.samples() * sizeof(std::int16_t);
    // The second test asks whether the checkpoint fits once the tail's bytes are returned, and min
    // keeps the subtraction from going below zero. For 1440000 samples `needed` is 720000 + 524288
    // = 1244288 bytes, while a tail of the same samples takes 2880000, so giving it up is enough.
    if (lacks_room(checkpoint_dir_, needed) &&
        !lacks_room(checkpoint_dir_, needed - std::min(needed, tail_bytes)))
        tail_.give_up_room();
    // The estimate alone does not refuse a first attempt; disk_full_ is set only after a real one
    // has failed.
    if (disk_full_ && lacks_room(checkpoint_dir_, needed)) return unexpected(disk_full_error());

    // A name something else holds already (a file, a folder, a link) is passed over, never replaced.
    const std::uint32_t index = free_checkpoint_index(checkpoint_dir_, next_checkpoint_index_);
    if (index != next_checkpoint_index_)
        log::warn(TARGET, "Checkpoint name {} is taken; checkpoint written as {}",
                  checkpoint_file_name(next_checkpoint_index_), checkpoint_file_name(index));
    const fs::path path = checkpoint_dir_ / checkpoint_file_name(index);
    auto written =
        write_checkpoint_file(all, sample_rate_, path, fs::path(path.string() + ".partial"), limits_.encode);
    // Listed, or not a checkpoint at all: the list is what a recovery joins.
    CheckpointRecord record{index, 0, tail_.index(), all.size()};
    // The unlink below is reached only for a file this call has just created. When the write
    // itself failed, for instance because the name was taken meanwhile, whatever stands at `path`
    // is left alone.
    if (written) {
        std::error_code size_ec;
        record.size = fs::file_size(path, size_ec);
        if (size_ec) written = unexpected(size_ec.message());
        if (written) written = append_checkpoint_record(checkpoint_dir_, record);
        if (!written) ::unlink(path.c_str());
    }
    if (!written) {
        // An encoder's error may not name a full disk, so the free space is measured as well.
        if (is_disk_full_error(written.error()) || lacks_room(checkpoint_dir_, needed)) {
            disk_full_ = true;
            log::error(TARGET, "Checkpoint {} does not fit on the disk: {}", index, written.error());
            return unexpected(disk_full_error());
        }
        return written;
    }
    // Added only after the list on disk has the record, so the join does not use a checkpoint that
    // a recovery would not know.
    written_.push_back(record);
    // Continues from the name really used: if 4 and 5 were taken and 6 was written, the next
    // checkpoint tries 7.
    next_checkpoint_index_ = index;
    if (disk_full_)
        log::info(TARGET, "Space on the disk returned; checkpoint {} holds the audio kept meanwhile",
                  next_checkpoint_index_);
    disk_full_ = false;
    ++next_checkpoint_index_;
    log::info(TARGET, "Saved checkpoint {} ({:.2f}s, {} samples)", next_checkpoint_index_,
              static_cast<double>(all.size()) / sample_rate_, all.size());
    return {};
}

expected<void, std::string> IncrementalAudioSaver::merge_checkpoints(const fs::path& output) {
    log::info(TARGET, "Merging {} checkpoints into final audio file...", written_.size());
    std::vector<fs::path> files;
    for (const auto& record : written_) {
        fs::path p = checkpoint_dir_ / checkpoint_file_name(record.index);
        std::error_code ec;
        // Only the file this writer wrote, as it wrote it.
        if (!checkpoint_file_as_written(p, record.size))
            return unexpected(fmt::format("Checkpoint file missing: {}", p.string()));
        // FFmpeg resolves relative entries against the list's own folder, so the list gets
        // absolute paths.
        fs::path canonical = fs::canonical(p, ec);
        if (ec) return unexpected(ec.message());
        files.push_back(canonical);
    }
    auto list = join_list(files);
    if (!list) return unexpected(list.error());
    const fs::path list_path = checkpoint_dir_ / CONCAT_LIST;
    if (auto written = write_text(list_path, *list); !written) return written;

    auto ffmpeg = find_ffmpeg_path();
    if (!ffmpeg)
        return unexpected(std::string("FFmpeg not found. Please install FFmpeg to finalize recordings."));
    log::info(TARGET, "Using FFmpeg at: {:?}", ffmpeg->string());
    // "-safe 0" admits absolute paths in the list. "-c copy" moves packets without encoding them
    // again, which is why join_list cuts at whole frames. "-y" replaces a temporary file left by
    // an earlier attempt.
    auto ran = run_ffmpeg(
        *ffmpeg,
        {"-f", "concat", "-safe", "0", "-i", list_path.string(), "-c", "copy", "-y", output.string()},
        limits_.ffmpeg);
    if (!ran) return ran;
    std::error_code ec;
    // A successful exit status is not taken as proof that the file exists.
    if (!fs::exists(output, ec))
        return unexpected(fmt::format("Merged audio file was not created: {}", output.string()));
    log::info(TARGET, "Successfully merged {} checkpoints → {}", written_.size(), output.string());
    return {};
}

expected<fs::path, std::string> IncrementalAudioSaver::finalize() {
    log::info(TARGET, "Finalizing incremental recording...");
    if (!buffered_chunks_.empty()) {
        log::info(TARGET, "Saving final checkpoint with remaining {} chunks", buffered_chunks_.size());
        auto saved = save_checkpoint();
        if (!saved && disk_full_)
            return unexpected(
                fmt::format("{}: the audio since the last checkpoint could not be saved", DISK_FULL_TEXT));
        if (!saved) return unexpected(saved.error());
        // Emptied before the join, so that calling finalize again after a failed join does not
        // write this audio as a second checkpoint.
        buffered_chunks_.clear();
        buffered_samples_ = 0;
        tail_.restart(next_checkpoint_index_);
    }
    if (written_.empty())
        return unexpected(std::string("No audio checkpoints to merge - recording may have failed"));
    const fs::path final_path = meeting_folder_ / FINAL_AUDIO;
    const fs::path temp_path = meeting_folder_ / FINALIZING_AUDIO;
    // A join that did not fit leaves its part behind only to take the room a retry needs.
    auto no_room = [&](const std::string& error) -> expected<fs::path, std::string> {
        std::uint64_t joined = 0;
        std::error_code size_ec;
        for (const auto& record : written_) joined += record.size;
        // Packets are copied, so the joined file needs about the sum of its checkpoints: ten of
        // 720000 bytes ask for 7200000 + 524288 = 7724288 free. With that much free and no
        // disk-full text, the error passes through unchanged and the temporary file stays.
        if (!is_disk_full_error(error) && !lacks_room(meeting_folder_, joined + 512 * 1024))
            return unexpected(error);
        std::error_code remove_ec;
        fs::remove(temp_path, remove_ec);
        return unexpected(fmt::format("{}: {}", DISK_FULL_TEXT, error));
    };
    if (auto merged = merge_checkpoints(temp_path); !merged) return no_room(merged.error());
    // Decoded under the temporary name, so an existing audio.mp4 is replaced only by a file that
    // passed.
    if (auto valid = validate_audio_file(temp_path, limits_.ffmpeg); !valid) return no_room(valid.error());
    if (auto renamed = rename_synced(temp_path, final_path); !renamed) return unexpected(renamed.error());
    // If the program stops between the rename and this step, the marker is absent or does not
    // match the new file, and the clean-up keeps the checkpoints.
    if (auto marked = write_marker(meeting_folder_, final_path); !marked) return no_room(marked.error());
    log::info(TARGET, "Finalized recording: {}", final_path.string());
    return final_path;
}

}  // namespace qv::audio::recording
