/*
 * Decodes a JPEG file to packed RGB rows with libjpeg, turning the library's fatal errors into a
 * false return and a message. decode_jpeg owns the file and the result, while decode makes the
 * libjpeg calls under a setjmp that on_error jumps back to, so the file is closed either way.
 */
#include "jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace kavrix_test {

namespace {

// base comes first so that on_error can cast cinfo->err back to the whole struct.
struct Errors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return, hence the jump.
void on_error(j_common_ptr cinfo) {
  Errors* e = reinterpret_cast<Errors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void on_message(j_common_ptr, int) {}

// No destructors between setjmp and a jump: the caller owns `out`.
bool decode(std::FILE* f, DecodedJpeg* out) {
  jpeg_decompress_struct cinfo;
  Errors err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  if (setjmp(err.jump)) {
    out->error = err.message;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  out->components = cinfo.num_components;
  // Has to stand between jpeg_read_header, which sets the default, and jpeg_start_decompress,
  // which acts on it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &out->rgb[static_cast<size_t>(cinfo.output_scanline) * out->width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

DecodedJpeg decode_jpeg(const std::string& path) {
  DecodedJpeg out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    out.error = "cannot open " + path;
    return out;
  }
  out.ok = decode(f, &out);
  std::fclose(f);
  return out;
}

}  // namespace kavrix_test
