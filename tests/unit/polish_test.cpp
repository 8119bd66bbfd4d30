/*
 * Checks both ends of a chat model call that tidies dictated text: the request built from the
 * stored terms and hints, and the text taken from the reply. A TermState filled in memory feeds
 * polish_term_list and polish_hint_text; polish_user_message joins their results with the raw
 * text, and polish_request_body wraps that in JSON. Expected requests are compared byte for byte,
 * so a change in wording, separators or key order shows up here. Reading the state can fail, and
 * so can decoding a reply; the tests pin the error texts as well.
 */
#include "polish.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quill {
namespace {

std::unique_ptr<TermState> fixed_terms(UserTermsFile user, UserTermsFile global) {
  // The path callback returns nothing, so the state has no file location and its contents are
  // those passed in here.
  auto state = std::make_unique<TermState>([] { return std::optional<std::filesystem::path>(); });
  state->user().replace(std::move(user));
  state->global().replace(std::move(global));
  return state;
}

// JSON string escapes for the texts these tests use.
std::string json_text(std::string_view s) {
  // Only quote, backslash, newline and tab are escaped. Another control character would pass
  // through raw and make the expected JSON invalid; UTF-8 bytes stay as they are.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out + "\"";
}

// A separate copy of the built-in list, in order, which starts each expected term list. It holds
// both mivo and MIVO, so the built-in entries are not merged with each other by case.
const char* kBuiltInTerms =
    "Brelin、BrelinVoice、MIVO-Vizuz、mivo、MIVO、Tauri、sherpa、sherpa-onnx、qwen、DashScope、Gemini、Anthropic、"
    "OpenRouter、GeWe、paraformer、Claude、Sonnet、Opus、Haiku、DeepSeek、nginx、systemd、Bitable、Rust、Tailwind";

TEST(PolishRequest, BodyForGlobalAndUserTermsAndHints) {
  auto state = fixed_terms(
      {{"cloudflare", "Vizuz", "KUBERNETES", "RUST", "Vizuz"}, {{"陶瑞", "Tauri", "用户"}, {"p t t", "PTT", ""}}, {}},
      {{"Kubernetes", "deepseek", "Cloudflare"}, {{"陶瑞", "Tauri", ""}, {"k8s", "Kubernetes", "缩写"}}, {}});
  auto terms = polish_term_list(*state);
  ASSERT_TRUE(terms);
  // Global terms come before the user's, and the first spelling wins. deepseek is already built
  // in, so Kubernetes and Cloudflare are added; of the user's five only Vizuz is new, and only
  // once.
  EXPECT_EQ(*terms, std::string(kBuiltInTerms) + "、Kubernetes、Cloudflare、Vizuz");
  auto hints = polish_hint_text(*state, "sherpa");
  ASSERT_TRUE(hints);
  // The user's hint for 陶瑞 replaces the global one, which leaves k8s alone in the global section.
  // A note appears in brackets only when it is not empty.
  std::string want_hints = std::string(SHERPA_HINTS) +
                           "\n--- 全局公共映射（admin 维护，所有用户共享）---\n"
                           "\"k8s\" → \"Kubernetes\"（缩写）"
                           "\n--- 用户个性化映射（AI 分析自动学习）---\n"
                           "\"陶瑞\" → \"Tauri\"（用户）\n"
                           "\"p t t\" → \"PTT\"";
  EXPECT_EQ(*hints, want_hints);
  // The outer spaces, quotes and tab must reach the message unchanged; escaping belongs to the
  // request body.
  std::string raw = " 他说 \"hi\"\tok ";
  auto message = polish_user_message(*terms, *hints, "sherpa", raw);
  std::string want_message = "用户术语表（出现以下音译时优先还原）：" + *terms + "\n\n当前管线 (sherpa) 常见误识映射：\n" +
                             want_hints + "\n\n原文： 他说 \"hi\"\tok ";
  EXPECT_EQ(message, want_message);
  // The worked example goes in as an earlier user and assistant exchange, between the system
  // prompt and the real message.
  EXPECT_EQ(polish_request_body("qwen-flash", message),
            "{\"model\":\"qwen-flash\",\"messages\":[{\"role\":\"system\",\"content\":" + json_text(POLISH_SYSTEM_PROMPT) +
                "},{\"role\":\"user\",\"content\":" + json_text(FEW_SHOT_RAW) +
                "},{\"role\":\"assistant\",\"content\":" + json_text(FEW_SHOT_POLISHED) +
                "},{\"role\":\"user\",\"content\":" + json_text(want_message) + "}],\"temperature\":0.0,\"stream\":false}");
}

TEST(PolishRequest, FixedTextsHaveTheirShape) {
  auto lines = [](std::string_view s) {
    // Starts at one because the last line has no newline after it.
    size_t n = 1;
    for (char c : s) n += c == '\n';
    return n;
  };
  EXPECT_EQ(lines(POLISH_SYSTEM_PROMPT), 37u);
  EXPECT_EQ(lines(SHERPA_HINTS), 6u);
  EXPECT_EQ(lines(VOLCANO_HINTS), 5u);
  EXPECT_EQ(lines(FEW_SHOT_RAW), 1u);
  EXPECT_EQ(lines(FEW_SHOT_POLISHED), 1u);
  for (auto s : {POLISH_SYSTEM_PROMPT, SHERPA_HINTS, VOLCANO_HINTS, FEW_SHOT_RAW, FEW_SHOT_POLISHED}) {
    // Hint sections are appended with a leading newline, so a trailing one here would put a blank
    // line before them.
    EXPECT_NE(s.back(), '\n');
    EXPECT_EQ(s.find("\n\n\n"), std::string_view::npos);
  }
  EXPECT_TRUE(POLISH_SYSTEM_PROMPT.starts_with("你是中英混排语音输入法的实时 polish 助手，"));
  EXPECT_TRUE(POLISH_SYSTEM_PROMPT.ends_with("\n- 输出长度 ≤ 输入长度 × 1.2"));
  EXPECT_TRUE(SHERPA_HINTS.starts_with("Tauri（常被识别为 \"陶瑞/塔瑞/Tao 瑞\"）\n"));
  EXPECT_TRUE(VOLCANO_HINTS.ends_with("\nPTT/ASR/API 等全大写缩写（识别为小写或拆字母时，按术语表大写还原）"));
}

TEST(PolishRequest, HintSections) {
  // User hints are listed before global ones in each case, but the text shows the global section
  // first. Unlike terms, hints are matched with exact case: "a" hides a global "a" but not "A".
  struct Case {
    const char* name;
    std::vector<UserHint> user, global;
    std::string engine;
    std::string want;
  } cases[] = {
      {"no hints: only the built-in lines", {}, {}, "sherpa", std::string(SHERPA_HINTS)},
      {"volcano picks its own lines", {}, {}, "volcano", std::string(VOLCANO_HINTS)},
      {"any other name gets the local lines", {}, {}, "Volcano", std::string(SHERPA_HINTS)},
      {"the only global hint shadowed: no global header",
       {{"a", "B", ""}},
       {{"a", "C", "x"}},
       "sherpa",
       std::string(SHERPA_HINTS) + "\n--- 用户个性化映射（AI 分析自动学习）---\n\"a\" → \"B\""},
      {"shadowing is case-sensitive",
       {{"a", "B", ""}},
       {{"A", "C", ""}},
       "volcano",
       std::string(VOLCANO_HINTS) + "\n--- 全局公共映射（admin 维护，所有用户共享）---\n\"A\" → \"C\"" +
           "\n--- 用户个性化映射（AI 分析自动学习）---\n\"a\" → \"B\""},
      {"global only",
       {},
       {{"x", "y", ""}, {"z", "w", "n"}},
       "sherpa",
       std::string(SHERPA_HINTS) + "\n--- 全局公共映射（admin 维护，所有用户共享）---\n\"x\" → \"y\"\n\"z\" → \"w\"（n）"},
  };
  for (auto& c : cases) {
    auto state = fixed_terms({{}, c.user, {}}, {{}, c.global, {}});
    auto got = polish_hint_text(*state, c.engine);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PolishRequest, TermMergeIgnoresOnlyAsciiCase) {
  struct Case {
    std::vector<std::string> user, global;
    // With Kafka from the user and kafka from the global set, the result is kafka, because the
    // global set is merged first.
    std::string added;  // after the built-in list
  } cases[] = {
      {{"deepseek"}, {}, ""},
      {{"Kafka"}, {"kafka"}, "、kafka"},
      {{"Ärger"}, {"ärger"}, "、ärger、Ärger"},  // non-ASCII letters are compared exactly
      {{"Rust2"}, {}, "、Rust2"},
      {{"x", "X", "x"}, {}, "、x"},
  };
  for (auto& c : cases) {
    auto state = fixed_terms({c.user, {}, {}}, {c.global, {}, {}});
    auto got = polish_term_list(*state);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(kBuiltInTerms) + c.added);
  }
  EXPECT_TRUE(equal_ignoring_ascii_case("sherpa-ONNX", "SHERPA-onnx"));
  EXPECT_FALSE(equal_ignoring_ascii_case("a", "a "));
  EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));  // 0x40 / 0x60 differ by the case bit but are no letters
}

TEST(PolishRequest, APoisonedSetFailsThePolish) {
  for (bool user : {true, false}) {
    // A new state each round, so that only the set under test is poisoned.
    auto state = fixed_terms({}, {});
    auto& store = user ? state->user() : state->global();
    // The exception passes through write to its caller and leaves the set poisoned, so later reads
    // report an error.
    EXPECT_THROW(store.write([](UserTermsFile&) { throw std::runtime_error("inside"); }), std::runtime_error);
    auto terms = polish_term_list(*state);
    ASSERT_FALSE(terms);
    EXPECT_EQ(terms.error().outer(), user ? "user_terms RwLock poisoned" : "global_terms RwLock poisoned");
    EXPECT_FALSE(polish_hint_text(*state, "sherpa"));
  }
}

TEST(PolishRequest, TemperatureForm) {
  // Whole numbers keep their ".0", and 0.1f must print as a float: widened to double it would show
  // 0.10000000149011612.
  struct Case {
    float v;
    const char* want;
  } cases[] = {{0.0f, "0.0"}, {1.0f, "1.0"}, {0.1f, "0.1"}, {0.7f, "0.7"}, {-2.5f, "-2.5"}};
  for (auto& c : cases) EXPECT_EQ(json_f32(c.v), c.want) << c.v;
  // JSON has no number for infinity or NaN.
  EXPECT_EQ(json_f32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json_f32(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(PolishReply, DecodedAndChecked) {
  // Only the first choice supplies the text, and a blank one is an error even if the second has
  // content. All choices are still decoded, so a second one without content fails the whole reply.
  struct Case {
    const char* body;
    std::string text;   // the polished text, or
    std::string error;  // the whole error chain starts with this
  } cases[] = {
      {R"({"choices":[{"message":{"content":"  你好。\n"}}]})", "你好。", ""},
      {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"A"}},{"message":{"content":"B"}}]})",
       "A", ""},
      {R"({"choices":[{"message":{"content":" \n　"}},{"message":{"content":"B"}}]})", "", "dashscope empty content"},
      {R"({"choices":[]})", "", "dashscope empty choices"},
      {R"({"choice":[]})", "", "dashscope decode: missing field `choices` in struct ChatResponse"},
      {R"({"choices":[{"msg":{}}]})", "", "dashscope decode: missing field `message` in struct Choice"},
      {R"({"choices":[{"message":{}}]})", "", "dashscope decode: missing field `content` in struct ResponseMessage"},
      {R"({"choices":[{"message":{"content":1}}]})", "", "dashscope decode: invalid type"},
      {R"({"choices":[{"message":{"content":"A"}},{"message":{}}]})", "", "dashscope decode: missing field `content`"},
      {R"([1])", "", "dashscope decode: invalid type: array, expected struct ChatResponse"},
      {"not json", "", "dashscope decode"},
  };
  for (auto& c : cases) {
    auto got = polished_text_from_reply(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().chain();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got) << c.body;
      // rfind from position 0 tests for a prefix, so a case can leave out the parser's own
      // details.
      EXPECT_EQ(got.error().chain().rfind(c.error, 0), 0u) << c.body << ": " << got.error().chain();
    }
  }
}

}  // namespace
}  // namespace quill
