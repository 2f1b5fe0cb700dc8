#include "logutil/chain.h"

#include <utility>

namespace logutil {

Chain::Chain(FieldLoggerPtr base, std::vector<ChainLoggerPtr> links)
    : base_(std::move(base)), links_(std::move(links)) {}

void Chain::Output(Level level, std::source_location site, Values values) const {
  for (const ChainLoggerPtr& link : links_) {
    if (link->Log(level, site, values)) return;
  }
  Log(*base_, level, site, values);
}

bool Chain::Enabled(Level level) const {
  for (const ChainLoggerPtr& link : links_) {
    if (link->MayTake(level)) return true;
  }
  return base_->Enabled(level);
}

FieldLoggerPtr Chain::WithError(base::Error err) const {
  std::vector<ChainLoggerPtr> links;
  links.reserve(links_.size());
  for (const ChainLoggerPtr& link : links_) links.push_back(link->WithError(err));
  return std::make_shared<Chain>(base_->WithError(std::move(err)), std::move(links));
}

FieldLoggerPtr Chain::WithField(std::string key, base::Value value) const {
  std::vector<ChainLoggerPtr> links;
  links.reserve(links_.size());
  for (const ChainLoggerPtr& link : links_) links.push_back(link->WithField(key, value));
  return std::make_shared<Chain>(base_->WithField(std::move(key), std::move(value)),
                                 std::move(links));
}

FieldLoggerPtr Chain::WithFields(Fields fields) const {
  std::vector<ChainLoggerPtr> links;
  links.reserve(links_.size());
  for (const ChainLoggerPtr& link : links_) links.push_back(link->WithFields(fields));
  return std::make_shared<Chain>(base_->WithFields(std::move(fields)), std::move(links));
}

}  // namespace logutil
