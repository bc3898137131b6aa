// SPDX-License-Identifier: Apache-2.0
// Lenses of lensfun's database: the exact map lentora writes (LensfunLens::StMap, what
// lentora stmap --lensfun writes) against liblensfun's own lfModifier, looked up and set up here
// independently, on every distortion calibration of the database.
#include "fit/lensfun.h"

#include <gtest/gtest.h>
#include <lensfun.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace lentora::cli {
namespace {

std::string Text(const lfMLstr s) { return lf_mlstr_get(s) != nullptr ? lf_mlstr_get(s) : ""; }

/// Largest distance, in pixels, between the map's positions and the peer's, over the pixels the
/// map gives a whole source (the rest hold the nearest position inside the frame).
double LargestError(const LensfunLens& ours, const lfLens& lens, double crop, float focal,
                    bool correct, Size frame, int64_t& compared) {
    lfModifier peer(&lens, static_cast<float>(crop), frame.width, frame.height);
    peer.Initialize(&lens, LF_PF_F32, focal, 8.0f, 1000.0f, 1.0f, lens.Type, LF_MODIFY_DISTORTION,
                    !correct);
    const host::Image map = ours.StMap();
    std::vector<float> row(2 * static_cast<size_t>(frame.width) + 4);
    float* aligned = row.data();
    while (reinterpret_cast<uintptr_t>(aligned) % 16 != 0) ++aligned;
    double largest = 0.0;
    for (int32_t y = 0; y < frame.height; ++y) {
        if (!peer.ApplyGeometryDistortion(0.0f, static_cast<float>(y), frame.width, 1, aligned)) {
            for (int32_t x = 0; x < frame.width; ++x) {  // lensfun's no-op: positions unchanged
                aligned[2 * x] = static_cast<float>(x);
                aligned[2 * x + 1] = static_cast<float>(y);
            }
        }
        const ZR_PixelFloat* m = map.Row<ZR_PixelFloat>(y);
        for (int32_t x = 0; x < frame.width; ++x) {
            if (m[x].alpha < 1.0f) continue;
            const double sx = m[x].red * static_cast<double>(frame.width) - 0.5;
            const double sy = (1.0 - m[x].green) * static_cast<double>(frame.height) - 0.5;
            largest = std::max(largest, std::hypot(sx - aligned[2 * x], sy - aligned[2 * x + 1]));
            ++compared;
        }
    }
    return largest;
}

struct Entry {
    const lfLens* lens;
    std::string maker, model;
};

/// The database's lenses with distortion calibrations whose name and crop factor tell them
/// apart (the same name at the same crop factor cannot be asked for by name).
std::vector<Entry> DistinctLenses(const lfDatabase& db) {
    std::map<std::tuple<std::string, std::string, float>, int> seen;
    std::vector<Entry> entries;
    for (const lfLens* const* l = db.GetLenses(); l != nullptr && *l != nullptr; ++l) {
        if ((*l)->CalibDistortion == nullptr || (*l)->CalibDistortion[0] == nullptr) continue;
        entries.push_back({*l, Text((*l)->Maker), Text((*l)->Model)});
        ++seen[{entries.back().maker, entries.back().model, (*l)->CropFactor}];
    }
    std::erase_if(entries, [&](const Entry& e) {
        return seen[{e.maker, e.model, e.lens->CropFactor}] > 1;
    });
    return entries;
}

TEST(Lensfun, ExactMapIsLiblensfunsOnEveryCalibration) {
    lfDatabase db;
    ASSERT_EQ(db.Load(), LF_NO_ERROR);
    const std::vector<Entry> entries = DistinctLenses(db);
    ASSERT_GT(entries.size(), 900u);
    // Each calibration on a frame of the proportions of the study's 6000 px wide ones.
    const Size frame{300, 200};
    int64_t calibrations = 0, compared = 0;
    double worst = 0.0;
    std::string worst_name;
    for (const Entry& e : entries) {
        for (const lfLensCalibDistortion* const* c = e.lens->CalibDistortion; *c != nullptr; ++c) {
            const bool correct = calibrations % 2 == 0;  // both directions across the database
            std::unique_ptr<LensfunLens> ours;
            const Status s = LensfunLens::Open({e.maker, e.model, (*c)->Focal, e.lens->CropFactor},
                                               frame, correct, ours);
            ASSERT_TRUE(s.ok()) << e.model << " at " << (*c)->Focal << ": " << s.message;
            const double err = LargestError(*ours, *e.lens, e.lens->CropFactor, (*c)->Focal,
                                            correct, frame, compared);
            if (err > worst) {
                worst = err;
                worst_name = e.model + " at " + std::to_string((*c)->Focal);
            }
            ++calibrations;
        }
    }
    // The calibrations of entries a name and crop factor tell apart (4,662 of Debian's 5,297;
    // the rest are further entries of the same name for other mounts).
    EXPECT_GT(calibrations, 4500);
    EXPECT_GT(compared, calibrations * 1000);
    EXPECT_LT(worst, 0.01) << worst_name;
    std::printf("%lld calibrations, %lld positions, largest difference %.6f px (%s)\n",
                static_cast<long long>(calibrations), static_cast<long long>(compared), worst,
                worst_name.c_str());
}

TEST(Lensfun, FullSizeFramesBetweenFocalLengthsAndOnOtherCameras) {
    lfDatabase db;
    ASSERT_EQ(db.Load(), LF_NO_ERROR);
    // A zoom of one entry between two of its calibrated focal lengths (lensfun interpolates), on
    // its own camera and on one of another crop factor (lensfun rescales), both directions, at
    // 6000 x 4000.
    std::map<std::string, int> names;
    for (const lfLens* const* l = db.GetLenses(); *l != nullptr; ++l) ++names[Text((*l)->Model)];
    const std::vector<Entry> entries = DistinctLenses(db);
    const auto zoom = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        const lfLensCalibDistortion* const* c = e.lens->CalibDistortion;
        return names[e.model] == 1 && c[1] != nullptr && c[0]->Focal != c[1]->Focal &&
               c[0]->Model == LF_DIST_MODEL_PTLENS && c[1]->Model == LF_DIST_MODEL_PTLENS;
    });
    ASSERT_NE(zoom, entries.end());
    const float between =
        (zoom->lens->CalibDistortion[0]->Focal + zoom->lens->CalibDistortion[1]->Focal) / 2;
    const Size frame{6000, 4000};
    struct Case {
        double crop;
        bool correct;
    };
    for (const Case& c :
         {Case{zoom->lens->CropFactor, true}, Case{zoom->lens->CropFactor * 1.6, false}}) {
        std::unique_ptr<LensfunLens> ours;
        const LensfunRequest request{zoom->maker, zoom->model, between, c.crop};
        ASSERT_TRUE(LensfunLens::Open(request, frame, c.correct, ours).ok());
        int64_t compared = 0;
        EXPECT_LT(LargestError(*ours, *zoom->lens, c.crop, between, c.correct, frame, compared),
                  0.01)
            << zoom->model << " at " << between << " mm, crop " << c.crop;
        EXPECT_GT(compared, frame.width * int64_t{frame.height} / 2);
    }
}

TEST(Lensfun, UnknownLensesAndFocalLengthsAreRefusedWithWhatTheDatabaseHas) {
    struct Case {
        LensfunRequest request;
        std::string says;
    };
    const Case cases[] = {
        {{"Canon", "EF 24-105", 50.0, {}}, "\"Canon EF 24-105mm f/4L IS USM\""},
        {{"Canon", "canon ef 24-105mm f/4l is usm", 200.0, {}}, "covers 24-105 mm, not 200"},
        {{"Canon", "Canon EF 24-105mm f/4L IS USM", 0.0, {}}, "needs --focal"},
        {{"Nobody", "Nothing 12mm", 12.0, {}}, "has no lens \"Nothing 12mm\" by \"Nobody\""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<LensfunLens> lens;
        const Status s = LensfunLens::Open(c.request, {600, 400}, true, lens);
        EXPECT_EQ(s.code, kExitUsage) << c.request.model;
        EXPECT_NE(s.message.find(c.says), std::string::npos) << s.message;
        EXPECT_EQ(lens, nullptr);
    }
}

}  // namespace
}  // namespace lentora::cli
