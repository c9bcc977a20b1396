#include "still/jpeg_writer.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "still/file_writer.h"
#include "still/png_writer.h"

// libjpeg reports errors through a callback that must not return; it jumps
// back to write_jpeg's setjmp. Nothing between the setjmp and a longjmp has
// a destructor: the file and the buffer belong to the caller of compress().

namespace kavrix {

namespace {

constexpr std::size_t kOutputBuffer = 256 * 1024;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  volatile int code;  // the code the failure gives (set before a jump)
};

void on_error(j_common_ptr cinfo) {
  ErrorManager* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// The library prints nothing: warnings and traces are dropped.
void on_message(j_common_ptr, int) {}
void on_output(j_common_ptr) {}

// The compressed bytes go to the file through a buffer of our own; a failed
// write ends the compression at once.
struct Destination {
  jpeg_destination_mgr base;
  GatheredFile* file;
  uint8_t* buffer;
};

void init_destination(j_compress_ptr cinfo) {
  Destination* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->base.next_output_byte = dest->buffer;
  dest->base.free_in_buffer = kOutputBuffer;
}

bool send(j_compress_ptr cinfo, std::size_t n) {
  Destination* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->file->put(dest->buffer, n);
  return dest->file->flush();
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  if (!send(cinfo, kOutputBuffer)) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->code = kPngWriteFailed;
    on_error(reinterpret_cast<j_common_ptr>(cinfo));
  }
  init_destination(cinfo);
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  Destination* dest = reinterpret_cast<Destination*>(cinfo->dest);
  if (!send(cinfo, kOutputBuffer - dest->base.free_in_buffer)) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->code = kPngWriteFailed;
    on_error(reinterpret_cast<j_common_ptr>(cinfo));
  }
}

// Everything that may jump lives here; gives 0 or the failure's code.
int compress(GatheredFile* file, uint8_t* buffer, int32_t width, int32_t height,
             const uint8_t* pixels, int64_t stride, bool bgra, int quality) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  Destination dest;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  err.base.output_message = on_output;
  err.code = kPngNoScanlineMemory;  // libjpeg's own failures are allocation failures
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return err.code;
  }
  jpeg_create_compress(&cinfo);
  dest.base.init_destination = init_destination;
  dest.base.empty_output_buffer = empty_output_buffer;
  dest.base.term_destination = term_destination;
  dest.file = file;
  dest.buffer = buffer;
  cinfo.dest = &dest.base;

  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = bgra ? JCS_EXT_BGRX : JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<int64_t>(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return kPngOk;
}

}  // namespace

int write_jpeg(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
               int32_t stride, int bgra, int quality) {
  if (!path || width <= 0 || height <= 0 || !pixels) return kPngBadArgument;
  // JPEG's limit on each side.
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return kPngBadArgument;
  if (quality < 1 || quality > 100) quality = kJpegDefaultQuality;
  const int64_t src_stride = stride > 0 ? stride : static_cast<int64_t>(width) * 4;

  const OutputFile out = open_for_writing(path);
  if (out.fd < 0) return kPngCannotCreate;
  GatheredFile file(out);
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(kOutputBuffer));
  if (!buffer) return kPngNoScanlineMemory;
  const int rc = compress(&file, buffer, width, height, pixels, src_stride, bgra != 0, quality);
  std::free(buffer);
  if (rc != kPngOk) return rc;
  return file.close() ? kPngOk : kPngWriteFailed;
}

}  // namespace kavrix
