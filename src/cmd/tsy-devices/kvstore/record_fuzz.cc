// Fuzz target: loading one record file of the debug store (the folder's bytes as an operator or
// an attacker left them), through the store's walk, the record checks and the JSON mapping.
// Besides the sanitizers' faults, a record that loads but has another id than its key, or that
// does not come back the same after it is stored and loaded again, is a fault (abort).
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/tsy-devices/kvstore/kvstore.h"
#include "objstore/memstore_test.h"

namespace {

constexpr char kKey[] = "rec";

std::shared_ptr<tsydevices::kvstore::ObjectStore> Store(
    std::shared_ptr<objstore::testing::MemStore> data) {
  auto s = std::make_shared<tsydevices::kvstore::ObjectStore>();
  s->encoding = std::make_shared<tsydevices::kvstore::JSONEncoding>();
  s->Data = std::move(data);
  s->RangeFunc = [](const base::Context&, const std::function<void(std::string)>& fn) {
    fn(kKey);
    return base::Status();
  };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto files = std::make_shared<objstore::testing::MemStore>();
  files->data[kKey] = std::string(reinterpret_cast<const char*>(data), size);
  auto store = Store(files);
  std::optional<tsydevices::device::Device_State> loaded;
  base::Status st =
      store->Range(base::Background(), [&](tsydevices::device::Device_State r) { loaded = r; });
  if (!st) {
    if (loaded) std::abort();  // a refused record reaches no caller
    return 0;
  }
  if (!loaded || loaded->id() != kKey) std::abort();
  // What the store writes it reads back the same.
  if (!store->Store(base::Background(), *loaded)) std::abort();
  std::optional<tsydevices::device::Device_State> again;
  if (!store->Range(base::Background(), [&](tsydevices::device::Device_State r) { again = r; }))
    std::abort();
  if (!again || !google::protobuf::util::MessageDifferencer::Equals(*loaded, *again)) std::abort();
  return 0;
}
