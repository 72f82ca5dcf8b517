#pragma once
// What SQLite will make of a write-ahead log left by a run that did not end cleanly, read before the
// database is opened (opening lets SQLite rebuild its index from the log and later overwrite it).
//
// SQLite applies the frames of the log from its start up to the last commit frame of an unbroken
// run of frames that carry the header's salts and a valid running checksum; everything after is
// ignored, silently. The examination tells that ignored remainder apart:
// - harmless: frames of an earlier generation of the log (other salts; a restart reuses the file
//   only after a complete checkpoint) and a transaction that never committed;
// - refused: a damaged header, a frame of this generation whose checksum fails, a file cut inside a
//   frame, or commits the wal-index (-shm) recorded that the log no longer holds.
// The wal-index also says how many frames were already copied into the database file; refused
// frames at or below that count lost nothing.
#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::database {

struct WalExamination {
    std::uint64_t bytes = 0;      // size of the log file
    std::uint32_t page_size = 0;  // from the header; 0 when it is unreadable
    std::uint64_t frames = 0;     // whole frames in the file
    std::uint64_t applied = 0;    // frames SQLite will apply
    std::uint64_t refused = 0;    // frames of this log it will not apply (see above)
    bool header_damaged = false;
    bool damaged_frame = false;  // a frame of this generation with a failing checksum
    bool cut = false;            // the file ends inside a frame, or before commits it recorded
    // The wal-index of the same generation: frames it recorded as committed and as copied into the
    // database file; both 0 when there is no usable index.
    bool index_known = false;
    std::uint64_t index_committed = 0;
    std::uint64_t index_backfilled = 0;

    // Frames SQLite will not apply although they belong to the log's committed history.
    bool has_refused() const { return header_damaged || damaged_frame || cut; }
    // Whether changes may be missing from the database file: refused frames beyond what the index
    // says was already copied into the file (unknown without an index: assumed so).
    bool may_lose_changes() const;
    // The index says the file already holds everything SQLite would still apply from the log: the
    // log's applicable part is older than the file, and applying it would lay older pages over it.
    bool file_is_ahead() const { return index_known && applied <= index_backfilled && index_backfilled > 0; }
    // One line for the log: what was found.
    std::string describe() const;
};

// Examines `wal` (and `shm`, its wal-index, when present). A missing or empty log is a clean one.
WalExamination examine_wal(const std::filesystem::path& wal, const std::filesystem::path& shm);

}  // namespace qv::database
