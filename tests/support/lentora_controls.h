// Lentora's controls by their parameter index, in declaration order, as a host sees them: the
// tests that drive the built module through a host use these rather than the effect's own
// headers.
#pragma once

#include <cstdint>

namespace lentora::test {

constexpr int32_t kFov = 1;
constexpr int32_t kReverse = 2;
constexpr int32_t kOrientation = 3;
constexpr int32_t kCenter = 4;
constexpr int32_t kOptimal = 5;
constexpr int32_t kResize = 6;

}  // namespace lentora::test
