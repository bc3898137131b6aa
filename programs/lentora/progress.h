// SPDX-License-Identifier: Apache-2.0
// The progress bar on standard error: shown only when standard error is a terminal, for every
// frame of a sequence and for a single render once it has taken longer than a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace lentora::cli {

class ProgressBar {
public:
    /// frame_count frames will be rendered; a bar for one frame waits a moment before it shows.
    explicit ProgressBar(int64_t frame_count);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    /// True when the bar draws at all (standard error is a terminal).
    bool Enabled() const { return enabled_; }

    /// The next frame starts: its position from 0 and its name for the bar.
    void StartFrame(int64_t index, const std::string& name);
    /// Progress within the current frame, 0 to 1. Safe from any thread.
    void Update(double fraction);
    /// Progress counted in whole items rather than frames in order: `done` of the count are
    /// finished, described by label ("17 of 40 frames on disk").
    void ShowDone(int64_t done, const std::string& label);
    /// Removes the bar from the terminal, so that a message can follow on a clean line.
    void Clear();

private:
    void Draw(double fraction);

    bool enabled_ = false;
    int64_t frame_count_ = 1;
    int64_t frame_index_ = 0;
    std::string frame_name_;
    bool drawn_ = false;
    bool counting_ = false;  ///< ShowDone: the label alone, without "frame i/n"
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_;
    std::mutex mutex_;
};

}  // namespace lentora::cli
