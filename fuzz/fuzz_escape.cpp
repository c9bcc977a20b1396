// The report path escaper: the output always fits, parses as a JSON string
// and is a prefix of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rapidjson/document.h>

#include "common/json_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  path = path.c_str();  // a C path ends at its first zero byte
  char out[kavrix::kEscapedPathSize + 16];
  std::memset(out, 0x55, sizeof out);
  kavrix::json_escape_path(path.c_str(), out);
  const size_t len = strnlen(out, sizeof out);
  if (len > 1023) std::abort();
  for (size_t i = kavrix::kEscapedPathSize; i < sizeof out; ++i) {
    if (out[i] != 0x55) std::abort();  // wrote past the buffer
  }
  const std::string json = "\"" + std::string(out, len) + "\"";
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsString()) std::abort();
  if (path.compare(0, doc.GetStringLength(), doc.GetString(), doc.GetStringLength()) != 0) {
    std::abort();
  }
  if (path.size() <= 1022 && path.find_first_of(std::string("\\\"\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", 33)) == std::string::npos &&
      doc.GetStringLength() != path.size()) {
    std::abort();  // a plain path that fits is kept whole
  }
  return 0;
}
