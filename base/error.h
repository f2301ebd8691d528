#pragma once
// Error values that carry a chain of context messages, outermost first.
// Command boundaries show only the outermost message to the page; logs get the
// whole chain so a failure can be traced to its root.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zorv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in one more layer of context (becomes the outermost message).
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  const std::string& outermost() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  const std::vector<std::string>& chain() const { return chain_; }
  // "outer: inner: root" — for log lines.
  std::string full() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

// Marks a value as the error side of a Result when the two sides could be confused.
template <typename E>
struct Fail {
  E error;
};
template <typename E>
Fail<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

// A value or an error, the one result type of the application and of lkgc/.
// Small on purpose: the standard one arrives with C++23. A dropped result is a
// dropped failure, so the compiler warns about one nobody looked at.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename U = E, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, std::decay_t<T>>>>
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Fail<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an error (lkgc's typed errors use this form).
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Fail<F> f) : e_(E(std::move(f.error))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

struct Unit {};
template <typename E = Error>
using Status = Result<Unit, E>;
inline Status<> ok_status() { return Unit{}; }

}  // namespace zorv
