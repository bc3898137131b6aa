// SPDX-License-Identifier: Apache-2.0
// Image files through the formats' readers and writers (io/formats.h). Pixels are read straight
// into the host images' rows at the host's depth (the reader converts the type while decoding), a
// run of channels at a time, and
// then put into the host's channel order in place. Results are written a band of rows at a time
// from the host images through a small interleaving buffer, so that every channel keeps its name,
// order and type; no second copy of a frame is made either way.
//
// Every file is written under a temporary name that ends with the output's extension (some
// writers pick their codec from it) and opened again before it is renamed into place: its size,
// windows, channels and types must be those that were meant to be written. Writers that open
// their own file (rather than the stream handed to them) may lose a short write without a word,
// so their files are decoded in full as well, and every pixel of a lossless format compared with
// what was written.
#include "programs/lentora/image_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "imageio/formats.h"
#include "lentora_host/errors.h"
#include "lentora_host/pixels.h"
#include "lentora_host/straight_alpha.h"
#include "programs/lentora/interrupt.h"
#include "programs/lentora/pipes.h"
#include "programs/lentora/reader_process.h"

namespace lentora::cli {

using host::ForEachRow;

namespace {

namespace fs = std::filesystem;

/// Held by every line the program writes to standard error, so that lines of threads never mix.
std::mutex g_stderr_mutex;

/// Text from a file or a library for a message: its control bytes written out (\x1b), so that
/// none reaches the terminal.
std::string Printable(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

/// The first line of a reader's or writer's message, or fallback when it has none. A library's
/// message may carry a file's name or bytes of the file itself: it is made printable.
std::string FirstLine(const std::string& text, const char* fallback) {
    const std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? std::string(fallback) : Printable(line);
}

/// The name as it appears in messages: quoted and printable on one line.
std::string Shown(const std::string& path) { return host::QuotedName(path); }

/// True when a library's message says that memory ran out (a reader passes on what an allocation
/// threw as text).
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

/// The failure to make a writer for path: error says why when a writer exists for its name but
/// could not be started; for a name whose extension OpenImageIO lists, a writer exists and only
/// the memory to start it was missing.
Status NoWriter(const std::string& path, const std::string& error) {
    if (!error.empty()) {
        const ExitStatus code =
            MentionsMemory(error) || error.starts_with("out of memory") ? kExitMemory : kExitOutput;
        return Status::Fail(code, "cannot write " + Shown(path) + ": " + error);
    }
    std::string extension = fs::path(path).extension().string();
    if (extension.size() > 1) {
        extension.erase(0, 1);
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // OpenImageIO knows the name's format but made no writer, and no memory ran out: the
        // format is one it reads only (Photoshop, DDS, camera raw, DICOM, ...).
        if (io::BridgeKnowsExtension(extension)) {
            return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": ." + extension +
                                                 " files can be read but not written; write "
                                                 "OpenEXR (.exr), TIFF (.tif), PNG or JPEG");
        }
    }
    return Status::Fail(kExitOutput, "cannot write " + Shown(path) +
                                         ": no image format is known for this file name");
}

using host::Premultiplied;
using host::Unpremultiplied;

/// Runs body for every row of image: in parallel for an image large enough to gain from it, on
/// this thread for a small one, where handing rows to the pool costs more than the rows (a file
/// of thousands of channels is read into thousands of small images).
void ForEachRowOf(const host::Image& image, const std::function<void(int32_t)>& body) {
    constexpr size_t kParallelBytes = size_t{256} << 10;
    if (image.SizeBytes() < kParallelBytes) {
        for (int32_t y = 0; y < image.Height(); ++y) body(y);
        return;
    }
    ForEachRow(image.Height(), body);
}

/// A channel value of type T as a float in the nominal range 0..1.
template <typename T>
float Normalized(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        return value;
    } else {
        return static_cast<float>(value) / static_cast<float>(std::numeric_limits<T>::max());
    }
}

/// Completes the main image of a part once its channels are in their slots: grey is copied to
/// the three colour slots, an image without alpha becomes opaque, and straight colour is
/// premultiplied (with rounding) in the same pass.
template <typename T>
void CompleteMain(host::Image& image, ChannelLayout layout, bool premultiply) {
    const int32_t width = image.Width();
    const bool grey = layout == ChannelLayout::kGrey || layout == ChannelLayout::kGreyAlpha;
    const bool alpha = layout == ChannelLayout::kRgba || layout == ChannelLayout::kGreyAlpha;
    ForEachRowOf(image, [&](int32_t y) {
        T* p = static_cast<T*>(image.RowData(y));
        for (int32_t x = 0; x < width; ++x, p += 4) {
            if (grey) p[2] = p[3] = p[1];
            if (!alpha) p[0] = host::OpaqueChannel<T>();
            if (premultiply) {
                for (int c = 1; c < 4; ++c) p[c] = Premultiplied(p[c], p[0]);
            }
        }
    });
}

/// Rotates pixels read as R G B A in slots 0 to 3 into the host's A R G B, premultiplying
/// straight colour on the way.
template <typename T>
void RotateRgba(host::Image& image, bool premultiply) {
    const int32_t width = image.Width();
    ForEachRowOf(image, [&](int32_t y) {
        T* p = static_cast<T*>(image.RowData(y));
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const T a = p[3];
            p[3] = p[2];
            p[2] = p[1];
            p[1] = p[0];
            p[0] = a;
            if (premultiply) {
                for (int c = 1; c < 4; ++c) p[c] = Premultiplied(p[c], a);
            }
        }
    });
}

/// Makes slot 0 of an image of further channels opaque, so that the effect's coverage shows in
/// it after the render.
template <typename T>
void MakeOpaque(host::Image& image) {
    const int32_t width = image.Width();
    ForEachRowOf(image, [&](int32_t y) {
        T* p = static_cast<T*>(image.RowData(y));
        for (int32_t x = 0; x < width; ++x, p += 4) p[0] = host::OpaqueChannel<T>();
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
struct CompleteMainFn {
    static void Run(host::Image& image, ChannelLayout layout, bool premultiply) {
        CompleteMain<T>(image, layout, premultiply);
    }
};

template <typename T>
struct RotateRgbaFn {
    static void Run(host::Image& image, bool premultiply) { RotateRgba<T>(image, premultiply); }
};

template <typename T>
struct MakeOpaqueFn {
    static void Run(host::Image& image) { MakeOpaque<T>(image); }
};

/// Formats that store colour unassociated from alpha (straight), whose writers would otherwise
/// divide by alpha themselves, at the file's depth and without rounding.
bool StoresStraightAlpha(const std::string& format) {
    return format == "png" || format == "targa" || format == "jpeg2000" || format == "webp" ||
           format == "heif";
}

/// The last part of a channel's name ("diffuse.R" gives "R").
std::string ChannelSuffix(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

/// True for a channel whose name says it holds colour or alpha (R, G, B, A, Y, in any layer),
/// which is premultiplied like the main colour; any other channel is plain data.
bool IsColourName(const std::string& name) {
    static const char* const kColour[] = {"R",    "G",     "B",  "A",  "Y",   "r",
                                          "g",    "b",     "a",  "y",  "red", "green",
                                          "blue", "alpha", "AR", "AG", "AB"};
    const std::string suffix = ChannelSuffix(name);
    for (const char* c : kColour) {
        if (suffix == c) return true;
    }
    return false;
}

int FindChannel(const io::ImageSpec& spec, const char* name) {
    for (int c = 0; c < spec.nchannels; ++c) {
        if (spec.channel_name(c) == name) return c;
    }
    return -1;
}

/// Works out the layout of a part's channels and where each channel goes. Grey and alpha is a
/// pair named Y and A (or one whose second channel the reader calls alpha); any other pair of
/// channels (a UV or motion pass) is plain data. Of three or more channels, R, G and B (else the
/// first three) are the colour and the reader's alpha channel is alpha; every other channel goes
/// to the further images, three to an image.
ChannelLayout PlaceChannels(const io::ImageSpec& spec, std::vector<ChannelPlace>& places) {
    const int n = spec.nchannels;
    places.assign(static_cast<size_t>(n), ChannelPlace{});
    if (n == 1) {
        places[0] = {0, 1, false};
        return ChannelLayout::kGrey;
    }
    if (n == 2) {
        const bool grey_alpha =
            spec.alpha_channel == 1 || (spec.channel_name(0) == "Y" && spec.channel_name(1) == "A");
        if (grey_alpha) {
            places[0] = {0, 1, false};
            places[1] = {0, 0, false};
            return ChannelLayout::kGreyAlpha;
        }
        places[0] = {0, 1, true};
        places[1] = {0, 2, true};
        return ChannelLayout::kRgb;
    }
    int colour[3] = {FindChannel(spec, "R"), FindChannel(spec, "G"), FindChannel(spec, "B")};
    if (colour[0] < 0 || colour[1] < 0 || colour[2] < 0)
        colour[0] = 0, colour[1] = 1, colour[2] = 2;
    int alpha = spec.alpha_channel;
    if (alpha == colour[0] || alpha == colour[1] || alpha == colour[2]) alpha = -1;
    std::vector<bool> taken(static_cast<size_t>(n), false);
    for (int k = 0; k < 3; ++k) {
        places[static_cast<size_t>(colour[k])] = {0, k + 1, false};
        taken[static_cast<size_t>(colour[k])] = true;
    }
    if (alpha >= 0) {
        places[static_cast<size_t>(alpha)] = {0, 0, false};
        taken[static_cast<size_t>(alpha)] = true;
    }
    int next = 0;
    for (int c = 0; c < n; ++c) {
        if (taken[static_cast<size_t>(c)]) continue;
        places[static_cast<size_t>(c)] = {1 + next / 3, 1 + next % 3,
                                          !IsColourName(spec.channel_name(c))};
        ++next;
    }
    return alpha >= 0 ? ChannelLayout::kRgba : ChannelLayout::kRgb;
}

/// Number of runs of channels that go to consecutive slots of one image (each read on its own).
int ChannelRuns(const std::vector<ChannelPlace>& places) {
    int runs = 0;
    for (size_t c = 0; c < places.size(); ++c) {
        if (c == 0 || places[c].pass != places[c - 1].pass ||
            places[c].slot != places[c - 1].slot + 1) {
            ++runs;
        }
    }
    return runs;
}

/// The most bytes of rows read at once when every channel of a part is read together.
constexpr size_t kChannelBandBytes = size_t{64} << 20;

/// Copies one channel of width pixels: a sample of size bytes every from_stride bytes of from to
/// every to_stride bytes of to.
template <typename Sample>
void ScatterSamples(const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride,
                    int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        Sample v;
        std::memcpy(&v, from + static_cast<size_t>(x) * from_stride, sizeof v);
        std::memcpy(to + static_cast<size_t>(x) * to_stride, &v, sizeof v);
    }
}

void ScatterChannel(const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride,
                    size_t size, int32_t width) {
    switch (size) {
        case 1:
            ScatterSamples<uint8_t>(from, from_stride, to, to_stride, width);
            break;
        case 2:
            ScatterSamples<uint16_t>(from, from_stride, to, to_stride, width);
            break;
        default:
            ScatterSamples<uint32_t>(from, from_stride, to, to_stride, width);
            break;
    }
}

/// Number of host images the places use.
int32_t PassCount(const std::vector<ChannelPlace>& places) {
    int32_t passes = 1;
    for (const ChannelPlace& p : places) passes = std::max(passes, p.pass + 1);
    return passes;
}

/// Where the images of a read come from when not from the heap (a reader process's memory file).
ImageAllocator g_allocator = nullptr;

/// The host's failure for an exception of the image allocation: the image is too large.
Status AllocationFailure(const std::string& path, const char* what) {
    return Status::Fail(kExitMemory, "cannot read " + Shown(path) + ": " + what);
}

/// Allocates an image, turning the host's exception into a status (the allocation is the only
/// step of a read that throws).
Status Allocate(const std::string& path, int32_t width, int32_t height, host::PixelDepth depth,
                host::Image& image) {
    try {
        image = g_allocator != nullptr ? g_allocator(width, height, depth)
                                       : host::Image(width, height, depth);
    } catch (const host::HostError& e) {
        return AllocationFailure(path, e.what());
    } catch (const std::bad_alloc&) {
        return AllocationFailure(path, "out of memory");
    }
    // The file reader fills the image on one thread, and the kernel clears each fresh page in
    // the thread that first writes it: mapping the pages first, on all threads, takes that
    // clearing off the reader (a 3840 x 2160 float frame reads in 0.14-0.17 s, not 0.17-0.33 s).
    ForEachRowOf(image, [&image](int32_t y) {
        volatile uint8_t* row = static_cast<uint8_t*>(image.RowData(y));
        for (int64_t at = 0; at < image.RowBytes(); at += 4096) row[at] = 0;
    });
    return Status::Ok();
}

/// Default channel names of a layout, and its alpha channel.
void DescribeChannels(ChannelLayout layout, std::vector<ChannelPlace>& places,
                      std::vector<std::string>& names) {
    switch (layout) {
        case ChannelLayout::kGrey:
            places = {{0, 1, false}};
            names = {"Y"};
            break;
        case ChannelLayout::kGreyAlpha:
            places = {{0, 1, false}, {0, 0, false}};
            names = {"Y", "A"};
            break;
        case ChannelLayout::kRgb:
            places = {{0, 1, false}, {0, 2, false}, {0, 3, false}};
            names = {"R", "G", "B"};
            break;
        case ChannelLayout::kRgba:
            places = {{0, 1, false}, {0, 2, false}, {0, 3, false}, {0, 0, false}};
            names = {"R", "G", "B", "A"};
            break;
    }
}

/// Carries the metadata of the input over to the output. Entries of a format's own (their names
/// carry a "format:" prefix) and the compression go only to the same format; what describes the
/// pixels themselves is set by the writer.
void CarryMetadata(const OutputDescription& how, const std::string& format, io::ImageSpec& spec) {
    if (how.metadata == nullptr) return;
    const bool same_format = how.metadata_format == format;
    for (const io::Attribute& entry : how.metadata->attributes) {
        const std::string& name = entry.name;
        if (name == "oiio:BitsPerSample" || name == "oiio:UnassociatedAlpha" ||
            name == "PixelAspectRatio" || name == "XResolution" || name == "YResolution" ||
            name == "openexr:chunkCount" || name == "tiff:RowsPerStrip" ||
            name == "oiio:subimages" || name == "Software" || name == "Exif:ImageHistory" ||
            name == "oiio:Movie" || name == "oiio:subimagename" || name == "name") {
            continue;
        }
        const bool specific = name.find(':') != std::string::npos && !name.starts_with("oiio:") &&
                              !name.starts_with("Exif:") && !name.starts_with("IPTC:") &&
                              !name.starts_with("XMP:");
        if (!same_format && (specific || name == "compression" || name == "Compression")) continue;
        spec.set(entry);
    }
    // A part's name goes with it to formats that hold several.
    const std::string part_name = how.metadata->get_string("oiio:subimagename");
    if (!part_name.empty()) spec.set("oiio:subimagename", part_name);
}

/// The host name as it goes into a temporary's name: letters, digits and '-' as they are, every
/// other byte (a dot, '/', a control byte, '_' itself) as '_' and two hex digits, so that two host
/// names give two tags (within the 64 bytes kept) and none gives a '/', a '.' or ".tmp-"; "_" for
/// an empty one.
std::string HostTag(const std::string& host) {
    constexpr size_t kKeptHostBytes = 64;
    std::string tag;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-') {
            tag += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02x", byte);
            tag += escaped;
        }
    }
    if (tag.size() > kKeptHostBytes) tag.resize(kKeptHostBytes);
    return tag.empty() ? std::string("_") : tag;
}

/// Which machine and PID namespace this process runs in, as its temporaries' names carry it:
/// "HOST-NS", HOST this machine's host name (HostTag) and NS the inode of /proc/self/ns/pid (0
/// without /proc). Process ids mean something only within one namespace of one machine: a farm's
/// nodes, and containers sharing a volume, each have their own.
const std::string& ProcessPlace() {
    static const std::string place = [] {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        struct stat st;
        const uintmax_t ns = stat("/proc/self/ns/pid", &st) == 0 ? st.st_ino : 0;
        return HostTag(host) + "-" + std::to_string(ns);
    }();
    return place;
}

/// The program's temporary name beside an output: ".NAME.tmp-HOST-NS-PID-N.EXT" (ProcessPlace,
/// the process id and a counter), the output's extension last so that writers that pick their
/// codec from the name pick the right one.
std::string TemporaryNameOf(const fs::path& path, unsigned counter) {
    // A folder entry may have 255 bytes: what is left beside the rest (the counter at its
    // longest) is kept of the output's name, its extension last (at most 32 bytes of it), so that
    // the extension in NAME is still EXT.
    constexpr size_t kNameMax = 255;
    constexpr size_t kKeptExtensionBytes = 32;
    constexpr size_t kCounterDigits = 10;
    const std::string whole_extension = path.extension().string();
    const std::string extension = whole_extension.substr(0, kKeptExtensionBytes);
    const std::string numbers = ProcessPlace() + "-" + std::to_string(getpid()) + "-";
    const size_t fixed = 1 + 5 + numbers.size() + kCounterDigits + extension.size();
    const std::string name = path.filename().string();
    std::string stem = name.substr(0, name.size() - whole_extension.size());
    stem.resize(std::min(stem.size(), kNameMax - fixed - extension.size()));
    return "." + stem + extension + ".tmp-" + numbers + std::to_string(counter) + extension;
}

/// A temporary name beside path that no other writer of this process or another uses.
std::string NewTemporaryName(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    return (path.parent_path() / TemporaryNameOf(path, counter++)).string();
}

/// True for a non-empty run of decimal digits.
bool AllDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

/// How long a temporary of the former names (".NAME.tmp-PID-N.EXT", which do not say where
/// their process ran) must have been left unchanged before it is taken for a leftover.
constexpr auto kFormerNameAge = std::chrono::hours(24);

/// True when name (in folder) is one of the program's temporary names of a process that is gone:
/// ".NAME.tmp-HOST-NS-PID-N.EXT", EXT being NAME's extension, of this machine and PID namespace
/// (ProcessPlace) whose process PID does not exist. A temporary of another machine or namespace
/// is never one: its process may be writing it now. A former name ".NAME.tmp-PID-N.EXT" is one
/// when no process PID exists here and it has not changed for a day.
bool IsLeftoverName(const fs::path& folder, const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return false;
    const size_t mark = name.rfind(".tmp-");
    if (mark == std::string::npos || mark < 2) return false;
    const std::string output = name.substr(1, mark - 1);
    const std::string extension = fs::path(output).extension().string();
    const std::string rest = name.substr(mark + 5);
    if (!rest.ends_with(extension)) return false;
    const std::string_view numbers(rest.data(), rest.size() - extension.size());
    // From the right: the counter, the process id, and before them the place or nothing.
    const size_t last = numbers.rfind('-');
    if (last == std::string_view::npos || last == 0 || !AllDigits(numbers.substr(last + 1))) {
        return false;
    }
    const size_t before = numbers.rfind('-', last - 1);
    const std::string_view pid_text = before == std::string_view::npos
                                          ? numbers.substr(0, last)
                                          : numbers.substr(before + 1, last - before - 1);
    if (!AllDigits(pid_text) || pid_text.size() > 10) return false;
    const bool former = before == std::string_view::npos;
    if (!former && numbers.substr(0, before) != ProcessPlace()) return false;
    const long pid = std::strtol(std::string(pid_text).c_str(), nullptr, 10);
    if (pid <= 0 || pid == getpid()) return false;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
    if (!former) return true;
    std::error_code ec;
    const auto changed = fs::last_write_time(folder / name, ec);
    return !ec && fs::file_time_type::clock::now() - changed > kFormerNameAge;
}

/// Removes the temporary files that runs of the program killed outright (SIGKILL, a power cut)
/// left in the output's folder: files named as NewTemporaryName names them whose process is gone
/// (IsLeftoverName).
/// Each folder is looked through once per run, so that a long sequence pays for it once.
void RemoveLeftovers(const fs::path& path) {
    static std::mutex mutex;
    static std::vector<std::string> done;
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    const std::string key = fs::weakly_canonical(folder, ec).string();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::find(done.begin(), done.end(), key) != done.end()) return;
        done.push_back(key);
    }
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        if (!IsLeftoverName(folder, it->path().filename().string())) continue;
        if (!it->is_regular_file(ec)) continue;
        fs::remove(it->path(), ec);
    }
}

}  // namespace

namespace {

/// Private files that stand for a pipe, and the pipe each line names instead (guarded by
/// g_stderr_mutex).
std::vector<std::pair<std::string, std::string>> g_shown_as;

std::string ShownLine(std::string text) {
    for (const auto& [path, as] : g_shown_as) text = ShownAsPipe(std::move(text), path, as);
    return text;
}

}  // namespace

void ShowNameAs(const std::string& path, const std::string& as) {
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    g_shown_as.emplace_back(path, as);
}

void WarningLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    std::fprintf(stderr, "lentora: warning: %s\n", ShownLine(text).c_str());
}

void ErrorLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    std::fprintf(stderr, "lentora: %s\n", ShownLine(text).c_str());
}

host::PixelDepth DepthForFileType(io::Type type) {
    if (type.base == io::Base::kUint8) return host::PixelDepth::k8;
    if (type.base == io::Base::kUint16) return host::PixelDepth::k16;
    return host::PixelDepth::kFloat;
}

io::Type FileTypeForDepth(host::PixelDepth depth) {
    switch (depth) {
        case host::PixelDepth::k8:
            return io::kUint8;
        case host::PixelDepth::k16:
            return io::kUint16;
        case host::PixelDepth::kFloat:
            break;
    }
    return io::kFloat;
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

/// What the program knows of a format's writer (measured on OpenImageIO 2.4 for the formats it
/// writes): the pixel types it stores (anything else it converts on its own, often to 8 bits), the
/// numbers of channels it takes (others fail or abort inside the writer) and whether it stores
/// pixels exactly.
struct FormatInfo {
    const char* name;
    std::vector<io::Base> types;
    unsigned channel_counts;  ///< bit n: n channels; kAnyCount: any number
    bool lossy;
};

constexpr unsigned kAnyCount = ~0u;
constexpr unsigned Counts(std::initializer_list<int> counts) {
    unsigned bits = 0;
    for (int n : counts) bits |= 1u << n;
    return bits;
}

using io::Base;
constexpr Base kU8 = Base::kUint8;
constexpr Base kU16 = Base::kUint16;
constexpr Base kHalf = Base::kHalf;
constexpr Base kFloat = Base::kFloat;
constexpr Base kDouble = Base::kDouble;

const FormatInfo* FindFormat(const std::string& name) {
    static const FormatInfo kFormats[] = {
        {"openexr", {kHalf, kFloat}, kAnyCount, false},
        {"png", {kU8, kU16}, Counts({1, 2, 3, 4}), false},
        {"jpeg", {kU8}, Counts({1, 3}), true},
        {"tiff", {kU8, kU16, kFloat, kDouble}, kAnyCount, false},
        {"dpx", {kU8, kU16, kFloat, kDouble}, Counts({1, 3, 4}), false},
        {"bmp", {kU8}, Counts({1, 3, 4}), false},
        {"targa", {kU8}, Counts({1, 2, 3, 4}), false},
        {"sgi", {kU8, kU16}, kAnyCount, false},
        {"rla", {kU8, kU16, kFloat}, kAnyCount, false},
        {"iff", {kU8, kU16}, Counts({3, 4}), false},
        {"pnm", {kU8, kU16}, Counts({1, 3}), false},
        {"fits", {kU8, kFloat, kDouble}, Counts({1, 2, 3, 4}), false},
        {"hdr", {kFloat}, Counts({3}), true},
        {"jpeg2000", {kU8, kU16}, Counts({1, 3, 4}), true},
        {"webp", {kU8}, Counts({3, 4}), true},
        {"heif", {kU8}, Counts({3, 4}), true},
        {"gif", {kU8}, Counts({4}), true},
        {"ico", {kU8}, Counts({4}), false},
    };
    for (const FormatInfo& info : kFormats) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

/// The type a format stores nearest to the one asked for: the same, else the next one that
/// holds its values without loss (16 bits go to float rather than half), else the widest.
io::Type NearestType(io::Type wanted, const FormatInfo* info) {
    if (info == nullptr) return wanted;
    const auto held = [&](Base b) {
        return std::find(info->types.begin(), info->types.end(), b) != info->types.end();
    };
    std::vector<Base> order;
    switch (wanted.base) {
        case kU8:
            order = {kU8, kU16, kHalf, kFloat, kDouble};
            break;
        case kU16:
            order = {kU16, kFloat, kDouble, kHalf, kU8};
            break;
        case kHalf:
            order = {kHalf, kFloat, kDouble, kU16, kU8};
            break;
        case kDouble:
            order = {kDouble, kFloat, kHalf, kU16, kU8};
            break;
        default:
            order = {kFloat, kDouble, kHalf, kU16, kU8};
            break;
    }
    for (Base b : order) {
        if (held(b)) return io::Type(b);
    }
    return wanted;
}

/// True when a header claims more pixels than its file can hold, however it is compressed: such
/// a file is refused before any memory is taken for its pixels. Deflate (PNG) expands at most
/// about 1032 to 1; no codec of the other formats (LZW, PackBits, RLE, ZIP, PIZ, JPEG) expands
/// beyond 4096 to 1. Movies are left to their reader. claimed is the pixel bytes of the file's
/// parts before this one, to which this part's are added: the parts together must fit too (a
/// file of a few hundred bytes can hold thousands of directories that each claim megabytes).
bool HeaderExceedsFile(const std::string& format, const io::ImageSpec& spec, uintmax_t bytes,
                       double& claimed) {
    constexpr double kDeflateRatio = 1032.0;
    constexpr double kAnyCodecRatio = 4096.0;
    constexpr double kSlackBytes = 65536.0;
    if (format == "ffmpeg") return false;
    const double ratio = format == "png" ? kDeflateRatio : kAnyCodecRatio;
    const double pixels = static_cast<double>(spec.width) * spec.height;
    claimed += pixels * static_cast<double>(spec.pixel_bytes(true));
    return claimed > (static_cast<double>(bytes) + kSlackBytes) * ratio;
}

/// True when the file stores CMYK colour, which the program does not convert.
bool IsCmyk(const io::ImageSpec& spec) {
    const std::string space = spec.get_string("tiff:ColorSpace");
    if (space == "CMYK" || space == "cmyk") return true;
    if (spec.get_int("tiff:PhotometricInterpretation", -1) == 5) return true;
    return spec.nchannels >= 4 && spec.channel_name(0) == "C" && spec.channel_name(1) == "M" &&
           spec.channel_name(2) == "Y" && spec.channel_name(3) == "K";
}

/// True for a file whose subimages are the frames of a movie rather than parts of one image.
bool IsMovie(const io::ImageInput& input, const io::ImageSpec& spec) {
    return std::string(input.format_name()) == "ffmpeg" || spec.get_int("oiio:Movie") != 0;
}

std::string PartName(const io::ImageSpec& spec, int32_t index) {
    std::string name = spec.get_string("oiio:subimagename");
    if (name.empty()) name = spec.get_string("name");
    return name.empty() ? "#" + std::to_string(index) : name;
}

/// Reads the current subimage of input into part.
/// claimed: the pixel bytes of the parts read before (HeaderExceedsFile).
Status ReadPart(io::ImageInput& input, const std::string& path,
                std::optional<host::PixelDepth> depth, InputImage& out, double& claimed) {
    const io::ImageSpec spec = input.spec();
    if (spec.deep) {
        return Status::Fail(kExitInput,
                            "cannot read " + Shown(path) + ": deep images are not supported");
    }
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) {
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
    if (IsCmyk(spec)) {
        return Status::Fail(kExitInput, "cannot read " + Shown(path) +
                                            ": CMYK images are not supported; convert it to RGB "
                                            "first");
    }
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(path, ec);
    const bool first_part = claimed == 0.0;
    if (!ec && HeaderExceedsFile(input.format_name(), spec, bytes, claimed)) {
        if (!first_part) {
            return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": its first " +
                                                std::to_string(input.current_subimage() + 1) +
                                                " parts claim more pixels than its " +
                                                std::to_string(bytes) + " bytes can hold");
        }
        return Status::Fail(
            kExitInput, "cannot read " + Shown(path) + ": its header claims " +
                            std::to_string(spec.width) + " x " + std::to_string(spec.height) +
                            " pixels, more than its " + std::to_string(bytes) + " bytes can hold");
    }
    if (spec.width > kMaxImageExtent || spec.height > kMaxImageExtent) {
        return Status::Fail(
            kExitInput, "cannot read " + Shown(path) + ": it is " + std::to_string(spec.width) +
                            " x " + std::to_string(spec.height) + " pixels; " + kImageExtentReason);
    }
    out.layout = PlaceChannels(spec, out.places);
    out.file_type = spec.format;
    out.format_name = input.format_name();
    out.windows.data = {spec.x, spec.y, spec.x + spec.width, spec.y + spec.height};
    out.windows.display = {spec.full_x, spec.full_y, spec.full_x + spec.full_width,
                           spec.full_y + spec.full_height};
    if (spec.full_width <= 0 || spec.full_height <= 0) out.windows.display = out.windows.data;
    out.pixel_aspect = RatioFromNumber(spec.get_float("PixelAspectRatio", 0.0f));
    out.spec = spec;
    const bool has_alpha =
        out.layout == ChannelLayout::kRgba || out.layout == ChannelLayout::kGreyAlpha;
    out.straight_alpha = has_alpha && spec.get_int("oiio:UnassociatedAlpha", 0) != 0;

    // Straight 8-bit colour premultiplied into 8 bits would lose the colour of faint pixels
    // (alpha 1 leaves two levels of each channel): such files are rendered at 16 bits.
    host::PixelDepth host_depth = depth.value_or(DepthForFileType(spec.format));
    if (!depth && out.straight_alpha && host_depth == host::PixelDepth::k8) {
        host_depth = host::PixelDepth::k16;
    }
    const int32_t passes = PassCount(out.places);
    if (Status s = Allocate(path, spec.width, spec.height, host_depth, out.image); !s.ok()) {
        return s;
    }
    out.extra.resize(static_cast<size_t>(passes - 1));
    for (host::Image& image : out.extra) {
        if (Status s = Allocate(path, spec.width, spec.height, host_depth, image); !s.ok()) {
            return s;
        }
    }
    const io::Type type = FileTypeForDepth(host_depth);
    const size_t channel_bytes = type.BaseSize();
    const auto xstride = static_cast<ptrdiff_t>(4 * channel_bytes);
    auto base_of = [&](int32_t pass) -> host::Image& {
        return pass == 0 ? out.image : out.extra[static_cast<size_t>(pass - 1)];
    };
    const std::vector<ChannelPlace>& places = out.places;
    const bool in_order = out.layout == ChannelLayout::kRgba && spec.nchannels >= 4 &&
                          places[0].pass == 0 && places[0].slot == 1 && places[1].slot == 2 &&
                          places[2].slot == 3 && places[3].pass == 0 && places[3].slot == 0;
    bool read = true;
    int c = 0;
    // The common RGBA file (its channels R, G, B, A first: two runs) is read with one decode of
    // those four, rotated into place after, when at most one run of further channels follows.
    const int runs = ChannelRuns(places);
    const bool rgba_in_order = in_order && runs <= 3;
    if (!rgba_in_order && runs > 2) {
        // Many channels (a render's layers): reading each run of channels on its own would decode
        // every block of the file once a run, work that grows with the square of the channels (a
        // 373-byte TIFF of 56,338 samples a pixel ran for over a minute). All channels are read
        // at once instead, a band of rows at a time, and each is copied to its place.
        const size_t pixel_bytes = channel_bytes * static_cast<size_t>(spec.nchannels);
        const size_t row_bytes = pixel_bytes * static_cast<size_t>(spec.width);
        const size_t rows =
            std::clamp<size_t>(kChannelBandBytes / row_bytes, 1,
                               static_cast<size_t>(std::max<int32_t>(1, input.band_rows())));
        std::vector<uint8_t> band;
        try {
            band.resize(rows * row_bytes);
        } catch (const std::bad_alloc&) {
            return AllocationFailure(path, "out of memory");
        }
        for (int32_t y0 = 0; read && y0 < spec.height && !Interrupted();
             y0 += static_cast<int32_t>(rows)) {
            const int32_t y1 = std::min(spec.height, y0 + static_cast<int32_t>(rows));
            read = input.read_rows(y0, y1, 0, spec.nchannels, type, band.data(),
                                   static_cast<ptrdiff_t>(pixel_bytes),
                                   static_cast<ptrdiff_t>(row_bytes));
            for (int32_t y = y0; read && y < y1; ++y) {
                const uint8_t* row = band.data() + static_cast<size_t>(y - y0) * row_bytes;
                for (int ch = 0; ch < spec.nchannels; ++ch) {
                    const ChannelPlace& place = places[static_cast<size_t>(ch)];
                    auto* to = static_cast<uint8_t*>(base_of(place.pass).RowData(y)) +
                               static_cast<size_t>(place.slot) * channel_bytes;
                    ScatterChannel(row + static_cast<size_t>(ch) * channel_bytes, pixel_bytes, to,
                                   static_cast<size_t>(xstride), channel_bytes, spec.width);
                }
            }
        }
        c = spec.nchannels;
    }
    if (rgba_in_order) {
        // The common RGBA file: one decode of the four channels, rotated into place after.
        read = input.read_image(0, 4, type, out.image.RowData(0), xstride, out.image.RowBytes(),
                                Interrupted);
        c = 4;
    }
    while (read && c < spec.nchannels) {
        // A run of channels that go to consecutive slots of one image is read at once.
        int end = c + 1;
        while (end < spec.nchannels && places[end].pass == places[c].pass &&
               places[end].slot == places[end - 1].slot + 1) {
            ++end;
        }
        host::Image& image = base_of(places[c].pass);
        auto* base = static_cast<uint8_t*>(image.RowData(0)) +
                     static_cast<size_t>(places[c].slot) * channel_bytes;
        read = input.read_image(c, end, type, base, xstride, image.RowBytes(), Interrupted);
        c = end;
    }
    if (Interrupted()) return Status::Fail(kExitInterrupted, "interrupted");
    // Readers fail rather than fill in rows they could not decode (a truncated TIFF or JPEG).
    if (!read) return ReadFailure(path, input.error(), "the file is corrupt");
    if (rgba_in_order) {
        ByDepth<RotateRgbaFn>(host_depth, out.image, out.straight_alpha);
    } else {
        ByDepth<CompleteMainFn>(host_depth, out.image, out.layout, out.straight_alpha);
    }
    for (host::Image& image : out.extra) ByDepth<MakeOpaqueFn>(host_depth, image);
    return Status::Ok();
}

/// Refuses an input that is missing, a folder, or not a regular file before anything opens it: a
/// FIFO or a device would be read without end (or block the open until someone writes), out of
/// reach of the interrupt.
Status CheckInputFile(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": no such file");
    }
    if (fs::is_directory(path, ec)) {
        return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": it is a folder");
    }
    if (!fs::is_regular_file(path, ec)) {
        return Status::Fail(
            kExitInput,
            "cannot read " + Shown(path) + ": it is not a regular file (a pipe, device or socket)");
    }
    return Status::Ok();
}

}  // namespace

void SetImageAllocator(ImageAllocator allocator) { g_allocator = allocator; }

Status MovieFrames(const std::string& path, int32_t& frames) {
    if (ReadsInReaderProcess(path)) return MovieFramesInReaderProcess(path, frames);
    return MovieFramesHere(path, frames);
}

Status ReadImage(const std::string& path, std::optional<host::PixelDepth> depth, InputImage& out,
                 const std::string& part_name, int32_t subimage) {
    if (ReadsInReaderProcess(path)) {
        return ReadImageInReaderProcess(path, depth, out, part_name, subimage);
    }
    return ReadImageHere(path, depth, out, part_name, subimage);
}

Status MovieFramesHere(const std::string& path, int32_t& frames) {
    frames = 0;
    if (Status s = CheckInputFile(path); !s.ok()) return s;
    std::string error;
    auto input = io::OpenInput(path, error);
    if (!input)
        return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": not an image file");
    if (IsMovie(*input, input->spec())) frames = input->subimages();
    return Status::Ok();
}

Status ReadImageHere(const std::string& path, std::optional<host::PixelDepth> depth,
                     InputImage& out, const std::string& part_name, int32_t subimage) {
    if (Status s = CheckInputFile(path); !s.ok()) return s;
    // Straight alpha is read as it is stored and premultiplied here, with rounding, in the same
    // pass that orders the channels.
    std::string error;
    auto input = io::OpenInput(path, error);
    if (!input) return ReadFailure(path, error, "not an image file");
    if (IsMovie(*input, input->spec())) {
        // A movie's subimages are its frames: the one asked for is read.
        if (subimage > 0 && !input->seek_subimage(subimage)) {
            (void)input->error();
            return Status::Fail(kExitInput, "cannot read " + Shown(path) +
                                                ": the movie has no frame " +
                                                std::to_string(subimage) + " (it has " +
                                                std::to_string(input->subimages()) + ", from 0)");
        }
        // A frame the reader cannot decode is an error (FFmpeg's reader fails on the last
        // frames of a stream whose codec holds frames back), never another frame instead.
        double claimed = 0.0;
        Status read = ReadPart(*input, path, depth, out, claimed);
        if (read.code == kExitInput) {
            read.message += " (frame " + std::to_string(subimage) + " of the movie)";
        }
        return read;
    }
    const int32_t count = input->subimages();
    if (!part_name.empty()) {
        std::string names;
        for (int32_t i = 0; i < count; ++i) {
            if (!input->seek_subimage(i)) break;
            const std::string name = PartName(input->spec(), i);
            double claimed = 0.0;
            if (name == part_name) return ReadPart(*input, path, depth, out, claimed);
            names += (i > 0 ? ", " : "") + name;
        }
        return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": it has no part named " +
                                            Shown(part_name) + " (its parts: " + names + ")");
    }
    double claimed = 0.0;
    if (Status s = ReadPart(*input, path, depth, out, claimed); !s.ok()) return s;
    for (int32_t i = 1; i < count; ++i) {
        if (!input->seek_subimage(i)) {
            return Status::Fail(kExitInput, "cannot read " + Shown(path) + ": " +
                                                FirstLine(input->error(), "the file is corrupt"));
        }
        InputImage part;
        if (Status s = ReadPart(*input, path, depth, part, claimed); !s.ok()) return s;
        out.parts.push_back(std::move(part));
    }
    return Status::Ok();
}

namespace {

/// Rows written or read back at a time: a multiple of every OpenEXR compression's block height.
constexpr int32_t kBandRows = 64;

/// One part of the output as it goes to the file.
struct PlannedPart {
    std::vector<host::Image*> images;  ///< the main image, then the further channels
    std::vector<ChannelPlace> places;  ///< one per channel of the file
    bool straight = false;             ///< colour divided by alpha on the way
    io::ImageSpec spec;
    bool in_place = false;  ///< the main image holds the file's channels in slots 0 to N - 1
};

/// Fills rows [y0, y1) of the part's file channels into buffer (rows of width * channels values
/// of T): each channel from its image and slot, colour divided by alpha for straight alpha, plain
/// data divided by the coverage the effect gave it.
template <typename T>
void FillRows(const PlannedPart& part, int32_t y0, int32_t y1, T* buffer) {
    const int32_t width = part.images[0]->Width();
    const size_t channels = part.places.size();
    ForEachRow(y1 - y0, [&](int32_t r) {
        T* out = buffer + static_cast<size_t>(r) * width * channels;
        std::vector<const T*> rows(part.images.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] = static_cast<const T*>(part.images[i]->RowData(y0 + r));
        }
        for (int32_t x = 0; x < width; ++x) {
            for (const ChannelPlace& place : part.places) {
                const T* p = rows[static_cast<size_t>(place.pass)] + static_cast<size_t>(x) * 4;
                T value = p[place.slot];
                if (place.slot > 0 && (place.data || (place.pass == 0 && part.straight))) {
                    value = Unpremultiplied(value, p[0]);
                }
                *out++ = value;
            }
        }
    });
}

/// Reorders every pixel of image into N file channels in slots 0 to N - 1: channel k from slot
/// slots[k], colour divided by alpha where divide[k]. N is fixed so that each pixel is a few moves
/// in registers.
template <typename T, size_t N>
void ReorderPixels(host::Image& image, const std::array<int32_t, 4>& slots,
                   const std::array<bool, 4>& divide) {
    const int32_t width = image.Width();
    ForEachRowOf(image, [&](int32_t y) {
        T* p = static_cast<T*>(image.RowData(y));
        for (int32_t x = 0; x < width; ++x, p += 4) {
            T values[N];
            for (size_t k = 0; k < N; ++k) {
                const T value = p[slots[k]];
                values[k] = divide[k] ? Unpremultiplied(value, p[0]) : value;
            }
            for (size_t k = 0; k < N; ++k) p[k] = values[k];
        }
    });
}

/// Puts a part that fits in its main image (at most four channels, no further images) into the
/// file's order in place, in slots 0 to N - 1, so that the writer takes the image's rows as they
/// are; afterwards the plan reads those slots as they are.
template <typename T>
void ToFileOrderInPlace(PlannedPart& part) {
    host::Image& image = *part.images[0];
    std::array<int32_t, 4> slots{};
    std::array<bool, 4> divide{};
    const size_t n = std::min<size_t>(part.places.size(), 4);
    for (size_t k = 0; k < n; ++k) {
        const ChannelPlace& place = part.places[k];
        slots[k] = place.slot;
        divide[k] = place.slot > 0 && (place.data || part.straight);
    }
    switch (n) {
        case 0:
            break;
        case 1:
            ReorderPixels<T, 1>(image, slots, divide);
            break;
        case 2:
            ReorderPixels<T, 2>(image, slots, divide);
            break;
        case 3:
            ReorderPixels<T, 3>(image, slots, divide);
            break;
        default:
            ReorderPixels<T, 4>(image, slots, divide);
            break;
    }
    for (size_t k = 0; k < part.places.size(); ++k) {
        part.places[k] = {0, static_cast<int32_t>(k), false};
    }
    part.straight = false;
    part.in_place = true;
}

template <typename T>
struct ToFileOrderInPlaceFn {
    static void Run(PlannedPart& part) { ToFileOrderInPlace<T>(part); }
};

template <typename T>
struct FillRowsFn {
    static void Run(const PlannedPart& part, int32_t y0, int32_t y1, void* buffer) {
        FillRows<T>(part, y0, y1, static_cast<T*>(buffer));
    }
};

/// The largest difference between a channel as written and as stored that is not a loss: half
/// a step of the stored type (a relative one for half and float).
bool CloseEnough(float wanted, float stored, io::Type type, int32_t bits) {
    if (std::isnan(wanted)) return std::isnan(stored);
    switch (type.base) {
        case io::Base::kUint8:
        case io::Base::kUint16: {
            // Writers that store fewer bits than the type has (10-bit DPX) truncate: a whole
            // step is then no loss.
            const int full = static_cast<int>(type.BaseSize() * 8);
            const int b = bits > 0 && bits < full ? bits : full;
            const double max = std::ldexp(1.0, b) - 1.0;
            const double clamped = std::clamp(static_cast<double>(wanted), 0.0, 1.0);
            return std::fabs(clamped - stored) <= (b < full ? 1.0 : 0.5) / max + 1e-6;
        }
        case io::Base::kHalf:
            if (std::isinf(wanted)) return wanted == stored;
            return std::fabs(wanted - stored) <= std::fabs(wanted) * (1.0 / 2048.0) + 6.2e-5f;
        default:
            if (std::isinf(wanted)) return wanted == stored;
            return std::fabs(wanted - stored) <= std::fabs(wanted) * 1e-6f + 1e-30f;
    }
}

/// The planned parts of a write, or the reason the format cannot hold them.
Status PlanParts(const std::string& path, io::ImageOutput& output, std::vector<OutputPart>& parts,
                 std::vector<PlannedPart>& planned) {
    const std::string format = output.format_name();
    const FormatInfo* info = FindFormat(format);
    if (parts.size() > 1 && !output.supports("multiimage")) {
        return Status::Fail(kExitOutput,
                            "cannot write " + Shown(path) + ": the input has " +
                                std::to_string(parts.size()) + " parts and this format (" + format +
                                ") holds one; write OpenEXR (.exr), or choose a part with --part "
                                "NAME");
    }
    for (OutputPart& part : parts) {
        const OutputDescription& how = part.how;
        PlannedPart plan;
        plan.images.push_back(part.image);
        if (part.extra != nullptr) {
            for (host::Image& image : *part.extra) plan.images.push_back(&image);
        }
        std::vector<std::string> names = how.channel_names;
        plan.places = how.places;
        std::vector<io::Type> types = how.channel_types;
        if (plan.places.empty()) {
            DescribeChannels(how.layout, plan.places, names);
            types.clear();
        }
        const auto is_alpha = [](const ChannelPlace& p) { return p.pass == 0 && p.slot == 0; };
        // A format without alpha gets the colour over black, as before; one warning says so.
        if (!output.supports("alpha")) {
            for (size_t i = 0; i < plan.places.size(); ++i) {
                if (!is_alpha(plan.places[i])) continue;
                WarningLine("this format (" + format + ") holds no alpha; " + Shown(path) +
                            " is written without it");
                plan.places.erase(plan.places.begin() + static_cast<std::ptrdiff_t>(i));
                names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
                if (!types.empty()) types.erase(types.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        const size_t count = plan.places.size();
        const bool taken = info == nullptr || info->channel_counts == kAnyCount ||
                           (count < 32 && (info->channel_counts & (1u << count)) != 0);
        if (!taken) {
            // Grey widens to RGB (or RGBA) and grey with alpha, or RGB, to RGBA where the format
            // holds only those (DPX aborts on two channels, GIF and ICO hold four); the widened
            // alpha of an image without one is opaque. Anything else would lose channels and is
            // refused.
            const auto holds = [&](unsigned n) {
                return info != nullptr && (info->channel_counts & (1u << n)) != 0;
            };
            const bool grey = how.layout == ChannelLayout::kGrey && count == 1;
            const bool grey_alpha = how.layout == ChannelLayout::kGreyAlpha && count == 2;
            const bool rgb = how.layout == ChannelLayout::kRgb && count == 3;
            unsigned want = 0;
            if (grey) want = holds(3) ? 3u : holds(4) ? 4u : 0u;
            if ((grey_alpha || rgb) && holds(4)) want = 4;
            if (want != 0) {
                DescribeChannels(want == 3 ? ChannelLayout::kRgb : ChannelLayout::kRgba,
                                 plan.places, names);
                types.clear();
            } else {
                // The names come from the file: a few of them, printable.
                constexpr size_t kNamesShown = 8;
                std::string list;
                for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
                    list += (i > 0 ? ", " : "") + Printable(names[i]);
                }
                if (names.size() > kNamesShown) {
                    list += " and " + std::to_string(names.size() - kNamesShown) + " more";
                }
                return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": this format (" +
                                                     format + ") cannot hold the image's " +
                                                     std::to_string(count) + " channels (" + list +
                                                     "); write OpenEXR (.exr) or TIFF (.tif)");
            }
        }
        const io::Type type = NearestType(how.file_type, info);
        io::ImageSpec spec(part.image->Width(), part.image->Height(),
                           static_cast<int>(plan.places.size()), type);
        spec.channelnames = names;
        spec.alpha_channel = -1;
        for (size_t i = 0; i < plan.places.size(); ++i) {
            if (is_alpha(plan.places[i])) spec.alpha_channel = static_cast<int>(i);
        }
        if (!types.empty() && output.supports("channelformats")) {
            spec.channelformats.clear();
            bool mixed = false;
            for (const io::Type& t : types) {
                spec.channelformats.push_back(NearestType(t, info));
                mixed = mixed || spec.channelformats.back() != spec.channelformats.front();
            }
            if (mixed) {
                spec.format = spec.channelformats.front();
            } else {
                spec.format = spec.channelformats.front();
                spec.channelformats.clear();
            }
        }
        if (output.supports("displaywindow")) {
            spec.x = how.data_origin_x;
            spec.y = how.data_origin_y;
            spec.full_x = how.display.left;
            spec.full_y = how.display.top;
            spec.full_width = how.display.Width();
            spec.full_height = how.display.Height();
        }
        CarryMetadata(how, format, spec);
        if (!how.compression.empty()) spec.set("compression", how.compression);
        spec.set("Software", "lentora " LENTORA_VERSION);
        if (how.bits_per_sample > 0 && how.metadata_format == format &&
            DepthForFileType(type) != host::PixelDepth::kFloat &&
            static_cast<size_t>(how.bits_per_sample) < type.BaseSize() * 8) {
            spec.set("oiio:BitsPerSample", how.bits_per_sample);
        }
        const bool has_alpha = spec.alpha_channel >= 0;
        plan.straight = has_alpha && (StoresStraightAlpha(format) ||
                                      (how.prefer_straight_alpha && format == "tiff"));
        if (plan.straight) spec.set("oiio:UnassociatedAlpha", 1);
        if (how.pixel_aspect && !(how.pixel_aspect->num == 1 && how.pixel_aspect->den == 1)) {
            spec.set("PixelAspectRatio", static_cast<float>(how.pixel_aspect->Value()));
        } else if (how.pixel_aspect && how.metadata != nullptr &&
                   how.metadata->find("PixelAspectRatio") != nullptr) {
            spec.set("PixelAspectRatio", 1.0f);
        }
        plan.spec = std::move(spec);
        planned.push_back(std::move(plan));
    }
    return Status::Ok();
}

/// How much of a written file is decoded again.
enum class Decode {
    kNone,
    kEnds,  ///< the first and the last band of rows: where a file cut short ends, top-down or not
    kAll,
};

/// Opens the finished temporary file again and compares it with the plan: size, windows,
/// channels and types always; the pixels decode says decoded, and compared with what was written
/// when compare is set too. An empty text: all is as planned.
std::string CheckWritten(const std::string& temporary, const std::vector<PlannedPart>& planned,
                         bool windows, Decode decode, bool compare) {
    std::string error;
    auto input = io::OpenInput(temporary, error);
    if (!input) return "the written file cannot be read back: " + FirstLine(error, "?");
    for (size_t i = 0; i < planned.size(); ++i) {
        const PlannedPart& plan = planned[i];
        const io::ImageSpec& want = plan.spec;
        if (i > 0 && !input->seek_subimage(static_cast<int32_t>(i))) {
            return "the written file has " + std::to_string(i) + " parts, not " +
                   std::to_string(planned.size());
        }
        const io::ImageSpec& got = input->spec();
        auto mismatch = [](const char* what, const std::string& a, const std::string& b) {
            return std::string("the written file does not hold what was written: ") + what + " " +
                   b + " instead of " + a;
        };
        if (got.width != want.width || got.height != want.height) {
            return mismatch("size",
                            std::to_string(want.width) + " x " + std::to_string(want.height),
                            std::to_string(got.width) + " x " + std::to_string(got.height));
        }
        if (got.nchannels != want.nchannels) {
            return mismatch("channels", std::to_string(want.nchannels),
                            std::to_string(got.nchannels));
        }
        for (int c = 0; c < want.nchannels; ++c) {
            const io::Type a = want.channelformat(c);
            const io::Type b = got.channelformat(c);
            if (a != b) return mismatch("pixel type", a.BaseName(), b.BaseName());
        }
        if (windows && (got.x != want.x || got.y != want.y || got.full_x != want.full_x ||
                        got.full_y != want.full_y || got.full_width != want.full_width ||
                        got.full_height != want.full_height)) {
            return mismatch("pixel windows", "the ones written", "others");
        }
        if (decode == Decode::kNone) continue;
        const int32_t width = want.width;
        const size_t channels = static_cast<size_t>(want.nchannels);
        const int bits = static_cast<int>(got.get_int("oiio:BitsPerSample", 0));
        // A tiled file (IFF) is read whole, a scanline file a band at a time.
        const bool tiled = got.tile_width > 0;
        const host::PixelDepth depth = plan.images[0]->Depth();
        // Where the file stores every channel in the type it was written in, at all its bits, a
        // band read back in that type that has the bytes written holds the very values: the
        // bytes are compared first, and only a band that differs is read again as float and
        // compared value by value (within CloseEnough).
        const io::Type row_type = FileTypeForDepth(depth);
        bool exact = compare && (row_type == io::kFloat || bits <= 0 ||
                                 bits >= static_cast<int>(row_type.BaseSize() * 8));
        for (int c = 0; c < want.nchannels; ++c) {
            exact = exact && want.channelformat(c).base == row_type.base;
        }
        const size_t row_values = static_cast<size_t>(width) * channels;
        const size_t stored_rows = tiled ? static_cast<size_t>(want.height) : kBandRows;
        std::vector<float> stored;
        bool stored_whole = false;
        const auto pixel_stride = static_cast<ptrdiff_t>(channels * sizeof(float));
        const auto row_stride = pixel_stride * width;
        // Rows [y0, y1) read back as float; null when the file cannot be read.
        const auto read_float = [&](int32_t y0, int32_t y1) -> const float* {
            if (stored.empty()) stored.resize(stored_rows * row_values);
            if (!tiled) {
                return input->read_rows(y0, y1, 0, want.nchannels, io::kFloat, stored.data(),
                                        pixel_stride, row_stride)
                           ? stored.data()
                           : nullptr;
            }
            if (!stored_whole && !input->read_image(0, want.nchannels, io::kFloat, stored.data(),
                                                    pixel_stride, row_stride)) {
                return nullptr;
            }
            stored_whole = true;
            return stored.data() + static_cast<size_t>(y0) * row_values;
        };
        const size_t sample = row_type.BaseSize();
        std::vector<uint8_t> same(exact ? stored_rows * row_values * sample : 0);
        bool same_whole = false;
        std::vector<uint8_t> written(compare ? static_cast<size_t>(kBandRows) * row_values * 4 : 0);
        const int32_t last_band = (want.height - 1) / kBandRows * kBandRows;
        for (int32_t y0 = 0; y0 < want.height; y0 += kBandRows) {
            if (Interrupted()) return "interrupted";
            if (decode == Decode::kEnds && y0 != 0 && y0 != last_band) continue;
            const int32_t y1 = std::min(want.height, y0 + kBandRows);
            const size_t n = static_cast<size_t>(y1 - y0) * row_values;
            if (compare)
                ByDepth<FillRowsFn>(depth, plan, y0, y1, static_cast<void*>(written.data()));
            if (exact) {
                const auto same_pixel = static_cast<ptrdiff_t>(channels * sample);
                const auto same_row = same_pixel * width;
                bool read = false;
                if (!tiled) {
                    read = input->read_rows(y0, y1, 0, want.nchannels, row_type, same.data(),
                                            same_pixel, same_row);
                } else {
                    read = same_whole || input->read_image(0, want.nchannels, row_type, same.data(),
                                                           same_pixel, same_row);
                    same_whole = read;
                }
                if (!read) {
                    return "the written file cannot be read back: " +
                           FirstLine(input->error(), "it is incomplete");
                }
                const uint8_t* band =
                    same.data() + (tiled ? static_cast<size_t>(y0) * row_values * sample : 0);
                if (std::memcmp(band, written.data(), n * sample) == 0) continue;
            }
            const float* band = read_float(y0, y1);
            if (band == nullptr) {
                return "the written file cannot be read back: " +
                       FirstLine(input->error(), "it is incomplete");
            }
            if (!compare) continue;
            for (size_t k = 0; k < n; ++k) {
                float value = 0.0f;
                switch (depth) {
                    case host::PixelDepth::k8:
                        value = Normalized(written[k]);
                        break;
                    case host::PixelDepth::k16:
                        value = Normalized(reinterpret_cast<const uint16_t*>(written.data())[k]);
                        break;
                    case host::PixelDepth::kFloat:
                        value = reinterpret_cast<const float*>(written.data())[k];
                        break;
                }
                const int c = static_cast<int>(k % channels);
                if (!CloseEnough(value, band[k], want.channelformat(c), bits)) {
                    const size_t pixel = k / channels;
                    return "the written file differs from the image: channel " +
                           std::string(want.channel_name(c)) + " of pixel " +
                           std::to_string(pixel % width) + "," +
                           std::to_string(y0 + pixel / width) + " is " + std::to_string(band[k]) +
                           ", not " + std::to_string(value);
                }
            }
        }
    }
    return {};
}

/// Writes the planned parts into an open output, a band of rows at a time.
bool WriteParts(io::ImageOutput& output, const std::vector<PlannedPart>& planned) {
    for (size_t i = 0; i < planned.size(); ++i) {
        const PlannedPart& plan = planned[i];
        const auto part = static_cast<int32_t>(i);
        const host::PixelDepth depth = plan.images[0]->Depth();
        const io::Type type = FileTypeForDepth(depth);
        const int32_t width = plan.spec.width;
        const int32_t height = plan.spec.height;
        const size_t pixel_bytes = plan.places.size() * type.BaseSize();
        const size_t row_bytes = static_cast<size_t>(width) * pixel_bytes;
        if (output.supports("tiles")) {
            // A writer that stores tiles only (IFF) takes the whole image at once.
            std::vector<uint8_t> image(row_bytes * static_cast<size_t>(height));
            ByDepth<FillRowsFn>(depth, plan, 0, height, static_cast<void*>(image.data()));
            if (!output.write_rows(part, 0, height, type, image.data(),
                                   static_cast<ptrdiff_t>(pixel_bytes),
                                   static_cast<ptrdiff_t>(row_bytes))) {
                return false;
            }
            continue;
        }
        // Bands of about 16 MiB: enough blocks at once for a writer that compresses them in
        // parallel (OpenEXR), little memory beside the frame.
        constexpr size_t kBandBytes = size_t{16} << 20;
        const int32_t band_rows = static_cast<int32_t>(
            std::clamp<size_t>(kBandBytes / std::max<size_t>(row_bytes, 1) / kBandRows * kBandRows,
                               kBandRows, static_cast<size_t>(std::max(height, kBandRows))));
        if (plan.in_place) {
            // The image's rows as they are, with no copy.
            host::Image& image = *plan.images[0];
            for (int32_t y0 = 0; y0 < height; y0 += band_rows) {
                if (Interrupted()) return false;
                const int32_t y1 = std::min(height, y0 + band_rows);
                if (!output.write_rows(part, y0, y1, type, image.RowData(y0),
                                       static_cast<ptrdiff_t>(4 * type.BaseSize()),
                                       image.RowBytes())) {
                    return false;
                }
            }
            continue;
        }
        std::vector<uint8_t> buffer(static_cast<size_t>(band_rows) * row_bytes);
        for (int32_t y0 = 0; y0 < height; y0 += band_rows) {
            if (Interrupted()) return false;
            const int32_t y1 = std::min(height, y0 + band_rows);
            ByDepth<FillRowsFn>(depth, plan, y0, y1, static_cast<void*>(buffer.data()));
            if (!output.write_rows(part, y0, y1, type, buffer.data(),
                                   static_cast<ptrdiff_t>(pixel_bytes),
                                   static_cast<ptrdiff_t>(row_bytes))) {
                return false;
            }
        }
    }
    return true;
}

/// A hint for a written file that does not read back as written when its file system has less
/// room left than the file takes (where a writer that does not see refused writes leaves holes):
/// " (the file system has N KiB free: it filled up during the write)", else empty.
std::string FullDiskHint(const std::string& temporary) {
    struct stat st;
    struct statvfs disk;
    if (stat(temporary.c_str(), &st) != 0 || statvfs(temporary.c_str(), &disk) != 0) return {};
    // Root may write into the blocks kept for it.
    const uintmax_t blocks = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    const uintmax_t free_bytes = blocks * disk.f_frsize;
    if (free_bytes >= static_cast<uintmax_t>(st.st_size)) return {};
    return " (the file system has " + std::to_string(free_bytes >> 10) +
           " KiB free: it filled up during the write)";
}

/// Gives the temporary file the mode, owner and group of the file it replaces, as cp does; the
/// owner only where the process may set it.
void KeepOwnership(const std::string& temporary, const struct stat& replaced) {
    if (chown(temporary.c_str(), replaced.st_uid, replaced.st_gid) != 0) {
        // Not the owner's to give away: at least the group, where the user belongs to it.
        if (chown(temporary.c_str(), static_cast<uid_t>(-1), replaced.st_gid) != 0) {
            errno = 0;
        }
    }
    chmod(temporary.c_str(), replaced.st_mode & 07777);
}

/// Refuses to replace an existing file the user may not write, as cp and shell redirection do.
Status CheckReplaceable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Status::Ok();
    if (access(path.c_str(), W_OK) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Status::Fail(kExitOutput, "cannot write " + Shown(path) +
                                             ": the existing file is not writable (mode " + mode +
                                             "); it was left as it is");
    }
    return Status::Ok();
}

}  // namespace

bool HoldsSixteenBits(const std::string& path, std::string& format) {
    format = io::OutputFormatOf(path);
    if (format.empty()) return true;
    const FormatInfo* info = FindFormat(format);
    return info == nullptr || NearestType(io::kFloat, info).BaseSize() >= 2;
}

Status CheckOutputName(const std::string& path) {
    const fs::path name(path);
    if (name.filename().empty()) {
        return Status::Fail(kExitOutput, "cannot write " + Shown(path) + ": it names a folder");
    }
    std::string error;
    if (!io::CreateOutput(path, error)) return NoWriter(path, error);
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
    return CheckReplaceable(path);
}

std::string TemporaryNameFor(const fs::path& path) { return NewTemporaryName(path); }

namespace {

/// Flushes a finished file's data to the disk; empty when done, otherwise why not.
std::string SyncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("the file cannot be opened to flush it: ") + std::strerror(errno);
    const bool flushed = fsync(fd) == 0;
    const int error = errno;
    close(fd);
    if (!flushed) return std::string("the file cannot be flushed to disk: ") + std::strerror(error);
    return {};
}

/// Flushes the folder of a file just put in place, so that its new name survives a power cut as
/// well. The file is in place by then, so a folder that cannot be flushed is a warning.
void SyncFolder(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    const std::string name = folder.empty() ? std::string(".") : folder.string();
    const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && fsync(fd) == 0) {
        close(fd);
        return;
    }
    const int error = errno;
    if (fd >= 0) close(fd);
    // Some file systems cannot flush a folder (EINVAL); their renames are not journalled anyway.
    if (error == EINVAL || error == EROFS) return;
    WarningLine("the folder " + Shown(name) + " of " + Shown(path) +
                " cannot be flushed to disk (" + std::strerror(error) +
                "); the file is in place but may not survive a power cut");
}

}  // namespace

Status WriteImage(const std::string& path, host::Image& image, const OutputDescription& how,
                  const WriteChecks& checks) {
    std::vector<OutputPart> parts(1);
    parts[0].image = &image;
    parts[0].how = how;
    return WriteImage(path, parts, checks);
}

Status WriteImage(const std::string& path, std::vector<OutputPart>& parts,
                  const WriteChecks& checks) {
    std::string error;
    auto output = io::CreateOutput(path, error);
    if (!output) return NoWriter(path, error);
    if (Status s = CheckReplaceable(path); !s.ok()) return s;
    std::vector<PlannedPart> planned;
    if (Status s = PlanParts(path, *output, parts, planned); !s.ok()) return s;
    for (PlannedPart& plan : planned) {
        const bool main_only =
            plan.places.size() <= 4 &&
            std::all_of(plan.places.begin(), plan.places.end(),
                        [](const ChannelPlace& place) { return place.pass == 0; });
        if (main_only) ByDepth<ToFileOrderInPlaceFn>(plan.images[0]->Depth(), plan);
    }
    const std::string format = output->format_name();
    const FormatInfo* info = FindFormat(format);
    const bool windows = output->supports("displaywindow");
    const bool reports_short_writes = output->reports_short_writes();

    const fs::path target(path);
    RemoveLeftovers(target);
    const std::string temporary = NewTemporaryName(target);
    TempFileRegistration registration(temporary);
    auto fail = [&](const std::string& why) {
        output.reset();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        if (Interrupted()) return Status::Fail(kExitInterrupted, "interrupted");
        // A writer that ran out of memory (OpenEXR's std::bad_alloc under an address-space
        // limit) is short of memory, as a reader is, not an unwritable output.
        return Status::Fail(MentionsMemory(why) ? kExitMemory : kExitOutput,
                            "cannot write " + Shown(path) + ": " + why);
    };
    std::vector<io::ImageSpec> specs;
    for (const PlannedPart& plan : planned) specs.push_back(plan.spec);
    {
        // The file is made, and opened by the writer by its name, within one creation that a
        // second signal waits for before it removes the file.
        const FileCreation creating;
        // The temporary name is taken before the writer opens it by name, so that a signal
        // meanwhile finds a file to remove.
        std::FILE* file = std::fopen(temporary.c_str(), "wbe");
        if (file == nullptr) {
            return fail(std::string("the file cannot be created: ") + std::strerror(errno));
        }
        std::fclose(file);
        if (!output->open(temporary, specs)) {
            return fail(FirstLine(output->error(), "the file cannot be created"));
        }
    }
    if (!WriteParts(*output, planned) || Interrupted()) {
        return fail(FirstLine(output->error(), "the pixels could not be written"));
    }
    if (!output->close()) return fail(FirstLine(output->error(), "the file cannot be closed"));
    output.reset();
    // A writer that opens its own file may lose writes the file system refused without a word
    // (OpenImageIO's SGI, BMP, Targa and FITS writers on a full disk leave holes that read back
    // as black): every pixel of a lossless format is compared with what was written, and the ends
    // of a lossy one are decoded, where a file cut short shows.
    const bool lossy = info == nullptr || info->lossy;
    const bool compare = !lossy && (checks.verify_pixels || !reports_short_writes);
    const Decode decode = checks.verify_pixels || compare ? Decode::kAll
                          : !reports_short_writes         ? Decode::kEnds
                                                          : Decode::kNone;
    const std::string problem = CheckWritten(temporary, planned, windows, decode, compare);
    if (!problem.empty()) return fail(problem + FullDiskHint(temporary));
    // The file's data reaches the disk before its name does: a power cut after the rename then
    // leaves the whole new file or the old one, never a name with missing data.
    if (const std::string why = SyncFile(temporary); !why.empty()) return fail(why);
    if (checks.no_replace) {
        if (link(temporary.c_str(), path.c_str()) != 0) {
            return fail(errno == EEXIST ? std::string("the file exists, and --no-clobber keeps it")
                                        : std::string("cannot put the finished file in place: ") +
                                              std::strerror(errno));
        }
        std::error_code ignored;
        fs::remove(temporary, ignored);
        SyncFolder(path);
        return Status::Ok();
    }
    struct stat replaced;
    if (stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
        KeepOwnership(temporary, replaced);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(std::string("cannot rename the finished file into place: ") +
                    std::strerror(errno));
    }
    SyncFolder(path);
    return Status::Ok();
}

}  // namespace lentora::cli
