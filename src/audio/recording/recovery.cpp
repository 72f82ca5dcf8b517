#include "audio/recording/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "audio/decoder.hpp"
#include "audio/recording/file_write.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "audio/recording/mp4_probe.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

constexpr std::string_view TARGET = "app_lib::audio::incremental_saver";
constexpr std::uint64_t AAC_FRAME_SAMPLES = 1024;

bool readable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The checkpoint index of "audio_chunk_<n>.mp4"; other names sort after every checkpoint.
std::optional<std::uint64_t> checkpoint_index(const fs::path& file) {
    const std::string name = file.filename().string();
    constexpr std::string_view prefix = "audio_chunk_", suffix = ".mp4";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// The meeting's own checkpoints folder: a real folder in it, never a link that leads elsewhere.
bool own_checkpoints_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(dir, ec)) && !ec;
}

// A file that really lies in `dir`: a regular file under its own name, not a link to one.
bool own_file(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec) && !entry.is_symlink(ec) && !ec;
}

expected<std::vector<fs::path>, std::string> list_checkpoints(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return unexpected(fmt::format("Failed to read checkpoints directory: {}", ec.message()));
    std::vector<fs::path> files;
    for (const auto& entry : it)
        if (entry.path().extension() == ".mp4" && own_file(entry)) files.push_back(entry.path());
    return files;
}

// A folder an older version wrote has no checkpoint list. Its checkpoints are the run from 000 of
// whole files of the encoder's form, up to the one its tail leads up to (which holds that tail, as
// the older version took it); the list is written once, so that every later step reads the same.
void list_older_checkpoints(const fs::path& dir) {
    if (read_checkpoint_records(dir)) return;
    const auto tail = audio_tail_info(dir);
    std::string text;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; !tail || i <= tail->checkpoint_index; ++i) {
        const fs::path file = dir / checkpoint_file_name(i);
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        auto length = read_mp4_audio_length(file);
        if (!length || !length->whole || length->ticks == 0) break;
        const bool leads_to_tail = tail && i == tail->checkpoint_index;
        text += fmt::format("{} {} {} {}\n", checkpoint_file_name(i), st.st_size, i,
                            leads_to_tail ? tail->samples : length->ticks);
        ++count;
        if (i == UINT32_MAX) break;
    }
    if (auto written = write_synced(dir / CHECKPOINT_LIST, text); !written)
        log::warn(TARGET, "Checkpoint list of an older folder not written: {}", written.error());
    else
        log::info(TARGET, "Listed {} checkpoints of a folder without a checkpoint list", count);
}

// A checkpoint whose encoder outlived the program (killed while it was written) is left under its
// ".partial" name, and the encoder finishes it on its own. One that decodes to its end is the
// checkpoint it was meant to be and takes that name (the next free one when the name is taken by
// something that is no listed checkpoint); one that does not is left alone.
void adopt_finished_checkpoints(const fs::path& dir, Millis limit) {
    list_older_checkpoints(dir);
    constexpr std::string_view suffix = ".partial";
    std::error_code ec;
    std::vector<fs::path> partials;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(suffix) && own_file(*it)) partials.push_back(it->path());
    }
    if (partials.empty()) return;
    const auto written =
        written_checkpoints(dir, read_checkpoint_records(dir).value_or(std::vector<CheckpointRecord>{}));
    const auto tail = audio_tail_info(dir);
    for (const auto& partial : partials) {
        const std::string name = partial.filename().string();
        auto wanted = checkpoint_index(dir / name.substr(0, name.size() - suffix.size()));
        if (!wanted || *wanted > UINT32_MAX) continue;
        const auto index_wanted = static_cast<std::uint32_t>(*wanted);
        if (std::any_of(written.begin(), written.end(),
                        [&](const CheckpointRecord& r) { return r.index == index_wanted; }))
            continue;  // the checkpoint was written after all: this is a stale copy
        auto length = read_mp4_audio_length(partial);
        if (!length || !length->whole || length->ticks == 0 || !validate_audio_file(partial, limit)) {
            log::warn(TARGET, "Unfinished checkpoint left as it is: {}", partial.string());
            continue;
        }
        const std::uint32_t index = free_checkpoint_index(dir, index_wanted);
        const fs::path target = dir / checkpoint_file_name(index);
        struct stat st {};
        if (auto renamed = rename_new_synced(partial, target);
            !renamed || ::lstat(target.c_str(), &st) != 0) {
            log::warn(TARGET, "Could not take finished checkpoint {}: {}", partial.string(),
                      renamed ? std::string("gone") : renamed.error());
            continue;
        }
        // It ran beside the tail of its own index, and holds as much of it as it holds audio.
        std::uint64_t held = length->ticks;
        if (tail && length->timescale != tail->sample_rate)
            held = length->ticks * tail->sample_rate / length->timescale;
        // Its length is read back from the file, which may come out up to a frame short of the tail
        // it ran beside: the encode was fed all of that tail's audio.
        if (tail && tail->checkpoint_index == index_wanted && held + AAC_FRAME_SAMPLES >= tail->samples)
            held = tail->samples;
        if (auto listed = append_checkpoint_record(
                dir, {index, static_cast<std::uint64_t>(st.st_size), index_wanted, held});
            !listed) {
            log::warn(TARGET, "Finished checkpoint {} not listed: {}", target.string(), listed.error());
            (void)rename_new_synced(target, partial);
            continue;
        }
        log::info(TARGET, "Took finished checkpoint {}", target.string());
    }
}

expected<void, std::string> write_marker(const fs::path& folder, const std::string& fingerprint) {
    const int fd = fsx::open_private_file(folder / FINALIZED_MARKER, O_WRONLY | O_TRUNC);
    if (fd < 0) return unexpected(std::string(std::strerror(errno)));
    const int err = fsx::write_all(fd, fingerprint);
    if (::close(fd) != 0 && err == 0) return unexpected(std::string(std::strerror(errno)));
    if (err != 0) return unexpected(std::string(std::strerror(err)));
    return {};
}

AudioRecoveryStatus recovery_without_checkpoints_status(const fs::path& folder, Millis limit,
                                                        std::optional<std::string>& error) {
    const fs::path audio = folder / FINAL_AUDIO;
    if (!readable(audio)) {
        std::ifstream in(folder / METADATA_FILE, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            auto parsed = json::parse_strict(text.str());
            if (parsed && parsed->is_object() && parsed->contains("audio_file") &&
                (*parsed)["audio_file"].is_string() && (*parsed)["audio_file"].get<std::string>().empty())
                return {"not_recorded", "Audio saving was disabled for this recording", std::nullopt, 0, 0};
        }
        return {"none", "No audio checkpoints found; audio completion is unknown", std::nullopt, 0, 0};
    }
    if (!validate_audio_file(audio, limit)) {
        error = "Existing audio could not be verified; recording retained";
        return {};
    }
    auto fingerprint = audio_fingerprint(audio);
    if (!fingerprint) {
        error = "Existing audio verification failed";
        return {};
    }
    if (!write_marker(folder, *fingerprint)) {
        error = "Could not persist audio verification; recording retained";
        return {};
    }
    return {"success", "Existing final audio verified", lossy_utf8(audio), 0, 0};
}

expected<AudioRecoveryStatus, std::string> recovery_without_checkpoints(const fs::path& folder,
                                                                        Millis limit) {
    std::optional<std::string> error;
    AudioRecoveryStatus status = recovery_without_checkpoints_status(folder, limit, error);
    if (error) return unexpected(*error);
    return status;
}

expected<fs::path, std::string> folder_argument(const Json& args, const std::vector<fs::path>& roots) {
    auto reader = json::RecordReader::open(args, {"meetingFolder", "sampleRate"});
    if (!reader) return unexpected(reader.error());
    auto folder = reader->get<std::string>("meetingFolder");
    if (!folder) return unexpected(folder.error());
    return resolve_meeting_folder(*folder, roots);
}

}  // namespace

Json to_json(const AudioRecoveryStatus& s) { return fields::to_json(s); }

expected<bool, std::string> has_audio_checkpoints(const fs::path& folder, Millis limit) {
    const fs::path dir = folder / CHECKPOINTS_DIR;
    if (!own_checkpoints_dir(dir)) return false;
    adopt_finished_checkpoints(dir, limit);
    auto files = list_checkpoints(dir);
    if (!files) return unexpected(files.error());
    return !files->empty() || has_pending_audio_tail(dir);
}

expected<AudioRecoveryStatus, std::string> recover_audio_from_checkpoints(const fs::path& folder,
                                                                          std::uint32_t, Millis limit) {
    log::info(TARGET, "Starting audio recovery for folder: {}", folder.string());
    const fs::path dir = folder / CHECKPOINTS_DIR;
    if (!own_checkpoints_dir(dir)) {
        log::info(TARGET, "No checkpoints directory found at: {}", dir.string());
        return recovery_without_checkpoints(folder, limit);
    }
    if (auto listed = list_checkpoints(dir); !listed) return unexpected(listed.error());
    adopt_finished_checkpoints(dir, limit);
    // The audio since the last checkpoint becomes the checkpoints after the others.
    if (auto kept = take_audio_tail(dir, limit); !kept) {
        log::error(TARGET, "Audio since the last checkpoint could not be kept: {}", kept.error());
        return unexpected(kept.error());
    }
    // Only the recording's own checkpoints, in order; whatever else lies beside them stays unread.
    std::vector<fs::path> files;
    for (const auto& record :
         written_checkpoints(dir, read_checkpoint_records(dir).value_or(std::vector<CheckpointRecord>{})))
        files.push_back(dir / checkpoint_file_name(record.index));
    if (files.empty()) {
        log::info(TARGET, "No checkpoint files found in: {}", dir.string());
        return recovery_without_checkpoints(folder, limit);
    }
    const auto count = static_cast<std::uint32_t>(files.size());
    const double estimate = count * 30.0;
    log::info(TARGET, "Found {} checkpoints, estimated duration {:.2f}s", count, estimate);

    std::error_code dir_ec;
    const fs::path real_dir = fs::canonical(dir, dir_ec);
    if (dir_ec) return unexpected(fmt::format("Failed to canonicalize path: {}", dir_ec.message()));
    std::vector<fs::path> canonical;
    for (const auto& f : files) {
        std::error_code ec;
        fs::path c = fs::canonical(fs::absolute(f), ec);
        if (ec) return unexpected(fmt::format("Failed to canonicalize path: {}", ec.message()));
        // Swapped for a link since it was listed: it is no checkpoint of this meeting.
        if (c.parent_path() != real_dir)
            return unexpected(
                fmt::format("Failed to read checkpoints directory: {} is not in it", f.string()));
        canonical.push_back(c);
    }
    auto list = join_list(canonical);
    if (!list) return unexpected(list.error());
    const fs::path list_path = dir / CONCAT_LIST;
    if (auto written = write_synced(list_path, *list); !written)
        return unexpected(fmt::format("Failed to write concat file: {}", written.error()));

    const fs::path temp = folder / RECOVERING_AUDIO;
    auto ffmpeg = find_ffmpeg_path();
    if (!ffmpeg) return unexpected(std::string("FFmpeg not found. Please install FFmpeg to recover audio."));
    log::info(TARGET, "Using FFmpeg at: {:?}", ffmpeg->string());
    auto joined = run_ffmpeg(
        *ffmpeg, {"-f", "concat", "-safe", "0", "-i", list_path.string(), "-c", "copy", "-y", temp.string()},
        limit);
    if (!joined) {
        log::error(TARGET, "Failed to run FFmpeg: {}", joined.error());
        return AudioRecoveryStatus{"failed", "Audio recovery failed; checkpoints retained for retry",
                                   std::nullopt, estimate, count};
    }
    if (auto valid = validate_audio_file(temp, limit); !valid) return unexpected(valid.error());
    const fs::path audio = folder / FINAL_AUDIO;
    if (auto renamed = rename_synced(temp, audio); !renamed) return unexpected(renamed.error());
    auto fingerprint = audio_fingerprint(audio);
    if (!fingerprint) return unexpected(fingerprint.error());
    if (auto marked = write_marker(folder, *fingerprint); !marked) return unexpected(marked.error());
    std::error_code ec;
    fs::remove(list_path, ec);
    log::info(TARGET, "Recovered audio from {} checkpoints: {}", count, audio.string());
    // The joined file's own length: the last checkpoint of a killed recording is often cut short.
    double duration = estimate;
    if (auto track = decoder::probe_track_metadata(audio); track && track->frames && track->sample_rate > 0)
        duration = static_cast<double>(*track->frames) / track->sample_rate;
    return AudioRecoveryStatus{"success", fmt::format("Successfully recovered {} audio chunks", count),
                               lossy_utf8(audio), duration, count};
}

expected<Json, std::string> has_audio_checkpoints_command(const Json& args,
                                                          const std::vector<fs::path>& roots, Millis limit) {
    auto folder = folder_argument(args, roots);
    if (!folder) return unexpected(folder.error());
    auto has = has_audio_checkpoints(*folder, limit);
    if (!has) return unexpected(has.error());
    return Json(*has);
}

expected<Json, std::string> recover_audio_from_checkpoints_command(const Json& args,
                                                                   const std::vector<fs::path>& roots,
                                                                   Millis limit) {
    auto reader = json::RecordReader::open(args, {"meetingFolder", "sampleRate"});
    if (!reader) return unexpected(reader.error());
    auto rate = reader->get<std::uint32_t>("sampleRate");
    if (!rate) return unexpected(rate.error());
    auto folder = folder_argument(args, roots);
    if (!folder) return unexpected(folder.error());
    auto status = recover_audio_from_checkpoints(*folder, *rate, limit);
    if (!status) return unexpected(status.error());
    return to_json(*status);
}

expected<Json, std::string> cleanup_checkpoints_command(const Json& args,
                                                        const std::vector<fs::path>& roots) {
    auto folder = folder_argument(args, roots);
    if (!folder) return unexpected(folder.error());
    if (auto cleaned = cleanup_checkpoints(*folder); !cleaned) return unexpected(cleaned.error());
    return Json(nullptr);
}

}  // namespace qv::audio::recording
