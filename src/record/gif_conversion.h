// Turning a finished intermediate recording into an animated GIF with the
// external ffmpeg program.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavrix {

// The palette graph: split the video, build a palette from one copy, map the
// other onto it.
constexpr char kGifFilterGraph[] = "split[a][b];[a]palettegen[p];[b][p]paletteuse";

// The highest frame rate a GIF plays at in browsers: its delays count in
// hundredths of a second, and browsers show a delay of one hundredth (or
// none) as ten. At 50 fps every delay is two.
constexpr int kGifMaxFps = 50;

// The argument vector, program name first. Both paths go in with a "file:"
// prefix, so a name that begins with "-" or holds ":" stays a file name. A
// recording faster than kGifMaxFps is converted at that rate (the graph
// starts with an fps filter); a slower one keeps its own.
std::vector<std::string> gif_conversion_arguments(const char* input_path, const char* output_path,
                                                  int fps);

// Runs ffmpeg (found on PATH) with those arguments, directly, no shell;
// stdin, stdout and stderr on /dev/null, no descriptors of the host beyond
// them, default signal mask and dispositions. Waits for it. Gives its wait
// status (0 for success), or -1 when it could not be started. Where it gives
// anything but 0 and `error` is set, says why there ("gif conversion failed:
// ...", at most `error_size` bytes with the terminator).
int run_gif_conversion(const char* input_path, const char* output_path, int fps,
                       char* error = nullptr, std::size_t error_size = 0);

}  // namespace kavrix
