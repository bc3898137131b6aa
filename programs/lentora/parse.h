// SPDX-License-Identifier: Apache-2.0
// The program's text parsers: numbers, keyframed control values, frame patterns and ranges, sizes,
// centres and pixel aspects. Each is a plain function of a string that returns either a value or
// a message for the user; none throws, none reads past its argument, whatever the text holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lentora::cli {

/// The outcome of a parser: the value, or (when error is not empty) why the text was refused.
template <typename T>
struct Parsed {
    T value{};
    std::string error;  ///< empty on success; otherwise one line for the user, without a newline

    bool ok() const { return error.empty(); }
};

/// A refused parse: message is the one line for the user.
template <typename T>
Parsed<T> Fail(std::string message) {
    Parsed<T> result;
    result.error = std::move(message);
    return result;
}

/// A position (the view centre): in pixels, or with percent set in percent of the frame's width
/// and height ("50%,50%" is the middle), resolved against each frame's size when it is rendered.
struct PointValue {
    double x = 0.0;
    double y = 0.0;
    bool percent = false;
    friend bool operator==(const PointValue&, const PointValue&) = default;
};

/// The position in pixels of a frame of width x height.
PointValue InPixels(const PointValue& point, double width, double height);

/// One key of an animated value: the value at a frame.
template <typename T>
struct Key {
    int32_t frame = 0;
    T value{};
    friend bool operator==(const Key&, const Key&) = default;
};

/// A control's value over time: one constant, or keys at strictly increasing frames.
template <typename T>
struct Animated {
    bool constant = true;      ///< true: keys holds one key whose frame means nothing
    std::vector<Key<T>> keys;  ///< never empty after a successful parse
};

/// A pixel aspect ratio, pixel width over pixel height; both terms positive.
struct Ratio {
    int32_t num = 1;
    uint32_t den = 1;
    friend bool operator==(const Ratio&, const Ratio&) = default;
};

/// An inclusive range of frames, first <= last.
struct FrameRange {
    int32_t first = 0;
    int32_t last = 0;
    friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

/// Frames from first to last (inclusive) every step frames: first, first + step, ... up to last;
/// last need not be reached exactly.
struct FrameRun {
    int32_t first = 0;
    int32_t last = 0;
    int32_t step = 1;
    friend bool operator==(const FrameRun&, const FrameRun&) = default;
};

/// The frames of --frames in the order they are rendered: runs of rising frames, each starting
/// after the one before it ends, so that no frame comes twice.
struct FrameList {
    std::vector<FrameRun> runs;  ///< never empty after a successful parse

    /// Number of frames.
    int64_t Count() const;
    /// The frame at position i (0 <= i < Count()).
    int32_t At(int64_t i) const;
    /// The first and the last frame.
    FrameRange Span() const;
    /// One run without gaps: FIRST-LAST as before lists and steps.
    bool Contiguous() const;
    /// The list as it is typed: "1001-1100x2", "1,5,9-12".
    std::string Text() const;
    friend bool operator==(const FrameList&, const FrameList&) = default;
};

/// A width and height, both positive.
struct Size {
    int32_t width = 0;
    int32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

/// A file name with or without a frame pattern ("plate.####.exr", "plate.%04d.exr").
struct FramePattern {
    std::string prefix;  ///< the whole name when there is no pattern
    std::string suffix;
    int width = 0;  ///< digits the frame number is padded to with zeros
    bool has_frame = false;

    /// The name of one frame: the prefix, the frame number padded like printf's %0*d, the suffix.
    /// Without a pattern, the name itself.
    std::string Format(int32_t frame) const;
};

/// A decimal number, finite; "1e3" and "-0.5" are accepted, "nan", "1,5" and "" are not.
/// The user's text in double quotes for a message: cut after 48 bytes, every byte that is not
/// printable ASCII shown as '?', so that a refusal stays one plain line.
std::string Quote(std::string_view text);

Parsed<double> ParseNumber(std::string_view text);

/// A whole number between lo and hi inclusive.
Parsed<int64_t> ParseInteger(std::string_view text, int64_t lo, int64_t hi);

/// A checkbox value: "on", "off", "1", "0", "true", "false".
Parsed<bool> ParseSwitch(std::string_view text);

/// One of choices, by its exact name; the result is its position counted from 1.
Parsed<int32_t> ParseChoice(std::string_view text, const std::vector<std::string_view>& choices);

/// "X,Y": two numbers.
Parsed<PointValue> ParsePoint(std::string_view text);

/// "N/D" or "N": a pixel aspect ratio with positive terms.
Parsed<Ratio> ParseRatio(std::string_view text);

/// "FIRST-LAST" or "FRAME": an inclusive range, first <= last; frames may be negative.
Parsed<FrameRange> ParseFrameRange(std::string_view text);

/// Comma-separated items, each "FRAME", "FIRST-LAST" or "FIRST-LASTxSTEP" (a step of 1 or
/// more), every item starting after the previous one ends: "1001-1100x2", "1,5,9-12".
Parsed<FrameList> ParseFrameList(std::string_view text);

/// "N,N,...": between min_count and max_count numbers separated by commas.
Parsed<std::vector<double>> ParseNumberList(std::string_view text, size_t min_count,
                                            size_t max_count);

/// "WxH": a size with positive terms.
Parsed<Size> ParseSize(std::string_view text);

/// A name with at most one frame pattern: a run of '#' (one digit each), "%d" or "%0Nd".
Parsed<FramePattern> ParseFramePattern(std::string_view text);

/// Keyframed values: "VALUE" for a constant, or "VALUE@FRAME,VALUE@FRAME,..." with at least one
/// key; the keys may come in any order but no two at the same frame. The value parsers below
/// read each VALUE.
Parsed<Animated<double>> ParseAnimatedNumber(std::string_view text);
Parsed<Animated<bool>> ParseAnimatedSwitch(std::string_view text);
Parsed<Animated<int32_t>> ParseAnimatedChoice(std::string_view text,
                                              const std::vector<std::string_view>& choices);
/// Points take two comma-separated numbers per key: "X,Y" or "X,Y@FRAME,X,Y@FRAME,...".
Parsed<Animated<PointValue>> ParseAnimatedPoint(std::string_view text);

}  // namespace lentora::cli
