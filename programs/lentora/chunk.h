// SPDX-License-Identifier: Apache-2.0
// Splitting a range of frames among the tasks of a farm, and quoting words for the job scripts
// that run those tasks. Plain functions without dependencies, so that the unit tests drive them
// directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/lentora/parse.h"

namespace lentora::cli {

/// Which part of the frames a task renders: the index-th (1 to count) of count parts, or (from
/// Slurm) the part its array task stands for.
struct ChunkSpec {
    bool from_slurm = false;  ///< "--chunk slurm": index and count come from the environment
    int64_t index = 1;
    int64_t count = 1;
    friend bool operator==(const ChunkSpec&, const ChunkSpec&) = default;
};

/// Largest number of parts a range may be split into.
constexpr int64_t kMaxChunks = 1'000'000;

/// "I/N" with 1 <= I <= N <= kMaxChunks, or "slurm".
Parsed<ChunkSpec> ParseChunk(std::string_view text);

/// The frames of part `index` (1 to count) of range: contiguous parts whose sizes differ by at
/// most one, the larger ones first, together covering every frame once. A part with no frames
/// (more parts than frames) is none.
std::optional<FrameRange> ChunkOf(const FrameRange& range, int64_t index, int64_t count);

/// Reads a variable of the environment; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

/// Largest task id of a Slurm array: ids are 32-bit, the largest value reserved.
constexpr int64_t kMaxSlurmTaskId = 4'294'967'294;

/// The part a Slurm array task renders, from SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN,
/// SLURM_ARRAY_TASK_COUNT and (when set) SLURM_ARRAY_TASK_STEP and SLURM_ARRAY_TASK_MAX: the
/// array's tasks in order are parts 1 to count. Ids, the step and the maximum lie from 0 (the
/// step from 1) to kMaxSlurmTaskId, the count from 1 to kMaxChunks. A message names what is
/// missing, out of range or inconsistent.
Parsed<ChunkSpec> ChunkFromSlurm(const EnvironmentLookup& lookup);

/// A word for an "#SBATCH" line of a job script, which sbatch splits itself: in single quotes,
/// with a backslash or single quote escaped by a backslash. Words with control characters
/// (a line break would end the directive) cannot be written: none.
std::optional<std::string> SbatchQuote(std::string_view word);

/// The short options a word of sbatch's command line stands for, as getopt reads a cluster of
/// them: "-vD/" is -v, then -D with the rest of the word ("/") as its value, so "vD". A letter
/// of an option that takes a value ends the cluster; any other letter (a flag, or one sbatch
/// does not know) continues it. "" for a word that is no cluster ("--chdir=x", "-", a value).
std::string SbatchShortOptions(std::string_view word);

/// Text for a file name pattern of sbatch (--output): a '%' is written "%%", which sbatch turns
/// back into '%' (a lone one would start a replacement symbol such as %A). None for text with a
/// backslash, which sbatch drops from the name, replacing no symbol in it at all.
std::optional<std::string> SbatchPatternText(std::string_view text);

/// A list of frames as ranges for a message: "1001-1010, 1015, 1020-1022".
std::string DescribeFrames(const std::vector<int32_t>& sorted_frames, size_t limit = 40);

}  // namespace lentora::cli
