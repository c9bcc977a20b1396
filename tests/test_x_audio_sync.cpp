// A flash on the screen and a click played into the sound server's sink at
// the same moment come out of a recording at the same moment, to within one
// picture at 60 fps, in MP4, Matroska and WebM: the sound is placed by the
// clock the pictures use. The three recordings run at once, of one screen
// and one sink.
#include <gtest/gtest.h>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audio_decode.h"
#include "kavrix.h"
#include "media_probe.h"
#include "prepared_screen.h"
#include "pulse_server.h"
#include "recording_jobs.h"
#include "wait_until.h"

namespace {

using kavrix_test::Rgb;

constexpr int kFps = 60;
constexpr int kRate = 48000;
constexpr int kFlashes = 12;
constexpr double kFrameS = 1.0 / kFps;
// A click: 4 ms of 2 kHz, loud; the null sink is silent around it.
constexpr int kClickFrames = kRate * 4 / 1000;
constexpr double kClickLevel = 0.25;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

Rgb black(int, int) { return {0, 0, 0}; }
using AudioSync = kavrix_test::PaintedScreenTest<160, 120, &black>;

// Plays into a sink with a short buffer, silence between clicks, so that
// the moment a click is heard is known: the server's latency after it is
// written.
class ClickPlayer {
 public:
  explicit ClickPlayer(const char* sink) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = kRate / 100 * 4;  // 10 ms of float samples
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "kavrix-test", PA_STREAM_PLAYBACK, sink, "clicks", &format,
                            nullptr, &attr, &error);
    if (!stream_) error_ = pa_strerror(error);
  }
  ~ClickPlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
  }
  bool ok() const { return stream_ != nullptr; }
  const std::string& error() const { return error_; }

  // Plays silence, and one click each time `click_at` asks for it; the
  // monotonic time the click's first sample is heard goes into `heard_ns`.
  void start() {
    thread_ = std::thread([this] {
      std::vector<float> block(kRate / 200);  // 5 ms
      std::vector<float> click(kClickFrames);
      for (int i = 0; i < kClickFrames; ++i) {
        click[i] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 2000.0 * i / kRate));
      }
      int error = 0;
      while (!stop_) {
        if (want_click_.exchange(false)) {
          const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
          heard_ns_ = now_ns() + static_cast<int64_t>(latency) * 1000;
          pa_simple_write(stream_, click.data(), click.size() * sizeof(float), &error);
          clicked_ = true;
        } else {
          pa_simple_write(stream_, block.data(), block.size() * sizeof(float), &error);
        }
      }
    });
  }
  // Asks for a click and gives when it will be heard.
  int64_t click() {
    clicked_ = false;
    want_click_ = true;
    while (!clicked_) std::this_thread::yield();
    return heard_ns_;
  }

 private:
  pa_simple* stream_ = nullptr;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, want_click_{false}, clicked_{false};
  std::atomic<int64_t> heard_ns_{0};
};

void fill_screen(Display* d, unsigned long pixel) {
  const int screen = DefaultScreen(d);
  GC gc = XCreateGC(d, RootWindow(d, screen), 0, nullptr);
  XSetForeground(d, gc, pixel);
  XFillRectangle(d, RootWindow(d, screen), gc, 0, 0, 160, 120);
  XFreeGC(d, gc);
  XSync(d, False);
}

// The times (on the file's time line) where the picture turns bright, and
// where the sound first passes kClickLevel after a stretch of quiet.
std::vector<double> flash_times(const std::string& path) {
  std::vector<double> out;
  bool bright = false;
  for (const auto& picture : kavrix_test::decode_video(path, 100000)) {
    const bool now_bright = picture.ok && picture.g(80, 60) > 128;
    if (now_bright && !bright) out.push_back(picture.pts_s);
    bright = now_bright;
  }
  return out;
}

std::vector<double> click_times(const kavrix_test::DecodedSound& sound) {
  std::vector<double> out;
  double last = -1;
  for (size_t i = 0; i < sound.samples.size(); ++i) {
    if (std::fabs(sound.samples[i]) < kClickLevel) continue;
    const double t = sound.start_s + static_cast<double>(i) / sound.sample_rate;
    if (last < 0 || t - last > 0.2) out.push_back(t);
    last = t;
  }
  return out;
}

TEST_F(AudioSync, AFlashAndAClickStayWithinOnePicture) {
  kavrix_test::PulseServer sound;
  ASSERT_TRUE(sound.ok()) << sound.error();
  ClickPlayer player("kx_sink");
  ASSERT_TRUE(player.ok()) << player.error();
  player.start();
  Display* d = XOpenDisplay(server_->name().c_str());
  ASSERT_NE(d, nullptr);

  const std::vector<std::string> paths = {dir_.file("sync.mp4"), dir_.file("sync.mkv"),
                                          dir_.file("sync.webm")};
  const std::string options =
      "{\"fps\":" + std::to_string(kFps) + ",\"audio\":\"system\"}";
  std::vector<int32_t> jobs;
  for (const std::string& path : paths) {
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), options.c_str(), &job), 0) << kavrix_last_error();
    jobs.push_back(job);
  }
  for (int32_t job : jobs) ASSERT_TRUE(kavrix_test::wait_for_frames(job, 1));
  // Past the start, where the server may still be opening the streams.
  kavrix_test::sleep_for_ms(1000);

  // Each flash is painted at the moment its click is heard; what the
  // scheduling missed by is taken off the offsets below.
  std::vector<double> late_s;
  for (int i = 0; i < kFlashes; ++i) {
    const int64_t heard = player.click();
    sleep_until_ns(heard);
    fill_screen(d, 0xFFFFFF);
    late_s.push_back(static_cast<double>(now_ns() - heard) / 1e9);
    // Uneven, so that the flashes fall at every point between two slots.
    kavrix_test::sleep_for_ms(250 + (i * 7) % 13);
    fill_screen(d, 0x000000);
    kavrix_test::sleep_for_ms(250);
  }
  kavrix_test::sleep_for_ms(300);
  for (int32_t job : jobs) {
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    EXPECT_NE(std::string(report).find("\"audio\":\"captured\""), std::string::npos) << report;
  }
  XCloseDisplay(d);

  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::vector<double> flashes = flash_times(path);
    const kavrix_test::DecodedSound decoded = kavrix_test::decode_sound(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    const std::vector<double> clicks = click_times(decoded);
    ASSERT_EQ(flashes.size(), static_cast<size_t>(kFlashes));
    ASSERT_EQ(clicks.size(), static_cast<size_t>(kFlashes));
    // A picture shows the flash from the first slot after it was painted,
    // so each flash comes up to one picture after its click; the sound is in
    // step when half of them are within a picture of it.
    std::vector<double> offsets;
    std::string listed;
    for (int i = 0; i < kFlashes; ++i) {
      offsets.push_back(flashes[i] - clicks[i] - late_s[i]);
      char item[48];
      std::snprintf(item, sizeof item, " %+.1f ms", offsets.back() * 1000);
      listed += item;
    }
    std::sort(offsets.begin(), offsets.end());
    const double median = (offsets[kFlashes / 2 - 1] + offsets[kFlashes / 2]) / 2;
    std::printf("%s: picture minus sound%s\n", path.c_str(), listed.c_str());
    EXPECT_GT(median, -kFrameS) << listed;
    EXPECT_LT(median, kFrameS) << listed;
  }
}

}  // namespace
