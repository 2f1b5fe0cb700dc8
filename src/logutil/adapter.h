// Adapter: the FieldLogger over the program's Writer. Level operations write one entry through
// the writer (which decides by its level whether it is written); WithError, WithField and
// WithFields give a new Adapter over the same writer with the fields added. Since the writer
// is shared, a change of its level or layout applies to every adapter made from it.
//
// Thread safety: immutable; may be used from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "logutil/logger.h"
#include "logutil/writer.h"

namespace logutil {

class Adapter final : public FieldLogger {
 public:
  explicit Adapter(std::shared_ptr<const Writer> writer);
  Adapter(std::shared_ptr<const Writer> writer, std::shared_ptr<const Fields> fields);

  void Output(Level level, std::source_location site, Values values) const override;
  bool Enabled(Level level) const override;
  FieldLoggerPtr WithError(base::Error err) const override;
  FieldLoggerPtr WithField(std::string key, base::Value value) const override;
  FieldLoggerPtr WithFields(Fields fields) const override;

  const Fields& fields() const { return *fields_; }

 private:
  std::shared_ptr<const Writer> writer_;
  std::shared_ptr<const Fields> fields_;
};

// An Adapter over the process's standard-error writer.
FieldLoggerPtr NewAdapter();
FieldLoggerPtr NewAdapter(std::shared_ptr<const Writer> writer);

}  // namespace logutil
