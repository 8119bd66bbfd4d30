// The page events of a shell over the command bridge: events are handed to
// the bridge on the event-loop thread, its deliveries become scripts run in
// the windows' pages.
#include "platform/page_events.h"

#include "bridge.h"
#include "page_api.h"

namespace quill {

namespace {

// Joins a Bridge to the windows' pages. Events and page messages go into the bridge, and what it
// delivers comes back through deliver as a script for one window. The shell is held only weakly,
// so this object does not keep it alive.
class BridgePageEvents final : public PageEvents {
 public:
  BridgePageEvents(Post post, std::weak_ptr<AppHandle> app, InvokeHandler handler, Authorize authorize,
                   RunScript run_script)
      : post_(std::move(post)), app_(std::move(app)), run_script_(std::move(run_script)) {
    // The delivery callback captures `this`, so the object must stay at its address, and it uses
    // run_script_, which is already set when this body runs.
    bridge_ = std::make_unique<Bridge>(std::move(handler), std::move(authorize), random_token(),
                                       [this](const EventHub::Delivery& d) { deliver(d); });
  }

  std::string page_script(std::string_view label) const override {
    return page_api_script(label, bridge_->token());
  }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    // The queued call keeps the shell, and so this unit, alive.
    post_([this, app = app_.lock(), e = std::string(event), payload] { bridge_->emit(e, payload); });
  }

  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    // Label, event and payload are copied into the closure because the caller's views may be gone
    // when it runs.
    post_([this, app = app_.lock(), l = std::string(label), e = std::string(event), payload] {
      bridge_->emit(e, payload, l);
    });
  }

  void on_page_message(std::string_view label, std::string_view uri, std::string_view text,
                       std::function<void(std::string)> answer) override {
    auto app = app_.lock();
    if (!app) return;
    // The answer is dropped with the shell.
    auto r = std::make_shared<Reply>([weak = app_, answer = std::move(answer)](std::string envelope) {
      // A reply still pending does not hold the shell; an envelope that arrives after its end goes
      // nowhere.
      if (auto alive = weak.lock()) answer(std::move(envelope));
    });
    bridge_->on_message(app, label, uri, text, std::move(r));
  }

  void window_added(std::string_view label) override { bridge_->events().add_window(label); }
  void window_removed(std::string_view label) override { bridge_->events().remove_window(label); }
  // A newly loaded page starts with an empty listener map and counts ids from 1 again, so
  // registrations of the page before it no longer fit.
  void page_committed(std::string_view label) override { bridge_->events().page_reset(label); }
  // Unlike emit_to, this calls the bridge directly instead of through post_, so it belongs on the
  // event-loop thread.
  void focus_changed(std::string_view label, bool focused) override { bridge_->emit(kFocusEvent, focused, label); }

 private:
  void deliver(const EventHub::Delivery& d) {
    if (run_script_) run_script_(d.label, deliver_script(d.event, d.payload));
  }

  Post post_;
  std::weak_ptr<AppHandle> app_;
  RunScript run_script_;
  // Declared last and so destroyed first, while the run_script_ its callback uses still exists.
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace

std::unique_ptr<PageEvents> make_page_events(PageEvents::Post post, std::weak_ptr<AppHandle> app,
                                             InvokeHandler handler, PageEvents::Authorize authorize,
                                             PageEvents::RunScript run_script) {
  return std::make_unique<BridgePageEvents>(std::move(post), std::move(app), std::move(handler),
                                            std::move(authorize), std::move(run_script));
}

}  // namespace quill
