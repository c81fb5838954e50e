/*
 * Lets a function return either a value or an error without throwing. A failing function returns
 * unexpected(...), which converts into a Result of any value type, so the error site need not name
 * that type. The void form keeps a flag beside its error, and ErrorChain is an error that gains
 * context on its way up.
 */
#pragma once
// A value or an error, for operations whose failure is an ordinary outcome.
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tulor {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = std::string>
class Result {
 public:
  Result() requires std::is_default_constructible_v<T> = default;
  // Alternatives are picked by index, so a Result whose T and E are the same type stays
  // unambiguous.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Unexpected<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() {
    if (!has_value()) throw std::logic_error("Result has no value");
    return std::get<0>(v_);
  }
  const T& value() const {
    if (!has_value()) throw std::logic_error("Result has no value");
    return std::get<0>(v_);
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Throws std::bad_variant_access when a value is held, so test has_value() first.
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Result<void, E> {
 public:
  Result() = default;
  template <class E2>
  Result(Unexpected<E2> e) : err_(std::move(e.error)), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Unlike the primary template this does not throw on success; it gives the value-initialised E.
  const E& error() const { return err_; }

 private:
  E err_{};
  bool ok_ = true;
};

/// An internal error: a chain of context texts, outermost first.
struct ErrorChain {
  std::vector<std::string> texts;
  ErrorChain() = default;
  explicit ErrorChain(std::string t) { texts.push_back(std::move(t)); }
  // Leaves this chain unchanged: context("load") on {"open", "denied"} returns a chain whose
  // full() is "load: open: denied".
  ErrorChain context(std::string outer) const {
    ErrorChain c;
    c.texts.push_back(std::move(outer));
    c.texts.insert(c.texts.end(), texts.begin(), texts.end());
    return c;
  }
  /// The outermost text alone.
  std::string plain() const { return texts.empty() ? std::string() : texts.front(); }
  /// Every text joined with ": ".
  std::string full() const {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ": ";
      out += texts[i];
    }
    return out;
  }
};

}  // namespace tulor
