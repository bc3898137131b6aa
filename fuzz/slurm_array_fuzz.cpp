// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the Slurm array environment that render --chunk slurm reads. The input holds
// up to five values separated by NUL bytes, for SLURM_ARRAY_TASK_ID, _MIN, _COUNT, _STEP and _MAX
// in that order; the variables past the last value are not set. Besides crashes and sanitizer
// reports (signed overflow among them) it traps on a part outside 1 to its count, on a part that
// is not the task's place in the array the values describe, and on a refusal that is not one line.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/lentora/chunk.h"

namespace {

using namespace lentora::cli;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr const char* kNames[] = {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN",
                                  "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_STEP",
                                  "SLURM_ARRAY_TASK_MAX"};

/// A value as Slurm writes one: decimal digits of at most 18 of them (so that the check's own
/// arithmetic cannot overflow); none for any other text.
std::optional<int64_t> Plain(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> values;
    for (size_t start = 0; values.size() < 5;) {
        const size_t end = input.find('\0', start);
        values.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const Parsed<ChunkSpec> spec =
        ChunkFromSlurm([&](const char* name) -> std::optional<std::string> {
            for (size_t i = 0; i < values.size(); ++i) {
                if (std::string_view(name) == kNames[i]) return values[i];
            }
            return std::nullopt;
        });
    if (!spec.ok()) {
        Check(!spec.error.empty());
        for (const char c : spec.error) {
            const auto byte = static_cast<unsigned char>(c);
            Check(byte >= 0x20 && byte != 0x7f);
        }
        return 0;
    }
    Check(!spec.value.from_slurm);
    Check(spec.value.count >= 1 && spec.value.count <= kMaxChunks);
    Check(spec.value.index >= 1 && spec.value.index <= spec.value.count);
    // Where the values are plain numbers, the part is the task's place among the array's tasks.
    std::optional<int64_t> id, min, step = int64_t{1};
    if (values.size() >= 2) {
        id = Plain(values[0]);
        min = Plain(values[1]);
    }
    if (values.size() >= 4) step = Plain(values[3]);
    if (id && min && step && *step > 0) {
        Check(*id >= *min && (*id - *min) % *step == 0);
        Check(spec.value.index == (*id - *min) / *step + 1);
    }
    // The part of the widest range of frames is a stretch of it.
    const std::optional<FrameRange> part = ChunkOf(
        FrameRange{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
        spec.value.index, spec.value.count);
    Check(part && part->first <= part->last);
    return 0;
}
