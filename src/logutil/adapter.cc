#include "logutil/adapter.h"

#include <utility>

namespace logutil {
namespace {
const std::shared_ptr<const Fields>& NoFields() {
  static const std::shared_ptr<const Fields> none = std::make_shared<const Fields>();
  return none;
}
}  // namespace

Adapter::Adapter(std::shared_ptr<const Writer> writer) : Adapter(std::move(writer), nullptr) {}

Adapter::Adapter(std::shared_ptr<const Writer> writer, std::shared_ptr<const Fields> fields)
    : writer_(std::move(writer)), fields_(fields ? std::move(fields) : NoFields()) {}

void Adapter::Output(Level level, std::source_location, Values values) const {
  level = WrittenLevel(level);
  if (!writer_->Enabled(level)) return;
  std::string msg;
  base::AppendSprint(msg, values);
  writer_->Write(level, msg, *fields_);
}

bool Adapter::Enabled(Level level) const { return writer_->Enabled(WrittenLevel(level)); }

FieldLoggerPtr Adapter::WithError(base::Error err) const {
  return WithField("error", std::move(err));
}

FieldLoggerPtr Adapter::WithField(std::string key, base::Value value) const {
  auto fields = std::make_shared<Fields>(*fields_);
  (*fields)[std::move(key)] = std::move(value);
  return std::make_shared<Adapter>(writer_, std::move(fields));
}

FieldLoggerPtr Adapter::WithFields(Fields add) const {
  auto fields = std::make_shared<Fields>(*fields_);
  for (auto& [key, value] : add) (*fields)[key] = std::move(value);
  return std::make_shared<Adapter>(writer_, std::move(fields));
}

FieldLoggerPtr NewAdapter() { return NewAdapter(StandardWriter()); }
FieldLoggerPtr NewAdapter(std::shared_ptr<const Writer> writer) {
  return std::make_shared<Adapter>(std::move(writer));
}

}  // namespace logutil
