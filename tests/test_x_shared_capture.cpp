// Recordings of one screen that share its capture: started and stopped in
// every order, at different rates and regions, while a client paints known
// states of the screen between their pictures; each file shows exactly the
// states of its own region that were painted while it ran, in order, never
// two in one picture, and agrees with its report. The same against
// recordings that each read the screen themselves; a server that goes away
// under shared recordings; recordings that cannot share (the pointer drawn
// in, a window) beside a shared one; and a child forked while a shared
// capture runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <X11/Xlib.h>

#include "common/monotonic_clock.h"
#include "prepared_screen.h"
#include "record/capture_loop.h"
#include "record/job_table.h"
#include "record/shared_screen.h"
#include "kavrix.h"
#include "media_probe.h"
#include "recording_jobs.h"
#include "sanitizers.h"
#include "wait_until.h"
#include "x_paint.h"

namespace {

using kavrix_test::DecodedPicture;
using kavrix_test::Rgb;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kTileW = 80;
constexpr int kTileH = 60;
constexpr int kTilesAcross = kWidth / kTileW;

// The colours of the states: state s shows kPalette[(s + tile) % kColours]
// in each tile, so that every tile changes with every state, neighbouring
// tiles differ, and a rectangle taken from the wrong place shows.
constexpr Rgb kPalette[] = {
    {255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 0}, {0, 255, 255}, {255, 0, 255},
    {255, 255, 255}, {0, 0, 0},   {255, 128, 0}, {128, 0, 255}, {0, 128, 255}, {128, 255, 0},
};
constexpr int kColours = static_cast<int>(std::size(kPalette));
// The palette's colours lie at least 127 apart in some channel: a decoded
// pixel within this of one of them is that one (YUV 4:2:0 and the codecs
// keep flat areas far closer).
constexpr int kTolerance = 48;

Rgb screen_colour(int state, int x, int y) {
  const int tile = x / kTileW + kTilesAcross * (y / kTileH);
  return kPalette[(state + tile) % kColours];
}
// A window's own colour in each state: one flat colour.
Rgb window_colour(int state) { return kPalette[(state + 5) % kColours]; }

unsigned long pixel_of(Rgb c) {
  return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b;
}

bool near(Rgb want, uint8_t r, uint8_t g, uint8_t b) {
  return std::abs(want.r - r) <= kTolerance && std::abs(want.g - g) <= kTolerance &&
         std::abs(want.b - b) <= kTolerance;
}

double number_after(const std::string& report, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const size_t at = report.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(report.c_str() + at + needle.size(), nullptr);
}

Rgb flat_screen(int x, int y) { return screen_colour(0, x, y); }
using SharedCapture = kavrix_test::PaintedScreenTest<kWidth, kHeight, &flat_screen>;

// The test's own client: paints the states over the screen (and over its
// window, where it made one).
struct Painter {
  Display* d = nullptr;
  GC gc{};
  Window root = 0;
  Window window = 0;
  int window_x = 0, window_y = 0, window_w = 0, window_h = 0;

  explicit Painter(const std::string& name) {
    d = XOpenDisplay(name.c_str());
    if (!d) return;
    root = DefaultRootWindow(d);
    gc = XCreateGC(d, root, 0, nullptr);
  }
  ~Painter() { close(); }
  void close() {
    if (!d) return;
    XFreeGC(d, gc);
    XCloseDisplay(d);
    d = nullptr;
  }
  void make_window(int x, int y, int w, int h) {
    window = XCreateSimpleWindow(d, root, x, y, w, h, 0, 0, pixel_of(window_colour(0)));
    window_x = x, window_y = y, window_w = w, window_h = h;
    XMapRaised(d, window);
    XSync(d, False);
  }
  // Every tile of the root (which leaves the window alone) and the window.
  // The tiles are drawn off the screen and copied onto it in one request,
  // which the server carries out whole between any two of the capture's:
  // a picture is never of half a state.
  void paint(int state) {
    const Pixmap tiles =
        XCreatePixmap(d, root, kWidth, kHeight, static_cast<unsigned>(DefaultDepth(d, 0)));
    for (int ty = 0; ty < kHeight / kTileH; ++ty) {
      for (int tx = 0; tx < kTilesAcross; ++tx) {
        XSetForeground(d, gc, pixel_of(screen_colour(state, tx * kTileW, ty * kTileH)));
        XFillRectangle(d, tiles, gc, tx * kTileW, ty * kTileH, kTileW, kTileH);
      }
    }
    XCopyArea(d, tiles, root, gc, 0, 0, kWidth, kHeight, 0, 0);
    XFreePixmap(d, tiles);
    if (window) {
      XSetForeground(d, gc, pixel_of(window_colour(state)));
      XFillRectangle(d, window, gc, 0, 0, window_w, window_h);
    }
    XSync(d, False);
  }
};

// One recording of a script: its file, options, and where its pictures
// come from (a rectangle of the screen, or the painter's window).
struct Recording {
  char letter;
  const char* extension;
  int fps;
  int x, y, w, h;  // on the screen; for a window its size
  bool window = false;
  bool cursor = false;
  bool shares() const { return !window && !cursor; }
};

std::string options_of(const Recording& r, unsigned long window) {
  std::string o = "{\"fps\":" + std::to_string(r.fps);
  if (r.window) {
    o += ",\"window\":" + std::to_string(window);
  } else {
    o += ",\"region\":{\"x\":" + std::to_string(r.x) + ",\"y\":" + std::to_string(r.y) +
         ",\"w\":" + std::to_string(r.w) + ",\"h\":" + std::to_string(r.h) + "}";
  }
  if (r.cursor) o += ",\"cursor\":true";
  return o + "}";
}

// Points of a recording's pictures, in the picture, that lie well inside
// one tile (or inside the window): the centre and the corners, inset, of
// each part of a tile that the rectangle holds.
std::vector<std::pair<int, int>> sample_points(const Recording& r) {
  std::vector<std::pair<int, int>> points;
  auto add_box = [&](int x0, int y0, int x1, int y1) {
    constexpr int kInset = 5;
    if (x1 - x0 < 16 || y1 - y0 < 16) return;
    points.push_back({(x0 + x1) / 2, (y0 + y1) / 2});
    for (int corner = 0; corner < 4; ++corner) {
      points.push_back({corner % 2 ? x1 - 1 - kInset : x0 + kInset,
                        corner / 2 ? y1 - 1 - kInset : y0 + kInset});
    }
  };
  if (r.window) {
    add_box(0, 0, r.w, r.h);
    return points;
  }
  for (int ty = 0; ty < kHeight / kTileH; ++ty) {
    for (int tx = 0; tx < kTilesAcross; ++tx) {
      const int x0 = std::max(r.x, tx * kTileW), x1 = std::min(r.x + r.w, (tx + 1) * kTileW);
      const int y0 = std::max(r.y, ty * kTileH), y1 = std::min(r.y + r.h, (ty + 1) * kTileH);
      add_box(x0 - r.x, y0 - r.y, x1 - r.x, y1 - r.y);
    }
  }
  return points;
}

Rgb expected_colour(const Recording& r, int state, int x, int y) {
  return r.window ? window_colour(state) : screen_colour(state, r.x + x, r.y + y);
}

// The state that a picture shows at every sample point; -1 where a point
// shows none of them, -2 where two points show different states (a torn
// picture).
int state_of(const Recording& r, const DecodedPicture& p,
             const std::vector<std::pair<int, int>>& points, std::string* why) {
  int state = -1;
  for (const auto& [x, y] : points) {
    int here = -1;
    for (int s = 0; s < kColours && here < 0; ++s) {
      if (near(expected_colour(r, s, x, y), p.r(x, y), p.g(x, y), p.b(x, y))) here = s;
    }
    if (here < 0) {
      *why = "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
             std::to_string(p.r(x, y)) + " " + std::to_string(p.g(x, y)) + " " +
             std::to_string(p.b(x, y));
      return -1;
    }
    if (state >= 0 && here != state) {
      *why = "states " + std::to_string(state) + " and " + std::to_string(here) + " at " +
             std::to_string(x) + "," + std::to_string(y);
      return -2;
    }
    state = here;
  }
  return state;
}

// The due time of each recording's latest picture (its slot's place on its
// time line, monotonic ms), by handle: written by the workers.
std::atomic<int64_t> g_last_due[kavrix::MAX_JOBS + 1];

void note_picture(const kavrix::RecordingJob& job, int64_t) {
  const int64_t due = job.start_ms.load() + job.timeline_frames.load() * 1000 / job.options.fps;
  if (job.handle >= 1 && job.handle <= kavrix::MAX_JOBS) g_last_due[job.handle].store(due);
}

struct PictureHook {
  PictureHook() {
    for (auto& d : g_last_due) d.store(0);
    kavrix::g_picture_sent_hook = &note_picture;
  }
  ~PictureHook() { kavrix::g_picture_sent_hook = nullptr; }
};

struct ShareSetting {
  explicit ShareSetting(bool share) { kavrix::g_share_screen_captures.store(share); }
  ~ShareSetting() { kavrix::g_share_screen_captures.store(true); }
};

// One run of one recording in a script: the states painted while it ran
// and what its job reported.
struct RecordingRun {
  std::string label;  // "B2": the second run of B
  Recording recording;
  int capture = -1;   // the shared capture it joined (Script's model), -1 none
  std::string path;
  int32_t handle = 0;
  int first_state = -1, last_state = -1;
  std::string report;
  int64_t frames = 0, dropped = 0, timeline = 0;
};

// The collapsed sequence of states that a file shows ("0123"), checked
// picture by picture: one state each, never torn; "" after a failure.
std::string states_in(const RecordingRun& run) {
  const std::vector<DecodedPicture> pictures =
      kavrix_test::decode_video(run.path, static_cast<int>(run.frames) + 16);
  EXPECT_EQ(static_cast<int64_t>(pictures.size()), run.frames);
  const auto points = sample_points(run.recording);
  std::string sequence;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const DecodedPicture& p = pictures[i];
    EXPECT_TRUE(p.ok);
    if (!p.ok) return "";
    std::string why;
    const int s = state_of(run.recording, p, points, &why);
    EXPECT_GE(s, 0) << "picture " << i << " shows no single painted state: " << why;
    if (s < 0) return "";
    if (sequence.empty() || sequence.back() != static_cast<char>('0' + s)) {
      sequence += static_cast<char>('0' + s);
    }
  }
  return sequence;
}

std::string state_range(int first, int last) {
  std::string s;
  for (int i = first; i <= last; ++i) s += static_cast<char>('0' + i);
  return s;
}

// The file agrees with its job's report: a packet per picture, as long as
// the time line, and the report's counts.
void expect_file_matches_report(const RecordingRun& run) {
  const kavrix_test::ProbedFile probed = kavrix_test::probe_media(run.path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  const double fps = run.recording.fps;
  EXPECT_EQ(probed.video()->packets, run.frames);
  EXPECT_EQ(run.frames + run.dropped, run.timeline) << "every slot a picture or a dropped one";
  EXPECT_NEAR(probed.video()->end_s, run.timeline / fps, 1.01 / fps);
  EXPECT_EQ(number_after(run.report, "frames"), static_cast<double>(run.frames));
  EXPECT_NEAR(number_after(run.report, "duration_s"), run.timeline / fps, 0.005 + 1e-9);
  EXPECT_NE(run.report.find("\"source\":\"x11\""), std::string::npos);
  EXPECT_EQ(run.report.find("\"error\""), std::string::npos);
}

// Runs `script` ("+A +B -A -B": start A, start B, stop A, stop B) of the
// recordings, painting the next state after every step once every running
// recording has taken pictures of the current one, read after it was
// painted; gives the runs in the order they started.
class Script {
 public:
  Script(Painter& painter, std::vector<Recording> recordings, std::string dir, bool shared)
      : painter_(painter), recordings_(std::move(recordings)), dir_(std::move(dir)),
        shared_(shared) {}

  std::vector<RecordingRun> run(const std::string& script) {
    PictureHook hook;
    paint(0);
    size_t at = 0;
    while (at < script.size()) {
      const char op = script[at], letter = script[at + 1];
      at += 2;
      while (at < script.size() && script[at] == ' ') ++at;
      SCOPED_TRACE(std::string("at ") + op + letter);
      if (op == '+') {
        start(letter);
      } else {
        stop(letter);
      }
      if (::testing::Test::HasFatalFailure()) break;
      if (running_.empty()) {
        EXPECT_EQ(kavrix::shared_screen_count(), 0);
        continue;
      }
      // Every running recording has the current state (also one that just
      // started), then the next.
      wait_for_pictures();
      expect_shared_count();
      paint(state_ + 1);
      wait_for_pictures();
      expect_shared_count();
    }
    for (size_t i : std::vector<size_t>(running_)) stop(runs_[i].recording.letter);
    return runs_;
  }

 private:
  void paint(int state) {
    ASSERT_LT(state, kColours) << "more states than colours";
    painter_.paint(state);
    state_ = state;
    // A picture due this long after the paint was read after it: the
    // shared capture's read for it comes at most one of its intervals (at
    // most the slowest recording's) before it is due.
    int slowest = 1000;
    for (const Recording& r : recordings_) slowest = std::min(slowest, r.fps);
    painted_after_ms_ = kavrix::now_ms() + 1000 / slowest + 5;
  }

  void wait_for_pictures() {
    for (size_t i : running_) {
      const RecordingRun& run = runs_[i];
      const int64_t want = painted_after_ms_ + 2 * 1000 / run.recording.fps;
      const kavrix::RecordingJob& job = kavrix::g_jobs[run.handle - 1];
      EXPECT_TRUE(kavrix_test::wait_until(
          [&] { return g_last_due[run.handle].load() >= want || job.finished.load(); }))
          << run.label;
      EXPECT_FALSE(job.finished.load()) << run.label << " ended on its own";
    }
  }

  // A recording that can share joins the first running capture whose
  // rectangle (its first recording's) holds its own, else starts one.
  void expect_shared_count() {
    int live = 0;
    for (const ModelCapture& c : captures_) live += c.members > 0 ? 1 : 0;
    EXPECT_EQ(kavrix::shared_screen_count(), live);
  }
  int join_capture(const Recording& r) {
    if (!shared_ || !r.shares()) return -1;
    for (size_t i = 0; i < captures_.size(); ++i) {
      const Recording& c = captures_[i].first;
      if (captures_[i].members > 0 && r.x >= c.x && r.y >= c.y && r.x + r.w <= c.x + c.w &&
          r.y + r.h <= c.y + c.h) {
        ++captures_[i].members;
        return static_cast<int>(i);
      }
    }
    captures_.push_back({r, 1});
    return static_cast<int>(captures_.size()) - 1;
  }

  void start(char letter) {
    const auto it = std::find_if(recordings_.begin(), recordings_.end(),
                                 [&](const Recording& r) { return r.letter == letter; });
    ASSERT_NE(it, recordings_.end());
    RecordingRun run;
    run.recording = *it;
    const int nth = ++started_[static_cast<unsigned char>(letter)];
    run.label = std::string(1, letter) + std::to_string(nth);
    run.path = dir_ + "/" + run.label + it->extension;
    run.first_state = state_;
    const std::string options = options_of(*it, painter_.window);
    ASSERT_EQ(kavrix_start(run.path.c_str(), options.c_str(), &run.handle), 0)
        << options << ": " << kavrix_last_error();
    g_last_due[run.handle].store(0);
    run.capture = join_capture(*it);
    runs_.push_back(run);
    running_.push_back(runs_.size() - 1);
  }

  void stop(char letter) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&](size_t i) { return runs_[i].recording.letter == letter; });
    ASSERT_NE(it, running_.end()) << letter << " is not running";
    RecordingRun& run = runs_[*it];
    running_.erase(it);
    if (run.capture >= 0) --captures_[static_cast<size_t>(run.capture)].members;
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(run.handle, &report), 0);
    run.report = report;
    const kavrix::RecordingJob& job = kavrix::g_jobs[run.handle - 1];
    run.frames = job.frames.load();
    run.dropped = job.dropped_frames.load();
    run.timeline = job.timeline_frames.load();
    run.last_state = state_;
  }

  Painter& painter_;
  std::vector<Recording> recordings_;
  std::string dir_;
  bool shared_;
  int state_ = 0;
  int64_t painted_after_ms_ = 0;
  int started_[256] = {};
  std::vector<RecordingRun> runs_;
  std::vector<size_t> running_;
  struct ModelCapture {
    Recording first;
    int members;
  };
  std::vector<ModelCapture> captures_;
};

// Each run's file shows exactly the states painted while it ran, in order.
void expect_runs_show_their_states(const std::vector<RecordingRun>& runs) {
  for (const RecordingRun& run : runs) {
    SCOPED_TRACE(run.label + ": " + run.report);
    expect_file_matches_report(run);
    EXPECT_EQ(states_in(run), state_range(run.first_state, run.last_state));
  }
}

// The whole screen, a region across four tiles, and one that overlaps it;
// at three rates, in three containers.
const std::vector<Recording> kThree = {
    {'A', ".mp4", 30, 0, 0, kWidth, kHeight},
    {'B', ".mkv", 20, 40, 30, 160, 120},
    {'C', ".webm", 10, 110, 84, 160, 112},
};

struct Order {
  const char* name;
  const char* script;
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

class SharedCaptureOrders : public SharedCapture, public ::testing::WithParamInterface<Order> {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }
};

TEST_P(SharedCaptureOrders, EachFileShowsItsRegionOfTheStatesPaintedWhileItRan) {
  Painter painter(server_->name());
  ASSERT_NE(painter.d, nullptr);
  Script script(painter, kThree, dir_.path(), true);
  const std::vector<RecordingRun> runs = script.run(GetParam().script);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(kavrix::shared_screen_count(), 0) << "the capture ends with its last recording";
  expect_runs_show_their_states(runs);
}

INSTANTIATE_TEST_SUITE_P(
    StartAndStop, SharedCaptureOrders,
    ::testing::Values(Order{"StoppedInTheOrderStarted", "+A +B +C -A -B -C"},
                      Order{"StoppedInReverse", "+A +B +C -C -B -A"},
                      Order{"OneInsideAnotherAndOneOutlivingTheFirst", "+A +B -B +C -A -C"},
                      Order{"TheSlowestFirstAndAloneAtTheEnd", "+C +A -C +B -B -A"}),
    [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

class SharedCaptureRuns : public SharedCapture {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }
};

TEST_F(SharedCaptureRuns, RecordingsComingAndGoingLeaveALongOneWhole) {
  // B asks for twice A's rate: the capture speeds up and slows down under A.
  const std::vector<Recording> recordings = {
      {'A', ".mkv", 30, 20, 10, 240, 200},
      {'B', ".mp4", 60, 100, 50, 120, 100},
      {'C', ".mkv", 10, 0, 120, 200, 120},
  };
  Painter painter(server_->name());
  ASSERT_NE(painter.d, nullptr);
  Script script(painter, recordings, dir_.path(), true);
  const std::vector<RecordingRun> runs = script.run("+A +B -B +C +B -C -B +C -C -A");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].last_state - runs[0].first_state, 9) << "A saw every state";
  expect_runs_show_their_states(runs);
}

TEST_F(SharedCaptureRuns, SharedAndAloneShowTheSameStates) {
  std::vector<std::string> shown[2];
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "alone");
    ShareSetting setting(shared);
    Painter painter(server_->name());
    ASSERT_NE(painter.d, nullptr);
    const std::string dir = dir_.path() + (shared ? "/shared" : "/alone");
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    Script script(painter, kThree, dir, shared);
    const std::vector<RecordingRun> runs = script.run("+A +B +C -B -C -A");
    ASSERT_FALSE(HasFatalFailure());
    for (const RecordingRun& run : runs) {
      SCOPED_TRACE(run.label + ": " + run.report);
      expect_file_matches_report(run);
      shown[shared ? 0 : 1].push_back(states_in(run));
    }
  }
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_EQ(shown[0], (std::vector<std::string>{"012345", "123", "234"}));
}

TEST_F(SharedCaptureRuns, ThePointerAndAWindowAreReadOnTheirOwnBesideASharedRecording) {
  Painter painter(server_->name());
  ASSERT_NE(painter.d, nullptr);
  // A solid grey 16 x 16 pointer with its hot spot at its top left corner.
  constexpr int kPointerX = 100, kPointerY = 100;
  {
    const char bits[32] = {char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
                           char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
                           char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
                           char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
                           char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
                           char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
                           char(0xFF), char(0xFF)};
    const Pixmap shape = XCreateBitmapFromData(painter.d, painter.root, bits, 16, 16);
    XColor grey{};
    grey.red = grey.green = grey.blue = 0x8080;
    const Cursor cursor = XCreatePixmapCursor(painter.d, shape, shape, &grey, &grey, 0, 0);
    XFreePixmap(painter.d, shape);
    XDefineCursor(painter.d, painter.root, cursor);
    XWarpPointer(painter.d, None, painter.root, 0, 0, 0, 0, kPointerX, kPointerY);
  }
  // Away from both rectangles of the screen.
  painter.make_window(230, 170, 80, 60);
  const std::vector<Recording> recordings = {
      {'S', ".mkv", 20, 40, 30, 160, 120},
      {'P', ".mp4", 30, 0, 0, 160, 120, false, true},
      {'W', ".mkv", 15, 0, 0, 80, 60, true},
  };
  Script script(painter, recordings, dir_.path(), true);
  const std::vector<RecordingRun> runs = script.run("+S +P +W -W -P -S");
  ASSERT_FALSE(HasFatalFailure());
  expect_runs_show_their_states(runs);

  // The pointer is in every picture of P, in none of S.
  ASSERT_EQ(runs.size(), 3u);
  const Rgb grey{128, 128, 128};
  const int px = kPointerX + 8, py = kPointerY + 8;
  for (const DecodedPicture& p : kavrix_test::decode_video(runs[1].path, 1000)) {
    ASSERT_TRUE(near(grey, p.r(px, py), p.g(px, py), p.b(px, py)))
        << int(p.r(px, py)) << " " << int(p.g(px, py)) << " " << int(p.b(px, py));
  }
  for (const DecodedPicture& p : kavrix_test::decode_video(runs[0].path, 1000)) {
    const int x = px - 40, y = py - 30;
    ASSERT_FALSE(near(grey, p.r(x, y), p.g(x, y), p.b(x, y)));
  }
}

TEST_F(SharedCaptureRuns, RecordingsStartedTogetherShareOneCapture) {
  std::vector<std::string> paths;
  for (const char* name : {"a.mkv", "b.mkv", "c.mkv"}) paths.push_back(dir_.file(name));
  const std::vector<int32_t> jobs = kavrix_test::start_jobs_together(
      paths, "{\"fps\":30,\"region\":{\"x\":40,\"y\":30,\"w\":160,\"h\":120}}", 3);
  EXPECT_EQ(kavrix::shared_screen_count(), 1);
}

// A paused recording takes no pictures and leaves the capture to the
// others; with every recording paused the capture reads nothing at all.
// Resumed, each file goes on with no gap.
TEST_F(SharedCaptureRuns, PausedRecordingsLeaveTheCaptureAndItSleepsWhenAllArePaused) {
  const std::string a = dir_.file("a.mkv"), b = dir_.file("b.mp4");
  int32_t ja = 0, jb = 0;
  ASSERT_EQ(kavrix_start(a.c_str(), "{\"fps\":30,\"region\":{\"x\":0,\"y\":0,\"w\":320,\"h\":240}}",
                         &ja),
            0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(ja, 3));
  ASSERT_EQ(kavrix_start(b.c_str(), "{\"fps\":10,\"region\":{\"x\":80,\"y\":60,\"w\":160,\"h\":120}}",
                         &jb),
            0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(jb, 3));
  ASSERT_EQ(kavrix::shared_screen_count(), 1);
  auto frames = [](int32_t job) { return kavrix::g_jobs[job - 1].frames.load(); };

  ASSERT_EQ(kavrix_pause(ja), 0);
  const int64_t a_paused = frames(ja);
  ASSERT_TRUE(kavrix_test::wait_for_frames(jb, frames(jb) + 4));
  EXPECT_LE(frames(ja), a_paused + 1) << "a paused recording took pictures";

  ASSERT_EQ(kavrix_pause(jb), 0);
  // Past a picture that either may have been taking.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const int64_t steps = kavrix::shared_screen_counts().steps;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LE(kavrix::shared_screen_counts().steps, steps + 1) << "the capture read for nobody";

  ASSERT_EQ(kavrix_resume(ja), 0);
  ASSERT_EQ(kavrix_resume(jb), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(ja, frames(ja) + 6));
  ASSERT_TRUE(kavrix_test::wait_for_frames(jb, frames(jb) + 3));
  EXPECT_GT(kavrix::shared_screen_counts().steps, steps + 1);
  for (const auto& [job, path, fps] : {std::tuple{ja, a, 30}, std::tuple{jb, b, 10}}) {
    SCOPED_TRACE(path);
    const char* stopped = nullptr;
    ASSERT_EQ(kavrix_stop(job, &stopped), 0);
    const std::string report = stopped;
    const kavrix_test::ProbedFile probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    const double taken = std::strtod(report.c_str() + report.find("\"frames\":") + 9, nullptr);
    const double dropped =
        std::strtod(report.c_str() + report.find("\"dropped_frames\":") + 17, nullptr);
    EXPECT_EQ(static_cast<double>(probed.video()->packets), taken) << report;
    // The pauses are not in the file: its length is its slots.
    EXPECT_NEAR(probed.duration_s, (taken + dropped) / fps, 1.5 / fps + 0.05) << report;
  }
}

// A capture reads its first recording's rectangle: changes outside it cost
// that recording nothing, and a recording of more of the screen starts a
// capture of its own beside it.
TEST_F(SharedCaptureRuns, ACaptureReadsItsFirstRecordingsRectangleAlone) {
  Painter painter(server_->name());
  ASSERT_NE(painter.d, nullptr);
  int32_t region = 0;
  ASSERT_EQ(kavrix_start(dir_.file("region.mkv").c_str(),
                         "{\"fps\":30,\"region\":{\"x\":0,\"y\":0,\"w\":160,\"h\":120}}",
                         &region),
            0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(region, 3));
  const kavrix::SharedScreenCounts before = kavrix::shared_screen_counts();
  // Below the region and beside it, by turns (damage that comes together
  // comes as one bounding box): nothing the capture holds.
  for (int i = 0; i < 6; ++i) {
    XSetForeground(painter.d, painter.gc, pixel_of(screen_colour(i % 3, 0, 0)));
    if (i % 2 == 0) {
      XFillRectangle(painter.d, painter.root, painter.gc, 0, 150, 320, 60);
    } else {
      XFillRectangle(painter.d, painter.root, painter.gc, 200, 0, 100, 100);
    }
    XSync(painter.d, False);
    const int64_t frames = kavrix::g_jobs[region - 1].frames.load();
    ASSERT_TRUE(kavrix_test::wait_for_frames(region, frames + 2));
  }
  const kavrix::SharedScreenCounts after = kavrix::shared_screen_counts();
  EXPECT_EQ(after.reads - after.whole_reads, before.reads - before.whole_reads)
      << "rows read for changes outside the capture's rectangle";

  int32_t whole = 0;
  ASSERT_EQ(kavrix_start(dir_.file("whole.mkv").c_str(),
                         "{\"fps\":30,\"region\":{\"x\":0,\"y\":0,\"w\":320,\"h\":240}}",
                         &whole),
            0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(whole, 3));
  EXPECT_EQ(kavrix::shared_screen_count(), 2);
  ASSERT_EQ(kavrix_stop(region, nullptr), 0);
  EXPECT_EQ(kavrix::shared_screen_count(), 1);
  ASSERT_EQ(kavrix_stop(whole, nullptr), 0);
  EXPECT_EQ(kavrix::shared_screen_count(), 0);
}

// Damage that the server never reported lasts at most the refresh interval:
// on a still screen the capture reads nothing but the whole screen, once at
// its start and again every interval.
TEST_F(SharedCaptureRuns, AStillScreenIsReadWholeEveryRefreshIntervalAndOtherwiseNot) {
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(dir_.file("still.mkv").c_str(),
                         "{\"fps\":20,\"region\":{\"x\":0,\"y\":0,\"w\":160,\"h\":120}}", &job),
            0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));
  const kavrix::SharedScreenCounts first = kavrix::shared_screen_counts();
  EXPECT_EQ(first.whole_reads, 1);
  // (Damage from before the capture began may come once.)
  const int64_t partial = first.reads - first.whole_reads;
  EXPECT_LE(partial, 1);
  ASSERT_TRUE(kavrix_test::wait_until(
      [] { return kavrix::shared_screen_counts().whole_reads >= 2; }))
      << "no whole read after the refresh interval";
  const kavrix::SharedScreenCounts later = kavrix::shared_screen_counts();
  EXPECT_EQ(later.reads - later.whole_reads, partial) << "a still screen read in part";
  // Steps that found nothing new read nothing: far more steps than reads.
  EXPECT_GE(later.steps, later.reads + 10);
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
}

// A server of its own, which the test kills.
class SharedCaptureLostServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kavrix_test::XvfbServer>(kavrix_test::XvfbConfig{kWidth, kHeight});
    ASSERT_TRUE(server_->ok()) << server_->error();
    env_ = std::make_unique<kavrix_test::ScopedDisplayEnv>(server_->name());
  }
  void TearDown() override {
    kavrix_test::stop_all_jobs();
    env_.reset();
    server_.reset();
  }
  std::unique_ptr<kavrix_test::XvfbServer> server_;
  std::unique_ptr<kavrix_test::ScopedDisplayEnv> env_;
  kavrix_test::TempDir dir_;
};

TEST_F(SharedCaptureLostServer, BothRecordingsGoOnWithThePatternAndStop) {
  {
    Painter painter(server_->name());
    ASSERT_NE(painter.d, nullptr);
    painter.paint(3);
  }
  // The whole screen first: its capture holds the region too.
  const Recording recordings[] = {
      {'B', ".mp4", 20, 0, 0, kWidth, kHeight},
      {'A', ".mkv", 30, 40, 30, 160, 120},
  };
  std::string paths[2];
  int32_t jobs[2] = {};
  // The second joins the capture that the first started.
  for (int i = 0; i < 2; ++i) {
    paths[i] = dir_.file(std::string(1, recordings[i].letter) + recordings[i].extension);
    ASSERT_EQ(kavrix_start(paths[i].c_str(), options_of(recordings[i], 0).c_str(), &jobs[i]), 0)
        << kavrix_last_error();
    ASSERT_TRUE(kavrix_test::wait_for_frames(jobs[i], 5));
  }
  EXPECT_EQ(kavrix::shared_screen_count(), 1);

  server_->kill_server();
  int64_t at_kill[2];
  for (int i = 0; i < 2; ++i) at_kill[i] = kavrix::g_jobs[jobs[i] - 1].frames.load();
  // Both leave the lost capture, which ends.
  EXPECT_TRUE(kavrix_test::wait_until([] { return kavrix::shared_screen_count() == 0; }));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(recordings[i].letter);
    ASSERT_TRUE(kavrix_test::wait_for_frames(jobs[i], at_kill[i] + 8));
    const auto before = std::chrono::steady_clock::now();
    const char* stopped = nullptr;
    ASSERT_EQ(kavrix_stop(jobs[i], &stopped), 0);
    const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - before)
                             .count();
    EXPECT_LT(stop_ms, 5000) << "nothing waits for the lost server";
    const std::string report = stopped;
    SCOPED_TRACE(report);
    const kavrix::RecordingJob& job = kavrix::g_jobs[jobs[i] - 1];
    const int64_t frames = job.frames.load();
    const int64_t pattern = job.pattern_frames.load();
    EXPECT_GE(pattern, frames - at_kill[i] - 1);
    EXPECT_LT(pattern, frames);
    EXPECT_NE(report.find(",\"source\":\"x11\",\"pattern_frames\":" + std::to_string(pattern) +
                          "}"),
              std::string::npos);
    const kavrix_test::ProbedFile probed = kavrix_test::probe_media(paths[i]);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->packets, frames);
    const auto pictures = kavrix_test::decode_video(paths[i], static_cast<int>(frames) + 16);
    ASSERT_EQ(static_cast<int64_t>(pictures.size()), frames);
    // The screen first, the pattern of its frame last.
    std::string why;
    EXPECT_EQ(state_of(recordings[i], pictures.front(), sample_points(recordings[i]), &why), 3)
        << why;
    EXPECT_NEAR(pictures.back().r(16, 16), (7 * (frames - 1)) % 256, 24);
  }
}

class SharedCaptureFork : public SharedCapture {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }
};

// The child's steps, as its exit status: 0 when all held, else the number
// of the first that failed. No gtest in the child.
int child_records(const std::string& path) {
  if (kavrix::shared_screen_count() != 0) return 1;  // the parent's is not the child's
  int32_t job = 0;
  if (kavrix_start(path.c_str(), "{\"fps\":30,\"region\":{\"x\":40,\"y\":30,\"w\":160,\"h\":120}}",
                   &job) != 0) {
    return 2;
  }
  if (!kavrix_test::wait_for_frames(job, 5)) return 3;
  if (kavrix::shared_screen_count() != 1) return 4;  // a capture of its own
  const char* report = nullptr;
  if (kavrix_stop(job, &report) != 0) return 5;
  if (!std::strstr(report, "\"source\":\"x11\"") || std::strstr(report, "pattern_frames")) {
    return 6;
  }
  const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
  if (kavrix_test::probe_media(path).video() == nullptr) return 7;
  const auto pictures = kavrix_test::decode_video(path, static_cast<int>(frames) + 16);
  if (static_cast<int64_t>(pictures.size()) != frames) return 8;
  const Recording region{'C', ".mkv", 30, 40, 30, 160, 120};
  const auto points = sample_points(region);
  std::string why;
  for (const DecodedPicture& p : pictures) {
    if (state_of(region, p, points, &why) != 0) return 9;
  }
  return 0;
}

TEST_F(SharedCaptureFork, AChildRecordsOnItsOwnWhileTheParentsCaptureRuns) {
  if (kavrix_test::kUnderSanitizer) {
    GTEST_SKIP() << "a child that starts threads after the fork of a process with threads";
  }
  const std::string parent_path = dir_.file("parent.mkv");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(parent_path.c_str(),
                         "{\"fps\":30,\"region\":{\"x\":0,\"y\":0,\"w\":160,\"h\":120}}", &job),
            0)
      << kavrix_last_error();
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
  ASSERT_EQ(kavrix::shared_screen_count(), 1);

  const std::string child_path = dir_.file("child.mkv");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(child_records(child_path));
  int status = 0;
  pid_t reaped = 0;
  kavrix_test::wait_until([&] { return (reaped = waitpid(child, &status, WNOHANG)) != 0; });
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed";

  // The parent's recording goes on through its capture.
  const int64_t after_child = kavrix::g_jobs[job - 1].frames.load();
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, after_child + 5));
  EXPECT_EQ(kavrix::shared_screen_count(), 1);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  EXPECT_EQ(std::string(report).find("pattern_frames"), std::string::npos) << report;
  const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
  const kavrix_test::ProbedFile probed = kavrix_test::probe_media(parent_path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(probed.video()->packets, frames);
}

}  // namespace
