// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the program's image reading: each input is a file of one of the formats the
// program is mostly used with (its first byte picks the name's extension, and with it the
// reader), read the way `lentora render` reads its input. A refused file is expected; a crash, a
// sanitizer report, a read that claims success with an image that disagrees with the file's
// header, or a refusal without a one-line message is a bug.
#include <OpenImageIO/imageio.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "programs/lentora/image_io.h"

namespace {

namespace fs = std::filesystem;
using namespace lentora::cli;

/// Names the file may have; only the reader of the extension is tried.
constexpr const char* kExtensions[] = {".exr", ".tif", ".png", ".jpg", ".dpx", ".tga"};

/// Largest image the readers open: the reader allocates the image on the header's word, and a
/// fuzzer's memory limit would take a header's claim of gigabytes for a leak of its own.
constexpr int kMaxImageMiB = 64;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "image_read_fuzz: %s\n", what);
        std::abort();
    }
}

/// A folder of this process for the files it reads; removed at exit. The path is never destroyed:
/// the exit handler, registered while the path is made, runs after the destructor of a static
/// made after it would have, and would read a freed path (ASan reported it at a fuzzer's exit).
const fs::path& Folder() {
    static const fs::path* const folder = [] {
        std::string pattern = (fs::temp_directory_path() / "lentora-read-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(Folder(), ignored);
        });
        return new fs::path(pattern);
    }();
    return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One thread: the pools of the readers and of the pixel loops would only spread a run over
    // the machine's cores and add noise to the coverage.
    static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    OIIO::attribute("threads", 1);
    OIIO::attribute("exr_threads", -1);
    // The formats above only: trying every reader of OpenImageIO on a file that its own refuses
    // (movie and document readers among them) would spend nearly all of each run elsewhere.
    OIIO::attribute("try_all_readers", 0);
    OIIO::attribute("limits:imagesize_MB", kMaxImageMiB);
    // The core formats' plug-ins are loaded now, not at the first file of each format, so that
    // their coverage counts from the first input on.
    Check(lentora::cli::io::PreloadCoreFormats(), "the core formats' plug-ins cannot be loaded");
    return 0;
}

/// The extensions this run picks from: all, or those that LENTORA_READ_FUZZ_FORMATS lists
/// ("exr,tif"), so that a campaign can leave out a reader whose known crash would stop it.
const std::vector<std::string>& Extensions() {
    static const std::vector<std::string> chosen = [] {
        std::vector<std::string> all(std::begin(kExtensions), std::end(kExtensions));
        const char* wanted = std::getenv("LENTORA_READ_FUZZ_FORMATS");
        if (wanted == nullptr || *wanted == '\0') return all;
        const std::string list = std::string(",") + wanted + ",";
        std::vector<std::string> kept;
        for (const std::string& extension : all) {
            if (list.find("," + extension.substr(1) + ",") != std::string::npos) {
                kept.push_back(extension);
            }
        }
        Check(!kept.empty(), "LENTORA_READ_FUZZ_FORMATS names none of the formats");
        return kept;
    }();
    return chosen;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<std::string>& extensions = Extensions();
    const std::string path =
        (Folder() / ("input" + extensions[data[0] % extensions.size()])).string();
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        Check(file != nullptr, "cannot write the input file");
        Check(std::fwrite(data + 1, 1, size - 1, file) == size - 1, "cannot write the input");
        Check(std::fclose(file) == 0, "cannot close the input file");
    }
    InputImage image;
    const Status status = ReadImage(path, std::nullopt, image);
    if (status.ok()) {
        Check(!image.image.Empty(), "a read succeeded with no pixels");
        Check(image.image.Width() == image.spec.width && image.image.Height() == image.spec.height,
              "the image's size disagrees with the file's header");
    } else {
        Check(!status.message.empty(), "a refusal without a message");
        Check(status.message.find('\n') == std::string::npos, "a message of several lines");
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return 0;
}
