// Names of capture files made at the capture: strftime fields (%Y-%m-%d ...)
// and $w, $h (the capture's width and height, as scrot has them) in FILE,
// and the time-stamped name used when no FILE is given.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kavrix_cli {

// The name a capture with no FILE gets, as a name with fields: it becomes
// kavrix-YYYY-MM-DD_HH-MM-SS.EXT in the current folder, for `extension`
// such as ".png".
std::string default_file_name(std::string_view extension);

// Whether `name` holds a field that expand_file_name replaces.
bool has_name_fields(std::string_view name);
// Whether it holds $w or $h, which need the capture's size.
bool needs_capture_size(std::string_view name);

// `name` with its fields replaced:
//   %X   strftime's conversion X at `when` (with glibc's flags, width and
//        E/O modifiers, such as %-d or %Ey); %% is a %
//   $w   `width` in decimal;  $h  `height`;  $$  a $
// Anything else stays as it is, a % or $ that starts no field among it.
// The text a field gives never holds a '/' (a '-' takes its place), so
// the fields change the names in the path, never which folders it goes
// through; nothing of it is read by a shell or matched as a pattern.
std::string expand_file_name(std::string_view name, const std::tm& when, int64_t width,
                             int64_t height);

}  // namespace kavrix_cli
