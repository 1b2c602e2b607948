// Error values for tindrel.
//
// An Error is either "no error" (ok()) or a failure that carries a text and,
// optionally, the Error that caused it. Wrapping keeps the cause, so a caller
// can ask whether a given sentinel lies anywhere in the chain (Is), the way
// the exit-status rule looks for the missing-assets sentinel through any
// number of prefixes added on the way up.
//
// Sentinels are Errors created once (usually as function-local statics) and
// compared by identity, never by text: two errors with the same words are
// different errors unless one wraps the other.
//
// Errors are immutable and cheap to copy (one shared pointer); they may be
// passed between threads freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  // The ok value: no failure.
  Error() = default;

  // A failure with the given text and no cause.
  static Error New(std::string text);

  // A failure whose text is `text` (which normally already contains the
  // cause's text, as a "%w" would) and whose cause is `cause`. Wrapping an
  // ok cause yields a plain New(text).
  static Error Wrap(std::string text, const Error& cause);

  // A failure that puts `context` in front of the cause's text, as
  // "<context>: <cause text>", and keeps the cause (the "%s: %w" of a
  // message format). An ok cause yields a plain New(context).
  static Error Context(std::string_view context, const Error& cause);

  // A failure carrying a platform error code (errno, a Windows error code)
  // besides its text. The code is informational; identity is unaffected.
  static Error WithCode(std::string text, long code);

  bool ok() const { return node_ == nullptr; }

  // The full message; empty for ok.
  const std::string& text() const;

  // The wrapped cause; ok when there is none.
  Error cause() const;

  // The platform code given to WithCode, else 0.
  long code() const;

  // True when `target` is this error or any error in its chain of causes.
  // An ok target never matches.
  bool Is(const Error& target) const;

  // Identity comparison: the same error value, not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    long code = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Result<T>: a value, or the Error that explains why there is none.
//
//   Result<std::vector<float>> r = ReadSomething(path);
//   if (!r.ok()) return r.error();
//   Use(*r);
//
// Constructing from an ok Error is a programming mistake; it is turned into
// a failure with the text "ok error used as failure" rather than a value-less
// success.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)), has_value_(true) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)), has_value_(false) {  // NOLINT
    if (error_.ok()) error_ = Error::New("ok error used as failure");
  }

  bool ok() const { return has_value_; }
  const Error& error() const { return error_; }

  // REQUIRES: ok().
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error error_;
  bool has_value_;
};

}  // namespace base
