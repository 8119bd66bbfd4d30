// A capture facility driven by the test: the test decides what the default
// device is and pushes sample blocks through the stream's data callback.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/audio_source.h"

namespace quill::test {

class FakeAudioHost : public platform::AudioHost {
 public:
  struct Device {
    std::optional<std::string> name = "Fake Mic";
    Result<platform::InputConfig> config = platform::InputConfig{48000, 2, platform::SampleFormat::F32};
    std::optional<Error> build_error;
    std::optional<Error> start_error;
  };

  // What default_input_device() answers: a device, none, or an error.
  std::optional<Device> device = Device{};
  std::optional<Error> host_error;

  class Stream : public platform::InputStream {
   public:
    Stream(FakeAudioHost* host, platform::DataCallback d, platform::ErrorCallback e, std::optional<Error> start_error)
        : host_(host), data_(std::move(d)), error_(std::move(e)), start_error_(std::move(start_error)) {}
    ~Stream() override {
      std::lock_guard lk(host_->mu_);
      if (host_->live_ == this) host_->live_ = nullptr;
      ++host_->released;
    }
    Status start() override {
      if (start_error_) return tl::unexpected(*start_error_);
      std::lock_guard lk(host_->mu_);
      host_->live_ = this;
      return {};
    }

   private:
    friend class FakeAudioHost;
    FakeAudioHost* host_;
    platform::DataCallback data_;
    platform::ErrorCallback error_;
    std::optional<Error> start_error_;
  };

  class FakeDevice : public platform::InputDevice {
   public:
    FakeDevice(FakeAudioHost* host, Device d) : host_(host), d_(std::move(d)) {}
    std::optional<std::string> name() override { return d_.name; }
    Result<platform::InputConfig> default_input_config() override { return d_.config; }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::InputConfig&,
                                                                      platform::DataCallback data,
                                                                      platform::ErrorCallback error) override {
      if (d_.build_error) return tl::unexpected(*d_.build_error);
      ++host_->built;
      return std::unique_ptr<platform::InputStream>(
          std::make_unique<Stream>(host_, std::move(data), std::move(error), d_.start_error));
    }

   private:
    FakeAudioHost* host_;
    Device d_;
  };

  Result<std::unique_ptr<platform::InputDevice>> default_input_device() override {
    ++asked;
    if (host_error) return tl::unexpected(*host_error);
    if (!device) return std::unique_ptr<platform::InputDevice>();
    return std::unique_ptr<platform::InputDevice>(std::make_unique<FakeDevice>(this, *device));
  }

  // Delivers one block to the running stream, as the capture thread would.
  // False when no stream is capturing.
  template <class T>
  bool deliver(std::span<const T> block) {
    std::lock_guard lk(mu_);
    if (!live_) return false;
    using Cb = std::function<void(std::span<const T>)>;
    auto* cb = std::get_if<Cb>(&live_->data_);
    if (!cb) return false;
    (*cb)(block);
    return true;
  }
  bool fail_stream(const std::string& text) {
    std::lock_guard lk(mu_);
    if (!live_) return false;
    live_->error_(text);
    return true;
  }
  bool capturing() {
    std::lock_guard lk(mu_);
    return live_ != nullptr;
  }

  std::atomic<int> asked{0};
  std::atomic<int> built{0};
  std::atomic<int> released{0};

 private:
  std::mutex mu_;
  Stream* live_ = nullptr;
};

}  // namespace quill::test
