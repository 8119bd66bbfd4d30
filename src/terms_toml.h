// Readers of the term file's lists from parsed TOML, shared by the term
// file's own reader and the learning side's view of the same file.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "terms.h"

namespace quill {

// A TOML document from UTF-8 text.
Result<toml::table> parse_toml_text(std::string_view text);
// The top-level `terms` and `hints` of a document, each left as it is when absent.
Status read_toml_lists(const toml::table& doc, std::vector<std::string>& terms, std::vector<UserHint>& hints);
// A non-negative integer, such as the meta's `last_analyzed_count`; nothing for
// any other node. A float is refused before any conversion: toml++ converts a
// float to an integer without a range check.
std::optional<uint64_t> read_toml_count(const toml::node& n);
// An array of strings.
Result<std::vector<std::string>> read_toml_terms(const toml::node& n);
// A table with `raw`, `correct` and an optional `note` (other keys ignored),
// or an array of at least two strings: raw, correct, note.
Result<UserHint> read_toml_hint(const toml::node& n);
// An array of hints.
Result<std::vector<UserHint>> read_toml_hints(const toml::node& n);

}  // namespace quill
