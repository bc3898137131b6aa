// SPDX-License-Identifier: Apache-2.0
// The lens models of the tools users hold their lens data in (OpenCV's camera model, ffmpeg's
// lenscorrection filter, ImageMagick's Barrel distortion), each as the map it applies: for an
// output position, the source position it samples. Positions are continuous pixel coordinates
// of the frame (pixel i spans [i, i + 1), its centre at i + 0.5), the same for every tool, so
// that one map can be compared with another point by point. Also: fitting each model's
// coefficients to a sampled map by least squares, and reading OpenCV calibration files.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "programs/lentora/parse.h"

namespace lentora::cli {

struct Point2 {
    double x = 0.0;
    double y = 0.0;
};

/// A sampled map: output positions and the source position each one samples.
struct LensMap {
    Size frame;
    std::vector<Point2> output;
    std::vector<Point2> source;
};

/// Distance between two maps over the samples of the first: RMS and largest, in pixels.
struct Residual {
    double rms = 0.0;
    double largest = 0.0;
};

/// OpenCV's camera model (cv2.undistort, initUndistortRectifyMap with the same camera matrix):
/// camera matrix fx, fy, cx, cy (OpenCV's pixel coordinates, pixel centres at whole numbers) and
/// the coefficients k1, k2, p1, p2, k3, k4, k5, k6 (k4..k6 the rational model's denominator).
struct OpenCvLens {
    double fx = 1.0, fy = 1.0, cx = 0.0, cy = 0.0;
    double k1 = 0.0, k2 = 0.0, p1 = 0.0, p2 = 0.0, k3 = 0.0, k4 = 0.0, k5 = 0.0, k6 = 0.0;
    /// The source an undistortion with this model samples for the output position p.
    Point2 Source(Point2 p) const;
};

/// ffmpeg's lenscorrection filter: k1, k2 on the radius normalised by half the frame's
/// diagonal, about the centre (cx, cy) relative to the frame, which ffmpeg truncates to a whole
/// pixel index.
struct LensCorrection {
    double k1 = 0.0, k2 = 0.0, cx = 0.5, cy = 0.5;
    Point2 Source(Point2 p, Size frame) const;
    /// The centre in continuous coordinates, as ffmpeg places it.
    Point2 Centre(Size frame) const;
};

/// ImageMagick's -distort Barrel "a b c d X Y": Rsrc = Rdst (a Rdst^3 + b Rdst^2 + c Rdst + d),
/// the radius normalised by half the frame's smaller side, about (x, y) (default the middle).
struct Barrel {
    double a = 0.0, b = 0.0, c = 0.0, d = 1.0;
    double x = 0.0, y = 0.0;
    Point2 Source(Point2 p, Size frame) const;
};

/// The residual of a model against a map, where model(p) gives the source of p.
template <typename Model>
Residual ResidualOf(const LensMap& map, const Model& model);

/// Least-squares fits of each model to a map; the centre is given (the model's radial centre
/// is the map's), the coefficients are fitted.
LensCorrection FitLensCorrection(const LensMap& map, Point2 centre);
Barrel FitBarrel(const LensMap& map, Point2 centre);
/// OpenCV with fx = fy = focal and the principal point at the centre; radial coefficients only:
/// k1, k2, k3, or the rational model's six when rational is true.
OpenCvLens FitOpenCv(const LensMap& map, Point2 centre, double focal, bool rational);

Residual Compare(const LensMap& map, const OpenCvLens& lens);
Residual Compare(const LensMap& map, const LensCorrection& lens);
Residual Compare(const LensMap& map, const Barrel& lens);

/// The RMS of the map's displacement (source minus output), in pixels: how strong it is.
double DisplacementRms(const LensMap& map);

/// A map of model over a grid of the frame (at most about 65536 samples).
template <typename SourceOf>
LensMap SampleModel(Size frame, SourceOf source_of);

/// "fx,fy,cx,cy,k1,k2,p1,p2[,k3[,k4,k5,k6]]".
Parsed<OpenCvLens> ParseOpenCvNumbers(std::string_view text);

/// An OpenCV calibration file as OpenCV's FileStorage writes it, YAML or XML: camera_matrix and
/// distortion_coefficients (4, 5, 8 or more coefficients; those past k6 must be zero), and
/// image_width / image_height when present (0 when absent).
struct OpenCvCalibration {
    OpenCvLens lens;
    Size size;
};
/// Reads the file at path: a regular file of at most 16 MiB (a FIFO, a device or a folder is
/// refused without waiting), then its text as ParseOpenCvCalibration does.
Parsed<OpenCvCalibration> ReadOpenCvCalibration(const std::string& path);
/// A calibration file's text: XML when it starts with "<?xml" or "<opencv_storage", else YAML.
/// image_width and image_height, when present, are whole numbers from 1 to 65535.
Parsed<OpenCvCalibration> ParseOpenCvCalibration(std::string_view text);

/// Grid step for sampling a frame with at most about 65536 points.
int32_t SampleStep(Size frame);

// ---------------------------------------------------------------------------------------------

template <typename Model>
Residual ResidualOf(const LensMap& map, const Model& model) {
    Residual r;
    double sum = 0.0;
    for (size_t i = 0; i < map.output.size(); ++i) {
        const Point2 s = model(map.output[i]);
        const double dx = s.x - map.source[i].x;
        const double dy = s.y - map.source[i].y;
        const double d2 = dx * dx + dy * dy;
        sum += d2;
        if (d2 > r.largest) r.largest = d2;
    }
    if (!map.output.empty()) r.rms = std::sqrt(sum / static_cast<double>(map.output.size()));
    r.largest = std::sqrt(r.largest);
    return r;
}

template <typename SourceOf>
LensMap SampleModel(Size frame, SourceOf source_of) {
    LensMap map;
    map.frame = frame;
    const int32_t step = SampleStep(frame);
    for (int32_t y = step / 2; y < frame.height; y += step) {
        for (int32_t x = step / 2; x < frame.width; x += step) {
            const Point2 p{x + 0.5, y + 0.5};
            map.output.push_back(p);
            map.source.push_back(source_of(p));
        }
    }
    return map;
}

}  // namespace lentora::cli
