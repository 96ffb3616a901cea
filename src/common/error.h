// Errors as values: a message, the errors it wraps, and an optional system error code.
// Text nests as "outer: inner"; Is() and HasCode() walk the whole chain of causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ombrix {

class Error {
 public:
  Error() = default;  // no error

  // A new error with the given text.
  static Error New(std::string text);
  // A new error whose text is formatted with fmt.
  template <class... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // "prefix: inner", keeping inner reachable.
  static Error Wrap(std::string_view prefix, const Error& inner);
  // An error with a full text of its own that keeps several causes reachable (like "%w ... %w").
  static Error Join(std::string text, std::vector<Error> causes);
  // An error carrying a system error code; its text is the code's message unless given.
  static Error FromCode(std::error_code code, std::string text = {});
  // The same error with a note for the user: where the bad value stands, or what would fix it.
  // The text stays as it is (callers and tests match it); notes are shown on lines of their own.
  static Error WithNote(const Error& inner, std::string note);

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }
  // The full text; empty when there is no error.
  const std::string& Text() const;
  std::error_code Code() const { return data_ ? data_->code : std::error_code{}; }
  const std::vector<Error>& Causes() const;
  // The notes of this error and of the errors it wraps, outermost first, each once.
  std::vector<std::string> Notes() const;

  // True when this error or any error it wraps is the very error `target` (same identity).
  bool Is(const Error& target) const;
  // True when this error or any error it wraps carries the code.
  bool HasCode(std::error_code code) const;
  // True when any error in the chain is a time-out (a timed-out socket or the timed_out code).
  bool IsTimeout() const;

  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  struct Data {
    std::string text;
    std::vector<Error> causes;
    std::error_code code;
    std::string note;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace ombrix

template <>
struct fmt::formatter<ombrix::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrix::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
