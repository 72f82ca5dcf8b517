/*
 * Checks whether a file can be imported and gathers the facts shown about it. validate_audio_file
 * tests existence, extension and size in that order, so the costly audio work starts only for
 * files that pass. The duration comes from the track metadata if possible and otherwise from a
 * full decode.
 */
#include "audio/import/validation.hpp"

#include <fmt/format.h>

#include <system_error>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace fs = std::filesystem;

namespace qv::audio::import {

// Sizes are shown in units of 2^30 bytes, so 22548578304 bytes reads as "21.00GB". The 20 is
// written out here, so a change of MAX_IMPORT_BYTES needs a change here too.
std::string too_large_message(std::uintmax_t size) {
    return fmt::format("File too large: {:.2f}GB. Maximum supported size is {}GB",
                       static_cast<double>(size) / static_cast<double>(1ull << 30), 20);
}

namespace {

// Changes only a to z and leaves other bytes alone, so multi-byte UTF-8 characters stay whole.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string accepted_list() {
    std::string out;
    for (const char* e : ACCEPTED_EXTENSIONS) {
        if (!out.empty()) out += ", ";
        out += e;
    }
    return out;
}

}  // namespace

Json to_json(const AudioFileInfo& info) { return fields::to_json(info); }

// Divides frames by sample rate without decoding the audio: 441000 frames at 44100 Hz give 10 s.
// An error here is not final, as validate_audio_file then decodes the file.
expected<double, std::string> extract_duration_from_metadata(const fs::path& path) {
    auto meta = decoder::probe_track_metadata(path);
    if (!meta) return unexpected(std::move(meta).error());
    if (!meta->frames) return unexpected(std::string("Frame count not available in metadata"));
    const double duration = static_cast<double>(*meta->frames) / static_cast<double>(meta->sample_rate);
    log::debug(VALIDATION_LOG_TARGET, "Extracted metadata: {}Hz, {} frames, {:.2f}s", meta->sample_rate,
               *meta->frames, duration);
    log::debug(VALIDATION_LOG_TARGET, "Got duration from metadata: {:.2f}s (fast path)", duration);
    return duration;
}

expected<AudioFileInfo, std::string> validate_audio_file(const fs::path& path,
                                                         const decoder::FfmpegOptions& ffmpeg) {
    const std::string path_text = text::lossy_utf8(path.string());
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return unexpected("File does not exist: " + path_text);

    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // Matching ignores case, so "MP3" is compared as "mp3". An extension that is not valid UTF-8
    // becomes empty, which keeps its bytes out of the error message.
    const std::string lower = text::valid_utf8(ext) ? unicode::to_lower_unicode(ext) : std::string();
    bool accepted = false;
    for (const char* e : ACCEPTED_EXTENSIONS) accepted = accepted || lower == e;
    if (!accepted)
        return unexpected(fmt::format("Unsupported format: .{}. Supported: {}", lower, accepted_list()));

    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return unexpected("Cannot read file: " + ec.message());
    // A file of exactly the limit is still accepted.
    if (size > MAX_IMPORT_BYTES) return unexpected(too_large_message(size));

    const std::string stem = path.stem().string();
    AudioFileInfo info;
    info.path = path_text;
    info.filename = !stem.empty() && text::valid_utf8(stem) ? stem : DEFAULT_FILE_NAME;
    info.size_bytes = size;
    info.format = upper_ascii(ext);

    auto duration = extract_duration_from_metadata(path);
    if (duration) {
        info.duration_seconds = *duration;
    } else {
        log::warn(VALIDATION_LOG_TARGET, "Metadata extraction failed: {}, falling back to full decode",
                  duration.error());
        // Decodes the whole file just to learn its length, without progress reports. If this fails
        // too, the file is refused with the decoder's error.
        auto decoded = decoder::decode_audio_file_with_progress(path, {}, ffmpeg);
        if (!decoded) return unexpected(std::move(decoded).error());
        info.duration_seconds = decoded->duration_seconds;
    }
    return info;
}

}  // namespace qv::audio::import
