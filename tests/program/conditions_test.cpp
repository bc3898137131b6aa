// SPDX-License-Identifier: Apache-2.0
// The lentora program under the conditions a job runner, a shell user or a hostile file set up:
// standard descriptors closed at start, standard output that cannot be written, address-space
// and file-size limits, FIFOs and devices as inputs, truncated and non-regular modules, file
// names with line breaks and escape sequences, ranges and sizes at the edges of what the host
// and the file formats hold, and signals during a long range of frames. Each run must end with
// its exit status and at most one line on standard error, and lose nothing.
#include <OpenImageIO/imageio.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "programs/lentora/status.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lentora::test::ReadText;

// The program's exit statuses, as its --help lists them.
using lentora::cli::kExitInput;
using lentora::cli::kExitInterrupted;
using lentora::cli::kExitMemory;
using lentora::cli::kExitModule;
using lentora::cli::kExitOk;
using lentora::cli::kExitOutput;
using lentora::cli::kExitUsage;

bool Sanitized() { return std::string(LENTORA_TEST_SANITIZE).find("address") != std::string::npos; }

/// How the child's process is set up: the shared runner's options, with SIGXFSZ at its default
/// action (a shell user's `ulimit -f`), and where standard output goes (empty: a log file).
struct ChildSetup : lentora::test::ChildOptions {
    ChildSetup() { file_size_signal = true; }
    std::string stdout_path;
};

/// What a finished child left.
using Outcome = lentora::test::ChildResult;

/// True when process pid has file open.
bool HoldsOpen(pid_t pid, const fs::path& file) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const fs::directory_entry& fd : fs::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        if (fs::equivalent(fs::read_symlink(fd.path(), link_ec), file, link_ec)) return true;
    }
    return false;
}

/// The program as a child process, through the tests' shared runner. While it runs, watch(pid) is
/// called every millisecond; the child is killed (and the test fails) after limit.
Outcome RunProgram(const fs::path& folder, std::vector<std::string> args,
                   const ChildSetup& setup = {}, std::chrono::seconds limit = 120s,
                   const std::function<void(pid_t)>& watch = nullptr) {
    lentora::test::ChildOptions options = setup;
    options.time_limit = limit;
    const fs::path out_path =
        setup.stdout_path.empty() ? folder / "child.stdout" : fs::path(setup.stdout_path);
    lentora::test::Child child(LENTORA_TEST_PROGRAM, std::move(args), out_path,
                               folder / "child.stderr", options);
    return child.Wait(watch);
}

/// Writes text into a control group's file; false when the kernel refuses it.
bool WriteControl(const fs::path& file, const std::string& text) {
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

/// A memory control group of the test's own making, limited to limit bytes, removed when it
/// goes. Under cgroup v2 it is a child of the hierarchy's root, with the memory controller
/// enabled there; under v1 a child of the test's own memory group, whose limits still apply.
/// Where neither can be made (no root, a read-only or delegated hierarchy), Why() says so.
class MemoryCgroup {
public:
    explicit MemoryCgroup(uint64_t limit) {
        const std::string name = "lentora-test-" + std::to_string(getpid());
        const std::string limit_text = std::to_string(limit);
        std::string v1_path;
        std::ifstream membership("/proc/self/cgroup");
        for (std::string line; std::getline(membership, line);) {
            const size_t first = line.find(':');
            const size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
            if (controllers.find(",memory,") != std::string::npos)
                v1_path = line.substr(second + 1);
        }
        const fs::path unified = "/sys/fs/cgroup";
        if (ReadText(unified / "cgroup.controllers").find("memory") != std::string::npos) {
            if (!WriteControl(unified / "cgroup.subtree_control", "+memory")) {
                why_ = "cgroup v2: the memory controller cannot be enabled for the root's children";
                return;
            }
            if (!Make(unified / name, "memory.max", limit_text)) return;
            // Swap would let the group exceed its limit instead of its process being killed.
            WriteControl(folder_ / "memory.swap.max", "0");
        } else if (!v1_path.empty() && fs::is_directory("/sys/fs/cgroup/memory" + v1_path)) {
            if (!Make(fs::path("/sys/fs/cgroup/memory" + v1_path) / name, "memory.limit_in_bytes",
                      limit_text)) {
                return;
            }
            if (fs::exists(folder_ / "memory.memsw.limit_in_bytes")) {
                WriteControl(folder_ / "memory.memsw.limit_in_bytes", limit_text);
            }
        } else {
            why_ = "no memory controller, in cgroup v2 or v1, on this machine";
            return;
        }
        procs_ = open((folder_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (procs_ < 0) why_ = "cannot open " + (folder_ / "cgroup.procs").string();
    }
    ~MemoryCgroup() {
        if (procs_ >= 0) close(procs_);
        // The group empties once its processes are reaped; the kernel may take a moment.
        for (int tries = 0; !folder_.empty() && tries < 100; ++tries) {
            if (rmdir(folder_.c_str()) == 0 || errno == ENOENT) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    /// Empty when the group is ready; otherwise why it could not be made.
    const std::string& Why() const { return why_; }
    /// The group's cgroup.procs, open for writing (ChildSetup::cgroup_procs).
    int Procs() const { return procs_; }

private:
    bool Make(const fs::path& folder, const char* limit_file, const std::string& limit) {
        if (mkdir(folder.c_str(), 0755) != 0) {
            why_ = "cannot make " + folder.string() + ": " + std::strerror(errno);
            return false;
        }
        folder_ = folder;
        if (!WriteControl(folder / limit_file, limit)) {
            why_ = "cannot write " + (folder / limit_file).string();
            return false;
        }
        return true;
    }

    fs::path folder_;
    std::string why_;
    int procs_ = -1;
};

size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

/// Names in folder that the program's writer leaves only while it writes.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
}

void WriteImage(const fs::path& path, int width, int height, int channels, OIIO::TypeDesc type) {
    std::vector<float> pixels(static_cast<size_t>(width) * height * channels);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>((i * 37) % 101) / 100;
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(width, height, channels, type);
    ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

bool Readable(const fs::path& path) {
    auto in = OIIO::ImageInput::open(path.string());
    if (!in) {
        (void)OIIO::geterror();
        return false;
    }
    std::vector<float> pixels(static_cast<size_t>(in->spec().image_pixels()) *
                              in->spec().nchannels);
    const bool ok = in->read_image(0, 0, 0, -1, OIIO::TypeDesc::FLOAT, pixels.data());
    if (!ok) (void)in->geterror();
    return ok;
}

class Conditions : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (fs::path(::testing::TempDir()) / "lentora-conditions-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        WriteImage(dir_ / "in.png", 64, 48, 4, OIIO::TypeDesc::UINT8);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string P(const std::string& name) const { return (dir_ / name).string(); }

    Outcome Lentora(std::vector<std::string> args, const ChildSetup& setup = {},
                    std::chrono::seconds limit = 120s,
                    const std::function<void(pid_t)>& watch = nullptr) {
        args.push_back("--module");
        args.push_back(LENTORA_TEST_MODULE);
        return RunProgram(dir_, std::move(args), setup, limit, watch);
    }

    /// The run ended with status and exactly one "lentora:" line that contains part.
    static void ExpectOneLine(const Outcome& r, int status, const std::string& part) {
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.exit_code, status) << r.err;
        EXPECT_EQ(r.err.rfind("lentora: ", 0), 0u) << r.err;
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(part), std::string::npos) << r.err << "want: " << part;
    }

    fs::path dir_;
};

TEST_F(Conditions, ClosedStandardDescriptorsAreOpenedOnDevNullBeforeAnyFile) {
    // A job runner that starts the program with 0, 1 and 2 closed: a file opened later would
    // take descriptor 2, and any diagnostic would be written into it. While the program runs,
    // 0 to 2 must be /dev/null.
    WriteImage(dir_ / "big.exr", 1024, 768, 4, OIIO::TypeDesc::FLOAT);
    ChildSetup closed;
    closed.closed = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    bool seen[3] = {false, false, false};
    bool other[3] = {false, false, false};
    const Outcome r = Lentora(
        {"render", P("big.exr"), P("out.#.tif"), "--frames", "1-3", "--fov", "80", "--stats"},
        closed, 120s, [&](pid_t pid) {
            // Only once the program itself runs: before exec the
            // descriptors are the ones the test closed.
            char exe[PATH_MAX] = {};
            const std::string proc = "/proc/" + std::to_string(pid);
            if (readlink((proc + "/exe").c_str(), exe, sizeof exe - 1) <= 0 ||
                !std::string(exe).ends_with("/lentora")) {
                return;
            }
            for (int fd = 0; fd < 3; ++fd) {
                char target[PATH_MAX] = {};
                const std::string link = proc + "/fd/" + std::to_string(fd);
                if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
                    // The loader opens libraries before main; only
                    // the program's own files are a danger.
                    const std::string name = target;
                    if (name == "/dev/null") seen[fd] = true;
                    if (name.starts_with(dir_.string())) other[fd] = true;
                }
            }
        });
    EXPECT_EQ(r.exit_code, kExitOk);
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_TRUE(seen[fd]) << "descriptor " << fd << " was not /dev/null";
        EXPECT_FALSE(other[fd]) << "descriptor " << fd << " named a file of the run";
    }
    for (int f = 1; f <= 3; ++f) {
        EXPECT_TRUE(Readable(dir_ / ("out." + std::to_string(f) + ".tif"))) << f;
    }
}

TEST_F(Conditions, StandardOutputThatCannotBeWrittenIsAnError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
    ChildSetup full;
    full.stdout_path = "/dev/full";
    const std::vector<std::vector<std::string>> runs = {
        {"info"},
        {"--help"},
        {"render", "--help"},
        {"--version"},
        {"render", P("in.png"), P("out.png"), "--fov", "30", "--stats"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        const Outcome r = RunProgram(dir_, args, full);
        ExpectOneLine(r, kExitOutput, "cannot write to standard output");
    }
}

TEST_F(Conditions, AnOutputBeyondTheMemoryCgroupsLimitIsRefusedNotKilled) {
    // Slurm's --mem, a container's or a systemd unit's limit is a memory control group: memory
    // beyond it ends the process with SIGKILL, no message and its temporary file left. A render
    // of 4096 x 4096 float pixels (256 MiB) in a group of 256 MiB must be refused with the
    // out-of-memory message instead, and a small render in the same group still be done.
    const MemoryCgroup group(uint64_t{256} << 20);
    if (!group.Why().empty()) GTEST_SKIP() << group.Why();
    WriteImage(dir_ / "big.png", 1024, 1024, 4, OIIO::TypeDesc::UINT8);
    ChildSetup limited;
    limited.cgroup_procs = group.Procs();
    const Outcome r = Lentora({"render", P("big.png"), P("out.exr"), "--fov", "90", "--reverse",
                               "--resize", "max4x", "--depth", "float"},
                              limited);
    ExpectOneLine(r, kExitMemory, "the output of 4096 x 4096 pixels (float) needs 256 MiB; only ");
    EXPECT_FALSE(fs::exists(dir_ / "out.exr"));
    EXPECT_TRUE(Temporaries(dir_).empty());
    const Outcome small = Lentora({"render", P("in.png"), P("out.png"), "--fov", "60"}, limited);
    EXPECT_EQ(small.exit_code, kExitOk) << small.err;
    EXPECT_TRUE(Readable(dir_ / "out.png"));
}

TEST_F(Conditions, EveryRunUnderAnAddressSpaceLimitEndsDoneOrOutOfMemoryWithOneLine) {
    if (Sanitized()) {
        GTEST_SKIP() << "the address sanitizer reserves terabytes of address space at start";
    }
    // Below some limit the dynamic loader (or a library's start-up) fails before the program
    // runs at all; the sweep starts where `lentora --version` works.
    rlim_t lowest = 0;
    for (rlim_t mib = 200; mib <= 2000 && lowest == 0; mib += 20) {
        ChildSetup s;
        s.address_space = mib << 20;
        if (RunProgram(dir_, {"--version"}, s).exit_code == kExitOk) lowest = mib;
    }
    ASSERT_NE(lowest, 0u) << "the program does not start under 2000 MiB";
    WriteImage(dir_ / "in.exr", 256, 192, 4, OIIO::TypeDesc::HALF);
    fs::copy_file(dir_ / "in.exr", dir_ / "seq.1.exr");
    fs::copy_file(dir_ / "in.exr", dir_ / "seq.2.exr");
    const std::vector<std::vector<std::string>> runs = {
        {"render", P("in.png"), P("out.exr"), "--fov", "60"},
        {"render", P("in.exr"), P("out.png"), "--fov", "60", "--threads", "4"},
        {"render", P("seq.#.exr"), P("out.#.tif"), "--frames", "1-2", "--fov", "90", "--reverse",
         "--resize", "max2x"},
    };
    int done = 0;
    for (rlim_t mib = lowest; mib <= lowest + 1200; mib += 40) {
        for (const auto& args : runs) {
            SCOPED_TRACE(std::to_string(mib) + " MiB: " + args[1] + " " + args.back());
            ChildSetup s;
            s.address_space = mib << 20;
            const Outcome r = Lentora(args, s);
            EXPECT_EQ(r.signal, 0) << r.err;
            EXPECT_TRUE(r.exit_code == kExitOk || r.exit_code == kExitMemory) << r.err;
            if (r.exit_code == kExitOk) {
                EXPECT_EQ(r.err, "");
                ++done;
            } else {
                EXPECT_EQ(r.err.rfind("lentora: ", 0), 0u) << r.err;
                EXPECT_EQ(Lines(r.err), 1u) << r.err;
                EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
            }
            EXPECT_TRUE(Temporaries(dir_).empty());
            for (const char* out : {"out.exr", "out.png", "out.1.tif", "out.2.tif"}) {
                if (fs::exists(dir_ / out)) {
                    EXPECT_TRUE(Readable(dir_ / out)) << out;
                    fs::remove(dir_ / out);
                }
            }
        }
    }
    EXPECT_GT(done, 0) << "no limit of the sweep let a run finish";
}

TEST_F(Conditions, FileSizeLimitWithTheShellsDefaultSignalIsAWriteError) {
    // A shell user's `ulimit -f`: SIGXFSZ keeps its default action, which would kill the program
    // with its temporary file left.
    WriteImage(dir_ / "noise.exr", 256, 256, 4, OIIO::TypeDesc::FLOAT);
    ChildSetup limited;
    limited.file_size = 100 * 1024;
    for (const char* name : {"out.tif", "out.exr", "out.png"}) {
        SCOPED_TRACE(name);
        const Outcome r = Lentora(
            {"render", P("noise.exr"), P(name), "--fov", "60", "--depth", "float"}, limited);
        ExpectOneLine(r, kExitOutput, std::string("cannot write \"") + P(name) + "\"");
        EXPECT_FALSE(fs::exists(dir_ / name));
        EXPECT_TRUE(Temporaries(dir_).empty());
    }
}

TEST_F(Conditions, TruncatedAndNonRegularModulesAreRefused) {
    // An interrupted copy: cut in the middle of the loadable segments (debug sections follow
    // them, so half the file may still hold them all).
    const std::string module = ReadText(LENTORA_TEST_MODULE);
    ASSERT_GT(module.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, module.data(), sizeof header);
    uint64_t loaded_end = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, module.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) {
            loaded_end = std::max<uint64_t>(loaded_end, segment.p_offset + segment.p_filesz);
        }
    }
    ASSERT_GT(loaded_end, 8192u);
    {
        std::ofstream half(dir_ / "half.so", std::ios::binary);
        half << module.substr(0, loaded_end / 2);
        std::ofstream headers(dir_ / "headers.so", std::ios::binary);
        headers << module.substr(0, 200);
    }
    ASSERT_EQ(mkfifo(P("fifo.so").c_str(), 0644), 0);
    struct Case {
        std::string module;
        std::string part;
    };
    const Case cases[] = {
        {P("half.so"), "the file is truncated"},
        {P("headers.so"), "the file is truncated"},
        {P("fifo.so"), "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const Outcome r = RunProgram(
            dir_, {"render", P("in.png"), P("out.png"), "--fov", "30", "--module", c.module}, {},
            30s);
        ExpectOneLine(r, kExitModule, c.part);
        EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    }
}

TEST_F(Conditions, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
    // A FIFO that nobody writes to would block the read; a device would be read without end.
    ASSERT_EQ(mkfifo(P("fifo.png").c_str(), 0644), 0);
    fs::copy_file(dir_ / "in.png", dir_ / "seq.1.png");
    ASSERT_EQ(mkfifo(P("seq.2.png").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{"render", P("fifo.png"), P("out.png"), "--fov", "30"}, "fifo.png"},
        {{"render", "/dev/urandom", P("out.png"), "--fov", "30"}, "/dev/urandom"},
        {{"render", P("seq.#.png"), P("out.#.png"), "--frames", "1-2", "--fov", "30"},
         "frame 2: cannot read \"" + P("seq.2.png") + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        const Outcome r = Lentora(c.args, {}, 30s);
        ExpectOneLine(r, kExitInput, c.named);
        EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.png"));
        EXPECT_FALSE(fs::exists(dir_ / "out.2.png"));
    }
}

TEST_F(Conditions, FirstInterruptEndsAReadThatBlocksForGood) {
    if (!std::string(LENTORA_TEST_SANITIZE).empty()) {
        GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
    }
    // The input's reads block and ignore signals, as on a stalled network file system.
    fs::copy_file(dir_ / "in.png", dir_ / "in.stalled-read.png");
    ChildSetup stalled;
    stalled.environment.push_back(std::string("LD_PRELOAD=") + LENTORA_TEST_STALLED_READ);
    bool signalled = false;
    Clock::time_point signalled_at;
    // The signal goes once the program holds the stalled file open (its handlers are installed by
    // then), and a moment later, so that the read is under way: on a loaded machine the start-up
    // alone can take longer than any fixed delay.
    std::optional<Clock::time_point> opened_at;
    const Outcome r =
        Lentora({"render", P("in.stalled-read.png"), P("out.png"), "--fov", "30"}, stalled, 60s,
                [&](pid_t pid) {
                    if (!opened_at && HoldsOpen(pid, dir_ / "in.stalled-read.png")) {
                        opened_at = Clock::now();
                    }
                    if (!signalled && opened_at && Clock::now() - *opened_at > 500ms) {
                        kill(pid, SIGINT);
                        signalled = true;
                        signalled_at = Clock::now();
                    }
                });
    ASSERT_TRUE(signalled) << "the program never opened its input";
    ExpectOneLine(r, kExitInterrupted, "interrupted");
    EXPECT_LT(Clock::now() - signalled_at, 15s);
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    EXPECT_TRUE(Temporaries(dir_).empty());
}

TEST_F(Conditions, FileNamesWithLineBreaksAndEscapesStayOnOneQuotedLine) {
    const std::string odd = "red\x1b[31m\nlines\"and\\\x9b.png";
    const std::string shown = "red\\x1b[31m\\nlines\\\"and\\\\\\x9b.png";
    { std::ofstream(dir_ / odd, std::ios::binary) << "not an image at all"; }
    // A PNG cut short: refused by the program's own PNG reader, whose message is the library's.
    const std::string cut = "cut-" + odd;
    {
        const std::string png = ReadText(dir_ / "in.png");
        std::ofstream(dir_ / cut, std::ios::binary) << png.substr(0, 60);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string part;
        bool with_module = true;
    };
    const Case cases[] = {
        {{"render", P(odd), P("out.png"), "--fov", "30"}, kExitInput, "cannot read \""},
        {{"render", P(cut), P("out.png"), "--fov", "30"}, kExitInput, "cannot read \""},
        {{"render", P("in.png"), P("missing\n/" + odd), "--fov", "30"},
         kExitOutput,
         "the folder \"" + P("missing\\n") + "\" does not exist"},
        {{"render", P("in.png"), P("out.png"), "--module", P("no\nmodule\x1b]0;title\x07.so")},
         kExitModule,
         "cannot load module \"" + P("no\\nmodule\\x1b]0;title\\x07.so") + "\": ",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        const Outcome r = c.with_module ? Lentora(c.args) : RunProgram(dir_, c.args);
        ExpectOneLine(r, c.status, c.part);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "an escape reached the terminal";
        EXPECT_EQ(r.err.find('\x07'), std::string::npos) << "a bell reached the terminal";
    }
    const Outcome r = Lentora({"render", P(odd), P("out.png")});
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
}

TEST_F(Conditions, ImagesBeyondTheHostsLargestSizeAreRefusedWithTheLimitAndItsReason) {
    // 65536 x 2 grey pixels of 8 bits: a small file, one pixel too wide.
    WriteImage(dir_ / "wide.png", 65536, 2, 1, OIIO::TypeDesc::UINT8);
    WriteImage(dir_ / "tall.tif", 1, 70000, 1, OIIO::TypeDesc::UINT8);
    for (const char* name : {"wide.png", "tall.tif"}) {
        SCOPED_TRACE(name);
        const Outcome r = Lentora({"render", P(name), P("out.exr")});
        ExpectOneLine(r, kExitInput, "at most 65535 pixels wide and tall");
        EXPECT_NE(r.err.find("16.16 fixed-point"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("--center"), std::string::npos) << r.err;
    }
    WriteImage(dir_ / "widest.png", 65535, 1, 1, OIIO::TypeDesc::UINT8);
    const Outcome r = Lentora({"render", P("widest.png"), P("out.exr"), "--fov", "10"});
    EXPECT_EQ(r.exit_code, kExitOk) << r.err;
}

TEST_F(Conditions, CentreRangeMessageExcludesItsEndAndAPlusSignIsANumber) {
    const Outcome r = Lentora({"render", P("in.png"), P("out.png"), "--center", "32768,0"});
    ExpectOneLine(r, kExitUsage, "more than -32768 and less than 32768");
    const Outcome plus = Lentora({"render", P("in.png"), P("out.png"), "--fov", "+60"});
    EXPECT_EQ(plus.exit_code, kExitOk) << plus.err;
}

TEST_F(Conditions, HugeFrameRangeStartsAtOnceAndTheFirstInterruptStopsIt) {
    // The largest range the host's time holds: checking every frame's names first would take
    // minutes before the first frame, deaf to the interrupt.
    bool first_frame = false;
    bool signalled = false;
    Clock::time_point signalled_at;
    const Outcome r = Lentora(
        {"render", P("in.png"), P("out.#.png"), "--frames", "-21474836-21474836", "--fov", "30"},
        {}, 60s, [&](pid_t pid) {
            if (!first_frame && fs::exists(dir_ / "out.-21474836.png")) first_frame = true;
            if (first_frame && !signalled) {
                kill(pid, SIGINT);
                signalled = true;
                signalled_at = Clock::now();
            }
        });
    EXPECT_TRUE(first_frame) << "no frame was written within the time limit";
    EXPECT_EQ(r.exit_code, kExitInterrupted) << r.err;
    EXPECT_LT(Clock::now() - signalled_at, 20s);
    EXPECT_TRUE(Temporaries(dir_).empty());
}

}  // namespace
