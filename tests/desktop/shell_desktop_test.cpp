// The real program on a private headless desktop: its windows, a page that
// calls commands and receives an event, the second launch, closing the
// panel, pages that are not ours, and the tray on the session bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "auth.h"
#include "fakes/fake_service.h"
#include "platform/secret_store.h"
#include "site_config.h"
#include "stats.h"
#include "unit/test_util.h"

// Xlib last: its macros clash with the test framework.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desktop/desktop_util.h"

using namespace std::chrono_literals;

namespace {

bool desktop() { return std::getenv("QUILL_TEST_DESKTOP") != nullptr; }

// Polls `cond` (iterating the default GLib context between tries) until it
// holds or `limit` passes.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(25ms);
  }
}

// The program as a child process with a private home, runtime and data folder;
// the test build of the program, which loads the probe pages put into assets().
struct Program {
  const char* binary = QUILL_PROBE_BINARY;
  quill::test::TempDir tmp;
  std::filesystem::path home() const { return tmp.path() / "home"; }
  std::filesystem::path run_dir() const { return tmp.path() / "run"; }
  std::filesystem::path app_dir() const { return home() / ".local/share/quill-talk"; }
  std::filesystem::path assets() const { return tmp.path() / "assets"; }
  std::filesystem::path config() const { return app_dir() / "config.toml"; }
  pid_t pid = -1;
  std::optional<int> exit_code;
  std::string search_path = "/usr/bin:/bin";  // the program's PATH
  std::vector<std::string> extra_env;          // NAME=value, besides the usual

  Program() {
    std::filesystem::create_directories(run_dir());
    std::filesystem::permissions(run_dir(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(assets());
    std::filesystem::create_directories(app_dir());
    // A settings file of a machine where start-with-system was set up before.
    quill::test::write_file(config(), "autostart_default_applied = true\nautostart_args_migrated = true\n");
  }
  ~Program() { stop(); }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + run_dir().string(),
                                  "PATH=" + search_path,
                                  "QUILL_TALK_TEST_ASSETS=" + assets().string(), "QUILL_TALK_LOG=quill_talk=debug"};
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                             "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return e;
  }

  pid_t spawn(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto envs = env();
    auto out = (tmp.path() / "out.txt").string();
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(tmp.path().c_str()) != 0) ::_exit(126);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    return child;
  }

  void start(std::vector<std::string> args = {}) { pid = spawn(args); }

  // A second launch, run to its end; its exit code (-1 when it had to be killed).
  int launch_again(std::vector<std::string> args = {}) {
    pid_t child = spawn(args);
    int st = 0;
    bool done = wait_for([&] { return ::waitpid(child, &st, WNOHANG) == child; }, 60s);
    if (!done) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  bool running() {
    if (exit_code) return false;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  void stop() {
    if (pid > 0 && running()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string log() const { return quill::test::read_file(app_dir() / "debug.log"); }
  std::string output() const { return quill::test::read_file(tmp.path() / "out.txt"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

// Top-level X windows by title.
struct X {
  quill::test::XConnection conn;
  Display* d = conn.get();
  Window find(const std::string& want) { return conn.find(want); }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }
  // What a window manager sends when the user closes a window.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", 0);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", 0));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, 0, NoEventMask, &e);
    XFlush(d);
  }
};

constexpr const char* kOverlayTitle = "quill-talk overlay";
constexpr const char* kPanelTitle = "MIVO · Talvo";

// The panel's test page: a command at load, then the window's focus event
// answered by another command. The settings file shows what arrived.
constexpr const char* kPanelPage = R"(<!doctype html><meta charset="utf-8"><title>t</title><body>panel
<script>
(async () => {
  const Q = window.__QUILL__;
  const info = await Q.core.invoke("get_app_info");
  await Q.core.invoke("set_ptt_key", { name: "loaded-" + info.app_version });
  await Q.window.getCurrentWindow().onFocusChanged(async (e) => {
    if (e.payload === true) await Q.core.invoke("set_ptt_key", { name: "focused-" + e.event });
  });
  // The app scheme: embedded files without a policy header, 404 for a miss.
  const miss = await fetch("/no-such-file.js");
  const hit = await fetch("/index.html");
  const body = await hit.text();
  await Q.core.invoke("set_ptt_key", {
    name: `fetch-${miss.status}-${hit.status}-${hit.headers.get("content-security-policy")}-${body.length > 0}` });
  try { await Q.core.invoke("plugin:window|unminimize"); } catch (err) {
    await Q.core.invoke("set_ptt_key", { name: "refused:" + err });
  }
  await Q.core.invoke("set_auto_enter", { enable: true });
})();
</script>)";

// The overlay's test page: tries to reach the backend the ways a page of
// another origin would (a message without the page API's secret, leaving for
// a page elsewhere), then shows that it is still our page.
constexpr const char* kOverlayPage = R"(<!doctype html><meta charset="utf-8"><body>
<script>
(async () => {
  const raw = window.webkit.messageHandlers.quill;
  try { await raw.postMessage(JSON.stringify({ cmd: "set_ptt_key", args: { name: "EVIL-raw" } })); } catch (e) {}
  const pause = () => new Promise((r) => setTimeout(r, 300));
  location.href = "http://127.0.0.1:9/evil.html";
  await pause();
  location.href = "quill://evil/evil.html";
  await pause();
  await window.__QUILL__.core.invoke("set_ptt_key", { name: "overlay-alive" });
})();
</script>)";

TEST(ShellDesktop, WindowsPagesSecondLaunchAndClose) {
  if (!desktop()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  Program p;
  quill::test::write_file(p.assets() / "panel.html", kPanelPage);
  X x;
  ASSERT_TRUE(x.d);

  quill::test::write_file(p.assets() / "overlay.html", kOverlayPage);
  p.start();

  // Both windows exist and neither is shown.
  Window ow = 0, pw = 0;
  ASSERT_TRUE(wait_for([&] { return (ow = x.find(kOverlayTitle)) && (pw = x.find(kPanelTitle)); })) << p.output();
  EXPECT_FALSE(x.viewable(ow));
  EXPECT_FALSE(x.viewable(pw));

  // The overlay page's attempts to act as a page of another origin got nowhere.
  ASSERT_TRUE(wait_for([&] { return p.logged("ptt_key set to 'overlay-alive'"); })) << p.log() << p.output();
  EXPECT_TRUE(p.logged("command refused in window overlay: command message from an unknown script")) << p.log();
  EXPECT_TRUE(p.logged("window overlay: navigation to quill://evil/evil.html blocked")) << p.log();

  // The panel's page called its commands: loaded, refused by the grants, done.
  ASSERT_TRUE(wait_for([&] { return p.logged("auto_enter set to true"); })) << p.log() << p.output();
  EXPECT_TRUE(p.logged("ptt_key set to 'loaded-0.6.3'")) << p.log();
  EXPECT_TRUE(p.logged("ptt_key set to 'fetch-404-200-null-true'")) << p.log();
  EXPECT_TRUE(p.logged("ptt_key set to 'refused:Command plugin:window|unminimize not allowed by ACL'")) << p.log();
  EXPECT_FALSE(x.viewable(pw));

  // A second launch hands over and ends with 0; the first shows its panel,
  // which gains the focus and tells its page.
  EXPECT_EQ(p.launch_again({"--autostart"}), 0) << p.output();
  ASSERT_TRUE(wait_for([&] { return x.viewable(pw); })) << p.output();
  EXPECT_TRUE(wait_for([&] { return p.logged("ptt_key set to 'focused-window:focus-changed'"); })) << p.log();
  EXPECT_FALSE(x.viewable(ow));
  EXPECT_FALSE(p.logged("EVIL"));

  // Closing the panel hides it; the program keeps running.
  x.close(pw);
  EXPECT_TRUE(wait_for([&] { return !x.viewable(pw); }));
  EXPECT_TRUE(p.running());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(x.find(kPanelTitle));
  EXPECT_TRUE(p.running());
}

// The panel's test page for the panel's own commands: statistics, resize and
// the web site, reported in one trigger text; then the trigger is paused
// until the window gains the focus.
constexpr const char* kPanelCommandsPage = R"(<!doctype html><meta charset="utf-8"><title>t</title><body>panel
<script>
(async () => {
  const Q = window.__QUILL__;
  const out = [];
  const step = async (name, args) => {
    try { out.push(name + "=" + JSON.stringify(await Q.core.invoke(name, args))); }
    catch (err) { out.push(name + "!" + err); }
  };
  await step("get_stats", { ignored: 1 });
  await step("panel_resize", { width: 360, height: 480 });
  await step("open_official_site");
  await step("panel_resize", { width: 360 });
  await Q.core.invoke("set_ptt_key", { name: "report " + out.join(" ") });
  await Q.core.invoke("set_ptt_key", { name: "RAlt" });
  await Q.window.getCurrentWindow().onFocusChanged(async (e) => {
    if (e.payload !== true) return;
    await Q.core.invoke("resume_ptt_hook");
    await Q.core.invoke("set_auto_enter", { enable: true });
  });
  await Q.core.invoke("pause_ptt_hook");
})();
</script>)";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ShellDesktop, PanelCommandsThroughThePageBridge) {
  if (!desktop()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  Program p;
  quill::test::write_file(p.assets() / "panel.html", kPanelCommandsPage);
  // The local recogniser, so that a dictation reaches no service.
  quill::test::write_file(p.config(), "asr_engine = \"sherpa\"\nsherpa_model_dir = \"" QUILL_FIXTURES
                                      "/tiny-paraformer\"\nautostart_default_applied = true\n"
                                      "autostart_args_migrated = true\n");
  // Two dictations of today, 15 characters in 3 s, and a broken line.
  auto r1 = quill::stats::make_record("a", "0123456789", 2000, "sherpa");
  auto r2 = quill::stats::make_record("b", "01234", 1000, "sherpa");
  quill::test::write_file(p.app_dir() / "history.jsonl",
                          quill::stats::serialize(r1) + "{broken\n" + quill::stats::serialize(r2));
  // A URL opener on the program's PATH that writes down its arguments.
  auto bin = p.tmp.path() / "bin";
  quill::test::write_file(bin / "xdg-open",
                          "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$(dirname \"$0\")/args.tmp\"\n"
                          "env | grep -E '^(GDK_GL|WEBKIT_DISABLE_DMABUF_RENDERER|WEBKIT_WEB_RENDER_DEVICE_FILE|WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR|MY_SETTING)=' "
                          "| sort > \"$(dirname \"$0\")/env\"\n"
                          "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  p.search_path = bin.string() + ":/usr/bin:/bin";
  p.extra_env.push_back("MY_SETTING=kept");
  quill::test::PhysicalKeyboard kb;
  ASSERT_TRUE(kb.ok());
  X x;
  p.start();

  ASSERT_TRUE(wait_for([&] { return p.logged("ptt_key set to 'report "); })) << p.log() << p.output();
  auto stats = quill::stats::to_json(quill::stats::StatsSummary{15, 2, 300, 15, 2, *quill::stats::rfc3339_millis(r1.ts)});
  EXPECT_TRUE(p.logged("ptt_key set to 'report get_stats=" + stats.dump() + " panel_resize=null open_official_site=null "
                       "panel_resize!invalid args `height` for command `panel_resize`: command panel_resize missing "
                       "required key height'"))
      << p.log();
  // The opener got the site's address as its one argument.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(bin / "args"); }));
  EXPECT_EQ(quill::test::read_file(bin / "args"), std::string("1\n") + quill::kSiteUrl + "\n");
  // It sees the user's environment: none of the graphics
  // or WebKit settings the program made for itself at start-up.
  EXPECT_EQ(quill::test::read_file(bin / "env"), "MY_SETTING=kept\n");

  // Paused, the trigger starts nothing.
  ASSERT_TRUE(wait_for([&] { return p.logged("PTT hooks installed") && p.logged("PTT hook paused"); })) << p.log();
  kb.tap(XK_Alt_R);
  // The window gains the focus (a second launch shows it): the page resumes the trigger.
  EXPECT_EQ(p.launch_again(), 0) << p.output();
  Window pw = 0;
  ASSERT_TRUE(wait_for([&] { return (pw = x.find(kPanelTitle)) && x.viewable(pw); }));
  ASSERT_TRUE(wait_for([&] { return p.logged("auto_enter set to true"); })) << p.log();
  kb.key(XK_Alt_R, true);
  ASSERT_TRUE(wait_for([&] { return p.logged("PTT down -> start"); })) << p.log();
  kb.key(XK_Alt_R, false);
  EXPECT_EQ(count(p.log(), "PTT down -> start"), 1u) << p.log();  // the press while paused did nothing

  // The panel took the size the page asked for.
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(x.d, pw, &a));
  EXPECT_EQ(a.width, 360);
  EXPECT_EQ(a.height, 480);
}

// A fake tray host: org.kde.StatusNotifierWatcher on the session bus.
struct Watcher {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  guint owner = 0, reg = 0;
  GDBusNodeInfo* info = nullptr;
  std::vector<std::string> items;
  bool owned = false;

  Watcher() {
    info = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)",
                                        nullptr);
    static const GDBusInterfaceVTable vt = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* s = nullptr;
            g_variant_get(params, "(&s)", &s);
            static_cast<Watcher*>(self)->items.push_back(s);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer) -> GVariant* {
          if (std::string_view(prop) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (std::string_view(prop) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    reg = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vt, this, nullptr,
                                            nullptr);
    owner = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->owned = true; }, nullptr,
        this, nullptr);
  }
  ~Watcher() {
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, reg);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
  }
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const char* type) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args,
                                              type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &err);
    if (err) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }
  GVariant* property(const std::string& dest, const char* name) {
    GVariant* r = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
};

// The tray's context menu: its path on the bus, how many items it has, and
// the first item's id and label.
struct TrayMenu {
  std::string path;
  size_t items = 0;
  gint32 id = 0;
  std::string label;
};

TrayMenu tray_menu(Watcher& w, const std::string& item) {
  TrayMenu out;
  GVariant* menu = w.property(item, "Menu");
  if (!menu) return out;
  out.path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  GVariant* layout = w.call(item, out.path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!layout) return out;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  out.items = g_variant_n_children(children);
  if (out.items > 0) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, 0));
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &out.id, &props, &sub);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out.label = label;
  }
  return out;
}

// Chooses the menu's first item.
void click(Watcher& w, const std::string& item, const TrayMenu& menu) {
  if (GVariant* r = w.call(item, menu.path.c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", menu.id, "clicked", g_variant_new_int32(0), 0u), nullptr))
    g_variant_unref(r);
}

TEST(ShellDesktop, TrayOnTheBusShowsThePanelAndQuits) {
  if (!desktop()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  Watcher w;
  ASSERT_TRUE(wait_for([&] { return w.owned; }));
  Program p;
  X x;
  p.start();
  ASSERT_TRUE(wait_for([&] { return !w.items.empty(); })) << p.log() << p.output();
  std::string item = w.items[0];

  GVariant* tip = w.property(item, "ToolTip");
  ASSERT_TRUE(tip);
  const gchar* title = nullptr;
  g_variant_get_child(tip, 2, "&s", &title);
  EXPECT_STREQ(title, "MIVO-Vizuz — idle");
  g_variant_unref(tip);

  GVariant* pix = w.property(item, "IconPixmap");
  ASSERT_TRUE(pix);
  ASSERT_EQ(g_variant_n_children(pix), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pix, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(g_variant_n_children(bytes), 4096u);
  g_variant_unref(bytes);
  g_variant_unref(pix);

  // A left click shows the panel.
  Window pw = 0;
  ASSERT_TRUE(wait_for([&] { return (pw = x.find(kPanelTitle)) != 0; }));
  EXPECT_FALSE(x.viewable(pw));
  if (GVariant* r = w.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 0, 0), nullptr))
    g_variant_unref(r);
  EXPECT_TRUE(wait_for([&] { return x.viewable(pw); }));

  // The menu holds exactly one item, Quit, and choosing it ends the program with 0.
  TrayMenu menu = tray_menu(w, item);
  ASSERT_EQ(menu.items, 1u);
  EXPECT_EQ(menu.label, "退出 MIVO-Vizuz");
  click(w, item, menu);
  EXPECT_TRUE(wait_for([&] { return !p.running(); }));
  EXPECT_EQ(p.exit_code, 0) << p.output();
}

TEST(ShellDesktop, QuitAndASecondLaunchNeverWaitForTheTermSynchronisation) {
  if (!desktop()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  const std::string token = "desktop-sync-token-91d2";
  quill::test::FakeService svc;
  // The synchronisation's first request is answered only after an hour.
  svc.reply("GET", "/api/global-terms",
            {.body = R"({"ok":true,"terms":["Held"],"hints":[],"updated_at":1})", .delay = std::chrono::hours(1)});
  auto global_gets = [&] {
    size_t n = 0;
    for (auto& r : svc.requests()) n += r.method == "GET" && r.path == "/api/global-terms";
    return n;
  };
  Watcher w;
  ASSERT_TRUE(wait_for([&] { return w.owned; }));
  Program p;
  quill::test::write_file(p.app_dir() / "auth.json",
                          quill::serialize_session_file(quill::AuthSession{token, "openid-sync", "同步", ""}, token));
  ::chmod((p.app_dir() / "auth.json").c_str(), 0600);
  p.extra_env = {"QUILL_TALK_SERVICE_URL=" + svc.base_url(), "QUILL_TALK_CA_FILE=" + svc.ca_file(),
                 "QUILL_TALK_TEST_SYNC_TIMEOUT_MS=7200000"};
  p.start();
  ASSERT_TRUE(wait_for([&] { return global_gets() == 1; }, 60s)) << p.log() << p.output();
  ASSERT_TRUE(wait_for([&] { return !w.items.empty(); }, 60s)) << p.log() << p.output();
  ASSERT_TRUE(p.logged("term sync thread started")) << p.log();

  // A second launch hands over without starting a synchronisation of its own.
  EXPECT_EQ(p.launch_again(), 0) << p.output();
  EXPECT_EQ(count(p.log(), "INFO quill_talk: boot app=v"), 2u) << p.log();
  EXPECT_EQ(count(p.log(), "term sync thread started"), 1u) << p.log();

  // Quit ends the program while the synchronisation still waits for its reply.
  TrayMenu menu = tray_menu(w, w.items[0]);
  ASSERT_EQ(menu.items, 1u);
  click(w, w.items[0], menu);
  EXPECT_TRUE(wait_for([&] { return !p.running(); }, 120s)) << p.log();
  EXPECT_EQ(p.exit_code, 0) << p.output();
  std::string log = p.log();
  EXPECT_EQ(log.find("global_terms"), std::string::npos) << log;
  EXPECT_EQ(log.find("user_terms cloud"), std::string::npos) << log;
  EXPECT_EQ(global_gets(), 1u);
}

TEST(ShellDesktop, WithoutATrayHostItWarnsAndRuns) {
  if (!desktop()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  Program p;
  std::filesystem::remove(p.config());  // the first start on this machine
  p.start();
  ASSERT_TRUE(wait_for([&] {
    return p.log().find("no tray host (StatusNotifierWatcher) on the session bus; the tray icon is not shown") !=
           std::string::npos;
  })) << p.log() << p.output();
  EXPECT_NE(p.log().find("engine started; sherpa model = "), std::string::npos);
  EXPECT_TRUE(p.running());
  // The first start registered the start-with-system entry, which passes --autostart.
  auto entry = quill::test::read_file(p.home() / ".config/autostart/app.quill-talk.vizuz.desktop");
  std::error_code ec;
  auto exe = std::filesystem::canonical(p.binary, ec).string();
  EXPECT_NE(entry.find("\nExec=" + exe + " --autostart\n"), std::string::npos) << entry;
  auto cfg = quill::test::read_file(p.config());
  EXPECT_NE(cfg.find("autostart_default_applied = true\n"), std::string::npos) << cfg;
}

// Debian's XEmbed system tray (trayer) as a child process, docked at the
// top left of the screen.
struct XembedTrayHost {
  pid_t pid = -1;
  XembedTrayHost() {
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
               "--SetDockType", "true", "--SetPartialStrut", "false", "--transparent", "false",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~XembedTrayHost() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool owns_tray_selection(Display* d) {
  return XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", 0)) != 0;
}

// The idle picture's green (#34C759) pixels in a screenshot.
int green_pixels(const quill::test::Shot& s) {
  int n = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const uint8_t* p = s.at(x, y);
      n += std::abs(p[0] - 0x34) <= 24 && std::abs(p[1] - 0xC7) <= 24 && std::abs(p[2] - 0x59) <= 24;
    }
  return n;
}

// A popup menu on screen: a mapped override-redirect window other than the
// ones in `before`.
Window new_popup(X& x, const std::vector<Window>& before) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(x.d, DefaultRootWindow(x.d), &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x.d, kids[i], &a) && a.override_redirect && a.map_state == IsViewable &&
        std::find(before.begin(), before.end(), kids[i]) == before.end())
      found = kids[i];
  }
  if (kids) XFree(kids);
  return found;
}

std::vector<Window> top_windows(X& x) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(x.d, DefaultRootWindow(x.d), &root, &parent, &kids, &n)) out.assign(kids, kids + n);
  if (kids) XFree(kids);
  return out;
}

TEST(ShellDesktop, WithOnlyAnXembedTrayTheIconIsEmbeddedGreenAndAnswersClicks) {
  if (!desktop()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  X x;
  ASSERT_FALSE(owns_tray_selection(x.d));
  Program p;
  p.start();
  // Neither kind of tray host: the warning is true.
  ASSERT_TRUE(wait_for([&] {
    return p.logged("no tray host (StatusNotifierWatcher) on the session bus; the tray icon is not shown");
  }, 60s)) << p.log() << p.output();

  // A system tray that starts later gets the icon, with the idle picture.
  XembedTrayHost tray;
  ASSERT_TRUE(wait_for([&] { return owns_tray_selection(x.d); }, 30s)) << "trayer did not start";
  ASSERT_TRUE(wait_for([&] { return p.logged("tray icon shown in the XEmbed system tray"); }, 30s)) << p.log();
  quill::test::WindowGrabber grab;
  std::optional<quill::test::Shot> icon;
  ASSERT_TRUE(wait_for([&] { return (icon = grab.grab("MIVO-Vizuz")) && green_pixels(*icon) > 100; }, 20s))
      << (icon ? "green pixels: " + std::to_string(green_pixels(*icon)) : std::string("no icon window on screen"));
  EXPECT_LT(icon->y, 40);  // inside the tray docked at the top, not a window of its own

  // A left click brings the panel forward.
  Window pw = 0;
  ASSERT_TRUE(wait_for([&] { return (pw = x.find(kPanelTitle)) != 0; }));
  EXPECT_FALSE(x.viewable(pw));
  quill::test::click_at(x.d, icon->x + icon->width / 2, icon->y + icon->height / 2, 1);
  ASSERT_TRUE(wait_for([&] { return x.viewable(pw); })) << p.log();

  // A right click opens the menu; its one item, Quit, ends the program with 0.
  auto before = top_windows(x);
  quill::test::click_at(x.d, icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
  Window menu = 0;
  ASSERT_TRUE(wait_for([&] { return (menu = new_popup(x, before)) != 0; })) << p.log();
  // The open menu holds the keyboard: the first item, then Enter.
  std::this_thread::sleep_for(300ms);
  for (KeySym k : {XK_Down, XK_Return}) {
    KeyCode code = XKeysymToKeycode(x.d, k);
    XTestFakeKeyEvent(x.d, code, 1, 0);
    XTestFakeKeyEvent(x.d, code, 0, 0);
    XFlush(x.d);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(wait_for([&] { return !p.running(); })) << p.log();
  EXPECT_EQ(p.exit_code, 0) << p.output();
}

TEST(ShellDesktop, AStatusNotifierHostTakesTheIconFromTheXembedTray) {
  if (!desktop()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  X x;
  XembedTrayHost tray;
  ASSERT_TRUE(wait_for([&] { return owns_tray_selection(x.d); }, 30s)) << "trayer did not start";
  Program p;
  p.start();
  quill::test::WindowGrabber grab;
  std::optional<quill::test::Shot> icon;
  ASSERT_TRUE(wait_for([&] { return (icon = grab.grab("MIVO-Vizuz")) && green_pixels(*icon) > 100; }, 60s))
      << p.log();
  EXPECT_TRUE(p.logged("the tray icon goes to the XEmbed system tray")) << p.log();
  EXPECT_FALSE(p.logged("the tray icon is not shown")) << p.log();

  // A StatusNotifierItem host appears: it shows the item, and the XEmbed icon goes.
  Watcher w;
  ASSERT_TRUE(wait_for([&] { return !w.items.empty(); }, 30s)) << p.log();
  EXPECT_TRUE(wait_for([&] { return !grab.grab("MIVO-Vizuz"); }, 20s));
}

}  // namespace

namespace {

// The standalone fake service as a child process, with a script of replies
// and its request log in files of `dir`.
struct FakeServiceProcess {
  std::filesystem::path dir;
  pid_t pid = -1;
  std::string base_url, ca_file;

  FakeServiceProcess(std::filesystem::path folder, const std::string& script) : dir(std::move(folder)) {
    quill::test::write_file(dir / "script.json", script);
    std::string bin = QUILL_FAKE_SERVICE, ready = (dir / "ready").string(), script_file = (dir / "script.json").string(),
                log_file = (dir / "requests.jsonl").string();
    pid = ::fork();
    if (pid == 0) {
      ::execl(bin.c_str(), bin.c_str(), "--ready", ready.c_str(), "--script", script_file.c_str(), "--log",
              log_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (wait_for([&] { return std::filesystem::exists(dir / "ready"); }, 30s)) {
      std::istringstream in(quill::test::read_file(dir / "ready"));
      std::getline(in, base_url);
      std::getline(in, ca_file);
    }
  }
  ~FakeServiceProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The requests logged so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(quill::test::read_file(dir / "requests.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
    return out;
  }
  std::optional<nlohmann::json> request_to(const std::string& path) const {
    for (auto& r : requests())
      if (r.value("path", "") == path) return r;
    return std::nullopt;
  }
};

// The service's login page: it tells the service whether it can see the page
// API object or the bridge's message handler of our own pages.
constexpr const char* kLoginPage = R"(<!doctype html><meta charset="utf-8"><title>login</title><p>QR
<script>
const api = typeof window.__QUILL__;
const bridge = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quill);
fetch("/probe?api=" + api + "&bridge=" + bridge);
</script>)";

// The panel's test page: starts a sign-in and reports through the trigger
// setting, which the log shows.
constexpr const char* kSignInPanelPage = R"(<!doctype html><meta charset="utf-8"><title>t</title><body>panel
<script>
(async () => {
  const Q = window.__QUILL__;
  const report = (text) => Q.core.invoke("set_ptt_key", { name: text });
  try {
    await Q.event.listen("auth:logged_in", (e) => report("SIGNED-IN " + JSON.stringify(e.payload)));
    await report("STARTED " + JSON.stringify(await Q.core.invoke("auth_start_login")));
  } catch (err) { await report("FAILED " + err); }
})();
</script>)";

constexpr const char* kLoginTitle = "微信扫码登录";

}  // namespace

TEST(ShellDesktop, QrSignInWindowShowsTheServicesPageAndClosesOnConfirmation) {
  if (!desktop()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  const std::string token = "desktop-session-token-5c1e";
  Program p;
  // Polls stay "pending" until the login page has reported what it sees.
  nlohmann::json script = nlohmann::json::array(
      {{{"method", "GET"}, {"path", "/login.html"}, {"body", kLoginPage},
        {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}},
       {{"method", "GET"}, {"path", "/api/auth/wechat/poll"}, {"after", "/probe"},
        {"body", nlohmann::json({{"ok", true}, {"status", "confirmed"}, {"token", token}, {"openid", "o-desk"},
                                 {"nickname", "桌面"}, {"avatar", "https://a.example/d.png"}})
                     .dump()}}});
  FakeServiceProcess svc(p.tmp.path(), script.dump());
  ASSERT_FALSE(svc.base_url.empty()) << "the fake service did not start";
  p.extra_env = {"QUILL_TALK_SERVICE_URL=" + svc.base_url, "QUILL_TALK_CA_FILE=" + svc.ca_file};
  quill::test::write_file(p.assets() / "panel.html", kSignInPanelPage);
  X x;
  p.start();

  ASSERT_TRUE(wait_for([&] { return p.logged("ptt_key set to 'STARTED ") || p.logged("'FAILED "); }, 60s)) << p.log();
  EXPECT_TRUE(p.logged(R"(ptt_key set to 'STARTED {"state":"fake-state","appid":"fake-appid")")) << p.log();
  Window lw = 0;
  ASSERT_TRUE(wait_for([&] { return (lw = x.find(kLoginTitle)) && x.viewable(lw); }, 60s)) << p.log();
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(x.d, lw, &a));
  EXPECT_EQ(a.width, 360);
  EXPECT_EQ(a.height, 480);

  // The service's page loaded in it, and saw neither the page API nor the bridge.
  ASSERT_TRUE(wait_for([&] { return svc.request_to("/probe").has_value(); }, 60s)) << p.log();
  EXPECT_EQ(svc.request_to("/probe")->value("query", ""), "api=undefined&bridge=undefined");
  auto page = svc.request_to("/login.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->value("query", ""), "state=fake-state&appid=fake-appid&redirect_uri=https%3A%2F%2F127.0.0.1%2Fcallback");

  // The confirmation closes the window, signs in and tells the panel.
  ASSERT_TRUE(wait_for([&] { return x.find(kLoginTitle) == 0; }, 30s)) << p.log();
  ASSERT_TRUE(wait_for([&] { return p.logged("ptt_key set to 'SIGNED-IN "); }, 30s)) << p.log();
  EXPECT_TRUE(p.logged(R"(ptt_key set to 'SIGNED-IN {"avatar":"https://a.example/d.png","nickname":"桌面","openid":"o-desk"}')"))
      << p.log();
  EXPECT_EQ(p.output().find(token), std::string::npos);
  EXPECT_EQ(p.log().find(token), std::string::npos);

  // auth.json holds the session, its token in the Secret Service.
  auto file = p.app_dir() / "auth.json";
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(file); }, 10s)) << p.log();
  std::string text = quill::test::read_file(file);
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_NE(text.find(R"("openid": "o-desk")"), std::string::npos) << text;
  auto store = quill::make_secret_store({std::chrono::seconds(5)});
  quill::SessionFile stored([&]() -> quill::Result<std::filesystem::path> { return file; }, *store);
  auto session = stored.load();
  ASSERT_TRUE(session) << text;
  EXPECT_EQ(session->session_token, token);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
