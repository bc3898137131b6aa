// SPDX-License-Identifier: Apache-2.0
// The progress bar: one line on standard error, redrawn at most a few times a second.
#include "programs/lentora/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lentora::cli {
namespace {

/// How long a single render runs before the bar shows, and the shortest time between redraws.
constexpr std::chrono::milliseconds kShowAfter{500};
constexpr std::chrono::milliseconds kRedrawEvery{100};
/// Cells of the bar.
constexpr int kBarWidth = 30;

}  // namespace

ProgressBar::ProgressBar(int64_t frame_count)
    : enabled_(isatty(STDERR_FILENO) == 1),
      frame_count_(std::max<int64_t>(1, frame_count)),
      started_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Clear(); }

void ProgressBar::StartFrame(int64_t index, const std::string& name) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    frame_index_ = index;
    frame_name_ = name;
    if (frame_count_ > 1) Draw(0.0);
}

void ProgressBar::Update(double fraction) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (frame_count_ == 1 && now - started_ < kShowAfter) return;
    if (drawn_ && now - last_draw_ < kRedrawEvery && fraction < 1.0) return;
    Draw(fraction);
}

void ProgressBar::ShowDone(int64_t done, const std::string& label) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    counting_ = true;
    frame_index_ = done;
    frame_name_ = label;
    Draw(0.0);
}

void ProgressBar::Clear() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void ProgressBar::Draw(double fraction) {
    const double done =
        std::clamp((static_cast<double>(frame_index_) + std::clamp(fraction, 0.0, 1.0)) /
                       static_cast<double>(frame_count_),
                   0.0, 1.0);
    const int cells = static_cast<int>(std::lround(done * kBarWidth));
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < cells ? '#' : '-';
    bar[kBarWidth] = '\0';
    if (counting_) {
        std::fprintf(stderr, "\r\033[K[%s] %3d%%  %s", bar, static_cast<int>(done * 100.0),
                     frame_name_.c_str());
    } else if (frame_count_ > 1) {
        std::fprintf(stderr, "\r\033[K[%s] %3d%%  frame %lld/%lld  %s", bar,
                     static_cast<int>(done * 100.0), static_cast<long long>(frame_index_ + 1),
                     static_cast<long long>(frame_count_), frame_name_.c_str());
    } else {
        std::fprintf(stderr, "\r\033[K[%s] %3d%%  %s", bar, static_cast<int>(done * 100.0),
                     frame_name_.c_str());
    }
    std::fflush(stderr);
    drawn_ = true;
    last_draw_ = std::chrono::steady_clock::now();
}

}  // namespace lentora::cli
