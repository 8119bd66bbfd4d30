// Command grants: the capability "overlay-panel" resolved against the
// catalogue, and the access check the shell makes for every "plugin:" key.
#include <algorithm>
#include <string>
#include <string_view>

#include "manifest/catalog_data.h"
#include "manifest/manifest.h"

namespace quill::manifest {

// ---- wildcard patterns

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  // Scans the text once into tokens; only a character class can fail. Empty text gives no tokens
  // and so matches only an empty label.
  GlobPattern p;
  p.text_ = std::string(text);
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '*') {
      // "*" and "**" both stand for any run of characters: labels hold no separators.
      while (i < text.size() && text[i] == '*') ++i;
      p.tokens_.push_back({Token::AnyRun});
      continue;
    }
    if (c == '?') {
      p.tokens_.push_back({Token::Any});
      ++i;
      continue;
    }
    if (c == '[') {
      Token t{Token::Class};
      size_t j = i + 1;
      if (j < text.size() && text[j] == '!') {
        t.negated = true;
        ++j;
      }
      // A "]" in first place, also after "!", is a member and does not close the class: "[]a]"
      // holds "]" and "a", while "[]" is refused as unclosed.
      bool first = true;
      bool closed = false;
      while (j < text.size()) {
        if (text[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // Unsigned bytes keep values above 127 in order, and matches() converts the same way.
        // Classes work on single bytes, so a multi-byte UTF-8 character counts as several members.
        auto lo = static_cast<unsigned char>(text[j]);
        // A "-" makes a range only with a member on each side: "[a-z]" is one range, "[a-]" holds
        // "a" and "-", and "[z-a]" is an error.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          auto hi = static_cast<unsigned char>(text[j + 2]);
          if (hi < lo) return fail(fmt::format("invalid range in pattern '{}'", text));
          t.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          t.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      if (!closed) return fail(fmt::format("unclosed character class in pattern '{}'", text));
      p.tokens_.push_back(std::move(t));
      i = j + 1;
      continue;
    }
    Token t{Token::Literal};
    t.ch = c;
    p.tokens_.push_back(std::move(t));
    ++i;
  }
  return p;
}

bool GlobPattern::matches(std::string_view s) const {
  auto one = [&](const Token& t, char c) {
    switch (t.kind) {
      case Token::Literal:
        return t.ch == c;
      case Token::Any:
        return true;
      case Token::Class: {
        auto u = static_cast<unsigned char>(c);
        bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                              [u](const auto& r) { return r.first <= u && u <= r.second; });
        return in != t.negated;
      }
      // The loop below handles runs before it calls this helper, so this case only completes the
      // switch.
      case Token::AnyRun:
        break;
    }
    return false;
  };
  // Greedy match with one backtrack point: the last "*" seen.
  size_t ti = 0, si = 0;
  // star_t is the last run token seen, npos while there is none; star_s is the subject position
  // where the tokens after it were last tried.
  size_t star_t = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::AnyRun) {
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens_.size() && one(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_t != std::string_view::npos) {
      // On a mismatch the run swallows one more byte and the tokens after it start again. With
      // "a*bc" and "abxbc", "b" fits at 1 but "c" fails at 2; retries start at 2, then at 3, where
      // "bc" fits and the match succeeds.
      ti = star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::AnyRun) ++ti;
  // Left-over runs may stand for nothing, but another left-over token means the subject was too
  // short: "ab?" does not match "ab".
  return ti == tokens_.size();
}

// ---- the capability and its resolution

const Capability& overlay_panel_capability() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const Capability cap = [] {
    Capability c;
    c.identifier = "overlay-panel";
    c.windows = {std::string(kOverlayLabel), std::string(kPanelLabel)};
    c.origin = Origin::Local;
    for (auto ref : catalog_data::kOverlayPanelPermissions) c.permissions.emplace_back(ref);
    return c;
  }();
  return cap;
}

Result<CommandGrants> resolve_capability(const PermissionCatalog& catalog, const Capability& capability) {
  // The entry every reached command gets; its patterns are compiled once.
  WindowGrant entry;
  // The patterns are compiled before any table is filled, so a bad one fails the whole resolution.
  // The scope stays unset.
  entry.origin = capability.origin;
  for (const auto& w : capability.windows) {
    auto p = GlobPattern::compile(w);
    if (!p) return fail(std::move(p.error()).context(fmt::format("capability '{}'", capability.identifier)));
    entry.window_patterns.push_back(std::move(*p));
  }
  for (const auto& w : capability.webviews) {
    auto p = GlobPattern::compile(w);
    if (!p) return fail(std::move(p.error()).context(fmt::format("capability '{}'", capability.identifier)));
    entry.webview_patterns.push_back(std::move(*p));
  }

  CommandGrants grants;
  for (const auto& ref : capability.permissions) {
    auto reached = catalog.expand(ref);
    if (!reached) return fail(std::move(reached.error()).context(fmt::format("capability '{}'", capability.identifier)));
    for (const auto& r : *reached) {
      // Each entry is a copy. A command reached twice gets two equal entries, which does not
      // change the outcome of the any-of check.
      for (const auto& cmd : r.permission->allowed_commands) grants.allowed[plugin_key(r.ns, cmd)].push_back(entry);
      for (const auto& cmd : r.permission->denied_commands) grants.denied[plugin_key(r.ns, cmd)].push_back(entry);
    }
  }
  return grants;
}

// ---- the access check

namespace {

bool entry_matches(const WindowGrant& g, const Caller& caller) {
  if (g.origin != caller.origin) return false;
  auto any = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
  };
  // A matching window pattern admits every web view in that window. Web view patterns are tried
  // only for a named web view, because "*" would also match an empty label. An empty pattern list
  // matches nothing.
  return any(g.window_patterns, caller.window_label) ||
         (!caller.webview_label.empty() && any(g.webview_patterns, caller.webview_label));
}

bool table_matches(const std::map<std::string, std::vector<WindowGrant>>& table, std::string_view key,
                   const Caller& caller) {
  auto it = table.find(std::string(key));
  // Keys are compared exactly, without wildcards. A missing key means no match: in the allowed
  // table that refuses the call, in the denied table it blocks nothing.
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const WindowGrant& g) { return entry_matches(g, caller); });
}

}  // namespace

Status check_command(const CommandGrants& grants, const Caller& caller, std::string_view key) {
  constexpr std::string_view plugin_prefix = "plugin:";
  // substr shortens to what is there, so a key shorter than the prefix simply compares unequal.
  bool plugin = key.substr(0, plugin_prefix.size()) == plugin_prefix;
  if (!plugin && !grants.app_commands_checked) return {};
  // Denial wins: a key with a matching entry in both tables is refused, and so is one with no
  // matching entry in either.
  if (!table_matches(grants.denied, key, caller) && table_matches(grants.allowed, key, caller)) return {};
  return fail(fmt::format("Command {} not allowed by ACL", key));
}

}  // namespace quill::manifest
