// SPDX-License-Identifier: Apache-2.0
// What the program knows of an image file without any image library: the types of its samples
// and of its metadata values, its windows and channels, and its metadata as named, typed values.
// Readers fill it in, writers are given it; the names of metadata entries are OpenImageIO's
// (PixelAspectRatio, ICCProfile, compression, oiio:UnassociatedAlpha, tiff:..., openexr:...),
// so that a file's metadata means the same whichever reader read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lentora::cli::io {

/// The base type of a sample or a metadata value. The numbering is OpenImageIO's, so that its
/// bridge converts by value.
enum class Base : uint8_t {
    kUnknown = 0,
    kNone = 1,
    kUint8 = 2,
    kInt8 = 3,
    kUint16 = 4,
    kInt16 = 5,
    kUint32 = 6,
    kInt32 = 7,
    kUint64 = 8,
    kInt64 = 9,
    kHalf = 10,
    kFloat = 11,
    kDouble = 12,
    kString = 13,
    kPtr = 14,
};

/// A value's type: its base, how many of the base make one element (1, 2, 3, 4, 9 or 16), what
/// they mean (OpenImageIO's vector semantics: 0 none, 1 colour, 2 point, 3 vector, 4 normal, 5
/// timecode, 6 keycode, 7 rational, 8 box) and how many elements make the value (0: not an array).
struct Type {
    Base base = Base::kUnknown;
    uint8_t aggregate = 1;
    uint8_t semantics = 0;
    int32_t arraylen = 0;

    constexpr Type() = default;
    constexpr explicit Type(Base b, uint8_t agg = 1, uint8_t sem = 0, int32_t len = 0)
        : base(b), aggregate(agg), semantics(sem), arraylen(len) {}

    /// Bytes of one base value (0 for kUnknown and kNone; a pointer's size for strings).
    size_t BaseSize() const;
    /// Bytes of the whole value: BaseSize() × aggregate × arraylen (at least one element).
    size_t Size() const;
    /// The base's name as OpenImageIO spells it ("uint8", "half", "float", ...).
    const char* BaseName() const;
    bool IsFloat() const {
        return base == Base::kHalf || base == Base::kFloat || base == Base::kDouble;
    }

    friend bool operator==(const Type&, const Type&) = default;
};

inline constexpr Type kUint8{Base::kUint8};
inline constexpr Type kUint16{Base::kUint16};
inline constexpr Type kUint32{Base::kUint32};
inline constexpr Type kHalf{Base::kHalf};
inline constexpr Type kFloat{Base::kFloat};
inline constexpr Type kDouble{Base::kDouble};
inline constexpr Type kInt{Base::kInt32};
inline constexpr Type kString{Base::kString};

/// One metadata entry: count values of type. Strings are kept in strings (count × elements of
/// them), every other type as its bytes in data (count × type.Size() of them, native order).
struct Attribute {
    std::string name;
    Type type;
    int32_t count = 1;
    std::vector<uint8_t> data;
    std::vector<std::string> strings;
};

/// One image (a part or subimage of a file).
struct ImageSpec {
    /// The data window: the pixels stored, from (x, y).
    int32_t x = 0, y = 0, width = 0, height = 0;
    /// The display window: the frame the pixels belong to. Formats without one give the data
    /// window here.
    int32_t full_x = 0, full_y = 0, full_width = 0, full_height = 0;
    /// The size of the file's tiles; 0: stored in rows (scanlines or strips).
    int32_t tile_width = 0, tile_height = 0;
    int32_t nchannels = 0;
    /// The pixel type: every channel's, or the first's when channelformats is not empty.
    Type format = kUint8;
    /// One type per channel when they differ; empty: every channel is of format.
    std::vector<Type> channelformats;
    std::vector<std::string> channelnames;
    /// The alpha channel's index, or -1.
    int32_t alpha_channel = -1;
    /// A deep image (several samples a pixel), which the program does not read.
    bool deep = false;
    std::vector<Attribute> attributes;

    ImageSpec() = default;
    /// width × height pixels of channels channels of type, both windows at (0, 0), the channels
    /// named R, G, B, A (then channel4, ...) or Y for one and Y, A for two.
    ImageSpec(int32_t w, int32_t h, int32_t channels, Type type);

    Type channelformat(int32_t c) const;
    std::string channel_name(int32_t c) const;
    /// Bytes of one pixel: in the channels' own types (native), or all in format.
    size_t pixel_bytes(bool native) const;

    const Attribute* find(std::string_view name) const;
    /// The first value of an integer entry (any integer base), or fallback.
    int64_t get_int(std::string_view name, int64_t fallback = 0) const;
    /// The first value of a numeric entry (any integer or float base), or fallback.
    double get_float(std::string_view name, double fallback = 0.0) const;
    /// The first string of a string entry, or fallback.
    std::string get_string(std::string_view name, std::string_view fallback = {}) const;
    /// The bytes of a uint8 array entry (an ICC profile), or empty.
    std::vector<uint8_t> get_bytes(std::string_view name) const;

    /// Sets an entry, replacing one of the same name.
    void set(std::string_view name, int32_t value);
    void set(std::string_view name, float value);
    void set(std::string_view name, std::string_view value);
    void set(std::string_view name, const char* value) { set(name, std::string_view(value)); }
    /// A uint8 array (an ICC profile, an Exif block).
    void set_bytes(std::string_view name, const void* bytes, size_t size);
    void set(Attribute attribute);
    void erase(std::string_view name);
};

/// Converts count samples of from at src (one every src_stride bytes) to samples of to at dst
/// (one every dst_stride bytes), as OpenImageIO converts pixels: integers to floating point by
/// their range (v × (1 / 255) in float), floating point to integers clamped to the range and
/// rounded to nearest (v × 255 + 0.5, truncated; NaN gives 0), between integers through the
/// ratio of their ranges the same way, half to float exactly. from is a pixel type (kUint8,
/// kInt8, kUint16, kInt16, kUint32, kInt32, kHalf, kFloat or kDouble); to is kUint8, kUint16,
/// kHalf or kFloat, which is where OpenImageIO's values are matched (the tests check every such
/// pair; signed samples only to half and float).
void ConvertSamples(Type from, const void* src, ptrdiff_t src_stride, Type to, void* dst,
                    ptrdiff_t dst_stride, size_t count);

}  // namespace lentora::cli::io
