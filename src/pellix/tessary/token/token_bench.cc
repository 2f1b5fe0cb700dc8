// Verifying a token (ParseJWT with a key: segments, base64, both JSON parts, time claims and the
// HMAC) against the bare HMAC SHA-256 of the same signing bytes, measured in the same run.
// Run by hand: build/src/pellix/tessary/token/pellix_tessary_token_bench
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "pellix/tessary/token/token.h"

namespace {

const std::string kKey = "bench-signing-key-0123456789abcdef";

std::string Token() {
  return *pellix::tessary::token::CreateJWT(
      kKey, 600, "operator@example.com", "nodes-1234", "10.8.0.17",
      "https://192.168.10.20:8443/cgi-bin/login?lang=en", nullptr);
}

pellix::tessary::token::KeyFunc Key() {
  return [](const pellix::tessary::token::Token&) -> base::Result<std::string> { return kKey; };
}

void RawHMAC(const std::string& signing) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), out, &n);
  benchmark::DoNotOptimize(out);
}

void BM_ParseJWT(benchmark::State& state) {
  std::string tok = Token();
  pellix::tessary::token::KeyFunc key = Key();
  for (auto _ : state) {
    auto r = pellix::tessary::token::ParseJWT(tok, key);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseJWT);

void BM_HMACSHA256(benchmark::State& state) {
  std::string tok = Token();
  std::string signing = tok.substr(0, tok.rfind('.'));
  for (auto _ : state) RawHMAC(signing);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HMACSHA256);

// Both in one run, alternating batches, so that the ratio sees the same machine load.
void BM_Ratio(benchmark::State& state) {
  std::string tok = Token();
  std::string signing = tok.substr(0, tok.rfind('.'));
  pellix::tessary::token::KeyFunc key = Key();
  using Clock = std::chrono::steady_clock;
  Clock::duration parse{}, mac{};
  constexpr int kBatch = 200;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(pellix::tessary::token::ParseJWT(tok, key));
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) RawHMAC(signing);
    auto t2 = Clock::now();
    parse += t1 - t0;
    mac += t2 - t1;
  }
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["parse_per_s"] = n / std::chrono::duration<double>(parse).count();
  state.counters["hmac_per_s"] = n / std::chrono::duration<double>(mac).count();
  state.counters["ratio"] =
      std::chrono::duration<double>(parse).count() / std::chrono::duration<double>(mac).count();
}
BENCHMARK(BM_Ratio);

}  // namespace
