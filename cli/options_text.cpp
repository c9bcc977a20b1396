/*
 * Serializes a capture request into one JSON object with RapidJSON's streaming writer. The display
 * is always written; an optional value appears only when it is set and a flag only when it is
 * true, so a missing key means "not asked for". Values are written as they stand, with no range
 * check here. The writer appends straight to the buffer, so the order of calls is the order of the
 * text, and each StartObject needs its EndObject.
 */
#include "options_text.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace kavrix_cli {

std::string options_json(const CaptureRequest& request) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("display");
  writer.Int(request.display);
  if (request.region) {
    writer.Key("region");
    writer.StartObject();
    writer.Key("x");
    writer.Int(request.region->x);
    writer.Key("y");
    writer.Int(request.region->y);
    writer.Key("w");
    writer.Int(request.region->w);
    writer.Key("h");
    writer.Int(request.region->h);
    writer.EndObject();
  }
  if (request.fps) {
    writer.Key("fps");
    writer.Int(*request.fps);
  }
  if (request.bitrate_kbps) {
    writer.Key("bitrate_kbps");
    writer.Int(*request.bitrate_kbps);
  }
  if (request.gif) {
    writer.Key("gif");
    writer.Bool(true);
  }
  if (request.variable_frame_rate) {
    writer.Key("frame_rate_mode");
    writer.String("variable");
  }
  if (request.test_pattern) {
    writer.Key("test_pattern");
    writer.Bool(true);
  }
  if (request.monitor) {
    writer.Key("monitor");
    // The JSON type tells the two forms apart: number 0 gives "monitor":0, the name HDMI-1 gives
    // "monitor":"HDMI-1". A number wins if both are set.
    if (request.monitor->number) {
      writer.Int(*request.monitor->number);
    } else {
      const std::string& name = request.monitor->name;
      writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    }
  }
  if (request.cursor) {
    writer.Key("cursor");
    writer.Bool(true);
  }
  if (request.window) {
    writer.Key("window");
    // The id is unsigned; Int would print values above 2147483647 as negative.
    writer.Uint(*request.window);
  }
  if (request.replay_s) {
    writer.Key("replay_s");
    writer.Int(*request.replay_s);
  }
  if (request.frame_times) {
    writer.Key("frame_times");
    writer.Bool(true);
  }
  if (request.audio) {
    writer.Key("audio");
    writer.String(request.audio->data(), static_cast<rapidjson::SizeType>(request.audio->size()));
  }
  if (request.crf) {
    writer.Key("crf");
    writer.Int(*request.crf);
  }
  if (request.preset) {
    writer.Key("preset");
    writer.String(request.preset->data(), static_cast<rapidjson::SizeType>(request.preset->size()));
  }
  if (request.png_level) {
    writer.Key("png_level");
    writer.Int(*request.png_level);
  }
  if (request.quality) {
    writer.Key("quality");
    writer.Int(*request.quality);
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace kavrix_cli
