// The codes of the still writers, PNG and JPEG alike, which write_png_rgba
// and write_png_bgra give as they are and kavrix_screenshot names in its
// message.
#pragma once

namespace kavrix {

constexpr int kStillOk = 0;
constexpr int kStillBadArgument = -1;
constexpr int kStillCannotCreate = -2;
constexpr int kStillWriteFailed = -3;
// No memory for the rows: a PNG's scanlines, the JPEG encoder's state and
// its output buffer.
constexpr int kStillNoRowMemory = -4;
// No memory for the encoded bytes: a PNG's staged chunks or compressed
// stream, a JPEG compressed apart from its file.
constexpr int kStillNoDataMemory = -5;

}  // namespace kavrix
