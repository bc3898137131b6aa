// SPDX-License-Identifier: Apache-2.0
// The entry point of the chessboard plug-in (lentora_chessboard.so) that lentora calibrate loads.
#pragma once

#include <cstddef>

/// What lentora_find_chessboard returns.
enum ChessboardResult : int {
    kChessboardFound = 1,
    kChessboardNotFound = 0,
    kChessboardUnreadable = -1,
};

/// Finds the columns x rows inner corners of a chessboard in the photograph at path, to subpixel
/// accuracy, row by row, as continuous pixel coordinates (pixel i spans [i, i + 1)) into corners
/// (2 * columns * rows doubles), and the photograph's size. On kChessboardUnreadable, error holds
/// why (cut to error_size).
extern "C" int lentora_find_chessboard(const char* path, int columns, int rows, double* corners,
                                       int* width, int* height, char* error, size_t error_size);
using FindChessboardFn = decltype(&lentora_find_chessboard);
inline constexpr const char* kChessboardEntry = "lentora_find_chessboard";
