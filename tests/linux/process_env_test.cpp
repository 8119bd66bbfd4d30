// The environment start-up prepares on Linux: which graphics variables it
// sets, that a user's own choice wins, and what programs it starts get.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/linux/process_env.h"

using namespace quill::platform;

namespace {

using Env = std::map<std::string, std::string>;

Env defaults_for(const Env& present) {
  Env out;
  for (auto& [k, v] : graphics_env_defaults([&](const char* n) -> const char* {
         auto it = present.find(n);
         return it == present.end() ? nullptr : it->second.c_str();
       }))
    out[k] = v;
  return out;
}

TEST(ProcessEnv, GraphicsProbesAndTheMemoryMonitorAreTurnedOffUnlessTheUserChose) {
  auto none = defaults_for({{"PATH", "/usr/bin"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  ASSERT_EQ(none.size(), 4u);
  EXPECT_EQ(none["WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"], "1");
  EXPECT_EQ(none["GDK_GL"], "disable");
  EXPECT_EQ(none["WEBKIT_DISABLE_DMABUF_RENDERER"], "1");
  // A render device that does not exist: WebKit then asks no EGL display for one.
  ASSERT_FALSE(none["WEBKIT_WEB_RENDER_DEVICE_FILE"].empty());
  EXPECT_FALSE(std::filesystem::exists(none["WEBKIT_WEB_RENDER_DEVICE_FILE"]));

  // Any one of the graphics variables set (even empty, or to "0") by the user:
  // none of them is changed.
  for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
    for (const char* value : {"0", ""}) {
      auto set = defaults_for({{name, value}});
      EXPECT_EQ(set, (Env{{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"}})) << name;
    }
  }
  // The memory pressure monitor's own variable is the user's alone.
  auto monitor = defaults_for({{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}});
  EXPECT_EQ(monitor.size(), 3u);
  EXPECT_EQ(monitor.count("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), 0u);
}

TEST(ProcessEnv, ProgramsStartedGetTheEnvironmentWithoutTheNamedEntries) {
  const char* env[] = {"PATH=/usr/bin", "GDK_GL=disable", "GDK_GLX=1", "A=b=c", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                       "NOVALUE", nullptr};
  auto out = environment_without(env, {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER"});
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/usr/bin", "GDK_GLX=1", "A=b=c", "NOVALUE"}));
  EXPECT_TRUE(environment_without(nullptr, {"X"}).empty());
  auto ptrs = environment_pointers(out);
  ASSERT_EQ(ptrs.size(), out.size() + 1);
  EXPECT_STREQ(ptrs[1], "GDK_GLX=1");
  EXPECT_EQ(ptrs.back(), nullptr);
}

}  // namespace
