// The preview server on cpp-httplib. Every request passes the token check first; the routes are
// the page's three static files and four JSON or pixel endpoints:
//   GET /api/session   the input, its frames and the declared controls
//   GET /api/state     enable states, the full-resolution output rectangle, the command line and
//                      the Python call for the values given
//   GET /api/source    the input frame, downsampled, as the "before" picture
//   GET /api/render    a render: a proxy (downsample=N) or a region at full resolution
// Control values come as c<INDEX>=TEXT, in the syntax of lentora_host's ParseParamValue; a control
// without a value takes its default. Pixels go out as straight-alpha RGBA bytes, 8 bits a
// channel, rows top to bottom, with the size and origin in headers.
#include "standalone/preview/server.h"

#include <httplib.h>
#include <sys/random.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "lentora_host/errors.h"
#include "lentora_host/params.h"
#include "standalone/preview/assets.h"

namespace lentora::preview {
namespace {

// Goes into the settings of each render with the frame number, so an effect that works in time
// sees a fixed rate whatever the input is.
constexpr uint32_t kFramesPerSecond = 24;
// Upper bound of the downsample parameter. It keeps n well inside uint32_t, to which Source and
// Render cast it as the denominator of a 1/n ratio.
constexpr int64_t kMaxDownsample = 1024;
/// Longest control value accepted; a value of one key is far shorter.
constexpr size_t kMaxValueLength = 256;
/// Largest render a request may ask for, in pixels: beyond it the page asks for a part instead.
constexpr double kMaxRenderPixels = 1 << 28;
/// Where the page's files hold the session's token.
constexpr std::string_view kTokenMark = "@TOKEN@";
/// Coordinates of a requested region stay within this bound.
constexpr int64_t kMaxCoordinate = 1 << 24;

/// A refused request: its status and the message the page shows.
struct RequestError {
    // HTTP status sent with the message. The struct does not derive from std::exception, so it
    // passes through the handlers for HostError and std::exception and needs a catch clause of its
    // own at the endpoints.
    int status;
    std::string message;
};

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below. The unsigned copy keeps them out of it.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // An escape takes six characters and the terminator, seven in all.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// JSON has no spelling for infinity or NaN, so a limit or default that is not finite goes out as
// null and the reader of the JSON must expect that.
std::string JsonNumber(double value) {
    return std::isfinite(value) ? ShortestNumber(value) : "null";
}

void SendJson(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
}

void SendError(httplib::Response& res, const RequestError& error) {
    SendJson(res, error.status, "{\"error\":" + JsonString(error.message) + "}");
}

/// True when a and b are equal, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
    // The loop below indexes both strings by the length of a, so equal lengths are its
    // precondition. A missing token arrives as an empty string and ends here.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // A bit once set in diff stays set: 'a' ^ 'b' is 3, and no later equal pair can clear it.
        // Leaving the loop at the first difference would make the time depend on its place.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Draws 32 random bytes and spells each as two hexadecimal digits, high half first, so 0x3f gives
// "3f" and the token has 64 characters. The digits need no escaping in a URL or in the page's
// markup.
std::string RandomToken() {
    std::array<unsigned char, 32> bytes{};
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal. The loop
    // continues behind what is already filled, and retries on EINTR; any other error throws, and
    // the server is then not constructed.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "the system's random source cannot be read");
        }
        filled += static_cast<size_t>(got);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Reads a whole number from lo to hi, both included. An absent parameter gives fallback, which is
// not checked against the range; a parameter that is present but empty is refused.
int64_t IntegerParam(const httplib::Request& req, const char* name, int64_t lo, int64_t hi,
                     int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string text = req.get_param_value(name);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only the
    // end test refuses it. Numbers too large for int64_t are reported through ec.
    if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
        throw RequestError{400, std::string(name) + ": \"" + text.substr(0, 32) +
                                    "\" is not a whole number from " + std::to_string(lo) + " to " +
                                    std::to_string(hi)};
    }
    return value;
}

/// The host's point-sample filter the request names (bilinear when it names none).
host::Filter FilterParam(const httplib::Request& req) {
    if (!req.has_param("filter")) return host::Filter::kBilinear;
    const std::string text = req.get_param_value("filter");
    if (const std::optional<host::Filter> filter = host::FilterFromName(text)) return *filter;
    std::string names;
    for (const std::string_view name : host::kFilterNames) {
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    throw RequestError{400, "filter: \"" + text.substr(0, 32) + "\" is not one of " + names};
}

// Parses LEFT,TOP,RIGHT,BOTTOM, where right and bottom are exclusive: "0,0,640,480" is 640 by 480
// pixels. No region parameter means the whole output, which differs from an empty region, and that
// is refused.
std::optional<host::Rect> RegionParam(const httplib::Request& req) {
    if (!req.has_param("region")) return std::nullopt;
    const std::string text = req.get_param_value("region");
    std::array<int64_t, 4> v{};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    bool ok = true;
    for (size_t i = 0; i < v.size() && ok; ++i) {
        const auto [next, ec] = std::from_chars(p, end, v[i]);
        ok = ec == std::errc() && std::abs(v[i]) <= kMaxCoordinate;
        p = next;
        // The first three numbers must each be followed by a comma, which is consumed here. The
        // test for the end comes before the read, so "0,0,640" fails at its third number without
        // reading past the text.
        if (i + 1 < v.size()) ok = ok && p != end && *p++ == ',';
    }
    // Text left after the fourth number is refused too, so "0,0,640,480,5" does not pass as its
    // first four numbers.
    if (!ok || p != end || v[2] <= v[0] || v[3] <= v[1]) {
        throw RequestError{400, "region: \"" + text.substr(0, 64) +
                                    "\" is not LEFT,TOP,RIGHT,BOTTOM with right > left and "
                                    "bottom > top"};
    }
    // The narrowing loses nothing, since each coordinate was held within kMaxCoordinate, far
    // inside int32_t.
    return host::Rect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                      static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3])};
}

/// The control values of a request, one per declared control (default where none is given).
std::vector<host::ParamValue> ControlValues(const host::Effect& effect,
                                            const httplib::Request& req) {
    std::vector<host::ParamValue> values;
    for (const host::ControlInfo& control : effect.Controls()) {
        const std::string name = "c" + std::to_string(control.index);
        host::ParamValue value;
        // A layer control ignores any value sent for it but still gets an entry in the result.
        // ApplyValues and Commands pair values[i] with Controls()[i], so skipping the entry would
        // shift each later value to the wrong control.
        if (control.kind != host::ControlKind::kLayer && req.has_param(name.c_str())) {
            const std::string text = req.get_param_value(name.c_str());
            // Checked before parsing, so an overlong text never reaches ParseParamValue.
            if (text.size() > kMaxValueLength) {
                throw RequestError{400, control.display_name + ": the value is too long"};
            }
            try {
                value = host::ParseParamValue(control, text);
            } catch (const host::HostError& e) {
                throw RequestError{400, e.what()};
            }
            // The parser can return several keys, but the page edits a single value, and Commands
            // reads only keys[0]. Accepting more would show a command that differs from the
            // render.
            if (value.keys.size() > 1) {
                throw RequestError{400, control.display_name + ": the preview takes one value"};
            }
        }
        values.push_back(std::move(value));
    }
    return values;
}

/// An 8-bit level of a channel value, nominal range 0..1.
unsigned char Level(float v) {
    // Clamps before scaling, so values outside the range saturate instead of wrapping in the cast.
    // Rounding is to nearest: 0.5 gives 127.5 and so 128.
    return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

/// A linear value through the sRGB transfer curve.
float SrgbEncoded(float v) {
    // Written as a negated comparison so that NaN takes this branch too, where v > 0 is false for
    // it and it becomes 0. Negative values also become 0.
    if (!(v > 0.0031308f)) return v > 0.0f ? 12.92f * v : 0.0f;
    return 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

/// Straight-alpha RGBA bytes of an image for the page: 8-bit pixels rounded as the program's
/// 8-bit writers round, so the page shows the bytes lentora render writes.
std::string DisplayBytes(const host::Image& image) {
    const int32_t width = image.Width();
    // The cast comes first so that the product is computed in size_t; four bytes a pixel would
    // overflow int32_t for large images.
    std::string bytes(static_cast<size_t>(width) * image.Height() * 4, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    // Rows are split among threads in blocks of about 16. Each task writes only the bytes of its
    // own rows and reads the image without changing it, so no lock is needed.
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, image.Height(), 16),
                      [&](const tbb::blocked_range<int32_t>& rows) {
                          for (int32_t y = rows.begin(); y != rows.end(); ++y) {
                              unsigned char* o = out + static_cast<size_t>(y) * width * 4;
                              if (image.Depth() == host::PixelDepth::k8) {
                                  const ZR_Pixel8* row = image.Row<ZR_Pixel8>(y);
                                  for (int32_t x = 0; x < width; ++x, o += 4) {
                                      const uint32_t a = row[x].alpha;
                                      // Divides the alpha out of a premultiplied channel, rounding
                                      // to nearest by adding half of a first. With c = 64 and a =
                                      // 128 this is (16320 + 64) / 128 = 128. A channel above its
                                      // alpha would exceed 255 and is capped, and alpha 0 gives 0
                                      // instead of a division by zero.
                                      const auto un = [a](uint32_t c) -> unsigned char {
                                          if (a == 0) return 0;
                                          return static_cast<unsigned char>(
                                              std::min<uint32_t>((c * 255 + a / 2) / a, 255));
                                      };
                                      o[0] = un(row[x].red);
                                      o[1] = un(row[x].green);
                                      o[2] = un(row[x].blue);
                                      o[3] = static_cast<unsigned char>(a);
                                  }
                                  continue;
                              }
                              // Float pixels are scene-linear, as in OpenEXR files: they are
                              // shown through the sRGB curve, as a compositing viewer shows them.
                              const bool linear = image.Depth() == host::PixelDepth::kFloat;
                              for (int32_t x = 0; x < width; ++x, o += 4) {
                                  const std::array<float, 4> p = image.GetNormalized(x, y);
                                  // Only the alpha that is sent is clamped. The division below
                                  // uses the unclamped p[0], so a pixel with alpha above 1 still
                                  // gets its colour divided by its real alpha.
                                  const float a = std::clamp(p[0], 0.0f, 1.0f);
                                  for (int c = 0; c < 3; ++c) {
                                      // GetNormalized returns alpha first, then red, green and
                                      // blue, hence c + 1. Alpha 0.5 with red 0.25 gives straight
                                      // red 0.5. The division comes before the sRGB curve, because
                                      // the curve is not linear and would give another colour on
                                      // premultiplied values.
                                      const float v = p[0] > 0.0f ? p[c + 1] / p[0] : 0.0f;
                                      o[c] = Level(linear ? SrgbEncoded(v) : v);
                                  }
                                  o[3] = Level(a);
                              }
                          }
                      });
    return bytes;
}

/// Sends an image's display bytes with its size and where the input's pixel (0, 0) lies in it.
void SendPixels(httplib::Response& res, const host::Image& image, int32_t origin_x,
                int32_t origin_y, int64_t downsample) {
    res.set_header("X-Lentora-Width", std::to_string(image.Width()));
    res.set_header("X-Lentora-Height", std::to_string(image.Height()));
    res.set_header("X-Lentora-Origin-X", std::to_string(origin_x));
    res.set_header("X-Lentora-Origin-Y", std::to_string(origin_y));
    res.set_header("X-Lentora-Downsample", std::to_string(downsample));
    res.set_content(DisplayBytes(image), "application/octet-stream");
}

// Writes one control as a JSON object. Every control gets the same fields whatever its kind, and
// choices is an empty array when there are none.
std::string ControlJson(const host::ControlInfo& c) {
    std::string out = "{\"index\":" + std::to_string(c.index);
    out += ",\"kind\":" + JsonString(host::ControlKindName(c.kind));
    out += ",\"name\":" + JsonString(c.display_name);
    out += ",\"enabled\":" + std::string(c.enabled ? "true" : "false");
    out += ",\"min\":" + JsonNumber(c.valid_min) + ",\"max\":" + JsonNumber(c.valid_max);
    out += ",\"sliderMin\":" + JsonNumber(c.slider_min);
    out += ",\"sliderMax\":" + JsonNumber(c.slider_max);
    out += ",\"precision\":" + std::to_string(c.precision);
    out += ",\"default\":" + JsonNumber(c.default_value);
    out += ",\"defaultX\":" + JsonNumber(c.default_x_percent);
    out += ",\"defaultY\":" + JsonNumber(c.default_y_percent);
    out += ",\"choices\":[";
    for (size_t i = 0; i < c.choices.size(); ++i) {
        out += (i > 0 ? "," : "") + JsonString(c.choices[i]);
    }
    return out + "]}";
}

// True when the value need not be written in a command: either it is marked as default or its
// number equals the control's default. A slider moved back to its default counts. A point sent
// with coordinates does not, since default_value is a single number and is not compared with a
// pair.
bool IsDefault(const host::ControlInfo& control, const host::ParamValue& value) {
    if (value.IsDefault()) return true;
    return control.kind != host::ControlKind::kPoint && value.keys[0].x == control.default_value;
}

}  // namespace

// to_chars without a precision gives the shortest form that round-trips and ignores the locale, so
// the decimal separator is a point: 90.0 becomes "90" and 0.1 becomes "0.1". The JSON and the
// commands both rely on that.
std::string ShortestNumber(double value) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return "0";
    return std::string(text, end);
}

std::string ShellQuoted(const std::string& word) {
    static constexpr std::string_view kPlain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-=,:@+%";
    // '#' starts a comment only at the start of a word, so frame patterns stay unquoted.
    const bool plain =
        !word.empty() && word[0] != '#' && std::all_of(word.begin(), word.end(), [](char c) {
            return c == '#' || kPlain.find(c) != std::string_view::npos;
        });
    if (plain) return word;
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Single quotes cannot hold a single quote, so the quoting is closed, an escaped quote
            // is added and the quoting is opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

struct PreviewServer::State {
    State(host::Effect& e, FrameLoader l, Frame first, PreviewOptions o)
        : effect(e), loader(std::move(l)), options(std::move(o)), token(RandomToken()) {
        // Reads options, not the parameter o, which has been moved from by now. The first frame
        // handed in must be the one at frames->first, or it would be served under the wrong
        // number.
        cached_frame = options.frames ? options.frames->first : 0;
        cached = std::move(first);
    }

    // Not owned: the caller must keep the effect alive for as long as the server exists.
    host::Effect& effect;
    FrameLoader loader;
    PreviewOptions options;
    // Set once at construction and not changed afterwards, so handlers read it without a lock.
    std::string token;
    httplib::Server http;
    // Stays 0 until Bind succeeds.
    int port = 0;

    /// Guards the effect and the cached frame: one request drives the effect at a time.
    std::mutex effect_mutex;
    // The number of the frame in cached. Both change together in FrameOf, and Commands and
    // Settings take the current frame from here, so FrameOf must run before them in a request.
    int32_t cached_frame = 0;
    Frame cached;

    /// The cancel flag of the newest render; a newer render sets the older one's.
    std::mutex job_mutex;
    std::shared_ptr<std::atomic<bool>> newest_job;
    // Guarded by job_mutex. Once true it stays true, and Render refuses new work.
    bool stopped = false;

    /// The frame of a request, read through the loader when it is not the cached one. Called
    /// with effect_mutex held.
    const Frame& FrameOf(const httplib::Request& req) {
        const int64_t first = options.frames ? options.frames->first : 0;
        const int64_t last = options.frames ? options.frames->second : 0;
        // Without --frames the range is 0 to 0, so only frame 0 is accepted; it is the cached one,
        // and the loader is then never called.
        const auto frame = static_cast<int32_t>(IntegerParam(req, "frame", first, last, first));
        if (frame != cached_frame) {
            // Loaded into a local first: when the loader throws, the cached frame and its number
            // still match and the next request can use them.
            Frame next;
            try {
                next = loader(frame);
            } catch (const std::exception& e) {
                throw RequestError{422, e.what()};
            }
            cached = std::move(next);
            cached_frame = frame;
        }
        // The reference points into the cache, so it is valid only while effect_mutex stays held;
        // the next request may replace the frame.
        return cached;
    }

    /// Sets every control to the request's value. Called with effect_mutex held.
    void ApplyValues(const std::vector<host::ParamValue>& values) {
        const std::vector<host::ControlInfo>& controls = effect.Controls();
        for (size_t i = 0; i < controls.size(); ++i) {
            // Layers take no value here. The index still advances, which keeps values[i] in step
            // with controls[i].
            if (controls[i].kind == host::ControlKind::kLayer) continue;
            try {
                effect.SetValue(controls[i].index, values[i]);
            } catch (const host::HostError& e) {
                throw RequestError{400, e.what()};
            }
        }
        // Setting values sends no command: one refresh after the batch brings the enable
        // states (the resize control follows reverse) up to date.
        effect.Refresh();
    }

    host::RenderSettings Settings(const Frame& frame, int32_t time, host::Filter filter) const {
        host::RenderSettings settings;
        settings.frame = time;
        settings.frames_per_second = kFramesPerSecond;
        settings.quality = host::Quality::kHigh;
        settings.filter = filter;
        settings.pixel_aspect = frame.pixel_aspect;
        settings.path = host::RenderPath::kRegion;
        return settings;
    }

    // Finds how a control is written in commands. A null result is a normal answer: Commands
    // leaves such a control out. The pointer leads into options.syntax.
    const ControlSyntax* SyntaxOf(int32_t index) const {
        for (const ControlSyntax& s : options.syntax) {
            if (s.index == index) return &s;
        }
        return nullptr;
    }

    /// The lentora render command and the Python call for the values.
    std::pair<std::string, std::string> Commands(const std::vector<host::ParamValue>& values,
                                                 host::Filter filter) {
        std::string command = "lentora render";
        if (!options.module_option.empty()) {
            command += " --module " + ShellQuoted(options.module_option);
        }
        command += " " + ShellQuoted(options.input_name) + " " + ShellQuoted(options.output_name);
        if (options.frames && options.sequence) {
            command += " --frames " + std::to_string(options.frames->first) + "-" +
                       std::to_string(options.frames->second);
        } else if (options.frames) {
            command += " --frames " + std::to_string(cached_frame);
        }
        std::string python = "lentora.render(image";
        const std::vector<host::ControlInfo>& controls = effect.Controls();
        for (size_t i = 0; i < controls.size(); ++i) {
            const host::ControlInfo& control = controls[i];
            const ControlSyntax* syntax = SyntaxOf(control.index);
            if (syntax == nullptr) continue;
            const host::ParamValue& value = values[i];
            // The field of view is the call's one required keyword.
            const bool required = syntax->keyword == "fov";
            if (IsDefault(control, value) && !required) continue;
            const double x = value.IsDefault() ? control.default_value : value.keys[0].x;
            std::string option;
            std::string keyword;
            switch (control.kind) {
                case host::ControlKind::kSlider:
                    option = syntax->option + " " + ShortestNumber(x);
                    keyword = ShortestNumber(x);
                    break;
                case host::ControlKind::kCheckbox:
                    option = x != 0.0 ? syntax->option : syntax->option + "=off";
                    keyword = x != 0.0 ? "True" : "False";
                    break;
                case host::ControlKind::kPopup: {
                    const auto pick = static_cast<size_t>(x);
                    const std::string word = pick >= 1 && pick <= syntax->choice_words.size()
                                                 ? syntax->choice_words[pick - 1]
                                                 : std::to_string(pick);
                    option = syntax->option + " " + word;
                    keyword = JsonString(word);
                    break;
                }
                case host::ControlKind::kPoint: {
                    const std::string px = ShortestNumber(value.keys[0].x);
                    const std::string py = ShortestNumber(value.keys[0].y);
                    option = syntax->option + " " + px + "," + py;
                    keyword = "(" + px + ", " + py + ")";
                    break;
                }
                case host::ControlKind::kLayer:
                    continue;
            }
            if (!(required && IsDefault(control, value))) command += " " + option;
            python += ", " + syntax->keyword + "=" + keyword;
        }
        if (filter != host::Filter::kBilinear) {
            const std::string name(host::FilterName(filter));
            command += " --filter " + name;
            python += ", filter=" + JsonString(name);
        }
        return {command, python + ")"};
    }

    // Describes the session for the page's start. The lock is needed because the sizes come from
    // the cached frame and the enabled flags from the effect, both of which other requests change.
    void Session(const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(effect_mutex);
        std::string body = "{\"effect\":" + JsonString(effect.Info().display_name);
        body += ",\"input\":" + JsonString(options.input_name);
        body += ",\"width\":" + std::to_string(cached.image.Width());
        body += ",\"height\":" + std::to_string(cached.image.Height());
        if (options.frames) {
            body += ",\"frames\":{\"first\":" + std::to_string(options.frames->first) +
                    ",\"last\":" + std::to_string(options.frames->second) + "}";
        } else {
            body += ",\"frames\":null";
        }
        body += ",\"controls\":[";
        bool first = true;
        for (const host::ControlInfo& control : effect.Controls()) {
            if (control.kind == host::ControlKind::kLayer) continue;
            body += (first ? "" : ",") + ControlJson(control);
            first = false;
        }
        SendJson(res, 200, body + "]}");
    }

    void StateOf(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(effect_mutex);
        const std::vector<host::ParamValue> values = ControlValues(effect, req);
        const host::Filter filter = FilterParam(req);
        const Frame& frame = FrameOf(req);
        ApplyValues(values);
        host::Rect rect;
        try {
            rect = effect.OutputRect(frame.image, Settings(frame, cached_frame, filter));
        } catch (const host::HostError& e) {
            throw RequestError{422, e.what()};
        }
        const auto [command, python] = Commands(values, filter);
        std::string body = "{\"controls\":[";
        bool first = true;
        for (const host::ControlInfo& control : effect.Controls()) {
            if (control.kind == host::ControlKind::kLayer) continue;
            body += std::string(first ? "" : ",") + "{\"index\":" + std::to_string(control.index) +
                    ",\"enabled\":" + (control.enabled ? "true" : "false") + "}";
            first = false;
        }
        body += "],\"width\":" + std::to_string(frame.image.Width());
        body += ",\"height\":" + std::to_string(frame.image.Height());
        body += ",\"output\":{\"left\":" + std::to_string(rect.left) +
                ",\"top\":" + std::to_string(rect.top) +
                ",\"width\":" + std::to_string(rect.Width()) +
                ",\"height\":" + std::to_string(rect.Height()) + "}";
        body += ",\"command\":" + JsonString(command) + ",\"python\":" + JsonString(python) + "}";
        SendJson(res, 200, body);
    }

    void Source(const httplib::Request& req, httplib::Response& res) {
        // Parsed before the lock is taken, so a malformed request is answered without waiting for
        // a render.
        const int64_t n = IntegerParam(req, "downsample", 1, kMaxDownsample, 1);
        std::lock_guard<std::mutex> lock(effect_mutex);
        const Frame& frame = FrameOf(req);
        const host::Ratio factor{1, static_cast<uint32_t>(n)};
        // At full size the cached image is sent as it is, without making a second copy through
        // DownsampleImage.
        if (n == 1) {
            SendPixels(res, frame.image, 0, 0, n);
        } else {
            SendPixels(res, host::DownsampleImage(frame.image, factor, factor), 0, 0, n);
        }
    }

    void Render(const httplib::Request& req, httplib::Response& res) {
        const int64_t n = IntegerParam(req, "downsample", 1, kMaxDownsample, 1);
        const std::optional<host::Rect> region = RegionParam(req);
        auto job = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> lock(job_mutex);
            if (stopped) throw RequestError{503, "the preview is stopping"};
            if (newest_job) newest_job->store(true);
            newest_job = job;
        }
        std::lock_guard<std::mutex> lock(effect_mutex);
        // A render that a newer one superseded while it waited is not started at all.
        if (job->load()) throw RequestError{409, "superseded by a newer render"};
        const std::vector<host::ParamValue> values = ControlValues(effect, req);
        const host::Filter filter = FilterParam(req);
        const Frame& frame = FrameOf(req);
        ApplyValues(values);
        host::RenderSettings settings = Settings(frame, cached_frame, filter);
        settings.downsample_x = {1, static_cast<uint32_t>(n)};
        settings.downsample_y = settings.downsample_x;
        settings.region = region;
        settings.cancel = job.get();
        // Moving the frame slider with the controls unchanged makes each frame from the samples
        // the first one asked for (the same bytes); a changed control records anew.
        settings.replay = true;
        host::RenderResult result;
        try {
            const host::Rect rect = effect.OutputRect(frame.image, settings);
            const host::Rect part = region ? host::Intersect(rect, *region) : rect;
            if (static_cast<double>(part.Width()) * part.Height() > kMaxRenderPixels) {
                throw RequestError{413, "the output of " + std::to_string(part.Width()) + " x " +
                                            std::to_string(part.Height()) +
                                            " pixels is too large to preview; view a part of it"};
            }
            result = effect.Render(frame.image, settings);
        } catch (const host::HostError& e) {
            if (e.code() == host::kErrCancelled) {
                throw RequestError{409, "superseded by a newer render"};
            }
            throw RequestError{422, e.what()};
        }
        SendPixels(res, result.output, result.origin_x, result.origin_y, n);
    }
};

PreviewServer::PreviewServer(host::Effect& effect, FrameLoader loader, Frame first_frame,
                             PreviewOptions options)
    : state_(std::make_unique<State>(effect, std::move(loader), std::move(first_frame),
                                     std::move(options))) {
    // The handlers below capture this reference. It stays valid because State lives on the heap
    // and is neither moved nor replaced while the server exists.
    State& s = *state_;
    s.http.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
         "connect-src 'self'; frame-ancestors 'none'"},
    });
    s.http.set_payload_max_length(64 * 1024);
    s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        // The header takes precedence: when it is present, a token in the query is not looked at.
        // The query form serves the page's own address and the files it names, for which a browser
        // sends no custom header.
        const std::string given = req.has_header("X-Lentora-Token")
                                      ? req.get_header_value("X-Lentora-Token")
                                      : req.get_param_value("token");
        if (!SameSecret(given, s.token)) {
            SendError(res, {403, "this address needs the session's token"});
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            SendError(res, {405, "only GET is served"});
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled passes the request on to the routes; Handled above ends it with the answer
        // already set.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // The library also calls this handler for error statuses set by the handlers here. Their
        // bodies already carry a message, so only an empty one, such as that of an unknown path,
        // is filled in.
        if (res.body.empty()) SendError(res, {res.status, "no such page"});
    });
    // The page names its script and style sheet with the token, which it holds in place of
    // @TOKEN@, so that they pass the check like every other request.
    for (const Asset& asset : PageAssets()) {
        // The asset is captured by reference, so the vector behind PageAssets() must outlive the
        // server.
        s.http.Get(asset.path, [&asset, &s](const httplib::Request&, httplib::Response& res) {
            std::string body(asset.body);
            // The search resumes behind the inserted token, so inserted text is not scanned again,
            // and it ends when no mark is left. The compiled-in text is untouched, as body is a
            // copy.
            for (size_t at = body.find(kTokenMark); at != std::string::npos;
                 at = body.find(kTokenMark, at + s.token.size())) {
                body.replace(at, kTokenMark.size(), s.token);
            }
            res.set_content(body, std::string(asset.type) + "; charset=utf-8");
        });
    }
    // Each endpoint turns a refusal into its status and message; any other failure is the
    // server's own and answers 500 with its text, so the page always has something to show.
    using Method = void (State::*)(const httplib::Request&, httplib::Response&);
    const std::pair<const char*, Method> endpoints[] = {
        {"/api/session", &State::Session},
        {"/api/state", &State::StateOf},
        {"/api/source", &State::Source},
        {"/api/render", &State::Render},
    };
    // Wraps each method in the same error handling. The bad_alloc clause must stand before the one
    // for std::exception, its base class, which would otherwise take it and answer 500.
    for (const auto& endpoint : endpoints) {
        const Method method = endpoint.second;
        s.http.Get(endpoint.first,
                   [&s, method](const httplib::Request& req, httplib::Response& res) {
                       try {
                           (s.*method)(req, res);
                       } catch (const RequestError& e) {
                           SendError(res, e);
                       } catch (const std::bad_alloc&) {
                           SendError(res, {507, "out of memory"});
                       } catch (const std::exception& e) {
                           SendError(res, {500, e.what()});
                       }
                   });
    }
}

// Stops the server before state_ is released. Serve() works on the State until it returns, so a
// thread still in it has to be finished before the object goes away.
PreviewServer::~PreviewServer() { Stop(); }

// Must come before Serve and Url. Binding apart from serving lets the caller learn the port, or
// get the error, before any thread blocks in Serve.
void PreviewServer::Bind() {
    State& s = *state_;
    if (s.options.port == 0) {
        // The library returns the port the kernel picked, or a negative number on failure.
        s.port = s.http.bind_to_any_port("127.0.0.1");
        if (s.port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1: no free port");
    } else {
        if (!s.http.bind_to_port("127.0.0.1", s.options.port)) {
            throw std::runtime_error("cannot listen on 127.0.0.1 port " +
                                     std::to_string(s.options.port) + " (in use?)");
        }
        s.port = s.options.port;
    }
}

int PreviewServer::Port() const { return state_->port; }

const std::string& PreviewServer::Token() const { return state_->token; }

// Useful only after Bind, since the port in it is 0 before.
std::string PreviewServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + state_->token;
}

// Blocks the calling thread until the server stops, and needs the socket that Bind opened.
bool PreviewServer::Serve() { return state_->http.listen_after_bind(); }

void PreviewServer::Stop() {
    State& s = *state_;
    {
        // Setting stopped and cancelling the newest job under one lock leaves no gap: a render
        // either registered earlier and is cancelled here, or comes later and sees stopped.
        std::lock_guard<std::mutex> lock(s.job_mutex);
        s.stopped = true;
        if (s.newest_job) s.newest_job->store(true);
    }
    // Comes after the cancellation, so that a long render ends early and does not hold up the end
    // of serving.
    s.http.stop();
}

}  // namespace lentora::preview
