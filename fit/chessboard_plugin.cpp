// SPDX-License-Identifier: Apache-2.0
// The chessboard detector of lentora calibrate: OpenCV's findChessboardCorners and cornerSubPix,
// in a plug-in of its own that the program loads only when it calibrates, so that OpenCV is never
// loaded at any other command's start-up.
#include <cstddef>
#include <cstdio>
#include <exception>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "fit/chessboard.h"

namespace {

void SetError(char* error, size_t size, const char* text) {
    if (error != nullptr && size > 0) std::snprintf(error, size, "%s", text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int lentora_find_chessboard(
    const char* path, int columns, int rows, double* corners, int* width, int* height, char* error,
    size_t error_size) {
    try {
        const cv::Mat gray = cv::imread(path, cv::IMREAD_GRAYSCALE);
        if (gray.empty()) {
            SetError(error, error_size, "not an image OpenCV can read");
            return kChessboardUnreadable;
        }
        *width = gray.cols;
        *height = gray.rows;
        std::vector<cv::Point2f> found;
        if (!cv::findChessboardCorners(
                gray, cv::Size(columns, rows), found,
                cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
            return kChessboardNotFound;
        }
        cv::cornerSubPix(
            gray, found, cv::Size(11, 11), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.001));
        for (size_t i = 0; i < found.size(); ++i) {
            // OpenCV's pixel centres lie at whole numbers, the program's at halves.
            corners[2 * i] = found[i].x + 0.5;
            corners[2 * i + 1] = found[i].y + 0.5;
        }
        return kChessboardFound;
    } catch (const std::exception& e) {
        SetError(error, error_size, e.what());
        return kChessboardUnreadable;
    }
}
