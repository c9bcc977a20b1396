// Turning a finished intermediate recording into an animated GIF with the
// external ffmpeg program.
#pragma once

#include <cstddef>
#include <cstdint>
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
// starts with an fps filter); a slower one keeps its own. `final_delay_cs`
// (0 and up) is the delay of the GIF's last frame, in hundredths of a
// second, where the GIF keeps the recording's own rate; left out otherwise
// (the muxer then repeats the delay before it).
std::vector<std::string> gif_conversion_arguments(const char* input_path, const char* output_path,
                                                  int fps, int final_delay_cs = -1);

// The last frame's delay that ends a GIF at the end of the time line of
// `timeline_frames` slots at `fps`: the end's time in hundredths of a
// second less the last slot's, each rounded as the conversion rounds the
// frames' times. For a variable frame rate, whose last frame may follow a
// long still stretch, whose delay the muxer would repeat.
int gif_final_delay_cs(int64_t timeline_frames, int fps);

// Runs ffmpeg (found on PATH) with those arguments, directly, no shell;
// stdin, stdout and stderr on /dev/null, no descriptors of the host beyond
// them, default signal mask and dispositions. Waits for it. Gives its wait
// status (0 for success), or -1 when it could not be started. Where it gives
// anything but 0 and `error` is set, says why there ("gif conversion failed:
// ...", at most `error_size` bytes with the terminator).
int run_gif_conversion(const char* input_path, const char* output_path, int fps,
                       char* error = nullptr, std::size_t error_size = 0,
                       int final_delay_cs = -1);

}  // namespace kavrix
