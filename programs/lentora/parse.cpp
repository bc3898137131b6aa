// SPDX-License-Identifier: Apache-2.0
// The program's text parsers. Every function reads only the characters of its argument, reports
// a refused text as a message and never throws: numbers go through std::from_chars, which neither
// allocates nor reads locale state.
#include "programs/lentora/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace lentora::cli {
namespace {

template <typename T>
Parsed<T> Ok(T value) {
    Parsed<T> result;
    result.value = std::move(value);
    return result;
}

/// Splits at every separator; "a,,b" gives an empty middle piece, "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

/// Whole number in [lo, hi] from exactly the characters of text; an optional leading '-'.
bool ReadInteger(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
    if (text.empty()) return false;
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return false;
    if (value < lo || value > hi) return false;
    out = value;
    return true;
}

/// Splits "VALUE@FRAME" into its value text and frame; without '@' only the value is set.
struct KeyText {
    std::string_view value;
    bool has_frame = false;
    int32_t frame = 0;
};

Parsed<KeyText> SplitKey(std::string_view text) {
    KeyText key;
    const size_t at = text.find('@');
    if (at == std::string_view::npos) {
        key.value = text;
        return Ok(key);
    }
    key.value = text.substr(0, at);
    const std::string_view frame = text.substr(at + 1);
    int64_t number = 0;
    if (!ReadInteger(frame, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), number)) {
        return Fail<KeyText>("the frame " + Quote(frame) + " of the key " + Quote(text) +
                             " is not a whole number");
    }
    key.has_frame = true;
    key.frame = static_cast<int32_t>(number);
    return Ok(key);
}

/// Keyframed values whose VALUE texts each span `arity` comma-separated pieces (1, or 2 for a
/// point); the frame is attached to the last piece of each key ("X,Y@FRAME").
template <typename T, typename ValueParser>
Parsed<Animated<T>> ParseAnimated(std::string_view text, size_t arity, ValueParser parse_value) {
    if (text.empty()) return Fail<Animated<T>>("the value is empty");
    const std::vector<std::string_view> pieces = Split(text, ',');
    if (pieces.size() % arity != 0) {
        return Fail<Animated<T>>(Quote(text) + " is not X,Y (or X,Y@FRAME,X,Y@FRAME,...)");
    }
    Animated<T> animated;
    const size_t key_count = pieces.size() / arity;
    animated.constant = false;
    for (size_t k = 0; k < key_count; ++k) {
        const size_t first = k * arity;
        const size_t last = first + arity - 1;
        // Every piece but the last of a key must be free of '@'.
        for (size_t i = first; i < last; ++i) {
            if (pieces[i].find('@') != std::string_view::npos) {
                return Fail<Animated<T>>("misplaced '@' in " + Quote(pieces[i]));
            }
        }
        const Parsed<KeyText> key_text = SplitKey(pieces[last]);
        if (!key_text.ok()) return Fail<Animated<T>>(key_text.error);
        // The value's text runs from the key's first piece to the '@' of its last piece.
        const char* begin = pieces[first].data();
        const char* end = key_text.value.value.data() + key_text.value.value.size();
        const std::string_view value_text(begin, static_cast<size_t>(end - begin));
        const Parsed<T> value = parse_value(value_text);
        if (!value.ok()) return Fail<Animated<T>>(value.error);
        if (!key_text.value.has_frame) {
            if (key_count != 1) {
                return Fail<Animated<T>>("the key " + Quote(value_text) +
                                         " has no frame; keys are written VALUE@FRAME");
            }
            animated.constant = true;
        }
        animated.keys.push_back({key_text.value.frame, value.value});
    }
    std::sort(animated.keys.begin(), animated.keys.end(),
              [](const Key<T>& a, const Key<T>& b) { return a.frame < b.frame; });
    for (size_t i = 1; i < animated.keys.size(); ++i) {
        if (animated.keys[i].frame == animated.keys[i - 1].frame) {
            return Fail<Animated<T>>("two keys at frame " + std::to_string(animated.keys[i].frame));
        }
    }
    return Ok(std::move(animated));
}

}  // namespace

/// Longest stretch of the user's text quoted back in a message.
constexpr size_t kQuoteLimit = 48;

std::string Quote(std::string_view text) {
    std::string out = "\"";
    const size_t n = std::min(text.size(), kQuoteLimit);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (text.size() > n) out += "...";
    out += '"';
    return out;
}

std::string FramePattern::Format(int32_t frame) const {
    if (!has_frame) return prefix;
    const bool negative = frame < 0;
    // Widen before negating: the lowest int32 has no positive counterpart.
    std::string digits =
        std::to_string(negative ? -static_cast<int64_t>(frame) : static_cast<int64_t>(frame));
    const size_t wanted = static_cast<size_t>(std::max(0, width - (negative ? 1 : 0)));
    if (digits.size() < wanted) digits.insert(0, wanted - digits.size(), '0');
    return prefix + (negative ? "-" : "") + digits + suffix;
}

Parsed<double> ParseNumber(std::string_view text) {
    if (text.empty()) return Fail<double>("a number is missing");
    double value = 0.0;
    const char* end = text.data() + text.size();
    // from_chars would also accept "inf" and "nan"; the character check keeps them out.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    });
    if (!plain) return Fail<double>(Quote(text) + " is not a number");
    // A leading '+' is the sign users write for a positive value; from_chars takes only '-'.
    const char* begin = text.data();
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc::result_out_of_range) return Fail<double>(Quote(text) + " is too large");
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return Fail<double>(Quote(text) + " is not a number");
    }
    return Ok(value);
}

Parsed<std::vector<double>> ParseNumberList(std::string_view text, size_t min_count,
                                            size_t max_count) {
    std::vector<double> values;
    for (std::string_view piece : Split(text, ',')) {
        const Parsed<double> v = ParseNumber(piece);
        if (!v.ok()) return Fail<std::vector<double>>(v.error);
        values.push_back(v.value);
    }
    if (values.size() < min_count || values.size() > max_count) {
        const std::string wanted =
            min_count == max_count ? std::to_string(min_count)
                                   : std::to_string(min_count) + " to " + std::to_string(max_count);
        return Fail<std::vector<double>>(std::to_string(values.size()) + " numbers where " +
                                         wanted + " are expected");
    }
    return Ok(std::move(values));
}

Parsed<int64_t> ParseInteger(std::string_view text, int64_t lo, int64_t hi) {
    int64_t value = 0;
    if (!ReadInteger(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     value)) {
        return Fail<int64_t>(Quote(text) + " is not a whole number");
    }
    if (value < lo || value > hi) {
        return Fail<int64_t>(Quote(text) + " is out of range (" + std::to_string(lo) + " to " +
                             std::to_string(hi) + ")");
    }
    return Ok(value);
}

Parsed<bool> ParseSwitch(std::string_view text) {
    if (text == "on" || text == "1" || text == "true") return Ok(true);
    if (text == "off" || text == "0" || text == "false") return Ok(false);
    return Fail<bool>(Quote(text) + " is not one of on, off, 1, 0, true, false");
}

Parsed<int32_t> ParseChoice(std::string_view text, const std::vector<std::string_view>& choices) {
    for (size_t i = 0; i < choices.size(); ++i) {
        if (text == choices[i]) return Ok(static_cast<int32_t>(i + 1));
    }
    std::string list;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) list += ", ";
        list += choices[i];
    }
    return Fail<int32_t>(Quote(text) + " is not one of " + list);
}

Parsed<PointValue> ParsePoint(std::string_view text) {
    std::vector<std::string_view> pieces = Split(text, ',');
    if (pieces.size() != 2) return Fail<PointValue>(Quote(text) + " is not X,Y");
    const bool x_percent = pieces[0].ends_with('%');
    const bool y_percent = pieces[1].ends_with('%');
    if (x_percent != y_percent) {
        return Fail<PointValue>(Quote(text) +
                                " mixes pixels and percent; write both in pixels (960,540) or "
                                "both in percent of the frame (50%,50%)");
    }
    if (x_percent) {
        pieces[0].remove_suffix(1);
        pieces[1].remove_suffix(1);
    }
    const Parsed<double> x = ParseNumber(pieces[0]);
    if (!x.ok()) return Fail<PointValue>(x.error);
    const Parsed<double> y = ParseNumber(pieces[1]);
    if (!y.ok()) return Fail<PointValue>(y.error);
    return Ok(PointValue{x.value, y.value, x_percent});
}

PointValue InPixels(const PointValue& point, double width, double height) {
    if (!point.percent) return point;
    return PointValue{point.x / 100.0 * width, point.y / 100.0 * height, false};
}

Parsed<Ratio> ParseRatio(std::string_view text) {
    const std::vector<std::string_view> pieces = Split(text, '/');
    if (pieces.size() > 2) return Fail<Ratio>(Quote(text) + " is not N/D");
    int64_t num = 0;
    int64_t den = 1;
    if (!ReadInteger(pieces[0], 1, std::numeric_limits<int32_t>::max(), num) ||
        (pieces.size() == 2 &&
         !ReadInteger(pieces[1], 1, std::numeric_limits<uint32_t>::max(), den))) {
        return Fail<Ratio>(Quote(text) + " is not N/D with whole numbers N and D above 0");
    }
    return Ok(Ratio{static_cast<int32_t>(num), static_cast<uint32_t>(den)});
}

Parsed<FrameRange> ParseFrameRange(std::string_view text) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    int64_t first = 0;
    if (ReadInteger(text, lo, hi, first)) {
        return Ok(FrameRange{static_cast<int32_t>(first), static_cast<int32_t>(first)});
    }
    // The separating '-' is the first one after the first character (which may be a sign).
    const size_t dash = text.size() > 1 ? text.find('-', 1) : std::string_view::npos;
    int64_t last = 0;
    if (dash == std::string_view::npos || !ReadInteger(text.substr(0, dash), lo, hi, first) ||
        !ReadInteger(text.substr(dash + 1), lo, hi, last)) {
        return Fail<FrameRange>(Quote(text) + " is not FIRST-LAST with whole numbers");
    }
    if (last < first) {
        return Fail<FrameRange>("the range " + Quote(text) + " ends before it starts");
    }
    return Ok(FrameRange{static_cast<int32_t>(first), static_cast<int32_t>(last)});
}

int64_t FrameList::Count() const {
    int64_t n = 0;
    for (const FrameRun& run : runs) n += (int64_t{run.last} - run.first) / run.step + 1;
    return n;
}

int32_t FrameList::At(int64_t i) const {
    for (const FrameRun& run : runs) {
        const int64_t n = (int64_t{run.last} - run.first) / run.step + 1;
        if (i < n) return static_cast<int32_t>(run.first + i * run.step);
        i -= n;
    }
    return runs.empty() ? 0 : runs.back().last;
}

FrameRange FrameList::Span() const {
    if (runs.empty()) return {};
    const FrameRun& end = runs.back();
    const int32_t last =
        static_cast<int32_t>(end.first + (int64_t{end.last} - end.first) / end.step * end.step);
    return {runs.front().first, last};
}

bool FrameList::Contiguous() const {
    return runs.size() == 1 && (runs[0].step == 1 || runs[0].first == runs[0].last);
}

std::string FrameList::Text() const {
    std::string text;
    for (const FrameRun& run : runs) {
        if (!text.empty()) text += ',';
        text += std::to_string(run.first);
        if (run.last != run.first) text += '-' + std::to_string(run.last);
        if (run.step != 1) text += 'x' + std::to_string(run.step);
    }
    return text;
}

Parsed<FrameList> ParseFrameList(std::string_view text) {
    FrameList list;
    int64_t after = std::numeric_limits<int64_t>::min();  // the previous item's last frame
    for (std::string_view item : Split(text, ',')) {
        const size_t x = item.find('x');
        int64_t step = 1;
        if (x != std::string_view::npos &&
            !ReadInteger(item.substr(x + 1), 1, std::numeric_limits<int32_t>::max(), step)) {
            return Fail<FrameList>(Quote(item) +
                                   ": the step after 'x' is not a whole number of 1 "
                                   "or more");
        }
        const Parsed<FrameRange> range = ParseFrameRange(item.substr(0, x));
        if (!range.ok()) {
            return Fail<FrameList>(text.find_first_of(",x") == std::string_view::npos
                                       ? range.error
                                       : Quote(item) +
                                             " is not FRAME, FIRST-LAST or FIRST-LASTxSTEP");
        }
        if (range.value.first <= after) {
            return Fail<FrameList>(Quote(item) + " does not start after the frames before it (" +
                                   std::to_string(after) +
                                   "); list frames in rising order, each "
                                   "once");
        }
        list.runs.push_back(
            FrameRun{range.value.first, range.value.last, static_cast<int32_t>(step)});
        after = list.Span().last;
    }
    return Ok(std::move(list));
}

Parsed<Size> ParseSize(std::string_view text) {
    const size_t x = text.find('x');
    int64_t width = 0;
    int64_t height = 0;
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    if (x == std::string_view::npos || !ReadInteger(text.substr(0, x), 1, hi, width) ||
        !ReadInteger(text.substr(x + 1), 1, hi, height)) {
        return Fail<Size>(Quote(text) + " is not WxH with whole numbers above 0");
    }
    return Ok(Size{static_cast<int32_t>(width), static_cast<int32_t>(height)});
}

Parsed<FramePattern> ParseFramePattern(std::string_view text) {
    // Widest zero padding accepted; a 32-bit frame number has at most 11 characters.
    constexpr int kMaxWidth = 32;
    FramePattern pattern;
    size_t start = 0;
    size_t length = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t found_length = 0;
        int found_width = 0;
        if (text[i] == '#') {
            size_t j = i;
            while (j < text.size() && text[j] == '#') ++j;
            found_length = j - i;
            found_width = static_cast<int>(std::min(found_length, size_t{kMaxWidth + 1}));
        } else if (text[i] == '%') {
            // "%d" or "%0Nd"; any other '%' is part of the name.
            size_t j = i + 1;
            if (j < text.size() && text[j] == 'd') {
                found_length = 2;
            } else if (j < text.size() && text[j] == '0') {
                size_t k = j + 1;
                while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
                if (k > j + 1 && k < text.size() && text[k] == 'd') {
                    int64_t digits = 0;
                    if (!ReadInteger(text.substr(j + 1, k - j - 1), 0, kMaxWidth + 1, digits)) {
                        digits = kMaxWidth + 1;
                    }
                    found_length = k + 1 - i;
                    found_width = static_cast<int>(digits);
                }
            }
        }
        if (found_length == 0) continue;
        if (pattern.has_frame) {
            return Fail<FramePattern>(Quote(text) + " holds more than one frame pattern");
        }
        if (found_width > kMaxWidth) {
            return Fail<FramePattern>("the frame pattern of " + Quote(text) +
                                      " pads to more than " + std::to_string(kMaxWidth) +
                                      " digits");
        }
        pattern.has_frame = true;
        pattern.width = found_width;
        start = i;
        length = found_length;
        i += found_length - 1;
    }
    if (!pattern.has_frame) {
        pattern.prefix = std::string(text);
        return Ok(std::move(pattern));
    }
    pattern.prefix = std::string(text.substr(0, start));
    pattern.suffix = std::string(text.substr(start + length));
    return Ok(std::move(pattern));
}

Parsed<Animated<double>> ParseAnimatedNumber(std::string_view text) {
    return ParseAnimated<double>(text, 1, [](std::string_view v) { return ParseNumber(v); });
}

Parsed<Animated<bool>> ParseAnimatedSwitch(std::string_view text) {
    return ParseAnimated<bool>(text, 1, [](std::string_view v) { return ParseSwitch(v); });
}

Parsed<Animated<int32_t>> ParseAnimatedChoice(std::string_view text,
                                              const std::vector<std::string_view>& choices) {
    return ParseAnimated<int32_t>(text, 1,
                                  [&](std::string_view v) { return ParseChoice(v, choices); });
}

Parsed<Animated<PointValue>> ParseAnimatedPoint(std::string_view text) {
    Parsed<Animated<PointValue>> parsed =
        ParseAnimated<PointValue>(text, 2, [](std::string_view v) { return ParsePoint(v); });
    if (!parsed.ok()) return parsed;
    // The host holds one unit for a control's keys.
    const std::vector<Key<PointValue>>& keys = parsed.value.keys;
    for (const Key<PointValue>& key : keys) {
        if (key.value.percent != keys[0].value.percent) {
            return Fail<Animated<PointValue>>(
                Quote(text) + " mixes keys in pixels and in percent; write every key in one");
        }
    }
    return parsed;
}

}  // namespace lentora::cli
