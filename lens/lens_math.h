// SPDX-License-Identifier: Apache-2.0
// The host math that the lens arithmetic uses, as a small table of functions. The lens model and
// the mappings are pure functions of a LensModel and this table; the render side fills it from
// the host's utility table, and a test can fill it from <cmath>.
#pragma once

#include "host/host_api.h"

namespace lentora {

/// The transcendental functions of the lens arithmetic.
struct LensMath {
    double (*sqrt)(double x) = nullptr;
    double (*tan)(double x) = nullptr;
    double (*atan2)(double y, double x) = nullptr;
    double (*cos)(double x) = nullptr;
};

/// The table over the host's utility functions.
inline LensMath LensMathOf(const ZR_UtilityTable& utils) {
    return LensMath{utils.Sqrt, utils.Tan, utils.Atan2, utils.Cos};
}

}  // namespace lentora
