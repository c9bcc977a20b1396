// The two checksums of a PNG file: the CRC-32 of every chunk and the Adler-32
// of the zlib stream. Each has a portable form and, on x86-64 processors that
// have the instructions, a vector form with the same results, chosen once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrix {

// The running CRC-32 of PNG chunks: start from 0xFFFFFFFF, complement at the end.
uint32_t png_crc32_update(uint32_t crc, const uint8_t* data, std::size_t length);
uint32_t png_crc32(const uint8_t* data, std::size_t length);

// The running Adler-32 of a zlib stream's uncompressed data: start from 1.
uint32_t png_adler32_update(uint32_t adler, const uint8_t* data, std::size_t length);
uint32_t png_adler32(const uint8_t* data, std::size_t length);

// Number of times the CRC table has been filled (1 after the first CRC).
int png_crc_table_fills();

// The portable forms, which the vector forms must match; for tests and
// benchmarks.
uint32_t png_crc32_update_table(uint32_t crc, const uint8_t* data, std::size_t length);
uint32_t png_adler32_update_scalar(uint32_t adler, const uint8_t* data, std::size_t length);
// The CRC through the 128-bit carry-less multiplication alone, where the
// processor has it (the table otherwise), whatever wider form is in use.
uint32_t png_crc32_update_clmul128(uint32_t crc, const uint8_t* data, std::size_t length);

// Whether the vector forms are in use on this processor.
bool png_crc32_vectorised();
bool png_adler32_vectorised();

}  // namespace kavrix
