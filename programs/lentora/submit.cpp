// SPDX-License-Identifier: Apache-2.0
// lentora submit. The job is one Slurm array of N tasks; task I runs "lentora render ... --chunk
// slurm" and so renders part I of the frames. The job script is written beside the outputs and
// submitted as it stands, so that what runs is what the script says and it can be read and
// submitted again by hand. sbatch and squeue are run with argument vectors, never through a
// shell; every word written into the script is quoted for the reader it is meant for (the shell
// for the command, sbatch for its directives).
//
// Waiting judges the job by its files, not by its states: a task can be recorded as completed
// without having rendered anything (a node that failed the step, a task killed between frames),
// so the job is done when every frame is on disk, and only then.
#include "programs/lentora/submit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lentora_host/errors.h"
#include "programs/lentora/chunk.h"
#include "programs/lentora/commands.h"
#include "programs/lentora/image_io.h"
#include "programs/lentora/interrupt.h"
#include "programs/lentora/process.h"
#include "programs/lentora/progress.h"

namespace lentora::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Default split: parts of at least this many frames, as each task costs the scheduler about a
/// second, and no more parts than Slurm's default largest array accepts.
constexpr int64_t kFramesPerTask = 10;
constexpr int64_t kMaxDefaultTasks = 1000;

/// How often --wait looks at the files and the queue, and how often it reports when standard
/// error is not a terminal.
constexpr std::chrono::milliseconds kPollEvery{1000};
constexpr std::chrono::seconds kReportEvery{10};

/// The user's text as messages quote it: on one line, control bytes written out.
std::string Shown(const std::string& text) { return host::QuotedName(text); }

/// The job's name part from the output's name: "shots/out.####.exr" gives "out"; only letters,
/// digits, '.', '-' and '_' are kept.
std::string JobStem(const FramePattern& output) {
    std::string name = fs::path(output.prefix).filename().string();
    if (!output.has_frame) name = fs::path(name).stem().string();
    while (!name.empty() && (name.back() == '.' || name.back() == '_' || name.back() == '-')) {
        name.pop_back();
    }
    std::string stem;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        stem += plain ? c : '_';
    }
    return stem.empty() ? "render" : stem.substr(0, 100);
}

/// The identity of a file as it stands: a finished frame is renamed into place, so a frame that
/// is rendered again gets a new inode (and a new modification time).
struct FileState {
    bool exists = false;
    ino_t inode = 0;
    int64_t mtime_ns = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

FileState StateOf(const std::string& name) {
    FileState state;
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        state.exists = true;
        state.inode = st.st_ino;
        state.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    return state;
}

/// Writes text as path through a temporary name in the same folder, so that a reader (or a
/// later submission) never sees half a script; the name is the program's own (TemporaryNameFor),
/// so that submissions from two machines into one shared folder never write the same file.
Status WriteWhole(const fs::path& path, const std::string& text) {
    const fs::path temporary = TemporaryNameFor(path);
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        file.close();
        if (!file) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return Status::Fail(kExitOutput, "cannot write the job script " + Shown(path.string()));
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return Status::Fail(kExitOutput, "cannot write the job script " + Shown(path.string()) +
                                             ": " + ec.message());
    }
    return Status::Ok();
}

/// One job as submitted.
struct Job {
    std::string id;
    FrameRange range;
    int64_t tasks = 1;
    FramePattern output;
    fs::path script;
    std::string log_prefix;  ///< logs are LOG_PREFIX<job id>_<task>.log
    bool skip_existing = false;

    std::string LogOf(int64_t task) const {
        return log_prefix + id + "_" + std::to_string(task) + ".log";
    }
};

/// The job script: sbatch's directives, then the render of this task's part.
std::optional<std::string> JobScript(const CommandLine& line, const Job& job,
                                     const std::string& program, const std::string& folder,
                                     std::string& refused) {
    std::string text = "#!/bin/sh\n";
    text += "# lentora render of frames " + std::to_string(job.range.first) + "-" +
            std::to_string(job.range.last) + " in " + std::to_string(job.tasks) +
            " parts,\n# one per task of a Slurm array job; written by lentora submit.\n";
    text += "# Submit again by hand with: sbatch " + host::ShellWord(job.script.string()) + "\n";
    text +=
        "# Add --skip-existing to the render below to render only the frames that are "
        "missing.\n";
    auto directive = [&](const std::vector<std::string>& words) -> bool {
        std::string text_line = "#SBATCH";
        for (const std::string& word : words) {
            const std::optional<std::string> quoted = SbatchQuote(word);
            if (!quoted) {
                refused = word;
                return false;
            }
            text_line += " " + *quoted;
        }
        text += text_line + "\n";
        return true;
    };
    const bool named = std::any_of(
        line.sbatch_options.begin(), line.sbatch_options.end(), [](const std::string& word) {
            return word.starts_with("--job-name") || SbatchShortOptions(word).ends_with('J');
        });
    if (!named && !directive({"--job-name=lentora-" + JobStem(job.output)})) return std::nullopt;
    if (!directive({"--array=1-" + std::to_string(job.tasks)}) ||
        !directive({"--chdir=" + folder}) ||
        !directive({"--output=" + *SbatchPatternText(job.log_prefix) + "%A_%a.log"})) {
        return std::nullopt;
    }
    // The user's options, one directive per option with the values that follow it.
    std::vector<std::string> words;
    for (const std::string& word : line.sbatch_options) {
        if (word.starts_with("-") && !words.empty()) {
            if (!directive(words)) return std::nullopt;
            words.clear();
        }
        words.push_back(word);
    }
    if (!words.empty() && !directive(words)) return std::nullopt;

    text += "exec " + host::ShellWord(program);
    for (const std::string& word : line.render_args) text += " " + host::ShellWord(word);
    text += " --chunk slurm\n";
    return text;
}

/// The part of the frames each task renders, for the report of missing frames.
int64_t TaskOfFrame(const Job& job, int32_t frame) {
    for (int64_t task = 1; task <= job.tasks; ++task) {
        const std::optional<FrameRange> part = ChunkOf(job.range, task, job.tasks);
        if (part && frame >= part->first && frame <= part->last) return task;
    }
    return 0;
}

/// True while some task of the job is still queued or running. Slurm forgets a job some minutes
/// after its end; squeue then refuses the id, which means it has ended as well. A queue that
/// cannot be asked at all counts as still running (and is said once).
bool JobActive(const Job& job, bool& warned) {
    const ProgramResult queue =
        RunProgram({"squeue", "--noheader", "--array", "--jobs=" + job.id, "--format=%T"});
    if (queue.started && queue.status == 0) {
        return queue.out.find_first_not_of(" \t\r\n") != std::string::npos;
    }
    if (queue.started && queue.err.find("Invalid job id") != std::string::npos) return false;
    if (!warned) {
        std::fprintf(stderr, "lentora: cannot ask squeue about job %s (%s); still waiting\n",
                     job.id.c_str(),
                     queue.started ? queue.err.substr(0, queue.err.find('\n')).c_str()
                                   : queue.error.c_str());
        warned = true;
    }
    return true;
}

Status Wait(const Job& job) {
    const int64_t total = int64_t{job.range.last} - job.range.first + 1;
    // A frame counts as done once it is on disk and, unless the tasks leave existing frames,
    // has been written since the submission (an older file of the same name does not count).
    std::vector<int32_t> pending;
    std::vector<FileState> before;
    for (int64_t f = job.range.first; f <= job.range.last; ++f) {
        const int32_t frame = static_cast<int32_t>(f);
        const FileState state = StateOf(job.output.Format(frame));
        if (job.skip_existing && state.exists) continue;
        pending.push_back(frame);
        before.push_back(state);
    }
    auto collect = [&] {
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            const FileState now = StateOf(job.output.Format(pending[i]));
            if (now.exists && now != before[i]) continue;
            pending[kept] = pending[i];
            before[kept] = before[i];
            ++kept;
        }
        pending.resize(kept);
        before.resize(kept);
    };

    ProgressBar bar(total);
    Clock::time_point last_report = Clock::now();
    int64_t last_done = -1;
    bool warned = false;
    bool active = true;
    while (true) {
        collect();
        const int64_t done = total - static_cast<int64_t>(pending.size());
        const std::string status = "job " + job.id + ": " + std::to_string(done) + " of " +
                                   std::to_string(total) + " frames on disk";
        if (bar.Enabled()) {
            bar.ShowDone(done, status);
        } else if (done != last_done && (Clock::now() - last_report >= kReportEvery || !active)) {
            std::fprintf(stderr, "lentora: %s\n", status.c_str());
            last_report = Clock::now();
            last_done = done;
        }
        if (!active) break;
        for (auto waited = Clock::duration::zero(); waited < kPollEvery;
             waited += std::chrono::milliseconds(50)) {
            if (Interrupted()) {
                bar.Clear();
                return Status::Fail(kExitInterrupted, "stopped waiting; job " + job.id +
                                                          " goes on (scancel " + job.id +
                                                          " stops it)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The files are looked at once more after the queue says the job has ended.
        active = JobActive(job, warned);
    }
    bar.Clear();
    if (pending.empty()) {
        std::fprintf(stderr, "lentora: job %s: all %" PRId64 " frames are on disk\n",
                     job.id.c_str(), total);
        return Status::Ok();
    }
    std::fprintf(stderr, "lentora: job %s ended with %zu of %" PRId64 " frames missing: %s\n",
                 job.id.c_str(), pending.size(), total, DescribeFrames(pending).c_str());
    std::vector<int64_t> tasks;
    for (const int32_t frame : pending) {
        const int64_t task = TaskOfFrame(job, frame);
        if (tasks.empty() || tasks.back() != task) tasks.push_back(task);
    }
    std::fprintf(stderr, "lentora: logs of the tasks that did not finish:\n");
    for (const int64_t task : tasks) {
        const std::string log = job.LogOf(task);
        std::error_code ec;
        std::fprintf(stderr, "  task %" PRId64 ": %s%s\n", task, log.c_str(),
                     fs::exists(log, ec) ? "" : " (none: the task did not start)");
    }
    return Status::Fail(kExitEffect, "job " + job.id +
                                         " did not render every frame; submit it again with "
                                         "--skip-existing to render only the missing ones");
}

}  // namespace

Status RunSubmit(const CommandLine& line) {
    const Parsed<CommandLine> parsed = ParseCommandLine(
        std::vector<std::string_view>(line.render_args.begin(), line.render_args.end()));
    if (!parsed.ok()) return Status::Fail(kExitUsage, "render: " + parsed.error);
    const CommandLine& render = parsed.value;
    Job job;
    if (Status s = PlanRender(render, job.range, job.output); !s.ok()) return s;
    job.skip_existing = render.skip_existing;

    const int64_t frames = int64_t{job.range.last} - job.range.first + 1;
    if (line.tasks > frames) {
        return Status::Fail(kExitUsage, "--tasks " + std::to_string(line.tasks) +
                                            " is more than the " + std::to_string(frames) +
                                            " frames to render");
    }
    job.tasks = line.tasks > 0 ? line.tasks
                               : std::clamp<int64_t>(frames / kFramesPerTask, 1, kMaxDefaultTasks);

    std::error_code ec;
    const fs::path folder = fs::absolute(job.output.Format(job.range.first), ec).parent_path();
    const fs::path cwd = fs::current_path(ec);
    if (ec) return Status::Fail(kExitOutput, "cannot read the current folder: " + ec.message());
    const std::string stem = "lentora-" + JobStem(job.output);
    job.script = folder / (stem + ".sbatch");
    job.log_prefix = (folder / (stem + "-")).string();
    if (!SbatchPatternText(job.log_prefix)) {
        return Status::Fail(kExitUsage,
                            "the output folder " + Shown(folder.string()) +
                                " holds a backslash, which sbatch drops from the log's name "
                                "(and then expands no %A or %a), so no task's log could be "
                                "written there; choose a folder without one");
    }
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Status::Fail(kExitEffect, "cannot find this program's file: " + ec.message());

    std::string refused;
    const std::optional<std::string> script =
        JobScript(line, job, program.string(), cwd.string(), refused);
    if (!script) {
        return Status::Fail(kExitUsage, "the sbatch option word \"" + refused.substr(0, 48) +
                                            "\" holds a control character, which a job script "
                                            "cannot carry");
    }
    if (Status s = WriteWhole(job.script, *script); !s.ok()) return s;

    const ProgramResult sbatch = RunProgram({"sbatch", "--parsable", job.script.string()});
    if (!sbatch.started) {
        return Status::Fail(kExitEffect,
                            "cannot run sbatch (is Slurm's client installed?): " + sbatch.error);
    }
    const std::string reply = sbatch.out.substr(0, sbatch.out.find_first_of(";\r\n"));
    const bool numeric =
        !reply.empty() && reply.find_first_not_of("0123456789") == std::string::npos;
    if (sbatch.status != 0 || !numeric) {
        std::string why = sbatch.err.empty() ? sbatch.out : sbatch.err;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        for (char& c : why) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        return Status::Fail(kExitEffect, "sbatch refused the job script " +
                                             Shown(job.script.string()) + ": " + why);
    }
    job.id = reply;
    std::printf("%s\n", job.id.c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "lentora: job %s: frames %d-%d in %" PRId64 " tasks; script %s, logs %s%s_*.log\n",
                 job.id.c_str(), job.range.first, job.range.last, job.tasks,
                 job.script.string().c_str(), job.log_prefix.c_str(), job.id.c_str());
    if (!line.wait) return Status::Ok();
    return Wait(job);
}

}  // namespace lentora::cli
