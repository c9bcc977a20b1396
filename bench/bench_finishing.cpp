// The cost of finishing a recording: a fragmented MP4 of the given length is
// written as a recording writes it (encoded as fast as it goes, a moving
// noise picture at the given bit rate), then turned into a regular file, as
// the stop does. Prints the file's size and the finishing time, with the
// file in the page cache and, as root, after the cache was dropped.
//
//   bench_finishing [MINUTES [WIDTH HEIGHT FPS KBPS [DIR]]]   (10 1920 1080 30 8000 /tmp)
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "record/media_output.h"
#include "record/mp4_finishing.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

kavrix::FileIdentity identity_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

bool drop_page_cache() {
  sync();
  FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
  if (!f) return false;
  const bool ok = std::fputs("3\n", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
  const int width = argc > 5 ? std::atoi(argv[2]) : 1920;
  const int height = argc > 5 ? std::atoi(argv[3]) : 1080;
  const int fps = argc > 5 ? std::atoi(argv[4]) : 30;
  const int kbps = argc > 5 ? std::atoi(argv[5]) : 8000;
  std::string dir = argc > 6 ? argv[6] : "/tmp";
  std::string templ = dir + "/kavrix-finish-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = templ + "/recording.mp4";

  kavrix::MediaOutput output;
  char error[256] = {};
  if (!output.open(path.c_str(), {width, height, fps, int64_t{kbps} * 1000, true}, error,
                   sizeof error)) {
    std::fprintf(stderr, "open: %s\n", error);
    return 1;
  }
  // Noise wider than the picture, read at a moving offset: every picture
  // differs, and the encoder spends the whole bit rate.
  const int stride = (width + 64) * 4;
  std::vector<uint8_t> noise(static_cast<size_t>(stride) * height);
  std::mt19937 rng(1);
  for (auto& b : noise) b = static_cast<uint8_t>(rng() >> 24);
  const int64_t frames = static_cast<int64_t>(minutes * 60 * fps);
  const int samples = output.audio_frame_samples();
  int64_t audio_pts = 0;
  const auto t_write = std::chrono::steady_clock::now();
  for (int64_t n = 0; n < frames; ++n) {
    output.encode_picture(n, noise.data() + (n % 64) * 4, stride);
    const int64_t target = (n + 1) * 44100 / fps;
    while (samples > 0 && audio_pts + samples <= target) {
      output.encode_silence(audio_pts);
      audio_pts += samples;
    }
  }
  output.close();
  const double write_s = seconds_since(t_write);
  if (output.write_error()) {
    std::fprintf(stderr, "write: %s\n", output.write_error());
    return 1;
  }
  const long long fragmented = file_size(path);
  std::printf("recording: %.1f min %dx%d@%d %d kbit/s, %lld frames written in %.1f s\n", minutes,
              width, height, fps, kbps, static_cast<long long>(frames), write_s);
  std::printf("fragmented file: %lld bytes\n", fragmented);

  const std::string copy = templ + "/copy.mp4";
  const std::string cp = "cp --reflink=never '" + path + "' '" + copy + "'";
  if (std::system(cp.c_str()) != 0) return 1;

  auto t0 = std::chrono::steady_clock::now();
  int rc = kavrix::finish_fragmented_file(path.c_str(), output.output_format(), samples,
                                          identity_of(path));
  std::printf("finishing, file in the page cache: %.3f s (rc %d), regular file %lld bytes\n",
              seconds_since(t0), rc, file_size(path));

  if (drop_page_cache()) {
    t0 = std::chrono::steady_clock::now();
    rc = kavrix::finish_fragmented_file(copy.c_str(), output.output_format(), samples,
                                      identity_of(copy));
    const double cold = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    sync();
    std::printf("finishing, cache dropped first: %.3f s (rc %d), then sync %.3f s\n", cold, rc,
                seconds_since(t0));
  } else {
    std::printf("finishing, cache dropped first: not measured (needs root)\n");
  }
  unlink(path.c_str());
  unlink(copy.c_str());
  rmdir(templ.c_str());
  return 0;
}
