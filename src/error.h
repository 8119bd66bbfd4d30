// Error values with a chain of context texts, outermost first.
//
// "{}" formats the outermost text only; "{:#}" formats the whole chain joined
// by ": ". Every fallible operation in the program returns Result<T>.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill {

class Error {
 public:
  Error() = default;
  explicit Error(std::string cause) { texts_.push_back(std::move(cause)); }

  // Wraps this error in one more context text (it becomes the outermost).
  Error context(std::string ctx) const& {
    Error e;
    e.texts_.reserve(texts_.size() + 1);
    e.texts_.push_back(std::move(ctx));
    e.texts_.insert(e.texts_.end(), texts_.begin(), texts_.end());
    return e;
  }
  Error context(std::string ctx) && {
    texts_.insert(texts_.begin(), std::move(ctx));
    return std::move(*this);
  }

  const std::string& outer() const {
    static const std::string empty;
    return texts_.empty() ? empty : texts_.front();
  }
  std::string chain() const {
    std::string out;
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (i) out += ": ";
      out += texts_[i];
    }
    return out;
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string cause) { return tl::unexpected<Error>(Error(std::move(cause))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace quill

template <>
struct fmt::formatter<quill::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for quill::Error");
    return it;
  }
  template <class Ctx>
  auto format(const quill::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.outer());
  }
};
