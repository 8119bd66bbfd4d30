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

TEST(ProcessEnv, GraphicsProbesAreTurnedOffUnlessTheUserChoseAnyOfThem) {
  auto none = defaults_for({{"PATH", "/usr/bin"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none["GDK_GL"], "disable");
  EXPECT_EQ(none["WEBKIT_DISABLE_DMABUF_RENDERER"], "1");
  // A render device that does not exist: WebKit then asks no EGL display for one.
  ASSERT_FALSE(none["WEBKIT_WEB_RENDER_DEVICE_FILE"].empty());
  EXPECT_FALSE(std::filesystem::exists(none["WEBKIT_WEB_RENDER_DEVICE_FILE"]));

  // Any one of them set (even empty, or to "0") by the user: nothing is changed.
  for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
    EXPECT_TRUE(defaults_for({{name, "0"}}).empty()) << name;
    EXPECT_TRUE(defaults_for({{name, ""}}).empty()) << name;
  }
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
