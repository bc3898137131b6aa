// SPDX-License-Identifier: Apache-2.0
// The other tools' lens models, their least-squares fits and OpenCV calibration files.
#include "fit/lens_models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace lentora::cli {
namespace {

namespace fs = std::filesystem;

// The centre of this frame is a different number in each tool's convention: 319.5 as an OpenCV
// pixel coordinate, 320.5 for ffmpeg's truncated index and 320 for plain frame coordinates, so a
// mix-up of half a pixel shows in the tests below.
const Size kFrame{640, 360};

TEST(LensModels, EachToolsMapMatchesItsFormulaAtAPoint) {
    // OpenCV: output (100.5, 50.5) is pixel (100, 50) in OpenCV's coordinates.
    OpenCvLens cv;
    cv.fx = cv.fy = 500.0;
    cv.cx = 319.5;
    cv.cy = 179.5;
    cv.k1 = -0.2;
    // The normalised offsets are -0.439 and -0.259. Their squares sum to 0.259802, so m is about
    // 0.94804 and the expected source point is near (111.905, 57.229).
    const double x = (100.0 - 319.5) / 500.0, y = (50.0 - 179.5) / 500.0;
    const double m = 1.0 - 0.2 * (x * x + y * y);
    const Point2 s = cv.Source({100.5, 50.5});
    // The added 0.5 turns an OpenCV pixel index back into the coordinates Source takes and
    // returns, where the middle of a pixel lies half a unit past its index.
    EXPECT_NEAR(s.x, 500.0 * x * m + 319.5 + 0.5, 1e-9);
    EXPECT_NEAR(s.y, 500.0 * y * m + 179.5 + 0.5, 1e-9);

    // ffmpeg: centre at the truncated index 320, radius over half the diagonal.
    LensCorrection lc;
    lc.k1 = 0.1;
    EXPECT_DOUBLE_EQ(lc.Centre(kFrame).x, 320.5);
    const Point2 l = lc.Source({420.5, 180.5}, kFrame);
    // The point is 100 right of the centre and half the diagonal squared is 134800, so the factor
    // is 1 + 0.1 * 10000 / 134800, about 1.00742, and x comes out near 421.242.
    EXPECT_NEAR(l.x, 320.5 + 100.0 * (1.0 + 0.1 * 10000.0 / ((640.0 * 640 + 360.0 * 360) / 4)),
                1e-9);
    // The point is on the centre's row, so the factor multiplies a zero offset and y must not
    // move.
    EXPECT_DOUBLE_EQ(l.y, 180.5);

    // ImageMagick: radius over half the smaller side; d alone is a scale.
    Barrel b;
    b.a = b.b = b.c = 0.0;
    b.d = 0.5;
    b.x = 320;
    b.y = 180;
    // 500 is 180 right of the centre, which is one full radius in a frame 360 high. Half of that
    // offset gives 320 + 90 = 410.
    const Point2 i = b.Source({500, 180}, kFrame);
    EXPECT_DOUBLE_EQ(i.x, 410.0);
    EXPECT_DOUBLE_EQ(i.y, 180.0);
}

// Each part samples a known lens over the frame, fits the same kind of model to the samples and
// expects the lens back. The samples carry no noise, so the tolerances have to cover numerical
// error alone.
TEST(LensModels, FitsRecoverTheCoefficientsOfTheirOwnMaps) {
    LensCorrection lc;
    lc.k1 = -0.15;
    lc.k2 = 0.04;
    const LensMap lmap = SampleModel(kFrame, [&](Point2 p) { return lc.Source(p, kFrame); });
    const LensCorrection lfit = FitLensCorrection(lmap, lc.Centre(kFrame));
    EXPECT_NEAR(lfit.k1, lc.k1, 1e-9);
    EXPECT_NEAR(lfit.k2, lc.k2, 1e-9);
    EXPECT_LT(Compare(lmap, lfit).largest, 1e-6);

    Barrel b;
    b.a = 0.01;
    b.b = -0.05;
    b.c = 0.02;
    b.d = 1.02;
    // Away from the frame's middle at (320, 180), so a fit that ignored the centre it is given
    // would miss the coefficients.
    b.x = 300;
    b.y = 170;
    const LensMap bmap = SampleModel(kFrame, [&](Point2 p) { return b.Source(p, kFrame); });
    const Barrel bfit = FitBarrel(bmap, {b.x, b.y});
    EXPECT_NEAR(bfit.a, b.a, 1e-9);
    EXPECT_NEAR(bfit.b, b.b, 1e-9);
    EXPECT_NEAR(bfit.c, b.c, 1e-9);
    EXPECT_NEAR(bfit.d, b.d, 1e-9);

    for (bool rational : {false, true}) {
        OpenCvLens cv;
        cv.fx = cv.fy = 600.0;
        cv.cx = 319.5;
        cv.cy = 179.5;
        cv.k1 = -0.2;
        cv.k2 = 0.05;
        cv.k3 = -0.01;
        // Set for the rational form alone, since the polynomial form has no denominator and could
        // not reproduce the samples.
        if (rational) cv.k4 = 0.1;
        const LensMap cmap = SampleModel(kFrame, [&](Point2 p) { return cv.Source(p); });
        // The centre passed is (319.5, 179.5) plus half a pixel, in frame coordinates and not in
        // OpenCV's.
        const OpenCvLens cfit = FitOpenCv(cmap, {320.0, 180.0}, 600.0, rational);
        // The maps are compared and not the coefficients, because numerator and denominator terms
        // of a rational model can offset each other and give almost the same map.
        EXPECT_LT(Compare(cmap, cfit).largest, 1e-6) << "rational " << rational;
    }
}

TEST(LensModels, OpenCvNumbersAreReadAsTheirCountSays) {
    struct Case {
        const char* text;
        bool ok;
        double k3;
        double k6;
    };
    // Accepted lists hold 8, 9 or 12 numbers: the ninth goes to k3 and the twelfth to k6, and what
    // the list leaves out stays 0. The last two columns are not looked at for refused lists.
    const Case cases[] = {
        {"500,510,320,180,-0.1,0.01,0,0", true, 0.0, 0.0},
        {"500,510,320,180,-0.1,0.01,0,0,0.002", true, 0.002, 0.0},
        {"500,510,320,180,-0.1,0.01,0,0,0.002,0.1,0.01,0.003", true, 0.002, 0.003},
        {"500,510,320,180,-0.1,0.01,0", false, 0, 0},              // 7 numbers
        {"500,510,320,180,-0.1,0.01,0,0,0.002,0.1", false, 0, 0},  // k4 without k5, k6
        {"0,510,320,180,-0.1,0.01,0,0", false, 0, 0},              // focal length 0
        {"500,510,320,180,-0.1,nan,0,0", false, 0, 0},
    };
    for (const Case& c : cases) {
        const Parsed<OpenCvLens> p = ParseOpenCvNumbers(c.text);
        EXPECT_EQ(p.ok(), c.ok) << c.text << ": " << p.error;
        if (!p.ok()) continue;
        EXPECT_EQ(p.value.fx, 500.0);
        EXPECT_EQ(p.value.fy, 510.0);
        EXPECT_EQ(p.value.k3, c.k3);
        EXPECT_EQ(p.value.k6, c.k6);
    }
}

TEST(LensModels, CalibrationFilesAsOpenCvWritesThemAreRead) {
    for (const char* name : {"dslr.yml", "dslr.xml"}) {
        const Parsed<OpenCvCalibration> cal =
            ReadOpenCvCalibration((fs::path(LENTORA_FIT_DATA) / name).string());
        // An assertion and not an expectation, because the lines after it read a value that exists
        // only after a successful parse.
        ASSERT_TRUE(cal.ok()) << name << ": " << cal.error;
        EXPECT_EQ(cal.value.size, (Size{1920, 1080})) << name;
        EXPECT_EQ(cal.value.lens.fx, 1650.0) << name;
        // The principal point is expected as the file stores it, in OpenCV's pixel coordinates:
        // (1920 - 1) / 2 = 959.5, with no half pixel added.
        EXPECT_EQ(cal.value.lens.cx, 959.5) << name;
        EXPECT_EQ(cal.value.lens.cy, 539.5) << name;
        EXPECT_EQ(cal.value.lens.k1, -0.12) << name;
        EXPECT_EQ(cal.value.lens.k2, 0.05) << name;
        EXPECT_EQ(cal.value.lens.k3, -0.01) << name;
    }
}

TEST(LensModels, MalformedCalibrationFilesAreRefusedWithTheReason) {
    const fs::path dir = fs::temp_directory_path() / ("lentora-fit-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A valid camera matrix and distortion coefficients, to follow a file's first lines.
    const std::string yaml_lens =
        "camera_matrix: !!opencv-matrix\n  rows: 3\n  cols: 3\n  dt: d\n"
        "  data: [1650, 0, 959.5, 0, 1650, 539.5, 0, 0, 1]\n"
        "distortion_coefficients: !!opencv-matrix\n  rows: 1\n  cols: 4\n  dt: d\n"
        "  data: [-0.1, 0, 0, 0]\n";
    const std::string xml_lens =
        "<camera_matrix><rows>3</rows><cols>3</cols><data>1650 0 959.5 0 1650 539.5 0 0 1</data>"
        "</camera_matrix><distortion_coefficients><rows>1</rows><cols>4</cols>"
        "<data>-0.1 0 0 0</data></distortion_coefficients>";
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"%YAML:1.0\n---\ncamera_matrix: [1, 2\n", "not a YAML file"},
        {"%YAML:1.0\n---\nimage_width: 10\n", "no camera_matrix"},
        {"%YAML:1.0\ncamera_matrix: !!opencv-matrix\n  rows: 3\n  cols: 3\n  dt: d\n"
         "  data: [1, 0, 2, 0, 1, 3, 0, 0]\n"
         "distortion_coefficients: !!opencv-matrix\n  rows: 1\n  cols: 5\n  dt: d\n"
         "  data: [0, 0, 0, 0, 0]\n",
         "8 values for a 3 x 3 matrix"},
        {"%YAML:1.0\ncamera_matrix: !!opencv-matrix\n  rows: 3\n  cols: 3\n  dt: d\n"
         "  data: [1, 0, 2, 0, 1, 3, 0, 0, 1]\n"
         "distortion_coefficients: !!opencv-matrix\n  rows: 1\n  cols: 3\n  dt: d\n"
         "  data: [0, 0, 0]\n",
         "3 values (OpenCV uses 4, 5, 8, 12 or 14)"},
        {"%YAML:1.0\ncamera_matrix: !!opencv-matrix\n  rows: 3\n  cols: 3\n  dt: d\n"
         "  data: [1, 0, 2, 0, 1, 3, 0, 0, x]\n"
         "distortion_coefficients: !!opencv-matrix\n  rows: 1\n  cols: 4\n  dt: d\n"
         "  data: [0, 0, 0, 0]\n",
         "not a matrix of numbers"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><camera_matrix>", "not an XML file"},
        {"<?xml version=\"1.0\"?>\n<other/>", "no <opencv_storage>"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><camera_matrix><rows>3</rows><cols>3</cols>"
         "<data>1 0 2 0 1 3 0 0 1</data></camera_matrix><distortion_coefficients><rows>1</rows>"
         "<cols>4</cols><data>0 0 zero 0</data></distortion_coefficients></opencv_storage>",
         "\"zero\" is not a number"},
        // Sizes beyond the program's largest image, or no whole number: refused before any
        // cast (3e9 was cast to int32_t).
        {"%YAML:1.0\nimage_width: 70000\nimage_height: 1080\n" + yaml_lens,
         "image_width is 70000; images may be at most 65535 pixels wide and tall"},
        {"%YAML:1.0\nimage_width: 1920\nimage_height: 3e9\n" + yaml_lens,
         "image_height is 3e+09; images may be at most 65535"},
        {"%YAML:1.0\nimage_width: 0\nimage_height: 1080\n" + yaml_lens,
         "image_width is 0, not a size"},
        {"%YAML:1.0\nimage_width: wide\nimage_height: 1080\n" + yaml_lens,
         "image_width is not a number"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><image_width>3e9</image_width>"
         "<image_height>1080</image_height>" +
             xml_lens + "</opencv_storage>",
         "image_width is 3e+09; images may be at most 65535"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><image_width>1920.5</image_width>"
         "<image_height>1080</image_height>" +
             xml_lens + "</opencv_storage>",
         "image_width is not a whole number (1920.5)"},
        // rows * cols beyond int64_t: (2^64 + 5) / 3 rows of 3 wrapped around to 5 values.
        {"%YAML:1.0\ncamera_matrix: !!opencv-matrix\n  rows: 3\n  cols: 3\n  dt: d\n"
         "  data: [1, 0, 2, 0, 1, 3, 0, 0, 1]\n"
         "distortion_coefficients: !!opencv-matrix\n  rows: 6148914691236517207\n  cols: 3\n"
         "  dt: d\n  data: [0, 0, 0, 0, 0]\n",
         "has 5 values for a 6148914691236517207 x 3 matrix"},
        // Counts that are not whole numbers, or beyond any integer: refused, never cast.
        {"<?xml version=\"1.0\"?>\n<opencv_storage><camera_matrix><rows>3.5</rows><cols>3</cols>"
         "<data>1 0 2 0 1 3 0 0 1</data></camera_matrix></opencv_storage>",
         "camera_matrix has rows or cols that are not whole numbers"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><camera_matrix><rows>3</rows><cols>1e300</cols>"
         "<data>1 0 2 0 1 3 0 0 1</data></camera_matrix></opencv_storage>",
         "camera_matrix has rows or cols that are not whole numbers"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path file = dir / ("case" + std::to_string(n++));
        std::ofstream(file) << c.text;
        const Parsed<OpenCvCalibration> cal = ReadOpenCvCalibration(file.string());
        EXPECT_FALSE(cal.ok()) << c.text;
        EXPECT_NE(cal.error.find(c.reason), std::string::npos) << c.text << "\n -> " << cal.error;
    }
    EXPECT_FALSE(ReadOpenCvCalibration((dir / "missing.yml").string()).ok());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lentora::cli
