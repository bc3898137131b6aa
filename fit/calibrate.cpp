// SPDX-License-Identifier: Apache-2.0
// lentora calibrate: the effect's setting that straightens the rows and columns of a chessboard
// photographed through the lens. The corners come from OpenCV's detector in a plug-in loaded
// here only; the setting is fitted to the effect's own mappings in closed form (a corner seen at
// radius r from the lens centre comes out at r f / sqrt(f^2 - r^2) with distortion removed, at
// r f / sqrt(f^2 + r^2) with it introduced), by how straight the corrected lines are.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit/chessboard.h"
#include "fit/lens_models.h"
#include "lentora_host/errors.h"
#include "lentora_host/module.h"
#include "programs/lentora/commands.h"
#include "programs/lentora/image_io.h"

namespace lentora::cli {
namespace {

using Json = nlohmann::ordered_json;

/// A setting that leaves lines more than this share of their distortion bent has not
/// straightened them.
constexpr double kMostRemaining = 0.5;

/// The detector, loaded on first use and kept.
FindChessboardFn LoadDetector(std::string& error) {
    for (const std::string& candidate : host::ProgramFileCandidates("lentora_chessboard.so")) {
        dlerror();
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            error = "cannot load the chessboard detector " + candidate + ": " +
                    (why != nullptr ? why : "unknown error");
            continue;
        }
        if (void* entry = dlsym(handle, kChessboardEntry); entry != nullptr) {
            error.clear();
            return reinterpret_cast<FindChessboardFn>(entry);
        }
        error = "the chessboard detector " + candidate + " is not of this program";
    }
    if (error.empty()) error = "the chessboard detector (lentora_chessboard.so) is missing";
    return nullptr;
}

/// The corners of each photograph, row by row.
struct Board {
    std::vector<Point2> corners;
};

/// A setting of the lens: field of view, direction and centre.
struct Setting {
    double fov = 0.0;
    bool reverse = true;
    Point2 centre;
};

/// Where a point of the photograph lands with setting applied, or none beyond the lens's rim.
bool Corrected(const Setting& s, double focal, Point2 p, Point2& out) {
    const double dx = p.x - s.centre.x;
    const double dy = p.y - s.centre.y;
    const double r2 = dx * dx + dy * dy;
    const double f2 = focal * focal;
    double k = 1.0;
    if (s.reverse) {
        if (!(r2 < f2)) return false;
        k = focal / std::sqrt(f2 - r2);
    } else {
        k = focal / std::sqrt(f2 + r2);
    }
    out = {s.centre.x + dx * k, s.centre.y + dy * k};
    return true;
}

/// The mean of points.
Point2 Centroid(const std::vector<Point2>& points) {
    double mx = 0.0, my = 0.0;
    for (const Point2& p : points) {
        mx += p.x;
        my += p.y;
    }
    return {mx / static_cast<double>(points.size()), my / static_cast<double>(points.size())};
}

/// RMS distance of points from their total-least-squares line.
double LineResidual2(const std::vector<Point2>& points, double& sum, int64_t& count) {
    const auto [mx, my] = Centroid(points);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (const Point2& p : points) {
        sxx += (p.x - mx) * (p.x - mx);
        syy += (p.y - my) * (p.y - my);
        sxy += (p.x - mx) * (p.y - my);
    }
    // The smaller eigenvalue of the scatter matrix is the sum of squared distances.
    const double smaller =
        (sxx + syy) / 2.0 - std::sqrt((sxx - syy) * (sxx - syy) / 4.0 + sxy * sxy);
    sum += std::max(0.0, smaller);
    count += static_cast<int64_t>(points.size());
    return smaller;
}

/// RMS distance of points from their centroid.
double Spread(const std::vector<Point2>& points) {
    const auto [mx, my] = Centroid(points);
    double sum = 0.0;
    for (const Point2& p : points) sum += (p.x - mx) * (p.x - mx) + (p.y - my) * (p.y - my);
    return std::sqrt(sum / static_cast<double>(points.size()));
}

/// How straight the boards' rows and columns are with setting applied (none: as photographed):
/// the RMS distance of the corners from their lines, in pixels of the photograph (each board's
/// corrected corners are scaled back to the spread they have in it, so that shrinking the image
/// does not count as straightening it); infinity when a corner lies beyond the lens's rim.
double Straightness(const std::vector<Board>& boards, int columns, int rows, const Setting* s,
                    double half_extent) {
    const double focal = s != nullptr ? half_extent / std::tan(s->fov * M_PI / 360.0) : 0.0;
    double sum = 0.0;
    int64_t count = 0;
    std::vector<Point2> line;
    for (const Board& b : boards) {
        std::vector<Point2> moved(b.corners.size());
        for (size_t i = 0; i < b.corners.size(); ++i) {
            if (s == nullptr) {
                moved[i] = b.corners[i];
            } else if (!Corrected(*s, focal, b.corners[i], moved[i])) {
                return std::numeric_limits<double>::infinity();
            }
        }
        if (s != nullptr) {
            const double spread = Spread(moved);
            if (!(spread > 0.0)) return std::numeric_limits<double>::infinity();
            const double back = Spread(b.corners) / spread;
            for (Point2& p : moved) p = {p.x * back, p.y * back};
        }
        for (int r = 0; r < rows; ++r) {
            line.assign(moved.begin() + r * columns, moved.begin() + (r + 1) * columns);
            LineResidual2(line, sum, count);
        }
        for (int c = 0; c < columns; ++c) {
            line.clear();
            for (int r = 0; r < rows; ++r) line.push_back(moved[r * columns + c]);
            LineResidual2(line, sum, count);
        }
    }
    return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

/// Nelder-Mead over (fov, centre x, centre y) from start.
Setting Refine(const std::function<double(const Setting&)>& cost, Setting start, double scale) {
    std::vector<Setting> simplex(4, start);
    simplex[1].fov += 1.0;
    simplex[2].centre.x += scale;
    simplex[3].centre.y += scale;
    std::vector<double> value(4);
    for (int i = 0; i < 4; ++i) value[i] = cost(simplex[i]);
    auto combine = [](const Setting& a, const Setting& b, double t) {
        Setting s = a;
        s.fov = a.fov + (b.fov - a.fov) * t;
        s.centre = {a.centre.x + (b.centre.x - a.centre.x) * t,
                    a.centre.y + (b.centre.y - a.centre.y) * t};
        s.fov = std::clamp(s.fov, 0.01, 179.9);
        return s;
    };
    for (int iteration = 0; iteration < 400; ++iteration) {
        std::vector<int> order = {0, 1, 2, 3};
        std::sort(order.begin(), order.end(), [&](int a, int b) { return value[a] < value[b]; });
        const int best = order[0], worst = order[3], second = order[2];
        if (std::fabs(value[worst] - value[best]) < 1e-9 * (1.0 + value[best])) break;
        Setting centroid = simplex[order[0]];
        centroid.fov = centroid.centre.x = centroid.centre.y = 0.0;
        for (int i = 0; i < 3; ++i) {
            centroid.fov += simplex[order[i]].fov / 3.0;
            centroid.centre.x += simplex[order[i]].centre.x / 3.0;
            centroid.centre.y += simplex[order[i]].centre.y / 3.0;
        }
        const Setting reflected = combine(centroid, simplex[worst], -1.0);
        const double fr = cost(reflected);
        if (fr < value[best]) {
            const Setting expanded = combine(centroid, simplex[worst], -2.0);
            const double fe = cost(expanded);
            simplex[worst] = fe < fr ? expanded : reflected;
            value[worst] = std::min(fe, fr);
        } else if (fr < value[second]) {
            simplex[worst] = reflected;
            value[worst] = fr;
        } else {
            const Setting contracted = combine(centroid, simplex[worst], 0.5);
            const double fc = cost(contracted);
            if (fc < value[worst]) {
                simplex[worst] = contracted;
                value[worst] = fc;
            } else {
                for (int i = 1; i < 4; ++i) {
                    simplex[order[i]] = combine(simplex[best], simplex[order[i]], 0.5);
                    value[order[i]] = cost(simplex[order[i]]);
                }
            }
        }
    }
    const auto best = std::min_element(value.begin(), value.end()) - value.begin();
    return simplex[static_cast<size_t>(best)];
}

std::string Fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

}  // namespace

Status RunCalibrate(const CommandLine& line) {
    const int columns = line.board ? line.board->width : 9;
    const int rows = line.board ? line.board->height : 6;
    if (columns < 3 || rows < 3) {
        return Status::Fail(kExitUsage, "--board: at least 3 x 3 inner corners");
    }
    std::string error;
    const FindChessboardFn find = LoadDetector(error);
    if (find == nullptr) return Status::Fail(kExitModule, error);
    std::vector<Board> boards;
    Size frame;
    std::vector<std::string> without;
    for (const std::string& photo : line.positional) {
        Board b;
        b.corners.resize(static_cast<size_t>(columns) * rows);
        std::vector<double> xy(2 * b.corners.size());
        int width = 0, height = 0;
        char why[256] = "";
        const int found =
            find(photo.c_str(), columns, rows, xy.data(), &width, &height, why, sizeof why);
        if (found == kChessboardUnreadable) {
            return Status::Fail(kExitInput, "cannot read " + host::QuotedName(photo) + ": " + why);
        }
        if (frame.width == 0) {
            frame = {width, height};
        } else if (width != frame.width || height != frame.height) {
            return Status::Fail(
                kExitInput, host::QuotedName(photo) + " is " + std::to_string(width) + " x " +
                                std::to_string(height) + ", the first photograph " +
                                std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                                "; calibrate one camera and size at a time");
        }
        if (found != kChessboardFound) {
            without.push_back(photo);
            continue;
        }
        for (size_t i = 0; i < b.corners.size(); ++i) b.corners[i] = {xy[2 * i], xy[2 * i + 1]};
        boards.push_back(std::move(b));
    }
    for (const std::string& photo : without) {
        WarningLine("no chessboard of " + std::to_string(columns) + " x " + std::to_string(rows) +
                    " inner corners found in " + host::QuotedName(photo) + "; it is left out");
    }
    if (boards.empty()) {
        return Status::Fail(kExitInput, "no photograph shows a chessboard of " +
                                            std::to_string(columns) + " x " + std::to_string(rows) +
                                            " inner corners (give --board COLSxROWS)");
    }
    const std::string orientation =
        line.lens.orientation
            ? std::string(OrientationNames()[line.lens.orientation->keys[0].value - 1])
            : "horizontal";
    const double w = frame.width, h = frame.height;
    const double half_extent = orientation == "vertical"   ? h / 2.0
                               : orientation == "diagonal" ? std::hypot(w, h) / 2.0
                                                           : w / 2.0;
    auto cost = [&](const Setting& s) {
        return Straightness(boards, columns, rows, &s, half_extent);
    };
    const double before = Straightness(boards, columns, rows, nullptr, half_extent);
    // Each direction: a scan of the field of view about the frame's middle, then the centre too.
    Setting best;
    double best_cost = before;
    bool improved = false;
    for (bool reverse : {true, false}) {
        Setting s{0.0, reverse, {w / 2.0, h / 2.0}};
        Setting scan = s;
        double scan_cost = std::numeric_limits<double>::infinity();
        for (double fov = 1.0; fov < 179.5; fov += 1.0) {
            s.fov = fov;
            if (const double c = cost(s); c < scan_cost) {
                scan_cost = c;
                scan = s;
            }
        }
        const Setting refined = Refine(cost, scan, std::max(w, h) / 50.0);
        if (const double c = cost(refined); c < best_cost) {
            best_cost = c;
            best = refined;
            improved = true;
        }
    }
    const std::string options =
        improved ? "--fov " + Fixed(best.fov, 4) + (best.reverse ? " --reverse" : "") +
                       " --center " + Fixed(best.centre.x, 2) + "," + Fixed(best.centre.y, 2) +
                       (orientation != "horizontal" ? " --orientation " + orientation : "")
                 : "--fov 0";
    const int64_t lines = static_cast<int64_t>(boards.size()) * (rows + columns);
    if (line.json) {
        Json j;
        j["options"] = options;
        j["fov"] = improved ? best.fov : 0.0;
        j["reverse"] = improved && best.reverse;
        j["center"] = {improved ? best.centre.x : w / 2.0, improved ? best.centre.y : h / 2.0};
        j["width"] = frame.width;
        j["height"] = frame.height;
        j["photographs"] = boards.size();
        j["lines"] = lines;
        j["straightness_before_px"] = before;
        j["straightness_after_px"] = best_cost;
        std::printf("%s\n", j.dump(2).c_str());
    } else {
        std::printf("%s\n", options.c_str());
        std::printf(
            "straightness %.4f px RMS before, %.4f px after, over %lld lines of %zu "
            "photograph%s (%d x %d)\n",
            before, best_cost, static_cast<long long>(lines), boards.size(),
            boards.size() == 1 ? "" : "s", frame.width, frame.height);
    }
    if (!(best_cost <= kMostRemaining * before)) {
        char text[300];
        std::snprintf(text, sizeof text,
                      "Lentora's one-parameter lens cannot straighten these lines: the best "
                      "setting leaves %.4f px RMS of %.4f px (a wave-shaped or decentred "
                      "distortion, or one of another kind)",
                      best_cost, before);
        return Status::Fail(kExitEffect, text);
    }
    return Status::Ok();
}

}  // namespace lentora::cli
