/*
 * Carries traffic between the pages and the program through one Bridge. Outgoing events move to
 * the event-loop thread, enter the bridge there, and come back through deliver() as scripts to run
 * in a window. Page messages enter the bridge with a reply object that carries the answer back.
 * The shell is held only weakly, and locked for the time a call needs it.
 */
#include "platform/linux/gtk_event_delivery.h"

#include "page_api.h"

namespace quill {

GtkEventDelivery::GtkEventDelivery(const GtkMainThread& loop, std::weak_ptr<AppHandle> app, InvokeHandler handler,
                                   Bridge::Authorize authorize, RunScript run_script)
    : loop_(loop), app_(std::move(app)), run_script_(std::move(run_script)) {
  // The bridge's token is drawn once here and goes into each page script. Capturing `this` works
  // because this object owns the bridge.
  bridge_ = std::make_unique<Bridge>(std::move(handler), std::move(authorize), random_token(),
                                     [this](const EventHub::Delivery& d) { deliver(d); });
}

std::string GtkEventDelivery::page_script(std::string_view label) const {
  return page_api_script(label, bridge_->token());
}

void GtkEventDelivery::emit(std::string_view event, const nlohmann::json& payload) {
  // The queued call keeps the shell, and so this unit, alive.
  loop_.post([this, app = app_.lock(), e = std::string(event), payload] { bridge_->emit(e, payload); });
}

void GtkEventDelivery::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  // The views are copied into strings because the queued call may run after the caller's buffers
  // are gone.
  loop_.post([this, app = app_.lock(), l = std::string(label), e = std::string(event), payload] {
    bridge_->emit(e, payload, l);
  });
}

void GtkEventDelivery::deliver(const EventHub::Delivery& d) {
  if (run_script_) run_script_(d.label, deliver_script(d.event, d.payload));
}

void GtkEventDelivery::on_page_message(std::string_view label, std::string_view uri, std::string_view text,
                                       std::function<void(std::string)> answer) {
  // Holds the shell for the length of the call; once it is gone, the message is dropped
  // unanswered.
  auto app = app_.lock();
  if (!app) return;
  // The answer is dropped with the shell.
  auto r = std::make_shared<Reply>([weak = app_, answer = std::move(answer)](std::string envelope) {
    if (auto alive = weak.lock()) answer(std::move(envelope));
  });
  bridge_->on_message(app, label, uri, text, std::move(r));
}

void GtkEventDelivery::window_added(std::string_view label) { bridge_->events().add_window(label); }
void GtkEventDelivery::window_removed(std::string_view label) { bridge_->events().remove_window(label); }
void GtkEventDelivery::page_committed(std::string_view label) { bridge_->events().page_reset(label); }
// Focus travels as an ordinary event with a bool payload, addressed to this window's label.
void GtkEventDelivery::focus_changed(std::string_view label, bool focused) {
  bridge_->emit(kFocusEvent, focused, label);
}

}  // namespace quill
