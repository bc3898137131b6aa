// SPDX-License-Identifier: Apache-2.0
// The peer tools' lens models as maps, their least-squares fits to a map (Eigen), and OpenCV
// calibration files (yaml-cpp and tinyxml2).
#include "fit/lens_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

#include "lentora_host/errors.h"
#include "programs/lentora/image_io.h"

namespace lentora::cli {
namespace {

/// Calibration files are a few kilobytes; a file beyond this is not one.
constexpr size_t kMostCalibrationBytes = size_t{16} << 20;

/// Solves the least-squares problem rows * x = rhs (rows given one equation at a time).
Eigen::VectorXd LeastSquares(const std::vector<std::vector<double>>& rows,
                             const std::vector<double>& rhs, size_t unknowns) {
    Eigen::MatrixXd a(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(unknowns));
    Eigen::VectorXd b(static_cast<Eigen::Index>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = 0; j < unknowns; ++j) {
            a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
        }
        b(static_cast<Eigen::Index>(i)) = rhs[i];
    }
    return a.colPivHouseholderQr().solve(b);
}

/// Adds the two equations (x and y) of one sample: off * (terms . coefficients) = target.
void AddRadialEquations(Point2 off, const std::vector<double>& terms, Point2 target,
                        std::vector<std::vector<double>>& rows, std::vector<double>& rhs) {
    std::vector<double> rx(terms.size()), ry(terms.size());
    for (size_t j = 0; j < terms.size(); ++j) {
        rx[j] = off.x * terms[j];
        ry[j] = off.y * terms[j];
    }
    rows.push_back(std::move(rx));
    rhs.push_back(target.x);
    rows.push_back(std::move(ry));
    rhs.push_back(target.y);
}

std::string Trim(std::string_view text) {
    size_t a = 0;
    size_t b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    return std::string(text.substr(a, b - a));
}

/// A parser's message for a refusal of one line: yaml-cpp and tinyxml2 quote bytes of the file
/// in theirs (an unknown escape character, an element's name), which may be a line break or a
/// terminal's escape sequence; every byte that is not printable ASCII is shown as '?'.
std::string Printable(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) c = '?';
    }
    return text;
}

/// A matrix of OpenCV's storage: rows, cols and the data in row order.
struct StoredMatrix {
    int64_t rows = 0;
    int64_t cols = 0;
    std::vector<double> data;
};

/// A count as a calibration file writes it (rows, cols): a whole number from 0 to 2^31 - 1;
/// nothing for any other value, which no cast may take.
std::optional<int64_t> WholeCount(double v) {
    if (!(v >= 0.0 && v <= 2147483647.0) || std::floor(v) != v) return std::nullopt;
    return static_cast<int64_t>(v);
}

/// Reads image_width or image_height into extent: a whole number of pixels from 1 to the
/// program's largest image side; an error text otherwise.
std::string CheckExtent(const char* name, double value, int32_t& extent) {
    if (!std::isfinite(value) || std::floor(value) != value) {
        return std::string(name) + " is not a whole number" +
               (std::isfinite(value) ? " (" + host::ShortestNumber(value) + ")" : std::string());
    }
    if (value < 1.0)
        return std::string(name) + " is " + host::ShortestNumber(value) + ", not a size";
    if (value > kMaxImageExtent) {
        return std::string(name) + " is " + host::ShortestNumber(value) + "; " + kImageExtentReason;
    }
    extent = static_cast<int32_t>(value);
    return {};
}

std::string CheckMatrix(const StoredMatrix& m, const char* name) {
    // Each of rows and cols within the count of values keeps their product far from overflow.
    const auto values = static_cast<int64_t>(m.data.size());
    if (m.rows <= 0 || m.cols <= 0 || m.rows > values || m.cols > values ||
        m.rows * m.cols != values) {
        return std::string(name) + " has " + std::to_string(m.data.size()) + " values for a " +
               std::to_string(m.rows) + " x " + std::to_string(m.cols) + " matrix";
    }
    for (double v : m.data) {
        if (!std::isfinite(v)) return std::string(name) + " holds a value that is not finite";
    }
    return {};
}

/// Builds the lens from the two matrices, checking their shapes.
Parsed<OpenCvLens> LensOf(const StoredMatrix& k, const StoredMatrix& d) {
    if (std::string e = CheckMatrix(k, "camera_matrix"); !e.empty()) {
        return Fail<OpenCvLens>(e);
    }
    if (k.rows != 3 || k.cols != 3) return Fail<OpenCvLens>("camera_matrix is not 3 x 3");
    if (std::string e = CheckMatrix(d, "distortion_coefficients"); !e.empty()) {
        return Fail<OpenCvLens>(e);
    }
    const size_t n = d.data.size();
    if (d.rows != 1 && d.cols != 1) {
        return Fail<OpenCvLens>("distortion_coefficients is not a row or a column");
    }
    if (n != 4 && n != 5 && n != 8 && n != 12 && n != 14) {
        return Fail<OpenCvLens>("distortion_coefficients has " + std::to_string(n) +
                                " values (OpenCV uses 4, 5, 8, 12 or 14)");
    }
    for (size_t i = 8; i < n; ++i) {
        if (d.data[i] != 0.0) {
            return Fail<OpenCvLens>(
                "distortion_coefficients has thin-prism or tilt terms (s1..s4, tx, ty), which a "
                "radial lens cannot follow");
        }
    }
    OpenCvLens lens;
    lens.fx = k.data[0];
    lens.cx = k.data[2];
    lens.fy = k.data[4];
    lens.cy = k.data[5];
    if (!(lens.fx > 0.0) || !(lens.fy > 0.0)) {
        return Fail<OpenCvLens>("camera_matrix has a focal length that is not positive");
    }
    double* coefficient[] = {&lens.k1, &lens.k2, &lens.p1, &lens.p2,
                             &lens.k3, &lens.k4, &lens.k5, &lens.k6};
    for (size_t i = 0; i < std::min<size_t>(n, 8); ++i) *coefficient[i] = d.data[i];
    Parsed<OpenCvLens> result;
    result.value = lens;
    return result;
}

/// The lens of a calibration file's camera_matrix and distortion_coefficients, whichever way the
/// file stores them: read_matrix(name, matrix) fills one and returns an error text or nothing.
template <typename ReadMatrix>
Parsed<OpenCvLens> LensFromMatrices(const ReadMatrix& read_matrix) {
    StoredMatrix k, d;
    if (std::string e = read_matrix("camera_matrix", k); !e.empty()) {
        return Fail<OpenCvLens>(e);
    }
    if (std::string e = read_matrix("distortion_coefficients", d); !e.empty()) {
        return Fail<OpenCvLens>(e);
    }
    return LensOf(k, d);
}

Parsed<OpenCvCalibration> ReadYaml(std::string_view text) {
    // OpenCV writes the directive "%YAML:1.0", which is not YAML's own spelling ("%YAML 1.0");
    // the directive says nothing the parser needs, so it is dropped.
    std::string body(text);
    if (body.rfind("%YAML", 0) == 0) {
        const size_t eol = body.find('\n');
        body = eol == std::string::npos ? std::string() : body.substr(eol + 1);
    }
    YAML::Node root;
    try {
        root = YAML::Load(body);
    } catch (const YAML::Exception& e) {
        return Fail<OpenCvCalibration>("not a YAML file OpenCV can read: " + Printable(e.msg) +
                                       " (line " + std::to_string(e.mark.line + 1) + ")");
    }
    if (!root.IsMap()) return Fail<OpenCvCalibration>("not an OpenCV calibration file");
    auto matrix = [&](const char* name, StoredMatrix& m) -> std::string {
        const YAML::Node node = root[name];
        if (!node || !node.IsMap()) return std::string("it has no ") + name;
        try {
            m.rows = node["rows"].as<int64_t>();
            m.cols = node["cols"].as<int64_t>();
            const YAML::Node data = node["data"];
            if (!data || !data.IsSequence()) return std::string(name) + " has no data";
            for (const YAML::Node& v : data) m.data.push_back(v.as<double>());
        } catch (const YAML::Exception&) {
            return std::string(name) + " is not a matrix of numbers";
        }
        return {};
    };
    Parsed<OpenCvLens> lens = LensFromMatrices(matrix);
    if (!lens.ok()) return Fail<OpenCvCalibration>(lens.error);
    OpenCvCalibration cal;
    cal.lens = lens.value;
    for (auto [name, extent] :
         {std::pair{"image_width", &cal.size.width}, std::pair{"image_height", &cal.size.height}}) {
        if (!root[name]) continue;
        double value = 0.0;
        try {
            value = root[name].as<double>();
        } catch (const YAML::Exception&) {
            return Fail<OpenCvCalibration>(std::string(name) + " is not a number");
        }
        if (std::string e = CheckExtent(name, value, *extent); !e.empty()) {
            return Fail<OpenCvCalibration>(e);
        }
    }
    Parsed<OpenCvCalibration> result;
    result.value = cal;
    return result;
}

bool ReadXmlNumber(const tinyxml2::XMLElement* parent, const char* name, double& value) {
    const tinyxml2::XMLElement* e = parent->FirstChildElement(name);
    if (e == nullptr || e->GetText() == nullptr) return false;
    const Parsed<double> p = ParseNumber(Trim(e->GetText()));
    if (!p.ok()) return false;
    value = p.value;
    return true;
}

Parsed<OpenCvCalibration> ReadXml(std::string_view text) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        return Fail<OpenCvCalibration>(std::string("not an XML file OpenCV can read: ") +
                                       Printable(doc.ErrorStr() ? doc.ErrorStr() : "parse error"));
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement("opencv_storage");
    if (root == nullptr) return Fail<OpenCvCalibration>("it has no <opencv_storage>");
    auto matrix = [&](const char* name, StoredMatrix& m) -> std::string {
        const tinyxml2::XMLElement* node = root->FirstChildElement(name);
        if (node == nullptr) return std::string("it has no ") + name;
        double rows = 0, cols = 0;
        if (!ReadXmlNumber(node, "rows", rows) || !ReadXmlNumber(node, "cols", cols)) {
            return std::string(name) + " has no rows or cols";
        }
        const std::optional<int64_t> whole_rows = WholeCount(rows);
        const std::optional<int64_t> whole_cols = WholeCount(cols);
        if (!whole_rows || !whole_cols) {
            return std::string(name) + " has rows or cols that are not whole numbers of at most " +
                   "2147483647";
        }
        m.rows = *whole_rows;
        m.cols = *whole_cols;
        const tinyxml2::XMLElement* data = node->FirstChildElement("data");
        if (data == nullptr || data->GetText() == nullptr) {
            return std::string(name) + " has no data";
        }
        std::istringstream words(data->GetText());
        std::string word;
        while (words >> word) {
            const Parsed<double> v = ParseNumber(word);
            if (!v.ok()) return std::string(name) + ": " + v.error;
            m.data.push_back(v.value);
        }
        return {};
    };
    Parsed<OpenCvLens> lens = LensFromMatrices(matrix);
    if (!lens.ok()) return Fail<OpenCvCalibration>(lens.error);
    OpenCvCalibration cal;
    cal.lens = lens.value;
    for (auto [name, extent] :
         {std::pair{"image_width", &cal.size.width}, std::pair{"image_height", &cal.size.height}}) {
        const tinyxml2::XMLElement* e = root->FirstChildElement(name);
        if (e == nullptr) continue;
        double value = 0.0;
        if (!ReadXmlNumber(root, name, value)) {
            return Fail<OpenCvCalibration>(std::string(name) + " is not a number");
        }
        if (std::string error = CheckExtent(name, value, *extent); !error.empty()) {
            return Fail<OpenCvCalibration>(error);
        }
    }
    Parsed<OpenCvCalibration> result;
    result.value = cal;
    return result;
}

}  // namespace

Point2 OpenCvLens::Source(Point2 p) const {
    // Continuous coordinates to OpenCV's (pixel centres at whole numbers) and back.
    const double x = (p.x - 0.5 - cx) / fx;
    const double y = (p.y - 0.5 - cy) / fy;
    const double r2 = x * x + y * y;
    const double r4 = r2 * r2;
    const double r6 = r4 * r2;
    const double radial = (1.0 + k1 * r2 + k2 * r4 + k3 * r6) / (1.0 + k4 * r2 + k5 * r4 + k6 * r6);
    const double xd = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    const double yd = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
    return {fx * xd + cx + 0.5, fy * yd + cy + 0.5};
}

Point2 LensCorrection::Centre(Size frame) const {
    // ffmpeg: xcenter = (int)(cx * w), a pixel index.
    const double xi = std::trunc(cx * frame.width);
    const double yi = std::trunc(cy * frame.height);
    return {xi + 0.5, yi + 0.5};
}

Point2 LensCorrection::Source(Point2 p, Size frame) const {
    const Point2 c = Centre(frame);
    const double w = frame.width;
    const double h = frame.height;
    const double r0_sq = (w * w + h * h) / 4.0;
    const double dx = p.x - c.x;
    const double dy = p.y - c.y;
    const double r2 = (dx * dx + dy * dy) / r0_sq;
    const double m = 1.0 + k1 * r2 + k2 * r2 * r2;
    return {c.x + dx * m, c.y + dy * m};
}

Point2 Barrel::Source(Point2 p, Size frame) const {
    const double rscale = 2.0 / std::min(frame.width, frame.height);
    const double dx = p.x - x;
    const double dy = p.y - y;
    const double r = std::sqrt(dx * dx + dy * dy) * rscale;
    const double m = ((a * r + b) * r + c) * r + d;
    return {x + dx * m, y + dy * m};
}

LensCorrection FitLensCorrection(const LensMap& map, Point2 centre) {
    LensCorrection lens;
    // The relative centre that ffmpeg truncates to the pixel index whose centre is `centre`
    // (rounded to the nearest index).
    const double xi = std::floor(centre.x);
    const double yi = std::floor(centre.y);
    lens.cx = (xi + 0.5) / map.frame.width;
    lens.cy = (yi + 0.5) / map.frame.height;
    const Point2 c = lens.Centre(map.frame);
    const double w = map.frame.width;
    const double h = map.frame.height;
    const double r0_sq = (w * w + h * h) / 4.0;
    std::vector<std::vector<double>> rows;
    std::vector<double> rhs;
    for (size_t i = 0; i < map.output.size(); ++i) {
        const Point2 off{map.output[i].x - c.x, map.output[i].y - c.y};
        const double r2 = (off.x * off.x + off.y * off.y) / r0_sq;
        AddRadialEquations(off, {r2, r2 * r2},
                           {map.source[i].x - c.x - off.x, map.source[i].y - c.y - off.y}, rows,
                           rhs);
    }
    if (rows.empty()) return lens;
    const Eigen::VectorXd k = LeastSquares(rows, rhs, 2);
    lens.k1 = k(0);
    lens.k2 = k(1);
    return lens;
}

Barrel FitBarrel(const LensMap& map, Point2 centre) {
    Barrel lens;
    lens.x = centre.x;
    lens.y = centre.y;
    const double rscale = 2.0 / std::min(map.frame.width, map.frame.height);
    std::vector<std::vector<double>> rows;
    std::vector<double> rhs;
    for (size_t i = 0; i < map.output.size(); ++i) {
        const Point2 off{map.output[i].x - centre.x, map.output[i].y - centre.y};
        const double r = std::sqrt(off.x * off.x + off.y * off.y) * rscale;
        AddRadialEquations(off, {r * r * r, r * r, r, 1.0},
                           {map.source[i].x - centre.x, map.source[i].y - centre.y}, rows, rhs);
    }
    if (rows.empty()) return lens;
    const Eigen::VectorXd k = LeastSquares(rows, rhs, 4);
    lens.a = k(0);
    lens.b = k(1);
    lens.c = k(2);
    lens.d = k(3);
    return lens;
}

OpenCvLens FitOpenCv(const LensMap& map, Point2 centre, double focal, bool rational) {
    OpenCvLens lens;
    lens.fx = lens.fy = focal;
    lens.cx = centre.x - 0.5;
    lens.cy = centre.y - 0.5;
    // The rational model is fitted in its linear form, each equation weighted so that its error
    // is the position error in pixels, the denominator taken from the previous pass.
    const int passes = rational ? 3 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        std::vector<std::vector<double>> rows;
        std::vector<double> rhs;
        for (size_t i = 0; i < map.output.size(); ++i) {
            const Point2 n{(map.output[i].x - centre.x) / focal,
                           (map.output[i].y - centre.y) / focal};
            const Point2 s{(map.source[i].x - centre.x) / focal,
                           (map.source[i].y - centre.y) / focal};
            const double r2 = n.x * n.x + n.y * n.y;
            if (r2 == 0.0) continue;
            const double r4 = r2 * r2;
            const double r6 = r4 * r2;
            if (!rational) {
                // s = n (1 + k1 r^2 + k2 r^4 + k3 r^6)
                AddRadialEquations(n, {r2, r4, r6}, {s.x - n.x, s.y - n.y}, rows, rhs);
            } else {
                // q (1 + k4 r^2 + k5 r^4 + k6 r^6) = 1 + k1 r^2 + k2 r^4 + k3 r^6 with the radial
                // ratio q = |s| / |n|; an error e in it moves the source by |n| e / denominator.
                const double q = std::sqrt((s.x * s.x + s.y * s.y) / r2);
                const double den = 1.0 + lens.k4 * r2 + lens.k5 * r4 + lens.k6 * r6;
                const double wgt = std::sqrt(r2) / std::max(1e-6, std::fabs(den));
                rows.push_back(
                    {wgt * r2, wgt * r4, wgt * r6, -wgt * q * r2, -wgt * q * r4, -wgt * q * r6});
                rhs.push_back(wgt * (q - 1.0));
            }
        }
        if (rows.empty()) return lens;
        const Eigen::VectorXd k = LeastSquares(rows, rhs, rational ? 6 : 3);
        lens.k1 = k(0);
        lens.k2 = k(1);
        lens.k3 = k(2);
        if (rational) {
            lens.k4 = k(3);
            lens.k5 = k(4);
            lens.k6 = k(5);
        }
    }
    return lens;
}

Residual Compare(const LensMap& map, const OpenCvLens& lens) {
    return ResidualOf(map, [&](Point2 p) { return lens.Source(p); });
}
Residual Compare(const LensMap& map, const LensCorrection& lens) {
    return ResidualOf(map, [&](Point2 p) { return lens.Source(p, map.frame); });
}
Residual Compare(const LensMap& map, const Barrel& lens) {
    return ResidualOf(map, [&](Point2 p) { return lens.Source(p, map.frame); });
}

double DisplacementRms(const LensMap& map) {
    return ResidualOf(map, [](Point2 p) { return p; }).rms;
}

int32_t SampleStep(Size frame) {
    const double pixels = static_cast<double>(frame.width) * frame.height;
    return std::max<int32_t>(1, static_cast<int32_t>(std::ceil(std::sqrt(pixels / 65536.0))));
}

Parsed<OpenCvLens> ParseOpenCvNumbers(std::string_view text) {
    const Parsed<std::vector<double>> v = ParseNumberList(text, 8, 12);
    if (!v.ok()) return Fail<OpenCvLens>(v.error + " (fx,fy,cx,cy,k1,k2,p1,p2[,k3[,k4,k5,k6]])");
    const std::vector<double>& n = v.value;
    if (n.size() == 10 || n.size() == 11) {
        return Fail<OpenCvLens>(std::to_string(n.size()) +
                                " numbers: k4, k5 and k6 come together (fx,fy,cx,cy,k1,k2,p1,"
                                "p2[,k3[,k4,k5,k6]])");
    }
    StoredMatrix k{3, 3, {n[0], 0.0, n[2], 0.0, n[1], n[3], 0.0, 0.0, 1.0}};
    StoredMatrix d{1, static_cast<int64_t>(n.size() - 4), {n.begin() + 4, n.end()}};
    return LensOf(k, d);
}

Parsed<OpenCvCalibration> ReadOpenCvCalibration(const std::string& path) {
    // Opened without waiting (a FIFO's open would block until a writer comes, out of reach of
    // SIGTERM) and read only when it is a regular file of a calibration's size: a device such as
    // /dev/zero would be read without end.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return Fail<OpenCvCalibration>(errno == ENOENT ? "no such file" : std::strerror(errno));
    }
    const struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat info;
    if (fstat(fd, &info) != 0) return Fail<OpenCvCalibration>(std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return Fail<OpenCvCalibration>("it is a folder");
    if (!S_ISREG(info.st_mode)) {
        return Fail<OpenCvCalibration>("it is not a regular file (a pipe, device or socket)");
    }
    const std::string too_large = "it is larger than " +
                                  std::to_string(kMostCalibrationBytes >> 20) +
                                  " MiB, more than a calibration file holds";
    if (static_cast<uint64_t>(info.st_size) > kMostCalibrationBytes) {
        return Fail<OpenCvCalibration>(too_large + " (" + std::to_string(info.st_size) + " bytes)");
    }
    // The file may grow while it is read: no more than the limit and one byte are read.
    std::string text(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t length = 0;
    while (length <= kMostCalibrationBytes) {
        if (length == text.size()) text.resize(std::min(2 * length, kMostCalibrationBytes + 1));
        const ssize_t got = read(fd, text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail<OpenCvCalibration>(std::strerror(errno));
        if (got == 0) break;
        length += static_cast<size_t>(got);
    }
    if (length > kMostCalibrationBytes) return Fail<OpenCvCalibration>(too_large);
    text.resize(length);
    return ParseOpenCvCalibration(text);
}

Parsed<OpenCvCalibration> ParseOpenCvCalibration(std::string_view text) {
    const std::string start = Trim(text.substr(0, 64));
    if (start.rfind("<?xml", 0) == 0 || start.rfind("<opencv_storage", 0) == 0) {
        return ReadXml(text);
    }
    return ReadYaml(text);
}

}  // namespace lentora::cli
