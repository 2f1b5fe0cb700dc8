// Categorizers: they give a message the category under which the rate-limited link counts it,
// or no category, in which case the message is never limited.
//
// CallerCategorizer's category is the call site of the logging call. The call site is the
// source position captured where the call is written (logger.h), so no stack is walked and the
// frames of the logging component itself can never be taken for it. Its text form is
// "<file>:<line> <function>:<column>": two calls in one function differ in their line, and two
// on one line in the last number.
//
// Thread safety: categorizers are immutable; Categorize may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logutil/logger.h"

namespace logutil {

// The category of one call site. File and Function point at static text.
struct Category {
  std::string_view File;
  int64_t Line = 0;
  std::string_view Function;
  int64_t Column = 0;

  std::string String() const;
  bool operator==(const Category& o) const {
    return Line == o.Line && Column == o.Column && File == o.File && Function == o.Function;
  }
};

struct CategoryHash {
  size_t operator()(const Category& c) const noexcept;
};

class Categorizer;
using CategorizerPtr = std::shared_ptr<const Categorizer>;

class Categorizer {
 public:
  virtual ~Categorizer() = default;
  // The message's category; nullopt when it has none.
  virtual std::optional<Category> Categorize(Level level, std::source_location site,
                                             Values values) const = 0;
  // False when no message of this level gets a category.
  virtual bool MayCategorize(Level) const { return true; }
  // Called when the logger holding the categorizer is derived.
  virtual CategorizerPtr WithError(base::Error err) const = 0;
  virtual CategorizerPtr WithField(std::string key, base::Value value) const = 0;
  virtual CategorizerPtr WithFields(Fields fields) const = 0;
};

// Categorises by call site. A Skip of -6 or less gives no category; the programs use 0. (The
// call site is captured at the call itself, so there are no further frames to pass over and a
// positive Skip acts as 0.)
class CallerCategorizer final : public Categorizer {
 public:
  explicit CallerCategorizer(int64_t skip = 0) : Skip(skip) {}

  std::optional<Category> Categorize(Level level, std::source_location site,
                                     Values values) const override;
  // A categorizer equal to the receiver.
  CategorizerPtr WithError(base::Error err) const override;
  CategorizerPtr WithField(std::string key, base::Value value) const override;
  CategorizerPtr WithFields(Fields fields) const override;

  const int64_t Skip;
};

// Gives debug, trace and any less severe message no category without asking the wrapped
// categorizer; levels panic to info get the wrapped categorizer's answer.
class IgnoreDebugCategorizer final : public Categorizer {
 public:
  explicit IgnoreDebugCategorizer(CategorizerPtr wrapped) : wrapped_(std::move(wrapped)) {}

  std::optional<Category> Categorize(Level level, std::source_location site,
                                     Values values) const override;
  bool MayCategorize(Level level) const override;
  // A new IgnoreDebugCategorizer around the same (underived) wrapped categorizer.
  CategorizerPtr WithError(base::Error err) const override;
  CategorizerPtr WithField(std::string key, base::Value value) const override;
  CategorizerPtr WithFields(Fields fields) const override;

 private:
  CategorizerPtr wrapped_;
};

}  // namespace logutil
