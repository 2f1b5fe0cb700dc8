// Fuzz target: the REST runtime's JSON decoding of answers from the appliance and the nodes,
// into free-form values and into generated records, and the writing of what it decoded.
// Besides the sanitizers' faults, a decoded value that does not write, or whose writing does not
// decode to the same value, is a fault (abort).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cvapi/omlar/omlar.gen.h"
#include "cvapi/restclient/restclient.h"
#include "cvapi/vesk/vesk.gen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)restclient::DecodeBody<vesk::GetConnList>(body);
  (void)restclient::DecodeBody<omlar::FindNodeByIDResponse>(body);
  (void)restclient::DecodeBody<omlar::GetSessionResponse>(body);
  std::optional<nlohmann::json> object;
  (void)restclient::DecodeAnswer(body, restclient::AnswerKind::kObject, object);

  auto value = restclient::ParseJSON(body);
  if (!value) return 0;
  nlohmann::json copy;
  if (!restclient::Decode(*value, copy, "fuzz")) std::abort();  // parsed: within the cap
  auto text = restclient::EncodeValue(copy);
  if (!text) {
    // Only a number the writer cannot write (one that overflowed to infinity) is refused.
    if (text.error().Text().rfind("json: unsupported value: ", 0) != 0) std::abort();
    return 0;
  }
  auto again = restclient::ParseJSON(*text);
  if (!again || *again != *value) std::abort();
  return 0;
}
