// The driver of the fuzz targets (each <x>_fuzz.cc of a package defines LLVMFuzzerTestOneInput,
// the entry libFuzzer calls, so a target builds with either). It runs every seed once, then
// mutates the seeds at random and runs the mutants until the time is up. The targets are built
// with the sanitizers: a fault is their report, after which the input that caused it is written
// to crash-<hash> in the current directory and its path printed.
//
//   <target> [--seconds N] [--runs N] [--seed N] [--max-len N] <seed dir or file>...
//
// Without --seconds and --runs the inputs are run once each (to replay a crash file). The seed
// of the random source is printed, and PELLIX_FUZZ_SEED sets it, so a run can be repeated.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input being run, for the crash handlers.
const std::string* current = nullptr;

// Writes the current input to crash-<hash> with async-signal-safe calls only.
void SaveCurrent() {
  if (current == nullptr) return;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : *current) h = (h ^ c) * 1099511628211ull;
  char name[32] = "crash-";
  for (int i = 0; i < 16; ++i) name[6 + i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
  name[22] = '\0';
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t off = 0;
    while (off < current->size()) {
      ssize_t n = ::write(fd, current->data() + off, current->size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  const char msg[] = "\nfuzz: the input is in ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, name, 22);
  (void)!::write(2, "\n", 1);
}

void OnSignal(int sig) {
  SaveCurrent();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes and words that parsers of JSON, XML and the other text forms treat specially.
const std::vector<std::string>& Tokens() {
  static const std::vector<std::string> t = {
      "{", "}", "[", "]", "\"", ":", ",", "\\", "\\u0000", "\\ud800", "\\udc00", "\\uffff", "null",
      "true", "false", "0", "-0", "1e999", "-1e-999", "1.5e308", "9223372036854775808",
      "-9223372036854775809", "18446744073709551616", "0.1", "\"id\"", "\"nmap_scans\"",
      "\"conns\"", "\"addresses\"", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      std::string(1, '\0'), "\n", "\r\n", " ", "/*", "NaN", "Infinity", "\"\\\"\"",
      // XML
      "<", ">", "</", "/>", "=\"", "&amp;", "&#x0;", "&#xa;", "&#1114112;", "<![CDATA[", "]]>",
      "<!--", "-->", "<?xml version=\"1.0\"?>", "<!DOCTYPE x [<!ENTITY e \"e\">]>", "&e;", "<host>",
      "<port portid=\"1\">", "addrtype=\"mac\""};
  return t;
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  std::string Mutate(const std::vector<std::string>& pool) {
    std::string s = pool[Below(pool.size())];
    const size_t steps = 1 + Below(6);
    for (size_t i = 0; i < steps; ++i) Step(s, pool);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  size_t Below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  void Step(std::string& s, const std::vector<std::string>& pool) {
    const size_t at = Below(s.size() + 1);
    switch (Below(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // a random byte
        if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
        break;
      case 2:  // insert random bytes
        s.insert(at, std::string(1 + Below(8), static_cast<char>(Below(256))));
        break;
      case 3:  // insert a token
        s.insert(at, Tokens()[Below(Tokens().size())]);
        break;
      case 4:  // erase a range
        if (!s.empty()) s.erase(Below(s.size()), 1 + Below(16));
        break;
      case 5: {  // repeat a range (deep nesting, long texts)
        if (s.empty()) break;
        const size_t from = Below(s.size());
        const std::string piece = s.substr(from, 1 + Below(8));
        const size_t times = 1 + Below(Below(2) ? 8 : 2000);
        std::string run;
        for (size_t k = 0; k < times && run.size() < max_len_; ++k) run += piece;
        s.insert(from, run);
        break;
      }
      case 6: {  // splice in part of another seed
        const std::string& other = pool[Below(pool.size())];
        if (other.empty()) break;
        const size_t from = Below(other.size());
        s.insert(at, other.substr(from, 1 + Below(other.size() - from)));
        break;
      }
      case 7:  // cut the end
        s.resize(at);
        break;
      default: {  // swap two bytes
        if (s.size() < 2) break;
        std::swap(s[Below(s.size())], s[Below(s.size())]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

void Run(const std::string& input) {
  current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  uint64_t runs = 0;
  size_t max_len = 1 << 16;
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("PELLIX_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--seconds" || a == "--runs" || a == "--seed" || a == "--max-len") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--seconds") seconds = std::strtod(v, nullptr);
      if (a == "--runs") runs = std::strtoull(v, nullptr, 10);
      if (a == "--seed") seed = std::strtoull(v, nullptr, 10);
      if (a == "--max-len") max_len = std::strtoull(v, nullptr, 10);
      continue;
    }
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) inputs.push_back(ReadFile(f));
    } else if (std::filesystem::is_regular_file(p)) {
      inputs.push_back(ReadFile(p));
    } else {
      std::fprintf(stderr, "fuzz: no such seed file or folder: %s\n", argv[i]);
      return 2;
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(SaveCurrent);
#endif
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::signal(sig, OnSignal);

  Run("");
  for (const auto& in : inputs) Run(in);
  if (seconds <= 0 && runs == 0) {
    std::fprintf(stderr, "fuzz: ran %zu inputs\n", inputs.size());
    return 0;
  }
  if (inputs.empty()) inputs.push_back("");
  std::fprintf(stderr, "fuzz: %zu seeds, random seed %llu (PELLIX_FUZZ_SEED repeats the run)\n",
               inputs.size(), static_cast<unsigned long long>(seed));
  Mutator m(seed, max_len);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds > 0 ? seconds : 1e9));
  uint64_t n = 0;
  while ((runs == 0 || n < runs) && std::chrono::steady_clock::now() < until) {
    Run(m.Mutate(inputs));
    ++n;
  }
  std::fprintf(stderr, "fuzz: %llu mutated inputs run\n", static_cast<unsigned long long>(n));
  return 0;
}
