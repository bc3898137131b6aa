// SPDX-License-Identifier: Apache-2.0
// The OpenImageIO bridge: readers and writers of the program's interface over OpenImageIO, for
// every format other than the core ones (DPX, Cineon, HDR, TGA, SGI, movies, ...). Built as the
// plug-in lentora_oiio.so, which alone links OpenImageIO, so that the program loads OpenImageIO's
// 260 libraries only when such a file is met.
//
// Straight alpha is read as it is stored (the program premultiplies it), and a reader that ends a
// read with success yet leaves an error behind (a truncated file whose missing rows it filled
// in) has failed. Every writer opens its own file by name, and some do not see a write the file
// system refused (SGI, BMP, Targa and FITS leave holes on a full disk): the program compares every
// pixel of each written file of a lossless format with what was written, and decodes the ends of
// a lossy one.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imageio/bridge.h"
#include "imageio/image_spec.h"

namespace lentora::cli::io {
namespace {

OIIO::TypeDesc ToOiio(Type t) {
    return OIIO::TypeDesc(static_cast<OIIO::TypeDesc::BASETYPE>(t.base),
                          static_cast<OIIO::TypeDesc::AGGREGATE>(t.aggregate),
                          static_cast<OIIO::TypeDesc::VECSEMANTICS>(t.semantics), t.arraylen);
}

Type FromOiio(OIIO::TypeDesc t) {
    return Type(static_cast<Base>(t.basetype), t.aggregate, t.vecsemantics, t.arraylen);
}

/// The first line of a library message, or fallback.
std::string FirstLine(const std::string& text, const char* fallback) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? std::string(fallback) : line;
}

ImageSpec FromOiio(const OIIO::ImageSpec& s) {
    ImageSpec spec;
    spec.x = s.x;
    spec.y = s.y;
    spec.width = s.width;
    spec.height = s.height;
    spec.full_x = s.full_x;
    spec.full_y = s.full_y;
    spec.full_width = s.full_width;
    spec.full_height = s.full_height;
    spec.tile_width = s.tile_width;
    spec.tile_height = s.tile_height;
    spec.nchannels = s.nchannels;
    spec.format = FromOiio(s.format);
    for (const OIIO::TypeDesc& t : s.channelformats) spec.channelformats.push_back(FromOiio(t));
    spec.channelnames = s.channelnames;
    spec.alpha_channel = s.alpha_channel;
    // A volume (depth beyond 1) is not an image the program can take; it is refused as deep.
    spec.deep = s.deep || s.depth != 1;
    for (const OIIO::ParamValue& p : s.extra_attribs) {
        const OIIO::TypeDesc type = p.type();
        if (type.basetype == OIIO::TypeDesc::PTR || type.basetype == OIIO::TypeDesc::UNKNOWN) {
            continue;
        }
        Attribute a;
        a.name = p.name().string();
        a.type = FromOiio(type);
        a.count = p.nvalues();
        if (type.basetype == OIIO::TypeDesc::STRING) {
            const size_t values =
                static_cast<size_t>(p.nvalues()) * type.numelements() * type.aggregate;
            const auto* strings = static_cast<const OIIO::ustring*>(p.data());
            for (size_t i = 0; i < values; ++i) a.strings.push_back(strings[i].string());
        } else {
            const auto* bytes = static_cast<const uint8_t*>(p.data());
            a.data.assign(bytes, bytes + p.datasize());
        }
        spec.attributes.push_back(std::move(a));
    }
    return spec;
}

OIIO::ImageSpec ToOiio(const ImageSpec& s) {
    OIIO::ImageSpec spec(s.width, s.height, s.nchannels, ToOiio(s.format));
    spec.x = s.x;
    spec.y = s.y;
    spec.full_x = s.full_x;
    spec.full_y = s.full_y;
    spec.full_width = s.full_width;
    spec.full_height = s.full_height;
    spec.tile_width = s.tile_width;
    spec.tile_height = s.tile_height;
    spec.channelformats.clear();
    for (const Type& t : s.channelformats) spec.channelformats.push_back(ToOiio(t));
    spec.channelnames = s.channelnames;
    spec.alpha_channel = s.alpha_channel;
    for (const Attribute& a : s.attributes) {
        const OIIO::TypeDesc type = ToOiio(a.type);
        spec.erase_attribute(a.name);
        if (a.type.base == Base::kString) {
            std::vector<OIIO::ustring> strings;
            for (const std::string& text : a.strings) strings.emplace_back(text);
            const size_t values =
                static_cast<size_t>(a.count) * type.numelements() * type.aggregate;
            if (strings.size() != values) continue;
            spec.extra_attribs.emplace_back(a.name, type, a.count, strings.data());
        } else {
            if (a.data.size() != static_cast<size_t>(a.count) * type.size()) continue;
            spec.extra_attribs.emplace_back(a.name, type, a.count, a.data.data());
        }
    }
    return spec;
}

class OiioInput final : public ImageInput {
public:
    explicit OiioInput(std::unique_ptr<OIIO::ImageInput> input) : input_(std::move(input)) {
        spec_ = FromOiio(input_->spec());
    }
    const char* format_name() const override { return input_->format_name(); }
    int32_t subimages() override {
        if (count_ < 0) {
            // Bounded: a file's structure is outside input.
            constexpr int32_t kMaxSubimages = 1 << 20;
            count_ = 1;
            while (count_ < kMaxSubimages && input_->seek_subimage(count_, 0)) ++count_;
            input_->seek_subimage(current_, 0);
            OIIO::geterror();
            (void)input_->geterror();
        }
        return count_;
    }
    bool seek_subimage(int32_t index) override {
        if (!input_->seek_subimage(index, 0)) {
            error_ = FirstLine(input_->geterror(), "the file has no such part");
            input_->seek_subimage(current_, 0);
            return false;
        }
        current_ = index;
        spec_ = FromOiio(input_->spec());
        return true;
    }
    int32_t current_subimage() const override { return current_; }
    const ImageSpec& spec() const override { return spec_; }
    int32_t band_rows() const override {
        // A tiled file is read whole: its rows come in tiles, not bands.
        return spec_.tile_width > 0 ? std::max(spec_.height, 1) : 256;
    }
    bool read_rows(int32_t row_begin, int32_t row_end, int32_t chbegin, int32_t chend, Type type,
                   void* data, ptrdiff_t xstride, ptrdiff_t ystride) override {
        const OIIO::TypeDesc format = ToOiio(type);
        bool ok = false;
        if (spec_.tile_width <= 0) {
            ok = input_->read_scanlines(current_, 0, spec_.y + row_begin, spec_.y + row_end, 0,
                                        chbegin, chend, format, data, xstride, ystride);
        } else if (row_begin == 0 && row_end == spec_.height) {
            ok = input_->read_image(current_, 0, chbegin, chend, format, data, xstride, ystride);
        } else {
            // Rows of a tiled file: the whole image once, the rows asked for copied out.
            const size_t pixel = static_cast<size_t>(chend - chbegin) * type.BaseSize();
            const size_t row = pixel * static_cast<size_t>(spec_.width);
            std::vector<uint8_t> whole(row * static_cast<size_t>(spec_.height));
            ok = input_->read_image(current_, 0, chbegin, chend, format, whole.data());
            for (int32_t y = row_begin; ok && y < row_end; ++y) {
                for (int32_t x = 0; x < spec_.width; ++x) {
                    std::memcpy(
                        static_cast<uint8_t*>(data) + (y - row_begin) * ystride + x * xstride,
                        whole.data() + static_cast<size_t>(y) * row +
                            static_cast<size_t>(x) * pixel,
                        pixel);
                }
            }
        }
        // A reader may finish with success yet leave an error behind (missing rows filled in).
        if (!ok || input_->has_error()) {
            error_ = FirstLine(input_->geterror(), "the file is corrupt");
            return false;
        }
        return true;
    }
    std::string error() override { return std::exchange(error_, {}); }

private:
    std::unique_ptr<OIIO::ImageInput> input_;
    ImageSpec spec_;
    int32_t current_ = 0;
    int32_t count_ = -1;
    std::string error_;
};

class OiioOutput final : public ImageOutput {
public:
    explicit OiioOutput(std::unique_ptr<OIIO::ImageOutput> output) : output_(std::move(output)) {}
    const char* format_name() const override { return output_->format_name(); }
    bool supports(std::string_view feature) const override {
        // "tiles": the writer stores tiles only (IFF), which shows once it is open.
        if (feature == "tiles") return opened_ && output_->spec().tile_width > 0;
        return output_->supports(feature) != 0;
    }
    bool reports_short_writes() const override { return false; }
    bool open(const std::string& path, const std::vector<ImageSpec>& parts) override {
        path_ = path;
        for (const ImageSpec& part : parts) specs_.push_back(ToOiio(part));
        if (specs_.empty()) {
            error_ = "nothing to write";
            return false;
        }
        const bool ok = specs_.size() > 1
                            ? output_->open(path, static_cast<int>(specs_.size()), specs_.data())
                            : output_->open(path, specs_[0]);
        if (!ok) error_ = FirstLine(output_->geterror(), "the file cannot be created");
        opened_ = ok;
        return ok;
    }
    bool write_rows(int32_t part, int32_t row_begin, int32_t row_end, Type type, const void* data,
                    ptrdiff_t xstride, ptrdiff_t ystride) override {
        if (part != current_) {
            if (!output_->open(path_, specs_[static_cast<size_t>(part)],
                               OIIO::ImageOutput::AppendSubimage)) {
                error_ = FirstLine(output_->geterror(), "the part cannot be added");
                return false;
            }
            current_ = part;
        }
        const OIIO::ImageSpec& spec = specs_[static_cast<size_t>(part)];
        const OIIO::TypeDesc format = ToOiio(type);
        bool ok = false;
        if (output_->spec().tile_width > 0) {
            ok = output_->write_image(format, data, xstride, ystride);
        } else {
            ok = output_->write_scanlines(spec.y + row_begin, spec.y + row_end, 0, format, data,
                                          xstride, ystride);
        }
        if (!ok) error_ = FirstLine(output_->geterror(), "the pixels could not be written");
        return ok;
    }
    bool close() override {
        if (!output_->close()) {
            error_ = FirstLine(output_->geterror(), "the file cannot be closed");
            return false;
        }
        return true;
    }
    std::string error() override { return std::exchange(error_, {}); }

private:
    std::unique_ptr<OIIO::ImageOutput> output_;
    std::vector<OIIO::ImageSpec> specs_;
    std::string path_;
    int32_t current_ = 0;
    bool opened_ = false;
    std::string error_;
};

std::unique_ptr<ImageInput> OpenInput(const std::string& path, std::string& error) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) {
        error = FirstLine(OIIO::geterror(), "not an image file");
        return nullptr;
    }
    return std::make_unique<OiioInput>(std::move(input));
}

std::unique_ptr<ImageOutput> CreateOutput(const std::string& path, std::string& error) {
    auto output = OIIO::ImageOutput::create(path);
    if (!output) {
        const std::string why = OIIO::geterror();
        // A writer that exists for the name but could not start (out of memory) is not the same
        // as no format for the name.
        if (why.find("bad_alloc") != std::string::npos ||
            why.find("out of memory") != std::string::npos) {
            error = "out of memory to start its writer";
        }
        return nullptr;
    }
    return std::make_unique<OiioOutput>(std::move(output));
}

std::string OutputFormatOf(const std::string& path) {
    auto output = OIIO::ImageOutput::create(path);
    if (!output) {
        OIIO::geterror();
        return {};
    }
    return output->format_name();
}

bool KnowsExtension(const std::string& extension) {
    for (const auto& [format, extensions] : OIIO::get_extension_map()) {
        for (const std::string& e : extensions) {
            if (e == extension) return true;
        }
    }
    return false;
}

void SetThreads(int32_t threads) {
    OIIO::attribute("threads", threads);
    if (threads == 1) OIIO::attribute("exr_threads", -1);
}

const Bridge kBridge = {Bridge::kVersion, OpenInput,      CreateOutput,
                        OutputFormatOf,   KnowsExtension, SetThreads};

}  // namespace
}  // namespace lentora::cli::io

extern "C" __attribute__((visibility("default"))) const lentora::cli::io::Bridge*
lentora_oiio_bridge() {
    return &lentora::cli::io::kBridge;
}
