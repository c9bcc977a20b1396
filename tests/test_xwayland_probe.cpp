// How the probe tells XWayland from another X server, and where its report
// says so: pure routines, no server. (The program's tests run a real
// Xwayland under Weston; this also covers the XWAYLAND extension of
// Xwayland 23.1 and later, which Debian 12's Xwayland does not have.)
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/reports.h"
#include "x11/display_info.h"

namespace {

// The value-initialised struct is all zero and the copy stops one byte short of the array, so the
// name ends in a NUL even when the argument is too long and gets cut.
kavrix::MonitorInfo monitor(const char* name) {
  kavrix::MonitorInfo m{};
  std::strncpy(m.name, name, sizeof m.name - 1);
  m.width = 800;
  m.height = 600;
  m.refresh_hz = 60;
  return m;
}

// Each inner list becomes one 800 x 600 screen, numbered by its place in the outer list. An empty
// outer list gives no screens at all.
std::vector<kavrix::ScreenDescription> screens_of(std::vector<std::vector<const char*>> names) {
  std::vector<kavrix::ScreenDescription> screens;
  for (std::size_t s = 0; s < names.size(); ++s) {
    kavrix::ScreenDescription screen{static_cast<int32_t>(s), 800, 600, {}};
    for (const char* name : names[s]) screen.monitors.push_back(monitor(name));
    screens.push_back(screen);
  }
  return screens;
}

TEST(XwaylandSigns, TheExtensionOrOutputsNamedAsXwaylandNamesThem) {
  struct Case {
    const char* what;
    bool extension;
    std::vector<std::vector<const char*>> monitors;
    bool xwayland;
  } cases[] = {
      {"the extension, whatever the names", true, {{"DP-1"}}, true},
      {"the extension, no screen", true, {}, true},
      {"Xwayland before 23.1", false, {{"XWAYLAND0"}}, true},
      {"two outputs", false, {{"XWAYLAND0", "XWAYLAND12"}}, true},
      {"an Xorg server", false, {{"DP-1", "HDMI-1"}}, false},
      {"Xvfb: the screen as one monitor", false, {{"screen"}}, false},
      {"one output of another name", false, {{"XWAYLAND0", "DP-1"}}, false},
      {"another screen's", false, {{"XWAYLAND0"}, {"VGA-0"}}, false},
      {"the prefix alone", false, {{"XWAYLAND"}}, false},
      {"more after the number", false, {{"XWAYLAND0-1"}}, false},
      {"in lower case", false, {{"xwayland0"}}, false},
      {"no monitors at all", false, {}, false},
  };
  // Without the extension, each output on each screen has to be XWAYLAND followed by digits and
  // nothing more: a single DP-1, or a VGA-0 on a second screen, turns the answer to false, and so
  // does having no outputs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kavrix::xwayland_signs(c.extension, screens_of(c.monitors)), c.xwayland);
  }
}

// These outputs alone count as a sign in the table above, so the false here comes from the null
// connection.
TEST(XwaylandSigns, NoConnectionIsNoXwayland) {
  EXPECT_FALSE(kavrix::server_is_xwayland(nullptr, screens_of({{"XWAYLAND0"}})));
}

// The key comes last, and only when true; a report cut short to fit keeps it
// and stays whole JSON.
TEST(XwaylandProbeReport, TheKeyIsLastAndSurvivesACut) {
  std::vector<kavrix::ProbeMonitor> monitors;
  std::vector<std::string> names;
  // The list of names is finished before a c_str() is taken from it: a vector that grows moves its
  // strings, which can invalidate pointers taken earlier.
  for (int m = 0; m < 100; ++m) names.push_back("XWAYLAND" + std::to_string(m));
  for (const std::string& name : names) {
    monitors.push_back({name.c_str(), 0, 0, 800, 600, false, 60});
  }
  for (const std::size_t count : {std::size_t{1}, monitors.size()}) {
    const kavrix::ProbeDisplay display{0, 800, 600, 60, monitors.data(), count};
    for (const std::size_t size : {std::size_t{128}, std::size_t{700}, kavrix::kProbeReportSize}) {
      for (const bool xwayland : {false, true}) {
        SCOPED_TRACE(std::to_string(count) + " monitors, buffer " + std::to_string(size) +
                     (xwayland ? ", xwayland" : ""));
        // The filler is not zero, so the NUL that ends the text below was written by the
        // formatter.
        std::vector<char> out(size, '\x7f');
        kavrix::format_probe_report(out.data(), size, &display, 1, xwayland);
        const std::string text(out.data());
        ASSERT_LT(text.size(), size);
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        ASSERT_FALSE(doc.HasParseError()) << text;
        EXPECT_TRUE(doc["can_audio"].GetBool());
        // One monitor is cut only at 128 bytes; a hundred are cut at all three sizes,
        // kProbeReportSize included.
        EXPECT_EQ(doc.HasMember("truncated"), count > 1 || size == 128) << text;
        if (!xwayland) {
          EXPECT_FALSE(doc.HasMember("xwayland")) << text;
          continue;
        }
        // Compared as text because HasMember finds a key anywhere. In a cut report this also puts
        // "truncated" ahead of both keys.
        const std::string tail = ",\"can_audio\":true,\"xwayland\":true}";
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
      }
    }
  }
}

}  // namespace
