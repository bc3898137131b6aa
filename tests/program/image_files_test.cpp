// SPDX-License-Identifier: Apache-2.0
// Image files end to end: the lentora program, run as a child process, on small files made here
// that carry what real files carry (Exif, an sRGB tag, an ICC profile and text; several parts;
// depth and layer channels; 10-bit and 12-bit DPX; a movie; a data window beyond the display
// window), and a photograph kept with the tests. Each output is read back, with OpenImageIO and
// with oiiotool, and checked for what it must hold: no format comes out broken, no part, channel,
// name, type, bit depth or frame is dropped, and what cannot be kept is refused with a message.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "programs/lentora/status.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's exit statuses, as its --help lists them.
using lentora::cli::kExitInput;
using lentora::cli::kExitModule;
using lentora::cli::kExitOk;
using lentora::cli::kExitOutput;
using lentora::cli::kExitUsage;

/// How a child runs (file_size with SIGXFSZ ignored, address_space, as_nobody), and what it left.
using RunOptions = lentora::test::ChildOptions;
using RunResult = lentora::test::ChildResult;
using lentora::test::ReadText;

/// A folder of its own for each test, removed afterwards.
class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // OpenImageIO's and OpenEXR's thread pools are not built for the thread sanitizer; the
        // test's own file I/O runs on the calling thread, as the program's does in such builds.
        OIIO::attribute("threads", 1);
        OIIO::attribute("exr_threads", -1);
#endif
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A parametrized test's name holds a slash before its case.
        std::string name = info->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = fs::temp_directory_path() /
               ("lentora-image-files-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path Path(const std::string& name) const { return dir_ / name; }

    /// Runs a program (the lentora program when argv[0] is empty) in the test's folder.
    RunResult RunProgram(std::vector<std::string> args, RunOptions options = {}) {
        const std::string program = args[0].empty() ? LENTORA_TEST_PROGRAM : args[0];
        args.erase(args.begin());
        options.working_directory = dir_;
        lentora::test::Child child(program, std::move(args), dir_ / ".child.stdout",
                                   dir_ / ".child.stderr", options);
        return child.Wait();
    }

    RunResult Lentora(std::vector<std::string> args, const RunOptions& options = {}) {
        args.insert(args.begin(), "");
        return RunProgram(std::move(args), options);
    }

    /// Runs oiiotool (it must be there: CI installs it); true when it succeeded.
    bool Oiiotool(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), "/usr/bin/oiiotool");
        const RunResult r = RunProgram(std::move(args));
        if (out != nullptr) *out = r.out + r.err;
        return r.exit_code == 0 && r.err.find("ERROR") == std::string::npos;
    }

    /// Names in the folder that are not the test's own (temporary files included).
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".tmp-") != std::string::npos) names.push_back(name);
        }
        return names;
    }

    fs::path dir_;
};

/// Number of lines of a text.
int Lines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

/// A smooth picture of channels, different in every pixel and channel, alpha (when the last of
/// four) 1.
OIIO::ImageBuf Gradient(int width, int height, int channels, OIIO::TypeDesc type) {
    OIIO::ImageSpec spec(width, height, channels, type);
    OIIO::ImageBuf buf(spec);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::vector<float> p(static_cast<size_t>(channels));
            for (int c = 0; c < channels; ++c) {
                p[static_cast<size_t>(c)] =
                    0.1f +
                    0.8f *
                        (static_cast<float>(x) + 2.0f * static_cast<float>(y) +
                         7.0f * static_cast<float>(c)) /
                        (static_cast<float>(width) + 2.0f * static_cast<float>(height) + 21.0f);
            }
            if (channels == 4) p[3] = 1.0f;
            buf.setpixel(x, y, p.data());
        }
    }
    return buf;
}

void Write(const OIIO::ImageBuf& buf, const fs::path& path) {
    ASSERT_TRUE(buf.write(path.string())) << buf.geterror();
}

/// The header of a file's subimage (size, windows, channels, type), or nullopt when it cannot be
/// opened.
std::optional<OIIO::ImageSpec> SpecOf(const fs::path& path, int subimage = 0) {
    auto in = OIIO::ImageInput::open(path.string());
    if (!in) {
        (void)OIIO::geterror();
        return std::nullopt;
    }
    if (subimage > 0 && !in->seek_subimage(subimage, 0)) return std::nullopt;
    return in->spec();
}

/// The input with Exif and an sRGB tag, as cameras write JPEG; and the photograph kept with the
/// tests, a PNG with an ICC profile and camera Exif, given text as well.
void MakeMetadataInputs(const fs::path& jpeg, const fs::path& png) {
    OIIO::ImageBuf camera = Gradient(64, 48, 3, OIIO::TypeDesc::UINT8);
    camera.specmod().attribute("Exif:ExposureTime", 0.01f);
    camera.specmod().attribute("Exif:FNumber", 2.8f);
    camera.specmod().attribute("Make", "Lentora test camera");
    camera.specmod().attribute("oiio:ColorSpace", "sRGB");
    camera.specmod().attribute("ImageDescription", "a plate with Exif");
    Write(camera, jpeg);
    OIIO::ImageBuf photo(LENTORA_TEST_DATA "/chelsea.png");
    ASSERT_TRUE(photo.read()) << photo.geterror();
    ASSERT_NE(photo.spec().find_attribute("ICCProfile"), nullptr);
    photo.specmod().attribute("ImageDescription", "a cat, with text in the file");
    Write(photo, png);
}

/// One input of MakeMetadataInputs and one format to write it as.
struct InputAndFormat {
    const char* input;
    const char* extension;
};

/// Shown in the test's name, where the case's pointers would otherwise print as bytes.
void PrintTo(const InputAndFormat& c, std::ostream* os) { *os << c.input << " to " << c.extension; }

class EveryFormat : public ImageFiles, public ::testing::WithParamInterface<InputAndFormat> {};

// Every format the program writes, from inputs with Exif, sRGB, ICC and text metadata: each output
// opens in oiiotool, at the input's size, and no temporary file stays behind. (TIFF broke on Exif
// through a stream; JPEG 2000 was empty because its temporary name had no .jp2 at its end.)
TEST_P(EveryFormat, ReadsBackFromInputsWithRealWorldMetadata) {
    const auto [input, ext] = GetParam();
    MakeMetadataInputs(Path("camera.jpg"), Path("photo.png"));
    const std::optional<OIIO::ImageSpec> in = SpecOf(Path(input));
    ASSERT_TRUE(in);
    const std::string output = std::string("out.") + ext;
    const RunResult r = Lentora({"render", input, output, "--fov", "60", "--verify"});
    if (std::string(ext) == "ico" && in->width > 256) {
        // Icons are at most 256 pixels wide: the writer's refusal is the message.
        EXPECT_EQ(r.exit_code, kExitOutput);
        EXPECT_NE(r.err.find("256"), std::string::npos) << r.err;
        EXPECT_TRUE(Leftovers().empty());
        return;
    }
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    std::string info;
    EXPECT_TRUE(Oiiotool({"--info", "-v", output}, &info)) << info;
    const std::optional<OIIO::ImageSpec> out = SpecOf(Path(output));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, in->width);
    EXPECT_EQ(out->height, in->height);
    EXPECT_GE(out->nchannels, in->nchannels);
    EXPECT_GT(fs::file_size(Path(output)), 100u);
    EXPECT_TRUE(Oiiotool({output, "--printstats"}, &info)) << info;
    if (std::string(input) == "photo.png" && std::string(ext) == "tif") {
        // The metadata that describes the picture travels with it to formats that hold it.
        EXPECT_NE(out->find_attribute("ICCProfile"), nullptr);
        EXPECT_EQ(out->get_string_attribute("ImageDescription"), "a cat, with text in the file");
    }
    EXPECT_TRUE(Leftovers().empty());
}

std::vector<InputAndFormat> EveryInputAndFormat() {
    std::vector<InputAndFormat> cases;
    for (const char* input : {"camera.jpg", "photo.png"}) {
        for (const char* ext :
             {"tif", "jp2", "j2k", "png", "exr", "dpx", "sgi", "tga", "bmp", "rla", "iff", "ppm",
              "webp", "jpg", "hdr", "fits", "gif", "heic", "ico"}) {
            cases.push_back({input, ext});
        }
    }
    return cases;
}

// One input and format a test, so that CTest runs them side by side.
INSTANTIATE_TEST_SUITE_P(ImageFiles, EveryFormat, ::testing::ValuesIn(EveryInputAndFormat()),
                         [](const ::testing::TestParamInfo<InputAndFormat>& param_info) {
                             std::string name = std::string(param_info.param.input) + "_to_" +
                                                param_info.param.extension;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// Every part of a two-part EXR goes through the same lens and keeps its name; --part picks one;
// a format that holds one part refuses the file with a message instead of dropping a part.
TEST_F(ImageFiles, EveryPartOfAMultiPartFileIsRenderedOrTheFileIsRefused) {
    OIIO::ImageBuf left = Gradient(48, 32, 4, OIIO::TypeDesc::HALF);
    OIIO::ImageBuf right = Gradient(48, 32, 3, OIIO::TypeDesc::FLOAT);
    OIIO::ImageBufAlgo::mul(right, right, 0.5f);
    left.specmod().attribute("oiio:subimagename", "left");
    right.specmod().attribute("oiio:subimagename", "right");
    {
        auto out = OIIO::ImageOutput::create("parts.exr");
        const OIIO::ImageSpec specs[] = {left.spec(), right.spec()};
        ASSERT_TRUE(out->open(Path("parts.exr").string(), 2, specs));
        ASSERT_TRUE(left.write(out.get()));
        ASSERT_TRUE(
            out->open(Path("parts.exr").string(), right.spec(), OIIO::ImageOutput::AppendSubimage));
        ASSERT_TRUE(right.write(out.get()));
        ASSERT_TRUE(out->close());
    }
    const std::vector<std::string> lens = {"--fov", "70", "--reverse", "--resize", "max2x"};
    auto render = [&](std::vector<std::string> args) {
        args.insert(args.end(), lens.begin(), lens.end());
        return Lentora(args);
    };
    RunResult r = render({"render", "parts.exr", "both.exr", "--verify"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    ASSERT_EQ(render({"render", "parts.exr", "right.exr", "--part", "right"}).exit_code, kExitOk);
    ASSERT_EQ(render({"render", "parts.exr", "left.exr", "--part", "left"}).exit_code, kExitOk);
    for (int part = 0; part < 2; ++part) {
        const std::optional<OIIO::ImageSpec> both = SpecOf(Path("both.exr"), part);
        const std::optional<OIIO::ImageSpec> one =
            SpecOf(Path(part == 0 ? "left.exr" : "right.exr"));
        ASSERT_TRUE(both && one);
        EXPECT_EQ(both->get_string_attribute("oiio:subimagename"), part == 0 ? "left" : "right");
        EXPECT_EQ(both->nchannels, part == 0 ? 4 : 3);
        EXPECT_EQ(both->format, part == 0 ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT);
        // The same lens: the same grown windows and pixels as the part rendered alone.
        EXPECT_EQ(both->x, one->x);
        EXPECT_EQ(both->width, one->width);
        OIIO::ImageBuf a(Path("both.exr").string(), part, 0);
        OIIO::ImageBuf b(Path(part == 0 ? "left.exr" : "right.exr").string());
        const auto cmp = OIIO::ImageBufAlgo::compare(a, b, 0.0f, 0.0f);
        EXPECT_EQ(cmp.nfail, 0u) << "part " << part;
    }
    r = render({"render", "parts.exr", "flat.png"});
    EXPECT_EQ(r.exit_code, kExitOutput);
    EXPECT_NE(r.err.find("2 parts"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--part"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("flat.png")));
    r = render({"render", "parts.exr", "x.exr", "--part", "middle"});
    EXPECT_EQ(r.exit_code, kExitInput);
    EXPECT_NE(r.err.find("left, right"), std::string::npos) << r.err;
    EXPECT_TRUE(Leftovers().empty());
}

// Every channel goes through the lens under its own name, in its order and with its type: depth
// (Z, float) as plain data that keeps its value up to the lens's edge, a diffuse.* layer as
// colour; a file of diffuse.* channels alone keeps their names; a two-channel R, G pass is data,
// not grey and alpha.
TEST_F(ImageFiles, EveryChannelKeepsItsNameOrderAndType) {
    const int w = 64;
    const int h = 48;
    OIIO::ImageBuf rgba = Gradient(w, h, 4, OIIO::TypeDesc::HALF);
    OIIO::ImageBuf z(OIIO::ImageSpec(w, h, 1, OIIO::TypeDesc::FLOAT));
    OIIO::ImageBufAlgo::fill(z, {7.5f});
    OIIO::ImageBuf diffuse = Gradient(w, h, 3, OIIO::TypeDesc::HALF);
    OIIO::ImageBuf aov = OIIO::ImageBufAlgo::channel_append(rgba, z);
    aov = OIIO::ImageBufAlgo::channel_append(aov, diffuse);
    aov.specmod().channelnames = {"R", "G", "B", "A", "Z", "diffuse.R", "diffuse.G", "diffuse.B"};
    aov.specmod().channelformats = {
        OIIO::TypeDesc::HALF,  OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,
        OIIO::TypeDesc::FLOAT, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF};
    Write(aov, Path("aov.exr"));
    const std::optional<OIIO::ImageSpec> in = SpecOf(Path("aov.exr"));
    ASSERT_TRUE(in);

    RunResult r = Lentora({"render", "aov.exr", "out.exr", "--fov", "90", "--verify"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    const std::optional<OIIO::ImageSpec> out = SpecOf(Path("out.exr"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->channelnames, in->channelnames);
    for (int c = 0; c < in->nchannels; ++c) {
        EXPECT_EQ(out->channelformat(c), in->channelformat(c)) << in->channel_name(c);
    }
    // Depth is data: wherever the lens reaches (alpha above 0) it is 7.5, edge pixels included;
    // beyond the lens it is 0. Colour fades with alpha at the edge as it always has.
    OIIO::ImageBuf result(Path("out.exr").string());
    int edge = 0;
    int outside = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float p[8];
            result.getpixel(x, y, p, 8);
            if (p[3] > 0.0f) {
                EXPECT_NEAR(p[4], 7.5f, 1e-4f) << x << "," << y << " alpha " << p[3];
                edge += p[3] < 0.99f;
                // The layer moves with the main colour: the same source, the same geometry.
                EXPECT_NEAR(p[5], p[0], 2e-3f) << x << "," << y;
            } else {
                EXPECT_EQ(p[4], 0.0f);
                ++outside;
            }
        }
    }
    EXPECT_GT(edge, 0);
    EXPECT_GT(outside, 0);

    OIIO::ImageBuf layer_only = Gradient(w, h, 3, OIIO::TypeDesc::HALF);
    layer_only.specmod().channelnames = {"diffuse.R", "diffuse.G", "diffuse.B"};
    Write(layer_only, Path("diffuse.exr"));
    ASSERT_EQ(Lentora({"render", "diffuse.exr", "diffuse_out.exr", "--fov", "60"}).exit_code,
              kExitOk);
    const std::optional<OIIO::ImageSpec> layer = SpecOf(Path("diffuse_out.exr"));
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->channelnames, layer_only.spec().channelnames);

    OIIO::ImageBuf uv(OIIO::ImageSpec(w, h, 2, OIIO::TypeDesc::FLOAT));
    OIIO::ImageBufAlgo::fill(uv, {0.25f, 0.75f});
    uv.specmod().channelnames = {"R", "G"};
    uv.specmod().alpha_channel = -1;
    Write(uv, Path("uv.exr"));
    ASSERT_EQ(Lentora({"render", "uv.exr", "uv_out.exr", "--fov", "90"}).exit_code, kExitOk);
    const std::optional<OIIO::ImageSpec> uv_out = SpecOf(Path("uv_out.exr"));
    ASSERT_TRUE(uv_out);
    EXPECT_EQ(uv_out->channelnames, (std::vector<std::string>{"R", "G"}));
    OIIO::ImageBuf uv_result(Path("uv_out.exr").string());
    float centre[2];
    uv_result.getpixel(w / 2, h / 2, centre, 2);
    EXPECT_NEAR(centre[0], 0.25f, 1e-6f);
    EXPECT_NEAR(centre[1], 0.75f, 1e-6f);
}

// A movie's frame N is its frame N, not its first frame at every N; frames beyond its end are
// refused before any work, and a frame the movie reader cannot decode (the last frames of an
// H.264 stream, which OpenImageIO's reader fails on) is an error rather than another frame.
TEST_F(ImageFiles, MovieFramesAreReadAsTheFramesAskedFor) {
    const auto make = [&](const char* name, const char* codec) {
        const RunResult made =
            RunProgram({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=64x48:rate=5", "-frames:v", "5", "-c:v", codec, "-pix_fmt",
                        std::string(codec) == "mjpeg" ? "yuvj420p" : "yuv420p", name});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    };
    make("movie.mov", "mjpeg");
    RunResult r = Lentora({"render", "movie.mov", "frame.#.png", "--frames", "0-4", "--fov", "0"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    std::vector<OIIO::ImageBuf> frames;
    for (int f = 0; f < 5; ++f) {
        frames.emplace_back(Path("frame." + std::to_string(f) + ".png").string());
        ASSERT_TRUE(frames.back().read()) << f;
    }
    for (int f = 1; f < 5; ++f) {
        EXPECT_GT(OIIO::ImageBufAlgo::compare(frames[f], frames[f - 1], 0.05f, 0.05f).nfail, 0u)
            << "frame " << f << " repeats frame " << f - 1;
    }
    // Frame 3 alone is the same frame 3.
    r = Lentora({"render", "movie.mov", "three.png", "--frames", "3", "--fov", "0"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    OIIO::ImageBuf three(Path("three.png").string());
    EXPECT_EQ(OIIO::ImageBufAlgo::compare(three, frames[3], 0.0f, 0.0f).nfail, 0u);

    r = Lentora({"render", "movie.mov", "late.#.png", "--frames", "3-9", "--fov", "0"});
    EXPECT_EQ(r.exit_code, kExitUsage);
    EXPECT_NE(r.err.find("5 frames"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("late.3.png")));

    make("movie.mp4", "libx264");
    r = Lentora({"render", "movie.mp4", "last.png", "--frames", "4", "--fov", "0"});
    if (r.exit_code != kExitOk) {
        EXPECT_EQ(r.exit_code, kExitInput);
        EXPECT_NE(r.err.find("frame 4 of the movie"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("last.png")));
    }
}

// Bit depths stay where the format has them: 10-bit and 12-bit DPX, 16-bit PNG; --depth still
// chooses another.
TEST_F(ImageFiles, BitDepthsOfTheInputAreKept) {
    struct Case {
        const char* input;
        const char* output;
        int bits;
        const char* depth;  // --depth, or null
        int expected_bits;
    };
    const Case cases[] = {
        {"ten.dpx", "ten_out.dpx", 10, nullptr, 10},
        {"twelve.dpx", "twelve_out.dpx", 12, nullptr, 12},
        {"sixteen.png", "sixteen_out.png", 16, nullptr, 16},
        {"ten8.dpx", "ten8_out.dpx", 10, "8", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        OIIO::ImageBuf buf = Gradient(40, 30, 3, OIIO::TypeDesc::UINT16);
        if (c.bits < 16) buf.specmod().attribute("oiio:BitsPerSample", c.bits);
        Write(buf, Path(c.input));
        ASSERT_EQ(SpecOf(Path(c.input))->get_int_attribute("oiio:BitsPerSample", 16), c.bits);
        std::vector<std::string> args = {"render", c.input, c.output, "--fov", "60", "--verify"};
        if (c.depth != nullptr) args.insert(args.end(), {"--depth", c.depth});
        const RunResult r = Lentora(args);
        ASSERT_EQ(r.exit_code, kExitOk) << r.err;
        const std::optional<OIIO::ImageSpec> out = SpecOf(Path(c.output));
        ASSERT_TRUE(out);
        const int bits =
            out->get_int_attribute("oiio:BitsPerSample", static_cast<int>(out->format.size() * 8));
        EXPECT_EQ(bits, c.expected_bits);
    }
}

/// The pixels of a whole file in its own type (straight alpha as stored), or empty.
std::vector<unsigned char> StoredPixels(const fs::path& path, OIIO::ImageSpec& spec) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    if (!in) {
        (void)OIIO::geterror();
        return {};
    }
    spec = in->spec();
    std::vector<unsigned char> pixels(spec.image_bytes());
    if (!in->read_image(0, 0, 0, spec.nchannels, spec.format, pixels.data())) return {};
    return pixels;
}

// Files of the formats outside the core set are read in a reader process and handed back through
// a memory file: an unchanged render gives every pixel back as stored (10-bit DPX, straight-alpha
// Targa with faint pixels, 16-bit SGI, float FITS grey), in the file's type, with the metadata
// the program carries over to the same format.
TEST_F(ImageFiles, FormatsReadInAReaderProcessComeBackWithTheirPixelsAndMetadata) {
    struct Case {
        const char* name;
        int channels;
        OIIO::TypeDesc type;
        int bits;                          ///< oiio:BitsPerSample, or 0
        std::vector<const char*> carried;  ///< text attributes the format keeps
    };
    const Case cases[] = {
        {"in.dpx", 3, OIIO::TypeDesc::UINT16, 10, {"ImageDescription", "Copyright", "DateTime"}},
        {"in.tga", 4, OIIO::TypeDesc::UINT8, 0, {"ImageDescription", "Artist", "DateTime"}},
        {"in.sgi", 4, OIIO::TypeDesc::UINT16, 0, {"ImageDescription"}},
        {"in.fits", 1, OIIO::TypeDesc::FLOAT, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OIIO::ImageSpec spec(61, 37, c.channels, c.type);
        if (c.bits > 0) spec.attribute("oiio:BitsPerSample", c.bits);
        if (c.channels == 4) spec.attribute("oiio:UnassociatedAlpha", 1);
        spec.attribute("ImageDescription", "a plate read in a reader process");
        spec.attribute("Copyright", "CC0");
        spec.attribute("Artist", "Lentora");
        spec.attribute("DateTime", "2026:12:23 10:00:00");
        // Noise of the format's levels; alpha from transparent to opaque, faint pixels included.
        std::vector<float> pixels(static_cast<size_t>(61) * 37 * c.channels);
        const float levels = c.bits > 0                        ? 1023.0f
                             : c.type == OIIO::TypeDesc::UINT8 ? 255.0f
                                                               : 65535.0f;
        uint32_t state = 12345;
        for (size_t i = 0; i < pixels.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            const float value = std::floor(static_cast<float>(state >> 8) / 16777216.0f * levels);
            pixels[i] = c.type == OIIO::TypeDesc::FLOAT ? value / 977.0f : value / levels;
            if (c.channels == 4 && i % 4 == 3) pixels[i] = static_cast<float>(i / 4 % 256) / 255.0f;
        }
        {
            auto out = OIIO::ImageOutput::create(c.name);
            ASSERT_TRUE(out);
            ASSERT_TRUE(out->open(Path(c.name).string(), spec)) << out->geterror();
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
            ASSERT_TRUE(out->close());
        }
        const std::string output = std::string("out") + fs::path(c.name).extension().string();
        const RunResult r = Lentora({"render", c.name, output, "--fov", "0"});
        ASSERT_EQ(r.exit_code, kExitOk) << r.err;
        OIIO::ImageSpec in_spec;
        OIIO::ImageSpec out_spec;
        const std::vector<unsigned char> in = StoredPixels(Path(c.name), in_spec);
        const std::vector<unsigned char> back = StoredPixels(Path(output), out_spec);
        ASSERT_FALSE(in.empty());
        ASSERT_EQ(out_spec.format, in_spec.format);
        ASSERT_EQ(out_spec.nchannels, in_spec.nchannels);
        ASSERT_EQ(out_spec.get_int_attribute("oiio:BitsPerSample", 0),
                  in_spec.get_int_attribute("oiio:BitsPerSample", 0));
        ASSERT_EQ(back.size(), in.size());
        const size_t pixel_bytes = in_spec.pixel_bytes();
        int changed = 0;
        for (size_t at = 0; at < in.size(); at += pixel_bytes) {
            // Fully transparent pixels have no colour to keep.
            if (c.channels == 4 && in_spec.channelformat(3) == OIIO::TypeDesc::UINT8 &&
                in[at + 3] == 0) {
                continue;
            }
            if (c.channels == 4 && in_spec.channelformat(3) == OIIO::TypeDesc::UINT16 &&
                in[at + 6] == 0 && in[at + 7] == 0) {
                continue;
            }
            changed += std::memcmp(&in[at], &back[at], pixel_bytes) != 0;
        }
        EXPECT_EQ(changed, 0);
        for (const char* name : c.carried) {
            EXPECT_EQ(out_spec.get_string_attribute(name), in_spec.get_string_attribute(name))
                << name;
            EXPECT_FALSE(in_spec.get_string_attribute(name).empty()) << name;
        }
    }
}

// Each command loads the libraries of the formats it reads and writes and no others. OpenImageIO
// (the program's bridge to it) only for a file of another format than the core ones: reading or
// writing a DPX loads it, the program's own commands and renders of TIFF, OpenEXR, PNG and JPEG do
// not. A core format's library only through its plug-in, when a file of that format is read or
// written: --version, --help and info load none of them. The HTTP server's library (libmicrohttpd,
// and GnuTLS with it) never: only lentora-preview links it. The dynamic loader names every
// library it loads.
TEST_F(ImageFiles, CommandsLoadOnlyTheLibrariesOfTheFormatsTheyUse) {
    Write(Gradient(64, 48, 3, OIIO::TypeDesc::UINT8), Path("in.tif"));
    Write(Gradient(64, 48, 4, OIIO::TypeDesc::HALF), Path("in.exr"));
    Write(Gradient(64, 48, 3, OIIO::TypeDesc::UINT8), Path("in.jpg"));
    Write(Gradient(64, 48, 3, OIIO::TypeDesc::UINT16), Path("in.dpx"));
    struct Case {
        std::vector<std::string> args;
        bool oiio;
        std::vector<std::string> plugins;  ///< of the core formats
    };
    const Case cases[] = {
        {{"--version"}, false, {}},
        {{"--help"}, false, {}},
        {{"info"}, false, {}},
        {{"stmap", "map.exr", "--size", "64x48", "--fov", "60"}, false, {"exr"}},
        {{"render", "in.tif", "out.tif", "--fov", "60"}, false, {"tiff"}},
        {{"render", "in.exr", "out.png", "--fov", "60"}, false, {"exr", "png"}},
        {{"render", "in.jpg", "out.jpg", "--fov", "60"}, false, {"jpeg"}},
        {{"render", "in.dpx", "out.tif", "--fov", "60"}, true, {"tiff"}},
        {{"render", "in.tif", "out.dpx", "--fov", "60"}, true, {"tiff"}},
    };
    struct LoaderTrace {
        LoaderTrace() { setenv("LD_DEBUG", "files", 1); }
        ~LoaderTrace() { unsetenv("LD_DEBUG"); }
    } trace;
    auto loaded = [](const RunResult& r, const std::string& file) {
        return r.err.find(file) != std::string::npos;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        const RunResult r = Lentora(c.args);
        const size_t tail = r.err.size() > 2000 ? r.err.size() - 2000 : 0;
        EXPECT_EQ(r.exit_code, kExitOk) << r.err.substr(tail);
        EXPECT_EQ(loaded(r, "libOpenImageIO.so"), c.oiio);
        for (const std::string format : {"exr", "tiff", "png", "jpeg"}) {
            const bool wanted =
                std::find(c.plugins.begin(), c.plugins.end(), format) != c.plugins.end();
            EXPECT_EQ(loaded(r, "lentora_" + format + ".so"), wanted) << format;
        }
        if (c.plugins.empty()) {
            for (const char* library : {"libOpenEXR", "libtiff.so", "libpng16.so", "libjpeg.so"}) {
                EXPECT_FALSE(loaded(r, library)) << library;
            }
        }
        EXPECT_FALSE(loaded(r, "libmicrohttpd.so"));
        // (OpenImageIO's own libraries bring OpenSSL and GnuTLS.)
        if (!c.oiio) {
            EXPECT_FALSE(loaded(r, "libssl.so"));
            EXPECT_FALSE(loaded(r, "libgnutls.so"));
        }
    }
}

// A program installed without some of its parts still starts and runs what it has: a file whose
// format's plug-in is missing is refused with the plug-in's name and where it was looked for,
// reading (exit 3) and writing (exit 4), with nothing written; so is preview without its program.
TEST_F(ImageFiles, AMissingPlugInOrPreviewProgramIsNamedAndNothingIsWritten) {
    const fs::path built = fs::path(LENTORA_TEST_PROGRAM).parent_path();
    const fs::path lone = Path("lone");
    fs::create_directories(lone);
    fs::copy_file(LENTORA_TEST_PROGRAM, lone / "lentora");
    fs::create_symlink(built / "Lentora.so", lone / "Lentora.so");
    fs::create_symlink(built / "lentora_png.so", lone / "lentora_png.so");
    Write(Gradient(64, 48, 3, OIIO::TypeDesc::UINT8), Path("in.tif"));
    Write(Gradient(64, 48, 3, OIIO::TypeDesc::UINT8), Path("in.png"));
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;  ///< in the one line on standard error
        const char* output;   ///< the file that must not be there after
    };
    const Case cases[] = {
        {{"--version"}, kExitOk, "", nullptr},
        {{"render", "in.tif", "out.png", "--fov", "60"},
         kExitInput,
         "the TIFF plug-in (lentora_tiff.so) is missing; looked for " +
             (lone / "lentora_tiff.so").string(),
         "out.png"},
        {{"render", "in.png", "out.tif", "--fov", "60"},
         kExitOutput,
         "the TIFF plug-in (lentora_tiff.so) is missing",
         "out.tif"},
        {{"render", "in.png", "out.png", "--fov", "60"}, kExitOk, "", nullptr},
        {{"preview", "in.png"},
         kExitModule,
         "the preview program (lentora-preview) is missing",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), (lone / "lentora").string());
        const RunResult r = RunProgram(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        if (c.output != nullptr) {
            EXPECT_FALSE(fs::exists(Path(c.output)));
        }
        EXPECT_TRUE(Leftovers().empty());
    }
}

// An ST-map in an 8-bit format would place positions to 1/255 of the frame: refused, naming the
// formats that hold it; EXR, float TIFF and 16-bit PNG hold it.
TEST_F(ImageFiles, StmapRefusesEightBitFormats) {
    for (const char* name : {"map.jpg", "map.bmp", "map.tga"}) {
        const RunResult r = Lentora({"stmap", name, "--size", "64x48", "--fov", "60"});
        EXPECT_EQ(r.exit_code, kExitOutput) << name;
        EXPECT_NE(r.err.find("8 bits"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("OpenEXR"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path(name)));
    }
    for (const char* name : {"map.exr", "map.tif", "map.png"}) {
        const RunResult r = Lentora({"stmap", name, "--size", "64x48", "--fov", "60"});
        ASSERT_EQ(r.exit_code, kExitOk) << r.err;
        EXPECT_GE(SpecOf(Path(name))->format.size(), 2u) << name;
    }
}

/// Peak signal-to-noise ratio of two images over a's window, in dB.
double Psnr(const OIIO::ImageBuf& a, const OIIO::ImageBuf& b) {
    const OIIO::ImageBufAlgo::CompareResults c =
        OIIO::ImageBufAlgo::compare(a, b, 1e-6f, 1e-6f, a.roi());
    return c.PSNR;
}

// The everyday round trip of compositing: undistort a plate with overscan (the EXR's data window
// grows beyond its display window), then introduce the same distortion again with the same
// settings. The lens is the display window's, so the plate comes back (it came back at 22.7 dB
// when the lens was built on the data window; the same settings converted by hand to the data
// window give 35.07 dB on this photograph).
TEST_F(ImageFiles, DisplayWindowIsTheFrameSoAnUndistortRoundTripComesBack) {
    OIIO::ImageBuf photo(LENTORA_TEST_DATA "/chelsea.png");
    ASSERT_TRUE(photo.read());
    OIIO::ImageBuf plate = OIIO::ImageBufAlgo::copy(photo, OIIO::TypeDesc::FLOAT);
    Write(plate, Path("plate.exr"));
    for (const char* path : {"region", "classic"}) {
        SCOPED_TRACE(path);
        RunResult r = Lentora({"render", "plate.exr", "flat.exr", "--fov", "60", "--reverse",
                               "--resize", "max2x", "--path", path});
        ASSERT_EQ(r.exit_code, kExitOk) << r.err;
        const std::optional<OIIO::ImageSpec> flat = SpecOf(Path("flat.exr"));
        ASSERT_TRUE(flat);
        ASSERT_LT(flat->x, 0);  // overscan beyond the display window
        EXPECT_EQ(flat->full_width, 300);
        r = Lentora({"render", "flat.exr", "back.exr", "--fov", "60", "--path", path});
        ASSERT_EQ(r.exit_code, kExitOk) << r.err;
        const std::optional<OIIO::ImageSpec> back = SpecOf(Path("back.exr"));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->full_x, 0);
        EXPECT_EQ(back->full_width, 300);
        EXPECT_EQ(back->full_height, 200);
        OIIO::ImageBuf result(Path("back.exr").string());
        const double psnr = Psnr(plate, result);
        EXPECT_GT(psnr, 34.5) << "round trip " << psnr << " dB";
    }
}

// Options the effect ignores in the given combination draw one warning line; --version is
// accepted after a command as before it.
TEST_F(ImageFiles, IgnoredOptionsWarnAndVersionIsAcceptedAfterACommand) {
    Write(Gradient(32, 24, 3, OIIO::TypeDesc::UINT8), Path("in.png"));
    RunResult r = Lentora({"render", "in.png", "out.png", "--fov", "60", "--resize", "max2x"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("warning: --resize"), std::string::npos) << r.err;
    r = Lentora({"render", "in.png", "out.png", "--fov", "60", "--reverse", "--resize", "max2x"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    r = Lentora({"render", "in.png", "out2.png", "--version"});
    EXPECT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("lentora"), std::string::npos);
    EXPECT_FALSE(fs::exists(Path("out2.png")));
}

// ---------------------------------------------------------------------------------------------
// Hostile and unusual files on the reading and writing path.

/// CRC-32 of PNG chunks (the zlib polynomial), for patching a header.
uint32_t Crc32(const unsigned char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutBigEndian(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

/// An uncompressed RGB TIFF whose directory comes first and whose pixels end after bytes of
/// them, as an interrupted copy of such a file leaves it.
std::string TiffCutShort(int width, int height, size_t pixel_bytes) {
    std::string t;
    auto u16 = [&](uint16_t v) {
        t.push_back(static_cast<char>(v & 0xFF)), t.push_back(static_cast<char>(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const uint16_t entries = 10;
    const uint32_t ifd = 8;
    const uint32_t bits_at = ifd + 2 + entries * 12 + 4;
    const uint32_t pixels_at = bits_at + 6;
    const uint32_t strip_bytes = static_cast<uint32_t>(width) * height * 3;
    t += "II";
    u16(42);
    u32(ifd);
    u16(entries);
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        if (type == 3 && count == 1) {
            u16(static_cast<uint16_t>(value));
            u16(0);
        } else {
            u32(value);
        }
    };
    entry(256, 4, 1, static_cast<uint32_t>(width));
    entry(257, 4, 1, static_cast<uint32_t>(height));
    entry(258, 3, 3, bits_at);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, pixels_at);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, static_cast<uint32_t>(height));
    entry(279, 4, 1, strip_bytes);
    entry(284, 3, 1, 1);
    u32(0);
    u16(8);
    u16(8);
    u16(8);
    for (size_t i = 0; i < pixel_bytes && i < strip_bytes; ++i)
        t.push_back(static_cast<char>(i * 7));
    return t;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Files cut short that a reader opens with success: the missing rows are an error (exit 3, one
// line), not black or grey in a render that exits 0. libpng's own line does not precede it.
TEST_F(ImageFiles, InputsCutShortAreRefusedWithOneLine) {
    WriteBytes(Path("cut.tif"), TiffCutShort(64, 48, 64 * 20 * 3));
    WriteBytes(Path("whole.tif"), TiffCutShort(64, 48, 64 * 48 * 3));
    ASSERT_EQ(Lentora({"render", "whole.tif", "whole.png", "--fov", "0"}).exit_code, kExitOk);
    OIIO::ImageBuf photo(LENTORA_TEST_DATA "/chelsea.png");
    Write(photo, Path("photo.jpg"));
    const std::string jpeg = ReadText(Path("photo.jpg"));
    WriteBytes(Path("cut.jpg"), jpeg.substr(0, jpeg.size() * 6 / 10));
    const std::string png = ReadText(LENTORA_TEST_DATA "/chelsea.png");
    WriteBytes(Path("cut.png"), png.substr(0, 2000));
    WriteBytes(Path("cut_pixels.png"), png.substr(0, png.size() * 6 / 10));
    for (const char* name : {"cut.tif", "cut.jpg", "cut.png", "cut_pixels.png"}) {
        SCOPED_TRACE(name);
        const RunResult r = Lentora({"render", name, "out.png", "--fov", "60"});
        EXPECT_EQ(r.exit_code, kExitInput) << r.err;
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("lentora: cannot read", 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

// Straight (unassociated) 8-bit alpha comes back bit for bit from a render that changes nothing:
// premultiplied into 8 bits, a pixel of alpha 1 kept two levels of each colour.
TEST_F(ImageFiles, StraightAlphaSurvivesAnUnchangedRenderBitForBit) {
    OIIO::ImageSpec spec(256, 4, 4, OIIO::TypeDesc::UINT8);
    spec.attribute("oiio:UnassociatedAlpha", 1);  // the values below are stored as they are
    std::vector<unsigned char> pixels(256 * 4 * 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 256; ++x) {
            unsigned char* p = &pixels[(static_cast<size_t>(y) * 256 + x) * 4];
            p[0] = static_cast<unsigned char>(200 - y * 13);
            p[1] = static_cast<unsigned char>(100 + x % 37);
            p[2] = static_cast<unsigned char>(37 + y * 50);
            p[3] = static_cast<unsigned char>(x);
        }
    }
    {
        auto out = OIIO::ImageOutput::create("in.png");
        ASSERT_TRUE(out->open(Path("in.png").string(), spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
        ASSERT_TRUE(out->close());
    }
    for (const char* path : {"region", "classic"}) {
        const RunResult r = Lentora({"render", "in.png", "out.png", "--fov", "0", "--path", path});
        ASSERT_EQ(r.exit_code, kExitOk) << r.err;
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);
        auto in = OIIO::ImageInput::open(Path("out.png").string(), &config);
        ASSERT_TRUE(in);
        ASSERT_EQ(in->spec().format, OIIO::TypeDesc::UINT8);
        std::vector<unsigned char> back(pixels.size());
        ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, back.data()));
        int changed = 0;
        for (size_t i = 0; i < pixels.size(); i += 4) {
            // Fully transparent pixels have no colour to keep.
            if (pixels[i + 3] == 0) continue;
            changed += std::memcmp(&pixels[i], &back[i], 4) != 0;
        }
        EXPECT_EQ(changed, 0) << path;
    }
}

// Pixels the program cannot take (CMYK) are refused; a pixel type the output's format cannot
// hold becomes the nearest one it can (64-bit float TIFF to RLA: float, not a file its own
// reader refuses; to PNG: 16 bits, not 8); grey with alpha into DPX, which aborts on two
// channels, is written as RGBA.
TEST_F(ImageFiles, PixelsAndTypesTheFormatsCannotTakeAreConvertedOrRefused) {
    OIIO::ImageSpec cmyk(8, 8, 5, OIIO::TypeDesc::UINT8);
    cmyk.channelnames = {"C", "M", "Y", "K", "A"};
    cmyk.alpha_channel = 4;
    cmyk.attribute("tiff:ColorSpace", "CMYK");
    {
        auto out = OIIO::ImageOutput::create("cmyk.tif");
        std::vector<unsigned char> ink(8 * 8 * 5, 100);
        ASSERT_TRUE(out->open(Path("cmyk.tif").string(), cmyk));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, ink.data()));
        ASSERT_TRUE(out->close());
    }
    RunResult r = Lentora({"render", "cmyk.tif", "cmyk.png"});
    EXPECT_EQ(r.exit_code, kExitInput);
    EXPECT_NE(r.err.find("CMYK"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("cmyk.png")));

    Write(Gradient(40, 30, 4, OIIO::TypeDesc::DOUBLE), Path("double.tif"));
    ASSERT_EQ(SpecOf(Path("double.tif"))->format, OIIO::TypeDesc::DOUBLE);
    struct Case {
        const char* output;
        OIIO::TypeDesc type;
    };
    for (const Case& c :
         {Case{"double.rla", OIIO::TypeDesc::FLOAT}, Case{"double.png", OIIO::TypeDesc::UINT16},
          Case{"double.exr", OIIO::TypeDesc::FLOAT},
          Case{"double_out.tif", OIIO::TypeDesc::DOUBLE}}) {
        SCOPED_TRACE(c.output);
        r = Lentora({"render", "double.tif", c.output, "--fov", "60", "--verify"});
        ASSERT_EQ(r.exit_code, kExitOk) << r.err;
        OIIO::ImageBuf back(Path(c.output).string());
        ASSERT_TRUE(back.read()) << back.geterror();
        EXPECT_EQ(SpecOf(Path(c.output))->format, c.type);
    }

    OIIO::ImageBuf grey_alpha = Gradient(40, 30, 2, OIIO::TypeDesc::UINT16);
    grey_alpha.specmod().channelnames = {"Y", "A"};
    grey_alpha.specmod().alpha_channel = 1;
    Write(grey_alpha, Path("ya.png"));
    r = Lentora({"render", "ya.png", "ya.dpx", "--fov", "60", "--verify"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_EQ(SpecOf(Path("ya.dpx"))->nchannels, 4);
}

// Replacing an existing output: a file the user may not write is left alone (exit 4), as cp and
// shell redirection leave it; a replaced file keeps its mode.
TEST_F(ImageFiles, ReplacedOutputsKeepTheirModeAndUnwritableOnesAreLeftAlone) {
    Write(Gradient(32, 24, 3, OIIO::TypeDesc::UINT8), Path("in.png"));
    Write(Gradient(16, 12, 3, OIIO::TypeDesc::UINT8), Path("private.png"));
    fs::permissions(Path("private.png"), fs::perms::owner_read | fs::perms::owner_write);
    RunResult r = Lentora({"render", "in.png", "private.png", "--fov", "60"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_EQ(fs::status(Path("private.png")).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(SpecOf(Path("private.png"))->width, 32);

    // As root every file is writable, as for cp; the refusal is checked as another user.
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(Path("in.png"), fs::perms::all);
    Write(Gradient(16, 12, 3, OIIO::TypeDesc::UINT8), Path("locked.png"));
    fs::permissions(Path("locked.png"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = ReadText(Path("locked.png"));
    RunOptions other;
    other.as_nobody = geteuid() == 0;
    r = Lentora({"render", "in.png", "locked.png", "--fov", "60"}, other);
    EXPECT_EQ(r.exit_code, kExitOutput) << r.err;
    EXPECT_NE(r.err.find("not writable"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(Path("locked.png")), before);
    EXPECT_TRUE(Leftovers().empty());
}

// A write that falls short (a file-size limit with SIGXFSZ ignored, as on a full disk) is an error
// for every writer: those that write through the program's stream, the JPEG library (which ends
// the process itself on a failed write) and those that open their own file (SGI, TIFF). Nothing
// is left behind and the one line is the program's.
TEST_F(ImageFiles, ShortWritesOfEveryWriterAreReported) {
    OIIO::ImageSpec spec(256, 256, 3, OIIO::TypeDesc::UINT8);
    OIIO::ImageBuf noise(spec);
    OIIO::ImageBufAlgo::noise(noise, "uniform", 0.0f, 1.0f, false, 7);
    Write(noise, Path("noise.png"));
    RunOptions limited;
    limited.file_size = 16384;
    for (const char* name : {"out.sgi", "out.jpg", "out.tif", "out.exr", "out.png", "out.dpx",
                             "out.tga", "out.bmp", "out.rla"}) {
        SCOPED_TRACE(name);
        const RunResult r = Lentora({"render", "noise.png", name, "--fov", "60"}, limited);
        EXPECT_EQ(r.exit_code, kExitOutput) << r.err;
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("lentora: cannot write", 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(Path(name)));
        EXPECT_TRUE(Leftovers().empty());
    }
}

/// A host name as the program's temporary names carry it: letters, digits and '-' as they are,
/// any other byte as '_' and two hex digits, at most 64 bytes.
std::string HostTag(const std::string& host) {
    std::string tag;
    for (const char c : host) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            tag += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02x", static_cast<unsigned char>(c));
            tag += escaped;
        }
    }
    return tag.substr(0, 64);
}

/// The inode of this process's PID namespace, which the program's temporary names carry.
std::string PidNamespace() {
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? std::to_string(st.st_ino) : "0";
}

/// "HOST-NS" of this machine and PID namespace, as the program's temporary names carry them.
std::string ThisPlace() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return HostTag(host) + "-" + PidNamespace();
}

/// The id of a process that existed and is gone.
pid_t GonePid() {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    return gone;
}

// A run killed outright (SIGKILL) leaves its temporary file: the next run that writes the same
// output removes it, and leaves the files of a program still running. SIGHUP stops a run as
// SIGTERM does, without a leftover.
TEST_F(ImageFiles, TemporaryFilesOfKilledRunsAreCleanedAndHangUpLeavesNone) {
    Write(Gradient(32, 24, 3, OIIO::TypeDesc::UINT8), Path("in.png"));
    const pid_t gone = GonePid();
    const std::string here = ThisPlace() + "-";
    const std::string dead = ".out.png.tmp-" + here + std::to_string(gone) + "-0.png";
    const std::string dead_other = ".plate.0007.exr.tmp-" + here + std::to_string(gone) + "-12.exr";
    const std::string alive = ".out.png.tmp-" + here + std::to_string(getpid()) + "-3.png";
    const std::string not_ours = ".notes.txt.tmp-" + here + std::to_string(gone) + "-1.png";
    for (const std::string& name : {dead, dead_other, alive, not_ours}) {
        WriteBytes(Path(name), "half a file");
    }
    RunResult r = Lentora({"render", "in.png", "out.png", "--fov", "60"});
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_FALSE(fs::exists(Path(dead)));
    EXPECT_FALSE(fs::exists(Path(dead_other)));
    EXPECT_TRUE(fs::exists(Path(alive)));
    EXPECT_TRUE(fs::exists(Path(not_ours)));
    fs::remove(Path(alive));
    fs::remove(Path(not_ours));

    OIIO::ImageBuf big = Gradient(1600, 1200, 4, OIIO::TypeDesc::FLOAT);
    Write(big, Path("big.exr"));
    RunOptions in_folder;
    in_folder.working_directory = dir_;
    lentora::test::Child run(LENTORA_TEST_PROGRAM,
                             {"render", "big.exr", "seq.####.exr", "--frames", "1-400", "--fov",
                              "0@1,90@400", "--reverse", "--resize", "max2x"},
                             dir_ / ".hup.stdout", dir_ / ".hup.stderr", in_folder);
    // Once the first frame is there, the run is writing its frames.
    for (int i = 0; i < 600 && !fs::exists(Path("seq.0001.exr")); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    kill(run.Pid(), SIGHUP);
    const RunResult hung_up = run.Wait();
    ASSERT_EQ(hung_up.signal, 0) << "ended by signal " << hung_up.signal;
    EXPECT_EQ(hung_up.exit_code, 130) << hung_up.err;
    EXPECT_TRUE(Leftovers().empty());
}

// On a farm every node writes into one shared folder, and containers on one machine into one
// volume: a run removes only the leftovers of its own machine and PID namespace, whose process
// ids it can look up. Runs here take the host name "node.farm_7" (a UTS namespace of their own),
// some of them in a PID namespace of their own too. A run killed while it writes leaves a genuine
// temporary; a run in another PID namespace keeps it, and so every temporary of a process alive
// here, a former name (".NAME.tmp-PID-N.EXT", which does not say where it was written) changed
// less than a day ago and the temporaries of another host; a run in the killed one's namespace
// removes it, and a former name left for two days. (Before, the run in the other namespace
// removed every temporary whose process id did not exist there.)
TEST_F(ImageFiles, OnlyLeftoversOfThisHostAndPidNamespaceAreRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    if (std::system("unshare --uts --pid --fork --mount-proc true 2>/dev/null") != 0) {
        GTEST_SKIP() << "unshare cannot make UTS and PID namespaces here";
    }
    // The program as it starts in namespaces of its own: the host name set, then exec.
    const auto in_namespaces = [](bool own_pids, std::vector<std::string> args) {
        std::vector<std::string> line = {"/usr/bin/unshare", "--uts"};
        if (own_pids) line.insert(line.end(), {"--pid", "--fork", "--mount-proc"});
        line.insert(
            line.end(),
            {"/bin/sh", "-c", "echo node.farm_7 > /proc/sys/kernel/hostname && exec \"$0\" \"$@\"",
             LENTORA_TEST_PROGRAM});
        line.insert(line.end(), args.begin(), args.end());
        return line;
    };
    const std::string here = "node_2efarm_5f7-" + PidNamespace() + "-";

    // A genuine leftover: a run in this PID namespace killed while its temporary exists.
    Write(Gradient(1600, 1200, 4, OIIO::TypeDesc::FLOAT), Path("big.exr"));
    std::string leftover;
    for (int attempt = 0; attempt < 5 && leftover.empty(); ++attempt) {
        std::vector<std::string> line = in_namespaces(
            false,
            {"render", "big.exr", "killed.exr", "--fov", "60", "--reverse", "--resize", "max2x"});
        std::vector<char*> argv;
        for (std::string& a : line) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string folder = dir_.string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            if (chdir(folder.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 20000 && leftover.empty(); ++i) {
            for (const std::string& name : Leftovers()) {
                if (name.starts_with(".killed.exr.tmp-")) leftover = name;
            }
            if (leftover.empty()) std::this_thread::sleep_for(1ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fs::remove(Path("killed.exr"));
    }
    ASSERT_FALSE(leftover.empty()) << "no run was caught while it wrote";
    ASSERT_TRUE(fs::exists(Path(leftover)));
    EXPECT_TRUE(leftover.starts_with(".killed.exr.tmp-" + here)) << leftover;
    EXPECT_TRUE(leftover.ends_with(".exr")) << leftover;

    Write(Gradient(32, 24, 3, OIIO::TypeDesc::UINT8), Path("in.png"));
    const std::string gone = std::to_string(GonePid());
    const std::string alive = std::to_string(getpid());
    const std::string alive_here = ".out.png.tmp-" + here + alive + "-1.png";
    const std::string alive_former = ".out.png.tmp-" + alive + "-3.png";
    const std::string fresh_former = ".out.png.tmp-" + gone + "-0.png";
    const std::string other_host = ".out.png.tmp-node-2-" + PidNamespace() + "-" + gone + "-0.png";
    for (const std::string& name : {alive_here, alive_former, fresh_former, other_host}) {
        WriteBytes(Path(name), "half a file");
    }
    const auto exist = [&](const std::vector<std::string>& names) {
        for (const std::string& name : names) EXPECT_TRUE(fs::exists(Path(name))) << name;
    };

    RunResult r = RunProgram(in_namespaces(true, {"render", "in.png", "out.png", "--fov", "60"}));
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    exist({leftover, alive_here, alive_former, fresh_former, other_host});

    const std::string old_former = ".plate.0007.exr.tmp-" + gone + "-12.exr";
    WriteBytes(Path(old_former), "half a file");
    fs::last_write_time(Path(old_former),
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    r = RunProgram(in_namespaces(false, {"render", "in.png", "out.png", "--fov", "60"}));
    ASSERT_EQ(r.exit_code, kExitOk) << r.err;
    EXPECT_FALSE(fs::exists(Path(leftover)));
    EXPECT_FALSE(fs::exists(Path(old_former)));
    exist({alive_here, alive_former, fresh_former, other_host});
}

// A 157-byte PNG whose header claims 20000 x 20000 pixels is refused before its pixels' memory is
// taken (under a 1 GiB address-space limit the program would otherwise run out of it).
TEST_F(ImageFiles, AHeaderClaimingMorePixelsThanTheFileHoldsIsRefusedFirst) {
    Write(Gradient(4, 4, 3, OIIO::TypeDesc::UINT8), Path("small.png"));
    std::string png = ReadText(Path("small.png"));
    ASSERT_EQ(png.substr(12, 4), "IHDR");
    PutBigEndian(png, 16, 20000);
    PutBigEndian(png, 20, 20000);
    PutBigEndian(png, 29, Crc32(reinterpret_cast<const unsigned char*>(png.data()) + 12, 17));
    WriteBytes(Path("huge.png"), png);
    RunOptions limited;
    // The sanitizers reserve far more address space than any limit leaves; their builds run
    // without one and still must refuse the file by its header.
    if (std::string(LENTORA_TEST_SANITIZE).empty()) {
        limited.address_space = rlim_t{1} << 30;
    }
    // The same claim in an uncompressed TIFF of a few hundred bytes.
    WriteBytes(Path("huge.tif"), TiffCutShort(20000, 20000, 100));
    for (const char* name : {"huge.png", "huge.tif"}) {
        SCOPED_TRACE(name);
        const RunResult r = Lentora({"render", name, "out.png", "--fov", "60"}, limited);
        EXPECT_EQ(r.exit_code, kExitInput) << r.err;
        EXPECT_NE(r.err.find("20000 x 20000"), std::string::npos) << r.err;
        EXPECT_EQ(Lines(r.err), 1) << r.err;
    }
}

/// A TIFF of parts directories of width x height grey 8-bit pixels (Deflate) that all share one
/// strip of zeros: a few kilobytes that claim parts x width x height bytes of pixels.
std::string TiffOfSharedParts(int parts, uint32_t width, uint32_t height) {
    std::vector<unsigned char> zeros(static_cast<size_t>(width) * height, 0);
    uLongf packed_size = compressBound(static_cast<uLong>(zeros.size()));
    std::vector<unsigned char> packed(packed_size);
    EXPECT_EQ(compress(packed.data(), &packed_size, zeros.data(), static_cast<uLong>(zeros.size())),
              Z_OK);
    std::string t;
    auto u16 = [&](uint16_t v) {
        t.push_back(static_cast<char>(v & 0xFF)), t.push_back(static_cast<char>(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const uint16_t entries = 9;
    const uint32_t strip_at = 8;
    const auto strip_bytes = static_cast<uint32_t>(packed_size);
    const uint32_t first_ifd = (strip_at + strip_bytes + 1) / 2 * 2;
    const uint32_t ifd_bytes = 2 + entries * 12 + 4;
    t += "II";
    u16(42);
    u32(first_ifd);
    t.append(reinterpret_cast<const char*>(packed.data()), strip_bytes);
    while (t.size() < first_ifd) t.push_back('\0');
    for (int d = 0; d < parts; ++d) {
        u16(entries);
        auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
            u16(tag);
            u16(type);
            u32(1);
            if (type == 3) {
                u16(static_cast<uint16_t>(value));
                u16(0);
            } else {
                u32(value);
            }
        };
        entry(256, 4, width);
        entry(257, 4, height);
        entry(258, 3, 8);
        entry(259, 3, 8);  // Deflate
        entry(262, 3, 1);  // min-is-black
        entry(273, 4, strip_at);
        entry(277, 3, 1);
        entry(278, 4, height);
        entry(279, 4, strip_bytes);
        u32(d + 1 < parts ? first_ifd + static_cast<uint32_t>(d + 1) * ifd_bytes : 0);
    }
    return t;
}

// A file of a few kilobytes whose hundred directories share one strip claims 1.6 GB of pixels,
// which each directory alone may claim: the parts together are held to what the file's bytes
// can hold, and the file is refused before their memory is taken.
TEST_F(ImageFiles, PartsThatTogetherClaimMoreThanTheFileHoldsAreRefused) {
    const std::string tiff = TiffOfSharedParts(100, 4096, 4096);
    ASSERT_LT(tiff.size(), size_t{64} << 10);
    WriteBytes(Path("parts.tif"), tiff);
    RunOptions limited;
    if (std::string(LENTORA_TEST_SANITIZE).empty()) limited.address_space = rlim_t{3} << 30;
    const RunResult r = Lentora({"render", "parts.tif", "out.exr", "--fov", "60"}, limited);
    EXPECT_EQ(r.exit_code, kExitInput) << r.err;
    EXPECT_NE(r.err.find("parts claim more pixels than its"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.exr")));
    // One such directory alone is a picture like any other.
    WriteBytes(Path("one.tif"), TiffOfSharedParts(1, 4096, 4096));
    const RunResult one = Lentora({"render", "one.tif", "one.exr", "--fov", "60"});
    EXPECT_EQ(one.exit_code, kExitOk) << one.err;
}

// A 424-byte TIFF of 5 x 4 pixels with 12,384 samples each (found by the image-reading fuzz
// target): every channel is kept (OpenEXR holds them), read with one decode of the file rather than
// one per run of three channels (12 s before, and more than a minute for a 373-byte one of 56,338
// samples); a format that cannot hold them is refused in one short line that names a few.
TEST_F(ImageFiles, AThousandsOfChannelsTiffIsReadOnceAndRefusedInShortWhereItCannotBeHeld) {
    const std::string input = LENTORA_TEST_DATA "/thousands-of-samples-per-pixel.tif";
    const RunResult kept = Lentora({"render", input, "out.exr", "--fov", "60"});
    ASSERT_EQ(kept.exit_code, kExitOk) << kept.err.substr(0, 2000);
    const std::optional<OIIO::ImageSpec> out = SpecOf(Path("out.exr"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->nchannels, 12384);
    const RunResult refused = Lentora({"render", input, "out.png", "--fov", "60"});
    EXPECT_EQ(refused.exit_code, kExitOutput);
    EXPECT_NE(refused.err.find("12384 channels (R, G, B, channel3,"), std::string::npos)
        << refused.err.substr(0, 2000);
    EXPECT_NE(refused.err.find(" and 12376 more); write OpenEXR"), std::string::npos)
        << refused.err.substr(0, 2000);
    EXPECT_EQ(Lines(refused.err), 1);
    EXPECT_LT(refused.err.size(), 400u);
    EXPECT_FALSE(fs::exists(Path("out.png")));
}

}  // namespace
