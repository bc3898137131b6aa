// SPDX-License-Identifier: Apache-2.0
// What fit and explain say of a lens of lensfun's database: the exact path (its own map written
// as an ST-map and applied) and, for explain, the other tools' nearest models of that map.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fit/lens_models.h"
#include "fit/lensfun.h"

namespace lentora::cli {
namespace {

using Json = nlohmann::ordered_json;

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

/// The lens options of line as typed, quoted for a shell.
std::string LensfunOptions(const CommandLine& line) {
    auto quoted = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string s = "--lensfun " + quoted(line.lensfun[0]) + " " + quoted(line.lensfun[1]) +
                    " --focal " + Number(line.focal.value_or(0.0));
    if (line.crop_factor) s += " --crop-factor " + Number(*line.crop_factor);
    return s;
}

}  // namespace

std::string ExactPathOf(const CommandLine& line, Size frame) {
    if (line.lensfun.empty()) return "";
    const std::string size = std::to_string(frame.width) + "x" + std::to_string(frame.height);
    return "; its exact map corrects it: lentora stmap correct.exr --size " + size + " " +
           LensfunOptions(line) + " --reverse, then lentora remap INPUT correct.exr OUTPUT";
}

Status ExplainLensfun(const CommandLine& line) {
    const Size frame = *line.size;
    const bool correct = line.lens.reverse && line.lens.reverse->keys.front().value;
    std::unique_ptr<LensfunLens> lens;
    const LensfunRequest request{line.lensfun[0], line.lensfun[1], line.focal.value_or(0.0),
                                 line.crop_factor};
    if (Status s = LensfunLens::Open(request, frame, correct, lens); !s.ok()) return s;
    const LensMap map = SampleModel(frame, [&](Point2 p) { return lens->Source(p); });
    const Point2 centre{frame.width / 2.0, frame.height / 2.0};
    const std::string size = std::to_string(frame.width) + "x" + std::to_string(frame.height);
    const std::string stmap = "lentora stmap MAP.exr --size " + size + " " + LensfunOptions(line) +
                              (correct ? " --reverse" : "");
    const Barrel barrel = FitBarrel(map, centre);
    const Residual rb = Compare(map, barrel);
    const LensCorrection lc = FitLensCorrection(map, centre);
    const Residual rl = Compare(map, lc);
    if (line.json) {
        Json out;
        out["lens"] = lens->Name();
        out["calibration"] = lens->Calibration();
        out["direction"] = correct ? "removed" : "introduced";
        out["displacement_rms_px"] = DisplacementRms(map);
        out["exact"] = {{"stmap", stmap}, {"remap", "lentora remap INPUT MAP.exr OUTPUT"}};
        out["barrel"] = {{"a", barrel.a},    {"b", barrel.b},           {"c", barrel.c},
                         {"d", barrel.d},    {"x", barrel.x},           {"y", barrel.y},
                         {"rms_px", rb.rms}, {"largest_px", rb.largest}};
        out["lenscorrection"] = {{"k1", lc.k1}, {"k2", lc.k2},      {"cx", lc.cx},
                                 {"cy", lc.cy}, {"rms_px", rl.rms}, {"largest_px", rl.largest}};
        std::printf("%s\n", out.dump(2).c_str());
        return Status::Ok();
    }
    std::printf("%s: %s, distortion %s (%.3f px RMS over %s)\n", lens->Name().c_str(),
                lens->Calibration().c_str(), correct ? "removed" : "introduced",
                DisplacementRms(map), size.c_str());
    std::printf("exact:          %s\n                lentora remap INPUT MAP.exr OUTPUT\n",
                stmap.c_str());
    std::printf(
        "ImageMagick:    -distort Barrel \"%s %s %s %s %s %s\"  (%.4f px RMS, %.4f px "
        "largest)\n",
        Number(barrel.a).c_str(), Number(barrel.b).c_str(), Number(barrel.c).c_str(),
        Number(barrel.d).c_str(), Number(barrel.x).c_str(), Number(barrel.y).c_str(), rb.rms,
        rb.largest);
    std::printf(
        "ffmpeg:         lenscorrection=cx=%s:cy=%s:k1=%s:k2=%s  (%.4f px RMS, %.4f px "
        "largest)\n",
        Number(lc.cx).c_str(), Number(lc.cy).c_str(), Number(lc.k1).c_str(), Number(lc.k2).c_str(),
        rl.rms, rl.largest);
    std::printf("Lentora:        lentora fit --size %s %s\n", size.c_str(),
                LensfunOptions(line).c_str());
    return Status::Ok();
}

}  // namespace lentora::cli
