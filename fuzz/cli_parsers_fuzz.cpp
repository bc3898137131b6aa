// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the lentora program's text parsers: keyframed values, frame patterns and ranges,
// sizes, view centres, pixel aspects and whole command lines. The first input byte picks the
// parser; the rest is its text (for a command line, arguments separated by NUL bytes). Besides
// crashes and sanitizer reports it traps on any result that breaks what the parsers promise.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "programs/lentora/args.h"
#include "programs/lentora/parse.h"

namespace {

using namespace lentora::cli;

/// Stops the run with a crash that libFuzzer reports, with the input that caused it.
void Check(bool condition) {
    if (!condition) __builtin_trap();
}

/// A refusal is one line of printable text for the user: valid UTF-8 (names keep their letters)
/// without C0 or C1 control characters or DEL, so that whatever was typed, no line break or
/// terminal escape sequence reaches the terminal.
template <typename T>
void CheckOutcome(const Parsed<T>& parsed) {
    const std::string& text = parsed.error;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            Check(lead >= 0x20 && lead != 0x7f);
            ++i;
            continue;
        }
        const int length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
        Check(length != 0 && lead < 0xf5 && i + length <= text.size());
        uint32_t code = lead & (0xff >> (length + 1));
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            Check((next & 0xc0) == 0x80);
            code = (code << 6) | (next & 0x3f);
        }
        // No overlong forms, surrogates or C1 controls.
        Check(code >= (length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u));
        Check(code < 0xd800 || code > 0xdfff);
        Check(code > 0x9f && code <= 0x10ffff);
        i += static_cast<size_t>(length);
    }
}

/// Keys of a successful parse: one for a constant, otherwise at strictly increasing frames.
template <typename T>
void CheckAnimated(const Parsed<Animated<T>>& parsed) {
    CheckOutcome(parsed);
    if (!parsed.ok()) return;
    const Animated<T>& animated = parsed.value;
    Check(!animated.keys.empty());
    if (animated.constant) Check(animated.keys.size() == 1);
    for (size_t i = 1; i < animated.keys.size(); ++i) {
        Check(animated.keys[i - 1].frame < animated.keys[i].frame);
    }
}

void CheckNumbers(const Parsed<Animated<double>>& parsed) {
    CheckAnimated(parsed);
    if (!parsed.ok()) return;
    for (const auto& key : parsed.value.keys) Check(std::isfinite(key.value));
}

void CheckPoints(const Parsed<Animated<PointValue>>& parsed) {
    CheckAnimated(parsed);
    if (!parsed.ok()) return;
    for (const auto& key : parsed.value.keys) {
        Check(std::isfinite(key.value.x) && std::isfinite(key.value.y));
    }
}

void CheckChoices(const Parsed<Animated<int32_t>>& parsed, size_t count) {
    CheckAnimated(parsed);
    if (!parsed.ok()) return;
    for (const auto& key : parsed.value.keys) {
        Check(key.value >= 1 && static_cast<size_t>(key.value) <= count);
    }
}

void FuzzFramePattern(std::string_view text) {
    const Parsed<FramePattern> parsed = ParseFramePattern(text);
    CheckOutcome(parsed);
    if (!parsed.ok()) return;
    const FramePattern& pattern = parsed.value;
    if (!pattern.has_frame) {
        Check(pattern.prefix == text && pattern.Format(7) == text);
        return;
    }
    Check(pattern.width >= 0 && pattern.width <= 32);
    for (const int32_t frame : {0, 1, -1, 42, INT32_MAX, INT32_MIN}) {
        const std::string name = pattern.Format(frame);
        Check(name.size() >= pattern.prefix.size() + pattern.suffix.size() + 1);
        Check(name.compare(0, pattern.prefix.size(), pattern.prefix) == 0);
        Check(name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(),
                           pattern.suffix) == 0);
        // Frames of one pattern give distinct names: a sequence never overwrites its own frames.
        if (frame != 0) Check(name != pattern.Format(0));
    }
}

void FuzzCommandLine(std::string_view text) {
    std::vector<std::string_view> args;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\0', start);
        if (end == std::string_view::npos) {
            args.push_back(text.substr(start));
            break;
        }
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const Parsed<CommandLine> parsed = ParseCommandLine(args);
    CheckOutcome(parsed);
    if (!parsed.ok()) return;
    const CommandLine& line = parsed.value;
    if (line.frames) Check(line.frames->first <= line.frames->last);
    if (line.size) Check(line.size->width > 0 && line.size->height > 0);
    if (line.pixel_aspect) Check(line.pixel_aspect->num > 0 && line.pixel_aspect->den > 0);
    if (line.lens.fov) CheckNumbers({*line.lens.fov, {}});
    if (line.lens.center) CheckPoints({*line.lens.center, {}});
    if (line.lens.orientation) CheckChoices({*line.lens.orientation, {}}, 3);
    if (line.lens.resize) CheckChoices({*line.lens.resize, {}}, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 12) {
        case 0:
            CheckNumbers(ParseAnimatedNumber(text));
            break;
        case 1:
            CheckAnimated(ParseAnimatedSwitch(text));
            break;
        case 2:
            CheckChoices(ParseAnimatedChoice(text, OrientationNames()), 3);
            break;
        case 3:
            CheckChoices(ParseAnimatedChoice(text, ResizeNames()), 4);
            break;
        case 4:
            CheckPoints(ParseAnimatedPoint(text));
            break;
        case 5:
            FuzzFramePattern(text);
            break;
        case 6: {
            const Parsed<FrameRange> range = ParseFrameRange(text);
            CheckOutcome(range);
            if (range.ok()) Check(range.value.first <= range.value.last);
            // The same text as a list of frames: its frames rise, and a list that is one range
            // holds the range's frames.
            const Parsed<FrameList> list = ParseFrameList(text);
            CheckOutcome(list);
            if (list.ok()) {
                const int64_t count = list.value.Count();
                Check(count >= 1 && list.value.At(0) == list.value.Span().first &&
                      list.value.At(count - 1) == list.value.Span().last);
                for (int64_t i = 1; i < std::min<int64_t>(count, 64); ++i) {
                    Check(list.value.At(i - 1) < list.value.At(i));
                }
                if (range.ok()) Check(list.value.Span() == range.value);
            }
            break;
        }
        case 7: {
            const Parsed<Ratio> ratio = ParseRatio(text);
            CheckOutcome(ratio);
            if (ratio.ok()) Check(ratio.value.num > 0 && ratio.value.den > 0);
            break;
        }
        case 8: {
            const Parsed<Size> parsed = ParseSize(text);
            CheckOutcome(parsed);
            if (parsed.ok()) Check(parsed.value.width > 0 && parsed.value.height > 0);
            break;
        }
        case 9: {
            const Parsed<PointValue> point = ParsePoint(text);
            CheckOutcome(point);
            if (point.ok()) Check(std::isfinite(point.value.x) && std::isfinite(point.value.y));
            break;
        }
        case 10: {
            const Parsed<int64_t> number = ParseInteger(text, -1000, 1000);
            CheckOutcome(number);
            if (number.ok()) Check(number.value >= -1000 && number.value <= 1000);
            break;
        }
        default:
            FuzzCommandLine(text);
            break;
    }
    return 0;
}
