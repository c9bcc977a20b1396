// The report path escaper: the output always fits and parses, under a strict
// parser that checks the encoding, as a JSON string; a path that is UTF-8
// reads back as a prefix of itself (the whole of it when it fits), and any
// other path reads back with replacement characters where its bytes broke.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>

#include "common/json_escape.h"

namespace {

bool is_utf8(const std::string& s) {
  // A memory stream reads zero bytes past its end, never beyond.
  rapidjson::MemoryStream in(s.data(), s.size());
  rapidjson::GenericStringBuffer<rapidjson::UTF8<>> sink;
  while (in.Tell() < s.size()) {
    if (!rapidjson::UTF8<>::Validate(in, sink)) return false;
  }
  return true;
}

bool needs_escape(unsigned char c) { return c == '\\' || c == '"' || c < 0x20; }

}  // namespace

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
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsString()) std::abort();
  const std::string value(doc.GetString(), doc.GetStringLength());
  if (is_utf8(path)) {
    if (path.compare(0, value.size(), value) != 0) std::abort();
    bool plain = true;
    for (unsigned char c : path) plain = plain && !needs_escape(c);
    if (plain && path.size() <= 1022 && value != path) std::abort();  // kept whole
  } else if (value.find("\xEF\xBF\xBD") == std::string::npos && len > 0 &&
             path.size() <= 160) {
    // Short enough that its first broken byte is reached.
    std::abort();
  }
  return 0;
}
