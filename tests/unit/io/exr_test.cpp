// SPDX-License-Identifier: Apache-2.0
// The OpenEXR reader gives what OpenImageIO gives for the same file (samples at every type the
// program reads into, windows, channel names, order and types, alpha, compression, attributes),
// over files OpenImageIO wrote; what the writer writes reads back through OpenImageIO as the same
// file OpenImageIO writes from the same pixels; damaged files fail with one line.
#include <OpenImageIO/deepdata.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "imageio/image_file.h"
#include "tests/unit/io/codec_test_support.h"

namespace lentora::cli::io {
namespace {

namespace fs = std::filesystem;
using namespace codec_test;

fs::path TempPath(const std::string& name) { return TempFile(name); }

/// Samples across and beyond 0..1, a fixed sequence per seed.
std::vector<float> Pixels(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    // The range is 1.5 wide and 0.5 of it lies outside 0..1, so about a third of the samples are
    // negative or above one and must be clamped on the way to integer types.
    std::uniform_real_distribution<float> dist(-0.25f, 1.25f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    // The first four samples are fixed edges: the exact ends of the integer range, a value above
    // half's largest finite 65504, and 1e-6, which is below half's smallest normal value and so
    // lands among its subnormals. The size check keeps the indexing inside v.
    if (count > 4) {
        v[0] = 0.0f;
        v[1] = 1.0f;
        v[2] = 70000.0f;  // beyond half's range
        v[3] = 1e-6f;
    }
    return v;
}

/// One file to read: its parts as OpenImageIO writes them.
struct Fixture {
    const char* name;
    // The order is the part order in the file: parts[0] is what the writer test looks at to tell
    // tiled and dated fixtures.
    std::vector<OIIO::ImageSpec> parts;
};

// OpenImageIO's constructor gives default channel names and takes a fourth channel for alpha. Both
// are overridden here, so that {"R", "G", "B", "id"} ends with alpha_channel -1, while
// {"diffuse.R", "diffuse.G", "diffuse.B", "Z", "A"} ends with 4.
OIIO::ImageSpec Spec(int w, int h, const std::vector<std::string>& channels, OIIO::TypeDesc type,
                     const char* compression) {
    OIIO::ImageSpec s(w, h, static_cast<int>(channels.size()), type);
    s.channelnames = channels;
    s.alpha_channel = -1;
    for (size_t c = 0; c < channels.size(); ++c) {
        if (channels[c] == "A") s.alpha_channel = static_cast<int>(c);
    }
    s.attribute("compression", compression);
    return s;
}

std::vector<Fixture> Fixtures() {
    std::vector<Fixture> f;
    {
        // One attribute of each shape the reader has to carry over: strings, numbers, matrices,
        // vectors, a time code and arrays. It also sets DateTime itself, which makes the writer
        // test compare the date instead of dropping it.
        OIIO::ImageSpec s = Spec(37, 23, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "zip");
        s.attribute("Copyright", "someone");
        s.attribute("ImageDescription", "a test image");
        s.attribute("DateTime", "2024:01:02 03:04:05");
        s.attribute("PixelAspectRatio", 1.5f);
        s.attribute("XResolution", 300.0f);
        s.attribute("custom_float", 2.25f);
        s.attribute("custom_int", 7);
        s.attribute("custom_string", "text");
        const double d = 0.125;
        s.attribute("custom_double", OIIO::TypeDesc::DOUBLE, &d);
        const float m[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        s.attribute("worldtocamera", OIIO::TypeMatrix44, m);
        const float m3[9] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
        s.attribute("custom_m33", OIIO::TypeMatrix33, m3);
        const float v3[3] = {0.5f, 1.5f, 2.5f};
        s.attribute("custom_v3", OIIO::TypeVector, v3);
        const int v2[2] = {3, 4};
        s.attribute("custom_v2i", OIIO::TypeDesc(OIIO::TypeDesc::INT, OIIO::TypeDesc::VEC2), v2);
        const unsigned tc[2] = {0x01020304u, 0u};
        s.attribute("smpte:TimeCode", OIIO::TypeTimeCode, tc);
        const float chroma[8] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f};
        s.attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), chroma);
        // Two strings in one value: the type has two elements, so the loops over
        // get_string_indexed must run to nvalues times numelements, not to nvalues.
        const OIIO::ustring views[2] = {OIIO::ustring("left"), OIIO::ustring("right")};
        s.attribute("multiView", OIIO::TypeDesc(OIIO::TypeDesc::STRING, 2), views);
        f.push_back({"scanline half RGBA zip with attributes", {s}});
    }
    f.push_back({"float RGB piz", {Spec(37, 23, {"R", "G", "B"}, OIIO::TypeDesc::FLOAT, "piz")}});
    {
        OIIO::ImageSpec s = Spec(37, 23, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "zip");
        // 37 x 23 is no multiple of 16 x 8: the tiles form a 3 x 3 grid whose last column has 5
        // pixels of image and whose last row has 7.
        s.tile_width = 16;
        s.tile_height = 8;
        f.push_back({"tiled half", {s}});
    }
    {
        OIIO::ImageSpec a = Spec(37, 23, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "zip");
        a.attribute("oiio:subimagename", "beauty");
        // The second part differs from the first in size, channels, sample type and compression,
        // so state kept from part 0 after a seek would show. Its data window covers columns 3 to
        // 21 and rows 2 to 12 of the 37 x 23 display window.
        OIIO::ImageSpec b = Spec(19, 11, {"Z"}, OIIO::TypeDesc::FLOAT, "rle");
        b.x = 3;
        b.y = 2;
        b.full_width = 37;
        b.full_height = 23;
        b.attribute("oiio:subimagename", "depth");
        f.push_back({"two named parts", {a, b}});
    }
    // OpenEXR keeps the channels of a header sorted by name, capitals first, so the file holds A,
    // Z, diffuse.B, diffuse.G, diffuse.R. A reader has to put them into OpenImageIO's order again,
    // in the names and in the samples alike.
    f.push_back({"layers",
                 {Spec(37, 23, {"diffuse.R", "diffuse.G", "diffuse.B", "Z", "A"},
                       OIIO::TypeDesc::HALF, "zips")}});
    f.push_back({"luminance only", {Spec(37, 23, {"Y"}, OIIO::TypeDesc::HALF, "none")}});
    f.push_back({"RGB and AOVs",
                 {Spec(37, 23, {"R", "G", "B", "A", "N.x", "N.y", "N.z", "spec.R", "mask"},
                       OIIO::TypeDesc::HALF, "pxr24")}});
    {
        OIIO::ImageSpec s = Spec(37, 23, {"R", "G", "B", "id"}, OIIO::TypeDesc::HALF, "zip");
        // One entry per channel, overriding the HALF given to Spec. The samples of one stored
        // pixel then have different sizes, so offsets cannot be computed from a single sample
        // size.
        s.channelformats = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::FLOAT,
                            OIIO::TypeDesc::UINT};
        f.push_back({"uint and mixed channels", {s}});
    }
    {
        OIIO::ImageSpec s = Spec(37, 23, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "zip");
        // The data window spans columns -5 to 31 and rows -7 to 15, the display window columns -10
        // to 49 and rows -12 to 37. Rows passed to our reader and writer still count from 0 at the
        // top of the data window.
        s.x = -5;
        s.y = -7;
        s.full_x = -10;
        s.full_y = -12;
        s.full_width = 60;
        s.full_height = 50;
        f.push_back({"negative data window inside a bigger display window", {s}});
    }
    f.push_back({"dwaa:45", {Spec(37, 23, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "dwaa:45")}});
    {
        OIIO::ImageSpec s = Spec(37, 23, {"R", "G", "B", "A"}, OIIO::TypeDesc::FLOAT, "zip");
        // The chunks lie in the file from the last row to the first, so a reader that takes file
        // order for row order gives the image upside down.
        s.attribute("openexr:lineOrder", "decreasingY");
        f.push_back({"rows stored bottom up", {s}});
    }
    f.push_back({"b44a", {Spec(37, 23, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "b44a")}});
    // Rows of 4096 pixels, 32768 bytes each as half RGBA. Zip packs 16 rows to a chunk, so the 40
    // rows make chunks of 16, 16 and 8.
    f.push_back({"wide rows", {Spec(4096, 40, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "zip")}});
    return f;
}

// The samples depend on nothing but the size and the part number, so two files written in separate
// calls hold the same pixels without passing them around. The seed differs by part, which makes
// swapped parts show up as a difference.
std::vector<float> PartPixels(const OIIO::ImageSpec& s, size_t part) {
    return Pixels(static_cast<size_t>(s.width) * s.height * s.nchannels,
                  static_cast<uint32_t>(17 + part));
}

void WriteWithOiio(const fs::path& path, const std::vector<OIIO::ImageSpec>& parts) {
    std::vector<std::vector<float>> pixels;
    std::vector<const void*> data;
    for (size_t p = 0; p < parts.size(); ++p) pixels.push_back(PartPixels(parts[p], p));
    for (const std::vector<float>& px : pixels) data.push_back(px.data());
    codec_test::WriteWithOiio(path, parts, OIIO::TypeDesc::FLOAT, data);
}

void ExpectSameLayout(const ImageSpec& ours, const OIIO::ImageSpec& theirs) {
    EXPECT_EQ(ours.x, theirs.x);
    EXPECT_EQ(ours.y, theirs.y);
    EXPECT_EQ(ours.width, theirs.width);
    EXPECT_EQ(ours.height, theirs.height);
    EXPECT_EQ(ours.full_x, theirs.full_x);
    EXPECT_EQ(ours.full_y, theirs.full_y);
    EXPECT_EQ(ours.full_width, theirs.full_width);
    EXPECT_EQ(ours.full_height, theirs.full_height);
    EXPECT_EQ(ours.tile_width, theirs.tile_width);
    EXPECT_EQ(ours.tile_height, theirs.tile_height);
    EXPECT_EQ(ours.nchannels, theirs.nchannels);
    EXPECT_EQ(ours.channelnames, theirs.channelnames);
    EXPECT_EQ(Oiio(ours.format), theirs.format);
    // Stops here on a mismatch, since the loop below indexes both lists by the length of ours.
    // Both are empty when all the channels share format.
    ASSERT_EQ(ours.channelformats.size(), theirs.channelformats.size());
    for (size_t c = 0; c < ours.channelformats.size(); ++c) {
        EXPECT_EQ(Oiio(ours.channelformats[c]), theirs.channelformats[c]) << "channel " << c;
    }
    EXPECT_EQ(ours.alpha_channel, theirs.alpha_channel);
    EXPECT_EQ(ours.deep, theirs.deep);
}

/// Reads the current part both ways at type, channels [chbegin, chend) into pixels of
/// pixel_channels samples (as the program does), and compares every byte.
void ExpectSameSamples(ImageInput& ours, OIIO::ImageInput& theirs, int subimage, int chbegin,
                       int chend, int pixel_channels, Type type) {
    const ImageSpec& s = ours.spec();
    const ptrdiff_t xstride = static_cast<ptrdiff_t>(pixel_channels * type.BaseSize());
    const ptrdiff_t ystride = xstride * s.width;
    const size_t bytes = static_cast<size_t>(ystride) * s.height;
    // Both buffers start with the same filler. When pixel_channels is more than the channels read,
    // the bytes between must still be filler in both: three uint16 channels in pixels of four
    // write 6 of every 8 bytes, and a reader touching the other 2 is caught.
    std::vector<uint8_t> a(bytes, 0xab), b(bytes, 0xab);
    // Our reader works on the part last chosen with seek_subimage, while OpenImageIO takes the
    // part as an argument. The caller must have moved ours to subimage before.
    ASSERT_TRUE(ours.read_image(chbegin, chend, type, a.data(), xstride, ystride)) << ours.error();
    ASSERT_TRUE(
        theirs.read_image(subimage, 0, chbegin, chend, Oiio(type), b.data(), xstride, ystride))
        << theirs.geterror();
    // first stays at bytes when nothing differs, which is what the check below expects. Otherwise
    // dividing by xstride gives the pixel index counted row by row.
    size_t first = bytes;
    for (size_t i = 0; i < bytes && first == bytes; ++i) {
        if (a[i] != b[i]) first = i;
    }
    EXPECT_EQ(first, bytes) << "type " << type.BaseName() << ", channels " << chbegin << "-"
                            << chend << ": first difference at pixel "
                            << first / static_cast<size_t>(xstride);
}

void ExpectReadsAsOiio(const fs::path& path) {
    std::string error;
    std::unique_ptr<ImageInput> ours = OpenExrInput(path.string(), error);
    ASSERT_TRUE(ours) << error;
    auto theirs = OIIO::ImageInput::open(path.string());
    ASSERT_TRUE(theirs);
    EXPECT_STREQ(ours->format_name(), "openexr");
    int n = 0;
    while (theirs->seek_subimage(n, 0)) ++n;
    ASSERT_EQ(ours->subimages(), n);
    for (int p = 0; p < n; ++p) {
        SCOPED_TRACE("part " + std::to_string(p));
        ASSERT_TRUE(ours->seek_subimage(p));
        ASSERT_TRUE(theirs->seek_subimage(p, 0));
        const OIIO::ImageSpec& ts = theirs->spec();
        ExpectSameLayout(ours->spec(), ts);
        ExpectSameAttributes(ts, ours->spec(), {nullptr, nullptr, true});
        const int nc = ts.nchannels;
        for (const Type t : {kFloat, kHalf, kUint16, kUint8}) {
            ExpectSameSamples(*ours, *theirs, p, 0, nc, nc, t);
        }
        // A run of channels into RGBA-like pixels, as the program reads colour and alpha.
        const int run = std::min(nc, 3);
        const int begin = nc > 3 ? 1 : 0;
        for (const Type t : {kFloat, kUint16, kUint8}) {
            ExpectSameSamples(*ours, *theirs, p, begin, begin + run, 4, t);
        }
    }
}

TEST(ExrReader, GivesOpenImageIOsSpecAndSamples) {
    for (const Fixture& f : Fixtures()) {
        SCOPED_TRACE(f.name);
        const fs::path path = TempPath("read.exr");
        WriteWithOiio(path, f.parts);
        ExpectReadsAsOiio(path);
    }
}

TEST(ExrReader, ReadsTheTopLevelOfATexture) {
    // A MIP-mapped tiled file as OpenImageIO's texture maker writes it.
    const fs::path source = TempPath("texture_source.exr");
    WriteWithOiio(source, {Spec(37, 23, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "zip")});
    const fs::path path = TempPath("texture.exr");
    OIIO::ImageSpec config;
    config.tile_width = 16;
    config.tile_height = 16;
    ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, source.string(),
                                                 path.string(), config));
    ExpectReadsAsOiio(path);
    std::string error;
    auto ours = OpenExrInput(path.string(), error);
    ASSERT_TRUE(ours) << error;
    // The smaller MIP levels belong to the one part and must not be counted as parts of their own.
    // OpenImageIO's count in ExpectReadsAsOiio agrees, as it seeks over parts at level 0.
    EXPECT_EQ(ours->subimages(), 1);
    EXPECT_EQ(ours->spec().get_string("textureformat"), "Plain Texture");
}

TEST(ExrReader, RowBandsAreWholeChunksAndAnyRowRangeReads) {
    OIIO::ImageSpec s = Spec(37, 300, {"R", "G", "B"}, OIIO::TypeDesc::HALF, "piz");
    const fs::path path = TempPath("bands.exr");
    WriteWithOiio(path, {s});
    std::string error;
    auto ours = OpenExrInput(path.string(), error);
    ASSERT_TRUE(ours) << error;
    // Piz packs 32 rows to a chunk. Bands of whole chunks mean that a caller reading band by band
    // does not have the same chunk decoded twice.
    EXPECT_EQ(ours->band_rows() % 32, 0);
    EXPECT_GE(ours->band_rows(), 256);
    // Rows 5..41 cross a chunk boundary; compared with the same rows of a whole read.
    std::vector<float> whole(37 * 300 * 3), part(37 * 37 * 3);
    ASSERT_TRUE(ours->read_image(0, 3, kFloat, whole.data(), 12, 12 * 37));
    // The range is half open: 42 - 5 gives the 37 rows part has room for. The result starts at the
    // first row asked for, so it is compared with whole from float 5 * 37 * 3 = 555 on.
    ASSERT_TRUE(ours->read_rows(5, 42, 0, 3, kFloat, part.data(), 12, 12 * 37));
    EXPECT_EQ(0, std::memcmp(part.data(), whole.data() + 5 * 37 * 3, part.size() * sizeof(float)));
    // The last row is 299, so a range ending at 301 reaches one row past the image and is refused
    // as a whole, although its first row exists.
    EXPECT_FALSE(ours->read_rows(299, 301, 0, 3, kFloat, part.data(), 12, 12 * 37));
    EXPECT_FALSE(ours->error().empty());
    EXPECT_FALSE(ours->seek_subimage(1));
    EXPECT_FALSE(ours->error().empty());
}

TEST(ExrReader, TellsExrFilesByTheirMagicNumber) {
    const uint8_t exr[] = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
    const uint8_t tiff[] = {'I', 'I', 42, 0};
    EXPECT_TRUE(LooksLikeExr(exr, sizeof exr));
    // Three bytes are too few for the four-byte magic number, so the answer is no even though they
    // match its beginning.
    EXPECT_FALSE(LooksLikeExr(exr, 3));
    EXPECT_FALSE(LooksLikeExr(tiff, sizeof tiff));
    const fs::path path = TempPath("not.exr");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens the path.
    std::ofstream(path) << "not an image at all";
    std::string error;
    EXPECT_FALSE(OpenExrInput(path.string(), error));
    EXPECT_NE(error.find("not an OpenEXR file"), std::string::npos) << error;
    EXPECT_FALSE(OpenExrInput(TempPath("missing.exr").string(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(OpenExrInput(fs::temp_directory_path().string(), error));
    EXPECT_NE(error.find("not a file"), std::string::npos) << error;
}

// ---- Writer ----

ImageSpec FromOiio(const OIIO::ImageSpec& s) {
    // Tile size and the deep flag are not carried over, so the result describes flat scanline
    // parts, which is what the writer takes. An attribute's value goes to strings or to data by
    // its type, as in Attributes.
    ImageSpec o;
    o.x = s.x;
    o.y = s.y;
    o.width = s.width;
    o.height = s.height;
    o.full_x = s.full_x;
    o.full_y = s.full_y;
    o.full_width = s.full_width;
    o.full_height = s.full_height;
    o.nchannels = s.nchannels;
    o.format = Ours(s.format);
    for (const auto& t : s.channelformats) o.channelformats.push_back(Ours(t));
    o.channelnames = s.channelnames;
    o.alpha_channel = s.alpha_channel;
    for (const OIIO::ParamValue& p : s.extra_attribs) {
        Attribute a{p.name().string(), Ours(p.type()), p.nvalues(), {}, {}};
        if (p.type().basetype == OIIO::TypeDesc::STRING) {
            for (int i = 0; i < p.nvalues() * static_cast<int>(p.type().numelements()); ++i) {
                a.strings.emplace_back(p.get_string_indexed(i));
            }
        } else {
            const auto* b = static_cast<const uint8_t*>(p.data());
            a.data.assign(b, b + p.type().size() * static_cast<size_t>(p.nvalues()));
        }
        o.attributes.push_back(a);
    }
    return o;
}

/// Pixels of one part converted from float to type, as the program hands them to a writer.
std::vector<uint8_t> AsType(const std::vector<float>& px, Type type) {
    // Tightly packed, with no gap between samples. Both writers are fed from this same conversion,
    // so a difference between their files comes from the writing. From uint8, the samples below 0
    // arrive as 0 and those above 1 as 255.
    std::vector<uint8_t> out(px.size() * type.BaseSize());
    ConvertSamples(kFloat, px.data(), 4, type, out.data(), static_cast<ptrdiff_t>(type.BaseSize()),
                   px.size());
    return out;
}

// Failures come back as false with the writer's error instead of a test failure, because some
// tests expect them. The order is that of the writer itself: open with all the specs, the rows of
// each part from the top, then close.
bool WriteWithOurs(const fs::path& path, const std::vector<OIIO::ImageSpec>& parts, Type type,
                   int band, std::string& error) {
    std::vector<ImageSpec> specs;
    for (const auto& p : parts) specs.push_back(FromOiio(p));
    auto out = CreateExrOutput();
    if (!out->open(path.string(), specs)) {
        error = out->error();
        return false;
    }
    for (size_t p = 0; p < parts.size(); ++p) {
        const std::vector<uint8_t> px = AsType(PartPixels(parts[p], p), type);
        const ptrdiff_t xstride = static_cast<ptrdiff_t>(parts[p].nchannels * type.BaseSize());
        const ptrdiff_t ystride = xstride * parts[p].width;
        for (int y = 0; y < parts[p].height; y += band) {
            // The last band is cut to the image: 23 rows in bands of 16 go out as 0 to 16 and 16
            // to 23. The pointer passed on is that of the band's first row, not of the image.
            const int end = std::min(parts[p].height, y + band);
            if (!out->write_rows(static_cast<int32_t>(p), y, end, type, px.data() + y * ystride,
                                 xstride, ystride)) {
                error = out->error();
                return false;
            }
        }
    }
    // Closing can fail even when all the rows were accepted, so its result counts as part of the
    // write.
    if (!out->close()) {
        error = out->error();
        return false;
    }
    return true;
}

/// Reads both files through OpenImageIO: the same parts, layout, attributes and samples.
void ExpectSameThroughOiio(const fs::path& ours_path, const fs::path& theirs_path, bool dated) {
    auto ours = OIIO::ImageInput::open(ours_path.string());
    ASSERT_TRUE(ours) << OIIO::geterror();
    auto theirs = OIIO::ImageInput::open(theirs_path.string());
    ASSERT_TRUE(theirs);
    for (int p = 0; theirs->seek_subimage(p, 0); ++p) {
        SCOPED_TRACE("part " + std::to_string(p));
        ASSERT_TRUE(ours->seek_subimage(p, 0));
        const OIIO::ImageSpec& a = ours->spec();
        const OIIO::ImageSpec& b = theirs->spec();
        ExpectSameLayout(FromOiio(a), b);
        // Both stamp a file without a date of its own with the time it was written.
        EXPECT_NE(a.find_attribute("DateTime"), nullptr);
        EXPECT_NE(b.find_attribute("DateTime"), nullptr);
        const auto undated = [dated](const std::string& name) {
            return !dated && name == "DateTime";
        };
        ExpectSameAttributes(b, FromOiio(a), {undated, undated, true});
        for (int c = 0; c < b.nchannels; ++c) {
            // Each channel in its own type and as float. A uint channel made from other samples
            // may differ in its last place: OpenImageIO scales into 32 bits in double precision,
            // the one conversion in float.
            const bool uint = b.channelformat(c) == OIIO::TypeDesc::UINT;
            const OIIO::TypeDesc types[] = {OIIO::TypeDesc::FLOAT, b.channelformat(c)};
            for (const OIIO::TypeDesc& t : types) {
                const size_t n = b.image_pixels();
                std::vector<uint8_t> x(n * t.size()), y(n * t.size());
                ASSERT_TRUE(ours->read_image(p, 0, c, c + 1, t, x.data()));
                ASSERT_TRUE(theirs->read_image(p, 0, c, c + 1, t, y.data()));
                if (!uint) {
                    EXPECT_TRUE(x == y) << "channel " << c << " differs, read as " << t.c_str();
                    continue;
                }
                for (size_t i = 0; i < n; ++i) {
                    double u, v;
                    if (t == OIIO::TypeDesc::FLOAT) {
                        float fu, fv;
                        std::memcpy(&fu, &x[i * 4], 4);
                        std::memcpy(&fv, &y[i * 4], 4);
                        u = fu * 4294967295.0;
                        v = fv * 4294967295.0;
                    } else {
                        uint32_t iu, iv;
                        std::memcpy(&iu, &x[i * 4], 4);
                        std::memcpy(&iv, &y[i * 4], 4);
                        u = iu;
                        v = iv;
                    }
                    ASSERT_LE(std::abs(u - v), 1024.0) << "channel " << c << ", pixel " << i;
                }
            }
        }
    }
    EXPECT_FALSE(ours->seek_subimage(theirs->current_subimage() + 1, 0));
}

TEST(ExrWriter, WritesWhatOpenImageIOWritesFromTheSamePixels) {
    for (const Fixture& f : Fixtures()) {
        if (f.parts[0].tile_width != 0) continue;  // the writer writes scanlines
        for (const Type type : {kFloat, kUint16, kUint8}) {
            SCOPED_TRACE(std::string(f.name) + ", from " + type.BaseName());
            const fs::path ours = TempPath("ours.exr");
            const fs::path theirs = TempPath("theirs.exr");
            std::string error;
            ASSERT_TRUE(WriteWithOurs(ours, f.parts, type, 16, error)) << error;
            std::vector<std::vector<uint8_t>> pixels;
            std::vector<const void*> data;
            for (size_t p = 0; p < f.parts.size(); ++p) {
                pixels.push_back(AsType(PartPixels(f.parts[p], p), type));
            }
            for (const std::vector<uint8_t>& px : pixels) data.push_back(px.data());
            codec_test::WriteWithOiio(theirs, f.parts, Oiio(type), data);
            ExpectSameThroughOiio(ours, theirs, f.parts[0].find_attribute("DateTime") != nullptr);
            // And the writer's file reads back through the reader as OpenImageIO reads it.
            ExpectReadsAsOiio(ours);
        }
    }
}

TEST(ExrWriter, NamesUnnamedPartsUniquelyAndRefusesWhatItCannotWrite) {
    OIIO::ImageSpec a = Spec(8, 4, {"R", "G", "B"}, OIIO::TypeDesc::HALF, "zip");
    OIIO::ImageSpec b = a;
    b.attribute("oiio:subimagename", "part1");
    OIIO::ImageSpec c = a;
    c.attribute("oiio:subimagename", "part1");
    const fs::path path = TempPath("names.exr");
    std::string error;
    // Bands of 3 over 4 rows: the writer has to take bands that do not line up with the 16-row
    // chunks of zip.
    ASSERT_TRUE(WriteWithOurs(path, {a, b, c}, kFloat, 3, error)) << error;
    auto in = OIIO::ImageInput::open(path.string());
    ASSERT_TRUE(in);
    std::vector<std::string> names;
    for (int p = 0; in->seek_subimage(p, 0); ++p)
        names.push_back(in->spec().get_string_attribute("oiio:subimagename"));
    // Part names must be unique in a multi-part file. The first part came without a name and the
    // third repeats the second's, so those two must be given names while the second keeps its own.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1], "part1");
    EXPECT_NE(names[0], names[2]);
    EXPECT_NE(names[0], "");
    EXPECT_NE(names[2], "part1");

    auto out = CreateExrOutput();
    // OpenEXR stores half, float and 32-bit uint samples, so a part of 8-bit samples is refused at
    // open rather than silently stored as another type.
    ImageSpec bad(8, 4, 3, kUint8);
    EXPECT_FALSE(out->open(TempPath("bad.exr").string(), {bad}));
    EXPECT_FALSE(out->error().empty());
    ImageSpec ok(8, 4, 3, kHalf);
    ok.set("compression", "nonsense");
    EXPECT_FALSE(out->open(TempPath("bad.exr").string(), {ok}));
    EXPECT_NE(out->error().find("nonsense"), std::string::npos);
    ok.set("compression", "zip");
    // The same object was refused twice above and must still open here: a failed open may not
    // leave it unusable.
    ASSERT_TRUE(out->open(TempPath("short.exr").string(), {ok}));
    std::vector<float> px(8 * 4 * 3, 0.5f);
    EXPECT_FALSE(out->write_rows(0, 1, 2, kFloat, px.data(), 12, 96));  // out of order
    EXPECT_NE(out->error().find("in order"), std::string::npos);
    // The refused call above must not have moved the writer on, so row 0 is still the next one it
    // takes. The strides are 3 floats, or 12 bytes, per pixel and 8 pixels, or 96 bytes, per row.
    ASSERT_TRUE(out->write_rows(0, 0, 2, kFloat, px.data(), 12, 96));
    EXPECT_FALSE(out->close());  // two rows short
    EXPECT_NE(out->error().find("incomplete"), std::string::npos);
    EXPECT_TRUE(out->supports("multiimage") && out->supports("channelformats") &&
                out->supports("displaywindow"));
    EXPECT_FALSE(out->supports("tiles"));
}

TEST(ExrWriter, ReportsAWriteCutShortByAFileSizeLimit) {
    // The limit is the process's own (a child forked from a process with OpenEXR's threads
    // would have none of them): lowered for the write, then restored.
    const fs::path path = TempPath("limited.exr");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the writer can report.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // The pixels alone take 256 * 256 * 16 = 1048576 bytes. The limits stop the write in the
    // header, among the first rows, and 8576 bytes short of the pixel total, where the error may
    // not surface until the file is closed.
    for (const rlim_t limit : {rlim_t{100}, rlim_t{20000}, rlim_t{1040000}}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        rlimit lowered = saved;
        // Just the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one back to its saved value without privileges.
        lowered.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
        std::string error;
        OIIO::ImageSpec s = Spec(256, 256, {"R", "G", "B", "A"}, OIIO::TypeDesc::FLOAT, "none");
        // The result is kept and checked after the limit is restored, because the limit holds for
        // the whole process and would also cut a log file that the test output goes to.
        const bool ok = WriteWithOurs(path, {s}, kFloat, 64, error);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(ok) << "a short write was not reported";
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(CreateExrOutput()->reports_short_writes());
}

// ---- Damaged files ----

/// Opening and reading every part at float fails with one line of error, without a crash.
void ExpectFailsCleanly(const fs::path& path) {
    std::string error;
    auto in = OpenExrInput(path.string(), error);
    // Damage may be found at open or when the pixels are read, and both count as a clean failure.
    // Either way the error must be there and fit on one line.
    if (in == nullptr) {
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        return;
    }
    bool failed = false;
    for (int p = 0; p < in->subimages() && !failed; ++p) {
        ASSERT_TRUE(in->seek_subimage(p));
        const ImageSpec& s = in->spec();
        // This relies on open refusing absurd sizes: a 300001 x 300001 window let through would
        // ask for more than a terabyte here. Up to four channels are read into 16-byte pixels,
        // whatever the part holds.
        std::vector<float> px(static_cast<size_t>(s.width) * s.height * 4);
        if (!in->read_image(0, std::min(s.nchannels, 4), kFloat, px.data(), 16, 16 * s.width)) {
            error = in->error();
            failed = true;
        }
    }
    EXPECT_TRUE(failed) << "a damaged file read as if whole";
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

/// Where the bytes of name's attribute value begin in a header.
size_t AttributeValue(const std::vector<uint8_t>& bytes, const std::string& name,
                      const std::string& type) {
    // A header attribute is its name, a zero byte, its type, a zero byte, a 4-byte size and then
    // the value. The key covers all up to the size, and the 4 added at the end skip it, so the
    // size itself sits at the result minus 4. For dataWindow the value starts 17 + 4 = 21 bytes
    // after the match. 0 means not found.
    std::string key = name;
    key.push_back('\0');
    key += type;
    key.push_back('\0');
    const auto it = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    if (it == bytes.end()) return 0;
    return static_cast<size_t>(it - bytes.begin()) + key.size() + 4;
}

TEST(ExrReader, FailsCleanlyOnDamagedFiles) {
    const fs::path good = TempPath("good.exr");
    WriteWithOiio(good, {Spec(37, 230, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "zip")});
    const std::vector<uint8_t> bytes = ReadBytes(good);
    const fs::path bad = TempPath("bad.exr");

    for (const double keep : {0.9, 0.5, 0.05}) {
        SCOPED_TRACE("truncated to " + std::to_string(keep));
        WriteBytes(bad, std::vector<uint8_t>(
                            bytes.begin(),
                            bytes.begin() +
                                static_cast<ptrdiff_t>(static_cast<double>(bytes.size()) * keep)));
        ExpectFailsCleanly(bad);
    }
    {
        SCOPED_TRACE("huge data window");
        std::vector<uint8_t> b = bytes;
        const size_t at = AttributeValue(b, "dataWindow", "box2i");
        ASSERT_NE(at, 0u);
        // Beyond what OpenEXR itself accepts, and within it but far beyond the file.
        for (const auto& [xmax, ymax] : {std::pair{0x3fffffff, 22}, std::pair{36, 0x3fffffff},
                                         std::pair{0x7ffffff0, 0x7ffffff0}, std::pair{20000000, 22},
                                         std::pair{36, 20000000}, std::pair{300000, 300000}}) {
            std::memcpy(&b[at + 8], &xmax, 4);
            std::memcpy(&b[at + 12], &ymax, 4);
            WriteBytes(bad, b);
            ExpectFailsCleanly(bad);
        }
    }
    {
        // An attribute whose size claims far more than the file: refused from the header walk,
        // before OpenEXR allocates the value at that size (1.9 GB for a 144-byte file found by
        // the image-reading fuzzer) only to find the file ending.
        OIIO::ImageSpec described =
            Spec(37, 230, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, "zip");
        described.attribute("ImageDescription", "a plate");
        const fs::path with_text = TempPath("described.exr");
        WriteWithOiio(with_text, {described});
        std::vector<uint8_t> b = ReadBytes(with_text);
        const size_t at = AttributeValue(b, "comments", "string");
        ASSERT_NE(at, 0u);
        const int32_t size = 0x7ffffff0;
        std::memcpy(&b[at - 4], &size, 4);
        WriteBytes(bad, b);
        std::string error;
        EXPECT_EQ(OpenExrInput(bad.string(), error), nullptr);
        EXPECT_NE(error.find("attribute \"comments\" claims 2147483632 bytes, more than the "),
                  std::string::npos)
            << error;
    }
    {
        // The chunk offset table follows the header: 230 rows of 16 make 15 chunks.
        size_t table = 0;
        for (size_t p = 0; p + 8 <= bytes.size() && table == 0; ++p) {
            uint64_t v;
            std::memcpy(&v, &bytes[p], 8);
            if (v == p + 15 * 8) table = p;
        }
        ASSERT_NE(table, 0u);
        for (const uint64_t garbage :
             {uint64_t{0xffffffffffffull}, uint64_t{3}, uint64_t{bytes.size() - 10}}) {
            SCOPED_TRACE("chunk offset " + std::to_string(garbage));
            std::vector<uint8_t> b = bytes;
            for (int i : {0, 7, 14}) std::memcpy(&b[table + i * 8], &garbage, 8);
            WriteBytes(bad, b);
            ExpectFailsCleanly(bad);
        }
    }
}

TEST(ExrReader, RefusesDeepParts) {
    OIIO::ImageSpec s = Spec(5, 3, {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::FLOAT, "zips");
    s.deep = true;
    s.channelformats.clear();
    const fs::path path = TempPath("deep.exr");
    {
        auto out = OIIO::ImageOutput::create(path.string());
        ASSERT_TRUE(out->open(path.string(), s));
        OIIO::DeepData dd(s);
        // The sample counts come first, since they decide how much room the values have. Each of
        // the 15 pixels gets one sample.
        for (int i = 0; i < 15; ++i) dd.set_samples(i, 1);
        for (int i = 0; i < 15; ++i) {
            for (int c = 0; c < 5; ++c) dd.set_deep_value(i, c, 0, 0.5f);
        }
        ASSERT_TRUE(out->write_deep_image(dd)) << out->geterror();
        ASSERT_TRUE(out->close());
    }
    std::string error;
    auto in = OpenExrInput(path.string(), error);
    // A deep part does not stop the file from opening: the spec reports it through deep, and the
    // refusal comes when flat samples are asked for.
    ASSERT_TRUE(in) << error;
    EXPECT_TRUE(in->spec().deep);
    std::vector<float> px(5 * 3 * 4);
    EXPECT_FALSE(in->read_image(0, 4, kFloat, px.data(), 16, 80));
    EXPECT_NE(in->error().find("deep"), std::string::npos);
}

}  // namespace
}  // namespace lentora::cli::io
