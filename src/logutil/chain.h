// Chain: a FieldLogger made of a base logger and ordered links. Every message is offered to
// the links in order; the first link that takes it ends the offer, and a message that no link
// takes is written by the base at its level.
//
// Thread safety: immutable; may be used from any thread. Links guard their own state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logutil/logger.h"

namespace logutil {

class Chain final : public FieldLogger {
 public:
  Chain(FieldLoggerPtr base, std::vector<ChainLoggerPtr> links);

  const FieldLoggerPtr& Base() const { return base_; }
  const std::vector<ChainLoggerPtr>& Links() const { return links_; }

  void Output(Level level, std::source_location site, Values values) const override;
  // The base's answer, unless a link may take or count the message.
  bool Enabled(Level level) const override;
  // A new chain over the derived base and the derived links, in the same order.
  FieldLoggerPtr WithError(base::Error err) const override;
  FieldLoggerPtr WithField(std::string key, base::Value value) const override;
  FieldLoggerPtr WithFields(Fields fields) const override;

 private:
  FieldLoggerPtr base_;
  std::vector<ChainLoggerPtr> links_;
};

}  // namespace logutil
