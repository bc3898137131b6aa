// SPDX-License-Identifier: Apache-2.0
// The in-process peers of the side-by-side benchmark: OpenCV's undistortion (map build + remap, and
// remap alone with maps built once) and the floor, a memcpy of one frame, each timed on one
// generated frame at one depth and thread count. Prints one "name milliseconds" line per figure,
// the median of the timed runs after the warm-up runs.
//
// The geometry is Lentora's with distortion removed: output offset R from the centre shows the
// source at R * f / sqrt(R^2 + f^2). OpenCV's rational model multiplies the normalised offset by
// (1 + k1 u + k2 u^2 + k3 u^3) / (1 + k4 u + k5 u^2 + k6 u^3) with u = r^2; the [3/3] Pade
// approximant of 1 / sqrt(1 + u) fills those six coefficients. Over the corners of a 60 degree
// frame (u <= 0.45) its relative error is below 1e-7, a few ten-thousandths of a pixel.
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// What the command line asks for.
struct Options {
    int width = 3840;
    int height = 2160;
    int depth = 8;  ///< 8, 16 or 32 (float)
    int threads = 1;
    int warmup = 2;
    int runs = 7;
    double fov_degrees = 60.0;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: lentora_bench_peers [--size WxH] [--depth 8|16|float] [--threads N]\n"
                 "                           [--warmup N] [--runs N] [--fov DEGREES]\n");
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            Usage();
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--size") {
            if (std::sscanf(value, "%dx%d", &options.width, &options.height) != 2) return false;
        } else if (arg == "--depth") {
            options.depth = std::string_view(value) == "float" ? 32 : std::atoi(value);
        } else if (arg == "--threads") {
            options.threads = std::atoi(value);
        } else if (arg == "--warmup") {
            options.warmup = std::atoi(value);
        } else if (arg == "--runs") {
            options.runs = std::atoi(value);
        } else if (arg == "--fov") {
            options.fov_degrees = std::atof(value);
        } else {
            Usage();
            return false;
        }
    }
    const bool valid = options.width > 0 && options.height > 0 && options.threads > 0 &&
                       options.runs > 0 && options.warmup >= 0 &&
                       (options.depth == 8 || options.depth == 16 || options.depth == 32);
    if (!valid) Usage();
    return valid;
}

/// Median wall time in milliseconds of `runs` calls of work after `warmup` untimed calls.
double MedianMs(const Options& options, const std::function<void()>& work) {
    for (int i = 0; i < options.warmup; ++i) work();
    std::vector<double> times;
    for (int i = 0; i < options.runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

/// A frame with structure in every channel, so that no sampling path sees constant data.
cv::Mat MakeFrame(const Options& options) {
    const int type = options.depth == 8 ? CV_8UC4 : options.depth == 16 ? CV_16UC4 : CV_32FC4;
    const double full = options.depth == 8 ? 255.0 : options.depth == 16 ? 65535.0 : 1.0;
    cv::Mat frame(options.height, options.width, type);
    for (int y = 0; y < options.height; ++y) {
        for (int x = 0; x < options.width; ++x) {
            const bool check = ((x / 64) + (y / 64)) % 2 == 0;
            const cv::Scalar pixel(full, full * x / options.width, full * y / options.height,
                                   check ? full : 0.0);
            switch (type) {
                case CV_8UC4:
                    frame.at<cv::Vec4b>(y, x) = cv::Vec4b(
                        cv::saturate_cast<uchar>(pixel[0]), cv::saturate_cast<uchar>(pixel[1]),
                        cv::saturate_cast<uchar>(pixel[2]), cv::saturate_cast<uchar>(pixel[3]));
                    break;
                case CV_16UC4:
                    frame.at<cv::Vec4w>(y, x) = cv::Vec4w(
                        cv::saturate_cast<ushort>(pixel[0]), cv::saturate_cast<ushort>(pixel[1]),
                        cv::saturate_cast<ushort>(pixel[2]), cv::saturate_cast<ushort>(pixel[3]));
                    break;
                default:
                    frame.at<cv::Vec4f>(y, x) =
                        cv::Vec4f(static_cast<float>(pixel[0]), static_cast<float>(pixel[1]),
                                  static_cast<float>(pixel[2]), static_cast<float>(pixel[3]));
                    break;
            }
        }
    }
    return frame;
}

/// The camera of the frame: focal length from the horizontal field of view, centred.
struct Camera {
    cv::Matx33d matrix;
    cv::Mat distortion;
};

Camera MakeCamera(const Options& options) {
    const double half_fov = options.fov_degrees * 0.5 * 0.017453292519943295;
    const double focal = options.width * 0.5 / std::tan(half_fov);
    const double cx = options.width * 0.5 - 0.5;
    const double cy = options.height * 0.5 - 0.5;
    Camera camera{cv::Matx33d(focal, 0, cx, 0, focal, cy, 0, 0, 1), cv::Mat()};
    // k1, k2, p1, p2, k3, k4, k5, k6: numerator 1 + 5/4 u + 3/8 u^2 + 1/64 u^3 over denominator
    // 1 + 7/4 u + 7/8 u^2 + 7/64 u^3.
    camera.distortion =
        (cv::Mat_<double>(1, 8) << 1.25, 0.375, 0.0, 0.0, 0.015625, 1.75, 0.875, 0.109375);
    return camera;
}

/// Copies src to dst in one piece per thread.
void ParallelCopy(const std::vector<unsigned char>& src, std::vector<unsigned char>& dst,
                  int threads) {
    const size_t chunk = (src.size() + threads - 1) / threads;
    tbb::parallel_for(tbb::blocked_range<int>(0, threads, 1),
                      [&](const tbb::blocked_range<int>& r) {
                          for (int t = r.begin(); t != r.end(); ++t) {
                              const size_t begin = std::min(src.size(), chunk * t);
                              const size_t end = std::min(src.size(), begin + chunk);
                              std::memcpy(dst.data() + begin, src.data() + begin, end - begin);
                          }
                      });
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) return 2;

    cv::setNumThreads(options.threads);
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                    static_cast<size_t>(options.threads));

    const cv::Mat input = MakeFrame(options);
    cv::Mat output(input.size(), input.type());
    const Camera camera = MakeCamera(options);
    const cv::Size size = input.size();

    // The maps against the lens formula at the farthest output pixel, so that a wrong coefficient
    // shows in the output instead of in a time.
    {
        cv::Mat map_x, map_y;
        cv::initUndistortRectifyMap(camera.matrix, camera.distortion, cv::noArray(), camera.matrix,
                                    size, CV_32FC1, map_x, map_y);
        const double focal = camera.matrix(0, 0);
        const double dx = 0.0 - camera.matrix(0, 2);
        const double dy = 0.0 - camera.matrix(1, 2);
        const double factor = focal / std::sqrt(dx * dx + dy * dy + focal * focal);
        const double error =
            std::hypot(map_x.at<float>(0, 0) - (camera.matrix(0, 2) + factor * dx),
                       map_y.at<float>(0, 0) - (camera.matrix(1, 2) + factor * dy));
        std::printf("geometry_error_px %.6f\n", error);
    }

    // Map build + remap, the maps rebuilt for every frame as an animated effect must. Both map
    // formats are timed; the faster one is the peer's figure.
    double best_full = 0.0;
    const char* best_name = "";
    struct MapFormat {
        int type;
        const char* name;
    };
    for (const MapFormat format : {MapFormat{CV_16SC2, "16SC2"}, MapFormat{CV_32FC1, "32FC1"}}) {
        cv::Mat map1, map2;
        const double ms = MedianMs(options, [&] {
            cv::initUndistortRectifyMap(camera.matrix, camera.distortion, cv::noArray(),
                                        camera.matrix, size, format.type, map1, map2);
            cv::remap(input, output, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        });
        if (best_full == 0.0 || ms < best_full) {
            best_full = ms;
            best_name = format.name;
        }
    }
    std::printf("opencv_map_remap %.3f %s\n", best_full, best_name);

    // Remap alone with precomputed maps, again the faster map format.
    double best_remap = 0.0;
    for (const int type : {CV_16SC2, CV_32FC1}) {
        cv::Mat map1, map2;
        cv::initUndistortRectifyMap(camera.matrix, camera.distortion, cv::noArray(), camera.matrix,
                                    size, type, map1, map2);
        const double ms = MedianMs(options, [&] {
            cv::remap(input, output, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        });
        if (best_remap == 0.0 || ms < best_remap) best_remap = ms;
    }
    std::printf("opencv_remap %.3f\n", best_remap);

    // The floor: one frame's bytes copied, split over the threads.
    const size_t bytes = input.total() * input.elemSize();
    std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
    const double copy_ms = MedianMs(options, [&] { ParallelCopy(src, dst, options.threads); });
    std::printf("memcpy %.3f\n", copy_ms);
    return 0;
}
