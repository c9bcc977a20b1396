// A zlib stream of image rows, compressed by libdeflate in several parts at
// once. libdeflate compresses a whole buffer into one complete deflate
// stream; the parts are joined into one stream as a parallel gzip does: the
// final-block bit of every part but the last is cleared, and an empty stored
// block after it brings the next part to a byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kavrix {

struct DeflateRows {
  uint8_t* data;       // height rows of row_bytes bytes, filled by fill()
  uint64_t row_bytes;
  int32_t height;
  // Writes rows [first, end) into data; called once per part, on the part's
  // thread.
  std::function<void(int32_t first, int32_t end)> fill;
  int level;  // 1 to 9
  int parts;  // 1 or more; at most one per row
};

// Parts worth making for `bytes` of rows: about one per 512 KiB, at most eight
// and at most the processors the process may run on.
int deflate_parts_for(uint64_t bytes);

// The zlib stream (header, deflate data, Adler-32) in a buffer from malloc,
// which the caller frees, and its length; null when memory or a thread ran
// out (no part is then left running).
uint8_t* deflate_rows(const DeflateRows& job, std::size_t* length);

// Bit offsets in the complete raw deflate stream `data` of `n` bytes: where
// its last block's header begins, and where the stream ends. False when the
// data is no complete stream.
bool locate_final_block(const uint8_t* data, std::size_t n, uint64_t* last_header_bit,
                        uint64_t* end_bit);

}  // namespace kavrix
