// SPDX-License-Identifier: Apache-2.0
// Google Benchmark cases of the core formats' readers and writers against OpenImageIO's, on
// 3840 x 2160 frames: OpenEXR half RGBA (ZIP), PNG 8-bit RGBA, JPEG 8-bit RGB, and TIFF 8-bit RGB
// and 16-bit RGBA, uncompressed and LZW (TIFF read on one thread and on all). Each iteration runs
// ours and then OpenImageIO's on the same pixels and the same file, so that both see the same
// load on a shared machine; the reported time is ours, and the counters give both times and
// their ratio (ours/oiio below 1: ours is faster).
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "imageio/image_file.h"

namespace {

namespace fs = std::filesystem;
namespace io = lentora::cli::io;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

/// The folder the cases write their files into, removed when the program ends.
const fs::path& Folder() {
    struct Dir {
        fs::path path;
        Dir() {
            std::string pattern = (fs::temp_directory_path() / "lentora_io_bench_XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
        }
        ~Dir() {
            std::error_code ignored;
            if (!path.empty()) fs::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}

/// One step of a case: true when it succeeded, else the reason in *why.
using Step = std::function<bool(std::string* why)>;

double Seconds(const Step& step, std::string* why, bool* ok) {
    const auto start = std::chrono::steady_clock::now();
    *ok = step(why);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Runs ours and theirs once an iteration; the iteration's time is ours.
void Compare(benchmark::State& state, const Step& ours, const Step& theirs) {
    double ours_total = 0.0;
    double theirs_total = 0.0;
    for (auto _ : state) {
        std::string why;
        bool ok = false;
        const double a = Seconds(ours, &why, &ok);
        if (!ok) {
            state.SkipWithError(("ours: " + why).c_str());
            break;
        }
        const double b = Seconds(theirs, &why, &ok);
        if (!ok) {
            state.SkipWithError(("OpenImageIO: " + why).c_str());
            break;
        }
        ours_total += a;
        theirs_total += b;
        state.SetIterationTime(a);
    }
    if (theirs_total <= 0.0) return;
    using benchmark::Counter;
    state.counters["ours_ms"] = Counter(ours_total * 1e3, Counter::kAvgIterations);
    state.counters["oiio_ms"] = Counter(theirs_total * 1e3, Counter::kAvgIterations);
    state.counters["ours/oiio"] = ours_total / theirs_total;
}

/// A frame of one format: the samples both writers are given (in the file's type, contiguous),
/// and the file OpenImageIO wrote from them, which both readers read.
struct Frame {
    const char* format;       // "exr", "png", "jpeg", "tiff"
    const char* extension;    // of the files written
    int channels;             // in the file
    io::Type file_type;       // of the samples in the file
    io::Type ours_type;       // of the samples given to the writers and asked of the readers
    const char* compression;  // nullptr: the writer's default
    std::vector<uint8_t> samples;
    fs::path file;
};

/// Samples with smooth gradients and some noise, as photographs have, so that the codecs
/// compress them as they would real frames.
std::vector<uint8_t> Samples(int channels, size_t sample_size, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t count = static_cast<size_t>(kWidth) * kHeight * static_cast<size_t>(channels);
    std::vector<uint8_t> bytes(count * sample_size);
    size_t i = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < channels; ++c, ++i) {
                const double v =
                    ((x * (3 + c) + y * (5 - c)) % 4096 + static_cast<int>(rng() % 64)) / 4160.0;
                if (sample_size == 1) {
                    bytes[i] = static_cast<uint8_t>(v * 255.0);
                } else {
                    const auto s = static_cast<uint16_t>(v * 65535.0);
                    std::memcpy(&bytes[2 * i], &s, 2);
                }
            }
        }
    }
    return bytes;
}

OIIO::TypeDesc Oiio(io::Type t) {
    return OIIO::TypeDesc(static_cast<OIIO::TypeDesc::BASETYPE>(t.base));
}

OIIO::ImageSpec OiioSpec(const Frame& f) {
    OIIO::ImageSpec spec(kWidth, kHeight, f.channels, Oiio(f.file_type));
    if (f.compression != nullptr) spec.attribute("compression", f.compression);
    // The samples as given, alpha or not, as the program hands them over.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    return spec;
}

bool WriteOiio(const Frame& f, const fs::path& path, std::string* why) {
    auto out = OIIO::ImageOutput::create(path.string());
    if (!out) {
        *why = OIIO::geterror();
        return false;
    }
    if (!out->open(path.string(), OiioSpec(f)) ||
        !out->write_image(Oiio(f.ours_type), f.samples.data()) || !out->close()) {
        *why = out->geterror();
        return false;
    }
    return true;
}

bool WriteOurs(const Frame& f, const fs::path& path, std::string* why) {
    const std::string format = f.format;
    std::unique_ptr<io::ImageOutput> out = format == "exr"    ? io::CreateExrOutput()
                                           : format == "png"  ? io::CreatePngOutput()
                                           : format == "jpeg" ? io::CreateJpegOutput()
                                                              : io::CreateTiffOutput();
    // In bands of rows, as the program gives them.
    io::ImageSpec spec(kWidth, kHeight, f.channels, f.file_type);
    if (f.compression != nullptr) spec.set("compression", f.compression);
    if (f.channels == 4) spec.set("oiio:UnassociatedAlpha", 1);
    if (!out->open(path.string(), {spec})) {
        *why = out->error();
        return false;
    }
    const auto xstride = static_cast<ptrdiff_t>(f.ours_type.BaseSize()) * f.channels;
    const ptrdiff_t ystride = xstride * kWidth;
    for (int y = 0; y < kHeight; y += 256) {
        if (!out->write_rows(0, y, std::min(kHeight, y + 256), f.ours_type,
                             f.samples.data() + y * ystride, xstride, ystride)) {
            *why = out->error();
            return false;
        }
    }
    if (!out->close()) {
        *why = out->error();
        return false;
    }
    return true;
}

/// Reads the frame's file into 4-sample pixels (as the program reads colour and alpha).
bool ReadOurs(const Frame& f, std::vector<uint8_t>& into, std::string* why) {
    const std::string format = f.format;
    std::string error;
    std::unique_ptr<io::ImageInput> in =
        format == "exr"    ? io::OpenExrInput(f.file.string(), error)
        : format == "png"  ? io::OpenPngInput(f.file.string(), error)
        : format == "jpeg" ? io::OpenJpegInput(f.file.string(), error)
                           : io::OpenTiffInput(f.file.string(), error);
    if (!in) {
        *why = error;
        return false;
    }
    const auto xstride = static_cast<ptrdiff_t>(f.ours_type.BaseSize()) * 4;
    if (!in->read_image(0, f.channels, f.ours_type, into.data(), xstride, xstride * kWidth)) {
        *why = in->error();
        return false;
    }
    return true;
}

bool ReadOiio(const Frame& f, std::vector<uint8_t>& into, std::string* why) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(f.file.string(), &config);
    if (!in) {
        *why = OIIO::geterror();
        return false;
    }
    const auto xstride = static_cast<ptrdiff_t>(f.ours_type.BaseSize()) * 4;
    if (!in->read_image(0, 0, 0, f.channels, Oiio(f.ours_type), into.data(), xstride,
                        xstride * kWidth)) {
        *why = in->geterror();
        return false;
    }
    return true;
}

/// The frames, made (and written by OpenImageIO) on first use.
std::vector<Frame>& Frames() {
    static std::vector<Frame> frames = [] {
        std::vector<Frame> f;
        // Half OpenEXR from float samples, as the program writes a float render.
        f.push_back({"exr", "exr", 4, io::kHalf, io::kFloat, "zip", {}, {}});
        f.push_back({"png", "png", 4, io::kUint8, io::kUint8, nullptr, {}, {}});
        f.push_back({"jpeg", "jpg", 3, io::kUint8, io::kUint8, nullptr, {}, {}});
        f.push_back({"tiff", "tif", 3, io::kUint8, io::kUint8, "none", {}, {}});
        f.push_back({"tiff", "tif", 3, io::kUint8, io::kUint8, "lzw", {}, {}});
        f.push_back({"tiff", "tif", 4, io::kUint16, io::kUint16, "none", {}, {}});
        f.push_back({"tiff", "tif", 4, io::kUint16, io::kUint16, "lzw", {}, {}});
        return f;
    }();
    return frames;
}

Frame& Prepared(size_t index) {
    Frame& f = Frames()[index];
    if (!f.file.empty()) return f;
    if (f.ours_type == io::kFloat) {
        const std::vector<uint8_t> bytes = Samples(f.channels, 2, 1);
        f.samples.resize(bytes.size() * 2);
        for (size_t i = 0; i < bytes.size() / 2; ++i) {
            uint16_t s;
            std::memcpy(&s, &bytes[2 * i], 2);
            const float v = static_cast<float>(s) / 65535.0f;
            std::memcpy(&f.samples[4 * i], &v, 4);
        }
    } else {
        f.samples = Samples(f.channels, f.ours_type.BaseSize(), 1);
    }
    f.file = Folder() / (std::string("input_") + std::to_string(index) + "." + f.extension);
    std::string why;
    if (!WriteOiio(f, f.file, &why)) f.file.clear();
    return f;
}

std::string CaseName(const Frame& f) {
    std::string name =
        std::string(f.format) + "/" + std::to_string(f.channels) + "x" + f.file_type.BaseName();
    if (f.compression != nullptr) name += std::string("/") + f.compression;
    return name;
}

void Write(benchmark::State& state, size_t index) {
    const Frame& f = Prepared(index);
    if (f.file.empty()) {
        state.SkipWithError("OpenImageIO could not write the input");
        return;
    }
    const fs::path ours = Folder() / (std::string("ours.") + f.extension);
    const fs::path theirs = Folder() / (std::string("theirs.") + f.extension);
    Compare(
        state, [&](std::string* why) { return WriteOurs(f, ours, why); },
        [&](std::string* why) { return WriteOiio(f, theirs, why); });
}

/// threads: 1, or 0 for all cores, for both readers (OpenImageIO's TIFF reader decodes strips
/// on its pool, ours on the codec threads).
void Read(benchmark::State& state, size_t index, int threads) {
    const Frame& f = Prepared(index);
    if (f.file.empty()) {
        state.SkipWithError("OpenImageIO could not write the input");
        return;
    }
    std::vector<uint8_t> into(static_cast<size_t>(kWidth) * kHeight * 4 * f.ours_type.BaseSize());
    io::SetCodecThreads(threads);
    OIIO::attribute("threads", threads);
    Compare(
        state, [&](std::string* why) { return ReadOurs(f, into, why); },
        [&](std::string* why) { return ReadOiio(f, into, why); });
    io::SetCodecThreads(0);
    OIIO::attribute("threads", 0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (size_t i = 0; i < Frames().size(); ++i) {
        const Frame& f = Frames()[i];
        const std::string name = "BM_Io/" + CaseName(f);
        const bool tiff = std::string(f.format) == "tiff";
        for (const int threads : tiff ? std::vector<int>{1, 0} : std::vector<int>{0}) {
            const std::string suffix = !tiff ? "" : threads == 1 ? "/1thread" : "/allthreads";
            benchmark::RegisterBenchmark((name + "/read" + suffix).c_str(), Read, i, threads)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((name + "/write").c_str(), Write, i)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
