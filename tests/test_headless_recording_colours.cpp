// Recordings say which colours they hold (BT.601 matrix, primaries and
// transfer, limited range), both in the H.264 stream's VUI and in the
// container, so that players do not guess BT.709 for HD sizes.
#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "support/headless.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "kavrix.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::TempDir;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool have_program(const char* name) {
  return run(std::string("command -v ") + name + " 2>/dev/null").size() > 0;
}

struct ContainerColours {
  std::string space, primaries, transfer, range;
};

// What the container alone says: its header, no decoding.
ContainerColours container_colours(const std::string& path) {
  ContainerColours c;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr) < 0) return c;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(
      raw, [](AVFormatContext* p) { avformat_close_input(&p); });
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    c.space = av_color_space_name(par->color_space);
    c.primaries = av_color_primaries_name(par->color_primaries);
    c.transfer = av_color_transfer_name(par->color_trc);
    c.range = av_color_range_name(par->color_range);
  }
  return c;
}

class RecordingColours : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }

  std::string record(const char* name, const char* options) {
    const std::string path = dir_.file(name);
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(path.c_str(), options, &job), 0) << kavrix_last_error();
    EXPECT_TRUE(kavrix_test::wait_for_frames(job, 3));
    EXPECT_EQ(kavrix_stop(job, nullptr), 0);
    return path;
  }

  TempDir dir_;
};

TEST_F(RecordingColours, TaggedBt601LimitedInStreamAndContainer) {
  // An HD size, where players would otherwise guess BT.709.
  const char* hd = "{\"fps\":30,\"region\":{\"w\":1280,\"h\":720}}";
  struct Case {
    const char* name;
    const char* container_range;
  };
  // QuickTime's colour atom ("nclc") has no range field; the stream has it.
  const Case cases[] = {{"clip.mp4", "tv"}, {"clip.mkv", "tv"}, {"clip.mov", "unknown"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = record(k.name, hd);

    const ContainerColours c = container_colours(path);
    EXPECT_EQ(c.space, "smpte170m");
    EXPECT_EQ(c.primaries, "smpte170m");
    EXPECT_EQ(c.transfer, "smpte170m");
    EXPECT_EQ(c.range, k.container_range);

    if (have_program("ffprobe")) {
      EXPECT_EQ(run("ffprobe -v error -select_streams v:0 -show_entries "
                    "stream=color_space,color_primaries,color_transfer,color_range "
                    "-of default=noprint_wrappers=1 'file:" + path + "'"),
                "color_range=tv\ncolor_space=smpte170m\ncolor_transfer=smpte170m\n"
                "color_primaries=smpte170m\n");
    }
    if (have_program("ffmpeg")) {
      // The sequence parameter set itself, as the bitstream tracer reads it:
      // 6 is SMPTE 170M (BT.601) for all three, range flag 0 is limited.
      const std::string vui = run("ffmpeg -hide_banner -nostdin -loglevel info -i 'file:" + path +
                                  "' -map 0:v -c copy -bsf:v trace_headers -f null - 2>&1");
      for (const char* field : {"colour_primaries", "transfer_characteristics",
                                "matrix_coefficients"}) {
        const size_t at = vui.find(field);
        ASSERT_NE(at, std::string::npos) << field << " missing:\n" << vui.substr(0, 2000);
        const std::string line = vui.substr(at, vui.find('\n', at) - at);
        EXPECT_NE(line.find("= 6"), std::string::npos) << line;
      }
      const size_t at = vui.find("video_full_range_flag");
      ASSERT_NE(at, std::string::npos);
      const std::string line = vui.substr(at, vui.find('\n', at) - at);
      EXPECT_NE(line.find("= 0"), std::string::npos) << line;
    }
  }
}

}  // namespace
