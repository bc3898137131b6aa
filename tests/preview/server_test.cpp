// lentora preview as a server: the built program runs in a folder of its own on small images that
// the test writes, and a table of requests checks the statuses and that no file is touched.
#include "programs/preview/server.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/module.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Writes a W x H RGB 8-bit gradient as path.
void WriteImage(const fs::path& path, int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / width);
            p[1] = static_cast<uint8_t>(y * 255 / height);
            p[2] = static_cast<uint8_t>((x ^ y) & 255);
        }
    }
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(path.string(), OIIO::ImageSpec(width, height, 3, OIIO::TypeDesc::UINT8)));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
    ASSERT_TRUE(out->close());
}

/// Every file below folder with its size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Listing(const fs::path& folder) {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                        entry.last_write_time()};
    }
    return files;
}

/// The program running `lentora preview ARGS...` in folder, its standard output and error read
/// through pipes.
class Preview {
public:
    Preview(const fs::path& folder, const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<std::string> words = {LENTORA_PROGRAM, "preview"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, LENTORA_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Preview() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    /// Reads standard output until the page's address appears; false when the program ends or
    /// 20 s pass first.
    bool WaitForAddress() {
        const std::string prefix = "http://127.0.0.1:";
        const std::string mark = "/?token=";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t at = stdout_.find(prefix);
            const size_t slash = stdout_.find(mark, at);
            const size_t end = stdout_.find('\n', slash);
            if (at != std::string::npos && slash != std::string::npos && end != std::string::npos) {
                port = std::stoi(stdout_.substr(at + prefix.size(), slash - at - prefix.size()));
                token = stdout_.substr(slash + mark.size(), end - slash - mark.size());
                return token.size() == 64 &&
                       token.find_first_not_of("0123456789abcdef") == std::string::npos;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[512];
                const ssize_t n = read(out_, buffer, sizeof buffer);
                if (n <= 0) return false;
                stdout_.append(buffer, static_cast<size_t>(n));
            }
        }
        return false;
    }

    /// Waits for the program to end (at most 20 s) and returns its exit status, -1 on a signal
    /// or a timeout; stderr collects what it printed there.
    int Wait(std::string& stderr_text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(20ms);
        }
        exited_ = true;
        char buffer[512];
        ssize_t n;
        while ((n = read(err_, buffer, sizeof buffer)) > 0) {
            stderr_text.append(buffer, static_cast<size_t>(n));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Signal(int number) { kill(pid_, number); }

    int port = 0;
    std::string token;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::string stdout_;
};

class PreviewServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("lentora-preview-test-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

struct Case {
    const char* what;
    const char* method;
    std::string path;  ///< with "TOKEN" where the session's token goes
    int status;
    const char* body_has;  ///< text the body holds, or ""
};

/// The whole request table against one session: the token, the paths, the values, then every
/// file as it was and SIGINT ending the program cleanly.
TEST_F(PreviewServerTest, RequestTable) {
    WriteImage(folder_ / "plate.0001.png", 96, 64);
    WriteImage(folder_ / "plate.0002.png", 96, 64);
    fs::create_symlink("plate.0002.png", folder_ / "plate.0003.png");
    std::ofstream(folder_ / "plate.0004.png") << "not a PNG";
    const auto before = Listing(folder_);

    Preview preview(folder_, {"plate.####.png", "--frames", "1-5"});
    ASSERT_TRUE(preview.WaitForAddress());
    httplib::Client client("127.0.0.1", preview.port);
    client.set_read_timeout(20, 0);
    const std::string wrong(64, '0');
    const std::vector<Case> cases = {
        // The token
        {"page without token", "GET", "/", 403, "token"},
        {"page with a wrong token", "GET", "/?token=" + wrong, 403, ""},
        {"page with a short token", "GET", "/?token=TOKEN0", 403, ""},
        {"script without token", "GET", "/preview.js", 403, ""},
        {"api without token", "GET", "/api/session", 403, ""},
        {"unknown path without token", "GET", "/etc/passwd", 403, ""},
        {"page", "GET", "/?token=TOKEN", 200, "preview.js?token=TOKEN"},
        {"script", "GET", "/preview.js?token=TOKEN", 200, "lentoraPreview"},
        {"style", "GET", "/preview.css?token=TOKEN", 200, "#stage"},
        {"session", "GET", "/api/session?token=TOKEN", 200, "\"Field Of View (FOV)\""},
        // Paths outside the page
        {"the input by name", "GET", "/plate.0001.png?token=TOKEN", 404, ""},
        {"a path upward", "GET", "/../plate.0001.png?token=TOKEN", 404, ""},
        {"an encoded path upward", "GET", "/%2e%2e/%2e%2e/etc/passwd?token=TOKEN", 404, ""},
        {"unknown endpoint", "GET", "/api/write?token=TOKEN", 404, ""},
        {"a post", "POST", "/api/render?token=TOKEN", 405, ""},
        // Values
        {"a render", "GET", "/api/render?token=TOKEN&c1=60&downsample=2", 200, ""},
        {"state", "GET", "/api/state?token=TOKEN&c1=60&c2=on&c6=2", 200,
         "lentora render plate.####.png plate_lentora.####.png --frames 1-5 --fov 60 --reverse "
         "--resize max2x"},
        {"state with a filter", "GET", "/api/state?token=TOKEN&c1=60&filter=lanczos3", 200,
         "--fov 60 --filter lanczos3"},
        {"a render with a filter", "GET", "/api/render?token=TOKEN&c1=60&filter=mitchell", 200, ""},
        {"a filter that does not exist", "GET", "/api/render?token=TOKEN&filter=sinc", 400,
         "is not one of bilinear, cubic, lanczos3, mitchell"},
        {"a number that is not one", "GET", "/api/render?token=TOKEN&c1=abc", 400, "Field Of View"},
        {"a field of view out of range", "GET", "/api/render?token=TOKEN&c1=500", 400,
         "outside the accepted range"},
        {"a negative field of view", "GET", "/api/state?token=TOKEN&c1=-1", 400,
         "outside the accepted range"},
        {"a choice that does not exist", "GET", "/api/render?token=TOKEN&c3=7", 400, ""},
        {"a point of three numbers", "GET", "/api/render?token=TOKEN&c4=1,2,3", 400, ""},
        {"keys where one value is taken", "GET", "/api/render?token=TOKEN&c1=10@1,20@5", 400,
         "one value"},
        {"a value too long", "GET", "/api/render?token=TOKEN&c1=" + std::string(300, '1'), 400,
         "too long"},
        {"downsample 0", "GET", "/api/render?token=TOKEN&downsample=0", 400, "downsample"},
        {"a region of two numbers", "GET", "/api/render?token=TOKEN&region=1,2", 400, "region"},
        {"an empty region", "GET", "/api/render?token=TOKEN&region=10,10,10,20", 400, "region"},
        {"an output too large to show", "GET", "/api/render?token=TOKEN&c1=179&c2=on&c6=4", 413,
         "too large"},
        {"a part of it", "GET", "/api/render?token=TOKEN&c1=179&c2=on&c6=4&region=0,0,96,64", 200,
         ""},
        {"a region", "GET", "/api/render?token=TOKEN&region=10,10,40,30", 200, ""},
        {"a frame before the range", "GET", "/api/render?token=TOKEN&frame=0", 400, "frame"},
        {"a frame after the range", "GET", "/api/source?token=TOKEN&frame=6", 400, "frame"},
        {"a frame through a link", "GET", "/api/render?token=TOKEN&frame=3", 200, ""},
        {"a frame that is not an image", "GET", "/api/render?token=TOKEN&frame=4", 422,
         "plate.0004.png"},
        {"a missing frame", "GET", "/api/source?token=TOKEN&frame=5", 422, "plate.0005.png"},
        {"the page after the failures", "GET", "/api/render?token=TOKEN&frame=2", 200, ""},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        for (size_t at = path.find("TOKEN"); at != std::string::npos; at = path.find("TOKEN")) {
            path.replace(at, 5, preview.token);
        }
        const httplib::Result res = std::string(c.method) == "POST"
                                        ? client.Post(path.c_str(), "", "text/plain")
                                        : client.Get(path.c_str());
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body.substr(0, 200);
        std::string body_has = c.body_has;
        if (body_has.find("TOKEN") != std::string::npos) {
            body_has.replace(body_has.find("TOKEN"), 5, preview.token);
        }
        EXPECT_NE(res->body.find(body_has), std::string::npos) << c.what;
    }

    // The token in a header serves as well as in the address.
    const httplib::Result by_header =
        client.Get("/api/render?c1=30&region=0,0,96,64", {{"X-Lentora-Token", preview.token}});
    ASSERT_TRUE(by_header);
    ASSERT_EQ(by_header->status, 200);
    EXPECT_EQ(by_header->get_header_value("X-Lentora-Width"), "96");
    EXPECT_EQ(by_header->get_header_value("X-Lentora-Height"), "64");
    EXPECT_EQ(by_header->body.size(), 96u * 64u * 4u);
    EXPECT_EQ(client.Get("/api/session", {{"X-Lentora-Token", wrong}})->status, 403);

    EXPECT_EQ(Listing(folder_), before) << "the preview touched a file";
    preview.Signal(SIGINT);
    std::string stderr_text;
    EXPECT_EQ(preview.Wait(stderr_text), 0);
    EXPECT_NE(stderr_text.find("stopped"), std::string::npos) << stderr_text;
    EXPECT_EQ(Listing(folder_), before);
}

/// Renders sent at once: each is served or superseded by a newer one, never anything else; at
/// least the newest is served, and the server answers normally afterwards.
TEST_F(PreviewServerTest, ConcurrentRendersAreServedOrSuperseded) {
    WriteImage(folder_ / "big.png", 1600, 1200);
    Preview preview(folder_, {"big.png"});
    ASSERT_TRUE(preview.WaitForAddress());
    constexpr int kRequests = 8;
    std::vector<int> statuses(kRequests, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", preview.port);
            client.set_read_timeout(60, 0);
            const std::string path = "/api/render?token=" + preview.token +
                                     "&c1=" + std::to_string(20 + 10 * i) + "&c2=on&c6=2";
            const httplib::Result res = client.Get(path.c_str());
            statuses[i] = res ? res->status : -1;
        });
    }
    for (std::thread& t : threads) t.join();
    int served = 0;
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 409)
            << "request " << i << ": " << statuses[i];
        served += statuses[i] == 200;
    }
    EXPECT_GE(served, 1);
    httplib::Client client("127.0.0.1", preview.port);
    const httplib::Result after = client.Get(("/api/session?token=" + preview.token).c_str());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    preview.Signal(SIGINT);
    std::string stderr_text;
    EXPECT_EQ(preview.Wait(stderr_text), 0) << stderr_text;
}

/// What cannot be previewed is refused before serving, with the program's exit statuses.
TEST_F(PreviewServerTest, RefusedBeforeServing) {
    WriteImage(folder_ / "plate.png", 32, 32);
    struct Refusal {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Refusal refusals[] = {
        {{"missing.png"}, 3, "missing.png"},
        {{"plate.####.png"}, 2, "--frames"},
        {{"plate.png", "--port", "0"}, 2, "--port"},
        {{"plate.png", "--port", "65536"}, 2, "--port"},
        {{"plate.png", "--fov", "30"}, 2, "--fov is not an option of lentora preview"},
        {{}, 2, "usage: lentora preview INPUT"},
    };
    for (const Refusal& r : refusals) {
        Preview preview(folder_, r.args);
        std::string stderr_text;
        EXPECT_EQ(preview.Wait(stderr_text), r.status) << r.message;
        EXPECT_NE(stderr_text.find(r.message), std::string::npos) << stderr_text;
    }
}

/// In the program's process: a render whose frame is still being read when a newer render arrives
/// is cancelled (its flag is set before the effect starts, so it stops at the first band) and
/// answers 409; the newer one is rendered. The loader holds frame 2 until the newer request waits.
TEST(PreviewServerInProcess, ANewerRenderCancelsTheOneUnderWay) {
    lentora::host::Module module(LENTORA_MODULE_FILE);
    lentora::host::Effect effect(module);
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool release = false;
    auto frame = [] {
        lentora::preview::Frame f{lentora::host::Image(64, 48, lentora::host::PixelDepth::k8), {}};
        for (int32_t y = 0; y < 48; ++y) {
            for (int32_t x = 0; x < 64; ++x)
                f.image.SetNormalized(x, y, {1.0f, 0.5f, 0.25f, 0.75f});
        }
        return f;
    };
    lentora::preview::FrameLoader loader = [&](int32_t number) {
        if (number == 2) {
            std::unique_lock<std::mutex> lock(mutex);
            reading = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        return frame();
    };
    lentora::preview::PreviewOptions options;
    options.input_name = "plate.####.png";
    options.frames = std::make_pair(1, 3);
    lentora::preview::PreviewServer server(effect, loader, frame(), options);
    server.Bind();
    std::thread serving([&] { server.Serve(); });

    const std::string token = "?token=" + server.Token();
    int older = 0;
    std::thread first([&] {
        httplib::Client client("127.0.0.1", server.Port());
        const httplib::Result res = client.Get(("/api/render" + token + "&c1=60&frame=2").c_str());
        older = res ? res->status : -1;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return reading; }));
    }
    // The newer request marks the older one cancelled as soon as it arrives, then waits for the
    // effect; the loader lets go a second later, long after the request has arrived.
    std::thread second_release([&] {
        std::this_thread::sleep_for(1s);
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    });
    httplib::Client client("127.0.0.1", server.Port());
    const httplib::Result newer = client.Get(("/api/render" + token + "&c1=30&frame=3").c_str());
    first.join();
    second_release.join();
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->status, 200);
    EXPECT_EQ(older, 409);
    server.Stop();
    serving.join();
}

/// The command box's words: a name the shell would split or expand is quoted so that pasting the
/// command runs lentora on that file and nothing else; numbers read back as the same double.
TEST(PreviewCommandText, NamesAreQuotedAndNumbersReadBack) {
    const std::pair<std::string, std::string> words[] = {
        {"plate.####.exr", "plate.####.exr"},     {"shots/a-1_v2.exr", "shots/a-1_v2.exr"},
        {"my plate.exr", "'my plate.exr'"},       {"it's.exr", "'it'\\''s.exr'"},
        {"$(rm -rf ~).exr", "'$(rm -rf ~).exr'"}, {"a;b|c&d`e`*.exr", "'a;b|c&d`e`*.exr'"},
        {"line\nbreak.exr", "'line\nbreak.exr'"}, {"", "''"},
    };
    for (const auto& [word, quoted] : words) {
        EXPECT_EQ(lentora::preview::ShellQuoted(word), quoted) << word;
    }
    for (const double value : {0.0, 72.5, 0.1, 179.99998474121094, 1e-7, 521.1}) {
        EXPECT_EQ(std::stod(lentora::preview::ShortestNumber(value)), value);
    }
    EXPECT_EQ(lentora::preview::ShortestNumber(72.5), "72.5");
}

}  // namespace
