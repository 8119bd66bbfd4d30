/*
 * Turns a raw transcript into polished text with one chat request. The term sets supply a term
 * list and a hint table, which go with the transcript into the last user message, behind a fixed
 * system prompt and one example exchange. The request body is complete before the session is asked
 * for, so an error in the term sets ends the work before anything is sent. The reply's first
 * choice, trimmed, is the result, and each failing step returns an error of its own.
 */
#include "polish.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "app_state.h"
#include "auth.h"
#include "json_read.h"
#include "service_endpoints.h"
#include "unicode.h"

namespace quill {

// The size is fixed here and in the header: an extra entry does not compile, but a missing one
// would leave an empty term at the end of the list.
const std::array<std::string_view, 25> TERMS = {
    "Brelin", "BrelinVoice", "MIVO-Vizuz", "mivo",     "MIVO",     "Tauri",  "sherpa",  "sherpa-onnx", "qwen",
    "DashScope", "Gemini",   "Anthropic",  "OpenRouter", "GeWe",   "paraformer", "Claude", "Sonnet", "Opus",
    "Haiku",  "DeepSeek",    "nginx",      "systemd",  "Bitable",  "Rust",   "Tailwind"};

// The rules refer to the term table and the misrecognition table by the headings that
// polish_user_message writes, so the wording of both must change together.
const std::string_view POLISH_SYSTEM_PROMPT =
    R"(你是中英混排语音输入法的实时 polish 助手，输入是流式 ASR 的转录结果，英文术语和数字易出错。
你的工作：基于上下文把 raw 文本修正成用户实际想说的句子。

修正规则：
1. 拆字母还原："p t t" → "PTT"，"a s r" → "ASR"，"o auth" → "OAuth"
2. 英文音译/误识还原：参考用户术语表（见下）+ 当前管线常见误识映射
3. 口语标点还原（关键）：在英文名/文件名/URL/版本号上下文中，把口语化的标点词还原成符号：
- "dot/点" → "."（如 "debug 的 dot log" → "debug.log"，"v 一点二点三" → "v1.2.3"）
- "dash/杠/横杠" → "-"（如 "quill dash talk" → "quill-talk"，"qwen dash flash" → "qwen-flash"）
- "slash/斜杠" → "/"（如 "api slash v1" → "api/v1"）
- "underscore/下划线" → "_"
- "colon/冒号" → ":"，"at" → "@"
4. 同音字误：根据上下文判断，如"处罚"在技术语境 → "触发"，"语言输入法" → "语音输入法"
5. 重复词去重："四四路" → "四路"，"方方案" → "方案"
6. 删除口水词：嗯/啊/呃/那个/这个（仅作填充时）
7. 添加合理标点：逗号/句号/问号，不加书名号引号
8. 英文首字母大写：独立英文单词一律首字母大写（中英混排视觉统一）
- "react" → "React"，"webview" → "Webview"，"build" → "Build"，"polish" → "Polish"
- 已全大写的缩写保持全大写：PTT / ASR / API / OAuth / HTTPS
- 已正确驼峰/混合大小写的保留：WebSocket / iPhone / GitHub
- 句中也一样大写，不只是句首
9. 严格保留原意，绝不改写或增加用户没说的内容

⚠️ 保守原则（最重要，违反必错）：
- 仅对 TERMS 列表 + 当前管线 HINTS 中明确列出的词做术语/大小写修正
- 列表外的英文专名/产品名/技术词（如 "Even Realities"、"WebSocket"、"Cloudflare"）一律保留 raw 原文，包括：
- 不合并空格分开的词（"even realities" 保持两个词，不要合成 "EvenRealities"）
- 不拆分连写的词（"webSocket" 保持一个词，不要拆成 "web Socket"）
- 不自作主张调大小写（"web socket" 保持小写，除非是 TERMS 里的）
- 不加/减连字符（除非 HINTS 明确说要）
- 听不清/拿不准的整段（如带数字+中英混的怪词），保持 raw 原文，不要瞎猜
- 少改总好过改错。改对一处不算功劳，改错一处用户立刻发现

输出格式：
- 只输出修正后的文字，无任何解释、引号、前缀
- 不要 markdown，不要列表，不要"修正后："之类标签
- 输出长度 ≤ 输入长度 × 1.2)";

// Starts with the same label that precedes the transcript in polish_user_message, so the example
// has the form of the real input.
const std::string_view FEW_SHOT_RAW =
    R"(原文：哎你说的对目标是从零做一个极简中英混排语言输入法 rust 加呃 p t t 处罚 germany 云端 a s r 当前在出 poc c 方方已经确定支持四四路模型的对比了)";

const std::string_view FEW_SHOT_POLISHED =
    R"(你说的对，目标是从零做一个极简中英混排语音输入法，Rust 加 PTT，触发 Gemini 云端 ASR，当前在出 PoC 方案，已经确定支持四路模型的对比了。)";

const std::string_view SHERPA_HINTS =
    R"(Tauri（常被识别为 "陶瑞/塔瑞/Tao 瑞"）
qwen（常被识别为 "全/全文/奎恩"，如 "全 flash" → "qwen-flash"）
Claude（常被识别为 "cloud/克劳德"，注意区别于 "云/cloud" 真词义）
Anthropic（常被识别为 "安索罗皮克/anso 罗皮克"）
Sherpa-onnx（常被识别为 "夏帕/sherp 偶尼克斯"）
DashScope（常被识别为 "dash 科普/达世"）)";

const std::string_view VOLCANO_HINTS =
    R"(文件名/URL 标点："." 常被识别为 "dot/点 / 的"（debug.log → debug 的 dot log），必须还原回 "."
component（常被识别为 "Pennet/Pennett/盆奈特"，音近的英文短词都要警觉）
quill-talk / qwen-flash 等连字符术语（常被拆成 "quill talk" 两词，必须保留 "-"）
qwen 2 / qwen2.5（数字常被识别为汉字 "二吧/二点五"，或拼音连写）
PTT/ASR/API 等全大写缩写（识别为小写或拆字母时，按术语表大写还原）)";

namespace {

// The note, when there is one, follows in full-width brackets. Quotes inside the fields stay as
// they are here; the JSON dump of the messages escapes them later.
std::string hint_line(const UserHint& h) {
  if (h.note.empty()) return fmt::format("\"{}\" → \"{}\"", h.raw, h.correct);
  return fmt::format("\"{}\" → \"{}\"（{}）", h.raw, h.correct, h.note);
}

// Line breaks go only between hints, so the text ends without one and the next heading brings its
// own.
void append_lines(std::string& out, const std::vector<const UserHint*>& hints) {
  for (size_t i = 0; i < hints.size(); ++i) {
    if (i) out += '\n';
    out += hint_line(*hints[i]);
  }
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte UTF-8 characters are all above 0x7F and never match A-Z, so Chinese text
  // passes through unchanged, whatever the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

Result<std::string> polish_term_list(TermState& terms) {
  std::vector<std::string> list(TERMS.begin(), TERMS.end());
  // Two terms are equal ignoring ASCII case exactly when their ASCII-lowered forms are equal.
  std::unordered_set<std::string> seen;
  // Only fills the set of known keys. The list already holds every built-in term, so "mivo" and
  // "MIVO" both stay although they share one key.
  for (auto t : TERMS) seen.insert(ascii_lower(t));
  auto merged = read_term_sets(terms, [&](const UserTermsFile& user, const UserTermsFile& global) {
    // Global terms come first, so their spelling wins: with a global "Foo" and a user "foo" only
    // "Foo" is listed. The insert succeeds once per key, which also drops repeats within one
    // source.
    for (const auto* source : {&global.terms, &user.terms})
      for (const auto& t : *source)
        if (seen.insert(ascii_lower(t)).second) list.push_back(t);
    return true;
  });
  if (!merged) return fail(merged.error());
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += "、";
    out += list[i];
  }
  return out;
}

Result<std::string> polish_hint_text(TermState& terms, std::string_view engine) {
  // Every engine name other than "volcano", the empty one included, gets the sherpa lines.
  std::string out(engine == "volcano" ? VOLCANO_HINTS : SHERPA_HINTS);
  auto built = read_term_sets(terms, [&](const UserTermsFile& user, const UserTermsFile& global) {
    // Holds pointers into the global set, so the lines are written out before the callback
    // returns.
    std::vector<const UserHint*> shared;
    for (const auto& g : global.hints) {
      // Overriding compares the raw text byte for byte, unlike the term list: a user hint for
      // "foo" leaves a global hint for "Foo" in place.
      bool overridden = false;
      for (const auto& u : user.hints)
        if (u.raw == g.raw) {
          overridden = true;
          break;
        }
      if (!overridden) shared.push_back(&g);
    }
    // The heading appears only when a hint follows it; if the user overrides every global hint,
    // the section is left out.
    if (!shared.empty()) {
      out += "\n--- 全局公共映射（admin 维护，所有用户共享）---\n";
      append_lines(out, shared);
    }
    if (!user.hints.empty()) {
      std::vector<const UserHint*> own;
      for (const auto& u : user.hints) own.push_back(&u);
      out += "\n--- 用户个性化映射（AI 分析自动学习）---\n";
      append_lines(out, own);
    }
    return true;
  });
  if (!built) return fail(built.error());
  return out;
}

std::string polish_user_message(std::string_view terms, std::string_view hints, std::string_view engine,
                                std::string_view raw) {
  // The placeholders take the engine before the hints, unlike the parameter order. All four are
  // string views, so a swap would compile unnoticed.
  return fmt::format("用户术语表（出现以下音译时优先还原）：{}\n\n当前管线 ({}) 常见误识映射：\n{}\n\n原文：{}", terms,
                     engine, hints, raw);
}

std::string json_f32(float v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  // 0.0f formats as "0" and becomes "0.0"; "0.7" and "1e+20" already read as floating-point
  // numbers and stay.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string polish_request_body(std::string_view model, std::string_view user_message) {
  using nlohmann::ordered_json;
  auto msg = [](const char* role, std::string_view content) {
    return ordered_json{{"role", role}, {"content", content}};
  };
  // The example stands as a finished user and assistant turn, so the real message comes last and
  // is the one to be answered.
  ordered_json messages = ordered_json::array({msg("system", POLISH_SYSTEM_PROMPT), msg("user", FEW_SHOT_RAW),
                                               msg("assistant", FEW_SHOT_POLISHED), msg("user", user_message)});
  // Without the replace handler, dump throws on bytes that are not valid UTF-8; with it they
  // become U+FFFD. The -1 selects output without line breaks.
  auto dump = [](const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); };
  // Doubled braces are literal ones in the format string. The object is assembled by hand so that
  // the temperature keeps the text json_f32 gives it, "0.0".
  return fmt::format(R"({{"model":{},"messages":{},"temperature":{},"stream":false}})", dump(ordered_json(model)),
                     dump(messages), json_f32(0.0f));
}

Result<std::string> build_polish_request(TermState& terms, std::string_view model, std::string_view raw,
                                         std::string_view engine) {
  auto list = polish_term_list(terms);
  if (!list) return fail(list.error());
  auto hints = polish_hint_text(terms, engine);
  if (!hints) return fail(hints.error());
  return polish_request_body(model, polish_user_message(*list, *hints, engine, raw));
}

Result<std::string> polished_text_from_reply(std::string_view body) {
  static constexpr ChatReplyNames kNames{.body = "reply",
                                         .repeated_keys = true,
                                         .reply = "struct ChatResponse",
                                         .message = "struct ResponseMessage",
                                         .content = {}};
  auto content = first_chat_content(body, kNames);
  if (!content) return fail(std::move(content.error()).context("dashscope decode"));
  if (!*content) return fail("dashscope empty choices");
  auto trimmed = unicode::trim_white_space(**content);
  // Blank content is an error rather than an empty result, so a caller that falls back on errors
  // keeps the raw text.
  if (trimmed.empty()) return fail("dashscope empty content");
  return std::string(trimmed);
}

Polisher::Polisher(std::string model, std::shared_ptr<HttpClient> http, PolishDeps deps)
    : model_(std::move(model)),
      http_(std::move(http)),
      state_(std::move(deps.state)),
      auth_(std::move(deps.auth)),
      terms_(deps.terms) {
  // A fresh AppState is made only when something has to come from it. With both auth and terms
  // given, state_ may stay null, and the two lines below do not touch it.
  if (!state_ && (!auth_ || !terms_)) state_ = std::make_shared<AppState>();
  // Looks the client up at each call, so a client set in the state later is picked up.
  if (!auth_) auth_ = [state = state_] { return state->auth_client(); };
  if (!terms_) terms_ = &state_->terms;
}

Result<std::shared_ptr<Polisher>> Polisher::build(std::string model, PolishDeps deps) {
  auto http = HttpClient::build(deps.http);
  if (!http) return fail(std::move(http.error()).context("build polisher HTTP client").context("init polisher"));
  // The constructor is private, which make_shared could not call.
  return std::shared_ptr<Polisher>(new Polisher(std::move(model), *http, std::move(deps)));
}

std::shared_ptr<AuthClient> Polisher::auth() const { return auth_(); }

// The client is taken by value, so the coroutine keeps it alive while it is suspended.
Task<std::optional<std::string>> session_token_of(std::shared_ptr<AuthClient> client) {
  if (!client) co_return std::nullopt;
  auto asking = client->current_session();
  auto session = co_await std::move(asking);
  if (!session) co_return std::nullopt;
  co_return session->session_token;
}

Task<std::optional<std::string>> polish_session_token(const AppState& state) {
  // Awaited by name: g++ 12 may destroy temporaries of a co_await expression twice.
  auto asking = session_token_of(state.auth_client());
  co_return co_await std::move(asking);
}

Task<Result<std::string>> polish_text(Polisher& polisher, std::string raw, std::string engine) {
  // raw and engine live in the coroutine, but the polisher is a reference and must outlive the
  // task.
  auto body = build_polish_request(polisher.terms(), polisher.model(), raw, engine);
  if (!body) co_return fail(body.error());
  // Fetched once, so the token and the base address below come from the same client even if the
  // state's client changes during the wait. A token exists only when this pointer is not null.
  auto auth = polisher.auth();
  auto asking = session_token_of(auth);
  auto token = co_await std::move(asking);
  if (!token) co_return fail("polish: 未登录或 auth client 未注册");
  auto req = service_request(auth->base_url(), Endpoint::Polish, *token);
  req.json(std::move(*body));
  auto sending = polisher.http().send(std::move(req));
  auto res = co_await std::move(sending);
  if (!res) co_return fail(std::move(res.error().error).context("polish proxy post"));
  // A reply with an error status is reported as such and never reaches the decoder.
  if (!res->success())
    co_return fail(rejected_reply_text("dashscope", *res));
  co_return polished_text_from_reply(res->body);
}

}  // namespace quill
