// A compressed screenshot's grab and compression at once: the server writes
// the picture into shared memory in bands while another thread compresses
// the bands already in, and maps the pages of the bands still to come so
// that the server finds them in place.
#pragma once

#include <cstdint>

#include "still/jpeg_writer.h"
#include "still/png_writer.h"
#include "x11/picture_source.h"

namespace kavrix {

struct StillRequest {
  int32_t width = 0, height = 0;  // the source's rectangle
  bool jpeg = false;              // else PNG, compressed at png.level
  int quality = kJpegDefaultQuality;
  PngWriteOptions png;  // `opaque` is set from the picture
};

struct CompressedStill {
  PngImageData png;
  JpegImageData jpeg;
};

enum class Overlap {
  not_grabbed,  // nothing was read: a plain grab has to
  grabbed,      // the picture is in `view`, to be written as ever (a stored
                // PNG, or a compression that failed)
  compressed,   // the picture is in `view` and its file's bytes in `out`
};

// Grabs and compresses at once where that gains time: a picture that the
// source can read in bands, large enough to be worth more than one band. A
// stored PNG is only grabbed that way, its pages mapped ahead of the server.
// Any other picture, or a band that the server refuses, gives
// `not_grabbed`.
Overlap grab_and_compress(PictureSource& source, const StillRequest& request, GrabView* view,
                          CompressedStill* out);

}  // namespace kavrix
