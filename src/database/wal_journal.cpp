#include "database/wal_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace qv::database {
namespace {

constexpr std::size_t HEADER_SIZE = 32;
constexpr std::size_t FRAME_HEADER_SIZE = 24;
constexpr std::uint32_t MAGIC_LITTLE = 0x377f0682;  // checksum words read little-endian
constexpr std::uint32_t MAGIC_BIG = 0x377f0683;     // checksum words read big-endian
constexpr std::uint32_t FORMAT_VERSION = 3007000;
// The wal-index: two copies of its 48-byte header, then the checkpoint record (backfilled first).
constexpr std::size_t INDEX_HEADER_SIZE = 48;
constexpr std::size_t INDEX_BACKFILL_AT = 96;

std::uint32_t big32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint32_t little32(const unsigned char* p) {
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// The log's running checksum: pairs of 32-bit words in the byte order the magic names.
struct Checksum {
    bool big = false;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    void add(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            s1 += (big ? big32(p + i) : little32(p + i)) + s2;
            s2 += (big ? big32(p + i + 4) : little32(p + i + 4)) + s1;
        }
    }
};

bool valid_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// The wal-index header's words are in the machine's own byte order.
std::uint32_t native32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Reads the wal-index of the log whose salts are `salts`; false when it is missing, torn or of
// another generation of the log.
bool read_index(const fs::path& shm, const unsigned char* salts, WalExamination& out) {
    std::ifstream in(shm, std::ios::binary);
    std::array<unsigned char, INDEX_BACKFILL_AT + 4> buf{};
    if (!in || !in.read(reinterpret_cast<char*>(buf.data()), buf.size())) return false;
    const unsigned char* first = buf.data();
    const unsigned char* second = buf.data() + INDEX_HEADER_SIZE;
    if (std::memcmp(first, second, INDEX_HEADER_SIZE) != 0) return false;
    if (native32(first) != FORMAT_VERSION || first[12] != 1) return false;
    if (std::memcmp(first + 32, salts, 8) != 0) return false;
    out.index_known = true;
    out.index_committed = native32(first + 16);
    out.index_backfilled = native32(buf.data() + INDEX_BACKFILL_AT);
    return true;
}

}  // namespace

bool WalExamination::may_lose_changes() const {
    if (!has_refused()) return false;
    if (!index_known) return true;
    return index_committed > std::max(applied, index_backfilled);
}

std::string WalExamination::describe() const {
    std::string what;
    if (header_damaged)
        what = "its header is damaged";
    else if (damaged_frame)
        what = fmt::format("frame {} is damaged", applied + 1);
    else
        what = "it is cut short";
    std::string index = index_known ? fmt::format(
                                          "; the index recorded {} committed frame(s), {} already in the "
                                          "database file",
                                          index_committed, index_backfilled)
                                    : "; no index of it remains";
    return fmt::format("{} bytes, {} frame(s), {} applicable, {} refused: {}{}", bytes, frames, applied,
                       refused, what, index);
}

WalExamination examine_wal(const fs::path& wal, const fs::path& shm) {
    WalExamination out;
    std::error_code ec;
    const auto size = fs::file_size(wal, ec);
    if (ec || size == 0) return out;
    out.bytes = size;
    std::ifstream in(wal, std::ios::binary);
    std::array<unsigned char, HEADER_SIZE> header{};
    if (!in || size < HEADER_SIZE || !in.read(reinterpret_cast<char*>(header.data()), HEADER_SIZE)) {
        out.header_damaged = true;
        return out;
    }
    const std::uint32_t magic = big32(header.data());
    const std::uint32_t page_size = big32(header.data() + 8) == 1 ? 65536 : big32(header.data() + 8);
    Checksum sum{.big = magic == MAGIC_BIG};
    sum.add(header.data(), 24);
    if ((magic != MAGIC_LITTLE && magic != MAGIC_BIG) || big32(header.data() + 4) != FORMAT_VERSION ||
        !valid_page_size(page_size) || sum.s1 != big32(header.data() + 24) ||
        sum.s2 != big32(header.data() + 28)) {
        out.header_damaged = true;
        // Without a usable header every frame is refused; count them at the usual page size.
        out.frames = (size - HEADER_SIZE) / (FRAME_HEADER_SIZE + 4096);
        out.refused = out.frames;
        return out;
    }
    out.page_size = page_size;
    const std::size_t frame_size = FRAME_HEADER_SIZE + page_size;
    out.frames = (size - HEADER_SIZE) / frame_size;
    const bool partial = (size - HEADER_SIZE) % frame_size != 0;

    std::vector<unsigned char> frame(frame_size);
    std::uint64_t valid = 0;
    bool other_generation = false;
    for (std::uint64_t i = 0; i < out.frames; ++i) {
        if (!in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame_size))) break;
        if (std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0) {
            other_generation = true;
            break;
        }
        Checksum next = sum;
        next.add(frame.data(), 8);
        next.add(frame.data() + FRAME_HEADER_SIZE, page_size);
        if (big32(frame.data()) == 0 || next.s1 != big32(frame.data() + 16) ||
            next.s2 != big32(frame.data() + 20)) {
            out.damaged_frame = true;
            break;
        }
        sum = next;
        ++valid;
        if (big32(frame.data() + 4) != 0) out.applied = valid;
    }
    // Frames of this generation after the last commit SQLite applies: the rest of the run, counted by
    // their salts, and a frame the file ends inside.
    if (out.damaged_frame) {
        std::uint64_t rest = out.frames - valid;
        std::uint64_t same = 1;
        for (std::uint64_t i = 1; i < rest; ++i) {
            if (!in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame_size)))
                break;
            if (std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0) break;
            ++same;
        }
        out.refused = valid - out.applied + same;
    } else {
        out.refused = valid - out.applied;
    }
    if (partial && !other_generation && !out.damaged_frame) {
        out.cut = true;
        ++out.refused;
    }
    read_index(shm, header.data() + 16, out);
    // Commits the index recorded beyond what the log still holds: the log lost its end.
    if (out.index_known && out.index_committed > out.applied && !out.damaged_frame) {
        out.cut = true;
        out.refused = std::max<std::uint64_t>(out.refused, out.index_committed - out.applied);
    }
    // An unbroken log that ends in a transaction which never committed refuses nothing that mattered.
    if (!out.has_refused()) out.refused = 0;
    return out;
}

}  // namespace qv::database
