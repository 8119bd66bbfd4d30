// Audio capture on Windows: WASAPI in shared mode with the device's mix
// format, event driven, on a capture thread of the stream; device changes
// through the Core Audio endpoint notifications.
#include "platform/audio_source.h"

#include "platform/windows/win.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wake_pipe.h"
#include "platform/windows/wave_format.h"
#include "platform/windows/wide.h"

namespace quill::platform {

namespace {

// At 48000 Hz this is room for 9600 frames, the slack the capture thread has when it falls behind.
constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms in 100 ns units
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
// PKEY_Device_FriendlyName.
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Owns one COM reference and releases it on destruction. It can be moved but not copied, and a
// move hands the reference over without AddRef, so the count stays balanced.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // Drops the old reference before lending the address. An API that fails without writing to it
  // therefore leaves a null pointer, not a stale one.
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The cast to unsigned keeps the bit pattern, so a code without a system text prints as eight hex
// digits.
std::string hr_text(std::string_view what, HRESULT hr) {
  return fmt::format("{}: {}", what, win::system_error_text(static_cast<uint32_t>(hr)));
}

// COM on the calling thread, multithreaded apartment; a thread that has
// another apartment already keeps it (the result is not needed).
void com_init() { (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

// Initializes COM on each call because the caller may be on a thread that has not used it yet.
Result<Com<IMMDeviceEnumerator>> enumerator() {
  com_init();
  Com<IMMDeviceEnumerator> e;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(e.out()));
  if (FAILED(hr)) return fail(hr_text("create the audio device enumerator", hr));
  return e;
}

// Copies the header into plain fields for input_config_of. The sub-format is read only if at least
// 22 extra bytes follow, the size the extensible form adds; with fewer, sub_standard stays false
// and input_config_of refuses the format.
win::WaveFormatFields fields_of(const WAVEFORMATEX* wf) {
  win::WaveFormatFields f;
  f.tag = wf->wFormatTag;
  f.channels = wf->nChannels;
  f.rate = wf->nSamplesPerSec;
  f.bits = wf->wBitsPerSample;
  f.extra_size = wf->cbSize;
  if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE && wf->cbSize >= 22) {
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wf);
    const GUID& g = ext->SubFormat;
    // {0000xxxx-0000-0010-8000-00aa00389b71}: a plain format tag.
    static const unsigned char kSuffix[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    // Data1 = 0x00000003 with the standard remainder gives sub_standard true and sub_tag 3, IEEE
    // float. Data1 = 0x00010003 has a non-zero upper half, so sub_standard is false and the tag
    // does not count.
    f.sub_standard = (g.Data1 >> 16) == 0 && g.Data2 == 0 && g.Data3 == 0x0010 && std::equal(kSuffix, kSuffix + 8, g.Data4);
    f.sub_tag = static_cast<uint16_t>(g.Data1 & 0xFFFF);
  }
  return f;
}

// Owns the block GetMixFormat allocates. CoTaskMemFree accepts null, so leaving early after a
// failed call needs no extra check.
class MixFormat {
 public:
  ~MixFormat() { CoTaskMemFree(p_); }
  WAVEFORMATEX** out() { return &p_; }
  WAVEFORMATEX* get() const { return p_; }

 private:
  WAVEFORMATEX* p_ = nullptr;
};

// A stream built by WasapiDevice with an initialized client; it takes over the ready event.
// start() launches the thread that reads packets and calls the callbacks, and the destructor is
// what ends it.
class WasapiStream final : public InputStream {
 public:
  WasapiStream(Com<IAudioClient> client, Com<IAudioCaptureClient> capture, HANDLE ready, uint16_t channels,
               DataCallback data, ErrorCallback error)
      : client_(std::move(client)), capture_(std::move(capture)), ready_(ready), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        channels_(channels), data_(std::move(data)), error_(std::move(error)) {}

  // The order matters: the thread must be gone before the interfaces it uses are released, and the
  // client must be stopped and released before the event it signals is closed.
  ~WasapiStream() override {
    if (stop_) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    if (started_) client_->Stop();
    capture_.reset();
    client_.reset();
    if (ready_) CloseHandle(ready_);
    if (stop_) CloseHandle(stop_);
    // The callbacks (and what they hold) go with the members, after the thread ended.
  }

  // A stream starts at most once.
  Status start() override {
    if (started_) return fail("the stream was started before");
    if (!stop_) return fail("create the stop event");
    HRESULT hr = client_->Start();
    if (FAILED(hr)) return fail(hr_text("IAudioClient::Start", hr));
    // Set before the thread is created, so that the destructor still stops the client if
    // std::thread throws.
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(fmt::format("start the capture thread: {}", e.what()));
    }
    return {};
  }

 private:
  void run() {
    com_init();
    HANDLE waits[2] = {stop_, ready_};
    for (;;) {
      // If both events are set, the lower index is reported, so stopping wins over more audio. A
      // timeout after 1000 ms is no error: it falls through to drain(), which finds nothing or
      // picks up what is waiting.
      DWORD r = WaitForMultipleObjects(2, waits, FALSE, 1000);
      if (r == WAIT_OBJECT_0) return;
      if (r == WAIT_FAILED) {
        report(fmt::format("wait for audio: {}", win::last_error_text()));
        return;
      }
      // A failed read ends the capture thread after a single report; there is no retry.
      if (HRESULT hr = drain(); FAILED(hr)) {
        report(hr_text("read captured audio", hr));
        return;
      }
    }
  }

  // Reads until no packet is left, because ready_ resets itself and one signal may stand for
  // several packets. Returns a success code once empty, or the first failure.
  HRESULT drain() {
    for (;;) {
      UINT32 packet = 0;
      HRESULT hr = capture_->GetNextPacketSize(&packet);
      if (FAILED(hr) || packet == 0) return hr;
      BYTE* bytes = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture_->GetBuffer(&bytes, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return hr;
      // Callbacks count samples, not frames: 480 stereo frames are 960 samples. The data is used
      // before ReleaseBuffer, after which the pointer is no longer valid, so a callback must copy
      // what it wants to keep.
      deliver(bytes, static_cast<size_t>(frames) * channels_, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
      hr = capture_->ReleaseBuffer(frames);
      if (FAILED(hr)) return hr;
    }
  }

  // The callback type held in data_ decides how the bytes are read. build_input_stream has already
  // checked that it matches the mix format.
  void deliver(const BYTE* bytes, size_t samples, bool silent) {
    if (auto* f = std::get_if<F32Callback>(&data_)) deliver_as<float>(*f, bytes, samples, silent);
    else if (auto* i = std::get_if<I16Callback>(&data_)) deliver_as<int16_t>(*i, bytes, samples, silent);
    else if (auto* u = std::get_if<U16Callback>(&data_)) deliver_as<uint16_t>(*u, bytes, samples, silent);
  }

  // A packet flagged silent has no meaningful bytes, so the callback gets generated silence of the
  // same length, which keeps its timing intact. For unsigned 16-bit samples that is 32768, the
  // middle of 0 to 65535.
  template <class Sample, class Cb>
  void deliver_as(Cb& cb, const BYTE* bytes, size_t samples, bool silent) {
    if (!cb) return;
    if (silent || !bytes) {
      // Silence is a value of its own for unsigned samples.
      std::vector<Sample> zeros(samples, std::is_same_v<Sample, uint16_t> ? Sample(32768) : Sample(0));
      cb(std::span<const Sample>(zeros));
      return;
    }
    cb(std::span<const Sample>(reinterpret_cast<const Sample*>(bytes), samples));
  }

  // Runs on the capture thread, so the error callback must not destroy the stream: the destructor
  // would join the thread from within itself.
  void report(const std::string& text) {
    if (error_) error_(text);
  }

  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> capture_;
  // Auto-reset and signalled by the audio client; owned here once the constructor has run.
  HANDLE ready_;
  // Manual-reset: once set by the destructor it stays set, so the thread sees it even if it was
  // busy in a callback.
  HANDLE stop_;
  uint16_t channels_;
  DataCallback data_;
  ErrorCallback error_;
  bool started_ = false;
  std::thread thread_;
};

// Wraps one endpoint. Each format query or stream build activates its own audio client, so they do
// not share client state.
class WasapiDevice final : public InputDevice {
 public:
  explicit WasapiDevice(Com<IMMDevice> dev) : dev_(std::move(dev)) {}

  // Gives nullopt if the property store cannot be opened or the value is not a non-null wide
  // string. The text is converted before PropVariantClear frees it.
  std::optional<std::string> name() override {
    com_init();
    Com<IPropertyStore> props;
    if (FAILED(dev_->OpenPropertyStore(STGM_READ, props.out()))) return std::nullopt;
    PROPVARIANT v;
    PropVariantInit(&v);
    std::optional<std::string> out;
    if (SUCCEEDED(props->GetValue(kFriendlyName, &v)) && v.vt == VT_LPWSTR && v.pwszVal) out = win::to_utf8(v.pwszVal);
    PropVariantClear(&v);
    return out;
  }

  Result<InputConfig> default_input_config() override {
    auto client = activate();
    if (!client) return fail(client.error());
    MixFormat mix;
    HRESULT hr = (*client)->GetMixFormat(mix.out());
    if (FAILED(hr)) return fail(hr_text("IAudioClient::GetMixFormat", hr));
    return win::input_config_of(fields_of(mix.get()));
  }

  // Fetches the mix format again, since it may have changed after default_input_config, and
  // refuses a configuration that differs from it in any field.
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback data,
                                                          ErrorCallback error) override {
    auto client = activate();
    if (!client) return fail(client.error());
    MixFormat mix;
    HRESULT hr = (*client)->GetMixFormat(mix.out());
    if (FAILED(hr)) return fail(hr_text("IAudioClient::GetMixFormat", hr));
    auto mine = win::input_config_of(fields_of(mix.get()));
    if (!mine) return fail(mine.error());
    // Shared mode captures in the mix format only.
    if (mine->sample_rate != config.sample_rate || mine->channels != config.channels || mine->format != config.format)
      return fail(fmt::format("the device captures {} Hz {} channels {}, not the asked {} Hz {} channels {}",
                              mine->sample_rate, mine->channels, sample_format_name(mine->format), config.sample_rate,
                              config.channels, sample_format_name(config.format)));
    // Guards the cast in deliver_as. A 24-bit mix format can equal the asked configuration and
    // still fail here, as no callback type accepts it.
    bool fits = (config.format == SampleFormat::F32 && std::holds_alternative<F32Callback>(data)) ||
                (config.format == SampleFormat::I16 && std::holds_alternative<I16Callback>(data)) ||
                (config.format == SampleFormat::U16 && std::holds_alternative<U16Callback>(data));
    if (!fits) return fail(fmt::format("no data callback for {} samples", sample_format_name(config.format)));
    hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
                               kBufferDuration, 0, mix.get(), nullptr);
    if (FAILED(hr)) return fail(hr_text("IAudioClient::Initialize", hr));
    // Auto-reset, so each wait in run() that this event ends also clears it.
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!ready) return fail(fmt::format("create the capture event: {}", win::last_error_text()));
    // Event-driven capture needs the handle after Initialize and before Start; start() relies on
    // this having been done.
    hr = (*client)->SetEventHandle(ready);
    Com<IAudioCaptureClient> capture;
    if (SUCCEEDED(hr))
      hr = (*client)->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.out()));
    // No stream exists yet to own the event, so it is closed here; after the construction below,
    // the stream's destructor does it.
    if (FAILED(hr)) {
      CloseHandle(ready);
      return fail(hr_text("set up the capture client", hr));
    }
    return std::unique_ptr<InputStream>(std::make_unique<WasapiStream>(std::move(*client), std::move(capture), ready,
                                                                       config.channels, std::move(data), std::move(error)));
  }

 private:
  // Returns a fresh client each time, because an IAudioClient can be initialized only once.
  Result<Com<IAudioClient>> activate() {
    com_init();
    Com<IAudioClient> c;
    HRESULT hr = dev_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(c.out()));
    if (FAILED(hr)) return fail(hr_text("activate the capture device", hr));
    return c;
  }

  Com<IMMDevice> dev_;
};

class WasapiHost final : public AudioHost {
 public:
  // Having no capture device is not an error: the result is then a success holding a null pointer,
  // which callers must check for.
  Result<std::unique_ptr<InputDevice>> default_input_device() override {
    auto e = enumerator();
    if (!e) return fail(e.error());
    Com<IMMDevice> dev;
    HRESULT hr = (*e)->GetDefaultAudioEndpoint(eCapture, eConsole, dev.out());
    if (hr == kNotFound) return std::unique_ptr<InputDevice>();
    if (FAILED(hr)) return fail(hr_text("the default capture device", hr));
    return std::unique_ptr<InputDevice>(std::make_unique<WasapiDevice>(std::move(dev)));
  }
};

// Receives the endpoint notifications on any thread and queues the ones
// that matter for the watching thread.
class NotificationClient final : public IMMNotificationClient {
 public:
  NotificationClient() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~NotificationClient() {
    if (wake_) CloseHandle(wake_);
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The count starts at 1 for the creator, so the object must live on the heap and be let go
  // through Release(), never by delete.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override {
    push(DeviceChange::SourceAddedOrRemoved);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override {
    push(DeviceChange::SourceAddedOrRemoved);
    return S_OK;
  }
  // Output devices and the communications role are ignored. One switch of the default may arrive
  // once per role and so queue two entries.
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow == eCapture && (role == eConsole || role == eMultimedia)) push(DeviceChange::DefaultSourceChanged);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  HANDLE wake() const { return wake_; }
  // Empties the queue in one step under the lock, so the caller handles the changes without
  // blocking the notification threads.
  std::deque<DeviceChange> take() {
    std::lock_guard lk(mu_);
    return std::exchange(queue_, {});
  }

 private:
  // Queues first and signals after, so a woken watcher finds the entry. Several pushes may merge
  // into one wake-up, which is enough because take() returns all of them.
  void push(DeviceChange c) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(c);
    }
    SetEvent(wake_);
  }

  std::atomic<ULONG> refs_{1};
  HANDLE wake_;
  std::mutex mu_;
  std::deque<DeviceChange> queue_;
};

}  // namespace

AudioHost& default_audio_host() {
  static WasapiHost host;
  return host;
}

// Blocks the calling thread until shutdown is signalled. on_ready and on_change both run on this
// thread, the changes in order of arrival.
Status watch_audio_devices(const WakeReceiver& shutdown, const std::function<void()>& on_ready,
                           const std::function<void(DeviceChange)>& on_change) {
  auto e = enumerator();
  if (!e) return fail(e.error());
  auto* client = new NotificationClient();
  if (!client->wake()) {
    client->Release();
    return fail(fmt::format("create the notification event: {}", win::last_error_text()));
  }
  HRESULT hr = (*e)->RegisterEndpointNotificationCallback(client);
  if (FAILED(hr)) {
    client->Release();
    return fail(hr_text("RegisterEndpointNotificationCallback", hr));
  }
  // Called only after registration succeeded, so changes from this point on are queued even before
  // the wait begins.
  if (on_ready) on_ready();
  // Sleeps until a notification or the shutdown signal.
  HANDLE waits[2] = {reinterpret_cast<HANDLE>(shutdown.native_handle()), client->wake()};
  for (;;) {
    // Shutdown has the lower index and wins when both are signalled; changes still queued are then
    // dropped.
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 + 1) break;  // shutdown (or a handle that cannot be waited on)
    for (DeviceChange c : client->take()) on_change(c);
  }
  (*e)->UnregisterEndpointNotificationCallback(client);
  // Gives up the creator's reference only after unregistering, so the object outlives its
  // registration.
  client->Release();
  return {};
}

}  // namespace quill::platform
