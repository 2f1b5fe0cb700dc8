// Error values: an immutable text with an optional kind, an optional RPC status code, an
// optional typed detail and the errors it wraps. Errors are returned, never thrown.
//
// Thread safety: an Error is immutable; copies share their representation and may be used
// from any thread.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// What kind of failure an error is. Kinds are tested with Error::Is, never by text.
enum class ErrorKind {
  kUnknown = 0,
  kCanceled,          // the caller's scope was cancelled
  kDeadlineExceeded,  // the caller's deadline passed
  kStatus,            // carries an RPC status code (Error::Code)
  kNotFound,          // the named thing does not exist
  kAlreadyExists,
  kInvalidArgument,    // bad input from outside
  kUnsupportedObject,  // a store declines an object (a union tries the next store)
  kEOF,                // end of a stream
  kClosed,             // the channel, pipe or resource was closed
  kUnsupported,        // the operation is not supported
};

// A typed payload that an error may carry; found again with Error::As.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An error with this text and kind.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kUnknown);

  // An error carrying an RPC status code (the gRPC numbering, 0..16).
  static Error WithCode(int code, std::string text);
  // An error carrying a detail that callers find with As<T>().
  static Error WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string text,
                          ErrorKind kind = ErrorKind::kUnknown);

  // The full text.
  const std::string& Text() const;
  // The kind of this error itself (not of what it wraps).
  ErrorKind Kind() const;

  // True if this error or any error it wraps (joined ones included) has this kind.
  bool Is(ErrorKind kind) const;
  // The first RPC status code found in this error or what it wraps.
  std::optional<int> Code() const;
  // The first detail of type T found in this error or what it wraps.
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(
        FindDetail([](const ErrorDetail* d) { return dynamic_cast<const T*>(d) != nullptr; }));
  }
  const ErrorDetail* Detail() const;

  // The errors this one wraps (one for a wrap, several for a join, none for a leaf).
  const std::vector<Error>& Causes() const;

  // A new error "prefix: <this text>" that wraps this one.
  Error Wrap(std::string_view prefix) const;
  // A new error with exactly this text that wraps this one.
  Error WrapAs(std::string text, ErrorKind kind = ErrorKind::kUnknown) const;

  bool operator==(const Error& other) const = delete;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep);
  const ErrorDetail* FindDetail(bool (*match)(const ErrorDetail*)) const;
  friend Error Join(std::vector<Error> errors);
  std::shared_ptr<const Rep> rep_;
};

// Joins several errors into one whose text is the texts joined with " | " and which Is every
// kind its members are. A single error is returned as it is.
Error Join(std::vector<Error> errors);
// Joins the errors that are present; nullopt when none is.
std::optional<Error> JoinPresent(std::initializer_list<std::optional<Error>> errors);

// Ready-made errors for the common kinds.
Error Canceled();          // "context canceled"
Error DeadlineExceeded();  // "context deadline exceeded"
Error EndOfFile();         // "EOF"
Error ClosedPipe();        // "io: read/write on closed pipe"

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Err(std::string text, ErrorKind kind = ErrorKind::kUnknown) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline Status Ok() { return {}; }

}  // namespace base
