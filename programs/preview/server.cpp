// SPDX-License-Identifier: Apache-2.0
// The preview server on libmicrohttpd. Every request passes the token check first; the routes are
// the page's three static files and four JSON or pixel endpoints:
//   GET /api/session   the input, its frames and the declared controls
//   GET /api/state     enable states, the full-resolution output rectangle, the command line and
//                      the Python call for the values given
//   GET /api/source    the input frame, downsampled, as the "before" picture
//   GET /api/render    a render: a proxy (downsample=N) or a region at full resolution
// Control values come as c<INDEX>=TEXT, in the syntax of lentora_host's ParseParamValue; a control
// without a value takes its default. Pixels go out as straight-alpha RGBA bytes, 8 bits a
// channel, rows top to bottom, with the size and origin in headers.
//
// libmicrohttpd parses HTTP and bounds what a client can make the server hold: a request's line
// and headers live in a fixed pool per connection (a longer one is refused and the connection
// closed), connections are capped and time out when idle, and a response queued before a
// request's body has been read closes the connection instead of reading the body as a request.
// On top of it the server refuses a body beyond kMaxBody or of no declared length, and more than
// kMaxHeaders header fields,
// and cuts a connection whose request headers have not all arrived kHeaderDeadline after it
// became ready for one (a client sending a byte now and then is never idle). Each connection has
// a thread of its own, so a render in one does not hold up the others.
#include "programs/preview/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "lentora_host/errors.h"
#include "lentora_host/params.h"
#include "programs/preview/assets.h"

namespace lentora::preview {
namespace {

constexpr uint32_t kFramesPerSecond = 24;
constexpr int64_t kMaxDownsample = 1024;
/// Longest control value accepted; a value of one key is far shorter.
constexpr size_t kMaxValueLength = 256;
/// Largest render a request may ask for, in pixels: beyond it the page asks for a part instead.
constexpr double kMaxRenderPixels = 1 << 28;
/// Where the page's files hold the session's token.
constexpr std::string_view kTokenMark = "@TOKEN@";
/// Coordinates of a requested region stay within this bound.
constexpr int64_t kMaxCoordinate = 1 << 24;

/// Memory of one connection: its request line and headers, and its read and write buffers. A
/// request line or headers that do not fit are refused (414 or 431) and the connection closed.
constexpr size_t kConnectionMemory = 64 * 1024;
/// Connections served at once; one more is closed as soon as it is accepted. Far more than a
/// browser opens (six), so that a few dozen stalled clients leave room for the page.
constexpr unsigned kMaxConnections = 100;
/// A connection that neither sends nor takes a byte for this long is closed (a client that stops
/// reading a response, an idle keep-alive connection).
constexpr unsigned kIdleSeconds = 15;
/// The time a connection has to deliver a request's line and headers, from its start or the end
/// of its previous response.
constexpr auto kHeaderDeadline = std::chrono::seconds(5);
/// How often the deadline is checked.
constexpr auto kDeadlinePoll = std::chrono::milliseconds(100);
/// Header fields of one request; a browser sends about twenty.
constexpr size_t kMaxHeaders = 64;
/// The largest request body accepted (the page sends none); a larger one is refused with 413.
constexpr uint64_t kMaxBody = 64 * 1024;
/// Connections the kernel holds for the server before it accepts them.
constexpr int kListenBacklog = 64;

/// Sent with every answer of the server's own.
constexpr std::pair<const char*, const char*> kDefaultHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
     "connect-src 'self'; frame-ancestors 'none'"},
};

/// A request as the handlers see it: the method, the path (decoded) and the query's parameters
/// (decoded; the first value where a name repeats).
struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string, std::less<>> params;

    bool Has(std::string_view name) const { return params.find(name) != params.end(); }
    std::string Value(std::string_view name) const {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    }
};

/// An answer: status, content type, body and the headers beside the default ones.
struct Response {
    int status = 200;
    std::string type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// A refused request: its status and the message the page shows.
struct RequestError {
    int status;
    std::string message;
};

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double value) {
    return std::isfinite(value) ? host::ShortestNumber(value) : "null";
}

void SendJson(Response& res, int status, std::string body) {
    res.status = status;
    res.type = "application/json; charset=utf-8";
    res.body = std::move(body);
}

void SendError(Response& res, const RequestError& error) {
    SendJson(res, error.status, "{\"error\":" + JsonString(error.message) + "}");
}

/// True when a and b are equal, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::string RandomToken() {
    std::array<unsigned char, 32> bytes{};
    size_t filled = 0;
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

int64_t IntegerParam(const Request& req, const char* name, int64_t lo, int64_t hi,
                     int64_t fallback) {
    if (!req.Has(name)) return fallback;
    const std::string text = req.Value(name);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
        throw RequestError{400, std::string(name) + ": \"" + text.substr(0, 32) +
                                    "\" is not a whole number from " + std::to_string(lo) + " to " +
                                    std::to_string(hi)};
    }
    return value;
}

/// The host's point-sample filter the request names (bilinear when it names none).
host::Filter FilterParam(const Request& req) {
    if (!req.Has("filter")) return host::Filter::kBilinear;
    const std::string text = req.Value("filter");
    if (const std::optional<host::Filter> filter = host::FilterFromName(text)) return *filter;
    std::string names;
    for (const std::string_view name : host::kFilterNames) {
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    throw RequestError{400, "filter: \"" + text.substr(0, 32) + "\" is not one of " + names};
}

std::optional<host::Rect> RegionParam(const Request& req) {
    if (!req.Has("region")) return std::nullopt;
    const std::string text = req.Value("region");
    std::array<int64_t, 4> v{};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    bool ok = true;
    for (size_t i = 0; i < v.size() && ok; ++i) {
        const auto [next, ec] = std::from_chars(p, end, v[i]);
        ok = ec == std::errc() && std::abs(v[i]) <= kMaxCoordinate;
        p = next;
        if (i + 1 < v.size()) ok = ok && p != end && *p++ == ',';
    }
    if (!ok || p != end || v[2] <= v[0] || v[3] <= v[1]) {
        throw RequestError{400, "region: \"" + text.substr(0, 64) +
                                    "\" is not LEFT,TOP,RIGHT,BOTTOM with right > left and "
                                    "bottom > top"};
    }
    return host::Rect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                      static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3])};
}

/// The control values of a request, one per declared control (default where none is given).
std::vector<host::ParamValue> ControlValues(const host::Effect& effect, const Request& req) {
    std::vector<host::ParamValue> values;
    for (const host::ControlInfo& control : effect.Controls()) {
        const std::string name = "c" + std::to_string(control.index);
        host::ParamValue value;
        if (control.kind != host::ControlKind::kLayer && req.Has(name.c_str())) {
            const std::string text = req.Value(name.c_str());
            if (text.size() > kMaxValueLength) {
                throw RequestError{400, control.display_name + ": the value is too long"};
            }
            try {
                value = host::ParseParamValue(control, text);
            } catch (const host::HostError& e) {
                throw RequestError{400, e.what()};
            }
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
    return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

/// A linear value through the sRGB transfer curve.
float SrgbEncoded(float v) {
    if (!(v > 0.0031308f)) return v > 0.0f ? 12.92f * v : 0.0f;
    return 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

/// Straight-alpha RGBA bytes of an image for the page: 8-bit pixels rounded as the program's
/// 8-bit writers round, so the page shows the bytes lentora render writes.
std::string DisplayBytes(const host::Image& image) {
    const int32_t width = image.Width();
    std::string bytes(static_cast<size_t>(width) * image.Height() * 4, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, image.Height(), 16),
                      [&](const tbb::blocked_range<int32_t>& rows) {
                          for (int32_t y = rows.begin(); y != rows.end(); ++y) {
                              unsigned char* o = out + static_cast<size_t>(y) * width * 4;
                              if (image.Depth() == host::PixelDepth::k8) {
                                  const ZR_Pixel8* row = image.Row<ZR_Pixel8>(y);
                                  for (int32_t x = 0; x < width; ++x, o += 4) {
                                      const uint32_t a = row[x].alpha;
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
                                  const float a = std::clamp(p[0], 0.0f, 1.0f);
                                  for (int c = 0; c < 3; ++c) {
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
void SendPixels(Response& res, const host::Image& image, int32_t origin_x, int32_t origin_y,
                int64_t downsample) {
    res.headers = {
        {"X-Lentora-Width", std::to_string(image.Width())},
        {"X-Lentora-Height", std::to_string(image.Height())},
        {"X-Lentora-Origin-X", std::to_string(origin_x)},
        {"X-Lentora-Origin-Y", std::to_string(origin_y)},
        {"X-Lentora-Downsample", std::to_string(downsample)},
    };
    res.type = "application/octet-stream";
    res.body = DisplayBytes(image);
}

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

bool IsDefault(const host::ControlInfo& control, const host::ParamValue& value) {
    if (value.IsDefault()) return true;
    return control.kind != host::ControlKind::kPoint && value.keys[0].x == control.default_value;
}

}  // namespace

struct PreviewServer::State {
    State(host::Effect& e, FrameLoader l, Frame first, PreviewOptions o)
        : effect(e), loader(std::move(l)), options(std::move(o)), token(RandomToken()) {
        cached_frame = options.frames ? options.frames->first : 0;
        cached = std::move(first);
    }

    host::Effect& effect;
    FrameLoader loader;
    PreviewOptions options;
    std::string token;
    int port = 0;
    /// The socket Bind() listens on, until Serve() hands it to the daemon.
    int listen_fd = -1;

    /// A connection and how long it has waited for a request's headers.
    struct Connection {
        int fd = -1;
        std::chrono::steady_clock::time_point waiting_since;
        bool in_request = false;  ///< its request's headers have arrived; until it is answered
        bool cut = false;
    };
    /// The daemon's open connections; their socket_context points at the entry.
    std::mutex connections_mutex;
    std::vector<std::unique_ptr<Connection>> connections;

    /// Serve() waits on this until Stop().
    std::mutex serve_mutex;
    std::condition_variable serve_changed;
    bool stop_requested = false;

    /// Guards the effect and the cached frame: one request drives the effect at a time.
    std::mutex effect_mutex;
    int32_t cached_frame = 0;
    Frame cached;

    /// The cancel flag of the newest render; a newer render sets the older one's.
    std::mutex job_mutex;
    std::shared_ptr<std::atomic<bool>> newest_job;
    bool stopped = false;

    /// The frame of a request, read through the loader when it is not the cached one. Called
    /// with effect_mutex held.
    const Frame& FrameOf(const Request& req) {
        const int64_t first = options.frames ? options.frames->first : 0;
        const int64_t last = options.frames ? options.frames->second : 0;
        const auto frame = static_cast<int32_t>(IntegerParam(req, "frame", first, last, first));
        if (frame != cached_frame) {
            Frame next;
            try {
                next = loader(frame);
            } catch (const std::exception& e) {
                throw RequestError{422, e.what()};
            }
            cached = std::move(next);
            cached_frame = frame;
        }
        return cached;
    }

    /// Sets every control to the request's value. Called with effect_mutex held.
    void ApplyValues(const std::vector<host::ParamValue>& values) {
        const std::vector<host::ControlInfo>& controls = effect.Controls();
        for (size_t i = 0; i < controls.size(); ++i) {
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
            command += " --module " + host::ShellWord(options.module_option);
        }
        command +=
            " " + host::ShellWord(options.input_name) + " " + host::ShellWord(options.output_name);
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
                    option = syntax->option + " " + host::ShortestNumber(x);
                    keyword = host::ShortestNumber(x);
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
                    const std::string px = host::ShortestNumber(value.keys[0].x);
                    const std::string py = host::ShortestNumber(value.keys[0].y);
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

    void Session(const Request&, Response& res) {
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

    void StateOf(const Request& req, Response& res) {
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

    void Source(const Request& req, Response& res) {
        const int64_t n = IntegerParam(req, "downsample", 1, kMaxDownsample, 1);
        std::lock_guard<std::mutex> lock(effect_mutex);
        const Frame& frame = FrameOf(req);
        const host::Ratio factor{1, static_cast<uint32_t>(n)};
        if (n == 1) {
            SendPixels(res, frame.image, 0, 0, n);
        } else {
            SendPixels(res, host::DownsampleImage(frame.image, factor, factor), 0, 0, n);
        }
    }

    void Render(const Request& req, Response& res) {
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

    /// The answer to a request that passed the token check: a page file, an endpoint's answer
    /// or 404. An endpoint turns a refusal into its status and message; any other failure is the
    /// server's own and answers 500 with its text, so the page always has something to show.
    Response Answer(const Request& req) {
        Response res;
        // The page names its script and style sheet with the token, which it holds in place of
        // @TOKEN@, so that they pass the check like every other request.
        for (const Asset& asset : PageAssets()) {
            if (req.path != asset.path) continue;
            res.body = std::string(asset.body);
            for (size_t at = res.body.find(kTokenMark); at != std::string::npos;
                 at = res.body.find(kTokenMark, at + token.size())) {
                res.body.replace(at, kTokenMark.size(), token);
            }
            res.type = std::string(asset.type) + "; charset=utf-8";
            return res;
        }
        using Method = void (State::*)(const Request&, Response&);
        static constexpr std::pair<std::string_view, Method> kEndpoints[] = {
            {"/api/session", &State::Session},
            {"/api/state", &State::StateOf},
            {"/api/source", &State::Source},
            {"/api/render", &State::Render},
        };
        for (const auto& [path, method] : kEndpoints) {
            if (req.path != path) continue;
            try {
                (this->*method)(req, res);
            } catch (const RequestError& e) {
                res = Response{};
                SendError(res, e);
            } catch (const std::bad_alloc&) {
                res = Response{};
                SendError(res, {507, "out of memory"});
            } catch (const std::exception& e) {
                res = Response{};
                SendError(res, {500, e.what()});
            }
            return res;
        }
        SendError(res, {404, "no such page"});
        return res;
    }
};

namespace {

/// What one request has sent of its body so far.
struct Exchange {
    uint64_t body_bytes = 0;
};

/// The first value of a header field, or nullptr.
const char* HeaderValue(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

/// The refusal of a request whose headers have just arrived, before any of its body is read: no
/// token (on every path and method), a method other than GET, too many header fields, a body of
/// no declared length or one declared beyond kMaxBody.
std::optional<RequestError> EarlyRefusal(MHD_Connection* connection, const std::string& token,
                                         const char* method) {
    const char* header = HeaderValue(connection, "X-Lentora-Token");
    const char* param = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
    const char* given = header != nullptr ? header : param;
    if (given == nullptr || !SameSecret(given, token)) {
        return RequestError{403, "this address needs the session's token"};
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return RequestError{405, "only GET is served"};
    }
    if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) >
        static_cast<int>(kMaxHeaders)) {
        return RequestError{431, "more than " + std::to_string(kMaxHeaders) + " header fields"};
    }
    // A body of no declared length would have to be read to its end before the daemon can
    // answer, however long it is; the page sends no body at all.
    if (HeaderValue(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
        return RequestError{411, "a request body needs a Content-Length"};
    }
    if (const char* length = HeaderValue(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        uint64_t value = 0;
        const char* end = length + std::strlen(length);
        const auto [stop, ec] = std::from_chars(length, end, value);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > kMaxBody)) {
            return RequestError{
                413, "a request body may hold at most " + std::to_string(kMaxBody) + " bytes"};
        }
    }
    return std::nullopt;
}

/// The request's decoded path and parameters.
Request RequestOf(MHD_Connection* connection, const char* url, const char* method) {
    Request req;
    req.method = method;
    req.path = url;
    MHD_get_connection_values_n(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
           size_t value_size) {
            auto& params = *static_cast<std::map<std::string, std::string, std::less<>>*>(cls);
            params.emplace(std::string(key, key_size),
                           value == nullptr ? std::string() : std::string(value, value_size));
            return MHD_YES;
        },
        &req.params);
    return req;
}

/// Hands res to the daemon to send; its body is moved into the daemon's response.
MHD_Result Queue(MHD_Connection* connection, Response&& res) {
    auto body = std::make_unique<std::string>(std::move(res.body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); },
        body.get());
    if (response == nullptr) return MHD_NO;
    body.release();
    bool ok = true;
    for (const auto& [name, value] : kDefaultHeaders) {
        ok = ok && MHD_add_response_header(response, name, value) == MHD_YES;
    }
    if (!res.type.empty()) {
        ok = ok && MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                           res.type.c_str()) == MHD_YES;
    }
    for (const auto& [name, value] : res.headers) {
        ok = ok && MHD_add_response_header(response, name.c_str(), value.c_str()) == MHD_YES;
    }
    const MHD_Result queued =
        ok ? MHD_queue_response(connection, static_cast<unsigned>(res.status), response) : MHD_NO;
    MHD_destroy_response(response);
    return queued;
}

MHD_Result QueueError(MHD_Connection* connection, const RequestError& error) {
    Response res;
    SendError(res, error);
    return Queue(connection, std::move(res));
}

PreviewServer::State::Connection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr
                           : static_cast<PreviewServer::State::Connection*>(info->socket_context);
}

/// The daemon's callbacks, each on the thread of the connection it names.
struct Callbacks {
    /// A connection opened or closed: its entry in the deadline's list.
    static void Notify(void* cls, MHD_Connection* connection, void** socket_context,
                       MHD_ConnectionNotificationCode code) {
        auto& s = *static_cast<PreviewServer::State*>(cls);
        std::lock_guard<std::mutex> lock(s.connections_mutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            try {
                auto entry = std::make_unique<PreviewServer::State::Connection>();
                entry->fd = info != nullptr ? info->connect_fd : -1;
                entry->waiting_since = std::chrono::steady_clock::now();
                *socket_context = entry.get();
                s.connections.push_back(std::move(entry));
            } catch (const std::bad_alloc&) {
                // Without memory for its entry the connection is cut at once.
                *socket_context = nullptr;
                if (info != nullptr) shutdown(info->connect_fd, SHUT_RDWR);
            }
            return;
        }
        // Closed: the daemon closes the socket only after this, so the deadline never cuts a
        // socket that a later connection has been given.
        const auto at = std::find_if(s.connections.begin(), s.connections.end(),
                                     [&](const auto& c) { return c.get() == *socket_context; });
        if (at != s.connections.end()) s.connections.erase(at);
        *socket_context = nullptr;
    }

    /// A request answered (or abandoned): the connection waits for the next one's headers.
    static void Completed(void* cls, MHD_Connection* connection, void** request_context,
                          MHD_RequestTerminationCode) {
        auto& s = *static_cast<PreviewServer::State*>(cls);
        delete static_cast<Exchange*>(*request_context);
        *request_context = nullptr;
        std::lock_guard<std::mutex> lock(s.connections_mutex);
        if (PreviewServer::State::Connection* c = ConnectionOf(connection)) {
            c->in_request = false;
            c->waiting_since = std::chrono::steady_clock::now();
        }
    }

    /// Called when a request's headers have arrived, then with each part of its body, then once
    /// more with none when the request is complete.
    static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char*, size_t* upload_size,
                             void** request_context) {
        auto& s = *static_cast<PreviewServer::State*>(cls);
        try {
            if (*request_context == nullptr) {
                *request_context = new Exchange;
                {
                    std::lock_guard<std::mutex> lock(s.connections_mutex);
                    if (PreviewServer::State::Connection* c = ConnectionOf(connection))
                        c->in_request = true;
                }
                if (const auto refusal = EarlyRefusal(connection, s.token, method)) {
                    return QueueError(connection, *refusal);
                }
                return MHD_YES;
            }
            auto& exchange = *static_cast<Exchange*>(*request_context);
            if (*upload_size != 0) {
                // A body within its declared length (at most kMaxBody) is read and dropped. The
                // daemon can queue no answer in the middle of a body, so one that outgrows its
                // length closes the connection.
                exchange.body_bytes += *upload_size;
                *upload_size = 0;
                return exchange.body_bytes > kMaxBody ? MHD_NO : MHD_YES;
            }
            return Queue(connection, s.Answer(RequestOf(connection, url, method)));
        } catch (const std::bad_alloc&) {
            return MHD_NO;  // closes the connection
        }
    }
};

}  // namespace

PreviewServer::PreviewServer(host::Effect& effect, FrameLoader loader, Frame first_frame,
                             PreviewOptions options)
    : state_(std::make_unique<State>(effect, std::move(loader), std::move(first_frame),
                                     std::move(options))) {}

PreviewServer::~PreviewServer() {
    Stop();
    if (state_->listen_fd >= 0) close(state_->listen_fd);
}

void PreviewServer::Bind() {
    State& s = *state_;
    const auto fail = [&](int fd) {
        if (fd >= 0) close(fd);
        if (s.options.port == 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1: no free port");
        }
        throw std::runtime_error("cannot listen on 127.0.0.1 port " +
                                 std::to_string(s.options.port) + " (in use?)");
    };
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(fd);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(s.options.port));
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, kListenBacklog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fail(fd);
    }
    if (s.listen_fd >= 0) close(s.listen_fd);
    s.listen_fd = fd;
    s.port = ntohs(address.sin_port);
}

int PreviewServer::Port() const { return state_->port; }

const std::string& PreviewServer::Token() const { return state_->token; }

std::string PreviewServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + state_->token;
}

bool PreviewServer::Serve() {
    State& s = *state_;
    if (s.listen_fd < 0) return false;
    // A thread per connection (under the daemon's own listening thread), so that a request that
    // renders holds up no other; the inter-thread channel wakes the threads at once on a stop.
    MHD_Daemon* daemon =
        MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                             MHD_USE_POLL | MHD_USE_ITC,
                         0, nullptr, nullptr, &Callbacks::Answer, &s,  //
                         MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(s.listen_fd),
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kConnectionMemory),
                         MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxConnections),
                         MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleSeconds),
                         MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::Notify, &s,    //
                         MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::Completed, &s,  //
                         MHD_OPTION_END);
    if (daemon == nullptr) return false;
    s.listen_fd = -1;  // the daemon's now; it closes it when it stops
    {
        // The header deadline: a connection still short of a request's headers after it is cut
        // (its socket shut down, which its thread sees as the client leaving).
        std::unique_lock<std::mutex> lock(s.serve_mutex);
        while (!s.stop_requested) {
            s.serve_changed.wait_for(lock, kDeadlinePoll);
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> connections(s.connections_mutex);
            for (const auto& c : s.connections) {
                if (!c->in_request && !c->cut && c->fd >= 0 &&
                    now - c->waiting_since > kHeaderDeadline) {
                    shutdown(c->fd, SHUT_RDWR);
                    c->cut = true;
                }
            }
        }
    }
    // Shuts every connection's socket down and joins its thread; the renders are cancelled.
    MHD_stop_daemon(daemon);
    return true;
}

void PreviewServer::Stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.job_mutex);
        s.stopped = true;
        if (s.newest_job) s.newest_job->store(true);
    }
    std::lock_guard<std::mutex> lock(s.serve_mutex);
    s.stop_requested = true;
    s.serve_changed.notify_all();
}

}  // namespace lentora::preview
