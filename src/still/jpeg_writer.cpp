#include "still/jpeg_writer.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <jpeglib.h>

#include "still/file_writer.h"
#include "still/still_codes.h"

// libjpeg reports errors through a callback that must not return; it jumps
// back to compress()'s setjmp. Nothing between the setjmp and a longjmp has
// a destructor: the destination and its buffer belong to the caller of
// compress().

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
    reinterpret_cast<ErrorManager*>(cinfo->err)->code = kStillWriteFailed;
    on_error(reinterpret_cast<j_common_ptr>(cinfo));
  }
  init_destination(cinfo);
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  Destination* dest = reinterpret_cast<Destination*>(cinfo->dest);
  if (!send(cinfo, kOutputBuffer - dest->base.free_in_buffer)) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->code = kStillWriteFailed;
    on_error(reinterpret_cast<j_common_ptr>(cinfo));
  }
}

// The compressed bytes into memory from malloc, which grows as needed.
struct MemoryDestination {
  jpeg_destination_mgr base;
  uint8_t* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;  // set at the end
};

void init_memory(j_compress_ptr cinfo) {
  MemoryDestination* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  dest->base.next_output_byte = dest->data;
  dest->base.free_in_buffer = dest->capacity;
}

boolean grow_memory(j_compress_ptr cinfo) {
  MemoryDestination* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  // Called only when the buffer is full.
  const std::size_t used = dest->capacity;
  uint8_t* bigger = static_cast<uint8_t*>(std::realloc(dest->data, used * 2));
  if (!bigger) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->code = kStillNoDataMemory;
    on_error(reinterpret_cast<j_common_ptr>(cinfo));
  }
  dest->data = bigger;
  dest->capacity = used * 2;
  dest->base.next_output_byte = bigger + used;
  dest->base.free_in_buffer = dest->capacity - used;
  return TRUE;
}

void end_memory(j_compress_ptr cinfo) {
  MemoryDestination* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  dest->size = dest->capacity - dest->base.free_in_buffer;
}

// Everything that may jump lives here; gives 0 or the failure's code. The
// destination is the caller's; `rows_ready`, when set, is asked before each
// row is read, and false there abandons the picture (kStillBadArgument).
int compress(jpeg_destination_mgr* dest, int32_t width, int32_t height, const uint8_t* pixels,
             int64_t stride, bool bgra, int quality,
             const std::function<bool(int32_t rows)>* rows_ready) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  err.base.output_message = on_output;
  err.code = kStillNoRowMemory;  // libjpeg's own failures are allocation failures
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return err.code;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = dest;

  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = bgra ? JCS_EXT_BGRX : JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int32_t y = static_cast<int32_t>(cinfo.next_scanline);
    if (rows_ready && !(*rows_ready)(y + 1)) {
      jpeg_destroy_compress(&cinfo);
      return kStillBadArgument;
    }
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<int64_t>(y) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return kStillOk;
}

}  // namespace

int write_jpeg(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
               int32_t stride, int bgra, int quality) {
  if (!path || width <= 0 || height <= 0 || !pixels) return kStillBadArgument;
  // JPEG's limit on each side.
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return kStillBadArgument;
  if (quality < 1 || quality > 100) quality = kJpegDefaultQuality;
  const int64_t src_stride = stride > 0 ? stride : static_cast<int64_t>(width) * 4;

  const OutputFile out = open_for_writing(path);
  if (out.fd < 0) return kStillCannotCreate;
  GatheredFile file(out);
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(kOutputBuffer));
  if (!buffer) return kStillNoRowMemory;
  Destination dest;
  dest.base.init_destination = init_destination;
  dest.base.empty_output_buffer = empty_output_buffer;
  dest.base.term_destination = term_destination;
  dest.file = &file;
  dest.buffer = buffer;
  const int rc =
      compress(&dest.base, width, height, pixels, src_stride, bgra != 0, quality, nullptr);
  std::free(buffer);
  if (rc != kStillOk) return rc;
  return file.close() ? kStillOk : kStillWriteFailed;
}

int compress_jpeg(int32_t width, int32_t height, const uint8_t* pixels, int32_t stride, int bgra,
                  int quality, const std::function<bool(int32_t rows)>& rows_ready,
                  JpegImageData* out) {
  *out = JpegImageData{};
  if (width <= 0 || height <= 0 || !pixels) return kStillBadArgument;
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return kStillBadArgument;
  if (quality < 1 || quality > 100) quality = kJpegDefaultQuality;
  const int64_t src_stride = stride > 0 ? stride : static_cast<int64_t>(width) * 4;
  MemoryDestination dest;
  dest.base.init_destination = init_memory;
  dest.base.empty_output_buffer = grow_memory;
  dest.base.term_destination = end_memory;
  dest.capacity = kOutputBuffer;
  dest.data = static_cast<uint8_t*>(std::malloc(dest.capacity));
  if (!dest.data) return kStillNoRowMemory;
  const int rc = compress(&dest.base, width, height, pixels, src_stride, bgra != 0, quality,
                          rows_ready ? &rows_ready : nullptr);
  out->bytes.reset(dest.data);  // freed with the result, also after a failure
  if (rc != kStillOk) {
    out->bytes.reset();
    return rc;
  }
  out->size = dest.size;
  return kStillOk;
}

int write_jpeg_data(const char* path, const JpegImageData& data) {
  if (!path || !data.bytes) return kStillBadArgument;
  const OutputFile out = open_for_writing(path);
  if (out.fd < 0) return kStillCannotCreate;
  GatheredFile file(out);
  file.put(data.bytes.get(), data.size);
  if (!file.flush()) return kStillWriteFailed;
  return file.close() ? kStillOk : kStillWriteFailed;
}

}  // namespace kavrix
