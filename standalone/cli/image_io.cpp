// Image files through OpenImageIO. Pixels are read straight into the host image's rows at the
// host's depth (OpenImageIO converts the type while decoding) and then put into the host's channel
// order in place; results are reordered in place for the file and written from the image's rows.
// No intermediate copy of a frame is made either way.
#include "standalone/cli/image_io.h"

#include <OpenImageIO/filesystem.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "lentora_host/errors.h"
#include "standalone/cli/interrupt.h"
#include "standalone/cli/rows.h"

namespace lentora::cli {
namespace {

namespace fs = std::filesystem;

/// The first line of an OpenImageIO message, or fallback when it has none.
std::string FirstLine(const std::string& text, const char* fallback) {
    const size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    return line.empty() ? std::string(fallback) : line;
}

/// The name as it appears in messages: quoted and printable on one line.
std::string Shown(const std::string& path) { return host::QuotedName(path); }

/// True when a library's message says that memory ran out (OpenImageIO passes on what an
/// allocation threw as text).
bool MentionsMemory(const std::string& text) {
    return text.find("bad_alloc") != std::string::npos ||
           text.find("out of memory") != std::string::npos ||
           text.find("Cannot allocate memory") != std::string::npos;
}

/// A failed read: kExitMemory when the reader ran out of memory, else kExitInput.
Status ReadFailure(const std::string& path, const std::string& error, const char* fallback) {
    const ExitStatus code = MentionsMemory(error) ? kExitMemory : kExitInput;
    return Status::Fail(code, "cannot read " + Shown(path) + ": " + FirstLine(error, fallback));
}

/// The failure of OpenImageIO to make a writer for path. For a name whose extension it lists, a
/// writer exists and only the memory to start it was missing.
Status NoWriter(const std::string& path) {
    OIIO::geterror();
    const std::string extension = fs::path(path).extension().string();
    if (extension.size() > 1) {
        std::string known = ";" + std::string(OIIO::get_string_attribute("extension_list")) + ";";
        for (char& c : known) {
            if (c == ',' || c == ':') c = ';';
        }
        std::string wanted = extension.substr(1);
        for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (known.find(";" + wanted + ";") != std::string::npos) {
            return Status::Fail(
                kExitMemory, "cannot write " + Shown(path) + ": out of memory to start its writer");
        }
    }
    return Status::Fail(kExitOutput, "cannot write " + Shown(path) +
                                         ": no image format is known for this file name");
}

/// Stops a read or write of OpenImageIO once a signal arrived.
bool StopOnInterrupt(void*, float) { return Interrupted(); }

/// The largest channel value at a depth: opaque alpha.
template <typename T>
constexpr T Opaque() {
    if constexpr (std::is_floating_point_v<T>) {
        return T(1);
    } else {
        return std::numeric_limits<T>::max();
    }
}

/// Colour times alpha, rounded to nearest at integer depths.
template <typename T>
T Premultiplied(T colour, T alpha) {
    if constexpr (std::is_floating_point_v<T>) {
        return colour * alpha;
    } else {
        constexpr uint32_t max = std::numeric_limits<T>::max();
        return static_cast<T>((static_cast<uint32_t>(colour) * alpha + max / 2) / max);
    }
}

/// Colour divided by alpha, rounded to nearest and clamped at integer depths; 0 where alpha is.
template <typename T>
T Unpremultiplied(T colour, T alpha) {
    if (alpha == T(0)) return T(0);
    if constexpr (std::is_floating_point_v<T>) {
        return colour / alpha;
    } else {
        constexpr uint32_t max = std::numeric_limits<T>::max();
        const uint32_t value = (static_cast<uint32_t>(colour) * max + alpha / 2u) / alpha;
        return static_cast<T>(std::min(value, max));
    }
}

/// Puts the channels of rows read from the file (at the slots ReadImage chose) into the host's
/// order: alpha, red, green, blue; with straight alpha, colour is premultiplied on the way.
template <typename T, bool kPremultiply>
void ToHostOrder(host::Image& image, ChannelLayout layout) {
    const int32_t width = image.Width();
    ForEachRow(image.Height(), [&](int32_t y) {
        T* p = static_cast<T*>(image.RowData(y));
        for (int32_t x = 0; x < width; ++x, p += 4) {
            switch (layout) {
                case ChannelLayout::kRgba: {  // read as R G B A
                    const T a = p[3];
                    p[3] = p[2];
                    p[2] = p[1];
                    p[1] = p[0];
                    p[0] = a;
                    break;
                }
                case ChannelLayout::kRgb:  // read into slots 1 to 3
                    p[0] = Opaque<T>();
                    break;
                case ChannelLayout::kGrey:  // read into slot 1
                    p[0] = Opaque<T>();
                    p[2] = p[1];
                    p[3] = p[1];
                    break;
                case ChannelLayout::kGreyAlpha: {  // read as Y A into slots 0 and 1
                    const T grey = p[0];
                    p[0] = p[1];
                    p[1] = grey;
                    p[2] = grey;
                    p[3] = grey;
                    break;
                }
            }
            if constexpr (kPremultiply) {
                for (int c = 1; c < 4; ++c) p[c] = Premultiplied(p[c], p[0]);
            }
        }
    });
}

/// Puts the host's channels into the order the file takes, at the slots WriteImage hands to
/// OpenImageIO: RGBA from slot 0, RGB and grey from slot 1, grey and alpha from slot 0. With
/// straight alpha, colour is divided by alpha on the way.
template <typename T, bool kUnpremultiply>
void ToFileOrder(host::Image& image, ChannelLayout layout) {
    const bool has_alpha = layout == ChannelLayout::kRgba || layout == ChannelLayout::kGreyAlpha;
    if (!has_alpha) return;
    const int32_t width = image.Width();
    ForEachRow(image.Height(), [&](int32_t y) {
        T* p = static_cast<T*>(image.RowData(y));
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const T a = p[0];
            if constexpr (kUnpremultiply) {
                for (int c = 1; c < 4; ++c) p[c] = Unpremultiplied(p[c], a);
            }
            if (layout == ChannelLayout::kRgba) {
                p[0] = p[1];
                p[1] = p[2];
                p[2] = p[3];
                p[3] = a;
            } else {
                p[0] = p[1];
                p[1] = a;
            }
        }
    });
}

template <template <typename> class Fn, typename... Args>
void ByDepth(host::PixelDepth depth, Args&&... args) {
    switch (depth) {
        case host::PixelDepth::k8:
            Fn<uint8_t>::Run(std::forward<Args>(args)...);
            break;
        case host::PixelDepth::k16:
            Fn<uint16_t>::Run(std::forward<Args>(args)...);
            break;
        case host::PixelDepth::kFloat:
            Fn<float>::Run(std::forward<Args>(args)...);
            break;
    }
}

template <typename T>
struct ToHostOrderFn {
    static void Run(host::Image& image, ChannelLayout layout, bool premultiply) {
        if (premultiply) {
            ToHostOrder<T, true>(image, layout);
        } else {
            ToHostOrder<T, false>(image, layout);
        }
    }
};

template <typename T>
struct ToFileOrderFn {
    static void Run(host::Image& image, ChannelLayout layout, bool unpremultiply) {
        if (unpremultiply) {
            ToFileOrder<T, true>(image, layout);
        } else {
            ToFileOrder<T, false>(image, layout);
        }
    }
};

/// Formats that store colour unassociated from alpha (straight), whose writers would otherwise
/// divide by alpha themselves, at the file's depth and without rounding.
bool StoresStraightAlpha(const std::string& format) {
    return format == "png" || format == "targa" || format == "jpeg2000" || format == "webp" ||
           format == "heif";
}

/// The layout of a file's channels, and the channel that holds alpha (or -1).
ChannelLayout LayoutOf(const OIIO::ImageSpec& spec, int& alpha) {
    alpha = spec.alpha_channel;
    if (spec.nchannels == 1) {
        alpha = -1;
        return ChannelLayout::kGrey;
    }
    if (spec.nchannels == 2) {
        // Two channels are grey and alpha whatever the names say.
        alpha = 1;
        return ChannelLayout::kGreyAlpha;
    }
    if (alpha < 3) {
        // Three colour channels and no alpha, or an alpha among the first three (not a layout
        // that colour images use): colour only.
        alpha = -1;
        return ChannelLayout::kRgb;
    }
    return ChannelLayout::kRgba;
}

/// The host's failure for an exception of the image allocation: the image is too large.
Status AllocationFailure(const std::string& path, const char* what) {
    return Status::Fail(kExitMemory, "cannot read " + Shown(path) + ": " + what);
}

/// Allocates the image, turning the host's exception into a status (the allocation is the only
/// step of a read that throws).
Status Allocate(const std::string& path, int32_t width, int32_t height, host::PixelDepth depth,
                host::Image& image) {
    try {
        image = host::Image(width, height, depth);
    } catch (const host::HostError& e) {
        return AllocationFailure(path, e.what());
    } catch (const std::bad_alloc&) {
        return AllocationFailure(path, "out of memory");
    }
    // The file reader fills the image on one thread, and the kernel clears each fresh page in
    // the thread that first writes it: mapping the pages first, on all threads, takes that
    // clearing off the reader (a 3840 x 2160 float frame reads in 0.14-0.17 s, not 0.17-0.33 s).
    ForEachRow(height, [&image](int32_t y) {
        volatile uint8_t* row = static_cast<uint8_t*>(image.RowData(y));
        for (int64_t at = 0; at < image.RowBytes(); at += 4096) row[at] = 0;
    });
    return Status::Ok();
}

/// Channel names and alpha channel of a layout.
void DescribeChannels(ChannelLayout layout, OIIO::ImageSpec& spec) {
    switch (layout) {
        case ChannelLayout::kGrey:
            spec.channelnames = {"Y"};
            spec.alpha_channel = -1;
            break;
        case ChannelLayout::kGreyAlpha:
            spec.channelnames = {"Y", "A"};
            spec.alpha_channel = 1;
            break;
        case ChannelLayout::kRgb:
            spec.channelnames = {"R", "G", "B"};
            spec.alpha_channel = -1;
            break;
        case ChannelLayout::kRgba:
            spec.channelnames = {"R", "G", "B", "A"};
            spec.alpha_channel = 3;
            break;
    }
}

/// Carries the metadata of the input over to the output. Entries of a format's own (their names
/// carry a "format:" prefix) and the compression go only to the same format; what describes the
/// pixels themselves is set by the writer.
void CarryMetadata(const OutputDescription& how, const std::string& format, OIIO::ImageSpec& spec) {
    if (how.metadata == nullptr) return;
    const bool same_format = how.metadata_format == format;
    for (const OIIO::ParamValue& entry : how.metadata->extra_attribs) {
        const std::string name = entry.name().string();
        if (name == "oiio:BitsPerSample" || name == "oiio:UnassociatedAlpha" ||
            name == "PixelAspectRatio" || name == "XResolution" || name == "YResolution" ||
            name == "openexr:chunkCount" || name == "tiff:RowsPerStrip" ||
            name == "oiio:subimages" || name == "Software" || name == "Exif:ImageHistory") {
            continue;
        }
        const bool specific = name.find(':') != std::string::npos && !name.starts_with("oiio:") &&
                              !name.starts_with("Exif:") && !name.starts_with("IPTC:") &&
                              !name.starts_with("XMP:");
        if (!same_format && (specific || name == "compression" || name == "Compression")) continue;
        spec.attribute(name, entry.type(), entry.data());
    }
}

/// A temporary name beside path that no other writer of this process or another uses. Only the
/// first 200 bytes of the file name are kept in it, so that the longest name a folder entry may
/// have (255 bytes) still leaves room for the dot, the process id and the counter.
std::string TemporaryName(const fs::path& path) {
    constexpr size_t kKeptNameBytes = 200;
    static std::atomic<unsigned> counter{0};
    const fs::path folder = path.parent_path();
    const std::string name = "." + path.filename().string().substr(0, kKeptNameBytes) + ".tmp-" +
                             std::to_string(getpid()) + "-" + std::to_string(counter++);
    return (folder / name).string();
}

}  // namespace

host::PixelDepth DepthForFileType(OIIO::TypeDesc type) {
    if (type.basetype == OIIO::TypeDesc::UINT8) return host::PixelDepth::k8;
    if (type.basetype == OIIO::TypeDesc::UINT16) return host::PixelDepth::k16;
    return host::PixelDepth::kFloat;
}

OIIO::TypeDesc FileTypeForDepth(host::PixelDepth depth) {
    switch (depth) {
        case host::PixelDepth::k8:
            return OIIO::TypeDesc::UINT8;
        case host::PixelDepth::k16:
            return OIIO::TypeDesc::UINT16;
        case host::PixelDepth::kFloat:
            break;
    }
    return OIIO::TypeDesc::FLOAT;
}

std::optional<host::Ratio> RatioFromNumber(double value) {
    if (!std::isfinite(value) || value <= 0.0 || value > 1e6 || value < 1e-6) return std::nullopt;
    // Continued fraction expansion until the convergent is within a millionth.
    constexpr uint32_t kMaxDen = 1000000;
    int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = value;
    for (int step = 0; step < 32; ++step) {
        const double whole = std::floor(x);
        const int64_t a = static_cast<int64_t>(whole);
        const int64_t p2 = a * p1 + p0;
        const int64_t q2 = a * q1 + q0;
        if (q2 > kMaxDen || p2 > std::numeric_limits<int32_t>::max()) break;
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        if (std::fabs(static_cast<double>(p1) / static_cast<double>(q1) - value) <= value * 1e-6) {
            break;
        }
        const double rest = x - whole;
        if (rest <= 0.0) break;
        x = 1.0 / rest;
    }
    if (q1 == 0 || p1 <= 0) return std::nullopt;
    return host::Ratio{static_cast<int32_t>(p1), static_cast<uint32_t>(q1)};
}

namespace {

/// How far from 0 a file's pixel windows may reach: far beyond any real frame, and near enough
/// that a window's far edge and a grown output's origin stay within 32 bits.
constexpr int64_t kWindowLimit = int64_t{1} << 30;

bool WindowFits(int64_t x, int64_t y, int64_t width, int64_t height) {
    return x >= -kWindowLimit && y >= -kWindowLimit && x + width <= kWindowLimit &&
           y + height <= kWindowLimit;
}

}  // namespace

Status ReadImage(const std::string& path, std::optional<host::PixelDepth> depth, InputImage& out) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": no such file");
    }
    if (fs::is_directory(path, ec)) {
        return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": it is a folder");
    }
    // A FIFO or a device would be read without end (or block the read until someone writes),
    // out of reach of the interrupt.
    if (!fs::is_regular_file(path, ec)) {
        return Status::Fail(
            kExitInput,
            "cannot read " + Shown(path) + ": it is not a regular file (a pipe, device or socket)");
    }
    // Straight alpha is read as it is stored and premultiplied here, with rounding, in the same
    // pass that orders the channels.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) return ReadFailure(path, OIIO::geterror(), "not an image file");
    const OIIO::ImageSpec& spec = input->spec();
    if (spec.deep) {
        return Status::Fail(kExitInput, "cannot read " + Shown(path) +
                                            ": deep images are not "
                                            "supported");
    }
    if (spec.width <= 0 || spec.height <= 0 || spec.depth != 1 || spec.nchannels <= 0) {
        return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": the image has no pixels");
    }
    // The file's header is outside input: a window at the edge of the 32-bit range would make
    // the arithmetic on its edges overflow.
    if (!WindowFits(spec.x, spec.y, spec.width, spec.height) ||
        (spec.full_width > 0 && spec.full_height > 0 &&
         !WindowFits(spec.full_x, spec.full_y, spec.full_width, spec.full_height))) {
        return Status::Fail(kExitInput, "cannot read " + Shown(path) +
                                            ": its pixel window reaches beyond " +
                                            std::to_string(kWindowLimit) + " pixels from 0");
    }
    if (spec.width > kMaxImageExtent || spec.height > kMaxImageExtent) {
        return Status::Fail(
            kExitInput, "cannot read " + Shown(path) + ": it is " + std::to_string(spec.width) +
                            " x " + std::to_string(spec.height) + " pixels; " + kImageExtentReason);
    }
    int alpha = -1;
    out.layout = LayoutOf(spec, alpha);
    out.file_type = spec.format;
    out.format_name = input->format_name();
    out.windows.data = {spec.x, spec.y, spec.x + spec.width, spec.y + spec.height};
    out.windows.display = {spec.full_x, spec.full_y, spec.full_x + spec.full_width,
                           spec.full_y + spec.full_height};
    if (spec.full_width <= 0 || spec.full_height <= 0) out.windows.display = out.windows.data;
    out.pixel_aspect = RatioFromNumber(spec.get_float_attribute("PixelAspectRatio", 0.0f));
    out.spec = spec;
    out.straight_alpha = alpha >= 0 && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;

    const host::PixelDepth host_depth = depth.value_or(DepthForFileType(spec.format));
    if (Status s = Allocate(path, spec.width, spec.height, host_depth, out.image); !s.ok()) {
        return s;
    }
    host::Image& image = out.image;
    const OIIO::TypeDesc type = FileTypeForDepth(host_depth);
    const size_t channel_bytes = type.size();
    const OIIO::stride_t xstride = static_cast<OIIO::stride_t>(4 * channel_bytes);
    const OIIO::stride_t ystride = image.RowBytes();
    auto* base = static_cast<uint8_t*>(image.RowData(0));
    bool read = true;
    switch (out.layout) {
        case ChannelLayout::kRgba:
            if (alpha == 3) {
                read = input->read_image(0, 0, 0, 4, type, base, xstride, ystride, OIIO::AutoStride,
                                         StopOnInterrupt);
            } else {
                // Alpha beyond the fourth channel: colour and alpha read one after the other
                // into R G B A order, as a four-channel file would give them.
                read = input->read_image(0, 0, 0, 3, type, base, xstride, ystride, OIIO::AutoStride,
                                         StopOnInterrupt) &&
                       input->read_image(0, 0, alpha, alpha + 1, type, base + 3 * channel_bytes,
                                         xstride, ystride, OIIO::AutoStride, StopOnInterrupt);
            }
            break;
        case ChannelLayout::kRgb:
            read = input->read_image(0, 0, 0, 3, type, base + channel_bytes, xstride, ystride,
                                     OIIO::AutoStride, StopOnInterrupt);
            break;
        case ChannelLayout::kGrey:
            read = input->read_image(0, 0, 0, 1, type, base + channel_bytes, xstride, ystride,
                                     OIIO::AutoStride, StopOnInterrupt);
            break;
        case ChannelLayout::kGreyAlpha:
            read = input->read_image(0, 0, 0, 2, type, base, xstride, ystride, OIIO::AutoStride,
                                     StopOnInterrupt);
            break;
    }
    if (Interrupted()) return Status::Fail(kExitInterrupted, "interrupted");
    if (!read) return ReadFailure(path, input->geterror(), "the file is corrupt");
    input->close();
    ByDepth<ToHostOrderFn>(host_depth, image, out.layout, out.straight_alpha);
    return Status::Ok();
}

Status CheckOutputName(const std::string& path) {
    const fs::path name(path);
    if (name.filename().empty()) {
        return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": it names a folder");
    }
    auto output = OIIO::ImageOutput::create(path);
    if (!output) return NoWriter(path);
    const fs::path folder = name.parent_path().empty() ? fs::path(".") : name.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        // Name the first part of the folder's path that is a file, if one is, since "does not
        // exist" would send the user looking for the wrong mistake.
        for (fs::path part = folder; !part.empty(); part = part.parent_path()) {
            if (fs::exists(part, ec) && !fs::is_directory(part, ec)) {
                return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": " +
                                                     Shown(part.string()) + " is not a folder");
            }
            if (part == part.parent_path()) break;
        }
        return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": the folder " +
                                             Shown(folder.string()) + " does not exist");
    }
    if (access(folder.c_str(), W_OK) != 0) {
        return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": the folder " +
                                             Shown(folder.string()) + " is not writable");
    }
    if (fs::is_directory(name, ec)) {
        return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": it is a folder");
    }
    return Status::Ok();
}

Status WriteImage(const std::string& path, host::Image& image, const OutputDescription& how) {
    // The temporary file, opened here and handed to the writer as its stream: a write that falls
    // short (a full disk, a file-size limit) then shows in the stream's error state, which not
    // every format's writer reports. Declared before the writer, which uses it until destroyed.
    struct CloseFile {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, CloseFile> file;
    std::optional<OIIO::Filesystem::IOFile> stream;
    auto output = OIIO::ImageOutput::create(path);
    if (!output) return NoWriter(path);
    ChannelLayout layout = how.layout;
    if (!output->supports("alpha")) {
        if (layout == ChannelLayout::kRgba) layout = ChannelLayout::kRgb;
        if (layout == ChannelLayout::kGreyAlpha) layout = ChannelLayout::kGrey;
    }
    OIIO::ImageSpec spec(image.Width(), image.Height(), static_cast<int>(layout), how.file_type);
    DescribeChannels(layout, spec);
    if (output->supports("displaywindow")) {
        spec.x = how.data_origin_x;
        spec.y = how.data_origin_y;
        spec.full_x = how.display.left;
        spec.full_y = how.display.top;
        spec.full_width = how.display.Width();
        spec.full_height = how.display.Height();
    }
    const std::string format = output->format_name();
    CarryMetadata(how, format, spec);
    spec.attribute("Software", "lentora " LENTORA_VERSION);
    // Straight alpha is divided out here, with rounding, and the writer told to keep it.
    const bool straight =
        (layout == ChannelLayout::kRgba || layout == ChannelLayout::kGreyAlpha) &&
        (StoresStraightAlpha(format) || (how.prefer_straight_alpha && format == "tiff"));
    if (straight) spec.attribute("oiio:UnassociatedAlpha", 1);
    if (how.pixel_aspect && !(how.pixel_aspect->num == 1 && how.pixel_aspect->den == 1)) {
        spec.attribute("PixelAspectRatio", static_cast<float>(how.pixel_aspect->Value()));
    } else if (how.pixel_aspect && how.metadata != nullptr &&
               how.metadata->find_attribute("PixelAspectRatio") != nullptr) {
        spec.attribute("PixelAspectRatio", 1.0f);
    }

    const fs::path target(path);
    const std::string temporary = TemporaryName(target);
    TempFileRegistration registration(temporary);
    auto fail = [&](const std::string& why) {
        output.reset();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        if (Interrupted()) return Status::Fail(kExitInterrupted, "interrupted");
        return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": " + why);
    };
    file.reset(std::fopen(temporary.c_str(), "wb"));
    if (!file) return fail(std::string("the file cannot be created: ") + std::strerror(errno));
    stream.emplace(file.get(), OIIO::Filesystem::IOProxy::Write);
    if (!output->set_ioproxy(&*stream)) {
        // A writer that opens its files itself: what it reports is all there is to know.
        stream.reset();
        file.reset();
    }
    if (!output->open(temporary, spec)) {
        return fail(FirstLine(output->geterror(), "the file cannot be created"));
    }
    ByDepth<ToFileOrderFn>(image.Depth(), image, layout, straight);
    const OIIO::TypeDesc type = FileTypeForDepth(image.Depth());
    const size_t channel_bytes = type.size();
    const uint8_t* base = static_cast<const uint8_t*>(image.RowData(0));
    const bool from_slot_one = layout == ChannelLayout::kRgb || layout == ChannelLayout::kGrey;
    const bool written = output->write_image(type, base + (from_slot_one ? channel_bytes : 0),
                                             static_cast<OIIO::stride_t>(4 * channel_bytes),
                                             image.RowBytes(), OIIO::AutoStride, StopOnInterrupt);
    if (!written || Interrupted()) {
        return fail(FirstLine(output->geterror(), "the pixels could not be written"));
    }
    if (!output->close()) return fail(FirstLine(output->geterror(), "the file cannot be closed"));
    output.reset();
    stream.reset();
    if (file) {
        const bool complete = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
        const int error = errno;
        const bool closed = std::fclose(file.release()) == 0;
        if (!complete || !closed) {
            return fail(std::string("the file could not be written completely: ") +
                        std::strerror(complete ? errno : error));
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(std::string("cannot rename the finished file into place: ") +
                    std::strerror(errno));
    }
    return Status::Ok();
}

}  // namespace lentora::cli
