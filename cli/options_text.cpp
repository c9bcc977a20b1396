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
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace kavrix_cli
