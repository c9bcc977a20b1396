// Turning a finished intermediate recording into an animated GIF with the
// external ffmpeg program.
#pragma once

#include <string>
#include <vector>

namespace kavrix {

// The palette graph: split the video, build a palette from one copy, map the
// other onto it.
constexpr char kGifFilterGraph[] = "split[a][b];[a]palettegen[p];[b][p]paletteuse";

// The argument vector, program name first. Both paths go in with a "file:"
// prefix, so a name that begins with "-" or holds ":" stays a file name.
std::vector<std::string> gif_conversion_arguments(const char* input_path, const char* output_path);

// Runs ffmpeg (found on PATH) with those arguments, directly, no shell;
// stdin, stdout and stderr on /dev/null, no descriptors of the host beyond
// them, default signal mask and dispositions. Waits for it. Gives its wait
// status, or -1 when it could not be started.
int run_gif_conversion(const char* input_path, const char* output_path);

}  // namespace kavrix
