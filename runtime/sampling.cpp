// SPDX-License-Identifier: Apache-2.0
// Sampling operations: nearest, point (bilinear, or the separable cubic, lanczos3 or Mitchell
// filter the sampling source names) and box-average area samples of a layer at 16.16 positions
// in the layer's frame, pixel centres at whole numbers, transparent black outside. Bilinear
// samples of integer depths are computed exactly (as integers in float and double vector lanes,
// where every product and sum they form is representable) and rounded to nearest; the other
// filters sum in double and round and clamp to the channel's range; area
// samples cost the same for every footprint, through a summed-area table that each sampling
// source builds once, on its first area sample, whichever thread asks first; the threads that
// wait for it help build it. A float layer's NaN, infinities and huge values stay out of its
// table and are averaged directly by the boxes that cover them.
#include "lentora_host/sampling.h"

#include <oneapi/tbb/collaborative_call_once.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "host_internal.h"
#include "parallel.h"
#include "sampling_plan.h"

namespace lentora::host {

namespace {

constexpr int64_t kOne = 65536;  // 1.0 in 16.16

/// Integer channel type of a pixel, or float.
template <typename Pixel>
using ChannelOf = std::remove_reference_t<decltype(Pixel{}.alpha)>;

/// Frees a table from AllocateTable.
struct TableDeleter {
    void operator()(void* p) const { std::free(p); }
};

/// Room for count entries of T, uninitialised; throws std::bad_alloc. Tables of megabytes are
/// aligned to 2 MiB and asked for in huge pages where the system offers them: a 4K table is
/// written by all threads at once right after allocation, and faulting it in 4 KiB pages costs
/// more than the writing.
template <typename T>
std::unique_ptr<T[], TableDeleter> AllocateTable(size_t count) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = count * sizeof(T);
    void* block = nullptr;
    if (bytes >= kHuge) {
        block = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
#if defined(MADV_HUGEPAGE)
        if (block != nullptr) madvise(block, bytes, MADV_HUGEPAGE);
#endif
    } else {
        block = std::malloc(std::max<size_t>(bytes, 1));
    }
    if (block == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], TableDeleter>(static_cast<T*>(block));
}

/// Entry of a summed-area table. 8-bit: 32-bit integers that wrap; every difference that a box
/// needs is the sum of fewer than 2^32 / 255 pixels of a block of columns, so the wrapped
/// difference is exact (BoxAverage checks). 16-bit: exact 64-bit integers. Float: double.
template <typename Pixel>
using SatValue =
    std::conditional_t<std::is_same_v<Pixel, ZR_PixelFloat>, double,
                       std::conditional_t<std::is_same_v<Pixel, ZR_Pixel8>, uint32_t, uint64_t>>;

template <typename Pixel>
struct Sat {
    int32_t width = 0;  // layer width; the table has width + 1 columns
    int32_t height = 0;
    // (height + 1) rows of (width + 1) x 4 channels
    std::unique_ptr<SatValue<Pixel>[], TableDeleter> values;
    // Float layers: a pixel with a channel that is not finite or beyond the layer's ordinary
    // magnitudes enters the table as zero, and this summed-area count of such pixels, (height +
    // 1) rows of (width + 1), sends the boxes that cover one to the direct average. Null when
    // the layer has none.
    std::unique_ptr<uint32_t[], TableDeleter> outliers;

    const SatValue<Pixel>* Row(int64_t row) const {
        return values.get() + static_cast<size_t>(row) * (static_cast<size_t>(width) + 1) * 4;
    }
    const uint32_t* OutlierRow(int64_t row) const {
        return outliers.get() + static_cast<size_t>(row) * (static_cast<size_t>(width) + 1);
    }
};

}  // namespace

/// The per-layer sampling data behind a layer's host_data.
struct SamplingSource::Tables {
    Filter filter = Filter::kBilinear;  // of the point samples
    tbb::collaborative_once_flag once;
    bool failed = false;
    Sat<ZR_Pixel8> sat8;
    Sat<ZR_Pixel16> sat16;
    Sat<ZR_PixelFloat> sat_float;
};

namespace {

template <typename Pixel>
Sat<Pixel>& SatOf(SamplingSource::Tables& tables) {
    if constexpr (std::is_same_v<Pixel, ZR_Pixel8>) {
        return tables.sat8;
    } else if constexpr (std::is_same_v<Pixel, ZR_Pixel16>) {
        return tables.sat16;
    } else {
        return tables.sat_float;
    }
}

/// The magnitude from which a float channel counts as an outlier of the layer: 2^16 times the
/// binary order of magnitude that 99.9 % of the channels of an even sample of about 2^16 pixels
/// stay below. A double sum of the pixels below it keeps small values to well within float
/// precision; the rare pixels above it are averaged directly where a box covers them.
float OutlierLimit(const ZR_LayerDef& layer) {
    const int64_t pixels = int64_t{layer.width} * layer.height;
    const int64_t step = std::max<int64_t>(1, pixels / 65536);
    uint32_t histogram[256] = {};  // by biased binary exponent of |channel|
    int64_t count = 0;
    for (int64_t i = 0; i < pixels; i += step) {
        const ZR_PixelFloat& p = *detail::PixelAt<const ZR_PixelFloat>(
            layer, static_cast<int32_t>(i % layer.width), static_cast<int32_t>(i / layer.width));
        for (const float v : {p.alpha, p.red, p.green, p.blue}) {
            ++histogram[(std::bit_cast<uint32_t>(v) >> 23) & 0xFF];
            ++count;
        }
    }
    // Non-finite channels (exponent 255) count as large; they are outliers whatever the limit.
    int64_t below = 0;
    int exponent = 0;
    while (exponent < 254 && (below + histogram[exponent]) * 1000 < count * 999) {
        below += histogram[exponent++];
    }
    // Values of that binade stay below 2^(exponent - 126); the limit is 2^16 times that, and
    // never below 2^16 itself, so that images of small values keep the table.
    const int limit_exponent = std::max(exponent - 126, 0) + 16;
    return limit_exponent >= 128 ? std::numeric_limits<float>::max()
                                 : std::ldexp(1.0f, limit_exponent);
}

/// True when every channel of p is finite and below limit in magnitude.
inline bool Ordinary(const ZR_PixelFloat& p, float limit) {
#if defined(__SSE2__)
    // All four channels in one comparison; a NaN compares false like the scalar test.
    const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(&p));
    const __m128 magnitude = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    return _mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(limit))) == 0xF;
#endif
    return std::fabs(p.alpha) < limit && std::fabs(p.red) < limit && std::fabs(p.green) < limit &&
           std::fabs(p.blue) < limit;
}

/// The summed-area count of the outliers of a float layer.
void BuildOutlierTable(const ZR_LayerDef& layer, float limit, Sat<ZR_PixelFloat>& sat) {
    const int32_t w = layer.width;
    const int32_t h = layer.height;
    const size_t stride = static_cast<size_t>(w) + 1;
    sat.outliers = AllocateTable<uint32_t>(stride * (static_cast<size_t>(h) + 1));
    uint32_t* table = sat.outliers.get();
    std::fill(table, table + stride, 0u);
    for (int32_t y = 0; y < h; ++y) {
        const ZR_PixelFloat* row = detail::PixelAt<const ZR_PixelFloat>(layer, 0, y);
        uint32_t* here = table + static_cast<size_t>(y + 1) * stride;
        const uint32_t* above = here - stride;
        uint32_t run = 0;
        here[0] = 0;
        for (int32_t x = 0; x < w; ++x) {
            run += Ordinary(row[x], limit) ? 0u : 1u;
            here[x + 1] = above[x + 1] + run;
        }
    }
}

/// Builds the table in two passes over bands of rows, two bands per thread of the arena: each
/// band sums its own rows (entry (x, y) = sum of the pixels left of x and above y within the
/// band), then, once the bands' last rows have been carried down one after the other, every
/// other row of a band adds the last row of the band above. On one thread there is one band, and
/// every entry is written once.
template <typename Pixel>
void BuildSat(const ZR_LayerDef& layer, Sat<Pixel>& sat) {
    using V = SatValue<Pixel>;
    constexpr bool kFloat = std::is_same_v<Pixel, ZR_PixelFloat>;
    const int32_t w = layer.width;
    const int32_t h = layer.height;
    const size_t stride = (static_cast<size_t>(w) + 1) * 4;
    sat.values = AllocateTable<V>(stride * (static_cast<size_t>(h) + 1));
    sat.width = w;
    sat.height = h;
    V* table = sat.values.get();
    std::fill(table, table + stride, V{});
    const int32_t threads = tbb::this_task_arena::max_concurrency();
    const int32_t wanted = threads <= 1 ? 1 : 2 * threads;
    // At least 16 rows a band, so that a band's work outweighs its carry.
    const int32_t band_rows = std::max((h + wanted - 1) / wanted, std::min(h, 16));
    const int32_t bands = (h + band_rows - 1) / band_rows;
    float limit = 0.0f;
    if constexpr (kFloat) {
        limit = w > 0 && h > 0 ? OutlierLimit(layer) : 0.0f;
    }
    std::atomic<bool> outliers_seen{false};

    detail::ParallelFor(bands, nullptr, [&](int64_t band_index) {
        const auto band = static_cast<int32_t>(band_index);
        const int32_t y0 = band * band_rows;
        const int32_t y1 = std::min(h, y0 + band_rows);
        bool band_outliers = false;
        // The pixel's channels as table values; a float outlier enters as zero.
        auto channels = [&](const Pixel& p, V(&v)[4]) {
            v[0] = static_cast<V>(p.alpha);
            v[1] = static_cast<V>(p.red);
            v[2] = static_cast<V>(p.green);
            v[3] = static_cast<V>(p.blue);
            if constexpr (kFloat) {
                if (!Ordinary(p, limit)) [[unlikely]] {
                    v[0] = v[1] = v[2] = v[3] = V{};
                    band_outliers = true;
                }
            }
        };
        for (int32_t y = y0; y < y1; ++y) {
            const Pixel* row = detail::PixelAt<const Pixel>(layer, 0, y);
            V* here = table + static_cast<size_t>(y + 1) * stride;
            V run[4] = {};
            here[0] = here[1] = here[2] = here[3] = V{};
            if (y == y0) {
                // The first row of a band starts from zero; the carry comes later.
                for (int32_t x = 0; x < w; ++x) {
                    V v[4];
                    channels(row[x], v);
                    V* entry = here + (static_cast<size_t>(x) + 1) * 4;
                    for (int c = 0; c < 4; ++c) entry[c] = run[c] += v[c];
                }
            } else {
                const V* above = here - stride;
                for (int32_t x = 0; x < w; ++x) {
                    V v[4];
                    channels(row[x], v);
                    const size_t at = (static_cast<size_t>(x) + 1) * 4;
                    for (int c = 0; c < 4; ++c) here[at + c] = above[at + c] + (run[c] += v[c]);
                }
            }
        }
        if (band_outliers) outliers_seen.store(true, std::memory_order_relaxed);
    });
    // The last row of each band becomes a full prefix, band after band.
    for (int32_t band = 1; band < bands; ++band) {
        const int32_t last = std::min(h, (band + 1) * band_rows);
        V* here = table + static_cast<size_t>(last) * stride;
        const V* carry = table + static_cast<size_t>(band) * band_rows * stride;
        for (size_t i = 0; i < stride; ++i) here[i] += carry[i];
    }
    detail::ParallelFor(std::max(0, bands - 1), nullptr, [&](int64_t band_index) {
        const auto band = static_cast<int32_t>(band_index) + 1;
        const int32_t first = band * band_rows + 1;
        const int32_t last = std::min(h, (band + 1) * band_rows);
        const V* carry = table + static_cast<size_t>(band) * band_rows * stride;
        for (int32_t y = first; y < last; ++y) {
            V* here = table + static_cast<size_t>(y) * stride;
            for (size_t i = 0; i < stride; ++i) here[i] += carry[i];
        }
    });
    if constexpr (kFloat) {
        if (outliers_seen.load()) BuildOutlierTable(layer, limit, sat);
    }
}

/// The summed-area table of layer at Pixel's depth, built on first use; null when the layer
/// carries no sampling data or the table could not be built for want of memory.
template <typename Pixel>
const Sat<Pixel>* SatFor(const ZR_LayerDef& layer) {
    auto* tables = static_cast<SamplingSource::Tables*>(layer.host_data);
    if (tables == nullptr) {
        return nullptr;
    }
    tbb::collaborative_call_once(tables->once, [&] {
        // A failed allocation becomes the host's out-of-memory error of every area sample on
        // this layer; the exception must not unwind through the effect's kernel.
        try {
            BuildSat(layer, SatOf<Pixel>(*tables));
        } catch (const std::bad_alloc&) {
            SatOf<Pixel>(*tables).values.reset();
            tables->failed = true;
        }
    });
    return tables->failed ? nullptr : &SatOf<Pixel>(*tables);
}

template <typename Pixel>
bool CheckSampleArgs(const SampleRequest* request, const Pixel* out) {
    return request != nullptr && out != nullptr &&
           detail::ValidLayer(request->source_layer, detail::DepthOf<Pixel>());
}

/// Floor division of a 16.16 value by one pixel, and its fraction.
inline void Split(int64_t fixed, int64_t& index, uint32_t& fraction) {
    index = fixed >> 16;  // arithmetic shift: floor for negatives
    fraction = static_cast<uint32_t>(fixed & 0xFFFF);
}

/// Position relative to the layer's pixel (0, 0), 16.16.
inline int64_t Relative(int32_t position, int32_t origin) {
    return int64_t{position} - int64_t{origin} * kOne;
}

template <typename Pixel>
inline Pixel Fetch(const ZR_LayerDef& layer, int64_t column, int64_t row) {
    if (column < 0 || row < 0 || column >= layer.width || row >= layer.height) {
        return Pixel{};
    }
    return *detail::PixelAt<const Pixel>(layer, static_cast<int32_t>(column),
                                         static_cast<int32_t>(row));
}

template <typename Pixel>
void SetChannel(Pixel* out, int channel, ChannelOf<Pixel> value) {
    switch (channel) {
        case 0:
            out->alpha = value;
            break;
        case 1:
            out->red = value;
            break;
        case 2:
            out->green = value;
            break;
        default:
            out->blue = value;
            break;
    }
}

template <typename Pixel>
ZR_Err NearestSample(void*, int32_t x, int32_t y, const SampleRequest* request, Pixel* out) {
    if (!CheckSampleArgs(request, out)) {
        return kErrBadArgument;
    }
    const ZR_LayerDef& layer = *request->source_layer;
    // Nearest centre; a position exactly between two centres takes the right or lower one.
    const int64_t column = (Relative(x, layer.origin_x) + kOne / 2) >> 16;
    const int64_t row = (Relative(y, layer.origin_y) + kOne / 2) >> 16;
    *out = Fetch<Pixel>(layer, column, row);
    if (detail::SampleNote* note = detail::t_sample_note) [[unlikely]] {
        note->Note(detail::PlanStep::kNearest, x, y, request, out, sizeof(Pixel));
    }
    return 0;
}

/// Bilinear mix of one integer channel: exact, rounded to nearest. The horizontal products stay
/// below 2^32 for 16-bit channels and the vertical ones below 2^48.
inline uint32_t MixInteger(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, uint32_t fx,
                           uint32_t fy) {
    const uint64_t top = uint64_t{p00} * (kOne - fx) + uint64_t{p10} * fx;
    const uint64_t bottom = uint64_t{p01} * (kOne - fx) + uint64_t{p11} * fx;
    const uint64_t sum = top * (kOne - fy) + bottom * fy;
    return static_cast<uint32_t>((sum + (uint64_t{1} << 31)) >> 32);
}

/// Linear mix of a and b; b does not enter at all at weight 0, so that a NaN or an infinity
/// beside a sample position does not reach a sample taken exactly on a pixel centre.
inline double MixTerm(double a, double b, double w) { return w == 0.0 ? a : a * (1.0 - w) + b * w; }

inline float MixFloat(float p00, float p10, float p01, float p11, double wx, double wy) {
    const double top = MixTerm(p00, p10, wx);
    const double bottom = MixTerm(p01, p11, wx);
    return static_cast<float>(MixTerm(top, bottom, wy));
}

#if defined(__SSE2__)
/// The four channels of a 16-bit pixel as two pairs of doubles (exact).
inline void LoadChannels(const ZR_Pixel16* p, __m128d& lo, __m128d& hi) {
    const __m128i lanes = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                             _mm_setzero_si128());
    lo = _mm_cvtepi32_pd(lanes);
    hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
}

/// Two neighbouring 8-bit pixels, four channels each, as floats (exact).
inline void LoadPair(const ZR_Pixel8* p, __m128& left, __m128& right) {
    const __m128i words = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                            _mm_setzero_si128());
    left = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, _mm_setzero_si128()));
    right = _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, _mm_setzero_si128()));
}

/// (sum + 2^31) / 2^32 truncated: MixInteger's rounding, exact for the integer sums below 2^53
/// that the callers form.
inline __m128i RoundSums(__m128d lo, __m128d hi) {
    const __m128d half = _mm_set1_pd(2147483648.0);
    const __m128d scale = _mm_set1_pd(1.0 / 4294967296.0);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(_mm_add_pd(lo, half), scale)),
                              _mm_cvttpd_epi32(_mm_mul_pd(_mm_add_pd(hi, half), scale)));
}

/// The bilinear mix of the 8-bit pixels at r0[0], r0[1], r1[0] and r1[1], bit for bit
/// MixInteger's: the horizontal products and sums are integers below 2^24, exact in float, the
/// vertical ones integers below 2^41, exact in double.
inline void MixPixels8(const ZR_Pixel8* r0, const ZR_Pixel8* r1, uint32_t fx, uint32_t fy,
                       ZR_Pixel8* out) {
    __m128 p00, p10, p01, p11;
    LoadPair(r0, p00, p10);
    LoadPair(r1, p01, p11);
    const __m128 wx1 = _mm_set1_ps(static_cast<float>(fx));
    const __m128 wx0 = _mm_set1_ps(static_cast<float>(kOne - fx));
    const __m128 top = _mm_add_ps(_mm_mul_ps(p00, wx0), _mm_mul_ps(p10, wx1));
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(p01, wx0), _mm_mul_ps(p11, wx1));
    const __m128d wy1 = _mm_set1_pd(static_cast<double>(fy));
    const __m128d wy0 = _mm_set1_pd(static_cast<double>(kOne - fy));
    auto vertical = [&](__m128 t, __m128 b) {
        return _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(t), wy0), _mm_mul_pd(_mm_cvtps_pd(b), wy1));
    };
    const __m128i channels = RoundSums(
        vertical(top, bottom), vertical(_mm_movehl_ps(top, top), _mm_movehl_ps(bottom, bottom)));
    const __m128i words = _mm_packs_epi32(channels, channels);
    const int32_t bits = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &bits, sizeof bits);
}

/// The bilinear mix of four 16-bit pixels, bit for bit MixInteger's: every product and sum is
/// an integer below 2^49, exact in double.
inline void MixPixels16(const ZR_Pixel16* p00, const ZR_Pixel16* p10, const ZR_Pixel16* p01,
                        const ZR_Pixel16* p11, uint32_t fx, uint32_t fy, ZR_Pixel16* out) {
    __m128d a_lo, a_hi, b_lo, b_hi, c_lo, c_hi, d_lo, d_hi;
    LoadChannels(p00, a_lo, a_hi);
    LoadChannels(p10, b_lo, b_hi);
    LoadChannels(p01, c_lo, c_hi);
    LoadChannels(p11, d_lo, d_hi);
    const __m128d wx1 = _mm_set1_pd(static_cast<double>(fx));
    const __m128d wx0 = _mm_set1_pd(static_cast<double>(kOne - fx));
    const __m128d wy1 = _mm_set1_pd(static_cast<double>(fy));
    const __m128d wy0 = _mm_set1_pd(static_cast<double>(kOne - fy));
    auto mix = [&](__m128d p, __m128d q, __m128d r, __m128d t) {
        const __m128d top = _mm_add_pd(_mm_mul_pd(p, wx0), _mm_mul_pd(q, wx1));
        const __m128d bottom = _mm_add_pd(_mm_mul_pd(r, wx0), _mm_mul_pd(t, wx1));
        return _mm_add_pd(_mm_mul_pd(top, wy0), _mm_mul_pd(bottom, wy1));
    };
    const __m128i channels = RoundSums(mix(a_lo, b_lo, c_lo, d_lo), mix(a_hi, b_hi, c_hi, d_hi));
    // Channels of up to 65535: less 32768 the signed pack keeps them, and the sign bit's flip
    // puts the 32768 back.
    const __m128i words =
        _mm_packs_epi32(_mm_sub_epi32(channels, _mm_set1_epi32(32768)), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_xor_si128(words, _mm_set1_epi16(static_cast<int16_t>(0x8000))));
}

/// MixTerm on two lanes: a (1 - w) + b w, or a itself where w is 0.
inline __m128d MixLanes(__m128d a, __m128d b, __m128d w, __m128d one_minus_w, __m128d at_zero) {
    const __m128d mixed = _mm_add_pd(_mm_mul_pd(a, one_minus_w), _mm_mul_pd(b, w));
    return _mm_or_pd(_mm_and_pd(at_zero, a), _mm_andnot_pd(at_zero, mixed));
}

/// MixFloat on the four channels at once, in the same double operations, so bit for bit the
/// same: two channels per register.
inline void MixPixelsFloat(const ZR_PixelFloat& p00, const ZR_PixelFloat& p10,
                           const ZR_PixelFloat& p01, const ZR_PixelFloat& p11, uint32_t fx,
                           uint32_t fy, ZR_PixelFloat* out) {
    auto load = [](const ZR_PixelFloat& p, __m128d& lo, __m128d& hi) {
        static_assert(sizeof(ZR_PixelFloat) == 4 * sizeof(float));
        const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(&p));
        lo = _mm_cvtps_pd(v);
        hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    };
    __m128d a_lo, a_hi, b_lo, b_hi, c_lo, c_hi, d_lo, d_hi;
    load(p00, a_lo, a_hi);
    load(p10, b_lo, b_hi);
    load(p01, c_lo, c_hi);
    load(p11, d_lo, d_hi);
    const __m128d wx = _mm_set1_pd(fx / 65536.0);
    const __m128d wy = _mm_set1_pd(fy / 65536.0);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d ux = _mm_sub_pd(one, wx);
    const __m128d uy = _mm_sub_pd(one, wy);
    const __m128d zx = _mm_cmpeq_pd(wx, _mm_setzero_pd());
    const __m128d zy = _mm_cmpeq_pd(wy, _mm_setzero_pd());
    auto mix = [&](__m128d p, __m128d q, __m128d r, __m128d t) {
        return MixLanes(MixLanes(p, q, wx, ux, zx), MixLanes(r, t, wx, ux, zx), wy, uy, zy);
    };
    const __m128 lo = _mm_cvtpd_ps(mix(a_lo, b_lo, c_lo, d_lo));
    const __m128 hi = _mm_cvtpd_ps(mix(a_hi, b_hi, c_hi, d_hi));
    _mm_storeu_ps(reinterpret_cast<float*>(out), _mm_movelh_ps(lo, hi));
}
#endif

/// Bilinear mix of four pixels of any depth.
template <typename Pixel>
inline void MixPixels(const Pixel& p00, const Pixel& p10, const Pixel& p01, const Pixel& p11,
                      uint32_t fx, uint32_t fy, Pixel* out) {
    if constexpr (std::is_same_v<Pixel, ZR_PixelFloat>) {
#if defined(__SSE2__)
        MixPixelsFloat(p00, p10, p01, p11, fx, fy, out);
        return;
#endif
        const double wx = fx / 65536.0;
        const double wy = fy / 65536.0;
        out->alpha = MixFloat(p00.alpha, p10.alpha, p01.alpha, p11.alpha, wx, wy);
        out->red = MixFloat(p00.red, p10.red, p01.red, p11.red, wx, wy);
        out->green = MixFloat(p00.green, p10.green, p01.green, p11.green, wx, wy);
        out->blue = MixFloat(p00.blue, p10.blue, p01.blue, p11.blue, wx, wy);
    } else {
#if defined(__SSE2__)
        if constexpr (std::is_same_v<Pixel, ZR_Pixel8>) {
            // The pair loads want each row's two pixels side by side.
            const ZR_Pixel8 top[2] = {p00, p10};
            const ZR_Pixel8 bottom[2] = {p01, p11};
            MixPixels8(top, bottom, fx, fy, out);
        } else {
            MixPixels16(&p00, &p10, &p01, &p11, fx, fy, out);
        }
#else
        using C = ChannelOf<Pixel>;
        out->alpha = static_cast<C>(MixInteger(p00.alpha, p10.alpha, p01.alpha, p11.alpha, fx, fy));
        out->red = static_cast<C>(MixInteger(p00.red, p10.red, p01.red, p11.red, fx, fy));
        out->green = static_cast<C>(MixInteger(p00.green, p10.green, p01.green, p11.green, fx, fy));
        out->blue = static_cast<C>(MixInteger(p00.blue, p10.blue, p01.blue, p11.blue, fx, fy));
#endif
    }
}

/// The bilinear sample at pixel (ix, iy) plus (fx, fy) / 65536 where some of the four pixels lie
/// outside the layer: those are transparent black. Kept out of line, so that the interior path
/// needs few registers.
template <typename Pixel>
[[gnu::noinline, gnu::cold]] void BilinearBorder(const ZR_LayerDef& layer, int64_t ix, int64_t iy,
                                                 uint32_t fx, uint32_t fy, Pixel* out) {
    if (ix < -1 || iy < -1 || ix >= layer.width || iy >= layer.height) {
        *out = Pixel{};
        return;
    }
    MixPixels(Fetch<Pixel>(layer, ix, iy), Fetch<Pixel>(layer, ix + 1, iy),
              Fetch<Pixel>(layer, ix, iy + 1), Fetch<Pixel>(layer, ix + 1, iy + 1), fx, fy, out);
}

/// The bilinear mix of the two pixels at r0 and the two below them at r1 (rows of the layer, read
/// in place): the interior sample, and the replay of one.
template <typename Pixel>
inline void MixInPlace(const Pixel* r0, const Pixel* r1, uint32_t fx, uint32_t fy, Pixel* out) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Pixel, ZR_Pixel8>) {
        MixPixels8(r0, r1, fx, fy, out);
        return;
    }
#endif
    MixPixels(r0[0], r0[1], r1[0], r1[1], fx, fy, out);
}

/// The bilinear sample at (px, py), 16.16 relative to pixel (0, 0). Positions whose four pixels
/// all lie inside the layer (nearly all of them) take one test and read the pixels in place;
/// the border blends with transparent black.
template <typename Pixel>
inline void Bilinear(const ZR_LayerDef& layer, int64_t px, int64_t py, Pixel* out) {
    int64_t ix = 0;
    int64_t iy = 0;
    uint32_t fx = 0;
    uint32_t fy = 0;
    Split(px, ix, fx);
    Split(py, iy, fy);
    // One unsigned comparison per axis for 0 <= ix < width - 1: a negative index wraps above.
    const auto last_column = static_cast<uint64_t>(std::max(layer.width - 1, 0));
    const auto last_row = static_cast<uint64_t>(std::max(layer.height - 1, 0));
    if (static_cast<uint64_t>(ix) < last_column && static_cast<uint64_t>(iy) < last_row)
        [[likely]] {
        const Pixel* r0 =
            detail::PixelAt<const Pixel>(layer, static_cast<int32_t>(ix), static_cast<int32_t>(iy));
        const Pixel* r1 =
            reinterpret_cast<const Pixel*>(reinterpret_cast<const uint8_t*>(r0) + layer.row_bytes);
        MixInPlace(r0, r1, fx, fy, out);
        return;
    }
    BilinearBorder(layer, ix, iy, fx, fy, out);
}

#if defined(__SSE2__)
/// The four channels of a pixel of any depth as two pairs of doubles (exact): alpha and red in
/// lo, green and blue in hi.
template <typename Pixel>
inline void PixelLanes(const Pixel& p, __m128d& lo, __m128d& hi) {
    if constexpr (std::is_same_v<Pixel, ZR_PixelFloat>) {
        const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(&p));
        lo = _mm_cvtps_pd(v);
        hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    } else if constexpr (std::is_same_v<Pixel, ZR_Pixel16>) {
        LoadChannels(&p, lo, hi);
    } else {
        int32_t bits = 0;
        std::memcpy(&bits, &p, sizeof bits);
        const __m128i lanes = _mm_unpacklo_epi16(
            _mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), _mm_setzero_si128()), _mm_setzero_si128());
        lo = _mm_cvtepi32_pd(lanes);
        hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
    }
}
#endif

/// The first and one past the last tap of nonzero weight.
inline void NonzeroSpan(const double (&w)[kMaxFilterTaps], int taps, int& first, int& end) {
    first = 0;
    end = taps;
    while (first < end && w[first] == 0.0) ++first;
    while (end > first && w[end - 1] == 0.0) --end;
}

/// The sample at (px, py), 16.16 relative to pixel (0, 0), under a separable filter other than
/// bilinear: the filter's taps x taps pixels (transparent black outside the layer) weighted by
/// the products of the two axes' normalised weights, summed in double. Taps of weight 0 do not
/// enter, so that a NaN or an infinity beside a position on a pixel centre stays out of it.
template <typename Pixel>
void Filtered(const ZR_LayerDef& layer, Filter filter, int64_t px, int64_t py, Pixel* out) {
    int64_t ix = 0;
    int64_t iy = 0;
    uint32_t fx = 0;
    uint32_t fy = 0;
    Split(px, ix, fx);
    Split(py, iy, fy);
    const int taps = FilterTaps(filter);
    const int64_t x0 = ix - taps / 2 + 1;  // the first tap's column and row
    const int64_t y0 = iy - taps / 2 + 1;
    if (x0 + taps <= 0 || y0 + taps <= 0 || x0 >= layer.width || y0 >= layer.height) {
        *out = Pixel{};
        return;
    }
    double wx[kMaxFilterTaps];
    double wy[kMaxFilterTaps];
    FilterWeights(filter, fx, wx);
    FilterWeights(filter, fy, wy);
    // The taps of nonzero weight inside the layer; those outside add transparent black.
    int i0 = 0;
    int i1 = 0;
    int j0 = 0;
    int j1 = 0;
    NonzeroSpan(wx, taps, i0, i1);
    NonzeroSpan(wy, taps, j0, j1);
    i0 = static_cast<int>(std::max<int64_t>(i0, -x0));
    i1 = static_cast<int>(std::min<int64_t>(i1, layer.width - x0));
    j0 = static_cast<int>(std::max<int64_t>(j0, -y0));
    j1 = static_cast<int>(std::min<int64_t>(j1, layer.height - y0));
    double sum[4] = {};
    if (i0 < i1 && j0 < j1) {
        const Pixel* row = detail::PixelAt<const Pixel>(layer, static_cast<int32_t>(x0 + i0),
                                                        static_cast<int32_t>(y0 + j0)) -
                           i0;
#if defined(__SSE2__)
        __m128d sum_lo = _mm_setzero_pd();
        __m128d sum_hi = _mm_setzero_pd();
        for (int j = j0; j < j1; ++j) {
            __m128d h_lo = _mm_setzero_pd();
            __m128d h_hi = _mm_setzero_pd();
            for (int i = i0; i < i1; ++i) {
                __m128d lo;
                __m128d hi;
                PixelLanes(row[i], lo, hi);
                const __m128d w = _mm_set1_pd(wx[i]);
                h_lo = _mm_add_pd(h_lo, _mm_mul_pd(w, lo));
                h_hi = _mm_add_pd(h_hi, _mm_mul_pd(w, hi));
            }
            const __m128d w = _mm_set1_pd(wy[j]);
            sum_lo = _mm_add_pd(sum_lo, _mm_mul_pd(w, h_lo));
            sum_hi = _mm_add_pd(sum_hi, _mm_mul_pd(w, h_hi));
            row = reinterpret_cast<const Pixel*>(reinterpret_cast<const uint8_t*>(row) +
                                                 layer.row_bytes);
        }
        _mm_storeu_pd(sum, sum_lo);
        _mm_storeu_pd(sum + 2, sum_hi);
#else
        for (int j = j0; j < j1; ++j) {
            double h[4] = {};
            for (int i = i0; i < i1; ++i) {
                const Pixel& p = row[i];
                h[0] += wx[i] * p.alpha;
                h[1] += wx[i] * p.red;
                h[2] += wx[i] * p.green;
                h[3] += wx[i] * p.blue;
            }
            for (int c = 0; c < 4; ++c) sum[c] += wy[j] * h[c];
            row = reinterpret_cast<const Pixel*>(reinterpret_cast<const uint8_t*>(row) +
                                                 layer.row_bytes);
        }
#endif
    }
    for (int c = 0; c < 4; ++c) {
        if constexpr (std::is_same_v<Pixel, ZR_PixelFloat>) {
            SetChannel(out, c, static_cast<float>(sum[c]));
        } else {
            // Negative lobes may ring past either end of the range; a NaN cannot arise here.
            using C = ChannelOf<Pixel>;
            constexpr double kMax = std::numeric_limits<C>::max();
            SetChannel(out, c, static_cast<C>(std::clamp(std::floor(sum[c] + 0.5), 0.0, kMax)));
        }
    }
}

/// The point sample at (px, py) under the filter the layer's sampling source names (bilinear
/// for a layer without sampling data).
template <typename Pixel>
inline void Point(const ZR_LayerDef& layer, int64_t px, int64_t py, Pixel* out) {
    const auto* tables = static_cast<const SamplingSource::Tables*>(layer.host_data);
    if (tables != nullptr && tables->filter != Filter::kBilinear) [[unlikely]] {
        Filtered(layer, tables->filter, px, py, out);
        return;
    }
    Bilinear(layer, px, py, out);
}

template <typename Pixel>
ZR_Err PointSample(void*, int32_t x, int32_t y, const SampleRequest* request, Pixel* out) {
    if (!CheckSampleArgs(request, out)) {
        return kErrBadArgument;
    }
    const ZR_LayerDef& layer = *request->source_layer;
    Point(layer, Relative(x, layer.origin_x), Relative(y, layer.origin_y), out);
    if (detail::SampleNote* note = detail::t_sample_note) [[unlikely]] {
        note->Note(detail::PlanStep::kPoint, x, y, request, out, sizeof(Pixel));
    }
    return 0;
}

/// One axis of a box in edge coordinates (pixel i covers [i, i + 1), 16.16): the box's integral
/// is F(hi) - F(lo), with F interpolating the summed-area table linearly between whole indices.
/// That gives four table indices, clamped to [0, extent], with coefficients in 1/65536.
struct AxisTerms {
    int64_t index[4];
    int64_t coefficient[4];
};

inline AxisTerms BoxAxis(int64_t lo, int64_t hi, int32_t extent) {
    int64_t i0 = 0;
    int64_t i1 = 0;
    uint32_t a0 = 0;
    uint32_t a1 = 0;
    Split(lo, i0, a0);
    Split(hi, i1, a1);
    auto clamp = [extent](int64_t i) { return std::clamp<int64_t>(i, 0, extent); };
    return AxisTerms{{clamp(i0), clamp(i0 + 1), clamp(i1), clamp(i1 + 1)},
                     {-(kOne - a0), -int64_t{a0}, kOne - a1, int64_t{a1}}};
}

/// One axis of the box integral from the table entries s0..s3 at the axis's four indices, with
/// the coefficients of AxisTerms: w2 s2 + w3 s3 - w0 s0 - w1 s1, written as
/// w2 (s2 - s0) + w3 (s3 - s0) - w1 (s1 - s0) since w0 + w1 = w2 + w3 = 65536. Each difference
/// sums the pixels of the box's own columns (rows), so it is exact even where the entries have
/// wrapped, and the arithmetic of Acc may wrap as well: an unsigned Acc gives the exact result
/// whenever that fits.
template <typename Acc, typename V>
inline Acc AxisIntegral(V s0, V s1, V s2, V s3, const AxisTerms& terms) {
    const V d1 = static_cast<V>(s1 - s0);
    const V d2 = static_cast<V>(s2 - s0);
    const V d3 = static_cast<V>(s3 - s0);
    return static_cast<Acc>(terms.coefficient[2]) * static_cast<Acc>(d2) +
           static_cast<Acc>(terms.coefficient[3]) * static_cast<Acc>(d3) +
           static_cast<Acc>(terms.coefficient[1]) * static_cast<Acc>(d1);
}

/// The box integrals of the four channels, in 1/2^32 square pixels (the coefficients' units).
template <typename Acc, typename Pixel>
inline void BoxIntegrals(const Sat<Pixel>& sat, const AxisTerms& ax, const AxisTerms& ay,
                         Acc (&integral)[4]) {
    Acc rows[4][4];
    for (int j = 0; j < 4; ++j) {
        const SatValue<Pixel>* row = sat.Row(ay.index[j]);
        const SatValue<Pixel>* e0 = row + ax.index[0] * 4;
        const SatValue<Pixel>* e1 = row + ax.index[1] * 4;
        const SatValue<Pixel>* e2 = row + ax.index[2] * 4;
        const SatValue<Pixel>* e3 = row + ax.index[3] * 4;
        for (int c = 0; c < 4; ++c) {
            rows[j][c] = AxisIntegral<Acc>(e0[c], e1[c], e2[c], e3[c], ax);
        }
    }
    for (int c = 0; c < 4; ++c) {
        integral[c] = AxisIntegral<Acc>(rows[0][c], rows[1][c], rows[2][c], rows[3][c], ay);
    }
}

#if defined(__SSE2__)
/// BoxIntegrals of an 8-bit table, the four channels of each entry at once: the differences in
/// 32-bit lanes (they wrap as the scalar ones do), the products and sums in 64-bit lanes, which
/// wrap as uint64_t does, so the result is the scalar one bit for bit.
inline void BoxIntegrals8(const Sat<ZR_Pixel8>& sat, const AxisTerms& ax, const AxisTerms& ay,
                          uint64_t (&integral)[4]) {
    // mul_epu32 multiplies the low 32 bits of each 64-bit lane; a coefficient of the subtracted
    // difference (-a0) enters as a0 and is subtracted.
    const __m128i w1 = _mm_set1_epi32(static_cast<int32_t>(-ax.coefficient[1]));
    const __m128i w2 = _mm_set1_epi32(static_cast<int32_t>(ax.coefficient[2]));
    const __m128i w3 = _mm_set1_epi32(static_cast<int32_t>(ax.coefficient[3]));
    __m128i even[4];  // channels 0 and 2 of each table row, 64-bit
    __m128i odd[4];   // channels 1 and 3
    for (int j = 0; j < 4; ++j) {
        const uint32_t* row = sat.Row(ay.index[j]);
        auto entry = [row](int64_t index) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + index * 4));
        };
        const __m128i e0 = entry(ax.index[0]);
        const __m128i d1 = _mm_sub_epi32(entry(ax.index[1]), e0);
        const __m128i d2 = _mm_sub_epi32(entry(ax.index[2]), e0);
        const __m128i d3 = _mm_sub_epi32(entry(ax.index[3]), e0);
        even[j] = _mm_sub_epi64(_mm_add_epi64(_mm_mul_epu32(d2, w2), _mm_mul_epu32(d3, w3)),
                                _mm_mul_epu32(d1, w1));
        odd[j] = _mm_sub_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(d2, 32), w2),
                                             _mm_mul_epu32(_mm_srli_epi64(d3, 32), w3)),
                               _mm_mul_epu32(_mm_srli_epi64(d1, 32), w1));
    }
    // The vertical step multiplies 64-bit lanes by coefficients below 2^17: low and high halves
    // separately, the high product moved up by 32 bits (mod 2^64, as uint64_t).
    const __m128i v1 = _mm_set1_epi32(static_cast<int32_t>(-ay.coefficient[1]));
    const __m128i v2 = _mm_set1_epi32(static_cast<int32_t>(ay.coefficient[2]));
    const __m128i v3 = _mm_set1_epi32(static_cast<int32_t>(ay.coefficient[3]));
    auto times = [](__m128i x, __m128i w) {
        return _mm_add_epi64(_mm_mul_epu32(x, w),
                             _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), w), 32));
    };
    auto vertical = [&](const __m128i(&h)[4]) {
        const __m128i d1 = _mm_sub_epi64(h[1], h[0]);
        const __m128i d2 = _mm_sub_epi64(h[2], h[0]);
        const __m128i d3 = _mm_sub_epi64(h[3], h[0]);
        return _mm_sub_epi64(_mm_add_epi64(times(d2, v2), times(d3, v3)), times(d1, v1));
    };
    alignas(16) uint64_t ag[2];
    alignas(16) uint64_t rb[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(ag), vertical(even));
    _mm_store_si128(reinterpret_cast<__m128i*>(rb), vertical(odd));
    integral[0] = ag[0];
    integral[1] = rb[0];
    integral[2] = ag[1];
    integral[3] = rb[1];
}
#endif

/// The rounded average of the channels' integrals over area (same units), clamped to the
/// channel's range.
template <typename Pixel, typename Acc>
inline void SetAverages(const Acc (&integral)[4], Acc area, Pixel* out) {
    using C = ChannelOf<Pixel>;
    constexpr Acc kMax = std::numeric_limits<C>::max();
    for (int c = 0; c < 4; ++c) {
        const Acc value = (integral[c] + area / 2) / area;
        SetChannel(out, c, static_cast<C>(std::min(value, kMax)));
    }
}

/// The box average from the table; false when the box is too wide for the wrapped differences
/// of an 8-bit table (wider than 2^32 / (255 * height) columns), or when a float box's integral
/// is not finite, which the caller then averages directly.
template <typename Pixel>
bool BoxAverage(const Sat<Pixel>& sat, int64_t x0, int64_t x1, int64_t y0, int64_t y1, Pixel* out) {
    const AxisTerms ax = BoxAxis(x0, x1, sat.width);
    const AxisTerms ay = BoxAxis(y0, y1, sat.height);
    if constexpr (std::is_same_v<Pixel, ZR_PixelFloat>) {
        // A box over an outlier (a NaN, an infinity or a huge value, which the table holds as
        // zero) is averaged directly: the value then shows only in the boxes that cover it.
        if (sat.outliers) {
            const uint32_t* top = sat.OutlierRow(ay.index[0]);
            const uint32_t* bottom = sat.OutlierRow(ay.index[3]);
            const uint32_t covered =
                bottom[ax.index[3]] - bottom[ax.index[0]] - top[ax.index[3]] + top[ax.index[0]];
            if (covered != 0) return false;
        }
        const double area = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
        double integral[4];
        BoxIntegrals(sat, ax, ay, integral);
        // Sums of ordinary values stay finite; the test is a safeguard.
        if (!std::isfinite(integral[0]) || !std::isfinite(integral[1]) ||
            !std::isfinite(integral[2]) || !std::isfinite(integral[3])) {
            return false;
        }
        for (int c = 0; c < 4; ++c) {
            SetChannel(out, c, static_cast<float>(integral[c] / area));
        }
        return true;
    } else {
        constexpr uint64_t kMax = std::numeric_limits<ChannelOf<Pixel>>::max();
        const auto columns = static_cast<uint64_t>(ax.index[3] - ax.index[0]);
        const auto rows = static_cast<uint64_t>(ay.index[3] - ay.index[0]);
        if (std::is_same_v<Pixel, ZR_Pixel8> &&
            columns * static_cast<uint64_t>(sat.height) * kMax >= (uint64_t{1} << 32)) {
            return false;
        }
        // The integral is below 2^32 * columns * rows * kMax; 64-bit arithmetic when it and the
        // rounding term fit, else 128-bit.
        const unsigned __int128 area =
            static_cast<unsigned __int128>(x1 - x0) * static_cast<uint64_t>(y1 - y0);
        const unsigned __int128 bound =
            ((static_cast<unsigned __int128>(columns * rows) * kMax) << 32) + area / 2;
        if ((bound >> 64) == 0) {
            uint64_t integral[4];
#if defined(__SSE2__)
            if constexpr (std::is_same_v<Pixel, ZR_Pixel8>) {
                BoxIntegrals8(sat, ax, ay, integral);
            } else {
                BoxIntegrals(sat, ax, ay, integral);
            }
#else
            BoxIntegrals(sat, ax, ay, integral);
#endif
            SetAverages(integral, static_cast<uint64_t>(area), out);
        } else {
            unsigned __int128 integral[4];
            BoxIntegrals(sat, ax, ay, integral);
            SetAverages(integral, area, out);
        }
        return true;
    }
}

/// The box average without a table: every covered pixel weighted by its coverage. Used for
/// layers that carry no sampling data.
template <typename Pixel>
void BoxAverageDirect(const ZR_LayerDef& layer, int64_t x0, int64_t x1, int64_t y0, int64_t y1,
                      Pixel* out) {
    const int64_t c0 = std::max<int64_t>(x0 >> 16, 0);
    const int64_t c1 = std::min<int64_t>((x1 - 1) >> 16, layer.width - 1);
    const int64_t r0 = std::max<int64_t>(y0 >> 16, 0);
    const int64_t r1 = std::min<int64_t>((y1 - 1) >> 16, layer.height - 1);
    long double sum[4] = {};
    for (int64_t r = r0; r <= r1; ++r) {
        const int64_t wy = std::min(y1, (r + 1) * kOne) - std::max(y0, r * kOne);
        for (int64_t c = c0; c <= c1; ++c) {
            const int64_t wx = std::min(x1, (c + 1) * kOne) - std::max(x0, c * kOne);
            const Pixel p = Fetch<Pixel>(layer, c, r);
            const long double w = static_cast<long double>(wx) * wy;
            sum[0] += w * p.alpha;
            sum[1] += w * p.red;
            sum[2] += w * p.green;
            sum[3] += w * p.blue;
        }
    }
    const long double area = static_cast<long double>(x1 - x0) * (y1 - y0);
    for (int c = 0; c < 4; ++c) {
        const long double avg = sum[c] / area;
        if constexpr (std::is_same_v<Pixel, ZR_PixelFloat>) {
            SetChannel(out, c, static_cast<float>(avg));
        } else {
            using C = ChannelOf<Pixel>;
            const long double max = std::numeric_limits<C>::max();
            SetChannel(out, c, static_cast<C>(std::clamp(std::floor(avg + 0.5L), 0.0L, max)));
        }
    }
}

/// The area sample of the box of radii (x_radius, y_radius) around (px, py), 16.16 relative to
/// the layer's pixel (0, 0).
template <typename Pixel>
ZR_Err AreaAt(const ZR_LayerDef& layer, int64_t px, int64_t py, int32_t x_radius, int32_t y_radius,
              Pixel* out) {
    if (x_radius <= 0 || y_radius <= 0) {
        // A box without extent along an axis has no average; it is a point.
        Point(layer, px, py, out);
        return 0;
    }
    // Edge coordinates: the centre of pixel i lies at i + 0.5.
    const int64_t x0 = px - x_radius + kOne / 2;
    const int64_t x1 = px + x_radius + kOne / 2;
    const int64_t y0 = py - y_radius + kOne / 2;
    const int64_t y1 = py + y_radius + kOne / 2;
    if (x1 <= 0 || y1 <= 0 || x0 >= int64_t{layer.width} * kOne ||
        y0 >= int64_t{layer.height} * kOne) {
        *out = Pixel{};
        return 0;
    }
    if (layer.host_data == nullptr) {
        BoxAverageDirect(layer, x0, x1, y0, y1, out);
        return 0;
    }
    const Sat<Pixel>* sat = SatFor<Pixel>(layer);
    if (sat == nullptr) {
        return kErrOutOfMemory;
    }
    if (!BoxAverage(*sat, x0, x1, y0, y1, out)) {
        BoxAverageDirect(layer, x0, x1, y0, y1, out);
    }
    return 0;
}

template <typename Pixel>
ZR_Err AreaSample(void*, int32_t x, int32_t y, const SampleRequest* request, Pixel* out) {
    if (!CheckSampleArgs(request, out)) {
        return kErrBadArgument;
    }
    const ZR_LayerDef& layer = *request->source_layer;
    const ZR_Err err = AreaAt(layer, Relative(x, layer.origin_x), Relative(y, layer.origin_y),
                              request->x_radius, request->y_radius, out);
    if (detail::SampleNote* note = detail::t_sample_note) [[unlikely]] {
        if (err == 0) note->Note(detail::PlanStep::kArea, x, y, request, out, sizeof(Pixel));
    }
    return err;
}

/// ReplayRow for one depth: the recorded samples taken the way the sampling operations take
/// them, the filter chosen once for the row instead of once a sample.
template <typename Pixel>
ZR_Err Replay(const ZR_LayerDef& layer, const detail::PlanStep* steps, const int32_t* positions,
              int32_t count, const int32_t*& footprints, const uint8_t*& values, Pixel* out) {
    using detail::PlanStep;
    const auto* tables = static_cast<const SamplingSource::Tables*>(layer.host_data);
    const Filter filter = tables != nullptr ? tables->filter : Filter::kBilinear;
    const int64_t ox = int64_t{layer.origin_x} * kOne;
    const int64_t oy = int64_t{layer.origin_y} * kOne;
    for (int32_t i = 0; i < count; ++i, positions += 2, ++out) {
        const int64_t px = positions[0] - ox;
        const int64_t py = positions[1] - oy;
        switch (steps[i]) {
            case PlanStep::kPoint:
                if (filter == Filter::kBilinear) [[likely]] {
                    Bilinear(layer, px, py, out);
                } else {
                    Filtered(layer, filter, px, py, out);
                }
                break;
            case PlanStep::kArea: {
                const ZR_Err err = AreaAt(layer, px, py, footprints[0], footprints[1], out);
                footprints += 2;
                if (err != 0) return err;
                break;
            }
            case PlanStep::kBilinear: {
                // The pixels of a sample a few ahead are fetched while this one mixes.
                constexpr int32_t kAhead = 16;
                if (i + kAhead < count && steps[i + kAhead] == PlanStep::kBilinear) {
                    const uint8_t* ahead = static_cast<const uint8_t*>(layer.pixels) +
                                           static_cast<uint32_t>(positions[2 * kAhead]);
                    __builtin_prefetch(ahead);
                    __builtin_prefetch(ahead + layer.row_bytes);
                }
                const auto* r0 =
                    reinterpret_cast<const Pixel*>(static_cast<const uint8_t*>(layer.pixels) +
                                                   static_cast<uint32_t>(positions[0]));
                const auto* r1 = reinterpret_cast<const Pixel*>(
                    reinterpret_cast<const uint8_t*>(r0) + layer.row_bytes);
                const auto fractions = static_cast<uint32_t>(positions[1]);
                const uint32_t fx = fractions & 0xFFFF;
                const uint32_t fy = fractions >> 16;
                MixInPlace(r0, r1, fx, fy, out);
                break;
            }
            case PlanStep::kNearest:
                *out = Fetch<Pixel>(layer, (px + kOne / 2) >> 16, (py + kOne / 2) >> 16);
                break;
            case PlanStep::kValue:
                std::memcpy(static_cast<void*>(out), values, sizeof(Pixel));
                values += sizeof(Pixel);
                break;
            case PlanStep::kZero:
                *out = Pixel{};
                break;
        }
    }
    return 0;
}

}  // namespace

namespace {

/// A cubic of the B-spline family of Mitchell and Netravali, as its two pieces' coefficients:
/// at distance x below 1 it is ((n3 x + n2) x) x + n0, from 1 to 2 ((f3 x + f2) x + f1) x + f0.
struct BcCubic {
    double n3, n2, n0, f3, f2, f1, f0;

    constexpr BcCubic(double b, double c)
        : n3((12.0 - 9.0 * b - 6.0 * c) / 6.0),
          n2((-18.0 + 12.0 * b + 6.0 * c) / 6.0),
          n0((6.0 - 2.0 * b) / 6.0),
          f3((-b - 6.0 * c) / 6.0),
          f2((6.0 * b + 30.0 * c) / 6.0),
          f1((-12.0 * b - 48.0 * c) / 6.0),
          f0((8.0 * b + 24.0 * c) / 6.0) {}

    double Near(double x) const { return (n3 * x + n2) * x * x + n0; }
    double Far(double x) const { return ((f3 * x + f2) * x + f1) * x + f0; }
};

constexpr BcCubic kCatmullRom(0.0, 0.5);
constexpr BcCubic kMitchell(1.0 / 3.0, 1.0 / 3.0);

}  // namespace

int FilterTaps(Filter filter) {
    switch (filter) {
        case Filter::kBilinear:
            return 2;
        case Filter::kCubic:
        case Filter::kMitchell:
            return 4;
        case Filter::kLanczos3:
            return 6;
    }
    return 2;
}

void FilterWeights(Filter filter, uint32_t fraction, double (&weights)[kMaxFilterTaps]) {
    const int taps = FilterTaps(filter);
    const double t = static_cast<double>(fraction & 0xFFFF) / 65536.0;
    for (int i = taps; i < kMaxFilterTaps; ++i) weights[i] = 0.0;
    if (fraction == 0 && filter != Filter::kMitchell) {
        for (int i = 0; i < taps; ++i) weights[i] = 0.0;
        // Interpolating filters weigh the centre alone (a sinc's zeros are not exact in double).
        weights[taps / 2 - 1] = 1.0;
        return;
    }
    // Tap i lies at distance t + taps / 2 - 1 - i from the sample.
    switch (filter) {
        case Filter::kBilinear:
            weights[0] = 1.0 - t;
            weights[1] = t;
            return;
        case Filter::kCubic:
        case Filter::kMitchell: {
            // The four taps lie at distances 1 + t, t, 1 - t and 2 - t.
            const BcCubic& k = filter == Filter::kCubic ? kCatmullRom : kMitchell;
            weights[0] = k.Far(1.0 + t);
            weights[1] = k.Near(t);
            weights[2] = k.Near(1.0 - t);
            weights[3] = k.Far(2.0 - t);
            break;
        }
        case Filter::kLanczos3: {
            // 3 sin(pi d) sin(pi d / 3) / (pi d)^2 at d = first - i, with the sines of the six
            // taps from those of t: sin(pi (t + k)) = (-1)^k sin(pi t), and the angle sum for
            // sin(pi (t + k) / 3).
            constexpr double kPi = 3.14159265358979323846;
            constexpr double kHalfRoot3 = 0.86602540378443864676;
            // cos and sin of pi k / 3 for k = 2 - i
            constexpr double kCos[6] = {-0.5, 0.5, 1.0, 0.5, -0.5, -1.0};
            constexpr double kSin[6] = {kHalfRoot3, kHalfRoot3, 0.0, -kHalfRoot3, -kHalfRoot3, 0.0};
            // One sine and cosine: sin(3 a) = sin(a) (3 - 4 sin(a)^2).
            const double s3 = std::sin(kPi * t / 3.0);
            const double c3 = std::cos(kPi * t / 3.0);
            const double s = s3 * (3.0 - 4.0 * s3 * s3);
            for (int i = 0; i < 6; ++i) {
                const int k = 2 - i;  // d = t + k
                const double sin_d = (k % 2 == 0 ? s : -s);
                const double sin_d3 = s3 * kCos[i] + c3 * kSin[i];
                const double pd = kPi * (t + k);
                weights[i] = 3.0 * sin_d * sin_d3 / (pd * pd);
            }
            break;
        }
    }
    double sum = 0.0;
    for (int i = 0; i < taps; ++i) sum += weights[i];
    const double scale = 1.0 / sum;
    for (int i = 0; i < taps; ++i) weights[i] *= scale;
}

SamplingSource::SamplingSource(const Image& image, int32_t origin_x, int32_t origin_y,
                               Filter filter)
    : tables_(std::make_unique<Tables>()) {
    tables_->filter = filter;
    layer_.width = image.Width();
    layer_.height = image.Height();
    layer_.depth = static_cast<int32_t>(image.Depth());
    layer_.row_bytes = image.RowBytes();
    // The effect reads the input through this descriptor and never writes it.
    layer_.pixels = image.Empty() ? nullptr : const_cast<void*>(image.RowData(0));
    layer_.origin_x = origin_x;
    layer_.origin_y = origin_y;
    layer_.host_data = tables_.get();
}

SamplingSource::~SamplingSource() = default;

namespace detail {

void CompactRow(const ZR_LayerDef& source, PlanStep* steps, int32_t* positions, int32_t count) {
    const auto* tables = static_cast<const SamplingSource::Tables*>(source.host_data);
    const int64_t bytes = int64_t{source.row_bytes} * source.height;
    if ((tables != nullptr && tables->filter != Filter::kBilinear) || source.pixels == nullptr ||
        bytes > int64_t{std::numeric_limits<uint32_t>::max()}) {
        return;
    }
    const int64_t pixel_bytes = PixelBytes(static_cast<PixelDepth>(source.depth));
    // Bilinear's test for a sample read in place: 0 <= column < width - 1, likewise the row.
    const auto last_column = static_cast<uint64_t>(std::max(source.width - 1, 0));
    const auto last_row = static_cast<uint64_t>(std::max(source.height - 1, 0));
    for (int32_t i = 0; i < count; ++i, positions += 2) {
        if (steps[i] != PlanStep::kPoint) continue;
        int64_t ix = 0;
        int64_t iy = 0;
        uint32_t fx = 0;
        uint32_t fy = 0;
        Split(Relative(positions[0], source.origin_x), ix, fx);
        Split(Relative(positions[1], source.origin_y), iy, fy);
        if (static_cast<uint64_t>(ix) < last_column && static_cast<uint64_t>(iy) < last_row) {
            steps[i] = PlanStep::kBilinear;
            positions[0] = static_cast<int32_t>(
                static_cast<uint32_t>(iy * source.row_bytes + ix * pixel_bytes));
            positions[1] = static_cast<int32_t>(fx | (fy << 16));
        }
    }
}

ZR_Err ReplayRow(const ZR_LayerDef& source, const PlanStep* steps, const int32_t* positions,
                 int32_t count, const int32_t*& footprints, const uint8_t*& values,
                 ZR_Pixel8* out) {
    return Replay(source, steps, positions, count, footprints, values, out);
}

ZR_Err ReplayRow(const ZR_LayerDef& source, const PlanStep* steps, const int32_t* positions,
                 int32_t count, const int32_t*& footprints, const uint8_t*& values,
                 ZR_Pixel16* out) {
    return Replay(source, steps, positions, count, footprints, values, out);
}

ZR_Err ReplayRow(const ZR_LayerDef& source, const PlanStep* steps, const int32_t* positions,
                 int32_t count, const int32_t*& footprints, const uint8_t*& values,
                 ZR_PixelFloat* out) {
    return Replay(source, steps, positions, count, footprints, values, out);
}

template <typename Pixel>
void PointSamples(const ZR_LayerDef& layer, const int32_t* positions, int32_t count, Pixel* out) {
    const auto* tables = static_cast<const SamplingSource::Tables*>(layer.host_data);
    const int64_t ox = int64_t{layer.origin_x} * kOne;
    const int64_t oy = int64_t{layer.origin_y} * kOne;
    if (tables == nullptr || tables->filter == Filter::kBilinear) {
        // The filter is chosen once for the row, not per pixel.
        for (int32_t i = 0; i < count; ++i) {
            Bilinear(layer, positions[2 * i] - ox, positions[2 * i + 1] - oy, out + i);
        }
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        Filtered(layer, tables->filter, positions[2 * i] - ox, positions[2 * i + 1] - oy, out + i);
    }
}

template void PointSamples(const ZR_LayerDef&, const int32_t*, int32_t, ZR_Pixel8*);
template void PointSamples(const ZR_LayerDef&, const int32_t*, int32_t, ZR_Pixel16*);
template void PointSamples(const ZR_LayerDef&, const int32_t*, int32_t, ZR_PixelFloat*);

void FillSamplingOps(ZR_UtilityTable& utils, ZR_SamplingFloatSuite1& suite) {
    utils.PointSample8 = &PointSample<ZR_Pixel8>;
    utils.AreaSample8 = &AreaSample<ZR_Pixel8>;
    utils.PointSample16 = &PointSample<ZR_Pixel16>;
    utils.AreaSample16 = &AreaSample<ZR_Pixel16>;
    suite.NearestSampleFloat = &NearestSample<ZR_PixelFloat>;
    suite.PointSampleFloat = &PointSample<ZR_PixelFloat>;
    suite.AreaSampleFloat = &AreaSample<ZR_PixelFloat>;
}

}  // namespace detail

}  // namespace lentora::host
