// SPDX-License-Identifier: Apache-2.0
// OpenEXR files through OpenEXR's own library: every part of a file (scanline or tiled; the top
// level of a tiled one), its channels in the order OpenImageIO presents them (layer by layer,
// R G B before A before Z, the rest by name), its windows and its header attributes under the
// names OpenImageIO gives them; and a writer of scanline files, single- or multi-part.
//
// Pixels are decoded straight into the caller's buffer where OpenEXR's own conversion is exact
// (half and float to float, half to half) and through a band buffer and ConvertSamples otherwise,
// so that every value equals what OpenImageIO gives for the same file. Decoding and encoding run
// on OpenEXR's thread pool, a band of many chunks at a time.
#include <Iex.h>
#include <ImfBoxAttribute.h>
#include <ImfChannelList.h>
#include <ImfChromaticitiesAttribute.h>
#include <ImfCompressionAttribute.h>
#include <ImfDoubleAttribute.h>
#include <ImfEnvmapAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfIntAttribute.h>
#include <ImfKeyCodeAttribute.h>
#include <ImfMatrixAttribute.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRationalAttribute.h>
#include <ImfStdIO.h>
#include <ImfStringAttribute.h>
#include <ImfStringVectorAttribute.h>
#include <ImfThreading.h>
#include <ImfTileDescriptionAttribute.h>
#include <ImfTimeCodeAttribute.h>
#include <ImfVecAttribute.h>
#include <ImfXdr.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imageio/image_file.h"

namespace lentora::cli::io {

namespace {

/// OpenEXR's messages can span lines; the interface gives one.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

/// Sizes OpenEXR's global thread pool from CodecThreads() before the first file is opened;
/// later changes of the setting resize it on the next open.
void EnsureThreads() {
    static std::mutex mutex;
    static int current = -1;
    std::lock_guard<std::mutex> lock(mutex);
    int threads = CodecThreads();
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (threads != current) {
        Imf::setGlobalThreadCount(threads);
        current = threads;
    }
}

Type FromPixelType(Imf::PixelType t) {
    switch (t) {
        case Imf::UINT:
            return kUint32;
        case Imf::HALF:
            return kHalf;
        case Imf::FLOAT:
            return kFloat;
        default:
            return Type();
    }
}

Imf::PixelType ToPixelType(Type t) {
    if (t.base == Base::kUint32) return Imf::UINT;
    if (t.base == Base::kFloat) return Imf::FLOAT;
    return Imf::HALF;
}

/// Scanlines in one chunk of a scanline part, by its compression.
int LinesPerChunk(Imf::Compression c) {
    switch (c) {
        case Imf::ZIP_COMPRESSION:
        case Imf::PXR24_COMPRESSION:
            return 16;
        case Imf::PIZ_COMPRESSION:
        case Imf::B44_COMPRESSION:
        case Imf::B44A_COMPRESSION:
        case Imf::DWAA_COMPRESSION:
            return 32;
        case Imf::DWAB_COMPRESSION:
            return 256;
        default:
            return 1;
    }
}

struct CompressionName {
    Imf::Compression value;
    const char* name;
};
constexpr CompressionName kCompressions[] = {
    {Imf::NO_COMPRESSION, "none"},   {Imf::RLE_COMPRESSION, "rle"},
    {Imf::ZIPS_COMPRESSION, "zips"}, {Imf::ZIP_COMPRESSION, "zip"},
    {Imf::PIZ_COMPRESSION, "piz"},   {Imf::PXR24_COMPRESSION, "pxr24"},
    {Imf::B44_COMPRESSION, "b44"},   {Imf::B44A_COMPRESSION, "b44a"},
    {Imf::DWAA_COMPRESSION, "dwaa"}, {Imf::DWAB_COMPRESSION, "dwab"},
};

// ---- Header attributes <-> metadata entries ----

/// EXR attribute names that OpenImageIO renames; all others keep their name.
struct NamePair {
    const char* exr;
    const char* ours;
};
constexpr NamePair kRenamed[] = {
    {"capDate", "DateTime"},
    {"comments", "ImageDescription"},
    {"owner", "Copyright"},
    {"pixelAspectRatio", "PixelAspectRatio"},
    {"xDensity", "XResolution"},
    {"expTime", "ExposureTime"},
    {"aperture", "FNumber"},
    {"timeCode", "smpte:TimeCode"},
    {"keyCode", "smpte:KeyCode"},
    {"version", "openexr:version"},
    {"chunkCount", "openexr:chunkCount"},
    {"maxSamplesPerPixel", "openexr:maxSamplesPerPixel"},
    {"dwaCompressionLevel", "openexr:dwaCompressionLevel"},
};

/// Attributes that describe the file's layout: read into the ImageSpec's own fields (or not at
/// all), never copied from metadata into a header.
const std::set<std::string>& LayoutAttributes() {
    static const std::set<std::string> names = {
        "channels",       "compression", "dataWindow", "displayWindow",
        "envmap",         "tiles",       "lineOrder",  "type",
        "name",           "version",     "chunkCount", "maxSamplesPerPixel",
        "deepImageState", "idManifest",  "preview",    "view"};
    return names;
}

/// The type OpenEXR's standard attributes must have; a metadata entry of another type is not
/// written under such a name.
const std::map<std::string, std::string>& StandardTypes() {
    static const std::map<std::string, std::string> types = {
        {"pixelAspectRatio", "float"},
        {"screenWindowCenter", "v2f"},
        {"screenWindowWidth", "float"},
        {"owner", "string"},
        {"comments", "string"},
        {"capDate", "string"},
        {"utcOffset", "float"},
        {"longitude", "float"},
        {"latitude", "float"},
        {"altitude", "float"},
        {"focus", "float"},
        {"expTime", "float"},
        {"aperture", "float"},
        {"isoSpeed", "float"},
        {"xDensity", "float"},
        {"whiteLuminance", "float"},
        {"chromaticities", "chromaticities"},
        {"adoptedNeutral", "v2f"},
        {"renderingTransform", "string"},
        {"lookModTransform", "string"},
        {"keyCode", "keycode"},
        {"timeCode", "timecode"},
        {"wrapmodes", "string"},
        {"framesPerSecond", "rational"},
        {"multiView", "stringvector"},
        {"worldToCamera", "m44f"},
        {"worldToNDC", "m44f"},
        {"originalDataWindow", "box2i"},
        {"dwaCompressionLevel", "float"},
    };
    return types;
}

std::string OurName(const std::string& exr) {
    for (const NamePair& p : kRenamed) {
        if (exr == p.exr) return p.ours;
    }
    return exr;
}

std::string ExrName(const std::string& ours) {
    for (const NamePair& p : kRenamed) {
        if (ours == p.ours) return p.exr;
    }
    if (ours == "worldtocamera") return "worldToCamera";
    if (ours == "worldtoscreen") return "worldToNDC";
    if (ours.rfind("openexr:", 0) == 0) return ours.substr(8);
    return ours;
}

template <typename T>
Attribute Numbers(const std::string& name, Type type, const T* values) {
    Attribute a{name, type, 1, std::vector<uint8_t>(type.Size()), {}};
    std::memcpy(a.data.data(), values, a.data.size());
    return a;
}

/// A header attribute as a metadata entry of OpenImageIO's type; false for types it has none for.
bool ToEntry(const std::string& name, const Imf::Attribute& attr, Attribute& out) {
    const std::string type = attr.typeName();
    if (type == "string") {
        out = Attribute{
            name, kString, 1, {}, {static_cast<const Imf::StringAttribute&>(attr).value()}};
    } else if (type == "stringvector") {
        const auto& v = static_cast<const Imf::StringVectorAttribute&>(attr).value();
        if (v.empty()) return false;
        out = Attribute{name, Type(Base::kString, 1, 0, static_cast<int32_t>(v.size())), 1, {}, v};
    } else if (type == "int") {
        const int32_t v = static_cast<const Imf::IntAttribute&>(attr).value();
        out = Numbers(name, kInt, &v);
    } else if (type == "float") {
        const float v = static_cast<const Imf::FloatAttribute&>(attr).value();
        out = Numbers(name, kFloat, &v);
    } else if (type == "double") {
        const double v = static_cast<const Imf::DoubleAttribute&>(attr).value();
        out = Numbers(name, kDouble, &v);
    } else if (type == "v2i") {
        const auto& v = static_cast<const Imf::V2iAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kInt32, 2), &v.x);
    } else if (type == "v2f") {
        const auto& v = static_cast<const Imf::V2fAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kFloat, 2), &v.x);
    } else if (type == "v2d") {
        const auto& v = static_cast<const Imf::V2dAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kDouble, 2), &v.x);
    } else if (type == "v3i") {
        const auto& v = static_cast<const Imf::V3iAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kInt32, 3, 3), &v.x);
    } else if (type == "v3f") {
        const auto& v = static_cast<const Imf::V3fAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kFloat, 3, 3), &v.x);
    } else if (type == "v3d") {
        const auto& v = static_cast<const Imf::V3dAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kDouble, 3, 3), &v.x);
    } else if (type == "m33f") {
        const auto& v = static_cast<const Imf::M33fAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kFloat, 9), &v[0][0]);
    } else if (type == "m44f") {
        const auto& v = static_cast<const Imf::M44fAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kFloat, 16), &v[0][0]);
    } else if (type == "m33d") {
        const auto& v = static_cast<const Imf::M33dAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kDouble, 9), &v[0][0]);
    } else if (type == "m44d") {
        const auto& v = static_cast<const Imf::M44dAttribute&>(attr).value();
        out = Numbers(name, Type(Base::kDouble, 16), &v[0][0]);
    } else if (type == "box2i") {
        const auto& b = static_cast<const Imf::Box2iAttribute&>(attr).value();
        const int32_t v[4] = {b.min.x, b.min.y, b.max.x, b.max.y};
        out = Numbers(name, Type(Base::kInt32, 2, 8, 2), v);
    } else if (type == "box2f") {
        const auto& b = static_cast<const Imf::Box2fAttribute&>(attr).value();
        const float v[4] = {b.min.x, b.min.y, b.max.x, b.max.y};
        out = Numbers(name, Type(Base::kFloat, 2, 8, 2), v);
    } else if (type == "chromaticities") {
        const auto& c = static_cast<const Imf::ChromaticitiesAttribute&>(attr).value();
        const float v[8] = {c.red.x,  c.red.y,  c.green.x, c.green.y,
                            c.blue.x, c.blue.y, c.white.x, c.white.y};
        out = Numbers(name, Type(Base::kFloat, 1, 0, 8), v);
    } else if (type == "timecode") {
        const auto& t = static_cast<const Imf::TimeCodeAttribute&>(attr).value();
        const uint32_t v[2] = {t.timeAndFlags(Imf::TimeCode::TV60_PACKING), t.userData()};
        out = Numbers(name, Type(Base::kUint32, 1, 5, 2), v);
    } else if (type == "keycode") {
        const auto& k = static_cast<const Imf::KeyCodeAttribute&>(attr).value();
        const int32_t v[7] = {k.filmMfcCode(), k.filmType(),      k.prefix(),       k.count(),
                              k.perfOffset(),  k.perfsPerFrame(), k.perfsPerCount()};
        out = Numbers(name, Type(Base::kInt32, 1, 6, 7), v);
    } else if (type == "rational") {
        const auto& r = static_cast<const Imf::RationalAttribute&>(attr).value();
        if (r.d >= (1u << 31)) return false;
        const int32_t v[2] = {r.n, static_cast<int32_t>(r.d)};
        out = Numbers(name, Type(Base::kInt32, 2, 7), v);
    } else {
        return false;
    }
    return true;
}

template <typename T>
T Value(const Attribute& a, size_t i) {
    T v{};
    if ((i + 1) * sizeof(T) <= a.data.size())
        std::memcpy(&v, a.data.data() + i * sizeof(T), sizeof v);
    return v;
}

/// A metadata entry as a header attribute, or null for types OpenEXR has none for.
std::unique_ptr<Imf::Attribute> FromEntry(const Attribute& a, const std::string& exr_name) {
    const Type t = a.type;
    const size_t values =
        static_cast<size_t>(t.aggregate) * static_cast<size_t>(std::max(t.arraylen, 1));
    if (t.base == Base::kString) {
        if (a.strings.empty()) return nullptr;
        if (t.arraylen == 0 && a.strings.size() == 1) {
            return std::make_unique<Imf::StringAttribute>(a.strings.front());
        }
        return std::make_unique<Imf::StringVectorAttribute>(a.strings);
    }
    if (a.data.size() < t.Size() || t.Size() == 0) return nullptr;
    const std::string& standard = [&]() -> const std::string& {
        static const std::string none;
        const auto it = StandardTypes().find(exr_name);
        return it == StandardTypes().end() ? none : it->second;
    }();
    if (t.semantics == 5 && t.base == Base::kUint32 && values == 2) {
        return std::make_unique<Imf::TimeCodeAttribute>(Imf::TimeCode(
            Value<uint32_t>(a, 0), Value<uint32_t>(a, 1), Imf::TimeCode::TV60_PACKING));
    }
    if (t.semantics == 6 && (t.base == Base::kInt32 || t.base == Base::kUint32) && values == 7) {
        const auto v = [&](size_t i) { return Value<int32_t>(a, i); };
        try {
            return std::make_unique<Imf::KeyCodeAttribute>(
                Imf::KeyCode(v(0), v(1), v(2), v(3), v(4), v(5), v(6)));
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    if (t.semantics == 7 && t.base == Base::kInt32 && values == 2) {
        const int32_t d = Value<int32_t>(a, 1);
        if (d < 0) return nullptr;
        return std::make_unique<Imf::RationalAttribute>(
            Imf::Rational(Value<int32_t>(a, 0), static_cast<unsigned>(d)));
    }
    if (t.base == Base::kInt32) {
        const auto v = [&](size_t i) { return Value<int32_t>(a, i); };
        if (values == 1) {
            if (standard == "float")
                return std::make_unique<Imf::FloatAttribute>(static_cast<float>(v(0)));
            return std::make_unique<Imf::IntAttribute>(v(0));
        }
        if (values == 2) return std::make_unique<Imf::V2iAttribute>(Imath::V2i(v(0), v(1)));
        if (values == 3) return std::make_unique<Imf::V3iAttribute>(Imath::V3i(v(0), v(1), v(2)));
        if (values == 4 && t.aggregate == 2) {
            return std::make_unique<Imf::Box2iAttribute>(
                Imath::Box2i(Imath::V2i(v(0), v(1)), Imath::V2i(v(2), v(3))));
        }
        return nullptr;
    }
    if (t.base == Base::kFloat) {
        const auto v = [&](size_t i) { return Value<float>(a, i); };
        if (values == 1) return std::make_unique<Imf::FloatAttribute>(v(0));
        if (values == 2) return std::make_unique<Imf::V2fAttribute>(Imath::V2f(v(0), v(1)));
        if (values == 3) return std::make_unique<Imf::V3fAttribute>(Imath::V3f(v(0), v(1), v(2)));
        if (values == 4 && t.aggregate == 2) {
            return std::make_unique<Imf::Box2fAttribute>(
                Imath::Box2f(Imath::V2f(v(0), v(1)), Imath::V2f(v(2), v(3))));
        }
        if (values == 8 && exr_name == "chromaticities") {
            return std::make_unique<Imf::ChromaticitiesAttribute>(
                Imf::Chromaticities(Imath::V2f(v(0), v(1)), Imath::V2f(v(2), v(3)),
                                    Imath::V2f(v(4), v(5)), Imath::V2f(v(6), v(7))));
        }
        if (values == 9) {
            Imath::M33f m;
            for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = v(static_cast<size_t>(i));
            return std::make_unique<Imf::M33fAttribute>(m);
        }
        if (values == 16) {
            Imath::M44f m;
            for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = v(static_cast<size_t>(i));
            return std::make_unique<Imf::M44fAttribute>(m);
        }
        return nullptr;
    }
    if (t.base == Base::kDouble) {
        const auto v = [&](size_t i) { return Value<double>(a, i); };
        if (values == 1) {
            if (standard == "float")
                return std::make_unique<Imf::FloatAttribute>(static_cast<float>(v(0)));
            return std::make_unique<Imf::DoubleAttribute>(v(0));
        }
        if (values == 2) return std::make_unique<Imf::V2dAttribute>(Imath::V2d(v(0), v(1)));
        if (values == 3) return std::make_unique<Imf::V3dAttribute>(Imath::V3d(v(0), v(1), v(2)));
        if (values == 9) {
            Imath::M33d m;
            for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = v(static_cast<size_t>(i));
            return std::make_unique<Imf::M33dAttribute>(m);
        }
        if (values == 16) {
            Imath::M44d m;
            for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = v(static_cast<size_t>(i));
            return std::make_unique<Imf::M44dAttribute>(m);
        }
    }
    return nullptr;
}

/// Runs row(r) for r in [0, rows), in parallel when the band is big enough to gain from it.
template <typename Row>
void ParallelRows(size_t rows, size_t width, const Row& row) {
    if (rows * width < (size_t{1} << 16)) {
        for (size_t r = 0; r < rows; ++r) row(r);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows),
                      [&](const tbb::blocked_range<size_t>& range) {
                          for (size_t r = range.begin(); r != range.end(); ++r) row(r);
                      });
}

// ---- Channel order ----

/// Where OpenImageIO puts a channel within its layer: colour, then alpha, then depth, then the
/// rest by name; in a layer of X with Y or Z (a position or a normal), X Y Z follow the colours.
int SpecialIndex(const std::string& suffix, bool xyz) {
    static const char* const kSpecial[] = {"R",    "Red",  "G",  "Green", "B",     "Blue", "Y",
                                           "real", "imag", "A",  "Alpha", "AR",    "RA",   "AG",
                                           "GA",   "AB",   "BA", "Z",     "Depth", "Zback"};
    static const char* const kSpecialXyz[] = {"R",  "Red", "G",    "Green", "B",  "Blue",  "X",
                                              "Y",  "Z",   "real", "imag",  "A",  "Alpha", "AR",
                                              "RA", "AG",  "GA",   "AB",    "BA", "Depth", "Zback"};
    const auto find = [&suffix](const auto& names) {
        for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
            if (strcasecmp(suffix.c_str(), names[i]) == 0) return i;
        }
        return 10000;
    };
    return xyz ? find(kSpecialXyz) : find(kSpecial);
}

struct ChannelOrder {
    std::string name, layer, suffix;
    int special = 0;
    Imf::PixelType type = Imf::HALF;
};

/// The chunks a part's header claims: scanline blocks, or tiles over every level.
double ChunkCount(const Imf::Header& header, bool tiled) {
    const Imath::Box2i dw = header.dataWindow();
    const int64_t width = int64_t{dw.max.x} - dw.min.x + 1;
    const int64_t height = int64_t{dw.max.y} - dw.min.y + 1;
    if (width <= 0 || height <= 0) return 0;
    if (!tiled || !header.hasTileDescription()) {
        const int64_t lines = LinesPerChunk(header.compression());
        return static_cast<double>((height + lines - 1) / lines);
    }
    const Imf::TileDescription& td = header.tileDescription();
    if (td.xSize == 0 || td.ySize == 0) return 0;
    const auto level_sizes = [&td](int64_t size) {
        std::vector<int64_t> sizes{size};
        if (td.mode == Imf::ONE_LEVEL) return sizes;
        while (sizes.back() > 1) {
            const int64_t s = sizes.back();
            sizes.push_back(td.roundingMode == Imf::ROUND_UP ? (s + 1) / 2 : s / 2);
        }
        return sizes;
    };
    const std::vector<int64_t> xs = level_sizes(width), ys = level_sizes(height);
    double x_tiles = 0, y_tiles = 0, count = 0;  // in double: hostile sizes overflow integers
    for (const int64_t x : xs) x_tiles += static_cast<double>((x + td.xSize - 1) / td.xSize);
    for (const int64_t y : ys) y_tiles += static_cast<double>((y + td.ySize - 1) / td.ySize);
    if (td.mode == Imf::RIPMAP_LEVELS) return x_tiles * y_tiles;
    for (size_t l = 0; l < std::max(xs.size(), ys.size()); ++l) {
        const int64_t x = xs[std::min(l, xs.size() - 1)], y = ys[std::min(l, ys.size() - 1)];
        count += static_cast<double>((x + td.xSize - 1) / td.xSize) *
                 static_cast<double>((y + td.ySize - 1) / td.ySize);
    }
    return count;
}

/// Bytes of the value of an attribute type that OpenEXR reads at its own size, whatever size the
/// file gives (0: a type whose value it reads at the file's size, or one it does not know, whose
/// bytes it keeps).
uint64_t FixedValueBytes(const std::string& type) {
    static const std::map<std::string, uint64_t> kFixed = {
        {"box2i", 16},      {"box2f", 16},   {"chromaticities", 32},
        {"compression", 1}, {"double", 8},   {"envmap", 1},
        {"float", 4},       {"int", 4},      {"keycode", 28},
        {"lineOrder", 1},   {"m33f", 36},    {"m33d", 72},
        {"m44f", 64},       {"m44d", 128},   {"rational", 8},
        {"tiledesc", 9},    {"timecode", 8}, {"v2i", 8},
        {"v2f", 8},         {"v2d", 16},     {"v3i", 12},
        {"v3f", 12},        {"v3d", 24},     {"deepImageState", 1}};
    const auto it = kFixed.find(type);
    return it == kFixed.end() ? 0 : it->second;
}

/// Walks the headers' attributes (name, type name, size, value) the way OpenEXR reads them,
/// without reading any value, and checks that each value that OpenEXR sizes from the file lies
/// within the file: OpenEXR allocates such a value (a string, a list, a preview, an attribute of
/// a type it does not know) at the size the header gives before it reads it, so a 144-byte file
/// claiming a 1.9 GB string would take that memory first. OpenEXR reads a fixed-size value and a
/// channel list by their own layout, not by the size field, and so does the walk. Where it cannot
/// follow (a header that ends early, a value of an odd size), OpenEXR is left to judge.
bool AttributesFit(const std::string& path, uint64_t file_size, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    if (!in.read(head, sizeof head)) return true;  // OpenEXR says what is wrong
    // The version field's flags, in its second byte: 0x10 there is a multi-part file.
    const bool multipart = (static_cast<unsigned char>(head[5]) & 0x10) != 0;
    uint64_t at = sizeof head;
    // A null-terminated name of at most 255 characters; empty at the end of a header.
    auto read_name = [&](std::string& name) {
        name.clear();
        for (char c = 0; in.get(c);) {
            ++at;
            if (c == '\0') return true;
            if (name.size() == 255) return false;
            name.push_back(c);
        }
        return false;
    };
    for (;;) {      // the headers
        for (;;) {  // a header's attributes, up to an empty name
            std::string name, type;
            if (!read_name(name)) return true;
            if (name.empty()) break;
            if (!read_name(type)) return true;
            unsigned char b[4] = {};
            if (!in.read(reinterpret_cast<char*>(b), 4)) return true;
            at += 4;
            // Little-endian, as everything in the file.
            const auto size = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 |
                                                   uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
            const uint64_t left = file_size - std::min(at, file_size);
            auto too_large = [&](uint64_t bytes) {
                error = "OpenEXR: attribute \"" + name.substr(0, 64) + "\" claims " +
                        std::to_string(bytes) + " bytes, more than the " + std::to_string(left) +
                        " bytes left in the file";
                return false;
            };
            if (size < 0) return true;  // OpenEXR refuses it
            if (const uint64_t fixed = FixedValueBytes(type); fixed != 0) {
                at += fixed;
            } else if (type == "chlist") {
                // Channels up to an empty name: a name, then 16 bytes of type, linearity,
                // reserved bytes and sampling.
                for (std::string channel;;) {
                    if (!read_name(channel)) return true;
                    if (channel.empty()) break;
                    at += 16;
                    in.seekg(static_cast<std::streamoff>(at));
                }
            } else if (type == "preview") {
                // Width and height, then four bytes a pixel, allocated from the two.
                unsigned char wh[8] = {};
                if (!in.read(reinterpret_cast<char*>(wh), 8)) return true;
                const uint64_t width = uint64_t{wh[0]} | uint64_t{wh[1]} << 8 |
                                       uint64_t{wh[2]} << 16 | uint64_t{wh[3]} << 24;
                const uint64_t height = uint64_t{wh[4]} | uint64_t{wh[5]} << 8 |
                                        uint64_t{wh[6]} << 16 | uint64_t{wh[7]} << 24;
                // Each of the two is below 2^32, their product of four bytes a pixel not: it is
                // compared before it is formed.
                if (left < 8 || (height != 0 && width > (left - 8) / 4 / height)) {
                    error = "OpenEXR: attribute \"" + name.substr(0, 64) +
                            "\" claims a preview of " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels, more than the " +
                            std::to_string(left) + " bytes left in the file";
                    return false;
                }
                at += 8 + 4 * width * height;
            } else {
                if (static_cast<uint64_t>(size) > left)
                    return too_large(static_cast<uint64_t>(size));
                // A list of floats reads whole floats only; any other size leaves the walk
                // where OpenEXR is not.
                if (type == "floatvector" && size % 4 != 0) return true;
                at += static_cast<uint64_t>(size);
            }
            in.seekg(static_cast<std::streamoff>(at));
        }
        // A multi-part file's headers end with an empty one: a lone null byte.
        if (!multipart) break;
        const int next = in.peek();
        if (next == std::char_traits<char>::eof() || next == 0) break;
    }
    return true;
}

/// Reads the headers alone and checks that the file can hold the chunk offset tables they call
/// for: OpenEXR sizes those tables from the headers before it reads any of them.
bool OffsetTablesFit(const std::string& path, uint64_t file_size, std::string& error) {
    Imf::StdIFStream is(path.c_str());
    int magic = 0, version = 0;
    Imf::Xdr::read<Imf::StreamIO>(is, magic);
    Imf::Xdr::read<Imf::StreamIO>(is, version);
    const bool multipart = (version & 0x1000) != 0;
    const bool single_tiled = (version & 0x200) != 0;
    double chunks = 0;
    for (int part = 0;; ++part) {
        if (multipart) {
            // The list of headers ends with an empty one: a lone null byte.
            const uint64_t at = is.tellg();
            char c = 0;
            is.read(&c, 1);
            if (c == 0) break;
            is.seekg(at);
        }
        Imf::Header header;
        header.readFrom(is, version);
        const bool tiled =
            multipart ? (header.hasType() && header.type().find("tile") != std::string::npos)
                      : single_tiled;
        double count = ChunkCount(header, tiled);
        if (const auto* claimed = header.findTypedAttribute<Imf::IntAttribute>("chunkCount")) {
            count = std::max(count, static_cast<double>(claimed->value()));
        }
        chunks += count;
        if (chunks > static_cast<double>(file_size / 8)) {
            error = "OpenEXR: part " + std::to_string(part) +
                    " claims more pixels than the file of " + std::to_string(file_size) +
                    " bytes can hold";
            return false;
        }
        if (!multipart) break;
    }
    return true;
}

// ---- Reader ----

struct PartInfo {
    ImageSpec spec;
    std::vector<Imf::PixelType> types;  // per channel, in the ImageSpec's order
    int chunk_rows = 1;
    bool readable = true;
    std::string problem;  // why the part cannot be read, when !readable
};

class ExrInput final : public ImageInput {
public:
    const char* format_name() const override { return "openexr"; }
    int32_t subimages() override { return static_cast<int32_t>(parts_.size()); }
    int32_t current_subimage() const override { return current_; }
    const ImageSpec& spec() const override { return parts_[static_cast<size_t>(current_)].spec; }
    /// About 256 rows, whole chunks of them, and no more than 64 MB of samples.
    int32_t band_rows() const override {
        const PartInfo& part = parts_[static_cast<size_t>(current_)];
        const int64_t chunk = part.chunk_rows;
        const int64_t row_bytes = std::max<int64_t>(
            1, int64_t{part.spec.width} * static_cast<int64_t>(part.spec.pixel_bytes(true)));
        const int64_t rows =
            std::min<int64_t>(256, std::max<int64_t>(1, (int64_t{64} << 20) / row_bytes));
        return static_cast<int32_t>(std::max<int64_t>(1, (rows + chunk - 1) / chunk) * chunk);
    }
    std::string error() override { return std::exchange(error_, {}); }

    bool Open(const std::string& path);
    bool seek_subimage(int32_t index) override;
    bool read_rows(int32_t row_begin, int32_t row_end, int32_t chbegin, int32_t chend, Type type,
                   void* data, ptrdiff_t xstride, ptrdiff_t ystride) override;

private:
    bool Fail(std::string message) {
        error_ = OneLine(std::move(message));
        return false;
    }
    bool DescribePart(int index, uint64_t file_size);

    std::unique_ptr<Imf::MultiPartInputFile> file_;
    std::unique_ptr<Imf::InputPart> input_;
    int input_part_ = -1;
    std::vector<PartInfo> parts_;
    int32_t current_ = 0;
    std::string error_;
    std::vector<uint8_t> band_;
};

bool ExrInput::Open(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return Fail("could not open \"" + path + "\": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return Fail("could not open \"" + path + "\": not a file");
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail("could not open \"" + path + "\": " + std::strerror(errno));
        uint8_t head[4] = {};
        const ssize_t got = ::read(fd, head, sizeof head);
        ::close(fd);
        if (got != 4 || !LooksLikeExr(head, 4))
            return Fail("\"" + path + "\" is not an OpenEXR file");
    }
    EnsureThreads();
    try {
        std::string too_big;
        if (!AttributesFit(path, static_cast<uint64_t>(st.st_size), too_big) ||
            !OffsetTablesFit(path, static_cast<uint64_t>(st.st_size), too_big)) {
            return Fail(too_big);
        }
        file_ = std::make_unique<Imf::MultiPartInputFile>(path.c_str(), Imf::globalThreadCount());
        parts_.resize(static_cast<size_t>(file_->parts()));
        for (int i = 0; i < file_->parts(); ++i) {
            if (!DescribePart(i, static_cast<uint64_t>(st.st_size))) return false;
        }
    } catch (const std::exception& e) {
        return Fail(std::string("OpenEXR: ") + e.what());
    } catch (...) {
        return Fail("OpenEXR: unknown error");
    }
    if (parts_.empty()) return Fail("\"" + path + "\" has no parts");
    return true;
}

bool ExrInput::DescribePart(int index, uint64_t file_size) {
    const Imf::Header& header = file_->header(index);
    PartInfo& part = parts_[static_cast<size_t>(index)];
    ImageSpec& spec = part.spec;
    const Imath::Box2i dw = header.dataWindow();
    const Imath::Box2i fw = header.displayWindow();
    const int64_t width = int64_t{dw.max.x} - dw.min.x + 1;
    const int64_t height = int64_t{dw.max.y} - dw.min.y + 1;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
        return Fail("OpenEXR: part " + std::to_string(index) +
                    " has an empty or invalid data window");
    }
    spec.x = dw.min.x;
    spec.y = dw.min.y;
    spec.width = static_cast<int32_t>(width);
    spec.height = static_cast<int32_t>(height);
    spec.full_x = fw.min.x;
    spec.full_y = fw.min.y;
    spec.full_width =
        static_cast<int32_t>(std::clamp<int64_t>(int64_t{fw.max.x} - fw.min.x + 1, 0, INT32_MAX));
    spec.full_height =
        static_cast<int32_t>(std::clamp<int64_t>(int64_t{fw.max.y} - fw.min.y + 1, 0, INT32_MAX));
    const std::string part_type = header.hasType() ? header.type() : std::string();
    spec.deep = part_type.rfind("deep", 0) == 0;
    const bool tiled = header.hasTileDescription() && part_type.find("tile") != std::string::npos;
    // A single-part file may name no type; a tile description then says it is tiled.
    const bool has_tiles = header.hasTileDescription() && (tiled || !header.hasType());
    int64_t chunks = 0;
    if (has_tiles) {
        const Imf::TileDescription& td = header.tileDescription();
        if (td.xSize == 0 || td.ySize == 0)
            return Fail("OpenEXR: part " + std::to_string(index) + " has empty tiles");
        spec.tile_width = static_cast<int32_t>(std::min<unsigned>(td.xSize, INT32_MAX));
        spec.tile_height = static_cast<int32_t>(std::min<unsigned>(td.ySize, INT32_MAX));
        part.chunk_rows = std::min<int32_t>(spec.tile_height, 4096);
        chunks = ((width + td.xSize - 1) / td.xSize) * ((height + td.ySize - 1) / td.ySize);
    } else {
        part.chunk_rows = LinesPerChunk(header.compression());
        chunks = (height + part.chunk_rows - 1) / part.chunk_rows;
    }

    // Channels, in OpenImageIO's order.
    std::vector<ChannelOrder> order;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
        ChannelOrder c;
        c.name = it.name();
        const size_t dot = c.name.find_last_of('.');
        if (dot == std::string::npos) {
            c.suffix = c.name;
        } else {
            c.layer = c.name.substr(0, dot + 1);
            c.suffix = c.name.substr(dot + 1);
        }
        c.type = it.channel().type;
        if (FromPixelType(c.type).base == Base::kUnknown) {
            return Fail("OpenEXR: channel \"" + c.name + "\" has an unknown pixel type");
        }
        if (it.channel().xSampling != 1 || it.channel().ySampling != 1) {
            part.readable = false;
            part.problem = "subsampled channels are not supported (channel \"" + c.name + "\")";
        }
        order.push_back(std::move(c));
    }
    if (order.empty()) return Fail("OpenEXR: part " + std::to_string(index) + " has no channels");
    std::stable_sort(order.begin(), order.end(), [](const ChannelOrder& a, const ChannelOrder& b) {
        return a.layer < b.layer;
    });
    for (auto begin = order.begin(); begin != order.end();) {
        auto end = begin;
        while (end != order.end() && end->layer == begin->layer) ++end;
        const auto has = [&](const char* suffix) {
            return std::any_of(begin, end, [suffix](const ChannelOrder& c) {
                return strcasecmp(c.suffix.c_str(), suffix) == 0;
            });
        };
        const bool xyz = has("X") && (has("Y") || has("Z"));
        for (auto it = begin; it != end; ++it) it->special = SpecialIndex(it->suffix, xyz);
        begin = end;
    }
    std::stable_sort(order.begin(), order.end(), [](const ChannelOrder& a, const ChannelOrder& b) {
        if (a.layer != b.layer) return a.layer < b.layer;
        if (a.special != b.special) return a.special < b.special;
        return a.suffix < b.suffix;
    });
    spec.nchannels = static_cast<int32_t>(order.size());
    bool same = true;
    Base widest = Base::kUnknown;
    for (size_t c = 0; c < order.size(); ++c) {
        const Type t = FromPixelType(order[c].type);
        spec.channelnames.push_back(order[c].name);
        spec.channelformats.push_back(t);
        part.types.push_back(order[c].type);
        same = same && order[c].type == order[0].type;
        // The pixel type is the one that holds every channel's values: float over half over uint.
        auto rank = [](Base b) {
            return b == Base::kFloat ? 3 : b == Base::kHalf ? 2 : b == Base::kUint32 ? 1 : 0;
        };
        if (rank(t.base) > rank(widest)) widest = t.base;
        if (spec.alpha_channel < 0 && (strcasecmp(order[c].suffix.c_str(), "A") == 0 ||
                                       strcasecmp(order[c].suffix.c_str(), "Alpha") == 0)) {
            spec.alpha_channel = static_cast<int32_t>(c);
        }
    }
    spec.format = Type(widest);
    if (same) spec.channelformats.clear();

    // A file holds at least its chunk offsets; a chunk decodes to no more than the compression
    // can pack into the file. Headers that claim more cannot be read and are refused before any
    // buffer is sized from them.
    if (!spec.deep) {
        if (chunks > static_cast<int64_t>(file_size / 8)) {
            return Fail("OpenEXR: part " + std::to_string(index) + " claims " +
                        std::to_string(width) + " x " + std::to_string(height) +
                        " pixels, more than the file of " + std::to_string(file_size) +
                        " bytes can hold");
        }
        const uint64_t pixel = spec.pixel_bytes(true);
        const uint64_t chunk_bytes = static_cast<uint64_t>(has_tiles ? spec.tile_width : width) *
                                     static_cast<uint64_t>(part.chunk_rows) * pixel;
        constexpr uint64_t kMaxRatio = 1u << 12;
        if (chunk_bytes / kMaxRatio > std::max<uint64_t>(file_size, 1u << 14)) {
            return Fail("OpenEXR: part " + std::to_string(index) + " claims rows of " +
                        std::to_string(width) + " pixels, more than the file of " +
                        std::to_string(file_size) + " bytes can hold");
        }
    }

    // Attributes.
    for (const CompressionName& c : kCompressions) {
        if (header.compression() == c.value) spec.set("compression", c.name);
    }
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string name = it.name();
        if (name == "channels" || name == "compression" || name == "dataWindow" ||
            name == "displayWindow" || name == "envmap" || name == "tiles" || name == "lineOrder" ||
            name == "type") {
            continue;
        }
        Attribute entry;
        if (ToEntry(OurName(name), it.attribute(), entry)) spec.set(std::move(entry));
    }
    const float xdensity = static_cast<float>(spec.get_float("XResolution", 0.0));
    if (xdensity != 0.0f) {
        const float aspect = static_cast<float>(spec.get_float("PixelAspectRatio", 0.0));
        spec.set("YResolution", xdensity * (aspect != 0.0f ? aspect : 1.0f));
        spec.set("ResolutionUnit", "in");
    }
    if (header.hasName() && !header.name().empty()) spec.set("oiio:subimagename", header.name());
    spec.set("oiio:subimages", static_cast<int32_t>(file_->parts()));
    spec.set("oiio:ColorSpace", "Linear");
    // Textures: what OpenImageIO tells of MIP-mapped and environment maps (only their top level
    // is read).
    const Imf::LevelMode levels = has_tiles ? header.tileDescription().mode : Imf::ONE_LEVEL;
    if (levels != Imf::ONE_LEVEL) {
        spec.set("openexr:roundingmode",
                 static_cast<int32_t>(header.tileDescription().roundingMode));
    }
    if (const auto* envmap = header.findTypedAttribute<Imf::EnvmapAttribute>("envmap")) {
        const bool cube = envmap->value() == Imf::ENVMAP_CUBE;
        spec.set("textureformat", cube ? "CubeFace Environment" : "LatLong Environment");
        if (!cube) spec.set("oiio:updirection", "y");
        spec.set("oiio:sampleborder", 1);
    } else if (has_tiles && levels == Imf::MIPMAP_LEVELS) {
        spec.set("textureformat", "Plain Texture");
    }
    // A texture's hash of its pixels is trusted, as by OpenImageIO, only from its own tools.
    const std::string software = spec.get_string("Software");
    if (strncasecmp(software.c_str(), "OpenImageIO", 11) != 0 &&
        strncasecmp(software.c_str(), "maketx", 6) != 0) {
        spec.erase("oiio:SHA-1");
    }
    return true;
}

bool ExrInput::seek_subimage(int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(parts_.size())) {
        return Fail("OpenEXR: no part " + std::to_string(index) + " (the file has " +
                    std::to_string(parts_.size()) + ")");
    }
    current_ = index;
    return true;
}

bool ExrInput::read_rows(int32_t row_begin, int32_t row_end, int32_t chbegin, int32_t chend,
                         Type type, void* data, ptrdiff_t xstride, ptrdiff_t ystride) {
    const PartInfo& part = parts_[static_cast<size_t>(current_)];
    const ImageSpec& spec = part.spec;
    if (spec.deep)
        return Fail("OpenEXR: part " + std::to_string(current_) + " is deep, which is not read");
    if (!part.readable) return Fail("OpenEXR: " + part.problem);
    if (row_begin < 0 || row_end > spec.height || row_begin >= row_end || chbegin < 0 ||
        chend > spec.nchannels || chbegin >= chend) {
        return Fail("OpenEXR: rows or channels out of range");
    }
    if (type != kUint8 && type != kUint16 && type != kHalf && type != kFloat) {
        return Fail(std::string("OpenEXR: cannot read into ") + type.BaseName());
    }
    const size_t rows = static_cast<size_t>(row_end - row_begin);
    const size_t width = static_cast<size_t>(spec.width);
    const bool positive = xstride > 0 && ystride > 0;
    try {
        if (input_part_ != current_) {
            input_.reset();
            input_ = std::make_unique<Imf::InputPart>(*file_, current_);
            input_part_ = current_;
        }
        // Channels OpenEXR converts exactly go to the caller; the others to the band buffer in
        // their own type, converted after decoding.
        struct Staged {
            int32_t channel;
            Type from;
            size_t offset;  // in band_, of the channel's first sample
        };
        std::vector<Staged> staged;
        size_t band_pixel = 0;
        for (const size_t size : {size_t{4}, size_t{2}}) {
            for (int32_t c = chbegin; c < chend; ++c) {
                const Type from = FromPixelType(part.types[static_cast<size_t>(c)]);
                const bool direct =
                    positive && ((type == kFloat && from != kUint32) || (type == from));
                if (!direct && from.BaseSize() == size) {
                    staged.push_back({c, from, band_pixel});
                    band_pixel += size;
                }
            }
        }
        band_pixel = (band_pixel + 3) / 4 * 4;
        std::sort(staged.begin(), staged.end(),
                  [](const Staged& a, const Staged& b) { return a.channel < b.channel; });
        band_.resize(band_pixel * width * rows);
        const Imath::V2i origin(spec.x, spec.y + row_begin);
        Imf::FrameBuffer fb;
        auto* out = static_cast<uint8_t*>(data);
        size_t next = 0;
        for (int32_t c = chbegin; c < chend; ++c) {
            const std::string& name = spec.channelnames[static_cast<size_t>(c)];
            if (next < staged.size() && staged[next].channel == c) {
                fb.insert(name,
                          Imf::Slice::Make(part.types[static_cast<size_t>(c)],
                                           band_.data() + staged[next].offset, origin,
                                           static_cast<int64_t>(width), static_cast<int64_t>(rows),
                                           band_pixel, band_pixel * width));
                ++next;
            } else {
                fb.insert(name, Imf::Slice::Make(
                                    type == kFloat ? Imf::FLOAT : Imf::HALF,
                                    out + static_cast<ptrdiff_t>(c - chbegin) *
                                              static_cast<ptrdiff_t>(type.BaseSize()),
                                    origin, static_cast<int64_t>(width), static_cast<int64_t>(rows),
                                    static_cast<size_t>(xstride), static_cast<size_t>(ystride)));
            }
        }
        input_->setFrameBuffer(fb);
        input_->readPixels(spec.y + row_begin, spec.y + row_end - 1);
        ParallelRows(rows, width * staged.size(), [&](size_t r) {
            for (const Staged& s : staged) {
                ConvertSamples(s.from, band_.data() + s.offset + r * band_pixel * width,
                               static_cast<ptrdiff_t>(band_pixel), type,
                               out + static_cast<ptrdiff_t>(r) * ystride +
                                   static_cast<ptrdiff_t>(s.channel - chbegin) *
                                       static_cast<ptrdiff_t>(type.BaseSize()),
                               xstride, width);
            }
        });
    } catch (const std::exception& e) {
        input_.reset();
        input_part_ = -1;
        return Fail(std::string("OpenEXR: ") + e.what());
    } catch (...) {
        input_.reset();
        input_part_ = -1;
        return Fail("OpenEXR: unknown error");
    }
    if (band_.size() > (size_t{64} << 20)) std::vector<uint8_t>().swap(band_);
    return true;
}

// ---- Writer ----

/// OpenEXR's output stream over a file descriptor, remembering the first failed write or seek:
/// the library writes the chunk offset tables while the file is closed, where it cannot throw.
class FdStream final : public Imf::OStream {
public:
    FdStream(const char* path, int fd) : Imf::OStream(path), fd_(fd) {}
    ~FdStream() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const char c[], int n) override {
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            const ssize_t w = ::pwrite(fd_, c + done, static_cast<size_t>(n) - done,
                                       static_cast<off_t>(pos_ + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                Failed(w < 0 ? errno : ENOSPC);
                throw Iex::IoExc(failure_);
            }
            done += static_cast<size_t>(w);
        }
        pos_ += done;
    }
    uint64_t tellp() override { return pos_; }
    void seekp(uint64_t pos) override { pos_ = pos; }
    /// Closes the file; false (with failure() set) when anything could not be written.
    bool Close() {
        if (fd_ >= 0) {
            if (::close(fd_) != 0 && failure_.empty()) Failed(errno);
            fd_ = -1;
        }
        return failure_.empty();
    }
    const std::string& failure() const { return failure_; }

private:
    void Failed(int err) {
        if (failure_.empty())
            failure_ = std::string("cannot write \"") + fileName() + "\": " + std::strerror(err);
    }
    int fd_;
    uint64_t pos_ = 0;
    std::string failure_;
};

bool ParseCompression(const std::string& text, Imf::Compression& compression, int& level) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    level = -1;
    if (colon != std::string::npos) {
        try {
            level = std::stoi(text.substr(colon + 1));
        } catch (const std::exception&) {
            return false;
        }
    }
    for (const CompressionName& c : kCompressions) {
        if (strcasecmp(name.c_str(), c.name) == 0) {
            compression = c.value;
            return true;
        }
    }
    return false;
}

class ExrOutput final : public ImageOutput {
public:
    ~ExrOutput() override { Abandon(); }
    const char* format_name() const override { return "openexr"; }
    bool supports(std::string_view feature) const override {
        return feature == "multiimage" || feature == "alpha" || feature == "channelformats" ||
               feature == "displaywindow";
    }
    bool reports_short_writes() const override { return true; }
    bool open(const std::string& path, const std::vector<ImageSpec>& parts) override;
    bool write_rows(int32_t part, int32_t row_begin, int32_t row_end, Type type, const void* data,
                    ptrdiff_t xstride, ptrdiff_t ystride) override;
    bool close() override;
    std::string error() override { return std::exchange(error_, {}); }

private:
    bool Fail(std::string message) {
        if (error_.empty()) error_ = OneLine(std::move(message));
        return false;
    }
    bool MakeHeader(const ImageSpec& spec, size_t index, std::set<std::string>& names,
                    Imf::Header& header);
    void Abandon() {
        parts_.clear();
        file_.reset();
        stream_.reset();
    }

    std::unique_ptr<FdStream> stream_;
    std::unique_ptr<Imf::MultiPartOutputFile> file_;
    std::vector<std::unique_ptr<Imf::OutputPart>> parts_;
    std::vector<ImageSpec> specs_;
    std::vector<int32_t> rows_written_;
    std::vector<uint8_t> band_;
    std::string error_;
    bool failed_ = false;
};

bool ExrOutput::MakeHeader(const ImageSpec& spec, size_t index, std::set<std::string>& names,
                           Imf::Header& header) {
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) {
        return Fail("OpenEXR: cannot write an empty image");
    }
    const Imath::Box2i dw(Imath::V2i(spec.x, spec.y),
                          Imath::V2i(static_cast<int>(int64_t{spec.x} + spec.width - 1),
                                     static_cast<int>(int64_t{spec.y} + spec.height - 1)));
    Imath::Box2i fw = dw;
    if (spec.full_width > 0 && spec.full_height > 0) {
        fw =
            Imath::Box2i(Imath::V2i(spec.full_x, spec.full_y),
                         Imath::V2i(static_cast<int>(int64_t{spec.full_x} + spec.full_width - 1),
                                    static_cast<int>(int64_t{spec.full_y} + spec.full_height - 1)));
    }
    header = Imf::Header(fw, dw);
    header.lineOrder() = Imf::INCREASING_Y;
    std::set<std::string> channels;
    for (int32_t c = 0; c < spec.nchannels; ++c) {
        std::string name = spec.channel_name(c);
        if (name.empty()) name = "channel" + std::to_string(c);
        if (!channels.insert(name).second)
            return Fail("OpenEXR: channel \"" + name + "\" appears twice");
        const Type t = spec.channelformat(c);
        if (t != kHalf && t != kFloat && t != kUint32) {
            return Fail(std::string("OpenEXR: channels of type ") + t.BaseName() +
                        " cannot be written");
        }
        header.channels().insert(name, Imf::Channel(ToPixelType(t)));
    }
    Imf::Compression compression = Imf::ZIP_COMPRESSION;
    int level = -1;
    const std::string compression_text = spec.get_string("compression", "zip");
    if (!ParseCompression(compression_text, compression, level)) {
        return Fail("OpenEXR: unknown compression \"" + compression_text + "\"");
    }
    header.compression() = compression;
    const bool dwa = compression == Imf::DWAA_COMPRESSION || compression == Imf::DWAB_COMPRESSION;
    if (dwa) {
        const float dwa_level =
            level > 0 ? static_cast<float>(level)
                      : static_cast<float>(spec.get_float("openexr:dwaCompressionLevel", 45.0));
        header.dwaCompressionLevel() = dwa_level;
        header.insert("dwaCompressionLevel", Imf::FloatAttribute(dwa_level));
    } else if (level > 0 &&
               (compression == Imf::ZIP_COMPRESSION || compression == Imf::ZIPS_COMPRESSION)) {
        header.zipCompressionLevel() = std::min(level, 9);
    }
    for (const Attribute& a : spec.attributes) {
        if (a.name == "compression" || a.name == "YResolution" || a.name == "ResolutionUnit" ||
            a.name.rfind("oiio:", 0) == 0 || a.name == "openexr:dwaCompressionLevel" ||
            a.name == "openexr:lineOrder") {
            continue;
        }
        const std::string exr = ExrName(a.name);
        if (exr.empty() || LayoutAttributes().count(exr) != 0) continue;
        std::unique_ptr<Imf::Attribute> attr = FromEntry(a, exr);
        if (attr == nullptr) continue;
        const auto standard = StandardTypes().find(exr);
        if (standard != StandardTypes().end() && standard->second != attr->typeName()) continue;
        header.insert(exr, *attr);
    }
    if (spec.find("DateTime") == nullptr) {
        // As OpenImageIO does, a file without a date of its own is stamped with its creation.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char text[32] = {};
        if (localtime_r(&now, &local) != nullptr &&
            std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local) != 0) {
            header.insert("capDate", Imf::StringAttribute(text));
        }
    }
    if (specs_.size() > 1) {
        std::string name = spec.get_string("oiio:subimagename");
        if (name.empty() || names.count(name) != 0) {
            for (size_t n = index;; ++n) {
                name = "part" + std::to_string(n);
                if (names.count(name) == 0) break;
            }
        }
        names.insert(name);
        header.setName(name);
    }
    header.setType(Imf::SCANLINEIMAGE);
    return true;
}

bool ExrOutput::open(const std::string& path, const std::vector<ImageSpec>& parts) {
    Abandon();
    error_.clear();
    failed_ = false;
    if (parts.empty()) return Fail("OpenEXR: no parts to write");
    specs_ = parts;
    rows_written_.assign(parts.size(), 0);
    std::vector<Imf::Header> headers(parts.size());
    std::set<std::string> names;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!MakeHeader(parts[i], i, names, headers[i])) return false;
    }
    EnsureThreads();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail("could not create \"" + path + "\": " + std::strerror(errno));
    stream_ = std::make_unique<FdStream>(path.c_str(), fd);
    try {
        file_ = std::make_unique<Imf::MultiPartOutputFile>(*stream_, headers.data(),
                                                           static_cast<int>(headers.size()), false,
                                                           Imf::globalThreadCount());
        for (size_t i = 0; i < parts.size(); ++i) {
            parts_.push_back(std::make_unique<Imf::OutputPart>(*file_, static_cast<int>(i)));
        }
    } catch (const std::exception& e) {
        Abandon();
        return Fail(std::string("OpenEXR: ") + e.what());
    }
    return true;
}

bool ExrOutput::write_rows(int32_t part, int32_t row_begin, int32_t row_end, Type type,
                           const void* data, ptrdiff_t xstride, ptrdiff_t ystride) {
    if (file_ == nullptr || failed_) return Fail("OpenEXR: no file open for writing");
    if (part < 0 || static_cast<size_t>(part) >= specs_.size())
        return Fail("OpenEXR: no such part");
    const ImageSpec& spec = specs_[static_cast<size_t>(part)];
    if (row_begin != rows_written_[static_cast<size_t>(part)] || row_end > spec.height ||
        row_begin >= row_end) {
        return Fail("OpenEXR: rows must be written in order, each once");
    }
    if (type != kUint8 && type != kUint16 && type != kFloat) {
        return Fail(std::string("OpenEXR: cannot write from ") + type.BaseName());
    }
    const size_t rows = static_cast<size_t>(row_end - row_begin);
    const size_t width = static_cast<size_t>(spec.width);
    const bool positive = xstride > 0 && ystride > 0;
    // OpenEXR writes a slice only from samples of the channel's own type: float samples into
    // float channels go from the caller's buffer, all others are converted into a band buffer
    // (wider samples first, so that each is aligned).
    size_t band_pixel = 0;
    std::vector<size_t> offsets(static_cast<size_t>(spec.nchannels), SIZE_MAX);
    for (const size_t size : {size_t{4}, size_t{2}}) {
        for (int32_t c = 0; c < spec.nchannels; ++c) {
            const Type t = spec.channelformat(c);
            const bool direct = positive && type == kFloat && t == kFloat;
            if (!direct && t.BaseSize() == size) {
                offsets[static_cast<size_t>(c)] = band_pixel;
                band_pixel += size;
            }
        }
    }
    band_pixel = (band_pixel + 3) / 4 * 4;
    band_.resize(band_pixel * width * rows);
    const auto* in = static_cast<const uint8_t*>(data);
    const Imath::V2i origin(spec.x, spec.y + row_begin);
    Imf::FrameBuffer fb;
    for (int32_t c = 0; c < spec.nchannels; ++c) {
        const size_t off = offsets[static_cast<size_t>(c)];
        const std::string& name = spec.channelnames[static_cast<size_t>(c)];
        const uint8_t* src =
            in + static_cast<ptrdiff_t>(c) * static_cast<ptrdiff_t>(type.BaseSize());
        if (off == SIZE_MAX) {
            fb.insert(name,
                      Imf::Slice::Make(Imf::FLOAT, src, origin, static_cast<int64_t>(width),
                                       static_cast<int64_t>(rows), static_cast<size_t>(xstride),
                                       static_cast<size_t>(ystride)));
            continue;
        }
        const Type to = spec.channelformat(c);
        ParallelRows(rows, width, [&](size_t r) {
            ConvertSamples(type, src + static_cast<ptrdiff_t>(r) * ystride, xstride, to,
                           band_.data() + off + r * band_pixel * width,
                           static_cast<ptrdiff_t>(band_pixel), width);
        });
        fb.insert(name, Imf::Slice::Make(ToPixelType(to), band_.data() + off, origin,
                                         static_cast<int64_t>(width), static_cast<int64_t>(rows),
                                         band_pixel, band_pixel * width));
    }
    try {
        Imf::OutputPart& out = *parts_[static_cast<size_t>(part)];
        out.setFrameBuffer(fb);
        out.writePixels(static_cast<int>(rows));
    } catch (const std::exception& e) {
        failed_ = true;
        return Fail(stream_ != nullptr && !stream_->failure().empty()
                        ? stream_->failure()
                        : std::string("OpenEXR: ") + e.what());
    }
    rows_written_[static_cast<size_t>(part)] = row_end;
    if (band_.size() > (size_t{64} << 20)) std::vector<uint8_t>().swap(band_);
    return true;
}

bool ExrOutput::close() {
    if (file_ == nullptr) return Fail("OpenEXR: no file open for writing");
    bool ok = !failed_;
    for (size_t i = 0; i < specs_.size(); ++i) {
        if (rows_written_[i] != specs_[i].height)
            ok = Fail("OpenEXR: part " + std::to_string(i) + " is incomplete");
    }
    try {
        parts_.clear();
        file_.reset();  // writes the chunk offset tables
    } catch (const std::exception& e) {
        ok = Fail(std::string("OpenEXR: ") + e.what());
    }
    if (!stream_->Close()) ok = Fail(stream_->failure());
    stream_.reset();
    return ok;
}

}  // namespace

std::unique_ptr<ImageInput> OpenExrInput(const std::string& path, std::string& error) {
    auto input = std::make_unique<ExrInput>();
    if (!input->Open(path)) {
        error = input->error();
        return nullptr;
    }
    return input;
}

std::unique_ptr<ImageOutput> CreateExrOutput() { return std::make_unique<ExrOutput>(); }

}  // namespace lentora::cli::io
