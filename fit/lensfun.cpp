// SPDX-License-Identifier: Apache-2.0
// Lenses of lensfun's database through liblensfun: the lookup, the focal-length interpolation and
// the crop-factor rescaling are the library's, and so is every position of the map
// (lfModifier::ApplyGeometryDistortion), so that the map is the one lensfun's own tools apply.
#include "fit/lensfun.h"

#include <lensfun.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "lentora_host/pixels.h"

namespace lentora::cli {
namespace {

/// Names of the lenses suggested for an unknown one.
constexpr size_t kMostSuggestions = 5;

std::string Text(const lfMLstr text) {
    const char* s = lf_mlstr_get(text);
    return s != nullptr ? s : "";
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

/// Frees a list lensfun returns.
struct ListDeleter {
    void operator()(const lfLens** list) const { lf_free(list); }
};
using LensList = std::unique_ptr<const lfLens*, ListDeleter>;

LensList Find(const lfDatabase& db, const char* maker, const char* model, int flags) {
    return LensList(db.FindLenses(nullptr, maker, model, flags));
}

std::string DistortionText(const lfLensCalibDistortion& d) {
    char text[200];
    switch (d.Model) {
        case LF_DIST_MODEL_POLY3:
            std::snprintf(text, sizeof text, "poly3 k1=%.9g", d.Terms[0]);
            break;
        case LF_DIST_MODEL_POLY5:
            std::snprintf(text, sizeof text, "poly5 k1=%.9g k2=%.9g", d.Terms[0], d.Terms[1]);
            break;
        case LF_DIST_MODEL_PTLENS:
            std::snprintf(text, sizeof text, "ptlens a=%.9g b=%.9g c=%.9g", d.Terms[0], d.Terms[1],
                          d.Terms[2]);
            break;
        default:
            std::snprintf(text, sizeof text, "model %d", static_cast<int>(d.Model));
            break;
    }
    return text;
}

}  // namespace

/// lensfun's database, loaded on first use and kept: it is only read after loading, and a run
/// (or a test over the whole database) looks up many lenses.
const lfDatabase* Database() {
    static const std::unique_ptr<lfDatabase> db = [] {
        auto loaded = std::make_unique<lfDatabase>();
        if (loaded->Load() != LF_NO_ERROR) loaded.reset();
        return loaded;
    }();
    return db.get();
}

struct LensfunLens::State {
    const lfLens* lens = nullptr;  ///< owned by the database
    std::unique_ptr<lfModifier> modifier;
    Size frame;
    std::string name;
    double focal = 0.0;
    double crop = 0.0;
};

LensfunLens::LensfunLens() : state_(std::make_unique<State>()) {}
LensfunLens::~LensfunLens() = default;

Status LensfunLens::Open(const LensfunRequest& request, Size frame, bool correct,
                         std::unique_ptr<LensfunLens>& out) {
    std::unique_ptr<LensfunLens> result(new LensfunLens());
    State& s = *result->state_;
    const lfDatabase* db = Database();
    if (db == nullptr) {
        return Status::Fail(kExitEffect,
                            "--lensfun: cannot load lensfun's database (install "
                            "liblensfun-data-v1)");
    }
    const char* maker = request.maker.empty() ? nullptr : request.maker.c_str();
    // The entry of exactly this name (lensfun's fuzzy search misses some, "+ EF 1.4x ext."), and
    // of the entries of the name (one per calibrating camera) the one calibrated nearest the
    // crop factor asked for, else the first.
    for (const lfLens* const* l = db->GetLenses(); l != nullptr && *l != nullptr; ++l) {
        if (!SameName(Text((*l)->Model), request.model) ||
            (maker != nullptr && !SameName(Text((*l)->Maker), request.maker))) {
            continue;
        }
        if (s.lens == nullptr ||
            (request.crop_factor && std::abs((*l)->CropFactor - *request.crop_factor) <
                                        std::abs(s.lens->CropFactor - *request.crop_factor))) {
            s.lens = *l;
        }
    }
    if (s.lens == nullptr) {
        // lensfun's own matching names the nearest: strict, else loosened, else any maker.
        const LensList found = Find(*db, maker, request.model.c_str(), LF_SEARCH_SORT_AND_UNIQUIFY);
        LensList loose;
        const lfLens** names = found.get();
        if (names == nullptr || *names == nullptr) {
            loose = Find(*db, maker, request.model.c_str(),
                         LF_SEARCH_LOOSE | LF_SEARCH_SORT_AND_UNIQUIFY);
            if (!loose || *loose == nullptr) {
                loose = Find(*db, nullptr, request.model.c_str(),
                             LF_SEARCH_LOOSE | LF_SEARCH_SORT_AND_UNIQUIFY);
            }
            names = loose.get();
        }
        std::string message = "--lensfun: lensfun's database has no lens " + Quoted(request.model) +
                              " by " + Quoted(request.maker);
        if (names != nullptr && *names != nullptr) {
            message += "; the nearest it names:";
            std::vector<std::string> shown;
            for (const lfLens** l = names; *l != nullptr && shown.size() < kMostSuggestions; ++l) {
                const std::string name =
                    Quoted(Text((*l)->Maker)) + " " + Quoted(Text((*l)->Model));
                if (std::find(shown.begin(), shown.end(), name) != shown.end()) continue;
                message += (shown.empty() ? " " : ", ") + name;
                shown.push_back(name);
            }
        }
        return Status::Fail(kExitUsage, message);
    }
    const lfLens& lens = *s.lens;
    // Models mostly begin with their maker's name ("Canon EF 50mm f/1.8 II").
    const std::string model = Text(lens.Model);
    s.name = SameName(model.substr(0, Text(lens.Maker).size()), Text(lens.Maker))
                 ? model
                 : Text(lens.Maker) + " " + model;
    if (lens.CalibDistortion == nullptr || lens.CalibDistortion[0] == nullptr) {
        return Status::Fail(kExitUsage,
                            "--lensfun: lensfun has no distortion calibration of " + s.name);
    }
    // The lens's range, widened to the focal lengths it was calibrated at (some calibrations
    // give the measured focal length, a little outside the nominal range).
    double lo = lens.MinFocal;
    double hi = lens.MaxFocal > 0 ? lens.MaxFocal : lens.MinFocal;
    for (const lfLensCalibDistortion* const* c = lens.CalibDistortion; *c != nullptr; ++c) {
        lo = lo > 0 ? std::min<double>(lo, (*c)->Focal) : (*c)->Focal;
        hi = std::max<double>(hi, (*c)->Focal);
    }
    if (request.focal <= 0.0) {
        return Status::Fail(kExitUsage, "--lensfun needs --focal MM (" + s.name + " covers " +
                                            Number(lo) + (hi > lo ? "-" + Number(hi) : "") +
                                            " mm)");
    }
    constexpr double kSlack = 1e-3;  // the database's focal lengths are floats
    if (lo > 0 && (request.focal < lo * (1 - kSlack) || request.focal > hi * (1 + kSlack))) {
        return Status::Fail(kExitUsage, "--focal: " + s.name + " covers " + Number(lo) +
                                            (hi > lo ? "-" + Number(hi) : "") + " mm, not " +
                                            Number(request.focal));
    }
    s.frame = frame;
    s.focal = request.focal;
    s.crop = request.crop_factor.value_or(lens.CropFactor);
    s.modifier =
        std::make_unique<lfModifier>(&lens, static_cast<float>(s.crop), frame.width, frame.height);
    // A calibration of all zero terms is no distortion: lensfun then leaves positions as they
    // are (ApplyGeometryDistortion reports that it did nothing).
    s.modifier->Initialize(&lens, LF_PF_F32, static_cast<float>(s.focal),
                           lens.MinAperture > 0 ? lens.MinAperture : 8.0f, 1000.0f, 1.0f, lens.Type,
                           LF_MODIFY_DISTORTION, !correct);
    out = std::move(result);
    return Status::Ok();
}

Point2 LensfunLens::Source(Point2 p) const {
    // lensfun's pixel centres lie at whole numbers, the continuous coordinates' at halves.
    alignas(16) float res[2];
    if (!state_->modifier->ApplyGeometryDistortion(static_cast<float>(p.x - 0.5),
                                                   static_cast<float>(p.y - 0.5), 1, 1, res)) {
        return p;
    }
    return {res[0] + 0.5, res[1] + 0.5};
}

host::Image LensfunLens::StMap() const {
    const Size frame = state_->frame;
    host::Image map(frame.width, frame.height, host::PixelDepth::kFloat);
    const double w = frame.width;
    const double h = frame.height;
    // Coverage of the source along one axis: whole inside the outer pixel centres, falling to 0
    // one pixel beyond them (the bilinear sample's share of the frame).
    auto cover = [](double p, double last) {
        if (p < 0.0) return std::max(0.0, 1.0 + p);
        if (p > last) return std::max(0.0, 1.0 - (p - last));
        return 1.0;
    };
    host::ForEachRow(frame.height, [&](int32_t y) {
        // One row at a time, in a buffer aligned as lensfun asks.
        std::vector<float> res(2 * static_cast<size_t>(frame.width) + 4);
        float* aligned = res.data();
        while (reinterpret_cast<uintptr_t>(aligned) % 16 != 0) ++aligned;
        if (!state_->modifier->ApplyGeometryDistortion(0.0f, static_cast<float>(y), frame.width, 1,
                                                       aligned)) {
            for (int32_t x = 0; x < frame.width; ++x) {
                aligned[2 * x] = static_cast<float>(x);
                aligned[2 * x + 1] = static_cast<float>(y);
            }
        }
        ZR_PixelFloat* row = map.Row<ZR_PixelFloat>(y);
        for (int32_t x = 0; x < frame.width; ++x) {
            double sx = aligned[2 * x];
            double sy = aligned[2 * x + 1];
            const double c = cover(sx, w - 1) * cover(sy, h - 1);
            if (!(c > 0.0)) {
                row[x] = {0.0f, 0.0f, 0.0f, 0.0f};
                continue;
            }
            sx = std::clamp(sx, 0.0, w - 1);
            sy = std::clamp(sy, 0.0, h - 1);
            row[x] = {static_cast<float>(c), static_cast<float>((sx + 0.5) / w),
                      static_cast<float>(1.0 - (sy + 0.5) / h), 0.0f};
        }
    });
    return map;
}

const std::string& LensfunLens::Name() const { return state_->name; }

std::string LensfunLens::Calibration() const {
    lfLensCalibDistortion d{};
    std::string text = state_->lens->InterpolateDistortion(static_cast<float>(state_->focal), d)
                           ? DistortionText(d)
                           : "no calibration";
    char tail[160];
    std::snprintf(tail, sizeof tail, " at %s mm, calibrated at crop factor %s, applied at %s",
                  Number(state_->focal).c_str(), Number(state_->lens->CropFactor).c_str(),
                  Number(state_->crop).c_str());
    return text + tail;
}

}  // namespace lentora::cli
