// Key: a value of any type that names what the brask tools coalesce or publish under. Two
// keys are equal when they hold values of the same type that compare equal, so keys of
// different kinds never collide even when their values look alike. Text (a C string or a
// string view) is held as std::string, so "a" and std::string("a") are one key. The empty
// key (default-constructed) is a key of its own.
//
// A key type needs operator== and a std::hash specialisation. Its text form (used in
// messages) is the default text form of the print rule (base::Value) when the type has one,
// the type's name otherwise.
//
// Thread safety: a Key is immutable; copies share their value and may be used from any
// thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "base/print.h"

namespace brask {

namespace key_detail {

template <typename T>
concept Printable = std::constructible_from<base::Value, const T&>;

// The readable name of a type.
std::string TypeName(const std::type_info& type);

}  // namespace key_detail

// What a type needs to serve as a key.
template <typename T>
concept KeyValue = std::equality_comparable<T> && std::copy_constructible<T> &&
    requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<size_t>;
};

class Key {
 public:
  // The empty key.
  Key() = default;

  Key(const char* text) : Key(std::string(text)) {}       // NOLINT: implicit by design
  Key(std::string_view text) : Key(std::string(text)) {}  // NOLINT: implicit by design

  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, Key> &&
           !std::convertible_to<T, std::string_view> && KeyValue<std::remove_cvref_t<T>>)
      Key(T&& value)  // NOLINT: implicit by design
      : rep_(std::make_shared<Holder<std::remove_cvref_t<T>>>(std::forward<T>(value))) {}

  Key(std::string text) : rep_(std::make_shared<Holder<std::string>>(std::move(text))) {}  // NOLINT

  bool operator==(const Key& other) const {
    if (rep_ == other.rep_) return true;
    if (!rep_ || !other.rep_) return false;
    return rep_->Type() == other.rep_->Type() && rep_->Equal(*other.rep_);
  }

  size_t Hash() const { return rep_ ? rep_->Hash() : 0; }

  // The key's default text form: "<nil>" for the empty key.
  std::string Text() const { return rep_ ? rep_->Text() : "<nil>"; }

  // The stored value if the key holds a T, else nullptr.
  template <typename T>
  const T* Get() const {
    if (!rep_ || rep_->Type() != typeid(T)) return nullptr;
    return &static_cast<const Holder<T>*>(rep_.get())->value;
  }

 private:
  struct Rep {
    virtual ~Rep() = default;
    virtual std::type_index Type() const = 0;
    virtual bool Equal(const Rep& other) const = 0;  // other has the same type
    virtual size_t Hash() const = 0;
    virtual std::string Text() const = 0;
  };

  template <typename T>
  struct Holder final : Rep {
    template <typename U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    std::type_index Type() const override { return typeid(T); }
    bool Equal(const Rep& other) const override {
      return value == static_cast<const Holder&>(other).value;
    }
    size_t Hash() const override {
      size_t h = std::hash<T>{}(value);
      // Mix in the type, so equal-looking values of two types spread apart.
      return h ^
             (std::type_index(typeid(T)).hash_code() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
    std::string Text() const override {
      if constexpr (key_detail::Printable<T>) {
        return base::Value(value).String();
      } else {
        return key_detail::TypeName(typeid(T));
      }
    }
    T value;
  };

  std::shared_ptr<const Rep> rep_;
};

struct KeyHash {
  size_t operator()(const Key& k) const { return k.Hash(); }
};

}  // namespace brask
