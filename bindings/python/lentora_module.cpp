// SPDX-License-Identifier: Apache-2.0
// The lentora Python module: the effect on numpy arrays, through the host runtime, with nothing
// written to disk. A thin adapter: arguments become the runtime's control values and render
// settings, an array's channels are copied into the slots that the runtime's channel order reads
// (as the program's file reader fills them), and the result goes back the same way, so that a
// render gives the bytes `lentora render` writes for the same pixels and settings.
//
// The interpreter's lock is released while pixels are copied and rendered; each Effect renders
// one call at a time (its mutex is taken after the lock is released, so a waiting call never
// holds the interpreter). Failures reach Python as ValueError (arguments), MemoryError (an output
// that cannot be had) and lentora.Error (what the module or the runtime reports).
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lentora_host/channels.h"
#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/image.h"
#include "lentora_host/lens_controls.h"
#include "lentora_host/module.h"
#include "lentora_host/params.h"
#include "lentora_host/remap.h"
#include "programs/lentora/args.h"
#include "programs/lentora/parse.h"

namespace py = pybind11;
namespace host = lentora::host;
namespace cli = lentora::cli;

namespace {

/// Frame rate of the requests' time base, the program's: frames are what the caller gives.
constexpr uint32_t kFramesPerSecond = 24;
/// Largest thread count and downsample factor, as the program accepts them.
constexpr int64_t kMaxThreads = 4096;
constexpr int64_t kMaxDownsample = 1024;
/// Largest denominator of a pixel aspect given as a float.
constexpr int64_t kMaxAspectDenominator = 1000000;
/// Rows of pixels copied by one task.
constexpr size_t kRowsPerTask = 16;

/// The folder of this extension's own file (not the interpreter's), where an installed or built
/// copy keeps Lentora.so beside it.
std::string ExtensionFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&ExtensionFolder), &info) == 0 ||
        info.dli_fname == nullptr) {
        return ".";
    }
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void Refuse(const std::string& message) { throw std::invalid_argument(message); }

/// Runs work, which touches no Python object, on a thread of its own while this thread waits with
/// the GIL released and every 50 ms lets Python handle the signals that arrived. Ctrl+C then sets
/// cancel, the render stops at its next band of rows, and KeyboardInterrupt is raised here once
/// it has stopped, not after the whole render.
template <typename Work>
void RunInterruptibly(std::atomic<bool>& cancel, Work&& work) {
    std::future<void> done = std::async(std::launch::async, std::forward<Work>(work));
    for (;;) {
        {
            py::gil_scoped_release unlocked;
            if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
        }
        if (PyErr_CheckSignals() != 0) {
            cancel = true;
            {
                py::gil_scoped_release unlocked;
                done.wait();
            }
            try {
                done.get();
            } catch (...) {
                // The render's own end (cancelled, or a failure on the way): the interrupt wins.
            }
            throw py::error_already_set();
        }
    }
    done.get();
}

/// The result of a parser of the program as a value, or a refusal naming the argument.
template <typename T>
T Take(const std::string& argument, cli::Parsed<T> parsed) {
    if (!parsed.ok()) Refuse(argument + ": " + parsed.error);
    return parsed.value;
}

std::string TypeName(const py::handle& value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

/// A real number (int or float, not bool).
double Number(const std::string& argument, const py::handle& value) {
    if (py::isinstance<py::bool_>(value) ||
        !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
          py::hasattr(value, "__float__"))) {
        Refuse(argument + ": expected a number, not " + TypeName(value));
    }
    // float() of an int beyond a double's range raises OverflowError, which pybind11 would turn
    // into its generic cast error.
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        Refuse(argument + ": " + std::string(py::str(value)).substr(0, 40) +
               " is out of range for a number");
    }
    return number;
}

/// A whole number from lo to hi, with the program's message outside the range.
int64_t Count(const std::string& argument, const py::handle& value, int64_t lo, int64_t hi) {
    if (py::isinstance<py::bool_>(value) || PyIndex_Check(value.ptr()) == 0) {
        Refuse(argument + ": expected a whole number, not " + TypeName(value));
    }
    const std::string text = py::str(py::int_(py::reinterpret_borrow<py::object>(value)));
    return Take(argument, cli::ParseInteger(text, lo, hi));
}

/// One of the program's names of a choice, as its position from 1.
int32_t Choice(const std::string& argument, const py::handle& value,
               const std::vector<std::string_view>& names) {
    if (!py::isinstance<py::str>(value)) {
        Refuse(argument + ": expected one of the names, not " + TypeName(value));
    }
    const std::string text = value.cast<std::string>();
    return Take(argument, cli::ParseChoice(text, names));
}

// ---------------------------------------------------------------------------------------------
// Controls

/// The names of a popup control's choices as the program's options take them.
const std::vector<std::string_view>& ChoiceNames(host::LensControl index) {
    return index == host::kLensOrientation ? cli::OrientationNames() : cli::ResizeNames();
}

/// One key's value of control slot from a Python value; percent is set for a position written
/// "X%,Y%" (percent of the image's width and height).
host::Keyframe KeyValue(const host::LensControlSlot& slot, const py::handle& value, bool& percent) {
    percent = false;
    const std::string argument = slot.name;
    host::Keyframe key;
    switch (slot.kind) {
        case host::ControlKind::kSlider:
            key.x = Number(argument, value);
            break;
        case host::ControlKind::kCheckbox:
            if (py::isinstance<py::bool_>(value)) {
                key.x = value.cast<bool>() ? 1.0 : 0.0;
            } else if (py::isinstance<py::int_>(value)) {
                key.x = value.cast<double>();  // the runtime refuses anything but 0 and 1
            } else {
                Refuse(argument + ": expected True or False, not " + TypeName(value));
            }
            break;
        case host::ControlKind::kPopup:
            key.x = Choice(argument, value, ChoiceNames(slot.index));
            break;
        case host::ControlKind::kPoint: {
            if (py::isinstance<py::str>(value)) {
                // The program's text: "X,Y" in pixels or "X%,Y%" in percent of the image.
                const cli::PointValue point =
                    Take(argument, cli::ParsePoint(value.cast<std::string>()));
                key.x = point.x;
                key.y = point.y;
                percent = point.percent;
                break;
            }
            if (!py::isinstance<py::sequence>(value) || py::len(value) != 2) {
                Refuse(argument + ": expected a position (x, y) in pixels or \"X%,Y%\", not " +
                       std::string(py::str(py::repr(value))));
            }
            const py::sequence xy = py::reinterpret_borrow<py::sequence>(value);
            key.x = Number(argument, xy[0]);
            key.y = Number(argument, xy[1]);
            break;
        }
        case host::ControlKind::kLayer:
            Refuse(argument + ": a layer takes no value");
    }
    return key;
}

/// A control's value: None (the effect's default), a constant, or keyframes {frame: value},
/// which the runtime interpolates as the program does.
host::ParamValue ControlValue(const host::LensControlSlot& slot, const py::handle& value) {
    host::ParamValue result;
    if (value.is_none()) return result;
    if (!py::isinstance<py::dict>(value)) {
        result.keys.push_back(KeyValue(slot, value, result.percent));
        return result;
    }
    const py::dict keys = py::reinterpret_borrow<py::dict>(value);
    if (keys.empty()) Refuse(std::string(slot.name) + ": the keyframes {frame: value} are empty");
    for (const auto& [frame, key_value] : keys) {
        bool percent = false;
        host::Keyframe key = KeyValue(slot, key_value, percent);
        key.frame = Number(std::string(slot.name) + " keyframe", frame);
        if (!result.keys.empty() && percent != result.percent) {
            Refuse(
                std::string(slot.name) +
                ": the keyframes mix positions in pixels and in percent; write every key in one");
        }
        result.percent = percent;
        result.keys.push_back(key);
    }
    return result;
}

/// The values of the six controls for one render; None for each keeps the effect's default.
using ControlValues = std::array<host::ParamValue, std::size(host::kLensControls)>;

ControlValues ReadControls(const std::array<py::object, std::size(host::kLensControls)>& given) {
    ControlValues values;
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = ControlValue(host::kLensControls[i], given[i]);
    }
    return values;
}

// ---------------------------------------------------------------------------------------------
// Render settings

/// What a render takes besides the controls.
struct Settings {
    host::RenderSettings render;
    bool straight_alpha = false;
};

host::Ratio PixelAspect(const py::handle& value) {
    const std::string argument = "pixel_aspect";
    const py::object make_fraction = py::module_::import("fractions").attr("Fraction");
    py::object fraction;
    if (py::isinstance<py::tuple>(value)) {
        const py::tuple terms = py::reinterpret_borrow<py::tuple>(value);
        if (terms.size() != 2) Refuse(argument + ": expected (numerator, denominator)");
        const int64_t limit = std::numeric_limits<int32_t>::max();
        fraction =
            make_fraction(Count(argument, terms[0], 1, limit), Count(argument, terms[1], 1, limit));
    } else {
        const double number = Number(argument, value);
        if (!std::isfinite(number) || number <= 0.0) {
            Refuse(argument + ": " + std::string(py::str(value)) + " is not a positive ratio");
        }
        fraction = make_fraction(number).attr("limit_denominator")(kMaxAspectDenominator);
    }
    const std::string text = std::string(py::str(fraction.attr("numerator"))) + "/" +
                             std::string(py::str(fraction.attr("denominator")));
    const cli::Ratio ratio = Take(argument, cli::ParseRatio(text));
    return {ratio.num, ratio.den};
}

Settings ReadSettings(const py::handle& quality, const py::handle& filter, const py::handle& path,
                      const py::handle& threads, const py::handle& pixel_aspect,
                      const py::handle& downsample, const py::handle& frame,
                      const py::handle& alpha) {
    Settings s;
    host::RenderSettings& r = s.render;
    r.frames_per_second = kFramesPerSecond;
    r.quality = Choice("quality", quality, {"high", "draft"}) == 1 ? host::Quality::kHigh
                                                                   : host::Quality::kDraft;
    r.filter = static_cast<host::Filter>(
        Choice("filter", filter, {host::kFilterNames.begin(), host::kFilterNames.end()}) - 1);
    r.path = Choice("path", path, {"region", "classic"}) == 1 ? host::RenderPath::kRegion
                                                              : host::RenderPath::kClassic;
    r.threads =
        threads.is_none() ? 0 : static_cast<int32_t>(Count("threads", threads, 1, kMaxThreads));
    r.pixel_aspect = PixelAspect(pixel_aspect);
    const auto factor = static_cast<uint32_t>(Count("downsample", downsample, 1, kMaxDownsample));
    r.downsample_x = {1, factor};
    r.downsample_y = r.downsample_x;
    r.frame = Number("frame", frame);
    if (!std::isfinite(r.frame)) Refuse("frame: " + std::string(py::str(frame)) + " is not finite");
    // The host's time of a frame is a 32-bit count of hundredths of a frame.
    if (std::fabs(r.frame) > 21474836.0) {
        Refuse("frame: " + std::string(py::str(frame)).substr(0, 40) +
               " is out of range (-21474836 to 21474836)");
    }
    s.straight_alpha = Choice("alpha", alpha, {"premultiplied", "straight"}) == 2;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Pixels between numpy arrays and host images

/// An input array as the copy reads it: its pixel type, shape and strides, kept alive.
struct ArrayView {
    py::array array;  ///< the array read (a converted copy for float16 and foreign byte order)
    host::PixelDepth depth = host::PixelDepth::k8;
    host::ChannelLayout layout = host::ChannelLayout::kRgba;
    int32_t height = 0;
    int32_t width = 0;
    int32_t channels = 0;
    std::array<py::ssize_t, 3> strides{};  ///< bytes between rows, pixels and channels
    bool two_dimensional = false;          ///< H x W: one channel, returned the same way
    bool half = false;                     ///< float16: rendered in float, returned as float16
};

std::string ShapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

ArrayView ViewOf(const py::handle& image) {
    ArrayView view;
    if (!py::isinstance<py::array>(image)) {
        Refuse("image: expected a numpy array of height x width x channels, not " +
               TypeName(image));
    }
    py::array array = py::reinterpret_borrow<py::array>(image);
    py::dtype dtype = array.dtype();
    if (!dtype.attr("isnative").cast<bool>()) {
        // Pixels in the other byte order are read through a copy in this machine's order.
        array = array.attr("astype")(dtype.attr("newbyteorder")("="));
        dtype = array.dtype();
    }
    const char kind = dtype.kind();
    const py::ssize_t size = dtype.itemsize();
    if (kind == 'u' && size == 1) {
        view.depth = host::PixelDepth::k8;
    } else if (kind == 'u' && size == 2) {
        view.depth = host::PixelDepth::k16;
    } else if (kind == 'f' && size == 4) {
        view.depth = host::PixelDepth::kFloat;
    } else if (kind == 'f' && size == 2) {
        view.depth = host::PixelDepth::kFloat;
        view.half = true;
        array = array.attr("astype")("float32");
    } else {
        Refuse("image: pixels of dtype " + std::string(py::str(dtype)) +
               " are not supported; give uint8, uint16, float32 or float16");
    }
    if (array.ndim() != 2 && array.ndim() != 3) {
        Refuse("image: expected an array of height x width x channels, not shape " +
               ShapeText(array));
    }
    view.two_dimensional = array.ndim() == 2;
    const py::ssize_t channels = view.two_dimensional ? 1 : array.shape(2);
    if (channels < 1 || channels > 4) {
        Refuse("image: " + std::to_string(channels) +
               " channels; give 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA)");
    }
    if (array.shape(0) == 0 || array.shape(1) == 0) {
        Refuse("image: the array of shape " + ShapeText(array) + " has no pixels");
    }
    if (array.shape(0) > host::kMaxImageExtent || array.shape(1) > host::kMaxImageExtent) {
        Refuse("image: the array of shape " + ShapeText(array) + " is " +
               std::to_string(array.shape(1)) + " x " + std::to_string(array.shape(0)) +
               " pixels; " + host::kImageExtentReason);
    }
    view.height = static_cast<int32_t>(array.shape(0));
    view.width = static_cast<int32_t>(array.shape(1));
    view.channels = static_cast<int32_t>(channels);
    view.layout = static_cast<host::ChannelLayout>(channels);
    view.strides = {array.strides(0), array.strides(1),
                    view.two_dimensional ? py::ssize_t{0} : array.strides(2)};
    view.array = std::move(array);
    return view;
}

/// Runs body(y) for rows [0, rows) on oneTBB's workers, a few rows per task.
template <typename Body>
void ForEachRow(int32_t rows, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, rows, kRowsPerTask),
                      [&](const tbb::blocked_range<int32_t>& range) {
                          for (int32_t y = range.begin(); y != range.end(); ++y) body(y);
                      });
}

/// Copies the array's channels into the slots of a host image (any strides, any alignment).
template <typename T>
void CopyIn(const ArrayView& view, host::Image& image) {
    const auto* base = static_cast<const uint8_t*>(view.array.data());
    const int slot = host::RgbaSlot(view.layout);
    ForEachRow(view.height, [&](int32_t y) {
        const uint8_t* row = base + y * view.strides[0];
        T* out = image.Row<T>(y);
        for (int32_t x = 0; x < view.width; ++x) {
            const uint8_t* pixel = row + x * view.strides[1];
            T* to = out + 4 * static_cast<size_t>(x) + slot;
            for (int32_t c = 0; c < view.channels; ++c) {
                std::memcpy(to + c, pixel + c * view.strides[2], sizeof(T));
            }
        }
    });
}

/// Copies the slots of a host image (in file order) into a contiguous array of its channels.
template <typename T>
void CopyOut(const host::Image& image, host::ChannelLayout layout, T* out) {
    const int slot = host::RgbaSlot(layout);
    const auto channels = static_cast<size_t>(layout);
    const auto width = static_cast<size_t>(image.Width());
    ForEachRow(image.Height(), [&](int32_t y) {
        const T* row = image.Row<T>(y);
        T* to = out + static_cast<size_t>(y) * width * channels;
        for (size_t x = 0; x < width; ++x) {
            for (size_t c = 0; c < channels; ++c) to[x * channels + c] = row[4 * x + slot + c];
        }
    });
}

/// An 8-bit image widened to 16 bits (each channel times 257, exactly), for straight colour that
/// premultiplied into 8 bits would lose the colour of faint pixels; the lentora program renders
/// straight-alpha 8-bit files the same way.
host::Image Widened(const host::Image& image) {
    host::Image wide(image.Width(), image.Height(), host::PixelDepth::k16);
    ForEachRow(image.Height(), [&](int32_t y) {
        const auto* from = static_cast<const uint8_t*>(image.RowData(y));
        auto* to = static_cast<uint16_t*>(wide.RowData(y));
        for (int32_t i = 0; i < 4 * image.Width(); ++i)
            to[i] = static_cast<uint16_t>(from[i] * 257);
    });
    return wide;
}

/// A 16-bit image narrowed back to 8 bits, rounded to nearest (as image files are written).
host::Image Narrowed(const host::Image& image) {
    host::Image narrow(image.Width(), image.Height(), host::PixelDepth::k8);
    ForEachRow(image.Height(), [&](int32_t y) {
        const auto* from = static_cast<const uint16_t*>(image.RowData(y));
        auto* to = static_cast<uint8_t*>(narrow.RowData(y));
        for (int32_t i = 0; i < 4 * image.Width(); ++i) {
            to[i] = static_cast<uint8_t>((from[i] * 255u + 32767u) / 65535u);
        }
    });
    return narrow;
}

host::Image HostImageOf(const ArrayView& view) {
    host::Image image(view.width, view.height, view.depth);
    switch (view.depth) {
        case host::PixelDepth::k8:
            CopyIn<uint8_t>(view, image);
            break;
        case host::PixelDepth::k16:
            CopyIn<uint16_t>(view, image);
            break;
        case host::PixelDepth::kFloat:
            CopyIn<float>(view, image);
            break;
    }
    return image;
}

/// A new array holding the image's channels of layout; the interpreter's lock is held on entry
/// and released for the copy.
py::array ArrayOf(const host::Image& image, host::ChannelLayout layout, bool two_dimensional) {
    std::vector<py::ssize_t> shape = {image.Height(), image.Width()};
    if (!two_dimensional) shape.push_back(static_cast<py::ssize_t>(layout));
    switch (image.Depth()) {
        case host::PixelDepth::k8: {
            py::array_t<uint8_t> out(shape);
            uint8_t* data = out.mutable_data();
            py::gil_scoped_release unlocked;
            CopyOut(image, layout, data);
            return out;
        }
        case host::PixelDepth::k16: {
            py::array_t<uint16_t> out(shape);
            uint16_t* data = out.mutable_data();
            py::gil_scoped_release unlocked;
            CopyOut(image, layout, data);
            return out;
        }
        case host::PixelDepth::kFloat:
            break;
    }
    py::array_t<float> out(shape);
    float* data = out.mutable_data();
    py::gil_scoped_release unlocked;
    CopyOut(image, layout, data);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Memory

/// Refuses, before anything is rendered, an output that would not fit in memory together with
/// the array it is returned in: the pages of a large allocation are only promised, and using
/// them beyond what the machine has ends the interpreter rather than raising MemoryError.
void CheckOutputFits(const host::Rect& rect, host::PixelDepth depth, int32_t channels,
                     int32_t returned_bytes_per_channel) {
    const double pixels = static_cast<double>(rect.Width()) * rect.Height();
    const double bytes = pixels * (host::PixelBytes(depth) +
                                   channels * static_cast<double>(returned_bytes_per_channel));
    host::CheckFitsInMemory("the output", rect.Width(), rect.Height(), depth,
                            bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes));
}

// ---------------------------------------------------------------------------------------------
// Results and effects

/// What a render returns.
struct Result {
    py::array image;
    std::pair<int32_t, int32_t> origin;
    std::vector<std::string> messages;
};

/// A render's output in file order, before it becomes an array.
struct Rendered {
    host::Image image;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    std::vector<std::string> messages;
};

/// A number as %g writes it: 0.5, 50, 1e+06.
std::string ShortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

/// A UserWarning when every key of a centre in pixels lies within 0..1 on an image larger than a
/// few pixels: a fraction of the image given as pixels (as ffmpeg, frei0r and GEGL take
/// centres), which puts the lens in the top-left pixel.
void WarnFractionalCenter(const host::ParamValue& center, int64_t width, int64_t height) {
    constexpr int64_t kFewPixels = 8;
    if (center.keys.empty() || center.percent || width <= kFewPixels || height <= kFewPixels) {
        return;
    }
    for (const host::Keyframe& key : center.keys) {
        if (!(key.x >= 0.0 && key.x <= 1.0 && key.y >= 0.0 && key.y <= 1.0)) return;
    }
    const host::Keyframe& first = center.keys[0];
    const std::string text = "center (" + ShortNumber(first.x) + ", " + ShortNumber(first.y) +
                             ") is in pixels: the lens centre lies in the top-left pixel of the " +
                             std::to_string(width) + " x " + std::to_string(height) +
                             " image; for fractions of the image write center=\"" +
                             ShortNumber(first.x * 100.0) + "%," + ShortNumber(first.y * 100.0) +
                             "%\"";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

class PyEffect {
public:
    explicit PyEffect(const std::optional<std::string>& module) {
        const std::string path = host::ResolveModulePath(module, ExtensionFolder() + "/Lentora.so");
        module_ = std::make_unique<host::Module>(path);
        effect_ = std::make_unique<host::Effect>(*module_);
        if (const host::LensControlSlot* slot = host::MissingLensControl(*effect_)) {
            throw host::HostError("module " + path + " does not declare Lentora's controls (" +
                                  slot->name + " has no " + host::ControlKindName(slot->kind) +
                                  " to set)");
        }
    }

    std::string Path() const { return module_->Path(); }

    std::string About() {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> hold(lock_);
        return effect_->About();
    }

    py::list Controls() {
        std::vector<host::ControlInfo> controls;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            controls = effect_->Controls();
        }
        py::list list;
        for (const host::ControlInfo& c : controls) list.append(Describe(c));
        return list;
    }

    Result Render(const py::handle& image, const ControlValues& values, const Settings& given) {
        ArrayView view = ViewOf(image);
        WarnFractionalCenter(values[host::kLensCenter - 1], view.width, view.height);
        Rendered rendered;
        std::atomic<bool> cancel{false};
        Settings settings = given;
        settings.render.cancel = &cancel;
        RunInterruptibly(cancel, [&] {
            host::Image input = HostImageOf(view);
            const bool widen = settings.straight_alpha && view.depth == host::PixelDepth::k8;
            if (widen) input = Widened(input);
            host::ToHostOrder(input, view.layout, settings.straight_alpha);
            std::lock_guard<std::mutex> hold(lock_);
            Apply(values);
            // float16 comes back through a float copy: two and four bytes a channel.
            const int32_t returned = view.half ? 6 : host::PixelBytes(view.depth) / 4;
            CheckOutputFits(effect_->OutputRect(input, settings.render), input.Depth(),
                            view.channels, returned);
            host::RenderResult result = effect_->Render(input, settings.render);
            input = host::Image();
            host::ToFileOrder(result.output, view.layout, settings.straight_alpha);
            if (widen) result.output = Narrowed(result.output);
            rendered = {std::move(result.output), result.origin_x, result.origin_y,
                        std::move(result.messages)};
        });
        return Finish(std::move(rendered), view.layout, view.two_dimensional, view.half);
    }

    py::array Stmap(const py::handle& width, const py::handle& height, const ControlValues& values,
                    Settings settings) {
        const auto w =
            static_cast<int32_t>(Count("width", width, 1, std::numeric_limits<int32_t>::max()));
        const auto h =
            static_cast<int32_t>(Count("height", height, 1, std::numeric_limits<int32_t>::max()));
        // Bilinear point samples interpolate the coordinates linearly, so each output pixel
        // receives exactly the position it was sampled at.
        settings.render.quality = host::Quality::kDraft;
        settings.render.filter = host::Filter::kBilinear;
        Rendered rendered;
        std::atomic<bool> cancel{false};
        settings.render.cancel = &cancel;
        RunInterruptibly(cancel, [&] {
            host::Image coordinates = host::StmapCoordinates(w, h);
            std::lock_guard<std::mutex> hold(lock_);
            Apply(values);
            CheckOutputFits(effect_->OutputRect(coordinates, settings.render),
                            host::PixelDepth::kFloat, 4, 4);
            host::RenderResult result = effect_->Render(coordinates, settings.render);
            host::StmapFromRender(result.output);
            host::ToFileOrder(result.output, host::ChannelLayout::kRgba, false);
            rendered.image = std::move(result.output);
        });
        return ArrayOf(rendered.image, host::ChannelLayout::kRgba, false);
    }

private:
    /// Sets every control for this render: the values given, the declared default for the rest,
    /// so that a call never inherits the previous call's settings. A value the runtime refuses
    /// (outside the range, not a choice) is an argument error naming the keyword.
    void Apply(const ControlValues& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            const host::LensControlSlot& slot = host::kLensControls[i];
            try {
                effect_->SetValue(slot.index, values[i]);
            } catch (const host::HostError& e) {
                throw std::invalid_argument(std::string(slot.name) + ": " + e.what());
            }
        }
        // Setting values sends no command: one refresh after them brings the enable states
        // that .controls reports up to date.
        effect_->Refresh();
    }

    static Result Finish(Rendered rendered, host::ChannelLayout layout, bool two_dimensional,
                         bool half) {
        Result result;
        result.image = ArrayOf(rendered.image, layout, two_dimensional);
        rendered.image = host::Image();
        if (half) result.image = result.image.attr("astype")("float16");
        result.origin = {rendered.origin_x, rendered.origin_y};
        result.messages = std::move(rendered.messages);
        return result;
    }

    static py::dict Describe(const host::ControlInfo& c) {
        py::dict d;
        const host::LensControlSlot* slot = nullptr;
        for (const host::LensControlSlot& s : host::kLensControls) {
            if (s.index == c.index) slot = &s;
        }
        d["keyword"] = slot != nullptr ? py::object(py::str(slot->name)) : py::object(py::none());
        d["index"] = c.index;
        d["name"] = c.display_name;
        d["kind"] = host::ControlKindName(c.kind);
        d["enabled"] = c.enabled;
        switch (c.kind) {
            case host::ControlKind::kSlider:
                d["range"] = py::make_tuple(c.valid_min, c.valid_max);
                d["slider_range"] = py::make_tuple(c.slider_min, c.slider_max);
                d["precision"] = c.precision;
                d["default"] = c.default_value;
                break;
            case host::ControlKind::kCheckbox:
                d["label"] = c.label;
                d["default"] = c.default_value != 0.0;
                break;
            case host::ControlKind::kPopup: {
                d["choices"] = c.choices;
                const auto pick = static_cast<size_t>(c.default_value);
                if (slot != nullptr) {
                    const std::vector<std::string_view>& names = ChoiceNames(slot->index);
                    py::list values;
                    for (std::string_view name : names) values.append(std::string(name));
                    d["values"] = values;
                    d["default"] = pick >= 1 && pick <= names.size()
                                       ? py::object(py::str(std::string(names[pick - 1])))
                                       : py::object(py::none());
                } else {
                    d["default"] = pick;
                }
                break;
            }
            case host::ControlKind::kPoint:
                d["default"] = py::none();
                d["default_percent"] = py::make_tuple(c.default_x_percent, c.default_y_percent);
                break;
            case host::ControlKind::kLayer:
                break;
        }
        return d;
    }

    std::unique_ptr<host::Module> module_;
    std::unique_ptr<host::Effect> effect_;
    std::mutex lock_;
};

/// The runtime's failures as Python exceptions: a lack of memory as MemoryError, the rest as
/// lentora.Error with the runtime's message.
void TranslateHostError(const py::object& error_type, std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const host::HostError& e) {
        if (e.code() == host::kErrOutOfMemory) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } else {
            PyErr_SetString(error_type.ptr(), e.what());
        }
    }
}

constexpr const char* kModuleDoc = R"(Lentora, the radial lens-distortion effect, on numpy arrays.

Renders through the effect module Lentora.so and the host runtime of the lentora program, with
the same pixels as `lentora render` writes for the same image and settings. The module is found
by the argument `module` of Effect, else the environment variable LENTORA_MODULE, else beside
this extension's own file.

    import lentora
    result = lentora.render(plate, fov=60, reverse=True, resize="max2x")
    result.image    # a new array, same dtype and channels as plate
    result.origin   # where plate's top-left pixel lies in result.image

Images are numpy arrays of height x width x channels (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA;
a 2-D array is one grey channel) of uint8, uint16, float32 or float16 (rendered in float and
returned as float16); any strides. Arrays in the other byte order are read through a native copy.
Errors: ValueError for bad arguments, MemoryError when the output cannot fit, lentora.Error for
what the effect or the host runtime reports.)";

constexpr const char* kRenderDoc = R"(Renders image through the effect and returns a Result.

Controls, each a constant or keyframes {frame: value} interpolated as the program does (numbers
and positions linearly, checkboxes and choices held from the last key):
  fov          field of view in degrees
  reverse      True removes the distortion instead of introducing it
  orientation  "horizontal", "vertical" or "diagonal": the direction the fov is measured along
  center       (x, y) in pixels of the image, or "X%,Y%" in percent of its width and height
               ("50%,50%"); None is its middle
  optimal      scale by the layer's corner angle ("optimal pixels", invalidates reversal)
  resize       "off", "max2x", "max4x" or "unlimited": how far a removal may grow the output
Settings:
  quality      "high" (area sampling where the effect wants it) or "draft"
  filter       the host's filter for point samples: "bilinear", "cubic" (Catmull-Rom),
               "lanczos3" or "mitchell"; area samples stay box averages
  path         "region" or "classic": which of the host's render paths drives the effect
  threads      worker threads; None is one per core
  pixel_aspect pixel width over height: a number or (numerator, denominator)
  downsample   proxy factor N: render at 1/N resolution
  frame        the frame rendered, for keyframed controls
  alpha        "premultiplied" (colour already multiplied by alpha) or "straight"; images
               without alpha are opaque either way)";

constexpr const char* kEffectDoc = R"(The effect loaded from a module.

Effect(module=None): module is the path of Lentora.so; None takes LENTORA_MODULE, else the
module beside this extension. Each Effect renders one call at a time (a second concurrent call
waits); separate Effects render in parallel. The interpreter's lock is released while rendering.)";

constexpr const char* kStmapDoc = R"(The ST-map of the distortion for an image of width x height.

Returns a float32 array of output height x output width x 4 (RGBA): red and green are the
normalised source position (u = (x + 0.5) / width, v = 1 - (y + 0.5) / height) each output pixel
samples, alpha its coverage; pixels without a source are all zero. The same map as
`lentora stmap`. Takes the controls, threads, pixel_aspect, path and frame of render.)";

constexpr const char* kRemapDoc = R"(image seen through an ST-map, as `lentora remap` applies it.

map is a float array of height x width x 2, 3 or 4: u and v of each output pixel's source in
image (u = (x + 0.5) / width, v = 1 - (y + 0.5) / height), alpha its coverage (4 channels; none:
opaque); pixels whose alpha is 0 have no source. What stmap() returns. Returns an array of the
map's height and width with image's dtype and channels, each pixel the host's point sample under
filter; the effect's own map gives render(quality="draft")'s pixels where the source lies inside
the frame. alpha and threads as for render.)";

/// lentora.remap: image through an ST-map array.
py::array Remap(const py::handle& image, const py::handle& map, const Settings& settings) {
    const ArrayView view = ViewOf(image);
    const ArrayView stmap = ViewOf(map);
    if (stmap.depth != host::PixelDepth::kFloat || stmap.channels < 2) {
        Refuse("map: expected a float array of height x width x 2, 3 or 4 (u, v[, b[, alpha]])");
    }
    host::Image output;
    {
        py::gil_scoped_release unlocked;
        host::Image positions(stmap.width, stmap.height, host::PixelDepth::kFloat);
        const auto* base = static_cast<const uint8_t*>(stmap.array.data());
        ForEachRow(stmap.height, [&](int32_t y) {
            ZR_PixelFloat* row = positions.Row<ZR_PixelFloat>(y);
            for (int32_t x = 0; x < stmap.width; ++x) {
                const uint8_t* pixel = base + y * stmap.strides[0] + x * stmap.strides[1];
                float c[4] = {0.0f, 0.0f, 0.0f, 1.0f};
                for (int32_t i = 0; i < stmap.channels; ++i) {
                    std::memcpy(&c[i], pixel + i * stmap.strides[2], sizeof(float));
                }
                row[x] = {stmap.channels == 4 ? c[3] : 1.0f, c[0], c[1], 0.0f};
            }
        });
        host::Image input = HostImageOf(view);
        // As the program reads files: straight 8-bit colour with an alpha to premultiply by is
        // taken at 16 bits.
        const bool widen = settings.straight_alpha && view.depth == host::PixelDepth::k8 &&
                           host::HasAlpha(view.layout);
        if (widen) input = Widened(input);
        host::ToHostOrder(input, view.layout, settings.straight_alpha);
        const host::StMap decoded(positions, {view.width, view.height, 0, 0});
        positions = host::Image();
        CheckOutputFits({0, 0, stmap.width, stmap.height}, input.Depth(), view.channels,
                        view.half ? 6 : host::PixelBytes(view.depth) / 4);
        output = decoded.Apply(input, settings.render.filter, settings.render.threads);
        input = host::Image();
        host::ToFileOrder(output, view.layout, settings.straight_alpha);
        if (widen) output = Narrowed(output);
    }
    py::array result = ArrayOf(output, view.layout, view.two_dimensional);
    if (view.half) result = result.attr("astype")("float16");
    return result;
}

using ControlArgs = std::array<py::object, std::size(host::kLensControls)>;

// ---------------------------------------------------------------------------------------------
// Calls that match no signature

/// The arguments a function takes, for the message of a call that does not match them.
struct CallShape {
    std::string function;                      ///< as the message names it: "render()"
    bool method = false;                       ///< the first positional argument is self
    std::vector<std::string_view> positional;  ///< the names of the positional arguments
    std::vector<std::string_view> keywords;    ///< the names of the keyword-only arguments
    std::vector<std::string_view> required;    ///< those without a default
};

/// Raises the TypeError of a call that pybind11 could not match to shape: an unknown keyword
/// with the nearest known one (as the program suggests options), a missing argument, too many
/// positional ones. The message names arguments only, never their values: pybind11's own
/// refusal prints the repr of each, an image's whole array among them.
[[noreturn]] void RefuseCall(const CallShape& shape, const py::args& args,
                             const py::kwargs& kwargs) {
    std::vector<std::string_view> names = shape.positional;
    names.insert(names.end(), shape.keywords.begin(), shape.keywords.end());
    const size_t given = args.size() - (shape.method && args.size() > 0 ? 1 : 0);
    for (const auto& [key, value] : kwargs) {
        const std::string name = py::str(key);
        const auto known = std::find(names.begin(), names.end(), name);
        if (known == names.end()) {
            const std::string_view near = cli::Nearest(name, names);
            throw py::type_error(
                shape.function + " got an unexpected keyword argument '" + name + "'" +
                (near.empty() ? "" : " (did you mean " + std::string(near) + "?)"));
        }
        const auto at = static_cast<size_t>(std::distance(names.begin(), known));
        if (at < shape.positional.size() && at < given) {
            throw py::type_error(shape.function + " got multiple values for argument '" + name +
                                 "'");
        }
    }
    if (given > shape.positional.size()) {
        std::string list;
        for (std::string_view name : shape.positional)
            list += (list.empty() ? "" : ", ") + std::string(name);
        throw py::type_error(shape.function + " takes " + std::to_string(shape.positional.size()) +
                             " positional argument" + (shape.positional.size() == 1 ? "" : "s") +
                             " (" + list + ") but " + std::to_string(given) +
                             " were given; the settings are keywords (fov=60, reverse=True)");
    }
    for (std::string_view name : shape.required) {
        const auto at = std::find(shape.positional.begin(), shape.positional.end(), name);
        const bool by_position =
            at != shape.positional.end() &&
            static_cast<size_t>(std::distance(shape.positional.begin(), at)) < given;
        if (!by_position && !kwargs.contains(py::str(std::string(name)))) {
            throw py::type_error(shape.function + " missing the argument '" + std::string(name) +
                                 "'");
        }
    }
    throw py::type_error(shape.function + ": the arguments match none that it takes; see help()");
}

/// Defines name on scope as pybind11 does, its derived signature heading the docstring, and
/// after it an overload of any arguments that only refuses (RefuseCall): pybind11 tries it when
/// the call matches no signature, in place of its own message.
template <typename Scope, typename Func, typename... Extra>
void DefWithCallCheck(Scope& scope, const char* name, const CallShape& shape, Func f,
                      const Extra&... extra) {
    scope.def(name, f, extra...);
    // The docstrings must outlive the extension's functions, which keep them by pointer.
    static std::deque<std::string> docs;
    docs.push_back(py::str(py::getattr(scope, name).attr("__doc__")));
    py::delattr(scope, name);
    py::options options;
    options.disable_function_signatures();
    scope.def(name, f, extra..., docs.back().c_str());
    scope.def(name, [shape](const py::args& args, const py::kwargs& kwargs) -> py::object {
        RefuseCall(shape, args, kwargs);
    });
}

}  // namespace

PYBIND11_MODULE(lentora, m) {
    // Docstrings are kept by pointer: these live as long as the extension.
    static const std::string kEffectRenderDoc =
        std::string(kRenderDoc) +
        "\n  replay       True (the default): a frame whose settings and image size and layout "
        "are\n               those of an earlier render of this Effect is made from what the "
        "effect\n               asked of that render's sampling, the same bytes; False renders "
        "with the\n               effect every time (LENTORA_REPLAY=0 turns it off as well)"
        "\n\nControls left at None take the effect's defaults.";
    static const std::string kModuleRenderDoc =
        std::string(kRenderDoc) +
        "\n\nRenders with one Effect of the default module, loaded on first use.";
    m.doc() = kModuleDoc;
    static py::exception<host::HostError> error(m, "Error", PyExc_RuntimeError);
    error.doc() = "A failure that the effect module or the host runtime reports.";
    py::register_exception_translator(
        [](std::exception_ptr failure) { TranslateHostError(error, failure); });

    py::class_<Result>(m, "Result", "The output of a render.")
        .def_readonly("image", &Result::image,
                      "The rendered pixels: a new array of the input's dtype and channels.")
        .def_readonly("origin", &Result::origin,
                      "(x, y): where the input's top-left pixel lies in image, in its pixels.")
        .def_readonly("messages", &Result::messages,
                      "Messages the effect showed while still succeeding.")
        .def("__repr__", [](const Result& r) {
            return "<lentora.Result image " + std::string(py::str(r.image.attr("shape"))) + " " +
                   std::string(py::str(r.image.dtype())) + ", origin (" +
                   std::to_string(r.origin.first) + ", " + std::to_string(r.origin.second) + ")>";
        });

    const std::vector<std::string_view> render_keywords = {
        "fov",    "reverse", "orientation", "center", "optimal",      "resize",     "quality",
        "filter", "path",    "threads",     "frame",  "pixel_aspect", "downsample", "alpha"};
    std::vector<std::string_view> effect_render_keywords = render_keywords;
    effect_render_keywords.push_back("replay");
    const std::vector<std::string_view> stmap_keywords = {
        "fov",    "reverse", "orientation", "center",       "optimal",
        "resize", "path",    "threads",     "pixel_aspect", "frame"};

    py::class_<PyEffect> effect_class(m, "Effect", kEffectDoc);
    effect_class.def(py::init<const std::optional<std::string>&>(), py::arg("module") = py::none())
        .def_property_readonly("path", &PyEffect::Path, "The path of the loaded module.")
        .def_property_readonly("about", &PyEffect::About, "The effect's about text.")
        .def_property_readonly("controls", &PyEffect::Controls,
                               "The controls as the effect declares them, in order: dicts of "
                               "keyword, index, name, kind, enabled, and by kind range, "
                               "slider_range, precision, label, choices, values and default.");
    DefWithCallCheck(
        effect_class, "render",
        CallShape{"Effect.render()", true, {"image"}, effect_render_keywords, {"image"}},
        [](PyEffect& self, const py::object& image, const py::object& frame, const py::object& fov,
           const py::object& reverse, const py::object& orientation, const py::object& center,
           const py::object& optimal, const py::object& resize, const py::object& quality,
           const py::object& filter, const py::object& path, const py::object& threads,
           const py::object& pixel_aspect, const py::object& downsample, const py::object& alpha,
           const py::object& replay) {
            const ControlValues values =
                ReadControls(ControlArgs{fov, reverse, orientation, center, optimal, resize});
            Settings settings = ReadSettings(quality, filter, path, threads, pixel_aspect,
                                             downsample, frame, alpha);
            if (!py::isinstance<py::bool_>(replay)) {
                Refuse("replay: expected True or False, not " + TypeName(replay));
            }
            settings.render.replay = replay.cast<bool>();
            return self.Render(image, values, settings);
        },
        py::arg("image"), py::kw_only(), py::arg("frame") = 0, py::arg("fov") = py::none(),
        py::arg("reverse") = py::none(), py::arg("orientation") = py::none(),
        py::arg("center") = py::none(), py::arg("optimal") = py::none(),
        py::arg("resize") = py::none(), py::arg("quality") = "high", py::arg("filter") = "bilinear",
        py::arg("path") = "region", py::arg("threads") = py::none(), py::arg("pixel_aspect") = 1.0,
        py::arg("downsample") = 1, py::arg("alpha") = "premultiplied", py::arg("replay") = true,
        kEffectRenderDoc.c_str());
    DefWithCallCheck(
        effect_class, "stmap",
        CallShape{"Effect.stmap()", true, {"width", "height"}, stmap_keywords, {"width", "height"}},
        [](PyEffect& self, const py::object& width, const py::object& height,
           const py::object& frame, const py::object& fov, const py::object& reverse,
           const py::object& orientation, const py::object& center, const py::object& optimal,
           const py::object& resize, const py::object& path, const py::object& threads,
           const py::object& pixel_aspect) {
            const ControlValues values =
                ReadControls(ControlArgs{fov, reverse, orientation, center, optimal, resize});
            const Settings settings =
                ReadSettings(py::str("draft"), py::str("bilinear"), path, threads, pixel_aspect,
                             py::int_(1), frame, py::str("premultiplied"));
            return self.Stmap(width, height, values, settings);
        },
        py::arg("width"), py::arg("height"), py::kw_only(), py::arg("frame") = 0,
        py::arg("fov") = py::none(), py::arg("reverse") = py::none(),
        py::arg("orientation") = py::none(), py::arg("center") = py::none(),
        py::arg("optimal") = py::none(), py::arg("resize") = py::none(), py::arg("path") = "region",
        py::arg("threads") = py::none(), py::arg("pixel_aspect") = 1.0, kStmapDoc);

    // The module-level functions render with one Effect loaded on first use.
    m.attr("_default_effect") = py::none();
    auto default_effect = [m]() -> PyEffect& {
        py::object effect = m.attr("_default_effect");
        if (effect.is_none()) {
            effect = m.attr("Effect")();
            m.attr("_default_effect") = effect;
        }
        return effect.cast<PyEffect&>();
    };

    DefWithCallCheck(
        m, "render", CallShape{"render()", false, {"image"}, render_keywords, {"image", "fov"}},
        [default_effect](
            const py::object& image, const py::object& fov, const py::object& reverse,
            const py::object& orientation, const py::object& center, const py::object& optimal,
            const py::object& resize, const py::object& quality, const py::object& filter,
            const py::object& path, const py::object& threads, const py::object& pixel_aspect,
            const py::object& downsample, const py::object& frame, const py::object& alpha) {
            const ControlValues values =
                ReadControls(ControlArgs{fov, reverse, orientation, center, optimal, resize});
            const Settings settings = ReadSettings(quality, filter, path, threads, pixel_aspect,
                                                   downsample, frame, alpha);
            return default_effect().Render(image, values, settings);
        },
        py::arg("image"), py::kw_only(), py::arg("fov"), py::arg("reverse") = false,
        py::arg("orientation") = "horizontal", py::arg("center") = py::none(),
        py::arg("optimal") = false, py::arg("resize") = "off", py::arg("quality") = "high",
        py::arg("filter") = "bilinear", py::arg("path") = "region", py::arg("threads") = py::none(),
        py::arg("pixel_aspect") = 1.0, py::arg("downsample") = 1, py::arg("frame") = 0,
        py::arg("alpha") = "premultiplied", kModuleRenderDoc.c_str());

    DefWithCallCheck(
        m, "stmap",
        CallShape{
            "stmap()", false, {"width", "height"}, stmap_keywords, {"width", "height", "fov"}},
        [default_effect](
            const py::object& width, const py::object& height, const py::object& fov,
            const py::object& reverse, const py::object& orientation, const py::object& center,
            const py::object& optimal, const py::object& resize, const py::object& path,
            const py::object& threads, const py::object& pixel_aspect, const py::object& frame) {
            const ControlValues values =
                ReadControls(ControlArgs{fov, reverse, orientation, center, optimal, resize});
            const Settings settings =
                ReadSettings(py::str("draft"), py::str("bilinear"), path, threads, pixel_aspect,
                             py::int_(1), frame, py::str("premultiplied"));
            return default_effect().Stmap(width, height, values, settings);
        },
        py::arg("width"), py::arg("height"), py::kw_only(), py::arg("fov"),
        py::arg("reverse") = false, py::arg("orientation") = "horizontal",
        py::arg("center") = py::none(), py::arg("optimal") = false, py::arg("resize") = "off",
        py::arg("path") = "region", py::arg("threads") = py::none(), py::arg("pixel_aspect") = 1.0,
        py::arg("frame") = 0, kStmapDoc);

    m.def(
        "remap",
        [](const py::object& image, const py::object& map, const py::object& filter,
           const py::object& threads, const py::object& alpha) {
            const Settings settings =
                ReadSettings(py::str("draft"), filter, py::str("region"), threads, py::float_(1.0),
                             py::int_(1), py::int_(0), alpha);
            return Remap(image, map, settings);
        },
        py::arg("image"), py::arg("map"), py::kw_only(), py::arg("filter") = "bilinear",
        py::arg("threads") = py::none(), py::arg("alpha") = "premultiplied", kRemapDoc);
}
