// SPDX-License-Identifier: Apache-2.0
// lentora fit: from another tool's lens data (an OpenCV calibration, ffmpeg lenscorrection
// coefficients, ImageMagick Barrel coefficients) to the Lentora setting that matches it best.
// lentora explain: from a Lentora setting to each tool's nearest equivalent. Both compare maps
// (output position to the source position it samples) over a grid of the frame; Lentora's map
// is always the effect's own, rendered through the module (LensMapper).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fit/lens_models.h"
#include "fit/lensfun.h"
#include "lentora_host/errors.h"
#include "programs/lentora/commands.h"

namespace lentora::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

/// A fit that leaves more than this RMS error in pixels, and more than kMostRelative of the
/// model's own displacement, is refused: the model is not a lens one field of view describes.
constexpr double kMostRms = 0.5;
constexpr double kMostRelative = 0.05;
/// Field-of-view search: a coarse scan at this step, then golden sections to this width.
constexpr double kScanStep = 5.0;
constexpr double kFovTolerance = 1e-6;
constexpr double kLargestFov = 179.99;
/// Distance from the frame's edge, in pixels, within which the effect's map has no sample
/// either way (its source is sampled partly outside the frame).
constexpr double kInside = 2.0;

/// The radial model to match: the source of each output position, and its centre.
struct Target {
    std::function<Point2(Point2)> source;
    Point2 centre;
    std::string what;  ///< for messages: "the OpenCV calibration", ...
    /// The refusal of a lens that moves part of the frame beyond any measurable distance (an
    /// infinite or undefined source, or one whose squared distance overflows): a coefficient
    /// such as 1e308 or a focal length such as 1e-300.
    Status unmeasurable;
};

/// The refusal of a lens given by option (--opencv, ...) or read from a file whose name is
/// quoted, when its map has no finite measure.
Status Unmeasurable(ExitStatus code, const std::string& subject, bool has_focal_length) {
    return Status::Fail(
        code, subject + " moves part of the frame beyond any measurable distance (" +
                  (has_focal_length ? "a coefficient or the focal length is" : "a coefficient is") +
                  " out of range)");
}

std::string Number(double v, int digits = 10) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    return text;
}

std::string Fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s == "-0" ? "0" : s;
}

Animated<double> ConstantNumber(double v) {
    Animated<double> a;
    a.keys.push_back({0, v});
    return a;
}
Animated<bool> ConstantSwitch(bool v) {
    Animated<bool> a;
    a.keys.push_back({0, v});
    return a;
}
Animated<PointValue> ConstantPoint(Point2 p) {
    Animated<PointValue> a;
    a.keys.push_back({0, {p.x, p.y}});
    return a;
}

/// Mean squared distance between the effect's map and the target over the target's grid; an
/// output the effect leaves without a source counts as far off when the target samples well
/// inside the frame there (so that a stronger lens cannot look better by covering less).
double Objective(const LensMap& lentora, const LensMap& target) {
    double sum = 0.0;
    size_t j = 0;
    const double far = 0.25 * static_cast<double>(target.frame.width) * target.frame.width;
    for (size_t i = 0; i < target.output.size(); ++i) {
        const Point2 out = target.output[i];
        if (j < lentora.output.size() && lentora.output[j].x == out.x &&
            lentora.output[j].y == out.y) {
            const double dx = lentora.source[j].x - target.source[i].x;
            const double dy = lentora.source[j].y - target.source[i].y;
            sum += dx * dx + dy * dy;
            ++j;
        } else {
            const Point2 s = target.source[i];
            if (s.x >= kInside && s.y >= kInside && s.x <= target.frame.width - kInside &&
                s.y <= target.frame.height - kInside) {
                sum += far;
            }
        }
    }
    return target.output.empty() ? 0.0 : sum / static_cast<double>(target.output.size());
}

/// The residual of the effect's map against the target on the outputs both have.
Residual Against(const LensMap& lentora, const Target& target) {
    return ResidualOf(lentora, target.source);
}

struct FitResult {
    double fov = 0.0;
    bool reverse = false;
    Residual residual;
    double displacement = 0.0;
    size_t samples = 0;
    size_t covered = 0;
};

Status FitFov(LensMapper& mapper, const CommandLine& line, const Target& target, Size frame,
              FitResult& fit) {
    const LensMap wanted = SampleModel(frame, target.source);
    fit.displacement = DisplacementRms(wanted);
    fit.samples = wanted.output.size();
    // A source at infinity, undefined or too far to square leaves every measure inf or nan.
    if (!std::isfinite(fit.displacement)) return target.unmeasurable;
    // The direction: a model that samples nearer the centre pushes the image outward, which is
    // Lentora's removal of distortion; one that samples farther out draws it in.
    double outward = 0.0;
    for (size_t i = 0; i < wanted.output.size(); ++i) {
        const Point2 o{wanted.output[i].x - target.centre.x, wanted.output[i].y - target.centre.y};
        const Point2 s{wanted.source[i].x - target.centre.x, wanted.source[i].y - target.centre.y};
        outward += std::hypot(o.x, o.y) - std::hypot(s.x, s.y);
    }
    fit.reverse = outward > 0.0;

    LensControls lens = line.lens;
    lens.reverse = ConstantSwitch(fit.reverse);
    lens.center = ConstantPoint(target.centre);
    Status failed;
    auto cost = [&](double fov) {
        if (!failed.ok()) return 0.0;
        lens.fov = ConstantNumber(fov);
        LensMap map;
        if (Status s = mapper.Map(lens, map); !s.ok()) {
            failed = s;
            return 0.0;
        }
        return Objective(map, wanted);
    };
    double best = 0.0;
    double best_cost = 0.0;
    for (double fov = kScanStep; fov < 180.0; fov += kScanStep) {
        const double c = cost(fov);
        if (!failed.ok()) return failed;
        if (best == 0.0 || c < best_cost) {
            best = fov;
            best_cost = c;
        }
    }
    // Golden sections around the best step.
    const double phi = (std::sqrt(5.0) - 1.0) / 2.0;
    double lo = std::max(1e-3, best - kScanStep);
    double hi = std::min(kLargestFov, best + kScanStep);
    double a = hi - phi * (hi - lo);
    double b = lo + phi * (hi - lo);
    double ca = cost(a);
    double cb = cost(b);
    while (hi - lo > kFovTolerance && failed.ok()) {
        if (ca < cb) {
            hi = b;
            b = a;
            cb = ca;
            a = hi - phi * (hi - lo);
            ca = cost(a);
        } else {
            lo = a;
            a = b;
            ca = cb;
            b = lo + phi * (hi - lo);
            cb = cost(b);
        }
    }
    if (!failed.ok()) return failed;
    fit.fov = (lo + hi) / 2.0;
    lens.fov = ConstantNumber(fit.fov);
    LensMap map;
    if (Status s = mapper.Map(lens, map); !s.ok()) return s;
    fit.residual = Against(map, target);
    fit.covered = map.output.size();
    if (!std::isfinite(fit.fov) || !std::isfinite(fit.residual.rms) ||
        !std::isfinite(fit.residual.largest)) {
        return target.unmeasurable;
    }
    return Status::Ok();
}

/// The key path ("opencv.rms_px") of the first number in j that is not finite, or "".
std::string NonFiniteIn(const Json& j, const std::string& path = "") {
    if (j.is_number_float() && !std::isfinite(j.get<double>())) return path;
    if (j.is_object()) {
        for (const auto& [key, value] : j.items()) {
            const std::string found = NonFiniteIn(value, path.empty() ? key : path + "." + key);
            if (!found.empty()) return found;
        }
    }
    if (j.is_array()) {
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string found = NonFiniteIn(j[i], path + "[" + std::to_string(i) + "]");
            if (!found.empty()) return found;
        }
    }
    return {};
}

std::string OrientationName(const CommandLine& line) {
    const int32_t o = line.lens.orientation ? line.lens.orientation->keys[0].value : 1;
    return std::string(OrientationNames()[static_cast<size_t>(o - 1)]);
}

bool OptimalOf(const CommandLine& line) {
    return line.lens.optimal && line.lens.optimal->keys[0].value;
}

Status ConstantOnly(const CommandLine& line) {
    const bool animated = (line.lens.fov && !line.lens.fov->constant) ||
                          (line.lens.reverse && !line.lens.reverse->constant) ||
                          (line.lens.orientation && !line.lens.orientation->constant) ||
                          (line.lens.center && !line.lens.center->constant) ||
                          (line.lens.optimal && !line.lens.optimal->constant);
    if (animated) {
        return Status::Fail(kExitUsage, "lentora " + std::string(CommandName(line.command)) +
                                            " takes constant values, not keyframes");
    }
    return Status::Ok();
}

/// The target of fit's command line, for a frame of size.
Status TargetOf(const CommandLine& line, Size& frame, Target& target) {
    if (!line.lensfun.empty()) {
        // lensfun's correction, as OpenCV's undistortion: the source each output samples.
        std::unique_ptr<LensfunLens> opened;
        const LensfunRequest request{line.lensfun[0], line.lensfun[1], line.focal.value_or(0.0),
                                     line.crop_factor};
        if (Status s = LensfunLens::Open(request, frame, true, opened); !s.ok()) return s;
        const std::shared_ptr<const LensfunLens> lens(std::move(opened));
        target.source = [lens](Point2 p) { return lens->Source(p); };
        target.centre = {frame.width / 2.0, frame.height / 2.0};
        target.what = "the lensfun lens " + lens->Name();
        return Status::Ok();
    }
    if (line.opencv) {
        OpenCvLens lens;
        Parsed<OpenCvLens> numbers;
        const bool inline_numbers = line.opencv->find(',') != std::string::npos &&
                                    (numbers = ParseOpenCvNumbers(*line.opencv)).ok();
        if (inline_numbers) {
            lens = numbers.value;
            target.unmeasurable = Unmeasurable(kExitUsage, "--opencv: the lens", true);
            if (frame.width == 0) {
                return Status::Fail(kExitUsage, "--size WxH is missing (the numbers do not say)");
            }
        } else if (std::error_code ec;
                   line.opencv->find(',') != std::string::npos && !fs::exists(*line.opencv, ec)) {
            // Numbers that do not parse, unless a file has that name (looked up, not opened: a
            // FIFO's open would wait for a writer).
            return Status::Fail(kExitUsage, "--opencv: " + numbers.error);
        } else {
            const Parsed<OpenCvCalibration> cal = ReadOpenCvCalibration(*line.opencv);
            if (!cal.ok()) {
                return Status::Fail(
                    kExitInput, "cannot read " + host::QuotedName(*line.opencv) + ": " + cal.error);
            }
            lens = cal.value.lens;
            target.unmeasurable = Unmeasurable(
                kExitInput, "cannot read " + host::QuotedName(*line.opencv) + ": its lens", true);
            const Size calibrated = cal.value.size;
            if (frame.width == 0) {
                if (calibrated.width <= 0 || calibrated.height <= 0) {
                    return Status::Fail(kExitUsage,
                                        "--size WxH is missing (the calibration file has no "
                                        "image_width and image_height)");
                }
                frame = calibrated;
            } else if (calibrated.width > 0 && calibrated.height > 0 && !(calibrated == frame)) {
                // The same lens at another resolution: the camera matrix scales with it.
                const double sx = static_cast<double>(frame.width) / calibrated.width;
                const double sy = static_cast<double>(frame.height) / calibrated.height;
                lens.fx *= sx;
                lens.fy *= sy;
                lens.cx = (lens.cx + 0.5) * sx - 0.5;
                lens.cy = (lens.cy + 0.5) * sy - 0.5;
            }
        }
        target.source = [lens](Point2 p) { return lens.Source(p); };
        target.centre = {lens.cx + 0.5, lens.cy + 0.5};
        target.what = "the OpenCV lens";
        return Status::Ok();
    }
    if (line.lenscorrection) {
        const std::vector<double>& v = *line.lenscorrection;
        LensCorrection lens;
        lens.k1 = v[0];
        lens.k2 = v[1];
        if (v.size() == 3) {
            return Status::Fail(kExitUsage, "--lenscorrection: cx and cy come together");
        }
        if (v.size() == 4) {
            lens.cx = v[2];
            lens.cy = v[3];
            if (lens.cx < 0 || lens.cx > 1 || lens.cy < 0 || lens.cy > 1) {
                return Status::Fail(kExitUsage, "--lenscorrection: cx and cy are 0 to 1");
            }
        }
        const Size f = frame;
        target.source = [lens, f](Point2 p) { return lens.Source(p, f); };
        target.centre = lens.Centre(frame);
        target.what = "the lenscorrection lens";
        target.unmeasurable = Unmeasurable(kExitUsage, "--lenscorrection: the lens", false);
        return Status::Ok();
    }
    const std::vector<double>& v = *line.barrel;
    Barrel lens;
    lens.a = v[0];
    lens.b = v[1];
    lens.c = v[2];
    lens.d = v.size() >= 4 ? v[3] : 1.0 - v[0] - v[1] - v[2];
    lens.x = v.size() == 6 ? v[4] : frame.width / 2.0;
    lens.y = v.size() == 6 ? v[5] : frame.height / 2.0;
    const Size f = frame;
    target.source = [lens, f](Point2 p) { return lens.Source(p, f); };
    target.centre = {lens.x, lens.y};
    target.what = "the Barrel lens";
    target.unmeasurable = Unmeasurable(kExitUsage, "--barrel: the lens", false);
    return Status::Ok();
}

/// The Lentora options of a setting. A fitted setting is shown to 4 decimals, which is finer than
/// its fit; a setting the user gave (exact) is written so that it reads back as the same numbers,
/// lest a field of view of 179.99998 become 180, which is refused.
std::string LentoraOptions(double fov, bool reverse, Point2 centre, const CommandLine& line,
                           bool exact) {
    auto number = [exact](double v) { return exact ? host::ShortestNumber(v) : Fixed(v, 4); };
    std::string s = "--fov " + number(fov);
    if (reverse) s += " --reverse";
    s += " --center " + number(centre.x) + "," + number(centre.y);
    if (OrientationName(line) != "horizontal") s += " --orientation " + OrientationName(line);
    if (OptimalOf(line)) s += " --optimal";
    return s;
}

}  // namespace

Status LensDataMap(const CommandLine& line, Size frame, std::function<Point2(Point2)>& source) {
    Target target;
    if (Status s = TargetOf(line, frame, target); !s.ok()) return s;
    source = std::move(target.source);
    return Status::Ok();
}

Status RunFit(const CommandLine& line) {
    if (Status s = ConstantOnly(line); !s.ok()) return s;
    Size frame = line.size.value_or(Size{});
    Target target;
    if (Status s = TargetOf(line, frame, target); !s.ok()) return s;
    LensMapper mapper;
    if (Status s = mapper.Open(line, frame); !s.ok()) return s;
    FitResult fit;
    if (Status s = FitFov(mapper, line, target, frame, fit); !s.ok()) return s;

    const std::string options = LentoraOptions(fit.fov, fit.reverse, target.centre, line, false);
    const bool follows =
        fit.residual.rms <= kMostRms || fit.residual.rms <= kMostRelative * fit.displacement;
    const double coverage =
        fit.samples == 0 ? 1.0
                         : static_cast<double>(fit.covered) / static_cast<double>(fit.samples);
    if (!follows) {
        char text[400];
        std::snprintf(text, sizeof text,
                      "%s is outside what Lentora's one-parameter lens can follow: the closest "
                      "setting (%s) leaves %.3f px RMS and %.3f px at most against a distortion "
                      "of %.3f px RMS (a wave-shaped or decentred distortion, or one of another "
                      "kind)",
                      target.what.c_str(), options.c_str(), fit.residual.rms, fit.residual.largest,
                      fit.displacement);
        return Status::Fail(kExitEffect, text + ExactPathOf(line, frame));
    }
    if (line.json) {
        Json j;
        j["fov"] = fit.fov;
        j["reverse"] = fit.reverse;
        j["center"] = {target.centre.x, target.centre.y};
        j["orientation"] = OrientationName(line);
        j["optimal"] = OptimalOf(line);
        j["options"] = options;
        j["rms_px"] = fit.residual.rms;
        j["largest_px"] = fit.residual.largest;
        j["displacement_rms_px"] = fit.displacement;
        j["coverage"] = coverage;
        j["width"] = frame.width;
        j["height"] = frame.height;
        std::printf("%s\n", j.dump(2).c_str());
        return Status::Ok();
    }
    std::printf("%s\n", options.c_str());
    std::printf("residual %.4f px RMS, %.4f px largest, over %d x %d (distortion %.3f px RMS",
                fit.residual.rms, fit.residual.largest, frame.width, frame.height,
                fit.displacement);
    if (coverage < 0.999) std::printf("; the lens covers %.1f %% of the frame", 100.0 * coverage);
    std::printf(")\n");
    return Status::Ok();
}

Status RunExplain(const CommandLine& line) {
    if (!line.lensfun.empty()) return ExplainLensfun(line);
    if (Status s = ConstantOnly(line); !s.ok()) return s;
    if (!line.lens.fov) return Status::Fail(kExitUsage, "--fov is missing");
    const Size frame = *line.size;
    LensMapper mapper;
    if (Status s = mapper.Open(line, frame); !s.ok()) return s;
    LensMap map;
    if (Status s = mapper.Map(line.lens, map); !s.ok()) return s;
    const double fov = line.lens.fov->keys[0].value;
    const bool reverse = line.lens.reverse && line.lens.reverse->keys[0].value;
    const PointValue given =
        line.lens.center ? InPixels(line.lens.center->keys[0].value, frame.width, frame.height)
                         : PointValue{frame.width / 2.0, frame.height / 2.0};
    const Point2 centre{given.x, given.y};
    const bool optimal = OptimalOf(line);
    const std::string orientation = OrientationName(line);
    const bool square = !line.pixel_aspect ||
                        line.pixel_aspect->num == static_cast<int32_t>(line.pixel_aspect->den);

    // The lens's focal length in pixels: the chosen half extent over the tangent of half the
    // field of view. It normalises OpenCV's coordinates and sizes v360's fields of view.
    const double w = frame.width, h = frame.height;
    const double half_extent = orientation == "vertical"   ? h / 2.0
                               : orientation == "diagonal" ? std::hypot(w, h) / 2.0
                                                           : w / 2.0;
    const double focal = half_extent / std::tan(fov * M_PI / 360.0);
    // A field of view of 0 (or one too small for its focal length to be finite) leaves the frame
    // unchanged: every tool's equivalent is no distortion, and OpenCV's, whose coefficients are
    // then all 0, may take any focal length; that of a 90-degree lens is given.
    const bool unchanged = !std::isfinite(focal);
    const double opencv_focal = unchanged ? half_extent : focal;

    const std::string lentora = LentoraOptions(fov, reverse, centre, line, true);
    const std::string size = std::to_string(frame.width) + "x" + std::to_string(frame.height);
    Json out;
    out["lentora"] = {{"options", lentora},
                      {"width", frame.width},
                      {"height", frame.height},
                      {"focal_px", unchanged ? Json(nullptr) : Json(focal)},
                      {"samples", map.output.size()}};

    // ffmpeg v360: orthographic <-> flat is exactly this lens when it is centred, has square
    // pixels and no optimal-pixels scale, and (introducing) the rim lies outside the frame.
    {
        Json v;
        // v360 spans an output's field of view over its pixels' outer edges but an input's
        // over its outer pixels' centres (size - 1 pixels): measured, and exact with it.
        const double hx = w / (2.0 * focal);
        const double hy = h / (2.0 * focal);
        const double in_x = (w - 1.0) / (2.0 * focal);
        const double in_y = (h - 1.0) / (2.0 * focal);
        // v360 centres its lens in the frame. A centre up to a pixel from the middle (half a
        // pixel is the usual slip between conventions of pixel centres) still gets the filter,
        // with the residual that the offset leaves; further off, v360 is no match.
        constexpr double kNearMiddlePx = 1.0;
        const double off_middle = std::hypot(centre.x - w / 2.0, centre.y - h / 2.0);
        const bool centred = off_middle <= kNearMiddlePx;
        const bool possible =
            !unchanged && centred && !optimal && square && (reverse || (hx <= 1.0 && hy <= 1.0));
        if (possible) {
            auto flat = [](double t) { return 2.0 * std::atan(t) * 180.0 / M_PI; };
            auto og = [](double s) { return 2.0 * std::asin(std::min(1.0, s)) * 180.0 / M_PI; };
            std::string filter;
            if (reverse) {
                filter = "v360=input=og:output=flat:ih_fov=" + Number(og(in_x)) +
                         ":iv_fov=" + Number(og(in_y)) + ":h_fov=" + Number(flat(hx)) +
                         ":v_fov=" + Number(flat(hy));
            } else {
                filter = "v360=input=flat:output=og:ih_fov=" + Number(flat(in_x)) +
                         ":iv_fov=" + Number(flat(in_y)) + ":h_fov=" + Number(og(hx)) +
                         ":v_fov=" + Number(og(hy));
            }
            filter += ":w=" + std::to_string(frame.width) + ":h=" + std::to_string(frame.height) +
                      ":interp=line";
            // The same rays as Lentora's own map: radius f tan(t) against f sin(t).
            const Residual r = ResidualOf(map, [&](Point2 p) {
                const double dx = p.x - w / 2.0, dy = p.y - h / 2.0;
                const double rr = std::hypot(dx, dy);
                if (rr == 0.0) return p;
                const double t =
                    reverse ? std::atan(rr / focal) : std::asin(std::min(1.0, rr / focal));
                const double rs = reverse ? focal * std::sin(t) : focal * std::tan(t);
                return Point2{w / 2.0 + dx * rs / rr, h / 2.0 + dy * rs / rr};
            });
            v = {{"filter", filter},
                 {"command", "ffmpeg -i IN -vf \"" + filter + "\" OUT"},
                 {"rms_px", r.rms},
                 {"largest_px", r.largest}};
            if (off_middle > 1e-9) {
                v["note"] = "v360 centres its lens in the frame, " + Number(off_middle) +
                            " px from this lens's centre; the residual includes the offset";
            }
        } else {
            v = {{"filter", nullptr},
                 {"why", unchanged  ? "the field of view leaves the frame unchanged; no filter "
                                      "is needed"
                         : !centred ? "v360 has no off-centre lens"
                         : optimal  ? "v360 has no optimal-pixels scale"
                         : !square  ? "v360 has square pixels only"
                                    : "the lens's rim lies inside the frame"}};
        }
        out["v360"] = v;
    }
    {
        const LensCorrection lc = FitLensCorrection(map, centre);
        const Residual r = Compare(map, lc);
        // ffmpeg's default nearest-neighbour interpolation: its bilinear mode (i=bilinear)
        // samples half a pixel right of and below the position the filter computes.
        const std::string filter = "lenscorrection=cx=" + Number(lc.cx) + ":cy=" + Number(lc.cy) +
                                   ":k1=" + Number(lc.k1) + ":k2=" + Number(lc.k2);
        Json j = {{"k1", lc.k1},      {"k2", lc.k2},
                  {"cx", lc.cx},      {"cy", lc.cy},
                  {"filter", filter}, {"command", "ffmpeg -i IN -vf \"" + filter + "\" OUT"},
                  {"rms_px", r.rms},  {"largest_px", r.largest}};
        if (std::fabs(lc.k1) > 1.0 || std::fabs(lc.k2) > 1.0) {
            j["note"] = "k1 or k2 lies outside ffmpeg's range -1 to 1";
        }
        out["lenscorrection"] = j;
    }
    {
        const Barrel b = FitBarrel(map, centre);
        const Residual r = Compare(map, b);
        const std::string args = Number(b.a) + " " + Number(b.b) + " " + Number(b.c) + " " +
                                 Number(b.d) + " " + Number(b.x) + " " + Number(b.y);
        out["barrel"] = {{"a", b.a},
                         {"b", b.b},
                         {"c", b.c},
                         {"d", b.d},
                         {"x", b.x},
                         {"y", b.y},
                         {"command", "convert IN -virtual-pixel transparent -distort Barrel \"" +
                                         args + "\" OUT"},
                         {"rms_px", r.rms},
                         {"largest_px", r.largest}};
    }
    {
        const OpenCvLens plain = FitOpenCv(map, centre, opencv_focal, false);
        const OpenCvLens rational = FitOpenCv(map, centre, opencv_focal, true);
        const Residual rp = Compare(map, plain);
        const Residual rr = Compare(map, rational);
        const bool use_rational = rr.rms < rp.rms;
        const OpenCvLens& lens = use_rational ? rational : plain;
        const Residual& r = use_rational ? rr : rp;
        const Json k = {lens.fx, 0.0, lens.cx, 0.0, lens.fy, lens.cy, 0.0, 0.0, 1.0};
        Json d = {lens.k1, lens.k2, lens.p1, lens.p2, lens.k3};
        if (use_rational) {
            d.push_back(lens.k4);
            d.push_back(lens.k5);
            d.push_back(lens.k6);
        }
        std::string dtext;
        for (const auto& v : d) dtext += (dtext.empty() ? "" : ", ") + Number(v.get<double>());
        const std::string snippet = "K = np.array([[" + Number(lens.fx) + ", 0, " +
                                    Number(lens.cx) + "], [0, " + Number(lens.fy) + ", " +
                                    Number(lens.cy) + "], [0, 0, 1]]); D = np.array([" + dtext +
                                    "]); out = cv2.undistort(img, K, D)";
        out["opencv"] = {{"model", use_rational ? "rational" : "radial"},
                         {"camera_matrix", k},
                         {"distortion_coefficients", d},
                         {"snippet", snippet},
                         {"rms_px", r.rms},
                         {"largest_px", r.largest}};
    }
    {
        std::string command = "lentora stmap map.exr --size " + size + " " + lentora;
        if (line.pixel_aspect) {
            command += " --pixel-aspect " + std::to_string(line.pixel_aspect->num) + "/" +
                       std::to_string(line.pixel_aspect->den);
        }
        out["stmap"] = {{"command", command}, {"rms_px", 0.0}, {"largest_px", 0.0}};
    }
    if (const std::string where = NonFiniteIn(out); !where.empty()) {
        return Status::Fail(kExitEffect, "the setting " + lentora + " has no finite " + where +
                                             "; nothing is printed");
    }
    if (line.json) {
        std::printf("%s\n", out.dump(2).c_str());
        return Status::Ok();
    }
    auto residual = [](const Json& j) {
        char text[96];
        std::snprintf(text, sizeof text, "residual %.4f px RMS, %.4f px largest",
                      j["rms_px"].get<double>(), j["largest_px"].get<double>());
        return std::string(text);
    };
    if (unchanged) {
        std::printf("Lentora %s on %d x %d (no distortion), as the other tools write it:\n",
                    lentora.c_str(), frame.width, frame.height);
    } else {
        std::printf("Lentora %s on %d x %d (focal length %.3f px), as the other tools write it:\n",
                    lentora.c_str(), frame.width, frame.height, focal);
    }
    if (out["v360"]["filter"].is_null()) {
        std::printf("\nffmpeg v360: not exact here (%s)\n",
                    out["v360"]["why"].get<std::string>().c_str());
    } else {
        std::printf("\nffmpeg v360 (%s):\n  %s\n", residual(out["v360"]).c_str(),
                    out["v360"]["command"].get<std::string>().c_str());
        if (out["v360"].contains("note")) {
            std::printf("  (%s)\n", out["v360"]["note"].get<std::string>().c_str());
        }
    }
    std::printf("\nffmpeg lenscorrection (%s):\n  %s\n", residual(out["lenscorrection"]).c_str(),
                out["lenscorrection"]["command"].get<std::string>().c_str());
    if (out["lenscorrection"].contains("note")) {
        std::printf("  note: %s\n", out["lenscorrection"]["note"].get<std::string>().c_str());
    }
    std::printf("\nImageMagick Barrel (%s):\n  %s\n", residual(out["barrel"]).c_str(),
                out["barrel"]["command"].get<std::string>().c_str());
    std::printf("\nOpenCV, %s model (%s):\n  %s\n",
                out["opencv"]["model"].get<std::string>().c_str(), residual(out["opencv"]).c_str(),
                out["opencv"]["snippet"].get<std::string>().c_str());
    std::printf("\nAny tool that reads ST-maps (exact):\n  %s\n",
                out["stmap"]["command"].get<std::string>().c_str());
    return Status::Ok();
}

}  // namespace lentora::cli
