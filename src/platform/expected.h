/*
 * Stores a T at index 0 or an E at index 1 of one variant, so the index alone tells success from
 * failure. Errors arrive wrapped in Unexpected, which keeps the two apart even when T and E are
 * the same type.
 */
#pragma once
// The result type every layer returns: a value, or an error that says what failed.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellora {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// For a string literal this overload wins over the template, which would keep only a const char*;
// the error owns its text instead.
inline Unexpected<std::string> unexpected(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Expected(Unexpected<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Reading the side that is not held throws std::bad_variant_access, here and in error(), so test
  // has_value() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};
template <class E = std::string>
using Status = Expected<Ok, E>;

}  // namespace pellora
