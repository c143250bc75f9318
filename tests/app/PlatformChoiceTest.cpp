// Which window system the status window opens on: X where it answers, Wayland where only it
// does, none (and so no window, rather than Qt's abort) where neither can start.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "window/PlatformChoice.h"

namespace kovrax {
namespace {

TEST(PlatformChoice, XPreferredWaylandWhenAloneNoneWhenNothingStarts) {
  struct Case {
    const char* name;
    const char* display;
    const char* wayland;
    std::set<std::string> plugins;
    bool xAnswers, waylandAnswers;
    std::string chosen;
  };
  const std::set<std::string> both{"xcb", "wayland"};
  const std::vector<Case> cases = {
      {"X alone", ":0", nullptr, both, true, false, "xcb"},
      {"GNOME on Wayland: X through XWayland", ":0", "wayland-0", both, true, true, "xcb"},
      {"Wayland alone", nullptr, "wayland-0", both, false, true, "wayland"},
      {"empty DISPLAY counts as unset", "", "wayland-0", both, true, true, "wayland"},
      {"Wayland alone without its plugin", nullptr, "wayland-0", {"xcb"}, false, true, ""},
      {"X gone, Wayland there", ":0", "wayland-0", both, false, true, "wayland"},
      {"X without its plugin", ":0", nullptr, {"wayland"}, true, false, ""},
      {"compositor gone", nullptr, "wayland-0", both, false, false, ""},
      {"nothing", nullptr, nullptr, both, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPlatformProbe probe{[&](const std::string& p) { return c.plugins.count(p) > 0; },
                         [&](const std::string&) { return c.xAnswers; },
                         [&](const std::string&) { return c.waylandAnswers; }};
    EXPECT_EQ(ChoosePlatform(c.display, c.wayland, probe), c.chosen);
  }
}

// The real probes: a display without a server behind it does not answer (the desktop tests start
// real ones).
TEST(PlatformChoice, SystemProbeConnectsAsQtWould) {
  const TPlatformProbe probe = SystemPlatformProbe();
  EXPECT_FALSE(probe.XAnswers(":8123"));
  EXPECT_FALSE(probe.XAnswers(":x"));
  EXPECT_FALSE(probe.WaylandAnswers("/nonexistent/kovrax-wayland"));
  EXPECT_TRUE(probe.HasPlugin("offscreen"));
  EXPECT_FALSE(probe.HasPlugin("kovrax-no-such-platform"));
}

}  // namespace
}  // namespace kovrax
