// The cloud recogniser: one secure WebSocket stream per utterance to the
// service's recognition proxy ("/api/asr/volcano?token=..."), carrying the
// init request and the audio as frames (asr/volcano_codec.h) and bringing back
// partial and final text.
//
// `feed` only converts and queues; compression and all network I/O happen in
// the stream task, which runs on the recogniser's own network thread. A
// stream nobody waits for any more (`finish` gave up on it, or a newer
// `begin` replaced it) has its connection closed within a bounded time, so
// a service that never answers holds no socket and no audio.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "asr/asr.h"

namespace quill {

// The cloud recogniser's log target, and the line a made client writes (the
// same where the client is a stand-in, so that start-up logs alike).
inline constexpr const char* kVolcanoLogTarget = "quill_talk::asr::volcano";
inline constexpr const char* kVolcanoReadyLine = "VolcanoAsr ready (proxy mode, no client-side keys)";

struct VolcanoTimings {
  // After the last frame (or an abandoned or failed stream): give the server
  // this long to send its last package, then close and keep the last text.
  std::chrono::milliseconds deadline{3000};
  // How long `finish` waits for the stream's result.
  std::chrono::milliseconds finish_timeout{5000};
  // Bound on the closing handshake after the deadline.
  std::chrono::milliseconds close_wait{1000};
  // Bound on sending one frame: a send still running after this long fails
  // and the connection is closed (a service that stops reading).
  std::chrono::milliseconds send_timeout{5000};
  // At most this much audio (bytes of PCM) waits in a stream's queue, unsent:
  // 10 minutes of 16 kHz 16-bit mono. Chunks fed beyond it are dropped.
  std::size_t max_unsent_audio = 10 * 60 * 16000 * 2;
};

// Where the stream connects: host and port of the service base address (port
// 443 when it names none), and the request target with the token
// percent-encoded. Fails on an address that is not https://host[:port][/path].
struct WsEndpoint {
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;  // host, with ":port" when the port is not 443
};
Result<WsEndpoint> volcano_endpoint(const std::string& base_url, const std::string& token);

// Shared by the streams of one recogniser: the latest non-empty text, and
// the number of the current stream (only that stream may write the text).
struct PartialText {
  std::mutex mu;
  std::string text;
  std::uint64_t stream = 0;
};

class VolcanoAsr : public Asr {
 public:
  explicit VolcanoAsr(std::shared_ptr<AuthClient> auth, VolcanoTimings timings = {});
  ~VolcanoAsr() override;

  std::string_view name() const override { return "volcano"; }
  Status begin() override;
  void feed(std::span<const float> samples) override;
  std::string partial() override;
  Task<Result<std::string>> finish(Runtime& runtime) override;

  // The session slot's lock as `finish` holds it while taking the session;
  // `begin` and `feed` never wait for it. Exposed to show those paths.
  std::optional<AsyncMutex::Guard> hold_session_slot();

 private:
  struct Session;
  struct Network;
  std::shared_ptr<AuthClient> auth_;
  VolcanoTimings timings_;
  std::shared_ptr<PartialText> partial_ = std::make_shared<PartialText>();
  AsyncCell<std::unique_ptr<Session>> slot_;
  std::unique_ptr<Network> net_;
};

}  // namespace quill
