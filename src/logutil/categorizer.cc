#include "logutil/categorizer.h"

#include <charconv>

namespace logutil {
namespace {

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string Category::String() const {
  std::string out;
  out.reserve(File.size() + Function.size() + 24);
  out += File;
  out.push_back(':');
  AppendNumber(out, Line);
  out.push_back(' ');
  out += Function;
  out.push_back(':');
  AppendNumber(out, Column);
  return out;
}

size_t CategoryHash::operator()(const Category& c) const noexcept {
  size_t h = std::hash<std::string_view>()(c.File);
  h ^= std::hash<std::string_view>()(c.Function) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(c.Line) * 0x100000001b3ULL + static_cast<size_t>(c.Column);
  return h;
}

std::optional<Category> CallerCategorizer::Categorize(Level, std::source_location site,
                                                      Values) const {
  if (Skip + 6 <= 0) return std::nullopt;
  return Category{site.file_name(), site.line(), site.function_name(), site.column()};
}

CategorizerPtr CallerCategorizer::WithError(base::Error) const {
  return std::make_shared<CallerCategorizer>(Skip);
}
CategorizerPtr CallerCategorizer::WithField(std::string, base::Value) const {
  return std::make_shared<CallerCategorizer>(Skip);
}
CategorizerPtr CallerCategorizer::WithFields(Fields) const {
  return std::make_shared<CallerCategorizer>(Skip);
}

std::optional<Category> IgnoreDebugCategorizer::Categorize(Level level, std::source_location site,
                                                           Values values) const {
  if (static_cast<uint32_t>(level) >= static_cast<uint32_t>(Level::kDebug)) return std::nullopt;
  return wrapped_->Categorize(level, site, values);
}

bool IgnoreDebugCategorizer::MayCategorize(Level level) const {
  return static_cast<uint32_t>(level) < static_cast<uint32_t>(Level::kDebug) &&
         wrapped_->MayCategorize(level);
}

CategorizerPtr IgnoreDebugCategorizer::WithError(base::Error) const {
  return std::make_shared<IgnoreDebugCategorizer>(wrapped_);
}
CategorizerPtr IgnoreDebugCategorizer::WithField(std::string, base::Value) const {
  return std::make_shared<IgnoreDebugCategorizer>(wrapped_);
}
CategorizerPtr IgnoreDebugCategorizer::WithFields(Fields) const {
  return std::make_shared<IgnoreDebugCategorizer>(wrapped_);
}

}  // namespace logutil
