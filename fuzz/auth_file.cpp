// auth.json: any bytes are "no session" or a session whose four texts are
// exactly the file's.
#include <nlohmann/json.hpp>

#include "auth.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = quill::fuzz::as_text(data, size);
  auto s = quill::parse_session(text);
  if (!s) return 0;
  auto j = nlohmann::json::parse(text);
  QUILL_FUZZ_CHECK(j.at("session_token").get<std::string>() == s->session_token);
  QUILL_FUZZ_CHECK(j.at("openid").get<std::string>() == s->openid);
  QUILL_FUZZ_CHECK(j.at("nickname").get<std::string>() == s->nickname);
  QUILL_FUZZ_CHECK(j.at("avatar").get<std::string>() == s->avatar);
  return 0;
}
