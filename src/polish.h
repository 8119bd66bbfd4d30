// Polishing: one chat-completion request to the service turns the raw
// transcript into the text that is typed, guided by the built-in, global and
// user terms and by the recogniser's typical misrecognitions.
// Log target: quill_talk::polish.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"
#include "runtime.h"
#include "terms.h"

namespace quill {

class AuthClient;
struct AppState;

// What a polisher works with besides its model name.
struct PolishDeps {
  // The shared records whose AUTH_CLIENT (looked up at each polish) and term
  // sets it uses unless `auth` / `terms` say otherwise; nothing: a fresh
  // AppState of its own (no account client, no term file).
  std::shared_ptr<AppState> state;
  // The account client it takes the session and the service address from.
  std::function<std::shared_ptr<AuthClient>()> auth;
  // The term sets.
  TermState* terms = nullptr;
  // 5 s per request, idle connections kept 60 s.
  HttpClientOptions http = HttpClientOptions::polisher();
};

class Polisher {
 public:
  // Fails with "init polisher" when its HTTP client cannot be built.
  static Result<std::shared_ptr<Polisher>> build(std::string model, PolishDeps deps = {});
  const std::string& model() const { return model_; }
  HttpClient& http() const { return *http_; }
  TermState& terms() const { return *terms_; }
  std::shared_ptr<AuthClient> auth() const;

 private:
  Polisher(std::string model, std::shared_ptr<HttpClient> http, PolishDeps deps);
  std::string model_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<AppState> state_;  // keeps the records `auth_` and `terms_` use alive
  std::function<std::shared_ptr<AuthClient>()> auth_;
  TermState* terms_;
};

// The built-in term list, in prompt order.
extern const std::array<std::string_view, 25> TERMS;
// Fixed texts of the request: the built-in misrecognition lines per
// recogniser, the system prompt and the one example exchange.
extern const std::string_view SHERPA_HINTS;
extern const std::string_view VOLCANO_HINTS;
extern const std::string_view POLISH_SYSTEM_PROMPT;
extern const std::string_view FEW_SHOT_RAW;
extern const std::string_view FEW_SHOT_POLISHED;

// The text with A-Z lowered to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// Equal when only the letters A-Z / a-z differ in case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The prompt's term list: TERMS, then the global and the user terms that are
// not yet listed (ignoring ASCII case), joined by "、".
Result<std::string> polish_term_list(TermState& terms);
// The misrecognition table for the recogniser `engine`: its built-in lines,
// the global hints not overridden by a user hint, then the user's hints.
Result<std::string> polish_hint_text(TermState& terms, std::string_view engine);
// The last user message of the request.
std::string polish_user_message(std::string_view terms, std::string_view hints, std::string_view engine,
                                std::string_view raw);
// The whole request body (compact JSON, members in order).
std::string polish_request_body(std::string_view model, std::string_view user_message);

// The body of the polish request for `raw` (untrimmed) from the recogniser
// `engine`, with the term sets as they are now.
Result<std::string> build_polish_request(TermState& terms, std::string_view model, std::string_view raw,
                                         std::string_view engine);

// A 32-bit float as JSON: the shortest decimal that reads back to it, with a
// decimal point (0 is "0.0"); null when not finite.
std::string json_f32(float v);

// The polished text from a successful reply body: the first choice's
// content, trimmed. Errors: "dashscope decode" (with the reader's error
// below it), "dashscope empty choices", "dashscope empty content".
Result<std::string> polished_text_from_reply(std::string_view body);

}  // namespace quill

namespace quill {
// The session token of `client`'s signed-in user; none without a client or
// a session.
Task<std::optional<std::string>> session_token_of(std::shared_ptr<AuthClient> client);

// The session token of the signed-in user, or none when `state`'s
// AUTH_CLIENT is unset or nobody is signed in.
Task<std::optional<std::string>> polish_session_token(const AppState& state);

// Polishes the raw transcript of one dictation for the recogniser `engine`
// ("sherpa" or "volcano"). Needs a signed-in session; the caller falls back
// to the raw text on any error. Errors: the name of a poisoned term set,
// "polish: 未登录或 auth client 未注册" (nothing sent), "polish proxy post"
// (no reply, with the client's error below it), "dashscope http {status}
// body={body}", and those of `polished_text_from_reply`.
Task<Result<std::string>> polish_text(Polisher& polisher, std::string raw, std::string engine);
}  // namespace quill
