#include "base/error.h"

#include <utility>

namespace base {

struct Error::Rep {
  std::string text;
  ErrorKind kind = ErrorKind::kUnknown;
  std::optional<int> code;
  std::shared_ptr<const ErrorDetail> detail;
  std::vector<Error> causes;
};

Error::Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

Error::Error(std::string text, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  rep_ = std::move(rep);
}

Error Error::WithCode(int code, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = ErrorKind::kStatus;
  rep->code = code;
  return Error(std::move(rep));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string text,
                        ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  rep->detail = std::move(detail);
  return Error(std::move(rep));
}

const std::string& Error::Text() const { return rep_->text; }
ErrorKind Error::Kind() const { return rep_->kind; }
const ErrorDetail* Error::Detail() const { return rep_->detail.get(); }
const std::vector<Error>& Error::Causes() const { return rep_->causes; }

bool Error::Is(ErrorKind kind) const {
  if (rep_->kind == kind) return true;
  for (const auto& c : rep_->causes) {
    if (c.Is(kind)) return true;
  }
  return false;
}

std::optional<int> Error::Code() const {
  if (rep_->code) return rep_->code;
  for (const auto& c : rep_->causes) {
    if (auto code = c.Code()) return code;
  }
  return std::nullopt;
}

const ErrorDetail* Error::FindDetail(bool (*match)(const ErrorDetail*)) const {
  if (rep_->detail && match(rep_->detail.get())) return rep_->detail.get();
  for (const auto& c : rep_->causes) {
    if (const ErrorDetail* p = c.FindDetail(match)) return p;
  }
  return nullptr;
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += rep_->text;
  return WrapAs(std::move(text));
}

Error Error::WrapAs(std::string text, ErrorKind kind) const {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  rep->causes.push_back(*this);
  return Error(std::move(rep));
}

Error Join(std::vector<Error> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  auto rep = std::make_shared<Error::Rep>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) rep->text += " | ";
    rep->text += errors[i].Text();
  }
  rep->causes = std::move(errors);
  return Error(std::move(rep));
}

std::optional<Error> JoinPresent(std::initializer_list<std::optional<Error>> errors) {
  std::vector<Error> present;
  for (const auto& e : errors) {
    if (e) present.push_back(*e);
  }
  if (present.empty()) return std::nullopt;
  return Join(std::move(present));
}

Error Canceled() {
  static const Error e("context canceled", ErrorKind::kCanceled);
  return e;
}
Error DeadlineExceeded() {
  static const Error e("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}
Error EndOfFile() {
  static const Error e("EOF", ErrorKind::kEOF);
  return e;
}
Error ClosedPipe() {
  static const Error e("io: read/write on closed pipe", ErrorKind::kClosed);
  return e;
}

}  // namespace base
