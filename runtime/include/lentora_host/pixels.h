// SPDX-License-Identifier: Apache-2.0
// The host runtime's pixel toolkit: depths and their sizes, pixel addressing in a layer, the one
// rule for turning channels into normalized floats and back, premultiplication, rectangles, the
// loop over the rows of an image, and the memory budget that decides whether an image fits.
// The runtime's images, layer operations and renders use it, and so does the lentora program.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>

#include "host/host_api.h"

namespace lentora::host {

/// Bits per channel of an image.
enum class PixelDepth : int32_t { k8 = ZR_DEPTH_8, k16 = ZR_DEPTH_16, kFloat = ZR_DEPTH_FLOAT };

/// Bytes of one pixel (four channels) at depth; a depth code that is neither 8 nor 16 counts as
/// float.
constexpr int32_t PixelBytes(PixelDepth depth) {
    return depth == PixelDepth::k8 ? 4 : depth == PixelDepth::k16 ? 8 : 16;
}

/// Text of a depth: "8", "16" or "float".
const char* DepthName(PixelDepth depth);

/// The depth code of a pixel type.
template <typename Pixel>
constexpr int32_t DepthOf() {
    using P = std::remove_const_t<Pixel>;
    static_assert(std::is_same_v<P, ZR_Pixel8> || std::is_same_v<P, ZR_Pixel16> ||
                  std::is_same_v<P, ZR_PixelFloat>);
    return std::is_same_v<P, ZR_Pixel8>    ? ZR_DEPTH_8
           : std::is_same_v<P, ZR_Pixel16> ? ZR_DEPTH_16
                                           : ZR_DEPTH_FLOAT;
}

/// The first byte of a layer's pixel at (column, row), which must lie inside the layer.
inline uint8_t* PixelAddress(const ZR_LayerDef& layer, int32_t column, int32_t row) {
    return static_cast<uint8_t*>(layer.pixels) + row * layer.row_bytes +
           static_cast<int64_t>(column) * PixelBytes(static_cast<PixelDepth>(layer.depth));
}

/// A layer's pixel at (column, row), which must lie inside the layer; Pixel matches its depth.
template <typename Pixel>
inline Pixel* PixelAt(const ZR_LayerDef& layer, int32_t column, int32_t row) {
    return reinterpret_cast<Pixel*>(static_cast<uint8_t*>(layer.pixels) + row * layer.row_bytes) +
           column;
}

/// The widest and tallest image a host of the runtime renders: the host hands the effect positions
/// in the layer (its centre among them) as 16.16 fixed-point numbers, which end below 32768, and
/// the centre of a wider image lies beyond.
inline constexpr int32_t kMaxImageExtent = 65535;
inline constexpr const char* kImageExtentReason =
    "images may be at most 65535 pixels wide and tall, since the host passes positions in them "
    "as 16.16 fixed-point numbers";

/// Opaque alpha of a channel type: its largest value, 1 for float.
template <typename T>
constexpr T OpaqueChannel() {
    if constexpr (std::is_floating_point_v<T>) {
        return T(1);
    } else {
        return std::numeric_limits<T>::max();
    }
}

/// An integer channel from a normalized value: rounded to nearest (halves up), clamped to
/// 0..max; NaN becomes 0.
template <typename T>
inline T QuantizeChannel(float normalized, float max) {
    const float scaled = normalized * max;
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= max) return static_cast<T>(max);
    return static_cast<T>(scaled + 0.5f);
}

/// A pixel at depth as normalized A, R, G, B (each channel divided by the depth's maximum).
inline std::array<float, 4> LoadNormalized(const void* pixel, PixelDepth depth) {
    switch (depth) {
        case PixelDepth::k8: {
            const auto& p = *static_cast<const ZR_Pixel8*>(pixel);
            return {p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f};
        }
        case PixelDepth::k16: {
            const auto& p = *static_cast<const ZR_Pixel16*>(pixel);
            return {p.alpha / 65535.0f, p.red / 65535.0f, p.green / 65535.0f, p.blue / 65535.0f};
        }
        case PixelDepth::kFloat:
            break;
    }
    const auto& p = *static_cast<const ZR_PixelFloat*>(pixel);
    return {p.alpha, p.red, p.green, p.blue};
}

/// Writes normalized A, R, G, B as a pixel at depth; integer depths as QuantizeChannel does.
inline void StoreNormalized(void* pixel, PixelDepth depth, const std::array<float, 4>& argb) {
    switch (depth) {
        case PixelDepth::k8:
            *static_cast<ZR_Pixel8*>(pixel) = {QuantizeChannel<uint8_t>(argb[0], 255.0f),
                                               QuantizeChannel<uint8_t>(argb[1], 255.0f),
                                               QuantizeChannel<uint8_t>(argb[2], 255.0f),
                                               QuantizeChannel<uint8_t>(argb[3], 255.0f)};
            return;
        case PixelDepth::k16:
            *static_cast<ZR_Pixel16*>(pixel) = {QuantizeChannel<uint16_t>(argb[0], 65535.0f),
                                                QuantizeChannel<uint16_t>(argb[1], 65535.0f),
                                                QuantizeChannel<uint16_t>(argb[2], 65535.0f),
                                                QuantizeChannel<uint16_t>(argb[3], 65535.0f)};
            return;
        case PixelDepth::kFloat:
            break;
    }
    *static_cast<ZR_PixelFloat*>(pixel) = {argb[0], argb[1], argb[2], argb[3]};
}

/// Straight colour A, R, G, B made premultiplied: colour times alpha.
inline std::array<float, 4> Premultiplied(const std::array<float, 4>& argb) {
    return {argb[0], argb[1] * argb[0], argb[2] * argb[0], argb[3] * argb[0]};
}

/// Premultiplied A, R, G, B made straight: colour divided by alpha; a transparent pixel gets
/// colour 0.
inline std::array<float, 4> Unpremultiplied(const std::array<float, 4>& argb) {
    if (argb[0] > 0.0f) {
        return {argb[0], argb[1] / argb[0], argb[2] / argb[0], argb[3] / argb[0]};
    }
    return {argb[0], 0.0f, 0.0f, 0.0f};
}

/// A rectangle in pixels: left and top inclusive, right and bottom exclusive.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool Empty() const { return right <= left || bottom <= top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

/// The intersection of two rectangles (empty when they do not overlap).
Rect Intersect(const Rect& a, const Rect& b);

/// The overlap of two interface rectangles; left >= right or top >= bottom when there is none.
ZR_Rect Clip(const ZR_Rect& a, const ZR_Rect& b);

/// Runs body(y) for every row y in [0, rows), a few rows per task, on the runtime's one parallel
/// loop (plain threads under the thread sanitizer). Each body must touch only its own rows. An
/// exception from a body stops the loop and is rethrown here.
void ForEachRow(int32_t rows, const std::function<void(int32_t)>& body);

/// Where the kernel describes a process's control groups: the list of the groups it belongs to
/// and the mount points of the unified hierarchy (cgroup v2) and of the v1 memory controller.
/// Tests point them at folders of their own.
struct CgroupFiles {
    std::string membership = "/proc/self/cgroup";
    std::string unified_root = "/sys/fs/cgroup";
    std::string memory_root = "/sys/fs/cgroup/memory";
};

/// Bytes the process's memory control groups let it take beyond what they hold now: the least,
/// over its group and every ancestor up to the root, of the limit (v2 memory.max, v1
/// memory.limit_in_bytes) less the usage (memory.current, memory.usage_in_bytes), where the
/// usage leaves out the group's page cache (memory.stat's active and inactive file pages), which
/// the kernel drops before it kills a process of the group. "max", a missing file or a missing
/// group is no limit; no limit at all gives the largest uint64_t.
uint64_t CgroupMemoryHeadroom(const CgroupFiles& files = {});

/// Bytes of memory a new image may take: what the system has available without swapping others
/// out (MemAvailable), plus free swap, or the physical memory where /proc/meminfo cannot be read;
/// no more than the headroom of the process's memory control groups (Slurm's --mem, a
/// container's or systemd unit's limit; CgroupMemoryHeadroom) and the address-space limit
/// (ulimit -v). An image beyond it would end with the process killed by the kernel rather than
/// with a message.
uint64_t MemoryBudget();

/// Throws HostError with code kErrOutOfMemory when bytes exceed MemoryBudget(): "WHAT of W x H
/// pixels (DEPTH) needs N MiB; only M MiB of memory are available". This is the one check and
/// the one message for "does not fit", for images and render outputs alike.
void CheckFitsInMemory(const char* what, int32_t width, int32_t height, PixelDepth depth,
                       uint64_t bytes);

}  // namespace lentora::host
