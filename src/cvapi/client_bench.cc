// 2,000 sequential GETs to the fake appliance through cvapi::Client over one reused TLS
// connection, beside one curl process given the same 2,000 URLs (it reuses its connection
// too), in the same run. The "vs_curl" counter of the client's run is its time over curl's.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cvapi/client.h"
#include "fakes/fake_appliance.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr int kRequests = 2000;

struct Env {
  fakes::FakeAppliance* fa = nullptr;
  std::shared_ptr<cvapi::Client> client;
  std::string curl_config;
  double curl_seconds = 0;
};

Env& Shared() {
  // The fake is stopped at exit; the client is left to the end of the process.
  static std::unique_ptr<fakes::FakeAppliance> fake;
  static Env* env = [] {
    auto* e = new Env();
    auto fa = fakes::FakeAppliance::Start();
    if (!fa) {
      fprintf(stderr, "fake appliance: %s\n", fa.error().Text().c_str());
      std::abort();
    }
    fake = std::move(*fa);
    e->fa = fake.get();
    cvapi::HTTPConfig http{.TLS = {.Crt = e->fa->Cert("client.crt"),
                                   .Key = e->fa->Cert("client.key"),
                                   .CA = e->fa->Cert("ca.crt")}};
    auto c = cvapi::Client::New(cvapi::Config{
        .Context = base::Background(),
        .BaseURL = e->fa->URL(),
        .GracePeriod = 10s,
        .ClientProvider = [http](const base::Context& ctx) { return http.ClientProvider(ctx); }});
    if (!c) std::abort();
    e->client = *c;
    e->curl_config = "/tmp/pellix-cvapi-bench-" + std::to_string(getpid()) + ".curl";
    std::ofstream out(e->curl_config);
    for (int i = 0; i < kRequests; ++i) {
      out << "url = \"" << e->fa->URL() << "/api/v3/system/secondary\"\noutput = \"/dev/null\"\n";
    }
    std::atexit([] { std::remove(env->curl_config.c_str()); });
    return e;
  }();
  return *env;
}

void BM_Curl(benchmark::State& state) {
  Env& e = Shared();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-s",
                                     "--cacert",
                                     e.fa->Cert("ca.crt"),
                                     "--cert",
                                     e.fa->Cert("client.crt"),
                                     "--key",
                                     e.fa->Cert("client.key"),
                                     "-K",
                                     e.curl_config};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("curl did not start");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    e.curl_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["requests_per_s"] = kRequests / e.curl_seconds;
}

void BM_Client(benchmark::State& state) {
  Env& e = Shared();
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      auto req = httputil::NewRequest("GET", e.fa->URL() + "/api/v3/system/secondary", nullptr);
      auto r = e.client->Do(*req);
      if (!r || r->status_code != 200) {
        state.SkipWithError("request failed");
        return;
      }
      auto body = base::ReadAll(*r->body);
      (void)r->body->Close();
      benchmark::DoNotOptimize(body);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["requests_per_s"] = kRequests / seconds;
  if (e.curl_seconds > 0) state.counters["vs_curl"] = seconds / e.curl_seconds;
}

BENCHMARK(BM_Curl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Client)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
