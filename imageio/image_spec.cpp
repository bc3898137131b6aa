// SPDX-License-Identifier: Apache-2.0
#include "imageio/image_spec.h"

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "imageio/image_file.h"

namespace lentora::cli::io {

size_t Type::BaseSize() const {
    switch (base) {
        case Base::kUint8:
        case Base::kInt8:
            return 1;
        case Base::kUint16:
        case Base::kInt16:
        case Base::kHalf:
            return 2;
        case Base::kUint32:
        case Base::kInt32:
        case Base::kFloat:
            return 4;
        case Base::kUint64:
        case Base::kInt64:
        case Base::kDouble:
            return 8;
        case Base::kString:
        case Base::kPtr:
            return sizeof(void*);
        case Base::kUnknown:
        case Base::kNone:
            break;
    }
    return 0;
}

size_t Type::Size() const {
    return BaseSize() * aggregate * static_cast<size_t>(std::max<int32_t>(arraylen, 1));
}

const char* Type::BaseName() const {
    switch (base) {
        case Base::kUint8:
            return "uint8";
        case Base::kInt8:
            return "int8";
        case Base::kUint16:
            return "uint16";
        case Base::kInt16:
            return "int16";
        case Base::kUint32:
            return "uint";
        case Base::kInt32:
            return "int";
        case Base::kUint64:
            return "uint64";
        case Base::kInt64:
            return "int64";
        case Base::kHalf:
            return "half";
        case Base::kFloat:
            return "float";
        case Base::kDouble:
            return "double";
        case Base::kString:
            return "string";
        case Base::kPtr:
            return "pointer";
        case Base::kNone:
            return "none";
        case Base::kUnknown:
            break;
    }
    return "unknown";
}

ImageSpec::ImageSpec(int32_t w, int32_t h, int32_t channels, Type type)
    : width(w), height(h), full_width(w), full_height(h), nchannels(channels), format(type) {
    for (int32_t c = 0; c < channels; ++c) {
        static const char* const kRgba[] = {"R", "G", "B", "A"};
        if (channels == 1) {
            channelnames.emplace_back("Y");
        } else if (channels == 2) {
            channelnames.emplace_back(c == 0 ? "Y" : "A");
        } else if (c < 4) {
            channelnames.emplace_back(kRgba[c]);
        } else {
            channelnames.push_back("channel" + std::to_string(c));
        }
    }
    if (channels == 2 || channels >= 4) alpha_channel = channels == 2 ? 1 : 3;
}

Type ImageSpec::channelformat(int32_t c) const {
    if (c >= 0 && static_cast<size_t>(c) < channelformats.size()) {
        return channelformats[static_cast<size_t>(c)];
    }
    return format;
}

std::string ImageSpec::channel_name(int32_t c) const {
    if (c >= 0 && static_cast<size_t>(c) < channelnames.size()) {
        return channelnames[static_cast<size_t>(c)];
    }
    return {};
}

size_t ImageSpec::pixel_bytes(bool native) const {
    if (!native || channelformats.empty()) {
        return format.Size() * static_cast<size_t>(std::max(nchannels, 0));
    }
    size_t bytes = 0;
    for (int32_t c = 0; c < nchannels; ++c) bytes += channelformat(c).Size();
    return bytes;
}

const Attribute* ImageSpec::find(std::string_view name) const {
    for (const Attribute& a : attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

namespace {

/// The first base value of a numeric entry as a double; false for strings and empty entries.
bool FirstNumber(const Attribute& a, double& value) {
    if (a.data.size() < a.type.BaseSize() || a.type.BaseSize() == 0) return false;
    const uint8_t* p = a.data.data();
    auto get = [p]<typename T>(T) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    };
    switch (a.type.base) {
        case Base::kUint8:
            value = get(uint8_t{});
            return true;
        case Base::kInt8:
            value = get(int8_t{});
            return true;
        case Base::kUint16:
            value = get(uint16_t{});
            return true;
        case Base::kInt16:
            value = get(int16_t{});
            return true;
        case Base::kUint32:
            value = get(uint32_t{});
            return true;
        case Base::kInt32:
            value = get(int32_t{});
            return true;
        case Base::kUint64:
            value = get(uint64_t{});
            return true;
        case Base::kInt64:
            value = get(int64_t{});
            return true;
        case Base::kHalf: {
            uint16_t bits;
            std::memcpy(&bits, p, sizeof bits);
            Imath::half h;
            h.setBits(bits);
            value = static_cast<float>(h);
            return true;
        }
        case Base::kFloat:
            value = get(float{});
            return true;
        case Base::kDouble:
            value = get(double{});
            return true;
        default:
            return false;
    }
}

}  // namespace

int64_t ImageSpec::get_int(std::string_view name, int64_t fallback) const {
    const Attribute* a = find(name);
    double value = 0.0;
    if (a == nullptr || a->type.IsFloat() || !FirstNumber(*a, value)) return fallback;
    return static_cast<int64_t>(value);
}

double ImageSpec::get_float(std::string_view name, double fallback) const {
    const Attribute* a = find(name);
    double value = 0.0;
    if (a == nullptr || !FirstNumber(*a, value)) return fallback;
    return value;
}

std::string ImageSpec::get_string(std::string_view name, std::string_view fallback) const {
    const Attribute* a = find(name);
    if (a == nullptr || a->type.base != Base::kString || a->strings.empty()) {
        return std::string(fallback);
    }
    return a->strings.front();
}

std::vector<uint8_t> ImageSpec::get_bytes(std::string_view name) const {
    const Attribute* a = find(name);
    if (a == nullptr || (a->type.base != Base::kUint8 && a->type.base != Base::kInt8)) return {};
    return a->data;
}

void ImageSpec::set(Attribute attribute) {
    for (Attribute& a : attributes) {
        if (a.name == attribute.name) {
            a = std::move(attribute);
            return;
        }
    }
    attributes.push_back(std::move(attribute));
}

void ImageSpec::set(std::string_view name, int32_t value) {
    Attribute a{std::string(name), kInt, 1, std::vector<uint8_t>(sizeof value), {}};
    std::memcpy(a.data.data(), &value, sizeof value);
    set(std::move(a));
}

void ImageSpec::set(std::string_view name, float value) {
    Attribute a{std::string(name), kFloat, 1, std::vector<uint8_t>(sizeof value), {}};
    std::memcpy(a.data.data(), &value, sizeof value);
    set(std::move(a));
}

void ImageSpec::set(std::string_view name, std::string_view value) {
    set(Attribute{std::string(name), kString, 1, {}, {std::string(value)}});
}

void ImageSpec::set_bytes(std::string_view name, const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    set(Attribute{std::string(name),
                  Type(Base::kUint8, 1, 0, static_cast<int32_t>(size)),
                  1,
                  std::vector<uint8_t>(p, p + size),
                  {}});
}

void ImageSpec::erase(std::string_view name) {
    std::erase_if(attributes, [name](const Attribute& a) { return a.name == name; });
}

bool ImageInput::read_image(int32_t chbegin, int32_t chend, Type type, void* data,
                            ptrdiff_t xstride, ptrdiff_t ystride, bool (*stop)()) {
    const int32_t height = spec().height;
    const int32_t band = std::max<int32_t>(band_rows(), 1);
    auto* out = static_cast<uint8_t*>(data);
    for (int32_t y0 = 0; y0 < height; y0 += band) {
        if (stop != nullptr && stop()) return false;
        const int32_t y1 = std::min(height, y0 + band);
        if (!read_rows(y0, y1, chbegin, chend, type, out + static_cast<ptrdiff_t>(y0) * ystride,
                       xstride, ystride)) {
            return false;
        }
    }
    return stop == nullptr || !stop();
}

bool IsRowType(Type type) { return type == kUint8 || type == kUint16 || type == kFloat; }

bool IsRowRequestInside(const ImageSpec& spec, int32_t row_begin, int32_t row_end, int32_t chbegin,
                        int32_t chend, Type type) {
    return row_begin >= 0 && row_end <= spec.height && row_begin <= row_end && chbegin >= 0 &&
           chend <= spec.nchannels && chbegin < chend && IsRowType(type);
}

namespace {

template <typename T>
constexpr bool kIsInteger = std::numeric_limits<T>::is_integer;

/// One sample, as OpenImageIO's scaled conversion does it.
template <typename S, typename D>
inline D ConvertOne(S s) {
    if constexpr (std::is_same_v<S, D>) {
        return s;
    } else if constexpr (!kIsInteger<D>) {
        if constexpr (kIsInteger<S>) {
            constexpr float kScale = 1.0f / static_cast<float>(std::numeric_limits<S>::max());
            return static_cast<D>(static_cast<float>(s) * kScale);
        } else {
            return static_cast<D>(s);
        }
    } else {
        constexpr float kMin = static_cast<float>(std::numeric_limits<D>::min());
        constexpr float kMax = static_cast<float>(std::numeric_limits<D>::max());
        float scale = kMax;
        if constexpr (kIsInteger<S>)
            scale = kMax / static_cast<float>(std::numeric_limits<S>::max());
        float v = static_cast<float>(s) * scale;
        if (std::isnan(v)) return D{0};
        if constexpr (std::numeric_limits<S>::is_signed) {
            v += v < 0.0f ? -0.5f : 0.5f;
        } else {
            v += 0.5f;
        }
        // Compared in double: kMax of a 32-bit type rounds up in float.
        if (static_cast<double>(v) <= static_cast<double>(kMin))
            return std::numeric_limits<D>::min();
        if (static_cast<double>(v) >= static_cast<double>(kMax))
            return std::numeric_limits<D>::max();
        return static_cast<D>(v);
    }
}

template <typename S, typename D>
void ConvertLoop(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
                 size_t count) {
    for (size_t i = 0; i < count; ++i) {
        S s;
        std::memcpy(&s, src, sizeof s);
        const D d = ConvertOne<S, D>(s);
        std::memcpy(dst, &d, sizeof d);
        src += src_stride;
        dst += dst_stride;
    }
}

/// Half samples widen to float first; float converts to half last.
template <typename D>
void FromHalf(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
              size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint16_t bits;
        std::memcpy(&bits, src, sizeof bits);
        Imath::half h;
        h.setBits(bits);
        const D d = ConvertOne<float, D>(static_cast<float>(h));
        std::memcpy(dst, &d, sizeof d);
        src += src_stride;
        dst += dst_stride;
    }
}

template <typename S>
void ToHalf(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
            size_t count) {
    for (size_t i = 0; i < count; ++i) {
        S s;
        std::memcpy(&s, src, sizeof s);
        const Imath::half h(ConvertOne<S, float>(s));
        const uint16_t bits = h.bits();
        std::memcpy(dst, &bits, sizeof bits);
        src += src_stride;
        dst += dst_stride;
    }
}

template <typename S>
bool ToAny(Base to, const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, size_t n) {
    switch (to) {
        case Base::kUint8:
            ConvertLoop<S, uint8_t>(src, ss, dst, ds, n);
            return true;
        case Base::kInt8:
            ConvertLoop<S, int8_t>(src, ss, dst, ds, n);
            return true;
        case Base::kUint16:
            ConvertLoop<S, uint16_t>(src, ss, dst, ds, n);
            return true;
        case Base::kInt16:
            ConvertLoop<S, int16_t>(src, ss, dst, ds, n);
            return true;
        case Base::kUint32:
            ConvertLoop<S, uint32_t>(src, ss, dst, ds, n);
            return true;
        case Base::kInt32:
            ConvertLoop<S, int32_t>(src, ss, dst, ds, n);
            return true;
        case Base::kHalf:
            ToHalf<S>(src, ss, dst, ds, n);
            return true;
        case Base::kFloat:
            ConvertLoop<S, float>(src, ss, dst, ds, n);
            return true;
        case Base::kDouble:
            ConvertLoop<S, double>(src, ss, dst, ds, n);
            return true;
        default:
            return false;
    }
}

template <typename D>
void HalfTo(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, size_t n) {
    FromHalf<D>(src, ss, dst, ds, n);
}

}  // namespace

void ConvertSamples(Type from, const void* src, ptrdiff_t src_stride, Type to, void* dst,
                    ptrdiff_t dst_stride, size_t count) {
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    if (from.base == to.base && src_stride == dst_stride &&
        src_stride == static_cast<ptrdiff_t>(from.BaseSize())) {
        std::memcpy(d, s, count * from.BaseSize());
        return;
    }
    switch (from.base) {
        case Base::kUint8:
            ToAny<uint8_t>(to.base, s, src_stride, d, dst_stride, count);
            return;
        case Base::kInt8:
            ToAny<int8_t>(to.base, s, src_stride, d, dst_stride, count);
            return;
        case Base::kUint16:
            ToAny<uint16_t>(to.base, s, src_stride, d, dst_stride, count);
            return;
        case Base::kInt16:
            ToAny<int16_t>(to.base, s, src_stride, d, dst_stride, count);
            return;
        case Base::kUint32:
            ToAny<uint32_t>(to.base, s, src_stride, d, dst_stride, count);
            return;
        case Base::kInt32:
            ToAny<int32_t>(to.base, s, src_stride, d, dst_stride, count);
            return;
        case Base::kFloat:
            ToAny<float>(to.base, s, src_stride, d, dst_stride, count);
            return;
        case Base::kDouble:
            ToAny<double>(to.base, s, src_stride, d, dst_stride, count);
            return;
        case Base::kHalf:
            switch (to.base) {
                case Base::kUint8:
                    HalfTo<uint8_t>(s, src_stride, d, dst_stride, count);
                    return;
                case Base::kUint16:
                    HalfTo<uint16_t>(s, src_stride, d, dst_stride, count);
                    return;
                case Base::kFloat:
                    HalfTo<float>(s, src_stride, d, dst_stride, count);
                    return;
                case Base::kDouble:
                    HalfTo<double>(s, src_stride, d, dst_stride, count);
                    return;
                case Base::kHalf:
                    ConvertLoop<uint16_t, uint16_t>(s, src_stride, d, dst_stride, count);
                    return;
                default:
                    return;
            }
        default:
            return;
    }
}

namespace {
int32_t g_codec_threads = 0;
}  // namespace

void SetCodecThreads(int32_t threads) { g_codec_threads = std::max(threads, 0); }
int32_t CodecThreads() { return g_codec_threads; }

}  // namespace lentora::cli::io
