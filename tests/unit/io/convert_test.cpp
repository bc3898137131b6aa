// SPDX-License-Identifier: Apache-2.0
// The one conversion of samples that every reader and writer uses gives what OpenImageIO gives
// for the same samples, from every pixel type the core formats store to the types the program
// reads into and writes from.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "imageio/image_spec.h"

namespace lentora::cli::io {
namespace {

OIIO::TypeDesc Oiio(Type t) {
    return OIIO::TypeDesc(static_cast<OIIO::TypeDesc::BASETYPE>(t.base));
}

/// Every 8- and 16-bit value, and floats across and beyond 0..1 with the edges of rounding.
std::vector<float> FloatSamples() {
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            2.0f,
                            1e-8f,
                            0.5f,
                            1.0f / 510,
                            3.0f / 510,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            65504.0f,
                            70000.0f};
    for (int i = 0; i <= 65535 * 2; ++i) v.push_back(static_cast<float>(i) / 131070.0f - 0.001f);
    return v;
}

template <typename T>
std::vector<T> IntegerSamples() {
    std::vector<T> v;
    const int64_t lo = std::numeric_limits<T>::min();
    const int64_t hi = std::numeric_limits<T>::max();
    const int64_t step = std::max<int64_t>(1, (hi - lo) / 200000);
    for (int64_t x = lo; x <= hi; x += step) v.push_back(static_cast<T>(x));
    v.push_back(static_cast<T>(hi));
    return v;
}

/// The types the program reads into and writes from are 8 and 16 bits and float; half is
/// what OpenEXR stores.
template <typename T>
void ExpectSameAsOiio(Type from, const std::vector<T>& src,
                      std::vector<Type> targets = {kUint8, kUint16, kHalf, kFloat}) {
    for (const Type to : targets) {
        const size_t n = src.size();
        std::vector<uint8_t> ours(n * to.BaseSize());
        std::vector<uint8_t> theirs(n * to.BaseSize());
        ConvertSamples(from, src.data(), sizeof(T), to, ours.data(),
                       static_cast<ptrdiff_t>(to.BaseSize()), n);
        ASSERT_TRUE(OIIO::convert_pixel_values(Oiio(from), src.data(), Oiio(to), theirs.data(),
                                               static_cast<int>(n)));
        size_t differing = 0;
        size_t first = n;
        for (size_t i = 0; i < n; ++i) {
            if (std::memcmp(&ours[i * to.BaseSize()], &theirs[i * to.BaseSize()], to.BaseSize()) !=
                0) {
                if (first == n) first = i;
                ++differing;
            }
        }
        EXPECT_EQ(differing, 0u) << from.BaseName() << " to " << to.BaseName()
                                 << ", first at sample " << first << " of " << n;
    }
}

TEST(ConvertSamples, GivesOpenImageIOsValuesForEveryPairOfPixelTypes) {
    ExpectSameAsOiio(kUint8, IntegerSamples<uint8_t>());
    ExpectSameAsOiio(kUint16, IntegerSamples<uint16_t>());
    ExpectSameAsOiio(Type(Base::kInt16), IntegerSamples<int16_t>(), {kHalf, kFloat});
    ExpectSameAsOiio(kUint32, IntegerSamples<uint32_t>());
    ExpectSameAsOiio(kFloat, FloatSamples());
    std::vector<uint16_t> halves;
    for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
        if ((bits & 0x7c00) == 0x7c00 && (bits & 0x3ff) != 0) continue;  // NaN: no rule to match
        halves.push_back(static_cast<uint16_t>(bits));
    }
    ExpectSameAsOiio(kHalf, halves);
}

TEST(ConvertSamples, FollowsStridesOnBothSides) {
    const uint16_t src[] = {0, 99, 65535, 99, 32768, 99};
    float dst[6] = {-1, -1, -1, -1, -1, -1};
    ConvertSamples(kUint16, src, 4, kFloat, dst, 8, 3);
    EXPECT_EQ(dst[0], 0.0f);
    EXPECT_EQ(dst[1], -1.0f);
    EXPECT_EQ(dst[2], 1.0f);
    EXPECT_EQ(dst[4], 32768.0f * (1.0f / 65535.0f));
}

}  // namespace
}  // namespace lentora::cli::io
