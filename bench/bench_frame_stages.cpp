// Where the time of one recorded frame goes: the grab (on a connection from
// XConnection::open_for_worker), the BGRA-to-YUV 4:2:0 conversion, the
// encoder (send the picture, receive its packets, on the encoder that
// open_video_encoder picks) and the container (av_interleaved_write_frame
// into an MP4 file).
//
// The grab and the conversion reach internal routines whose shape changes
// with the library; each sits in one small adapter below (Grabber,
// Converter), chosen by the headers the source tree has: the per-connection
// FrameGrabber where x11/shm_segment.h exists, else grab_frame; the
// recorder's PictureConverter where record/picture_converter.h exists, else
// sws_scale (bilinear) as the recorder set it up.
//
//   bench_frame_stages OUT_DIR [FRAMES [FPS [WxH ...]]]
//
// Defaults: 120 frames at 30 fps, of 1920x1080 and 1280x720 at the top left
// of the screen DISPLAY names. Frames are taken on the frame time line, so
// that the picture moves between them as it does in a recording. Prints one
// JSON line per size: the median milliseconds of each stage.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/encoders.h"
#include "x11/frame_grab.h"
#include "x11/x_connection.h"

#if __has_include("x11/shm_segment.h")
#define STAGES_FRAME_GRABBER 1
#endif
#if __has_include("record/picture_converter.h")
#include "record/picture_converter.h"
#define STAGES_PICTURE_CONVERTER 1
#endif

namespace {

// One rectangle of the screen, frame after frame: pixels, rows `stride`
// bytes apart, and whether they came from the screen.
struct Picture {
  const uint8_t* pixels;
  int stride;
  bool from_screen;
};

#ifdef STAGES_FRAME_GRABBER
class Grabber {
 public:
  Grabber(kavrix::XConnection* conn, Window root, int w, int h)
      : grabber_(conn, root, kavrix::GrabRect{0, 0, w, h}) {}
  Picture grab(int64_t frame) {
    const kavrix::GrabView v = grabber_.grab(frame);
    return {v.pixels, v.stride, v.from_screen};
  }
  const char* path() const {
    switch (grabber_.path()) {
      case kavrix::GrabPath::shm: return "XShmGetImage";
      case kavrix::GrabPath::core: return "XGetImage";
      default: return "pattern";
    }
  }

 private:
  kavrix::FrameGrabber grabber_;
};
#else
class Grabber {
 public:
  Grabber(kavrix::XConnection* conn, Window root, int w, int h)
      : conn_(conn), root_(root), w_(w), h_(h), pixels_(size_t(w) * h * 4) {}
  Picture grab(int64_t frame) {
    const kavrix::GrabResult g = kavrix::grab_frame(conn_, root_, 0, 0, w_, h_, frame,
                                                    pixels_.data());
    return {pixels_.data(), w_ * 4, g.from_screen};
  }
  const char* path() const { return "grab_frame (XGetImage)"; }

 private:
  kavrix::XConnection* conn_;
  Window root_;
  int w_, h_;
  std::vector<uint8_t> pixels_;
};
#endif

#ifdef STAGES_PICTURE_CONVERTER
class Converter {
 public:
  bool open(int w, int h, AVPixelFormat format) { return conv_.open(w, h, format); }
  void convert(const Picture& p, AVFrame* frame) { conv_.convert(p.pixels, p.stride, frame); }
  const char* name() const {
    return conv_.fast() ? "PictureConverter (libyuv)" : "PictureConverter (swscale)";
  }

 private:
  kavrix::PictureConverter conv_;
};
#else
class Converter {
 public:
  bool open(int w, int h, AVPixelFormat format) {
    h_ = h;
    sws_.reset(sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, format, SWS_BILINEAR, nullptr,
                              nullptr, nullptr));
    return sws_ != nullptr;
  }
  void convert(const Picture& p, AVFrame* frame) {
    const uint8_t* src[1] = {p.pixels};
    const int src_stride[1] = {p.stride};
    sws_scale(sws_.get(), src, src_stride, 0, h_, frame->data, frame->linesize);
  }
  const char* name() const { return "sws_scale (bilinear)"; }

 private:
  int h_ = 0;
  kavrix::SwsContextPtr sws_;
};
#endif

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Stages {
  std::vector<double> grab, convert, encode, mux, total;
  int from_screen = 0;
  int packets = 0;
};

bool run_size(kavrix::XConnection* conn, Window root, const std::string& dir, int w, int h,
              int frames, int fps) {
  const std::string path = dir + "/stages-" + std::to_string(w) + "x" + std::to_string(h) + ".mp4";
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str()) < 0 || !raw) {
    std::fprintf(stderr, "bench_frame_stages: no container for %s\n", path.c_str());
    return false;
  }
  kavrix::OutputContextPtr out(raw);
  const bool global_header = (out->oformat->flags & AVFMT_GLOBALHEADER) != 0;

  int rc = 0;
  const kavrix::VideoEncoderSettings settings{w, h, fps, 8000 * 1000, global_header};
  kavrix::CodecContextPtr enc =
      kavrix::open_video_encoder(kavrix::video_encoder_candidates(), settings, &rc);
  if (!enc) {
    std::fprintf(stderr, "bench_frame_stages: no encoder opens (%d)\n", rc);
    return false;
  }
  AVStream* stream = avformat_new_stream(out.get(), nullptr);
  if (!stream || avcodec_parameters_from_context(stream->codecpar, enc.get()) < 0) return false;
  stream->time_base = enc->time_base;
  if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
    std::fprintf(stderr, "bench_frame_stages: cannot create %s\n", path.c_str());
    return false;
  }
  if (avformat_write_header(out.get(), nullptr) < 0) return false;

  Converter converter;
  Grabber grabber(conn, root, w, h);
  kavrix::FramePtr frame(av_frame_alloc());
  kavrix::PacketPtr pkt(av_packet_alloc());
  if (!converter.open(w, h, enc->pix_fmt) || !frame || !pkt) return false;
  frame->format = enc->pix_fmt;
  frame->width = w;
  frame->height = h;
  if (av_frame_get_buffer(frame.get(), 32) < 0) return false;
  std::vector<AVPacket*> queue;

  Stages s;
  const double interval = 1000.0 / fps;
  const double start = now_ms();
  for (int i = 0; i < frames; ++i) {
    const double due = start + i * interval;
    const double wait = due - now_ms();
    if (wait > 0) {
      timespec ts{time_t(wait / 1000), long(std::fmod(wait, 1000.0) * 1e6)};
      nanosleep(&ts, nullptr);
    }
    const double t0 = now_ms();
    const Picture g = grabber.grab(i);
    const double t1 = now_ms();
    if (!g.pixels || av_frame_make_writable(frame.get()) < 0) return false;
    converter.convert(g, frame.get());
    frame->pts = i;
    const double t2 = now_ms();
    if (avcodec_send_frame(enc.get(), frame.get()) >= 0) {
      while (avcodec_receive_packet(enc.get(), pkt.get()) >= 0) {
        AVPacket* p = av_packet_alloc();
        av_packet_move_ref(p, pkt.get());
        queue.push_back(p);
      }
    }
    const double t3 = now_ms();
    for (AVPacket* p : queue) {
      av_packet_rescale_ts(p, enc->time_base, stream->time_base);
      p->stream_index = stream->index;
      (void)av_interleaved_write_frame(out.get(), p);
      av_packet_free(&p);
      ++s.packets;
    }
    queue.clear();
    const double t4 = now_ms();
    s.from_screen += g.from_screen ? 1 : 0;
    s.grab.push_back(t1 - t0);
    s.convert.push_back(t2 - t1);
    s.encode.push_back(t3 - t2);
    s.mux.push_back(t4 - t3);
    s.total.push_back(t4 - t0);
  }
  (void)avcodec_send_frame(enc.get(), nullptr);
  while (avcodec_receive_packet(enc.get(), pkt.get()) >= 0) {
    av_packet_rescale_ts(pkt.get(), enc->time_base, stream->time_base);
    pkt->stream_index = stream->index;
    (void)av_interleaved_write_frame(out.get(), pkt.get());
  }
  av_write_trailer(out.get());
  avio_closep(&out->pb);

  std::printf(
      "{\"width\":%d,\"height\":%d,\"frames\":%d,\"fps\":%d,\"from_screen\":%d,\"packets\":%d,"
      "\"encoder\":\"%s\",\"threads\":%d,\"grab_path\":\"%s\",\"converter\":\"%s\","
      "\"grab_ms\":%.3f,\"convert_ms\":%.3f,"
      "\"encode_ms\":%.3f,\"mux_ms\":%.3f,\"total_ms\":%.3f}\n",
      w, h, frames, fps, s.from_screen, s.packets, enc->codec->name, enc->thread_count,
      grabber.path(), converter.name(),
      median(s.grab), median(s.convert), median(s.encode), median(s.mux), median(s.total));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_frame_stages OUT_DIR [FRAMES [FPS [WxH ...]]]\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  const std::string dir = argv[1];
  const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 120;
  const int fps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
  std::vector<std::pair<int, int>> sizes;
  for (int i = 4; i < argc; ++i) {
    int w = 0, h = 0;
    if (std::sscanf(argv[i], "%dx%d", &w, &h) == 2 && w > 0 && h > 0) sizes.emplace_back(w, h);
  }
  if (sizes.empty()) sizes = {{1920, 1080}, {1280, 720}};

  kavrix::XConnectionPtr conn = kavrix::XConnection::open_for_worker();
  if (!conn) {
    std::fprintf(stderr, "bench_frame_stages: no X server answers\n");
    return 1;
  }
  Display* d = conn->display();
  const Window root = RootWindow(d, DefaultScreen(d));
  for (const auto& [w, h] : sizes) {
    if (!run_size(conn.get(), root, dir, w, h, frames, fps)) return 1;
  }
  return 0;
}
