// SPDX-License-Identifier: Apache-2.0
// What every host of Lentora knows about the effect's own controls: the position in the
// parameter list where the module declares each of its six controls, the name hosts give it (the
// program's option without "--", the Python module's keyword) and its kind; and the ST-map, the
// render of a coordinate image turned into source positions.
#pragma once

#include <cstdint>

#include "lentora_host/effect.h"
#include "lentora_host/image.h"
#include "lentora_host/params.h"

namespace lentora::host {

/// Parameter indices of Lentora's controls, as its module declares them.
enum LensControl : int32_t {
    kLensFov = 1,
    kLensReverse = 2,
    kLensOrientation = 3,
    kLensCenter = 4,
    kLensOptimal = 5,
    kLensResize = 6,
};

/// One of Lentora's controls: where it is declared, the name hosts give it, its kind, and one
/// line of help that hosts show beside it (tooltips, generated effect descriptions).
struct LensControlSlot {
    LensControl index;
    const char* name;
    ControlKind kind;
    const char* help;
};

/// The six controls in declaration order (kLensControls[i].index == i + 1).
inline constexpr LensControlSlot kLensControls[] = {
    {kLensFov, "fov", ControlKind::kSlider,
     "Field of view in degrees along the orientation; 0 leaves the image unchanged"},
    {kLensReverse, "reverse", ControlKind::kCheckbox,
     "Remove distortion instead of introducing it"},
    {kLensOrientation, "orientation", ControlKind::kPopup,
     "The extent of the frame that the field of view spans"},
    {kLensCenter, "center", ControlKind::kPoint, "The lens centre (by default the middle)"},
    {kLensOptimal, "optimal", ControlKind::kCheckbox, "Scale the image by the angle of its corner"},
    {kLensResize, "resize", ControlKind::kPopup,
     "How far the output may grow when distortion is removed"},
};

/// The slot of a control index from 1 to 6.
inline const LensControlSlot& LensControlAt(LensControl index) { return kLensControls[index - 1]; }

/// The first of the six controls that the effect does not declare at its index with its kind
/// (a module that is not Lentora), or null when all six are where hosts expect them.
const LensControlSlot* MissingLensControl(const Effect& effect);

/// The coordinate image of an ST-map of width x height: each pixel holds its own normalised
/// position, u = (x + 0.5) / W in red and v = 1 - (y + 0.5) / H in green, opaque, at float
/// depth. Throws HostError when the image cannot be had.
Image StmapCoordinates(int32_t width, int32_t height);

/// Turns the render of StmapCoordinates into the map, in place: the rendered colour is the
/// coordinates weighted by coverage, so dividing by alpha gives the source position; pixels
/// without a source become all zero, blue is cleared.
void StmapFromRender(Image& map);

}  // namespace lentora::host
