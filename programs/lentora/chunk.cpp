// SPDX-License-Identifier: Apache-2.0
// Frame chunks for farm tasks and quoting for job scripts.
#include "programs/lentora/chunk.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace lentora::cli {
namespace {

/// A whole number from exactly the characters of text.
std::optional<int64_t> WholeNumber(std::string_view text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

Parsed<ChunkSpec> ParseChunk(std::string_view text) {
    if (text == "slurm") return {ChunkSpec{true, 1, 1}, {}};
    const size_t slash = text.find('/');
    const std::string usage = " (I/N: part I of N, 1 <= I <= N; or slurm)";
    if (slash == std::string_view::npos) {
        return Fail<ChunkSpec>(Quote(text) + " is not I/N" + usage);
    }
    const std::optional<int64_t> index = WholeNumber(text.substr(0, slash));
    const std::optional<int64_t> count = WholeNumber(text.substr(slash + 1));
    if (!index || !count) return Fail<ChunkSpec>("I and N must be whole numbers" + usage);
    if (*count < 1 || *count > kMaxChunks) {
        return Fail<ChunkSpec>("N must be 1 to " + std::to_string(kMaxChunks));
    }
    if (*index < 1 || *index > *count) {
        return Fail<ChunkSpec>("I must be 1 to N (" + std::to_string(*count) + ")");
    }
    return {ChunkSpec{false, *index, *count}, {}};
}

std::optional<FrameRange> ChunkOf(const FrameRange& range, int64_t index, int64_t count) {
    if (count < 1 || index < 1 || index > count || range.last < range.first) return std::nullopt;
    // 64-bit throughout: a range may span the whole of int32.
    const int64_t frames = int64_t{range.last} - range.first + 1;
    const int64_t base = frames / count;
    const int64_t larger = frames % count;  // the first `larger` parts get one frame more
    const int64_t i = index - 1;
    const int64_t size = base + (i < larger ? 1 : 0);
    if (size == 0) return std::nullopt;
    const int64_t first = range.first + i * base + std::min(i, larger);
    return FrameRange{static_cast<int32_t>(first), static_cast<int32_t>(first + size - 1)};
}

Parsed<ChunkSpec> ChunkFromSlurm(const EnvironmentLookup& lookup) {
    // Every value is held to Slurm's own range before any arithmetic, so that no value a job's
    // environment holds can overflow it: the differences and quotients below stay within 2^33.
    auto read = [&](const char* name, int64_t lo, int64_t hi, int64_t& out) -> std::string {
        const std::optional<std::string> text = lookup(name);
        if (!text) return std::string(name) + " is not set";
        const std::string range =
            " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
        const std::string_view digits =
            std::string_view(*text).substr(!text->empty() && (*text)[0] == '-' ? 1 : 0);
        const bool integer =
            !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        const std::optional<int64_t> value = WholeNumber(*text);
        if (!value) {
            // Digits beyond int64_t are a whole number too, and out of any range.
            return std::string(name) +
                   (integer ? " " + Quote(*text) + range : " is not a whole number");
        }
        if (*value < lo || *value > hi) {
            return std::string(name) + " " + std::to_string(*value) + range;
        }
        out = *value;
        return {};
    };
    int64_t id = 0, min = 0, count = 0, step = 1, max = kMaxSlurmTaskId;
    std::string error = read("SLURM_ARRAY_TASK_ID", 0, kMaxSlurmTaskId, id);
    if (error.empty()) error = read("SLURM_ARRAY_TASK_MIN", 0, kMaxSlurmTaskId, min);
    if (error.empty()) error = read("SLURM_ARRAY_TASK_COUNT", 1, kMaxChunks, count);
    if (error.empty() && lookup("SLURM_ARRAY_TASK_STEP")) {
        error = read("SLURM_ARRAY_TASK_STEP", 1, kMaxSlurmTaskId, step);
    }
    if (error.empty() && lookup("SLURM_ARRAY_TASK_MAX")) {
        error = read("SLURM_ARRAY_TASK_MAX", 0, kMaxSlurmTaskId, max);
    }
    if (!error.empty()) {
        return Fail<ChunkSpec>(error + (error.ends_with("is not set")
                                            ? "; --chunk slurm runs inside a Slurm array job "
                                              "(sbatch --array, or lentora submit)"
                                            : ""));
    }
    const int64_t offset = id - min;
    const int64_t index = offset / step + 1;
    if (offset < 0 || offset % step != 0 || index > count || id > max) {
        return Fail<ChunkSpec>("array task " + std::to_string(id) + " is not one of " +
                               std::to_string(count) + " evenly spaced tasks from " +
                               std::to_string(min) +
                               (id > max ? " to " + std::to_string(max) : std::string()) +
                               "; --chunk slurm needs an array like --array=1-N");
    }
    return {ChunkSpec{false, index, count}, {}};
}

std::optional<std::string> SbatchQuote(std::string_view word) {
    std::string quoted = "'";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string SbatchShortOptions(std::string_view word) {
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return {};
    // sbatch's short options that take a value (its --help: "-A, --account=name" and so on).
    // -k takes an optional one; as a flag it leaves more of the word to look at, never less.
    constexpr std::string_view kTakeValues = "aAbBcCdDeFGiJLmMnNopqStwx";
    std::string letters;
    for (const char c : word.substr(1)) {
        letters += c;
        if (kTakeValues.find(c) != std::string_view::npos) break;
    }
    return letters;
}

std::optional<std::string> SbatchPatternText(std::string_view text) {
    if (text.find('\\') != std::string_view::npos) return std::nullopt;
    std::string escaped;
    for (const char c : text) {
        if (c == '%') escaped += '%';
        escaped += c;
    }
    return escaped;
}

std::string DescribeFrames(const std::vector<int32_t>& sorted_frames, size_t limit) {
    std::string text;
    size_t ranges = 0;
    for (size_t i = 0; i < sorted_frames.size();) {
        size_t j = i;
        while (j + 1 < sorted_frames.size() &&
               int64_t{sorted_frames[j + 1]} == int64_t{sorted_frames[j]} + 1) {
            ++j;
        }
        if (ranges == limit) {
            text += ", ...";
            break;
        }
        if (!text.empty()) text += ", ";
        text += std::to_string(sorted_frames[i]);
        if (j > i) text += "-" + std::to_string(sorted_frames[j]);
        ++ranges;
        i = j + 1;
    }
    return text;
}

}  // namespace lentora::cli
