// The print rule: a message made of a list of values, each in its default text form, with one
// blank between two adjacent values only when neither is a string. Value is the type-erased
// value that messages and log fields carry.
//
// Thread safety: Value is an immutable value type; Sprint is reentrant.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

class Value;

namespace print_detail {
template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasStringFunction = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};
// Called from here so that a String member of the caller's class does not hide it.
template <typename T>
requires HasStringFunction<T> std::string CallString(const T& v) { return std::string(String(v)); }
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};
template <typename T>
concept Builtin = std::is_arithmetic_v<T> || std::is_same_v<T, Value> || std::is_same_v<T, Error> ||
    std::is_convertible_v<const T&, std::string_view> || std::is_null_pointer_v<T>;
}  // namespace print_detail

class Value {
 public:
  enum class Kind {
    kNil,     // "<nil>"
    kString,  // the only kind that counts as a string for the print rule
    kInt,
    kUint,
    kFloat64,  // shortest round-trip form, exponent form outside 1e-4 <= |x| < 1e6
    kFloat32,
    kBool,      // "true" / "false"
    kError,     // the error's text
    kDuration,  // "1m30s", "800ms", "0s"
    kTime,      // "2006-01-02 15:04:05.999999999 -0700 MST", in local time
    kText,      // any other value, kept as its text form
  };
  using SysTime = std::chrono::system_clock::time_point;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(std::in_place_index<1>, s ? s : "") {}
  Value(std::string s) : v_(std::in_place_index<1>, std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_index<1>, s) {}
  Value(char c) : v_(std::in_place_index<1>, 1, c) {}
  Value(bool b) : v_(std::in_place_index<6>, b) {}
  template <std::signed_integral T>
  requires(!std::is_same_v<T, char> && !std::is_same_v<T, bool>) Value(T v)
      : v_(std::in_place_index<2>, static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T v)
      : v_(std::in_place_index<3>, static_cast<uint64_t>(v)) {}
  Value(double d) : v_(std::in_place_index<4>, d) {}
  Value(float f) : v_(std::in_place_index<5>, f) {}
  Value(Error e) : v_(std::in_place_index<7>, std::move(e)) {}
  Value(const std::optional<Error>& e) {
    if (e) v_.emplace<7>(*e);
  }
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::in_place_index<8>, std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(SysTime t) : v_(std::in_place_index<9>, t) {}
  // Any other value with a text form of its own: a String() member, a String(v) function
  // found by argument-dependent lookup, or an output operator.
  template <typename T>
  requires(!print_detail::Builtin<T> &&
           (print_detail::HasStringMethod<T> || print_detail::HasStringFunction<T> ||
            print_detail::Streamable<T>)) Value(const T& v)
      : v_(std::in_place_index<10>, TextOf(v)) {}

  // A value that is not a string but is written as this text.
  static Value Text(std::string text) {
    Value v;
    v.v_.emplace<10>(std::move(text));
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsString() const { return kind() == Kind::kString; }

  // Accessors; each is valid only for its kind.
  const std::string& str() const { return std::get<1>(v_); }
  int64_t int_value() const { return std::get<2>(v_); }
  uint64_t uint_value() const { return std::get<3>(v_); }
  double float_value() const {
    return kind() == Kind::kFloat32 ? std::get<5>(v_) : std::get<4>(v_);
  }
  bool bool_value() const { return std::get<6>(v_); }
  const Error& error() const { return std::get<7>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<8>(v_); }
  SysTime time() const { return std::get<9>(v_); }
  const std::string& text() const { return std::get<10>(v_); }

  // The default text form.
  std::string String() const;
  void AppendTo(std::string& out) const;

 private:
  template <typename T>
  static std::string TextOf(const T& v) {
    if constexpr (print_detail::HasStringMethod<T>) {
      return std::string(v.String());
    } else if constexpr (print_detail::HasStringFunction<T>) {
      return print_detail::CallString(v);
    } else {
      std::ostringstream os;
      os << v;
      return std::move(os).str();
    }
  }

  std::variant<std::monostate, std::string, int64_t, uint64_t, double, float, bool, Error,
               std::chrono::nanoseconds, SysTime, std::string>
      v_;
};

// The text forms of single kinds, as Value writes them.
void AppendFloat(std::string& out, double d, int bits = 64);
void AppendTime(std::string& out, Value::SysTime t);

// The values joined by the print rule.
void AppendSprint(std::string& out, std::span<const Value> values);
std::string Sprint(std::span<const Value> values);

template <typename... A>
requires(sizeof...(A) != 1 || !(std::is_convertible_v<const A&, std::span<const Value>> &&
                                ...)) std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const Value values[] = {Value(args)...};
    return Sprint(std::span<const Value>(values));
  }
}

}  // namespace base
