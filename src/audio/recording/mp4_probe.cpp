/*
 * Works out the playable length of an MP4's first track from its index, without loading the media.
 * read_mp4_audio_length walks the top-level boxes on disk, copies the first moov box into memory,
 * and then uses find_box to descend through trak and mdia to mdhd for the duration. An edit list,
 * if present, supplies the ticks to subtract. The disk walk also decides whether the file is
 * whole, which is reported apart from the length.
 */
#include "audio/recording/mp4_probe.hpp"

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qv::audio::recording {
namespace {

// A view into bytes owned by the caller, so the vector must outlive it. `ok` counts from `at`,
// while u32 and u64 take absolute indexes into `data`, read big-endian and check nothing: call
// `ok` first.
struct Cursor {
    const std::vector<unsigned char>& data;
    std::uint64_t at;
    std::uint64_t end;
    bool ok(std::uint64_t n) const { return at + n <= end; }
    std::uint32_t u32(std::uint64_t off) const {
        return (std::uint32_t(data[off]) << 24) | (std::uint32_t(data[off + 1]) << 16) |
               (std::uint32_t(data[off + 2]) << 8) | std::uint32_t(data[off + 3]);
    }
    std::uint64_t u64(std::uint64_t off) const { return (std::uint64_t(u32(off)) << 32) | u32(off + 4); }
};

// Finds the first child box of `type` inside [begin, end); returns its payload range.
bool find_box(const std::vector<unsigned char>& d, std::uint64_t begin, std::uint64_t end,
              std::string_view type, std::uint64_t& payload, std::uint64_t& payload_end) {
    Cursor c{d, begin, end};
    while (c.ok(8)) {
        std::uint64_t size = c.u32(c.at);
        std::uint64_t header = 8;
        // A size of 1 means that the real size is the 64-bit number after the type, making the
        // header 16 bytes; a size of 0 means that the box runs to the end of its range.
        if (size == 1) {
            if (!c.ok(16)) return false;
            size = c.u64(c.at + 8);
            header = 16;
        } else if (size == 0) {
            size = end - c.at;
        }
        // A size below its own header, such as 4, ends the search, since stepping by it would land
        // inside the same header.
        if (size < header || c.at + size > end) return false;
        if (std::string_view(reinterpret_cast<const char*>(&d[c.at + 4]), 4) == type) {
            payload = c.at + header;
            payload_end = c.at + size;
            return true;
        }
        c.at += size;
    }
    return false;
}

}  // namespace

std::optional<Mp4AudioLength> read_mp4_audio_length(const std::filesystem::path& path) {
    // The limit, 67,108,864 bytes, is tested before the buffer is sized, so a size field cannot
    // ask for more memory than that.
    constexpr std::uint64_t MAX_INDEX = 64ull << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto file_end = static_cast<std::int64_t>(in.tellg());
    if (file_end < 0) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(file_end);
    // The top-level boxes, read by their headers; the index box alone is read whole.
    std::vector<unsigned char> d;
    bool media = false, tiled = false;
    // `at` never passes file_size, because a box must fit in what remains. Leaving by any other
    // break keeps `tiled` false but does not discard an index already read: if moov fills the
    // first 200 bytes of a 1000-byte file and mdat then claims 900, the length is still returned,
    // with `whole` false.
    for (std::uint64_t at = 0;;) {
        if (at == file_size) {
            tiled = true;
            break;
        }
        if (file_size - at < 8) break;
        unsigned char header[16];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(header), 8)) break;
        std::vector<unsigned char> h(header, header + 8);
        std::uint64_t size = Cursor{h, 0, 8}.u32(0), header_size = 8;
        if (size == 1) {
            if (file_size - at < 16 || !in.read(reinterpret_cast<char*>(header + 8), 8)) break;
            h.assign(header, header + 16);
            size = Cursor{h, 0, 16}.u64(8);
            header_size = 16;
        } else if (size == 0) {
            size = file_size - at;
        }
        // Comparing with the bytes that remain, rather than adding to `at`, avoids overflow when a
        // 64-bit size is huge.
        if (size < header_size || size > file_size - at) break;
        const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
        if (type == "mdat") media = true;
        // The box is copied with its header, so find_box can start at offset 0 and find moov
        // itself. Later moov boxes are stepped over.
        if (type == "moov" && d.empty()) {
            if (size > MAX_INDEX) return std::nullopt;
            d.resize(size);
            in.seekg(static_cast<std::streamoff>(at));
            if (!in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(size)))
                return std::nullopt;
        }
        at += size;
    }
    if (d.empty()) return std::nullopt;
    std::uint64_t moov = 0, moov_end = 0, trak = 0, trak_end = 0, mdia = 0, mdia_end = 0, mdhd = 0,
                  mdhd_end = 0;
    if (!find_box(d, 0, d.size(), "moov", moov, moov_end)) return std::nullopt;
    if (!find_box(d, moov, moov_end, "trak", trak, trak_end)) return std::nullopt;
    if (!find_box(d, trak, trak_end, "mdia", mdia, mdia_end)) return std::nullopt;
    if (!find_box(d, mdia, mdia_end, "mdhd", mdhd, mdhd_end)) return std::nullopt;
    Cursor c{d, mdhd, mdhd_end};
    Mp4AudioLength r;
    std::uint64_t duration = 0;
    if (!c.ok(4)) return std::nullopt;
    // The first byte is the version. Version 1 has 64-bit times, which put the timescale at 4 + 8
    // + 8 = 20 and a 64-bit duration at 24; otherwise the times take 4 bytes each and the two
    // fields sit at 12 and 16.
    if (d[mdhd] == 1) {
        if (!c.ok(4 + 8 + 8 + 4 + 8)) return std::nullopt;
        r.timescale = c.u32(mdhd + 20);
        duration = c.u64(mdhd + 24);
    } else {
        if (!c.ok(4 + 4 + 4 + 4 + 4)) return std::nullopt;
        r.timescale = c.u32(mdhd + 12);
        duration = c.u32(mdhd + 16);
    }
    // Callers can divide by the timescale, as zero is refused here.
    if (r.timescale == 0) return std::nullopt;

    // The edit list is optional: when it is absent, empty or too short, `skipped` stays 0 and the
    // whole media duration counts.
    std::uint64_t edts = 0, edts_end = 0, elst = 0, elst_end = 0;
    if (find_box(d, trak, trak_end, "edts", edts, edts_end) &&
        find_box(d, edts, edts_end, "elst", elst, elst_end)) {
        Cursor e{d, elst, elst_end};
        // Eight bytes hold the version, flags and entry count. Just the first entry is used, and
        // its media time follows a segment duration of 8 bytes in version 1 or 4 bytes otherwise.
        if (e.ok(8) && e.u32(elst + 4) >= 1) {
            bool v1 = d[elst] == 1;
            std::uint64_t entry = elst + 8;
            if (v1 && e.ok(8 + 16)) {
                std::uint64_t media_time = e.u64(entry + 8);
                // All bits set is -1, the mark of an empty edit, which skips no media.
                if (media_time != ~std::uint64_t{0}) r.skipped = media_time;
            } else if (!v1 && e.ok(8 + 8)) {
                std::uint32_t media_time = e.u32(entry + 4);
                if (media_time != 0xFFFFFFFFu) r.skipped = media_time;
            }
        }
    }
    // The values are unsigned, so a skip longer than the media would wrap to a huge length. With a
    // duration of 49024 and a skip of 1024, `ticks` is 48000.
    if (r.skipped > duration) return std::nullopt;
    r.ticks = duration - r.skipped;
    r.whole = tiled && media;
    return r;
}

}  // namespace qv::audio::recording
