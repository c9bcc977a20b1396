// Turning a finished intermediate recording into an animated GIF with the
// external ffmpeg program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
// What the recording knows of the intermediate file, for a conversion that
// says how far it has come.
struct GifConversionInfo {
  int64_t pictures = 0;  // pictures recorded (an estimate of its frames; 0: none known)
  int32_t width = 0;
  int32_t height = 0;
  // Called on the converting thread with 0 to 100, the share of the
  // frames' work done, each time it grows; 100 once the GIF is whole.
  std::function<void(int percent)> report;
};

// Conversions of fewer pixels than this (pictures x width x height) take
// well under a second: they run as one ffmpeg, as without `info`.
constexpr int64_t kGifSplitPixels = 8'000'000;

// Without `info`, or below kGifSplitPixels, runs the one command of
// gif_conversion_arguments. Above, with the same pictures and delays:
//  1. one ffmpeg makes the palette (palettegen, into a private folder
//     beside the input) and counts the frames;
//  2. up to kGifMaxParts ffmpeg processes, one per processor, map a run of
//     the frames each onto that palette (paletteuse, the same dither), each
//     into a GIF of its own, with one frame more at its end so that the
//     delay of its last frame is the muxer's own;
//  3. those GIFs are joined into output_path (trailer and header blocks,
//     and the extra frames, left out).
// Where anything of that fails, the one command runs after all. Each
// ffmpeg reports its frames through a pipe (-progress), which `info.report`
// hears about. A recording above kGifMaxFps runs as one command (its fps
// filter needs the whole time line), with the progress too.
int run_gif_conversion(const char* input_path, const char* output_path, int fps,
                       char* error = nullptr, std::size_t error_size = 0,
                       int final_delay_cs = -1, const GifConversionInfo* info = nullptr);

constexpr int kGifMaxParts = 8;
// The fewest frames a part maps.
constexpr int64_t kGifMinPartFrames = 10;

// The frame runs [first, end) of `frames` frames in `parts` parts, in order.
std::vector<std::pair<int64_t, int64_t>> gif_part_ranges(int64_t frames, int parts);

// Joins GIFs made from consecutive runs of one video onto one palette into
// `out`: the first one's header, screen descriptor, global colour table and
// blocks; of every other one its frames alone (application extensions left
// out); of every part but the last its last frame (its graphic control
// extension and its image) left out. False, with nothing written, when a
// part is no GIF, its screen descriptor or colour table differ from the
// first's, or a part to be cut has no frame.
bool join_gif_parts(const std::vector<std::string>& parts, std::string* out);

// The same as byte runs: which bytes of which part go into the GIF, in
// order, before its trailer (";").
struct GifSlice {
  std::size_t part;
  std::size_t offset;
  std::size_t length;
};
bool plan_gif_join(const std::vector<std::string_view>& parts, std::vector<GifSlice>* slices);

}  // namespace kavrix
