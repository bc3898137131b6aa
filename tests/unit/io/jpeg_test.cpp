// SPDX-License-Identifier: Apache-2.0
// The JPEG reader gives the samples and metadata OpenImageIO gives for the same files (written by
// OpenImageIO, or by libjpeg for what OpenImageIO does not write: progressive scans, CMYK, Exif
// and density of our choosing); what the writer writes is what OpenImageIO's writer writes for
// the same image and reads back through OpenImageIO with its metadata; damaged files fail with
// one line of error.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imageio/image_file.h"
#include "tests/unit/io/codec_test_support.h"

namespace lentora::cli::io {
namespace {

namespace fs = std::filesystem;

using namespace codec_test;

/// An image with smooth gradients and some detail, as photographs have: JPEG's errors on it are
/// small, and its coefficients are not all zero.
std::vector<uint8_t> Picture(int w, int h, int channels, uint32_t seed) {
    // The standard fixes the sequence of mt19937, so one seed gives the same picture on each run
    // and platform, and two calls with equal arguments can stand for the same input.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(static_cast<size_t>(w) * static_cast<size_t>(h) *
                           static_cast<size_t>(channels));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                // A slope that differs per channel plus noise of 0 to 8. For x = 10, y = 4, c = 1
                // it is (10 * 4 + 4 * 4) / 2 = 28, so the sample lies between 28 and 36. With up
                // to four channels both factors stay positive, so clamping at 255 is enough; far
                // from the origin of a large picture the samples saturate there.
                const int s = (x * (3 + c) + y * (5 - c)) / 2 + static_cast<int>(rng() % 9);
                // Samples are interleaved and rows are packed without padding: the index is (y * w
                // + x) * channels + c. Callers derive their strides from this layout.
                v[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) *
                      static_cast<size_t>(channels) +
                  static_cast<size_t>(c)] = static_cast<uint8_t>(std::min(255, s));
            }
        }
    }
    return v;
}

/// An Exif block (the APP1 payload) whose first directory holds an orientation.
std::vector<uint8_t> ExifWithOrientation(uint16_t orientation) {
    // Only the low byte of the orientation is stored, so the argument has to fit in 8 bits. The
    // tests compare the whole block byte for byte with what a reader returns.
    std::vector<uint8_t> e = {
        'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42,
        0,    8,    0,   0,   0,  // header
        1,    0,                  // one entry
        0x12, 0x01, 3,   0,   1, 0, 0,   0,   static_cast<uint8_t>(orientation),
        0,    0,    0,   0,   0, 0, 0};  // no next directory
    return e;
}

/// A profile's bytes wrapped as an ICC profile of RGB display kind (OpenImageIO decodes its
/// header).
std::vector<uint8_t> IccProfile() {
    std::vector<uint8_t> p(600, 0);
    // The multiplication wraps modulo 256, for example 132 * 13 = 1716 becomes 180. Neighbouring
    // bytes differ, so a shifted or shortened copy of the profile does not compare equal.
    for (size_t i = 132; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 13);
    // The size is stored high byte first, 2 * 256 + 88 = 600, and has to be changed together with
    // the length of the vector above.
    p[2] = 0x02;
    p[3] = 0x58;  // 600 bytes
    p[8] = 0x02;
    p[9] = 0x10;
    std::memcpy(&p[12], "mntrRGB XYZ ", 12);
    std::memcpy(&p[36], "acsp", 4);
    return p;
}

/// What a fixture written with libjpeg is made of.
struct LibjpegFile {
    // The defaults describe a plain baseline RGB file; a fixture changes just the fields it is
    // about. This count must agree with the colour space below, since it also sets the number of
    // samples per pixel in the generated picture.
    int components = 3;
    J_COLOR_SPACE colour = JCS_RGB;
    bool progressive = false;
    // Counted in rows of coded blocks (MCU rows), not rows of pixels; 0 writes no restart markers.
    int restart_rows = 0;
    // As in the JFIF header: unit 0 means the two densities give just a pixel aspect ratio, 1
    // means dots per inch, 2 dots per centimetre.
    int density_unit = 0, x_density = 1, y_density = 1;
    std::vector<uint8_t> exif;
    std::vector<uint8_t> icc;
    std::string comment;
    // Factors of the first component relative to the others: 2 x 2 over chroma at 1 x 1 is 4:2:0,
    // and 2 x 1 is 4:2:2. They are not applied to files of fewer than three components.
    int h_sampling = 2, v_sampling = 2;
    J_COLOR_SPACE stored = JCS_UNKNOWN;  // the library's choice for the input
};

// Drives libjpeg directly through its fixed order of calls: create, destination, defaults,
// overrides, start, markers, rows, finish. The standard error manager ends the process on a fatal
// library error, so a fixture the library refuses stops the test program instead of failing one
// test.
void WriteWithLibjpeg(const fs::path& path, int w, int h, const LibjpegFile& f) {
    const std::vector<uint8_t> pixels = Picture(w, h, f.components, 17);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager is installed before the compressor is created, because creating it can
    // already report an error through this pointer. It must live as long as the compressor does.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = f.components;
    cinfo.in_color_space = f.colour;
    // Reads the input colour space set just above to choose the stored one, and resets the other
    // parameters. The settings that follow would be lost if they came before it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    // Also resets the sampling factors and tables of the components, so it has to come before the
    // sampling is changed below. The YCCK fixture takes this path; the others keep the library's
    // choice.
    if (f.stored != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, f.stored);
    // Only the first component is changed; the others keep the factors the library chose. Grey
    // files have nothing to subsample against and are left alone.
    if (f.components >= 3) {
        cinfo.comp_info[0].h_samp_factor = f.h_sampling;
        cinfo.comp_info[0].v_samp_factor = f.v_sampling;
    }
    // Builds the list of scans from the number of components and the stored colour space, so both
    // must be final by now.
    if (f.progressive) jpeg_simple_progression(&cinfo);
    cinfo.restart_in_rows = f.restart_rows;
    cinfo.density_unit = static_cast<UINT8>(f.density_unit);
    cinfo.X_density = static_cast<UINT16>(f.x_density);
    cinfo.Y_density = static_cast<UINT16>(f.y_density);
    // Writes the start of the file, including the JFIF header where the colour space has one.
    // Extra markers are accepted only between this call and the first row of pixels.
    jpeg_start_compress(&cinfo, TRUE);
    if (!f.comment.empty()) {
        // The length comes from the string's size and not from a search for its end, so a NUL
        // inside the comment reaches the file.
        jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(f.comment.data()),
                          static_cast<unsigned>(f.comment.size()));
    }
    if (!f.exif.empty())
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, f.exif.data(),
                          static_cast<unsigned>(f.exif.size()));
    if (!f.icc.empty())
        jpeg_write_icc_profile(&cinfo, f.icc.data(), static_cast<unsigned>(f.icc.size()));
    // The library advances next_scanline itself as it accepts rows, so the loop needs no counter
    // of its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        // The library's row type is not const although compression only reads the samples, hence
        // the cast.
        JSAMPROW row =
            const_cast<JSAMPROW>(pixels.data() + static_cast<size_t>(cinfo.next_scanline) *
                                                     static_cast<size_t>(w * f.components));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Writes what is still buffered to the stdio stream, so the stream must stay open until this
    // has returned.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
}

void WriteWithOiio(const fs::path& path, const OIIO::ImageSpec& spec, const void* data) {
    codec_test::WriteWithOiio(path, spec, OIIO::TypeUInt8, data);
}

/// Every attribute OpenImageIO shows is ours with the same value, and we have no other but the
/// Exif block (which OpenImageIO decodes into its fields).
void ExpectSameAttributes(const OIIO::ImageSpec& theirs, const ImageSpec& ours) {
    const bool exif = ours.find("jpeg:ExifBlock") != nullptr;
    const auto theirs_only = [exif](const std::string& name) {
        // Exif, IPTC and the fields of an ICC profile (carried whole) are not decoded; the
        // text, time and resolution OpenImageIO takes from the Exif block are in it.
        return name.rfind("Exif:", 0) == 0 || name.rfind("IPTC:", 0) == 0 ||
               name.rfind("ICCProfile:", 0) == 0 || name.rfind("GPS:", 0) == 0 ||
               (exif &&
                (name == "Artist" || name == "Copyright" || name == "Software" ||
                 name == "DateTime" || name == "ImageDescription" || name == "XResolution" ||
                 name == "YResolution" || name == "ResolutionUnit"));
    };
    codec_test::ExpectSameAttributes(theirs, ours, {theirs_only, [](const std::string& name) {
                                                        return name == "jpeg:ExifBlock";
                                                    }});
}

/// Reads the file with ours and OpenImageIO's reader and expects the same image: sizes,
/// channels, metadata, and every sample as uint8 and float, also into 4-sample pixels (as the
/// program reads), and rows asked for out of order.
void ExpectReadsAsOiio(const fs::path& path) {
    SCOPED_TRACE(path.filename().string());
    auto theirs = OIIO::ImageInput::open(path.string());
    ASSERT_TRUE(theirs) << OIIO::geterror();
    std::string error;
    auto ours = OpenJpegInput(path.string(), error);
    ASSERT_TRUE(ours) << error;
    const OIIO::ImageSpec& ts = theirs->spec();
    const ImageSpec& os = ours->spec();
    // These are ASSERTs because the buffers below are sized from OpenImageIO's spec: a reader that
    // believed in a larger image would write outside them.
    ASSERT_EQ(os.width, ts.width);
    ASSERT_EQ(os.height, ts.height);
    ASSERT_EQ(os.nchannels, ts.nchannels);
    EXPECT_EQ(os.full_width, ts.full_width);
    EXPECT_EQ(os.full_height, ts.full_height);
    EXPECT_EQ(os.alpha_channel, ts.alpha_channel);
    EXPECT_EQ(Oiio(os.format), ts.format);
    for (int c = 0; c < ts.nchannels; ++c) EXPECT_EQ(os.channel_name(c), ts.channel_name(c));
    EXPECT_STREQ(ours->format_name(), theirs->format_name());
    ExpectSameAttributes(ts, os);

    const size_t n = static_cast<size_t>(ts.width) * static_cast<size_t>(ts.height);
    const int nch = ts.nchannels;
    // The same reader object serves both passes, so the second has to go back to the first row
    // after the whole image has been decoded.
    for (const Type type : {kUint8, kFloat}) {
        SCOPED_TRACE(type.BaseName());
        const size_t bytes = type.BaseSize();
        std::vector<uint8_t> mine(n * static_cast<size_t>(nch) * bytes);
        std::vector<uint8_t> oiio(mine.size());
        // Packed pixels: 3 channels of float make 12 bytes per pixel, and at a width of 37 a row
        // takes 444 bytes.
        const auto px = static_cast<ptrdiff_t>(static_cast<size_t>(nch) * bytes);
        ASSERT_TRUE(ours->read_image(0, nch, type, mine.data(), px, px * ts.width))
            << ours->error();
        ASSERT_TRUE(theirs->read_image(0, 0, 0, nch, Oiio(type), oiio.data()));
        EXPECT_TRUE(mine == oiio);
    }
    // Four 16-bit samples per pixel, thus steps of 8 bytes. Both buffers start filled with 7, so
    // for an image of fewer than four channels the comparison also covers the samples that a read
    // should leave untouched.
    std::vector<uint16_t> mine(n * 4, 7);
    std::vector<uint16_t> oiio(n * 4, 7);
    ASSERT_TRUE(ours->read_image(0, nch, kUint16, mine.data(), 8, 8 * ts.width)) << ours->error();
    ASSERT_TRUE(theirs->read_image(0, 0, 0, nch, OIIO::TypeUInt16, oiio.data(), 8, 8 * ts.width));
    EXPECT_TRUE(mine == oiio);
    const int32_t h = ts.height;
    const size_t row = static_cast<size_t>(ts.width) * static_cast<size_t>(nch);
    // Decoded samples lie between 0 and 1, so a row that was never written keeps its -1 and shows
    // up as a difference.
    std::vector<float> band(row * static_cast<size_t>(h), -1.0f);
    // The lower part is read first, then the upper. With 23 rows, h / 2 is 11: rows 11 to 22 come
    // first, then rows 0 to 10, which makes the reader go backwards. The end row is exclusive, and
    // the pointer addresses the first row asked for, not row 0.
    ASSERT_TRUE(ours->read_rows(h / 2, h, 0, nch, kFloat,
                                band.data() + row * static_cast<size_t>(h / 2), 4 * nch,
                                static_cast<ptrdiff_t>(row * 4)));
    ASSERT_TRUE(ours->read_rows(0, h / 2, 0, nch, kFloat, band.data(), 4 * nch,
                                static_cast<ptrdiff_t>(row * 4)));
    std::vector<float> whole(band.size());
    ASSERT_TRUE(theirs->read_image(0, 0, 0, nch, OIIO::TypeFloat, whole.data()));
    EXPECT_TRUE(band == whole);
}

// Neither size is a multiple of 8 or 16, so the last blocks in both directions are only partly
// covered by the image: 37 = 2 * 16 + 5 and 23 = 16 + 7.
constexpr int kW = 37;
constexpr int kH = 23;

TEST(JpegReader, GivesOpenImageIOsSamplesAndMetadataForEveryKindOfFile) {
    struct Fixture {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    auto oiio = [](int channels, std::function<void(OIIO::ImageSpec&)> meta) {
        return [=](const fs::path& path) {
            OIIO::ImageSpec spec(kW, kH, channels, OIIO::TypeUInt8);
            if (meta) meta(spec);
            WriteWithOiio(path, spec, Picture(kW, kH, channels, 3).data());
        };
    };
    auto libjpeg = [](LibjpegFile f) {
        return [=](const fs::path& path) { WriteWithLibjpeg(path, kW, kH, f); };
    };
    LibjpegFile grey;
    grey.components = 1;
    grey.colour = JCS_GRAYSCALE;
    LibjpegFile progressive;
    progressive.progressive = true;
    progressive.restart_rows = 1;
    LibjpegFile tagged;
    tagged.exif = ExifWithOrientation(6);
    tagged.icc = IccProfile();
    tagged.comment = "a comment";
    tagged.density_unit = 2;
    tagged.x_density = 40;
    tagged.y_density = 20;
    LibjpegFile aspect;
    aspect.x_density = 1;
    aspect.y_density = 2;
    aspect.h_sampling = 2;
    aspect.v_sampling = 1;
    LibjpegFile per_cm;
    per_cm.density_unit = 2;
    per_cm.x_density = 40;
    per_cm.y_density = 20;
    LibjpegFile per_inch;
    per_inch.density_unit = 1;
    per_inch.x_density = 72;
    per_inch.y_density = 72;
    per_inch.comment = std::string("nul-terminated\0", 15);
    LibjpegFile cmyk;
    cmyk.components = 4;
    cmyk.colour = JCS_CMYK;
    LibjpegFile ycck = cmyk;
    ycck.stored = JCS_YCCK;
    const std::vector<Fixture> fixtures = {
        {"grey.jpg", oiio(1, nullptr)},
        {"rgb420.jpg", oiio(3,
                            [](OIIO::ImageSpec& s) {
                                s.attribute("ImageDescription", "described");
                                s.attribute("XResolution", 300.0f);
                                s.attribute("YResolution", 300.0f);
                                s.attribute("ResolutionUnit", "in");
                            })},
        {"rgb444.jpg",
         oiio(3, [](OIIO::ImageSpec& s) { s.attribute("jpeg:subsampling", "4:4:4"); })},
        {"rgb422_aspect.jpg", libjpeg(aspect)},
        {"grey_libjpeg.jpg", libjpeg(grey)},
        {"progressive_restarts.jpg", libjpeg(progressive)},
        {"icc_exif_comment_cm.jpg", libjpeg(tagged)},
        {"density_cm.jpg", libjpeg(per_cm)},
        {"density_inch_comment.jpg", libjpeg(per_inch)},
        {"cmyk.jpg", libjpeg(cmyk)},
        {"ycck.jpg", libjpeg(ycck)},
        // Taller than the reader's bands of rows, and than the program's.
        {"rgb_tall.jpg",
         [](const fs::path& path) { WriteWithLibjpeg(path, 301, 555, LibjpegFile{}); }},
        {"progressive_tall.jpg",
         [progressive](const fs::path& path) { WriteWithLibjpeg(path, 301, 555, progressive); }},
    };
    for (const Fixture& f : fixtures) {
        const fs::path path = TempFolder() / f.name;
        f.make(path);
        ExpectReadsAsOiio(path);
    }
    // The Exif block is the APP1 payload as stored, and its orientation is read.
    std::string error;
    auto in = OpenJpegInput((TempFolder() / "icc_exif_comment_cm.jpg").string(), error);
    ASSERT_TRUE(in) << error;
    EXPECT_EQ(in->spec().get_bytes("jpeg:ExifBlock"), ExifWithOrientation(6));
    EXPECT_EQ(in->spec().get_int("Orientation"), 6);
    EXPECT_EQ(in->spec().get_bytes("ICCProfile"), IccProfile());
}

TEST(JpegReader, TellsJpegByItsFirstBytes) {
    const uint8_t jpeg[] = {0xff, 0xd8, 0xff, 0xe0};
    const uint8_t garbage_after_start[] = {0xff, 0xd8, 0x67, 0x00};
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(LooksLikeJpeg(jpeg, 4));
    EXPECT_TRUE(LooksLikeJpeg(jpeg, 2));
    EXPECT_FALSE(LooksLikeJpeg(jpeg, 1));
    // The start-of-image marker alone makes a JPEG, as for OpenImageIO: such a file is this
    // reader's, whatever follows.
    EXPECT_TRUE(LooksLikeJpeg(garbage_after_start, 4));
    EXPECT_FALSE(LooksLikeJpeg(png, 8));
    std::string error;
    WriteBytes(TempFolder() / "not.jpg", {png, png + 8});
    EXPECT_EQ(OpenJpegInput((TempFolder() / "not.jpg").string(), error), nullptr);
    EXPECT_NE(error.find("not a JPEG"), std::string::npos) << error;
}

/// Opens and reads the whole file; the error when either fails, else empty.
std::string ReadFails(const fs::path& path) {
    // An empty result means the file was read. A failure without a message is therefore given a
    // text of its own, or callers would mistake it for success.
    std::string error;
    auto in = OpenJpegInput(path.string(), error);
    if (!in) return error.empty() ? "no error text" : error;
    const ImageSpec& s = in->spec();
    // Room for four floats per pixel, matching the step of 16 bytes used in the read, whatever the
    // file's channel count up to four.
    std::vector<float> pixels(static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 4);
    if (in->read_image(0, s.nchannels, kFloat, pixels.data(), 16, 16 * s.width)) return {};
    error = in->error();
    return error.empty() ? "no error text" : error;
}

size_t FindMarker(const std::vector<uint8_t>& file, uint8_t marker) {
    // Compares pairs of bytes from the front and returns the offset of the first match, at its
    // 0xff byte. Starting at 2 passes over the start-of-image marker, so a hit is never below 2
    // and 0 can mean that nothing was found.
    for (size_t i = 2; i + 1 < file.size(); ++i) {
        if (file[i] == 0xff && file[i + 1] == marker) return i;
    }
    return 0;
}

/// After a failed read, and after a start again that failed (the file gone), every read fails
/// with an error: none reads from a half-open file or reports rows it did not decode.
TEST(JpegReader, FailsAgainAfterAFailedReadAndAfterTheFileIsGone) {
    const fs::path full = TempFolder() / "whole_for_cut.jpg";
    {
        OIIO::ImageSpec spec(301, 97, 3, OIIO::TypeUInt8);
        auto out = OIIO::ImageOutput::create(full.string());
        ASSERT_TRUE(out && out->open(full.string(), spec));
        std::mt19937 rng(2);
        std::vector<uint8_t> px(301 * 97 * 3);
        for (uint8_t& v : px) v = static_cast<uint8_t>(rng());
        ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, px.data()) && out->close());
    }
    const std::vector<uint8_t> bytes = ReadBytes(full);
    const fs::path cut = TempFolder() / "cut.jpg";
    WriteBytes(cut, {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() * 2 / 3)});
    std::string error;
    auto in = OpenJpegInput(cut.string(), error);
    ASSERT_TRUE(in) << error;
    std::vector<uint8_t> pixels(301 * 97 * 3);
    for (int attempt = 0; attempt < 2; ++attempt) {  // failed, and failed again from the start
        EXPECT_FALSE(in->read_image(0, 3, kUint8, pixels.data(), 3, 3 * 301));
        EXPECT_FALSE(in->error().empty());
    }
    // Rows before those read start the file again; when it has gone, that fails, and so does
    // every read after it.
    auto whole = OpenJpegInput(full.string(), error);
    ASSERT_TRUE(whole) << error;
    ASSERT_TRUE(whole->read_rows(20, 30, 0, 3, kUint8, pixels.data(), 3, 3 * 301));
    fs::remove(full);
    EXPECT_FALSE(whole->read_rows(0, 10, 0, 3, kUint8, pixels.data(), 3, 3 * 301));
    EXPECT_FALSE(whole->error().empty());
    EXPECT_FALSE(whole->read_rows(40, 50, 0, 3, kUint8, pixels.data(), 3, 3 * 301));
    EXPECT_FALSE(whole->error().empty());
}

TEST(JpegReader, FailsCleanlyOnDamagedFilesWhereOpenImageIOFailsToo) {
    const int w = 301, h = 203;
    for (const bool progressive : {false, true}) {
        const fs::path good = TempFolder() / "good.jpg";
        LibjpegFile f;
        f.progressive = progressive;
        WriteWithLibjpeg(good, w, h, f);
        const std::vector<uint8_t> bytes = ReadBytes(good);
        const size_t sos = FindMarker(bytes, 0xda);
        const size_t sof = FindMarker(bytes, progressive ? 0xc2 : 0xc0);
        ASSERT_GT(sos, 0u);
        ASSERT_GT(sof, 0u);

        struct Case {
            const char* name;
            std::vector<uint8_t> bytes;
            // OpenImageIO's reader fails too; where it does not, it has filled in with grey
            // what the library could not decode, which the program must not take as an image.
            bool oiio_fails_too;
        };
        std::vector<Case> cases;
        cases.push_back({"truncated_in_scan.jpg",
                         {bytes.begin(),
                          bytes.begin() + static_cast<ptrdiff_t>(sos + (bytes.size() - sos) / 2)},
                         false});
        cases.push_back({"truncated_in_header.jpg",
                         {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(sof + 6)},
                         true});
        std::vector<uint8_t> huffman = bytes;
        std::mt19937 rng(5);
        for (size_t i = sos + 20; i < sos + 400; ++i)
            huffman[i] = static_cast<uint8_t>(rng() % 0xff);  // no markers
        cases.push_back({"corrupt_huffman.jpg", huffman, false});
        std::vector<uint8_t> huge = bytes;
        huge[sof + 5] = 0xfd;  // 65000 x 65000 pixels in a few KB
        huge[sof + 6] = 0xe8;
        huge[sof + 7] = 0xfd;
        huge[sof + 8] = 0xe8;
        cases.push_back({"huge.jpg", huge, false});
        std::vector<uint8_t> zero = bytes;
        zero[sof + 5] = 0;  // no rows
        zero[sof + 6] = 0;
        cases.push_back({"no_rows.jpg", zero, true});

        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (progressive ? " progressive" : ""));
            const fs::path path = TempFolder() / c.name;
            WriteBytes(path, c.bytes);
            const std::string error = ReadFails(path);
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            if (c.oiio_fails_too) {
                auto theirs = OIIO::ImageInput::open(path.string());
                bool ok = theirs != nullptr;
                if (ok) {
                    std::vector<float> px(static_cast<size_t>(theirs->spec().image_pixels()) * 4);
                    ok = theirs->read_image(0, 0, 0, theirs->spec().nchannels, OIIO::TypeFloat,
                                            px.data());
                    (void)theirs->geterror();
                }
                OIIO::geterror();
                EXPECT_FALSE(ok) << "OpenImageIO reads it";
            }
        }
    }
}

/// The bytes of a JPEG from its first quantization table to its end: tables, frame, scans.
std::vector<uint8_t> CodedImage(const std::vector<uint8_t>& file) {
    // What comes before the tables is left out, so two files can agree here while their metadata
    // segments differ. If there is no table, the offset is 0 and the whole file is returned.
    const size_t dqt = FindMarker(file, 0xdb);
    return {file.begin() + static_cast<ptrdiff_t>(dqt), file.end()};
}

TEST(JpegWriter, EncodesAsOpenImageIOsWriterDoes) {
    const int w = 301, h = 199;
    struct Case {
        int channels;
        const char* compression;  // empty: none given
        const char* sampling;
    };
    for (const Case& c : {Case{3, "", ""}, Case{3, "jpeg:75", ""}, Case{3, "jpeg:90", "4:4:4"},
                          Case{3, "jpeg", "4:2:2"}, Case{1, "", ""}, Case{1, "jpeg:50", ""}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + c.compression + " " + c.sampling);
        const std::vector<uint8_t> pixels = Picture(w, h, c.channels, 1);
        OIIO::ImageSpec theirs_spec(w, h, c.channels, OIIO::TypeUInt8);
        ImageSpec spec(w, h, c.channels, kUint8);
        if (*c.compression != '\0') {
            theirs_spec.attribute("compression", c.compression);
            spec.set("compression", c.compression);
        }
        if (*c.sampling != '\0') {
            theirs_spec.attribute("jpeg:subsampling", c.sampling);
            spec.set("jpeg:subsampling", c.sampling);
        }
        const fs::path theirs = TempFolder() / "by_oiio.jpg";
        WriteWithOiio(theirs, theirs_spec, pixels.data());
        const fs::path ours = TempFolder() / "by_us.jpg";
        auto out = CreateJpegOutput();
        ASSERT_TRUE(out->open(ours.string(), {spec})) << out->error();
        ASSERT_TRUE(out->write_rows(0, 0, h, kUint8, pixels.data(), c.channels, c.channels * w));
        ASSERT_TRUE(out->close()) << out->error();
        // The same quantization, sampling and Huffman tables give the same coded image.
        EXPECT_TRUE(CodedImage(ReadBytes(ours)) == CodedImage(ReadBytes(theirs)));
        // Within the codec's error of what was written.
        auto in = OIIO::ImageInput::open(ours.string());
        ASSERT_TRUE(in);
        ASSERT_EQ(in->spec().nchannels, c.channels);
        std::vector<uint8_t> back(pixels.size());
        ASSERT_TRUE(in->read_image(0, 0, 0, c.channels, OIIO::TypeUInt8, back.data()));
        double error = 0.0;
        for (size_t i = 0; i < back.size(); ++i) error += std::abs(back[i] - pixels[i]);
        EXPECT_LT(error / static_cast<double>(back.size()), 4.0);
    }
}

TEST(JpegWriter, WritesFromFloatInWiderPixelsInBands) {
    const std::vector<uint8_t> pixels = Picture(kW, kH, 3, 2);
    std::vector<float> floats(static_cast<size_t>(kW * kH) * 4, 0.25f);
    for (size_t i = 0; i < static_cast<size_t>(kW * kH); ++i) {
        ConvertSamples(kUint8, &pixels[i * 3], 1, kFloat, &floats[i * 4], 4, 3);
    }
    const fs::path from_bytes = TempFolder() / "from_bytes.jpg";
    const fs::path from_floats = TempFolder() / "from_floats.jpg";
    auto out = CreateJpegOutput();
    ASSERT_TRUE(out->open(from_bytes.string(), {ImageSpec(kW, kH, 3, kUint8)}));
    ASSERT_TRUE(out->write_rows(0, 0, kH, kUint8, pixels.data(), 3, 3 * kW));
    ASSERT_TRUE(out->close());
    ASSERT_TRUE(out->open(from_floats.string(), {ImageSpec(kW, kH, 3, kUint8)}));
    for (int y = 0; y < kH; y += 10) {
        ASSERT_TRUE(out->write_rows(0, y, std::min(kH, y + 10), kFloat,
                                    floats.data() + static_cast<size_t>(y * kW * 4), 16, 16 * kW));
    }
    ASSERT_TRUE(out->close());
    EXPECT_EQ(ReadBytes(from_bytes), ReadBytes(from_floats));
}

TEST(JpegWriter, CarriesMetadataThatOpenImageIOReads) {
    const fs::path path = TempFolder() / "carried.jpg";
    ImageSpec spec(kW, kH, 3, kUint8);
    spec.set("ImageDescription", "what it shows");
    spec.set("XResolution", 150.0f);
    spec.set("YResolution", 150.0f);
    spec.set("ResolutionUnit", "cm");
    spec.set("PixelAspectRatio", 2.0f);
    const auto icc = IccProfile();
    spec.set_bytes("ICCProfile", icc.data(), icc.size());
    const auto exif = ExifWithOrientation(3);
    spec.set_bytes("jpeg:ExifBlock", exif.data(), exif.size());
    auto out = CreateJpegOutput();
    ASSERT_TRUE(out->open(path.string(), {spec})) << out->error();
    const auto pixels = Picture(kW, kH, 3, 4);
    ASSERT_TRUE(out->write_rows(0, 0, kH, kUint8, pixels.data(), 3, 3 * kW));
    ASSERT_TRUE(out->close()) << out->error();
    auto in = OIIO::ImageInput::open(path.string());
    ASSERT_TRUE(in);
    const OIIO::ImageSpec& s = in->spec();
    EXPECT_EQ(s.get_string_attribute("ImageDescription"), "what it shows");
    EXPECT_EQ(s.get_string_attribute("ResolutionUnit"), "cm");
    EXPECT_EQ(s.get_float_attribute("XResolution"), 150.0f);
    EXPECT_EQ(s.get_float_attribute("YResolution"), 75.0f);
    EXPECT_EQ(s.get_float_attribute("PixelAspectRatio"), 2.0f);
    EXPECT_EQ(s.get_int_attribute("Orientation"), 3);
    const OIIO::ParamValue* p = s.find_attribute("ICCProfile");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->type().size(), icc.size());
    EXPECT_EQ(std::memcmp(p->data(), icc.data(), icc.size()), 0);
    // And our reader gives it back as it was given.
    std::string error;
    auto ours = OpenJpegInput(path.string(), error);
    ASSERT_TRUE(ours) << error;
    EXPECT_EQ(ours->spec().get_bytes("jpeg:ExifBlock"), exif);
    EXPECT_EQ(ours->spec().get_bytes("ICCProfile"), icc);
    EXPECT_EQ(ours->spec().get_string("ImageDescription"), "what it shows");
    EXPECT_EQ(ours->spec().get_float("PixelAspectRatio"), 2.0);
}

TEST(JpegWriter, RefusesWhatJpegCannotHoldAndReportsMisuse) {
    auto out = CreateJpegOutput();
    EXPECT_STREQ(out->format_name(), "jpeg");
    for (const char* f : {"multiimage", "alpha", "channelformats", "displaywindow", "tiles"})
        EXPECT_FALSE(out->supports(f));
    const std::string path = (TempFolder() / "refused.jpg").string();
    EXPECT_FALSE(out->open(path, {ImageSpec(4, 4, 4, kUint8)}));
    EXPECT_FALSE(out->open(path, {ImageSpec(4, 4, 2, kUint8)}));
    EXPECT_FALSE(out->open(path, {ImageSpec(4, 4, 3, kUint16)}));
    EXPECT_FALSE(out->open(path, {ImageSpec(70000, 4, 3, kUint8)}));
    EXPECT_FALSE(
        out->open((TempFolder() / "no_such_dir" / "x.jpg").string(), {ImageSpec(4, 4, 3, kUint8)}));
    EXPECT_FALSE(out->error().empty());
    ASSERT_TRUE(out->open(path, {ImageSpec(4, 4, 3, kUint8)}));
    const std::vector<uint8_t> px(4 * 4 * 3, 9);
    EXPECT_FALSE(out->write_rows(0, 1, 2, kUint8, px.data(), 3, 12));  // out of order
    ASSERT_TRUE(out->write_rows(0, 0, 2, kUint8, px.data(), 3, 12));
    EXPECT_FALSE(out->close());  // two rows short
    EXPECT_NE(out->error().find("rows"), std::string::npos);
}

TEST(JpegWriter, ReportsAWriteCutShortByAFileSizeLimit) {
    const fs::path path = TempFolder() / "limited.jpg";
    const int w = 512, h = 512;
    std::mt19937 rng(3);
    std::vector<uint8_t> pixels(static_cast<size_t>(w * h * 3));
    for (uint8_t& p : pixels) p = static_cast<uint8_t>(rng());  // hundreds of KB coded
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto out = CreateJpegOutput();
        bool ok = out->open(path.string(), {ImageSpec(w, h, 3, kUint8)});
        ok = ok && out->write_rows(0, 0, h, kUint8, pixels.data(), 3, 3 * w);
        ok = ok && out->close();
        const std::string error = out->error();
        _exit(!ok && !error.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer reported success";
    EXPECT_TRUE(CreateJpegOutput()->reports_short_writes());
}

}  // namespace
}  // namespace lentora::cli::io
