// PulseAudio back end of the audio capture facility (also PipeWire's pulse
// server): the default source as the microphone, 32-bit float record streams
// whose read callback runs on the threaded main loop's thread, and the
// subscription that reports device changes.
#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_source.h"

namespace quill::platform {
namespace {

constexpr const char* kClientName = "quill-talk";
// About 20 ms per read callback: short enough that the last words before the
// release arrive promptly.
constexpr uint32_t kFragmentMs = 20;

// Reads the context's most recent error, so call it before another call on the same context can
// replace it.
std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// A threaded main loop with a connected context. Every call into the context
// happens with the loop locked.
class Connection {
 public:
  // Starts the loop thread and blocks until the context is ready. The context is set up before
  // that thread exists, so those calls need no lock; once the loop has started, the context is
  // used under Lock. On an early return the shared_ptr destroys the half-built object, whose
  // destructor copes with a missing loop, a missing context and a thread that never started.
  static Result<std::shared_ptr<Connection>> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail("create sound server main loop");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), kClientName);
    if (!c->ctx_) return fail("create sound server context");
    // Set before connecting, so that state changes are signalled from the start; without the
    // signal the wait below would sleep on.
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c->loop_);
    // NOAUTOSPAWN: with no server running the connection fails instead of starting one.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(Error(pa_error_text(c->ctx_)).context("connect to sound server"));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("start sound server main loop");
    c->started_ = true;
    // Declared after `c`, so a failed return releases the lock before the Connection and its loop
    // are destroyed.
    Lock lk(*c);
    for (;;) {
      auto st = pa_context_get_state(c->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return fail(Error(pa_error_text(c->ctx_)).context("connect to sound server"));
      // The wait gives up the lock while it sleeps, which lets the loop thread work, and takes it
      // back before returning. A wake-up does not say what happened, so the state is read again.
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  // The context goes first, then the loop it runs on. Clearing the state callback keeps the
  // disconnect from calling it. The lock has to be free again before the stop, which joins the
  // loop thread and would deadlock on a held lock. For the same reason the last reference must not
  // be dropped on the loop thread: it cannot join itself.
  ~Connection() {
    if (ctx_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  struct Lock {
    // Keeps the bare loop pointer, so the Connection has to outlive the Lock.
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Waits (loop locked) until the operation has finished.
  void wait(pa_operation* op) {
    // A null operation means the request was not issued: no callback will run, and the caller's
    // result keeps its initial values.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* ctx() { return ctx_; }

 private:
  Connection() = default;
  static void on_state(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  // True while the loop thread exists; the destructor locks and stops the loop only then.
  bool started_ = false;
};

// One record stream. build_input_stream constructs it and calls connect, which leaves it paused;
// start lets the data flow. The PulseAudio callbacks run on the loop thread with the loop locked,
// so they share state with connect and start without another mutex. The data and error callbacks
// must neither destroy the stream nor call start: both take the loop lock, which the loop thread
// itself may not do.
class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, F32Callback data, ErrorCallback error)
      : conn_(std::move(conn)), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseStream() override {
    // Null when connect did not get as far as creating a stream. The callbacks are cleared under
    // the lock before the disconnect, so it cannot call back into an object being destroyed.
    if (stream_) {
      Connection::Lock lk(*conn_);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    // Stops the loop thread (when this stream held the last reference), so
    // no callback can be running when the callbacks below are destroyed.
    conn_.reset();
  }

  // Returns once the server has accepted the stream. On failure stream_ is left for the destructor
  // to release, and since started_ is still false the failure is only returned, not also sent to
  // error_.
  Status connect(const std::string& source, const InputConfig& cfg) {
    Connection::Lock lk(*conn_);
    pa_sample_spec decl{PA_SAMPLE_FLOAT32NE, cfg.sample_rate, static_cast<uint8_t>(cfg.channels)};
    if (!pa_sample_spec_valid(&decl))
      return fail(fmt::format("invalid sample decl {} Hz {} channels", cfg.sample_rate, cfg.channels));
    stream_ = pa_stream_new(conn_->ctx(), "dictation", &decl, nullptr);
    if (!stream_) return fail(Error(pa_error_text(conn_->ctx())).context("create record stream"));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // server defaults ...
    // At 48000 Hz mono, 20 ms is 960 samples of 4 bytes, so fragsize becomes 3840. ADJUST_LATENCY
    // below asks the server to tune the source's own latency to it.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &decl));  // ... but short reads
    // DONT_MOVE: when the microphone goes away the stream fails instead of
    // being moved by the server, possibly onto the monitor of an output.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // START_CORKED holds the stream paused, so no audio is delivered between here and start.
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return fail(Error(pa_error_text(conn_->ctx())).context("connect record stream"));
    for (;;) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return fail(Error(pa_error_text(conn_->ctx())).context("connect record stream"));
      pa_threaded_mainloop_wait(conn_->loop());
    }
    return {};
  }

  // Uncorks the stream and waits for the server's answer. `done` lives in this stack frame, which
  // works because wait returns only when the operation is over and its callback can no longer run.
  Status start() override {
    Connection::Lock lk(*conn_);
    struct Done {
      Connection* conn;
      // Stays false when the operation is cancelled without its callback, as when the connection
      // drops in the meantime.
      bool ok = false;
    } done{conn_.get()};
    auto cb = [](pa_stream*, int success, void* p) {
      auto* d = static_cast<Done*>(p);
      d->ok = success != 0;
      pa_threaded_mainloop_signal(d->conn->loop(), 0);
    };
    pa_operation* op = pa_stream_cork(stream_, 0, cb, &done);
    if (!op) return fail(pa_error_text(conn_->ctx()));
    conn_->wait(op);
    if (!done.ok) return fail(pa_error_text(conn_->ctx()));
    started_ = true;
    return {};
  }

 private:
  // The signal comes first because connect sleeps until the state changes. Until start has
  // succeeded, a failure is left for connect or start to return; after that it goes to error_, and
  // clearing started_ keeps it from being reported here twice.
  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
    auto st = pa_stream_get_state(s);
    if (self->started_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->error_) {
      self->started_ = false;
      self->error_(st == PA_STREAM_FAILED ? pa_error_text(self->conn_->ctx()) : std::string("stream terminated"));
    }
  }

  static void on_read(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    // Several fragments may be queued at one callback, so the loop drains them. A fragment has to
    // be dropped after its peek, or the next peek would return the same one again.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        if (self->error_) self->error_(pa_error_text(self->conn_->ctx()));
        return;
      }
      // An empty buffer: there is no fragment, so pa_stream_drop must not be called.
      if (bytes == 0) break;
      if (data) {  // nullptr is a hole: nothing was recorded there
        // The buffer is reused, so its contents last only until the next fragment; 3840 bytes make
        // 960 floats.
        self->scratch_.resize(bytes / sizeof(float));
        std::memcpy(self->scratch_.data(), data, self->scratch_.size() * sizeof(float));
        self->data_(self->scratch_);
      }
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  F32Callback data_;
  ErrorCallback error_;
  std::vector<float> scratch_;
  bool started_ = false;
};

// A snapshot of the default source as PulseHost found it, not updated when the server's default
// changes. Streams built from it share its Connection, which therefore lives until the device and
// the last of its streams are gone.
class PulseDevice final : public InputDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, std::string source, std::string description, uint32_t rate,
              uint8_t channels)
      : conn_(std::move(conn)), source_(std::move(source)), description_(std::move(description)), rate_(rate),
        channels_(channels) {}

  std::optional<std::string> name() override {
    if (description_.empty()) return std::nullopt;
    return description_;
  }

  Result<InputConfig> default_input_config() override {
    if (rate_ == 0 || channels_ == 0) return fail("the source reports no sample format");
    // The server converts to 32-bit float for us, whatever the device uses.
    return InputConfig{rate_, channels_, SampleFormat::F32};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback data,
                                                          ErrorCallback error) override {
    // Null when the callback takes another sample type. Config and callback both have to be float,
    // since PulseStream delivers nothing else.
    auto* f32 = std::get_if<F32Callback>(&data);
    if (config.format != SampleFormat::F32 || !f32)
      return fail(fmt::format("sample format {} is not offered by the sound server", sample_format_name(config.format)));
    auto s = std::make_unique<PulseStream>(conn_, std::move(*f32), std::move(error));
    if (auto st = s->connect(source_, config); !st) return fail(std::move(st.error()));
    return std::unique_ptr<InputStream>(std::move(s));
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string source_;
  std::string description_;
  uint32_t rate_;
  uint8_t channels_;
};

class PulseHost final : public AudioHost {
 public:
  // Asks two questions in turn: the name of the default source, then the details of that source. A
  // null device inside a successful result stands for no usable microphone; an error comes only
  // from opening the connection. The device returned keeps the connection open, otherwise it
  // closes on return.
  Result<std::unique_ptr<InputDevice>> default_input_device() override {
    auto conn = Connection::open();
    if (!conn) return fail(std::move(conn.error()));
    auto& c = **conn;
    Connection::Lock lk(c);

    struct Query {
      Connection* conn;
      std::string default_source;
      bool found = false;
      bool monitor = false;
      std::string description;
      uint32_t rate = 0;
      uint8_t channels = 0;
    } q{&c};
    auto server_cb = [](pa_context*, const pa_server_info* i, void* p) {
      auto* q = static_cast<Query*>(p);
      // PulseAudio's info structs are valid only during the callback, so the strings are copied
      // into `q`.
      if (i && i->default_source_name) q->default_source = i->default_source_name;
      pa_threaded_mainloop_signal(q->conn->loop(), 0);
    };
    c.wait(pa_context_get_server_info(c.ctx(), server_cb, &q));
    if (q.default_source.empty()) return std::unique_ptr<InputDevice>();

    auto source_cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
      auto* q = static_cast<Query*>(p);
      // The callback runs for the matching source and once more, without data, to end the list. A
      // name that has vanished since the first question brings only the final call, so `found`
      // stays false.
      if (eol == 0 && i) {
        q->found = true;
        q->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
        q->description = i->description ? i->description : "";
        q->rate = i->sample_spec.rate;
        q->channels = i->sample_spec.channels;
      }
      pa_threaded_mainloop_signal(q->conn->loop(), 0);
    };
    c.wait(pa_context_get_source_info_by_name(c.ctx(), q.default_source.c_str(), source_cb, &q));
    // The monitor of an output is what the server falls back to when there
    // is no microphone: it is not one.
    if (!q.found || q.monitor) return std::unique_ptr<InputDevice>();
    return std::unique_ptr<InputDevice>(
        std::make_unique<PulseDevice>(*conn, q.default_source, q.description, q.rate, q.channels));
  }
};

// ---- device notifications ------------------------------------------------------

struct Watch {
  // A plain main loop, run by the thread that called watch_audio_devices. The callbacks below run
  // on that thread too, so nothing here is locked.
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  // Borrowed from the caller, who is blocked in watch_audio_devices for as long as they are used.
  const std::function<void()>* on_ready = nullptr;
  const std::function<void(DeviceChange)>* on_change = nullptr;
  std::string default_source;
  // Turns true with the first server info answer, not with the subscription itself. It decides
  // between on_ready and on_change, and how a failed connection is worded.
  bool subscribed = false;
  std::optional<Error> error;

  void stop_with(Error e) {
    // The first error wins, so a follow-on failure cannot hide the cause.
    if (!error) error = std::move(e);
    pa_mainloop_quit(loop, 1);
  }
};

// Serves the first query and the later checks alike. The first answer records the default source
// and reports ready; later ones report only a different name. After "mic_a", a server change that
// still answers "mic_a" is silent, while "mic_b" calls on_change. Having no default counts as the
// empty name, so gaining or losing one is a change as well.
void on_server_info(pa_context*, const pa_server_info* i, void* p) {
  auto* w = static_cast<Watch*>(p);
  std::string now = i && i->default_source_name ? i->default_source_name : "";
  const bool first = !w->subscribed;
  const bool changed = now != w->default_source;
  w->default_source = std::move(now);
  if (first) {
    w->subscribed = true;
    (*w->on_ready)();
  } else if (changed) {
    (*w->on_change)(DeviceChange::DefaultSourceChanged);
  }
}

void on_subscription(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* p) {
  auto* w = static_cast<Watch*>(p);
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    // A source's own changes (volume, a stream starting) do not matter.
    if (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE)
      (*w->on_change)(DeviceChange::SourceAddedOrRemoved);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE) {
    // The server changed: find out whether the default source is another one.
    if (auto* op = pa_context_get_server_info(c, on_server_info, w)) pa_operation_unref(op);
  }
}

// The default source is asked for only once the subscription holds, so a change between the two
// still raises an event and a new check.
void on_subscribed(pa_context* c, int success, void* p) {
  auto* w = static_cast<Watch*>(p);
  if (!success) {
    w->stop_with(Error(pa_error_text(c)).context("subscribe to sound server events"));
    return;
  }
  // Learn the current default source; on_ready follows with the answer.
  if (auto* op = pa_context_get_server_info(c, on_server_info, w))
    pa_operation_unref(op);
  else
    w->stop_with(Error(pa_error_text(c)).context("read sound server info"));
}

// Drives the watch: a ready context leads to the subscription, then on_subscribed, then the first
// on_server_info and with it on_ready. Failures go through stop_with, which ends the loop. The
// states passed through while connecting need no action.
void on_watch_state(pa_context* c, void* p) {
  auto* w = static_cast<Watch*>(p);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      pa_context_set_subscribe_callback(c, on_subscription, w);
      auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
      if (auto* op = pa_context_subscribe(c, mask, on_subscribed, w))
        pa_operation_unref(op);
      else
        w->stop_with(Error(pa_error_text(c)).context("subscribe to sound server events"));
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      w->stop_with(Error(pa_error_text(c)).context(w->subscribed ? "connection to sound server lost"
                                                                 : "connect to sound server"));
      break;
    default: break;
  }
}

// Quits with `error` still empty, which watch_audio_devices returns as success.
void on_shutdown(pa_mainloop_api* api, pa_io_event*, int, pa_io_event_flags_t, void*) { api->quit(api, 0); }

}  // namespace

AudioHost& default_audio_host() {
  static PulseHost host;
  return host;
}

// Blocks the calling thread until the shutdown signal arrives or the connection fails. It does not
// reconnect: after a lost connection the caller gets the error and has to call again to go on
// watching.
Status watch_audio_devices(const WakeReceiver& shutdown_signal, const std::function<void()>& on_ready,
                           const std::function<void(DeviceChange)>& on_change) {
  Watch w;
  w.on_ready = &on_ready;
  w.on_change = &on_change;
  w.loop = pa_mainloop_new();
  if (!w.loop) return fail("create sound server main loop");
  pa_mainloop_api* api = pa_mainloop_get_api(w.loop);
  // Registered before connecting, so a shutdown also ends a connection attempt that is still
  // waiting.
  pa_io_event* shutdown = api->io_new(
      api, static_cast<int>(shutdown_signal.native_handle()), static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR),
      on_shutdown, nullptr);
  w.ctx = pa_context_new(api, kClientName);
  Status result;
  if (!w.ctx) {
    result = fail("create sound server context");
  } else {
    pa_context_set_state_callback(w.ctx, on_watch_state, &w);
    if (pa_context_connect(w.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      result = fail(Error(pa_error_text(w.ctx)).context("connect to sound server"));
    } else {
      int ret = 0;
      pa_mainloop_run(w.loop, &ret);
      if (w.error) result = fail(std::move(*w.error));
    }
    // Cleared first because the disconnect moves the context to the terminated state, and
    // on_watch_state would then record an error for a watch that is already over.
    pa_context_set_state_callback(w.ctx, nullptr, nullptr);
    pa_context_set_subscribe_callback(w.ctx, nullptr, nullptr);
    pa_context_disconnect(w.ctx);
    pa_context_unref(w.ctx);
  }
  // The event and the context both belong to the loop, so they are released before it.
  if (shutdown) api->io_free(shutdown);
  pa_mainloop_free(w.loop);
  return result;
}

}  // namespace quill::platform
