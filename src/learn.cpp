/*
 * Learns personal terms and hints from the dictation history and rewrites the user term file with
 * them. run_learn_task wraps learn_from_history, which checks the term file, reads the last
 * records of the history, asks the model through request_learn_analysis, merges the answer into
 * the terms it was given and writes the new file after a backup. A reload and a detached push
 * follow. Other functions here load the term file, tell a damaged one from an absent one and count
 * the history records.
 */
#include "learn.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "app_state.h"
#include "auth.h"
#include "config.h"
#include "http.h"
#include "platform/local_time.h"
#include "time_text.h"
#include "json_read.h"
#include "platform/files.h"
#include "logging.h"
#include "polish.h"
#include "service_endpoints.h"
#include "term_sync.h"
#include "terms_toml.h"
#include "unicode.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::learn";

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  auto text = platform::read_regular_file(p, platform::kTermFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Accepts a table, or an array whose first element is the count. With no count, Meta keeps its
// default; a count that read_toml_count refuses fails the meta, and parse_user_terms with it.
Result<Meta> parse_meta(const toml::node& n) {
  Meta m;
  const toml::node* count = nullptr;
  if (auto* t = n.as_table())
    count = t->get("last_analyzed_count");
  else if (auto* a = n.as_array())
    count = a->empty() ? nullptr : a->get(0);
  else
    return fail("invalid type: expected struct Meta");
  if (count) {
    auto v = read_toml_count(*count);
    if (!v) return fail("invalid value: expected u64 for last_analyzed_count");
    m.last_analyzed_count = *v;
  }
  return m;
}

}  // namespace

Result<UserTerms> parse_user_terms(std::string_view text) {
  auto doc = parse_toml_text(text);
  if (!doc) return fail(doc.error());
  UserTerms out;
  if (auto* m = doc->get("meta")) {
    auto v = parse_meta(*m);
    if (!v) return fail(v.error());
    out.meta = *v;
  }
  if (auto r = read_toml_lists(*doc, out.terms, out.hints); !r) return fail(r.error());
  return out;
}

// A missing path, an unreadable file and a parse error all give empty terms, so the caller cannot
// tell them apart; check_learn_terms can.
UserTerms load_learn_terms(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto text = read_whole(*path);
  if (!text) return {};
  auto parsed = parse_user_terms(*text);
  return parsed ? *parsed : UserTerms{};
}

// Returns empty terms without damage when there is no path or no file. Otherwise it sets either
// terms or damage, and damage also when the file's state could not be queried.
LearnTermsCheck check_learn_terms(const std::optional<std::filesystem::path>& path) {
  LearnTermsCheck out;
  if (!path) return out;
  auto info = platform::file_info(*path);
  if (info && !*info) return out;
  // Filled for a sound file as well, so damage, not this field, tells whether the file is damaged.
  if (info) out.damaged_file = {(*info)->size, (*info)->mtime_ms};
  // Sound means what every writer of the file requires, and the learn-side view.
  auto checked = [&]() -> Result<UserTerms> {
    if (!info) return fail(info.error());
    auto text = platform::read_regular_file(*path, platform::kTermFileCap);
    if (!text) return fail(text.error());
    if (auto file = parse_user_terms_file(*text); !file) return fail(file.error());
    return parse_user_terms(*text);
  }();
  if (checked)
    out.terms = std::move(*checked);
  else
    out.damage = std::move(checked.error()).context("read user_terms");
  return out;
}

// Answers true when file differs from the last one noted. Only that one is remembered: A, A, B, A
// gives true, false, true, true. The lock spans test and set, so two threads noting the same file
// cannot both get true.
bool DamagedTermFileNote::note(const DamagedTermFile& file) {
  std::lock_guard lk(mu_);
  if (noted_ == file) return false;
  noted_ = file;
  return true;
}

void DamagedTermFileNote::clear() {
  std::lock_guard lk(mu_);
  noted_.reset();
}

// Counts the lines that are not blank without parsing them, so a malformed record counts here
// though learn_history_records drops it. A read that fails part way gives 0, not the partial
// count.
uint64_t count_history_records(const std::optional<std::filesystem::path>& path) {
  if (!path) return 0;
  // Streamed: the history has no size limit.
  uint64_t count = 0;
  auto s = platform::for_each_line(*path, [&](std::string_view line) {
    if (!unicode::trim_white_space(line).empty()) ++count;
  });
  return s ? count : 0;
}

// The answer format asked for here must stay in step with parse_learn_result: the keys new_terms
// and new_hints, and raw, correct and note in each hint. The record lines it speaks of are built
// by learn_user_message.
const std::string_view LEARN_SYSTEM_PROMPT = R"PROMPT(你是语音输入法的"个性化学习"分析助手。
分析用户最近的 (raw, polished) 历史记录，找出**重复出现 ≥ 2 次**的 ASR 误识 / polish 漏修模式，
**只输出新发现的增量**（new_terms 和 new_hints）。

工作原则：
1. 已经在用户术语表里的 terms / hints 不要重复输出
2. 偶发错（< 2 次）忽略，避免噪音
3. 不要把 polish 已经修对的词加入 hints
4. new_terms 适合：高频英文术语 / 项目名 / 产品名
5. new_hints 适合：raw → correct 明确的音译/标点/大小写错（必须配 note 说明）
6. 不确定的不要加（少加好过加错）

输出**严格 JSON**（无 markdown 包裹，无解释，可直接 JSON.parse）：
{
  "new_terms": ["TermA", "TermB"],
  "new_hints": [
    {"raw": "...", "correct": "...", "note": "..."}
  ]
}

如果没发现新模式，输出：{"new_terms": [], "new_hints": []})PROMPT";

namespace {
using nlohmann::json;

constexpr std::string_view kEmptyList = "（空）";
constexpr size_t kLogExcerptChars = 500;

Result<std::vector<std::string>> json_texts(const json& j, std::string_view what) {
  if (!j.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence for {}", j.type_name(), what));
  std::vector<std::string> out;
  for (const auto& v : j) {
    auto t = json_text(v, what);
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<Hint>> json_hints(const json& j) {
  if (!j.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence of struct Hint", j.type_name()));
  std::vector<Hint> out;
  for (const auto& v : j) {
    auto h = json_hint(v, "struct Hint");
    if (!h) return fail(h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

// The push gets its own time limit, push_timeout; ctx.timeout bounds the model request.
TermSyncContext push_context(const LearnContext& ctx) {
  TermSyncContext out;
  out.state = ctx.state;
  out.auth = ctx.auth;
  out.terms = ctx.terms;
  out.timeout = ctx.push_timeout;
  return out;
}
}  // namespace

// Reads one history line, an object or an array in the order raw, polished, engine. Only engine
// may be missing and then keeps its default; an engine that is present but null is an error.
Result<LearnRecord> parse_learn_record(std::string_view line) {
  constexpr const char* kType = "struct Record";
  auto j = parse_json_strict(line, kType);
  if (!j) return fail(j.error());
  LearnRecord r;
  std::string* fields[] = {&r.raw, &r.polished, &r.engine};
  if (j->is_object()) {
    const char* keys[] = {"raw", "polished", "engine"};
    for (size_t i = 0; i < 3; ++i) {
      auto it = j->find(keys[i]);
      if (it == j->end()) {
        if (i < 2) return fail(fmt::format("missing field `{}` in {}", keys[i], kType));
        continue;
      }
      auto t = json_text(*it, keys[i]);
      if (!t) return fail(t.error());
      *fields[i] = std::move(*t);
    }
    return r;
  }
  if (j->is_array()) {
    if (j->size() < 2 || j->size() > 3) return fail(fmt::format("invalid length: expected {} of 2 or 3 strings", kType));
    for (size_t i = 0; i < j->size(); ++i) {
      auto t = json_text((*j)[i], kType);
      if (!t) return fail(t.error());
      *fields[i] = std::move(*t);
    }
    return r;
  }
  return fail(fmt::format("invalid type: {}, expected {}", j->type_name(), kType));
}

namespace {
// The lines of `text` that hold more than white space, in order, each without
// its line ending (a carriage return before the line feed included).
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The carriage return is cut only where a line feed followed; on a last line without one it
    // stays part of the line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!unicode::trim_white_space(line).empty()) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return kept;
}

// The first piece read from the end of the history: some 200 records of a
// few hundred bytes each.
constexpr size_t kHistoryFirstRead = 64 << 10;
}  // namespace

Result<std::optional<std::string>> read_history_tail(const std::filesystem::path& path, size_t window,
                                                     size_t max_bytes) {
  // Reads a longer tail each round until it holds enough records: 65536 bytes, then 262144, then
  // 1048576, each held to max_bytes. Every round reads again from the end of the file. A round at
  // max_bytes returns or fails, so the loop ends.
  for (size_t bytes = std::min(kHistoryFirstRead, max_bytes);; bytes = std::min(bytes * 4, max_bytes)) {
    auto tail = platform::read_file_tail(path, bytes);
    // A failed read gives nothing rather than an error; learn_from_history then ends with "no
    // records to analyze".
    if (!tail) return std::optional<std::string>();
    // A piece that starts inside the file starts inside a line: that line is
    // left for a longer read.
    size_t start = 0;
    if (tail->offset > 0) {
      size_t nl = tail->bytes.find('\n');
      // A piece without a line feed lies within a single line, so start moves to its end and no
      // line counts. Cutting right after a line feed also keeps the first UTF-8 character whole.
      start = nl == std::string::npos ? tail->bytes.size() : nl + 1;
    }
    std::string_view lines = std::string_view(tail->bytes).substr(start);
    if (tail->offset == 0 || non_blank_lines(lines).size() >= window)
      return std::optional<std::string>(tail->bytes.substr(start));
    if (bytes >= max_bytes)
      return fail(fmt::format("the last {} records of history.jsonl take more than {} bytes", window, max_bytes));
  }
}

std::vector<LearnRecord> learn_history_records(std::string_view text, size_t window) {
  std::vector<std::string_view> kept = non_blank_lines(text);
  // The window is cut before parsing, so a malformed line uses up a place: with window 3 and 5
  // lines, from is 2, and one bad line among the last 3 leaves 2 records. The comparison keeps the
  // unsigned subtraction from wrapping when there are fewer lines than the window.
  size_t from = kept.size() > window ? kept.size() - window : 0;
  std::vector<LearnRecord> out;
  for (size_t i = from; i < kept.size(); ++i)
    if (auto r = parse_learn_record(kept[i])) out.push_back(std::move(*r));
  return out;
}

// Reads the model's answer, an object or an array of at most two values. A missing member or a
// shorter array leaves that list empty, so {} is a valid answer that found nothing; a value of the
// wrong type fails the whole answer.
Result<LearnResult> parse_learn_result(std::string_view text) {
  constexpr const char* kType = "struct LearnResult";
  auto j = parse_json_strict(text, kType);
  if (!j) return fail(j.error());
  LearnResult out;
  // Index 0 is new_terms and 1 is new_hints in both forms; the keys array below must keep that
  // order.
  auto fill = [&](size_t index, const json& v) -> Status {
    if (index == 0) {
      auto terms = json_texts(v, "new_terms");
      if (!terms) return fail(terms.error());
      out.new_terms = std::move(*terms);
    } else {
      auto hints = json_hints(v);
      if (!hints) return fail(hints.error());
      out.new_hints = std::move(*hints);
    }
    return {};
  };
  if (j->is_object()) {
    const char* keys[] = {"new_terms", "new_hints"};
    for (size_t i = 0; i < 2; ++i)
      if (auto it = j->find(keys[i]); it != j->end())
        if (auto r = fill(i, *it); !r) return fail(r.error());
    return out;
  }
  if (j->is_array()) {
    if (j->size() > 2) return fail(fmt::format("invalid length: expected {} of at most 2 values", kType));
    for (size_t i = 0; i < j->size(); ++i)
      if (auto r = fill(i, (*j)[i]); !r) return fail(r.error());
    return out;
  }
  return fail(fmt::format("invalid type: {}, expected {}", j->type_name(), kType));
}

std::string learn_user_message(const UserTerms& terms, const std::vector<LearnRecord>& records) {
  std::string lines;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) lines += '\n';
    lines += fmt::format("engine={} | raw={} | polished={}", records[i].engine, records[i].raw, records[i].polished);
  }
  std::string known_terms = fmt::format("{}", fmt::join(terms.terms, ", "));
  if (known_terms.empty()) known_terms = kEmptyList;
  std::string known_hints;
  for (size_t i = 0; i < terms.hints.size(); ++i) {
    if (i) known_hints += '\n';
    known_hints += fmt::format("\"{}\" → \"{}\"", terms.hints[i].raw, terms.hints[i].correct);
  }
  if (terms.hints.empty()) known_hints = kEmptyList;
  return fmt::format(
      "已收录的 terms（不要重复）：\n{}\n\n已收录的 hints（不要重复）：\n{}\n\n最近 {} 条记录（每行 engine | raw | "
      "polished）：\n{}\n\n请输出新发现的增量（JSON）。",
      known_terms, known_hints, records.size(), lines);
}

// Joins serialized pieces in a fixed member order; the doubled braces are fmt's escape for one
// literal brace. ordered_json keeps role ahead of content, where plain json would sort the keys.
std::string learn_request_body(std::string_view user_message) {
  using nlohmann::ordered_json;
  ordered_json messages = ordered_json::array({ordered_json{{"role", "system"}, {"content", LEARN_SYSTEM_PROMPT}},
                                               ordered_json{{"role", "user"}, {"content", user_message}}});
  // Bytes that are not valid UTF-8 become U+FFFD; the default error handler would throw.
  auto dump = [](const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); };
  return fmt::format(R"({{"model":{},"messages":{},"temperature":{},"stream":false,"response_format":{{"type":"json_object"}}}})",
                     dump(ordered_json(kLearnModel)), dump(messages), json_f32(0.0f));
}

// Removes a code fence of three backticks, with or without a json tag, which a model may add
// although the prompt forbids it. Text that does not begin with a fence is only trimmed.
std::string clean_model_output(std::string_view content) {
  std::string_view s = unicode::trim_white_space(content);
  if (s.substr(0, 3) != "```") return std::string(s);
  s.remove_prefix(s.substr(0, 7) == "```json" ? 7 : 3);
  s = unicode::trim_white_space(s);
  // Cuts at the last fence and so drops anything written after it. Without a closing fence the
  // rest is kept, and parse_learn_result decides.
  if (size_t last = s.rfind("```"); last != std::string_view::npos) s = unicode::trim_white_space(s.substr(0, last));
  return std::string(s);
}

// The result points into text and must not outlive it. next_scalar moves i past one whole
// character per step, so the cut does not fall inside one.
std::string_view first_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < text.size(); ++n) unicode::next_scalar(text, i);
  return text.substr(0, i);
}

// g++ 12 inlines the coroutine frame's class-specific allocation here and then
// mistakes its matching class-specific delete for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<LearnResult>> request_learn_analysis(UserTerms terms, std::vector<LearnRecord> records,
                                                 LearnContext ctx) {
  std::string body = learn_request_body(learn_user_message(terms, records));
  auto auth = ctx.auth ? ctx.auth() : ctx.state ? ctx.state->auth_client() : nullptr;
  auto asking = session_token_of(auth);
  auto token = co_await std::move(asking);
  // auth is dereferenced only after this check, so session_token_of must give no token for a null
  // client.
  if (!token) co_return fail("learn: 未登录，跳过分析");
  auto opts = HttpClientOptions::learning();
  opts.total_timeout = ctx.timeout;
  auto client = HttpClient::build(opts);
  if (!client) co_return fail(std::move(client.error()).context("building the learning HTTP client failed"));
  auto req = service_request(auth->base_url(), Endpoint::Polish, *token);
  req.json(std::move(body));
  auto sending = (*client)->send(std::move(req));
  auto res = co_await std::move(sending);
  if (!res) co_return fail(std::move(res.error().error).context("learn: polish proxy post"));
  if (!res->success())
    co_return fail(rejected_reply_text("learn: polish", *res));
  static constexpr ChatReplyNames kNames{.body = "struct Resp",
                                         .repeated_keys = false,
                                         .reply = "struct Resp",
                                         .message = "struct ResponseMsg",
                                         .content = "content"};
  auto content = first_chat_content(res->body, kNames);
  // Three outcomes are told apart: a failed Result is a malformed reply, an empty optional is an
  // empty choices list, and the string inside is the model's text.
  if (!content) co_return fail(std::move(content.error()).context("learn: polish decode"));
  if (!*content) co_return fail("empty choices");
  std::string cleaned = clean_model_output(**content);
  QUILL_LOG_INFO(kTarget, "learn: LLM raw output ({} chars): {}", unicode::count_scalars(cleaned),
                 first_chars(cleaned, kLogExcerptChars));
  auto parsed = parse_learn_result(cleaned);
  if (!parsed) co_return fail(std::move(parsed.error()).context("LLM output is not valid JSON"));
  co_return std::move(*parsed);
}
#pragma GCC diagnostic pop

// Adds what is new to current and keeps the existing entries and their order. Each candidate is
// compared with the growing list, so a repeat within found is added once.
UserTerms merge_learn_result(UserTerms current, const LearnResult& found) {
  for (const auto& t : found.new_terms) {
    std::string_view term = unicode::trim_white_space(t);
    if (term.empty()) continue;
    // A difference in ASCII case makes no new term: with Foo known, foo is dropped.
    bool known = std::any_of(current.terms.begin(), current.terms.end(), [&](const std::string& have) {
      return have.size() == term.size() && equal_ignoring_ascii_case(have, term);
    });
    if (!known) current.terms.emplace_back(term);
  }
  for (const auto& h : found.new_hints) {
    if (unicode::trim_white_space(h.raw).empty() || unicode::trim_white_space(h.correct).empty()) continue;
    // Hints match exactly on raw and correct, so the same raw with another correct is added as a
    // second hint, while a different note alone adds nothing.
    bool known = std::any_of(current.hints.begin(), current.hints.end(),
                             [&](const Hint& have) { return have.raw == h.raw && have.correct == h.correct; });
    if (!known) current.hints.push_back(h);
  }
  return current;
}

std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// The order matters in TOML: terms is a top-level key and must come before the first table header,
// or it would belong to that table. parse_user_terms reads count back as meta.last_analyzed_count;
// parse_meta does not look at last_analyzed_at.
std::string learn_file_text(const UserTerms& merged, uint64_t count, std::string_view analyzed_at) {
  std::string out =
      "# AI 分析 history.jsonl 自动生成的个性化术语表（learn 维护）\n"
      "# polish 启动时 load 这个文件，合并到内置 TERMS / *_HINTS\n\n"
      "terms = [\n";
  for (const auto& t : merged.terms) out += "  " + toml_quoted(t) + ",\n";
  out += "]\n\n";
  for (const auto& h : merged.hints) {
    out += "[[hints]]\n";
    out += "raw = " + toml_quoted(h.raw) + "\n";
    out += "correct = " + toml_quoted(h.correct) + "\n";
    if (!h.note.empty()) out += "note = " + toml_quoted(h.note) + "\n";
    out += "\n";
  }
  out += "[meta]\n";
  out += fmt::format("last_analyzed_count = {}\n", count);
  out += "last_analyzed_at = " + toml_quoted(analyzed_at) + "\n";
  return out;
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  return format_local_rfc3339(t, ZeroOffset::Numeric);
}

// Copies the term file beside itself under a time-stamped name and prunes old copies. It reports
// no errors: when the copy fails it returns before pruning, and the caller's rewrite still goes
// ahead.
void backup_user_terms(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  const auto local =
      platform::local_time(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  if (!local) return;
  // Zero-padded from the year down to the minute, so that sorting the names as text sorts them by
  // time; 07:05 ends the stamp with 0705. A second backup in the same minute overwrites the first.
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}-{:02}{:02}", local->year, local->month, local->day, local->hour, local->minute);
  fs::path folder = file.parent_path();
  std::string name = unicode::to_valid_utf8(unicode::path_text(file.filename()));
  if (folder.empty() || name.empty()) return;
  std::string prefix = name + ".bak-";
  std::error_code ec;
  fs::copy_file(file, folder / unicode::path_from_text(prefix + stamp), fs::copy_options::overwrite_existing, ec);
  if (ec) return;
  std::vector<std::string> backups;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry = unicode::to_valid_utf8(unicode::path_text(it->path().filename()));
    if (entry.rfind(prefix, 0) == 0) backups.push_back(std::move(entry));
  }
  std::sort(backups.begin(), backups.end());
  // Written as a sum because size() - kLearnBackupsKept would wrap when there are few backups.
  // With 5 backups and a limit of 3, indexes 0 and 1, the oldest, are removed.
  for (size_t i = 0; i + kLearnBackupsKept < backups.size(); ++i) fs::remove(folder / unicode::path_from_text(backups[i]), ec);
}

// count reaches the file only with a successful rewrite, so a run that fails before that leaves
// the old last_analyzed_count in place.
Task<Status> learn_from_history(UserTerms terms, uint64_t count, LearnContext ctx) {
  if (!ctx.terms && ctx.state) ctx.terms = &ctx.state->terms;
  auto path = ctx.terms ? ctx.terms->path() : std::nullopt;
  if (!path) co_return fail("LOCALAPPDATA unavailable");

  // A damaged term file is never replaced (see below): the model is not asked
  // for an answer that could not be kept.
  if (auto current = read_user_terms_file(*path); !current)
    co_return fail(std::move(current.error())
                       .context("read user_terms")
                       .context("user_terms.toml exists but cannot be read or parsed, left unchanged"));

  // Only the window is read, from the end of the file: the history has no size limit.
  auto history = ctx.history ? ctx.history() : history_path();
  std::optional<std::string> text;
  if (history) {
    auto tail = read_history_tail(*history);
    if (!tail) co_return fail(std::move(tail.error()));
    text = std::move(*tail);
  }
  // One invalid sequence drops the whole text, and the run then ends at the empty check below.
  if (text && !unicode::is_valid_utf8(*text)) text.reset();
  auto records = learn_history_records(text ? *text : std::string_view());
  if (records.empty()) co_return fail("no records to analyze");

  // terms and ctx are copied, not moved, since both are used again after the request.
  auto asking = request_learn_analysis(terms, std::move(records), ctx);
  auto found = co_await std::move(asking);
  if (!found) co_return fail(std::move(found.error()));

  size_t old_terms = terms.terms.size();
  size_t old_hints = terms.hints.size();
  UserTerms merged = merge_learn_result(std::move(terms), *found);
  std::string file_text = learn_file_text(merged, count, rfc3339_local(std::chrono::system_clock::now()));

  // The rewrite goes through the writers' path: it waits for a pull or a
  // push write-back in progress, and never replaces a file that exists but
  // cannot be read or parsed. The backup is taken under the same lock, of
  // the content about to be replaced.
  auto written = modify_user_terms(*ctx.terms, [&](const std::optional<UserTermsFile>& current)
                                                   -> Result<std::optional<std::string>> {
    if (current) backup_user_terms(*path, std::chrono::system_clock::now());
    return std::optional<std::string>(file_text);
  });
  if (!written) {
    // The outermost context tells a term file that could not be read from a failed write, so this
    // string must match the one attached on the modify_user_terms path.
    if (written.error().outer() == "read user_terms")
      co_return fail(std::move(written.error()).context("user_terms.toml exists but cannot be read or parsed, left unchanged"));
    co_return fail(std::move(written.error()).context("write user_terms.toml"));
  }
  QUILL_LOG_INFO(kTarget, "learn: terms +{} (total {}), hints +{} (total {})", merged.terms.size() - old_terms,
                 merged.terms.size(), merged.hints.size() - old_hints, merged.hints.size());
  reload_user_terms(*ctx.terms);
  auto ex = co_await asio::this_coro::executor;
  // Detached: the run reports success without waiting for the push, and a failed push does not
  // change the result.
  asio::co_spawn(ex, push_user_terms_task(push_context(ctx)), asio::detached);
  co_return Status{};
}

Task<void> run_learn_task(UserTerms terms, uint64_t count, LearnContext ctx) {
  // Copied before ctx is moved away: it is needed afterwards to clear LEARN_RUNNING, and it keeps
  // the state alive until then.
  std::shared_ptr<AppState> state = ctx.state;
  auto running = learn_from_history(std::move(terms), count, std::move(ctx));
  auto r = co_await std::move(running);
  if (r)
    QUILL_LOG_INFO(kTarget, "learn: analysis done, user_terms.toml updated");
  else
    QUILL_LOG_WARN(kTarget, "learn: analysis failed: {:#}", r.error());
  // Cleared after a success and a returned error alike; the detached push may still be running at
  // this point.
  if (state) state->LEARN_RUNNING.store(false);
}

}  // namespace quill
