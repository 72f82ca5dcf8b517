#pragma once
// The list of the checkpoints a recording wrote, kept beside them, so that only its own audio is
// ever joined and the tail is removed only once a joined checkpoint holds it.
//
//   .checkpoints/checkpoints.list   one line per checkpoint, appended and flushed to the disk once
//                                   the checkpoint has its name:
//                                   "<file name> <size in bytes> <tail index> <tail samples>"
//
// The tail index is the index in the header of the tail (audio_tail.hpp) that ran beside the
// checkpoint's audio, and the tail samples how much of that tail, from its start, the checkpoint
// holds: all of it for a checkpoint of the recording's buffer, a part for a tail taken piece by
// piece. A checkpoint counts only while its file is a regular file of the size written: anything
// else beside them (an empty or cut-short file, a folder, a link, a copy under another number) is no
// checkpoint of the recording. A folder from before the list existed gets one at its first recovery.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace qv::audio::recording {

inline constexpr const char* CHECKPOINT_LIST = "checkpoints.list";

struct CheckpointRecord {
    std::uint32_t index = 0;  // the number in its name
    std::uint64_t size = 0;
    std::uint32_t tail_index = 0;
    std::uint64_t tail_samples = 0;
};

// Appends one record (the list is created private) and flushes it to the disk.
expected<void, std::string> append_checkpoint_record(const std::filesystem::path& checkpoint_dir,
                                                     const CheckpointRecord& record);

// The records of the list; nothing when there is no list (a folder of an older version). A line that
// does not read as a record (one cut short by a kill) is skipped.
std::optional<std::vector<CheckpointRecord>> read_checkpoint_records(
    const std::filesystem::path& checkpoint_dir);

// The listed checkpoints whose files are still as written, in index order (the last record of an
// index counts).
std::vector<CheckpointRecord> written_checkpoints(const std::filesystem::path& checkpoint_dir,
                                                  const std::vector<CheckpointRecord>& records);

// How much of the tail `tail_index`, from its start, the checkpoints hold.
std::uint64_t tail_samples_saved(const std::vector<CheckpointRecord>& written, std::uint32_t tail_index);

// The first index from `from` on whose name nothing holds (not even a dangling link), so that a
// checkpoint never replaces another file.
std::uint32_t free_checkpoint_index(const std::filesystem::path& checkpoint_dir, std::uint32_t from);

// A regular file of its own (not a link) of `size` bytes at `path`.
bool checkpoint_file_as_written(const std::filesystem::path& path, std::uint64_t size);

}  // namespace qv::audio::recording
