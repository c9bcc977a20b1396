#include "common/capture_options.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>
#include <new>
#include <string>
#include <system_error>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "common/utf8.h"

namespace kavrix {

namespace {

// RapidJSON does not check its allocations; this allocator turns a failed
// one into std::bad_alloc, which parse_options treats as an invalid text.
class CheckedAllocator {
 public:
  [[maybe_unused]] static const bool kNeedFree = true;
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* Realloc(void* original, size_t /*original_size*/, size_t new_size) {
    if (new_size == 0) {
      std::free(original);
      return nullptr;
    }
    void* p = std::realloc(original, new_size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void Free(void* p) { std::free(p); }
};

using Document = rapidjson::GenericDocument<rapidjson::UTF8<>,
                                            rapidjson::MemoryPoolAllocator<CheckedAllocator>,
                                            CheckedAllocator>;
using Value = Document::ValueType;

// Standard JSON only; encoding checked; iterative, so that deep nesting costs
// heap rather than stack. Numbers come as their text, read by StrictHandler.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

// Whether a JSON number's text, which from_chars found out of the double's
// range, is too large (rather than too small) in magnitude.
bool magnitude_overflows(const char* s, const char* end) {
  if (s < end && *s == '-') ++s;
  // Decimal exponent of the first significant digit, before the exponent
  // part: 2 for 123.4, -3 for 0.00123.
  const char* p = s;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  const int64_t int_digits = p - s;
  int64_t lead = 0;
  const char* first = s;
  while (first < p && *first == '0') ++first;
  if (first < p) {
    lead = int_digits - 1 - (first - s);
  } else if (p < end && *p == '.') {
    for (const char* q = p + 1; q < end && *q >= '0' && *q <= '9'; ++q) {
      if (*q != '0') {
        lead = -(q - p);
        break;
      }
    }
  }
  while (p < end && *p != 'e' && *p != 'E') ++p;
  int64_t exponent = 0;
  if (p < end) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

// A JSON number's value by the rules of a strict standard reader: without
// fraction and exponent, and within 64 bits signed or unsigned, an integer;
// otherwise a real, read with from_chars, or no value when it overflows a
// double (a real too small for one reads as zero).
struct Number {
  enum Kind { signed_integer, unsigned_integer, real, overflow } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0.0;
};

Number read_number(const char* s, const char* end) {
  const std::size_t length = static_cast<std::size_t>(end - s);
  Number n{Number::real};
  if (std::memchr(s, '.', length) == nullptr && std::memchr(s, 'e', length) == nullptr &&
      std::memchr(s, 'E', length) == nullptr) {
    if (s[0] == '-') {
      const auto r = std::from_chars(s, end, n.i);
      if (r.ec == std::errc() && r.ptr == end) return {Number::signed_integer, n.i};
    } else {
      const auto r = std::from_chars(s, end, n.u);
      if (r.ec == std::errc() && r.ptr == end) return {Number::unsigned_integer, 0, n.u};
    }
  }
  const auto r = std::from_chars(s, end, n.d);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(s, end)) return {Number::overflow};
    n.d = s[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return {Number::overflow};  // not reached for the reader's number texts
  }
  return n;
}

// Whether [s, end) is exactly one number of the JSON grammar.
bool is_json_number(const char* s, const char* end) {
  auto digit = [&](const char* p) { return p < end && *p >= '0' && *p <= '9'; };
  const char* p = s;
  if (p < end && *p == '-') ++p;
  if (p < end && *p == '0') {
    ++p;
  } else if (digit(p)) {
    while (digit(p)) ++p;
  } else {
    return false;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!digit(p)) return false;
    while (digit(p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit(p)) return false;
    while (digit(p)) ++p;
  }
  return p == end;
}

// RapidJSON refuses some finite reals outright (a zero with an exponent past
// 308 such as 0e400, an integer of 309 digits close to the largest double),
// which a standard reader takes. No option uses a real's value, so such a
// text is read again with each real written as 0.0. Gives false when a real
// overflows a double, which makes the text invalid as it stands.
bool with_reals_as_zero(const char* text, std::size_t length, std::string* out) {
  out->clear();
  out->reserve(length);
  const char* end = text + length;
  const char* p = text;
  while (p < end) {
    if (*p == '"') {  // a string, copied as it is
      const char* q = p + 1;
      while (q < end && *q != '"') q += (*q == '\\' && q + 1 < end) ? 2 : 1;
      if (q < end) ++q;
      out->append(p, q);
      p = q;
      continue;
    }
    if (*p != '-' && !(*p >= '0' && *p <= '9')) {
      out->push_back(*p++);
      continue;
    }
    const char* q = p;
    while (q < end && ((*q >= '0' && *q <= '9') || *q == '-' || *q == '+' || *q == '.' ||
                       *q == 'e' || *q == 'E')) {
      ++q;
    }
    // Only a well-formed number is replaced: anything else stays for the
    // reader to refuse.
    if (is_json_number(p, q)) {
      const Number n = read_number(p, q);
      if (n.kind == Number::overflow) return false;
      if (n.kind == Number::real) {
        out->append("0.0");
        p = q;
        continue;
      }
    }
    out->append(p, q);
    p = q;
  }
  return true;
}

// Passes the reader's events on to the document, with two rules of a strict
// standard reader that RapidJSON leaves out: a number whose value overflows a
// double makes the text invalid, and so does a string whose bytes after
// unescaping are no UTF-8 (a lone low surrogate escape, which RapidJSON would
// encode on its own). Numbers are read by read_number.
class StrictHandler {
 public:
  explicit StrictHandler(Document& doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool /*copy*/) {
    const Number n = read_number(s, s + length);
    switch (n.kind) {
      case Number::signed_integer: return doc_.Int64(n.i);
      case Number::unsigned_integer: return doc_.Uint64(n.u);
      case Number::real: return doc_.Double(n.d);
      case Number::overflow: break;
    }
    return false;
  }
  bool String(const char* s, rapidjson::SizeType length, bool copy) {
    return is_valid_utf8(s, length) && doc_.String(s, length, copy);
  }
  bool Key(const char* s, rapidjson::SizeType length, bool copy) {
    return is_valid_utf8(s, length) && doc_.Key(s, length, copy);
  }
  bool StartObject() { return doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) { return doc_.EndObject(members); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return doc_.EndArray(elements); }

 private:
  Document& doc_;
};

// Fills a document through StrictHandler (Document::Populate's generator).
class StrictParse {
 public:
  StrictParse(const char* text, std::size_t length) : text_(text), length_(length) {}
  bool operator()(Document& doc) {
    rapidjson::MemoryStream stream(text_, length_);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator> reader;
    StrictHandler handler(doc);
    error_ = reader.Parse<kParseFlags>(stream, handler).Code();
    return error_ == rapidjson::kParseErrorNone;
  }
  bool ok() const { return error_ == rapidjson::kParseErrorNone; }
  bool refused_a_real() const { return error_ == rapidjson::kParseErrorNumberTooBig; }

 private:
  const char* text_;
  std::size_t length_;
  rapidjson::ParseErrorCode error_ = rapidjson::kParseErrorNone;
};

// Reads the text into `doc`; false for a text that is not standard JSON.
bool read_document(const char* text, std::size_t length, Document& doc) {
  StrictParse parse(text, length);
  doc.Populate(parse);
  if (parse.ok()) return true;
  std::string rewritten;
  if (!parse.refused_a_real() || !with_reals_as_zero(text, length, &rewritten)) return false;
  StrictParse again(rewritten.data(), rewritten.size());
  doc.Populate(again);
  return again.ok();
}

// First member of `object` whose unescaped key is exactly `key`.
const Value* find_member(const Value& object, const char* key) {
  const std::size_t key_len = std::strlen(key);
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const Value& name = it->name;
    if (name.GetStringLength() == key_len && std::memcmp(name.GetString(), key, key_len) == 0) {
      return &it->value;
    }
  }
  return nullptr;
}

bool is_integer(const Value& v) { return v.IsInt64() || v.IsUint64(); }

// Low 32 bits of an integer value, read as a signed number.
int32_t low32(const Value& v) {
  uint64_t bits = v.IsInt64() ? static_cast<uint64_t>(v.GetInt64()) : v.GetUint64();
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

void set_defaults(CaptureOptions* out) {
  std::memset(out, 0, sizeof *out);
  out->fps = 30;
  out->bitrate_kbps = 8000;
  out->audio_mode = AUDIO_SILENT;
  std::memcpy(out->codec, "h264", 4);
  out->png_level = 0;
  out->quality = 90;
}

void apply_region(const Value& region, CaptureOptions* out) {
  int32_t* fields[] = {&out->region_x, &out->region_y, &out->region_w, &out->region_h};
  const char* keys[] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    if (const Value* v = find_member(region, keys[i])) {
      *fields[i] = is_integer(*v) ? low32(*v) : 0;
    }
  }
  if (out->region_w > 0 && out->region_h > 0) out->has_region = 1;
}

// An X id from a number or from its text ("0x1a00003" as xwininfo and
// xdotool print it, or decimal); 0 when unusable. Ids fit 29 bits.
uint32_t window_id(const Value& v) {
  if (v.IsUint64()) return v.GetUint64() <= kMaxWindowId ? static_cast<uint32_t>(v.GetUint64()) : 0;
  if (!v.IsString()) return 0;
  const char* s = v.GetString();
  const char* end = s + v.GetStringLength();
  int base = 10;
  if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    base = 16;
  }
  uint64_t id = 0;
  const auto r = std::from_chars(s, end, id, base);
  if (r.ec != std::errc() || r.ptr != end || id > kMaxWindowId) return 0;
  return static_cast<uint32_t>(id);
}

// "monitor", "cursor" and "window".
void apply_capture_target(const Value& root, CaptureOptions* out) {
  if (const Value* v = find_member(root, "monitor")) {
    if (is_integer(*v)) {
      out->has_monitor = 1;
      // A negative or huge index names no monitor: the whole screen, reported.
      out->monitor_index = v->IsInt64() && v->GetInt64() >= 0 && v->GetInt64() <= INT32_MAX
                               ? static_cast<int32_t>(v->GetInt64())
                               : -1;
      out->monitor_name[0] = '\0';
    } else if (v->IsString() && v->GetStringLength() > 0) {
      out->has_monitor = 1;
      out->monitor_index = -1;
      std::memset(out->monitor_name, 0, kMonitorNameSize);
      // A name too long for the record names no monitor: RandR names are
      // atoms of a few bytes ("DP-1", "HDMI-A-0").
      const std::size_t n = strnlen(v->GetString(), v->GetStringLength());
      if (n == v->GetStringLength() && n < kMonitorNameSize) {
        std::memcpy(out->monitor_name, v->GetString(), n);
      }
    }
  }
  if (const Value* v = find_member(root, "cursor")) {
    out->cursor = v->IsTrue() ? 1 : 0;
  }
  if (const Value* v = find_member(root, "window")) {
    out->window = window_id(*v);
    out->window_asked = v->IsNull() ? 0 : 1;
  }
}

void apply_members(const Value& root, CaptureOptions* out) {
  if (const Value* v = find_member(root, "display")) {
    out->display_index = is_integer(*v) ? low32(*v) : 0;
    out->display_asked = is_integer(*v) ? 1 : 0;
  }
  if (const Value* v = find_member(root, "x_display")) {
    if (v->IsString()) {
      const std::size_t n = v->GetStringLength();
      if (n > 0 && n < kXDisplayNameSize && strnlen(v->GetString(), n) == n) {
        std::memcpy(out->x_display, v->GetString(), n);
        out->x_display[n] = '\0';
      } else {
        out->x_display_bad = 1;
      }
    } else if (!v->IsNull()) {
      out->x_display_bad = 1;
    }
  }
  if (const Value* v = find_member(root, "fps")) {
    if (is_integer(*v)) {
      int32_t fps = low32(*v);
      if (fps >= 1 && fps <= 120) out->fps = fps;
    }
  }
  if (const Value* v = find_member(root, "bitrate_kbps")) {
    if (is_integer(*v)) {
      int32_t kbps = low32(*v);
      if (kbps > 100) {
        out->bitrate_kbps = kbps;
        out->bitrate_asked = 1;
      }
    }
  }
  // "crf" and "preset" are kept as given, null as absent; kavrix_start
  // refuses what is unusable rather than record at a quality not asked for.
  if (const Value* v = find_member(root, "crf")) {
    if (v->IsInt64()) {
      out->has_crf = 1;
      out->crf = static_cast<int32_t>(std::clamp<int64_t>(v->GetInt64(), INT32_MIN, INT32_MAX));
    } else if (v->IsUint64()) {
      out->has_crf = 1;
      out->crf = INT32_MAX;
    } else if (!v->IsNull()) {
      out->has_crf = 2;
    }
  }
  if (const Value* v = find_member(root, "preset")) {
    if (v->IsString()) {
      const std::size_t n = std::min(strnlen(v->GetString(), v->GetStringLength()), kPresetSize - 1);
      std::memcpy(out->preset, v->GetString(), n);
      out->preset[n] = '\0';
      // A name with a zero byte in it, or empty, names no step.
      if (n != v->GetStringLength() || n == 0) out->preset_not_text = 1;
    } else if (!v->IsNull()) {
      out->preset_not_text = 1;
    }
  }
  if (const Value* v = find_member(root, "gif")) {
    out->gif = v->IsTrue() ? 1 : 0;
  }
  if (const Value* v = find_member(root, "replay_s")) {
    if (v->IsInt64() && v->GetInt64() >= 1 && v->GetInt64() <= 600) {
      out->replay_s = static_cast<int32_t>(v->GetInt64());
    }
  }
  if (const Value* v = find_member(root, "frame_times")) {
    out->frame_times = v->IsTrue() ? 1 : 0;
  }
  if (const Value* v = find_member(root, "codec")) {
    if (v->IsString() && v->GetStringLength() > 0 && v->GetString()[0] != '\0') {
      // The name ends at its first zero byte, if it holds one.
      const char* s = v->GetString();
      std::size_t n = strnlen(s, v->GetStringLength());
      if (n > kCodecSize - 1) n = kCodecSize - 1;
      std::memset(out->codec, 0, kCodecSize);
      std::memcpy(out->codec, s, n);
    }
  }
  if (const Value* v = find_member(root, "audio")) {
    if (v->IsString()) {
      // Compared as zero-terminated text; a name too long for a source
      // keeps the default.
      const char* s = v->GetString();
      const std::size_t n = strnlen(s, v->GetStringLength());
      std::memset(out->audio_source, 0, kAudioSourceSize);
      if (std::strcmp(s, "silent") == 0 || n == 0 || n >= kAudioSourceSize) {
        out->audio_mode = AUDIO_SILENT;
      } else if (std::strcmp(s, "none") == 0) {
        out->audio_mode = AUDIO_NONE;
      } else if (std::strcmp(s, "mic") == 0) {
        out->audio_mode = AUDIO_MIC;
      } else if (std::strcmp(s, "system") == 0) {
        out->audio_mode = AUDIO_SYSTEM;
      } else if (std::strcmp(s, "both") == 0) {
        out->audio_mode = AUDIO_BOTH;
      } else {
        out->audio_mode = AUDIO_NAMED;
        std::memcpy(out->audio_source, s, n);
      }
    }
  }
  if (const Value* v = find_member(root, "frame_rate_mode")) {
    // The whole string counts: "variable" with a zero byte after it is none.
    constexpr char kVariable[] = "variable";
    out->variable_frame_rate =
        v->IsString() && v->GetStringLength() == sizeof kVariable - 1 &&
                std::memcmp(v->GetString(), kVariable, sizeof kVariable - 1) == 0
            ? 1
            : 0;
  }
  if (const Value* v = find_member(root, "region")) {
    if (v->IsObject()) apply_region(*v, out);
  }
  // Screenshot formats: an integer in range, else the default stays.
  if (const Value* v = find_member(root, "png_level")) {
    if (is_integer(*v)) {
      const int32_t level = low32(*v);
      if (level >= 0 && level <= 9) out->png_level = level;
    }
  }
  if (const Value* v = find_member(root, "quality")) {
    if (is_integer(*v)) {
      const int32_t quality = low32(*v);
      if (quality >= 1 && quality <= 100) out->quality = quality;
    }
  }
  apply_capture_target(root, out);
  if (const Value* v = find_member(root, "test_pattern")) {
    out->test_pattern = v->IsTrue() ? 1 : 0;
  }
}

}  // namespace

int preset_index(const char* name) {
  for (std::size_t i = 0; i < std::size(kPresetNames); ++i) {
    if (std::strcmp(name, kPresetNames[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool records_vp9(const char* output_path, bool gif) {
  if (gif || !output_path) return false;
  const char* dot = std::strrchr(output_path, '.');
  if (!dot || std::strchr(dot, '/')) return false;
  return strcasecmp(dot, ".webm") == 0 || strcasecmp(dot, ".ivf") == 0;
}

int32_t max_crf(bool vp9) { return vp9 ? 63 : 51; }

bool quality_options_error(const CaptureOptions& options, const char* output_path, char* message,
                           std::size_t size) {
  const bool vp9 = records_vp9(output_path, options.gif != 0);
  const char* codec = vp9 ? "VP9" : "H.264";
  if (options.has_crf == 2) {
    std::snprintf(message, size, "crf takes an integer, 0 to %d for %s", max_crf(vp9), codec);
    return true;
  }
  if (options.has_crf == 1 && (options.crf < 0 || options.crf > max_crf(vp9))) {
    std::snprintf(message, size, "crf %d is out of range: 0 to %d for %s", options.crf,
                  max_crf(vp9), codec);
    return true;
  }
  if (options.has_crf == 1 && options.bitrate_asked) {
    std::snprintf(message, size,
                  "crf and bitrate_kbps cannot go together: crf sets a constant quality, "
                  "bitrate_kbps a bit rate");
    return true;
  }
  if (options.preset_not_text || (options.preset[0] && preset_index(options.preset) < 0)) {
    std::string names;
    for (const char* name : kPresetNames) names += std::string(names.empty() ? "" : ", ") + name;
    if (options.preset_not_text) {
      std::snprintf(message, size, "preset takes a name: %s", names.c_str());
    } else {
      std::snprintf(message, size, "unknown preset '%s': %s", options.preset, names.c_str());
    }
    return true;
  }
  return false;
}

void parse_options_n(const char* text, std::size_t length, CaptureOptions* out) {
  set_defaults(out);
  if (!text) return;
  length = strnlen(text, length);
  if (length == 0) return;
  // RapidJSON skips a UTF-8 byte-order mark; standard JSON text has none.
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) return;

  CaptureOptions parsed = *out;
  try {
    Document doc;
    if (!read_document(text, length, doc) || !doc.IsObject() || doc.MemberCount() == 0) return;
    apply_members(doc, &parsed);
  } catch (const std::bad_alloc&) {
    return;  // out of memory counts as an invalid text: defaults for all
  }
  *out = parsed;
}

void parse_options(const char* options_json, CaptureOptions* out) {
  parse_options_n(options_json, options_json ? std::strlen(options_json) : 0, out);
}

}  // namespace kavrix
