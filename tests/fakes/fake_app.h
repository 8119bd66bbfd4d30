// A fake application handle for tests: windows and a tray kept in memory,
// every operation recorded in order ("show panel", "tray icon 32x32", ...).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/secret_watch.h"
#include "platform/autostart.h"
#include "platform/shell.h"
#include "runtime.h"

namespace quill::test {

class FakeAutostart final : public Autostart {
 public:
  Status enable() override {
    calls.push_back("enable");
    if (fail_enable) return fail("enable refused");
    enabled = true;
    return {};
  }
  Status disable() override {
    calls.push_back("disable");
    if (fail_disable) return fail("disable refused");
    enabled = false;
    return {};
  }
  Result<bool> is_enabled() override {
    calls.push_back("is_enabled");
    if (fail_query) return fail("query refused");
    return enabled;
  }
  bool enabled = false;
  bool fail_enable = false, fail_disable = false, fail_query = false;
  std::vector<std::string> calls;
};

class FakeApp : public AppHandle {
 public:
  struct Win {
    bool visible = false;
    bool minimized = false;
    bool on_top = false;
    double width = 0, height = 0;
    PhysicalPosition pos;
    double scale = 1;
  };
  struct Tray {
    RgbaImage icon;
    std::string tooltip;
    TraySpec decl;
  };

  FakeApp() {
    windows["overlay"];
    windows["panel"];
  }

  // Everything done so far, in order.
  std::vector<std::string> ops() const {
    std::lock_guard lk(mu);
    return log;
  }
  void note(std::string s) {
    SecretWatch::get().check("an event or window operation", s);
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }

  Status emit(std::string_view event, const nlohmann::json& payload) override {
    note(fmt::format("emit {} {}", event, payload.dump()));
    std::lock_guard lk(mu);
    if (failing.count("emit")) return fail("emit failed");
    return {};
  }
  Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    note(fmt::format("emit_to {} {} {}", label, event, payload.dump()));
    return {};
  }

  bool window_exists(std::string_view label) override {
    std::lock_guard lk(mu);
    return windows.count(std::string(label)) > 0;
  }
  Status op(std::string_view name, std::string_view label, const std::function<void(Win&)>& f) {
    std::lock_guard lk(mu);
    log.push_back(fmt::format("{} {}", name, label));
    if (failing.count(std::string(name))) return fail(fmt::format("{} failed", name));
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return fail(fmt::format("window `{}` not found", label));
    f(it->second);
    return {};
  }
  Status show(std::string_view l) override { return op("show", l, [](Win& w) { w.visible = true; }); }
  Status hide(std::string_view l) override { return op("hide", l, [](Win& w) { w.visible = false; }); }
  Status unminimize(std::string_view l) override { return op("unminimize", l, [](Win& w) { w.minimized = false; }); }
  Status set_focus(std::string_view l) override { return op("set_focus", l, [](Win&) {}); }
  Status set_size(std::string_view l, double w, double h) override {
    return op("set_size", l, [=](Win& x) {
      x.width = w;
      x.height = h;
    });
  }
  Result<PhysicalSize> outer_size(std::string_view l) override {
    std::lock_guard lk(mu);
    auto it = windows.find(std::string(l));
    if (it == windows.end()) return fail("window not found");
    return PhysicalSize{static_cast<uint32_t>(it->second.width * it->second.scale),
                        static_cast<uint32_t>(it->second.height * it->second.scale)};
  }
  Status set_position(std::string_view l, PhysicalPosition p) override {
    return op("set_position", l, [=](Win& w) { w.pos = p; });
  }
  Status set_always_on_top(std::string_view l, bool on) override {
    return op("set_always_on_top", l, [=](Win& w) { w.on_top = on; });
  }
  Result<bool> is_visible(std::string_view l) override {
    std::lock_guard lk(mu);
    if (failing.count("is_visible")) return fail("is_visible failed");
    auto it = windows.find(std::string(l));
    if (it == windows.end()) return fail("window not found");
    return it->second.visible;
  }
  Result<double> scale_factor(std::string_view l) override {
    std::lock_guard lk(mu);
    auto it = windows.find(std::string(l));
    if (it == windows.end()) return fail("window not found");
    return it->second.scale;
  }
  Result<std::vector<Monitor>> available_monitors() override { return monitors; }
  Result<std::optional<Monitor>> current_monitor(std::string_view) override {
    if (monitors.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors.front());
  }
  Status start_dragging(std::string_view l) override { return op("start_dragging", l, [](Win&) {}); }
  // As on the desktop, a closed window goes, except those the program's
  // window-event handler keeps (it hides them instead).
  Status request_close(std::string_view l) override {
    auto s = op("request_close", l, [](Win&) {});
    std::lock_guard lk(mu);
    if (s && !kept_on_close.count(std::string(l))) windows.erase(std::string(l));
    return s;
  }
  std::optional<WindowSpec> window_declaration(std::string_view label) override {
    WindowSpec s;
    s.label = std::string(label);
    return s;
  }
  Status create_window(const WindowSpec& decl) override {
    std::lock_guard lk(mu);
    log.push_back("create_window " + decl.label);
    if (failing.count("create_window")) return fail("create_window failed");
    if (!windows.emplace(decl.label, Win{}).second) return fail("label taken");
    created.push_back(decl);
    return {};
  }

  Status build_tray(TraySpec decl) override {
    std::lock_guard lk(mu);
    log.push_back("build_tray " + decl.id);
    if (failing.count("build_tray")) return fail("tray refused");
    Tray t{decl.icon, decl.tooltip, decl};
    trays[decl.id] = std::move(t);
    return {};
  }
  bool tray_exists(std::string_view id) override {
    std::lock_guard lk(mu);
    return trays.count(std::string(id)) > 0;
  }
  Status set_tray_icon(std::string_view id, const RgbaImage& image, Condition still_wanted) override {
    if (before_tray_change) before_tray_change();
    std::lock_guard lk(mu);
    if (still_wanted && !still_wanted()) {
      log.push_back("tray icon skipped");
      return {};
    }
    auto it = trays.find(std::string(id));
    if (it == trays.end()) return fail("no tray");
    it->second.icon = image;
    log.push_back(fmt::format("tray icon {}", image_name ? image_name(image) : std::string("?")));
    return {};
  }
  Status set_tray_tooltip(std::string_view id, std::string_view text, Condition still_wanted) override {
    std::lock_guard lk(mu);
    if (still_wanted && !still_wanted()) {
      log.push_back("tray tooltip skipped");
      return {};
    }
    auto it = trays.find(std::string(id));
    if (it == trays.end()) return fail("no tray");
    it->second.tooltip = std::string(text);
    log.push_back(fmt::format("tray tooltip {}", text));
    return {};
  }

  void exit(int code) override {
    std::lock_guard lk(mu);
    log.push_back(fmt::format("exit {}", code));
    exit_code = code;
  }
  StateRegistry& state() override { return registry; }
  Autostart& autostart() override { return autostart_ext; }
  Runtime& async_runtime() override {
    if (!runtime) runtime = std::move(*Runtime::build(1));
    return *runtime;
  }

  mutable std::mutex mu;
  std::vector<std::string> log;
  std::map<std::string, Win> windows;
  std::map<std::string, Tray> trays;
  std::set<std::string> failing;  // operation names that fail
  std::set<std::string> kept_on_close{"overlay", "panel"};
  std::vector<WindowSpec> created;  // every window made by create_window, in order
  std::vector<Monitor> monitors;
  std::optional<int> exit_code;
  StateRegistry registry;
  FakeAutostart autostart_ext;
  std::unique_ptr<Runtime> runtime;
  // Test hooks: runs before each tray image change (outside the lock), and
  // names an image in the log.
  std::function<void()> before_tray_change;
  std::function<std::string(const RgbaImage&)> image_name;
};

}  // namespace quill::test
