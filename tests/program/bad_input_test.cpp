// SPDX-License-Identifier: Apache-2.0
// Bad input end to end: the lentora program, run as a child process the way a user runs it, on
// truncated, corrupt, empty, tiny and unsupported image files, on float pixels that are NaN or
// infinite, on missing and broken modules, on outputs whose folder is missing, not a folder, not
// writable or full, and on an output too large for the memory it may use. Every case checks the
// exit status, the line the user reads, and that nothing is lost: no output or temporary file is
// left half-written and no input is changed. (cli_test.cpp beside it covers the program's
// messages for the common cases and interrupted sequences.)
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "programs/lentora/status.h"
#include "tests/support/child_process.h"
#include "tests/support/image_files.h"

namespace {

/// A smooth ramp over x, y and the channel, from 0.1 to 0.9.
float Ramp(int x, int y, int c, int width, int height) {
    return 0.1f + 0.8f *
                      (static_cast<float>(x) + 2.0f * static_cast<float>(y) +
                       7.0f * static_cast<float>(c)) /
                      (static_cast<float>(width) + 2.0f * static_cast<float>(height) + 21.0f);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's exit statuses, as its --help lists them.
using lentora::cli::kExitInput;
using lentora::cli::kExitMemory;
using lentora::cli::kExitModule;
using lentora::cli::kExitOk;
using lentora::cli::kExitOutput;

bool Sanitized() { return std::string(LENTORA_TEST_SANITIZE).find("address") != std::string::npos; }

using lentora::test::Child;
using lentora::test::ChildOptions;
using lentora::test::ChildResult;

/// Pixels of a test image: interleaved float channels.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 4;
    std::vector<float> pixels;

    float& At(int x, int y, int c) {
        return pixels[(static_cast<size_t>(y) * width + x) * channels + c];
    }
    float At(int x, int y, int c) const {
        return pixels[(static_cast<size_t>(y) * width + x) * channels + c];
    }
};

/// A smooth opaque picture, different in every pixel and channel.
Picture Gradient(int width, int height, int channels) {
    Picture picture{width, height, channels, {}};
    picture.pixels.resize(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const bool alpha = channels == 4 && c == 3;
                picture.At(x, y, c) = alpha ? 1.0f : Ramp(x, y, c, width, height);
            }
        }
    }
    return picture;
}

/// An opaque picture of noise, which no compression makes much smaller.
Picture Noise(int width, int height, int channels) {
    Picture picture{width, height, channels, {}};
    picture.pixels.resize(static_cast<size_t>(width) * height * channels);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (float& value : picture.pixels) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        value = static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
    }
    if (channels == 4) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) picture.At(x, y, 3) = 1.0f;
        }
    }
    return picture;
}

void WritePicture(const fs::path& path, const Picture& picture, OIIO::TypeDesc type) {
    const OIIO::ImageSpec spec(picture.width, picture.height, picture.channels, type);
    ASSERT_EQ(lentora::test::WriteImageFile(path, spec, picture.pixels.data()), "") << path;
}

/// Reads a whole file back as float pixels; nullopt when it is not a complete image.
std::optional<Picture> ReadPicture(const fs::path& path) {
    std::optional<lentora::test::ImageFile> file = lentora::test::ReadImageFile(path, false);
    if (!file) {
        return std::nullopt;
    }
    return Picture{file->spec.width, file->spec.height, file->spec.nchannels,
                   std::move(file->data)};
}

std::string ReadBytes(const fs::path& path) { return lentora::test::ReadText(path); }

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Names in folder, sorted.
std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// A mount of a small tmpfs that is taken down at the end of the scope; Mounted() is false where
/// the test may not mount.
class ScopedTmpfs {
public:
    ScopedTmpfs(const fs::path& where, const char* options, unsigned long flags = 0)
        : where_(where) {
        fs::create_directories(where_);
        mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", flags, options) == 0;
    }
    ~ScopedTmpfs() {
        if (mounted_) umount2(where_.c_str(), MNT_DETACH);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool Mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (fs::path(::testing::TempDir()) / "lentora-bad-input-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        WritePicture(dir_ / "good.png", Gradient(32, 24, 3), OIIO::TypeDesc::UINT8);
        WritePicture(dir_ / "good.exr", Gradient(32, 24, 4), OIIO::TypeDesc::FLOAT);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    /// Runs lentora with args (the module added) and waits for it.
    ChildResult Lentora(std::vector<std::string> args, const ChildOptions& options = {},
                        bool with_module = true) {
        if (with_module) {
            args.push_back("--module");
            args.push_back(LENTORA_TEST_MODULE);
        }
        Child child(LENTORA_TEST_PROGRAM, std::move(args), dir_ / "child.stdout",
                    dir_ / "child.stderr", options);
        return child.Wait();
    }

    /// The message the user reads: stderr without the child's leftovers of other libraries.
    static bool Mentions(const ChildResult& result, const std::string& text) {
        return result.err.find(text) != std::string::npos;
    }

    std::string P(const std::string& name) const { return (dir_ / name).string(); }

    /// The run failed as it should: status, a "lentora:" line naming what, and no output.
    void ExpectRefused(const ChildResult& result, int status, const std::string& named,
                       const std::string& output) {
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exit_code, status) << result.err;
        EXPECT_TRUE(Mentions(result, "lentora: ")) << result.err;
        EXPECT_TRUE(Mentions(result, named)) << result.err;
        EXPECT_FALSE(fs::exists(output)) << output;
    }

    fs::path dir_;
};

TEST_F(BadInput, PixelWindowAtTheEdgeOfTheIntegerRangeIsRefusedAsInput) {
    // TIFF stores the window's position as a free number; OpenImageIO reads it into 32 bits.
    const fs::path far = dir_ / "far.tif";
    {
        auto out = OIIO::ImageOutput::create(far.string());
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(4, 4, 4, OIIO::TypeDesc::UINT8);
        spec.x = std::numeric_limits<int>::max() - 2;
        spec.full_x = spec.x;
        ASSERT_TRUE(out->open(far.string(), spec)) << out->geterror();
        const std::vector<uint8_t> pixels(4 * 4 * 4, 128);
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data())) << out->geterror();
        ASSERT_TRUE(out->close());
    }
    const std::string out = P("out-far.exr");
    const ChildResult result =
        Lentora({"render", far.string(), out, "--fov", "30", "--reverse", "--resize", "max2x"});
    ExpectRefused(result, kExitInput, "far.tif", out);
    EXPECT_TRUE(Mentions(result, "pixel window")) << result.err;
}

TEST_F(BadInput, TruncatedCorruptEmptyAndForeignFilesAreRefusedAsInput) {
    const std::string png = ReadBytes(dir_ / "good.png");
    const std::string exr = ReadBytes(dir_ / "good.exr");
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string corrupt_png = png;
    for (size_t i = 64; i < corrupt_png.size(); i += 3) corrupt_png[i] = static_cast<char>(0xA5);
    std::string corrupt_exr = exr;
    for (size_t i = 400; i < corrupt_exr.size(); i += 5) corrupt_exr[i] = static_cast<char>(0x5A);
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const Case cases[] = {
        {"truncated.png", png.substr(0, png.size() / 2)},
        {"truncated.exr", exr.substr(0, exr.size() / 2)},
        {"header-only.exr", exr.substr(0, 300)},
        {"corrupt.png", corrupt_png},
        {"corrupt.exr", corrupt_exr},
        {"noise.exr", noise},
        {"empty.png", ""},
        {"empty.exr", ""},
        {"notes.txt", "not an image\n"},
        {"noise.xyz", noise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir_ / c.name, c.bytes);
        const std::string out = P(std::string("out-") + c.name + ".exr");
        const ChildResult result = Lentora({"render", P(c.name), out, "--fov", "60"});
        ExpectRefused(result, kExitInput, c.name, out);
        EXPECT_EQ(ReadBytes(dir_ / c.name), c.bytes) << "the input is unchanged";
    }
    EXPECT_EQ(Listing(dir_).size(), 2u + std::size(cases) + 2u) << "only inputs and the logs";
}

TEST_F(BadInput, OneByOneImagesRenderInEveryMode) {
    WritePicture(dir_ / "one.png", Gradient(1, 1, 3), OIIO::TypeDesc::UINT8);
    WritePicture(dir_ / "one.exr", Gradient(1, 1, 4), OIIO::TypeDesc::FLOAT);
    const std::vector<std::vector<std::string>> modes = {
        {"--fov", "90"},
        {"--fov", "90", "--reverse", "--resize", "max4x"},
        {"--fov", "179.99", "--optimal"},
        {"--fov", "120", "--reverse", "--optimal", "--resize", "max2x", "--path", "classic"},
    };
    for (const char* input : {"one.png", "one.exr"}) {
        for (const auto& mode : modes) {
            std::vector<std::string> args = {"render", P(input), P("out.exr")};
            args.insert(args.end(), mode.begin(), mode.end());
            SCOPED_TRACE(std::string(input) + " " + mode[1] +
                         (mode.size() > 2 ? " " + mode[2] : ""));
            const ChildResult result = Lentora(args);
            ASSERT_EQ(result.exit_code, kExitOk) << result.err;
            const std::optional<Picture> written = ReadPicture(dir_ / "out.exr");
            ASSERT_TRUE(written);
            EXPECT_GE(written->width, 1);
            EXPECT_GE(written->height, 1);
            for (const float v : written->pixels) EXPECT_TRUE(std::isfinite(v));
            fs::remove(dir_ / "out.exr");
        }
    }
}

TEST_F(BadInput, BrokenModulesAreRefusedWithTheLoadersReason) {
    WriteBytes(dir_ / "text.so", "not a shared object\n");
    WriteBytes(dir_ / "empty.so", "");
    struct Case {
        std::string module;
        std::string named;
    };
    const Case cases[] = {
        {P("text.so"), "text.so"},
        {P("empty.so"), "empty.so"},
        {dir_.string(), dir_.filename().string()},
        {LENTORA_TEST_REGISTRATION_ONLY_MODULE, "FilterMain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const ChildResult result =
            Lentora({"render", P("good.png"), P("out.png"), "--fov", "60", "--module", c.module},
                    {}, false);
        ExpectRefused(result, kExitModule, c.named, P("out.png"));
    }
}

TEST_F(BadInput, OutputFolderThatIsAFileOrBelowAFileIsRefusedBeforeAnyWork) {
    WriteBytes(dir_ / "plain-file", "x");
    for (const std::string& out : {P("plain-file/out.png"), P("plain-file/sub/out.png")}) {
        SCOPED_TRACE(out);
        const ChildResult result = Lentora({"render", P("good.png"), out, "--fov", "60"});
        ExpectRefused(result, kExitOutput, out, out);
        EXPECT_NE(result.err.find("plain-file\" is not a folder"), std::string::npos) << result.err;
    }
    EXPECT_EQ(ReadBytes(dir_ / "plain-file"), "x");
}

TEST_F(BadInput, OutputFolderThatIsNotWritableIsRefused) {
    const fs::path folder = dir_ / "read-only";
    std::optional<ScopedTmpfs> read_only_mount;
    if (geteuid() == 0) {
        // Root writes through permission bits; a read-only mount stops it.
        read_only_mount.emplace(folder, "size=64k", MS_RDONLY);
        if (!read_only_mount->Mounted()) {
            GTEST_SKIP() << "running as root without permission to mount: no folder can be made "
                            "unwritable for this test";
        }
    } else {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::string out = (folder / "out.png").string();
    const ChildResult result = Lentora({"render", P("good.png"), out, "--fov", "60"});
    ExpectRefused(result, kExitOutput, "read-only", out);
    if (geteuid() != 0) fs::permissions(folder, fs::perms::owner_all);
}

/// A full disk, met while the output is written: the write fails, the status says so, and
/// neither the output nor a temporary file is left.
void ExpectFullDiskRefused(const ChildResult& result, const fs::path& folder,
                           const fs::path& output) {
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exit_code, kExitOutput) << result.err;
    EXPECT_NE(result.err.find("lentora: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(output.filename().string()), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(output));
    for (const std::string& name : Listing(folder)) {
        EXPECT_TRUE(name == "child.stdout" || name == "child.stderr" || name.starts_with("big."))
            << "left behind: " << name;
    }
}

TEST_F(BadInput, FullDiskLeavesNoPartialFile) {
    // A 256 x 256 float RGBA image of noise needs about 1 MiB in any format; the disk holds
    // 256 KiB.
    WritePicture(dir_ / "big.exr", Noise(256, 256, 4), OIIO::TypeDesc::FLOAT);
    const fs::path small = dir_ / "small-disk";
    ScopedTmpfs disk(small, "size=256k");
    if (!disk.Mounted()) GTEST_SKIP() << "no permission to mount a small tmpfs";
    for (const char* name : {"out.tif", "out.exr"}) {
        SCOPED_TRACE(name);
        const fs::path out = small / name;
        const ChildResult result =
            Lentora({"render", P("big.exr"), out.string(), "--fov", "60", "--depth", "float"});
        ExpectFullDiskRefused(result, small, out);
    }
}

// The writers that open their own file (OpenImageIO's) do not all see a write the full disk
// refuses: SGI, BMP, Targa and FITS came out with holes that read back as black (35-47 % of the
// pixels) and exit 0. A table over those formats and the others such writers write, each on disks
// of several sizes below its output's (a 256 x 256 RGB noise image; 143 to 197 KiB): every run is
// refused with one line and leaves nothing. On a disk large enough the same run succeeds.
TEST_F(BadInput, FullDiskDuringAWriterThatOpensItsOwnFileIsRefusedAtEverySize) {
    WritePicture(dir_ / "noise.png", Noise(256, 256, 3), OIIO::TypeDesc::UINT8);
    const fs::path folder = dir_ / "disk";
    {
        ScopedTmpfs probe(folder, "size=64k");
        if (!probe.Mounted()) GTEST_SKIP() << "no permission to mount a small tmpfs";
    }
    const auto run = [&](const fs::path& out) {
        return Lentora({"render", P("noise.png"), out.string(), "--fov", "60"});
    };
    for (const char* format : {"sgi", "bmp", "tga", "fits", "dpx", "rla", "pnm", "iff"}) {
        const fs::path out = folder / (std::string("out.") + format);
        uintmax_t bytes = 0;
        {
            ScopedTmpfs roomy(folder, "size=1m");
            ASSERT_TRUE(roomy.Mounted());
            const ChildResult result = run(out);
            ASSERT_EQ(result.exit_code, kExitOk) << format << ": " << result.err;
            ASSERT_TRUE(ReadPicture(out)) << format;
            bytes = fs::file_size(out);
        }
        for (const double fraction : {0.2, 0.5, 0.8, 0.95}) {
            const uintmax_t size = std::max<uintmax_t>(
                4096, static_cast<uintmax_t>(static_cast<double>(bytes) * fraction) / 4096 * 4096);
            SCOPED_TRACE(std::string(format) + " (" + std::to_string(bytes) +
                         " bytes) on a disk of " + std::to_string(size));
            ScopedTmpfs disk(folder, ("size=" + std::to_string(size)).c_str());
            ASSERT_TRUE(disk.Mounted());
            const ChildResult result = run(out);
            ExpectFullDiskRefused(result, folder, out);
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

// Formats OpenImageIO reads but does not write are refused as such, not as a
// writer short of memory (they were exit 6, "out of memory to start its writer").
TEST_F(BadInput, AnOutputInAFormatThatIsReadOnlyIsRefusedAsSuch) {
    WritePicture(dir_ / "in.png", Gradient(16, 8, 3), OIIO::TypeDesc::UINT8);
    for (const char* extension : {"psd", "dds", "cin", "cr2", "dcm"}) {
        SCOPED_TRACE(extension);
        const fs::path out = dir_ / (std::string("out.") + extension);
        const ChildResult result = Lentora({"render", P("in.png"), out.string(), "--fov", "30"});
        EXPECT_EQ(result.exit_code, kExitOutput) << result.err;
        EXPECT_EQ(result.err, "lentora: cannot write \"" + out.string() + "\"" + ": ." + extension +
                                  " files can be read but not written; write OpenEXR (.exr), "
                                  "TIFF (.tif), PNG or JPEG\n");
        EXPECT_FALSE(fs::exists(out));
    }
}

// OpenImageIO 2.4's IFF writer stores a 16-bit alpha that is neither 0 nor 1 with its two bytes
// swapped where its run-length coding finds runs (a plate of alpha 0.5, 32768, came out with
// alpha 128, exit 0). Now that every pixel of such a writer's file is compared, the
// output is refused and nothing is left; at 8 bits the same plate is written.
TEST_F(BadInput, SixteenBitAlphaThatTheIffWriterCorruptsIsRefused) {
    Picture plate = Gradient(64, 48, 4);
    for (int y = 0; y < plate.height; ++y) {
        for (int x = 0; x < plate.width; ++x) plate.At(x, y, 3) = 0.5f;
    }
    WritePicture(dir_ / "half-transparent.tif", plate, OIIO::TypeDesc::UINT16);
    const ChildResult refused = Lentora(
        {"render", P("half-transparent.tif"), P("out.iff"), "--fov", "0.001", "--depth", "16"});
    ExpectRefused(refused, kExitOutput, "the written file differs from the image: channel A",
                  P("out.iff"));
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"child.stderr", "child.stdout", "good.exr",
                                                       "good.png", "half-transparent.tif"}));
    const ChildResult eight = Lentora(
        {"render", P("half-transparent.tif"), P("out.iff"), "--fov", "0.001", "--depth", "8"});
    EXPECT_EQ(eight.exit_code, kExitOk) << eight.err;
}

TEST_F(BadInput, FileSizeLimitLeavesNoPartialFile) {
    // The same failure without a mount: the process may not write more than 100 KiB per file.
    WritePicture(dir_ / "big.exr", Noise(256, 256, 4), OIIO::TypeDesc::FLOAT);
    const fs::path folder = dir_ / "limited";
    fs::create_directories(folder);
    ChildOptions limited;
    limited.file_size = 100 * 1024;
    // PNG's writer does not report a write that falls short; the program must still notice.
    for (const char* name : {"out.tif", "out.exr", "out.png"}) {
        SCOPED_TRACE(name);
        const fs::path out = folder / name;
        const ChildResult result = Lentora(
            {"render", P("big.exr"), out.string(), "--fov", "60", "--depth", "float"}, limited);
        ExpectFullDiskRefused(result, folder, out);
    }
}

TEST_F(BadInput, UnlimitedFloatOutputBeyondTheMemoryLimitIsRefused) {
    // Field of view 90 with distortion removed puts every corner of the input outside the lens:
    // "Unlimited" asks for 29998 x 29998 float pixels, 13.4 GiB, whatever the input's size.
    WritePicture(dir_ / "small.exr", Gradient(16, 16, 4), OIIO::TypeDesc::FLOAT);
    ChildOptions options;
    if (Sanitized()) {
        // The address sanitizer reserves far more address space than any limit allows; its own
        // allocation limit plays the part of RLIMIT_AS.
        const char* inherited = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") +
                                      (inherited != nullptr ? inherited : "") +
                                      ":allocator_may_return_null=1:max_allocation_size_mb=4096");
    } else {
        options.address_space = rlim_t{4} << 30;
    }
    for (const char* path : {"region", "classic"}) {
        SCOPED_TRACE(path);
        const ChildResult result =
            Lentora({"render", P("small.exr"), P("huge.exr"), "--fov", "90", "--reverse",
                     "--resize", "unlimited", "--depth", "float", "--path", path},
                    options);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exit_code, kExitMemory) << result.err;
        EXPECT_TRUE(Mentions(result, "29998")) << result.err;
        EXPECT_FALSE(fs::exists(dir_ / "huge.exr"));
    }
}

/// Number of lines of a text.
int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

/// Options that preload the stand-in GIF reader, doing what (see stand_in_gif_reader.c).
ChildOptions WithGifReader(const std::string& what, const fs::path& pid_file = {}) {
    ChildOptions options;
    options.environment.push_back(std::string("LD_PRELOAD=") + LENTORA_TEST_GIF_STAND_IN);
    options.environment.push_back("LENTORA_TEST_GIF=" + what);
    if (!pid_file.empty())
        options.environment.push_back("LENTORA_TEST_GIF_PID=" + pid_file.string());
    if (Sanitized()) {
        // The address sanitizer wants its runtime first among the libraries; the stand-in,
        // preloaded, comes before it.
        const char* inherited = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") +
                                      (inherited != nullptr ? inherited : "") +
                                      ":verify_asan_link_order=0");
    }
    return options;
}

/// True while process pid exists and is not a zombie.
bool Running(pid_t pid) {
    const std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Files on which OpenImageIO's readers fail badly are read by the program's own readers, in the
// program, which refuse them with one line: a TIFF on which OpenImageIO's TIFF reader frees a
// pointer it did not allocate (oiiotool dies of SIGSEGV), and a JPEG with bytes between its start
// marker and its first segment, on which OpenImageIO's IPTC decoding reads 20 KB past a 215-byte
// buffer (found by the image-reading fuzz target; the program rendered it through OpenImageIO).
TEST_F(BadInput, FilesThatCrashOpenImageIOAreRefusedByTheProgramsOwnReadersWithOneLine) {
    for (const char* name : {"zip-strips-crash-oiio.tif", "soi-then-garbage-overreads-oiio.jpg"}) {
        SCOPED_TRACE(name);
        const std::string input = std::string(LENTORA_TEST_DATA "/") + name;
        const ChildResult result = Lentora({"render", input, P("out.png"), "--fov", "60"});
        ExpectRefused(result, kExitInput, name, P("out.png"));
        EXPECT_TRUE(Mentions(result, "lentora: cannot read")) << result.err;
        EXPECT_EQ(Lines(result.err), 1) << result.err;
    }
}

/// One file whose reader crashes, a case of the table below.
struct CrashingRead {
    const char* name;
    const char* data_file;    ///< in the tests' data folder; null: a small GIF made by the test
    const char* gif_reader;   ///< what the stand-in GIF reader does; null: no stand-in
    bool heap_check = false;  ///< the crash is glibc's heap check catching an overrun
};

/// Shown in the test's name, where the case's pointers would otherwise print as bytes.
void PrintTo(const CrashingRead& c, std::ostream* os) { *os << c.name; }

class AReaderCrashingOnAFile : public BadInput,
                               public ::testing::WithParamInterface<CrashingRead> {};

// A reader of a format outside the core set that crashes on a file takes only its own process
// down: the program says it cannot read the file, in one line, exits 3 and writes nothing (it
// died of the reader's signal, the file half-read). The IFF files are real: their run lengths
// corrupt the heap of OpenImageIO's IFF reader, which aborts; so is the DPX file, whose header
// makes OpenImageIO's DPX reader fail an assertion (found by the image-reading fuzz target). The
// GIF reader is a stand-in preloaded into the program that crashes as the GIF reader did on mutated
// files (SIGFPE) and as any reader may (SIGSEGV).
TEST_P(AReaderCrashingOnAFile, IsAFailedReadWithOneLine) {
    const CrashingRead& c = GetParam();
    WritePicture(dir_ / "small.gif", Gradient(16, 16, 4), OIIO::TypeDesc::UINT8);
    if (std::string(LENTORA_TEST_SANITIZE) == "thread") {
        GTEST_SKIP() << "thread-sanitizer builds read every file in the program itself";
    }
    // The IFF files crash where glibc's heap checks catch the overrun; a sanitizer's own heap
    // lets an uninstrumented library's overrun pass.
    if (c.heap_check && !std::string(LENTORA_TEST_SANITIZE).empty()) {
        GTEST_SKIP() << "a sanitizer's heap lets the overrun pass";
    }
    const std::string input =
        c.data_file != nullptr ? std::string(LENTORA_TEST_DATA "/") + c.data_file : P("small.gif");
    const ChildOptions options =
        c.gif_reader != nullptr ? WithGifReader(c.gif_reader) : ChildOptions{};
    for (const char* out : {"out.png", "out.iff"}) {
        SCOPED_TRACE(out);
        const ChildResult result = Lentora({"render", input, P(out), "--fov", "60"}, options);
        ExpectRefused(result, kExitInput, fs::path(input).filename().string(), P(out));
        EXPECT_TRUE(Mentions(result, "lentora: cannot read")) << result.err;
        EXPECT_EQ(Lines(result.err), 1) << result.err;
    }
    // A sequence stops at the frame whose reader crashed, as at any unreadable frame.
    const ChildResult sequence =
        Lentora({"render", input, P("seq.%04d.png"), "--frames", "1-3", "--fov", "60"}, options);
    EXPECT_EQ(sequence.exit_code, kExitInput) << sequence.err;
    EXPECT_EQ(Lines(sequence.err), 1) << sequence.err;
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"child.stderr", "child.stdout", "good.exr",
                                                       "good.png", "small.gif"}));
}

// One case a test, so that CTest runs them side by side.
INSTANTIATE_TEST_SUITE_P(
    BadInput, AReaderCrashingOnAFile,
    ::testing::Values(CrashingRead{"iff_overrun_1", "rle-overrun-1.iff", nullptr, true},
                      CrashingRead{"iff_overrun_2", "rle-overrun-2.iff", nullptr, true},
                      CrashingRead{"dpx_header", "header-array-length.dpx", nullptr},
                      CrashingRead{"gif_fpe", nullptr, "fpe"},
                      CrashingRead{"gif_segv", nullptr, "segv"}),
    [](const ::testing::TestParamInfo<CrashingRead>& param_info) {
        return std::string(param_info.param.name);
    });

// A reader that never returns (the stand-in GIF reader, waiting for ever inside the open) ends
// with the program's first SIGTERM, sent to the program alone: exit 130, one line, and the
// reader's process is gone with it.
TEST_F(BadInput, AReaderThatHangsEndsWithTheFirstSignal) {
    if (std::string(LENTORA_TEST_SANITIZE) == "thread") {
        GTEST_SKIP() << "thread-sanitizer builds read every file in the program itself";
    }
    WritePicture(dir_ / "small.gif", Gradient(16, 16, 4), OIIO::TypeDesc::UINT8);
    const fs::path pid_file = dir_ / "reader.pid";
    Child child(
        LENTORA_TEST_PROGRAM,
        {"render", P("small.gif"), P("out.png"), "--fov", "60", "--module", LENTORA_TEST_MODULE},
        dir_ / "child.stdout", dir_ / "child.stderr", WithGifReader("hang", pid_file));
    pid_t reader = 0;
    for (int i = 0; i < 6000 && reader == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        reader = static_cast<pid_t>(std::atoi(ReadBytes(pid_file).c_str()));
    }
    ASSERT_GT(reader, 0) << "the reader never started";
    ASSERT_NE(reader, child.Pid()) << "the file was read in the program itself";
    ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
    const ChildResult result = child.Wait();
    EXPECT_EQ(result.Status(), 130) << result.err;
    EXPECT_EQ(Lines(result.err), 1) << result.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    bool running = true;
    for (int i = 0; i < 500 && running; ++i) {
        running = Running(reader);
        if (running) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(running) << "the reader process outlived the program";
}

/// Renders input into output (float EXR) with the lens args; the written pixels.
class NonFinite : public BadInput {
protected:
    Picture Render(const Picture& input, const std::vector<std::string>& lens) {
        WritePicture(dir_ / "in.exr", input, OIIO::TypeDesc::FLOAT);
        std::vector<std::string> args = {"render", P("in.exr"), P("out.exr"), "--depth", "float"};
        args.insert(args.end(), lens.begin(), lens.end());
        const ChildResult result = Lentora(args);
        EXPECT_EQ(result.exit_code, kExitOk) << result.err;
        std::optional<Picture> output = ReadPicture(dir_ / "out.exr");
        EXPECT_TRUE(output);
        fs::remove(dir_ / "out.exr");
        return output.value_or(Picture{});
    }
};

TEST_F(NonFinite, NanAndInfinitePixelsStayWithinTheFootprintsThatTouchThem) {
    struct Bad {
        int x;
        int y;
        float value;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Bad bad[] = {{20, 12, nan}, {33, 25, inf}, {9, 27, -inf}};
    const Picture clean = Gradient(48, 36, 4);
    // The same picture with the bad pixels made very bright: every output pixel whose footprint
    // touches one of them differs from the clean render. These are the only pixels the NaN and
    // infinities may reach.
    Picture marked = clean;
    Picture broken = clean;
    for (const Bad& b : bad) {
        for (int c = 0; c < 3; ++c) {
            marked.At(b.x, b.y, c) = 1000.0f;
            broken.At(b.x, b.y, c) = b.value;
        }
        if (std::isnan(b.value)) broken.At(b.x, b.y, 3) = nan;
    }

    const std::vector<std::vector<std::string>> modes = {
        {"--fov", "90"},
        {"--fov", "90", "--quality", "draft"},
        {"--fov", "100", "--reverse"},
        {"--fov", "75", "--optimal"},
        {"--fov", "75", "--reverse", "--optimal"},
        {"--fov", "90", "--path", "classic"},
    };
    for (const auto& mode : modes) {
        std::string name;
        for (const std::string& m : mode) name += m + " ";
        SCOPED_TRACE(name);
        const Picture reference = Render(clean, mode);
        const Picture touched = Render(marked, mode);
        const Picture result = Render(broken, mode);
        ASSERT_EQ(result.pixels.size(), reference.pixels.size());
        ASSERT_EQ(touched.pixels.size(), reference.pixels.size());
        int64_t reached = 0;
        int64_t spread = 0;
        int64_t changed = 0;
        for (int y = 0; y < reference.height; ++y) {
            for (int x = 0; x < reference.width; ++x) {
                bool is_touched = false;
                for (int c = 0; c < 4; ++c) {
                    is_touched |= std::fabs(touched.At(x, y, c) - reference.At(x, y, c)) > 1e-3f;
                }
                for (int c = 0; c < 4; ++c) {
                    const float v = result.At(x, y, c);
                    if (is_touched) {
                        reached += std::isfinite(v) ? 0 : 1;
                    } else if (!std::isfinite(v)) {
                        ++spread;
                    } else if (std::fabs(v - reference.At(x, y, c)) > 1e-5f) {
                        ++changed;
                    }
                }
            }
        }
        EXPECT_EQ(spread, 0) << "NaN or infinite channels outside the footprints that touch a "
                                "bad pixel";
        EXPECT_EQ(changed, 0) << "finite channels changed outside those footprints";
        EXPECT_GT(reached, 0) << "the bad pixels show where they are sampled";
    }
}

}  // namespace
