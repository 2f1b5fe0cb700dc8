#include "optutil/optutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>

namespace optutil {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// A settings record with one option of every kind.
struct Config {
  bool verbose = false;
  base::Duration flush = 5s;
  std::string backend;
  std::string listen = ":80";
  std::string secret;
  int concurrency = 256;
  int64_t max_bytes = 16777215;

  std::vector<Flag> Flags() {
    return {
        Bool("verbose", "APP_VERBOSE", "enable verbose logging", &verbose),
        Duration("flush-interval", "APP_FLUSH_INTERVAL", "interval between flushes", &flush),
        String("backend-type", "APP_BACKEND_TYPE", "backend type", &backend),
        String("listen-address", "APP_LISTEN_ADDRESS", "[ADDRESS]:PORT to serve http", &listen),
        String("private-key", "AUTH_PRIVATE_KEY", "private key", &secret),
        Int("concurrency", "APP_CONCURRENCY", "maximum number of concurrent scans", &concurrency),
        Int("max-bytes", "", "max bytes", &max_bytes),
    };
  }
  bool operator==(const Config&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Config& c) {
  return os << "{verbose=" << c.verbose << " flush=" << c.flush.count() << "ns backend=\""
            << c.backend << "\" listen=\"" << c.listen << "\" secret=\"" << c.secret
            << "\" concurrency=" << c.concurrency << " max_bytes=" << c.max_bytes << "}";
}

App MakeApp(Config& cfg) {
  return App{.name = "tsy-test",
             .usage = "Tessary test service",
             .version = "1.3.4",
             .description = "Service which tests things,\nincluding option parsing.",
             .flags = cfg.Flags(),
             .build = {.date = "2024-05-06T07:08:09Z", .user = "builder", .version = "v1-2-gabc"}};
}

Io WithEnv(const Env& env) {
  return Io{.getenv = [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }};
}

TEST(Parse, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    void (*want)(Config&);
  };
  const Case cases[] = {
      {{}, {}, [](Config&) {}},
      {{"--"}, {}, [](Config&) {}},
      {{"--verbose"}, {}, [](Config& c) { c.verbose = true; }},
      {{"-verbose"}, {}, [](Config& c) { c.verbose = true; }},
      {{"--verbose=T"}, {}, [](Config& c) { c.verbose = true; }},
      {{"--verbose", "-verbose=False"}, {}, [](Config&) {}},  // the last one wins
      {{"--flush-interval", "1m30s"}, {}, [](Config& c) { c.flush = 90s; }},
      {{"-flush-interval=800ms"}, {}, [](Config& c) { c.flush = 800ms; }},
      {{"--flush-interval=0"}, {}, [](Config& c) { c.flush = 0s; }},
      {{"--flush-interval=-1.5m"}, {}, [](Config& c) { c.flush = -90s; }},
      {{"--backend-type", "debug"}, {}, [](Config& c) { c.backend = "debug"; }},
      {{"--backend-type=a=b"}, {}, [](Config& c) { c.backend = "a=b"; }},
      // A value is the next word even when it looks like an option.
      {{"-backend-type", "-debug"}, {}, [](Config& c) { c.backend = "-debug"; }},
      {{"--listen-address", "--verbose"}, {}, [](Config& c) { c.listen = "--verbose"; }},
      {{"--listen-address", ""}, {}, [](Config& c) { c.listen = ""; }},
      {{"--listen-address="}, {{"APP_LISTEN_ADDRESS", ":9"}}, [](Config& c) { c.listen = ""; }},
      {{"--concurrency", "-5"}, {}, [](Config& c) { c.concurrency = -5; }},
      {{"-concurrency=+7"}, {}, [](Config& c) { c.concurrency = 7; }},
      {{"--max-bytes=-9223372036854775808"}, {}, [](Config& c) { c.max_bytes = INT64_MIN; }},
      {{"--verbose", "--backend-type", "debug", "--flush-interval=2h"},
       {},
       [](Config& c) {
         c.verbose = true;
         c.backend = "debug";
         c.flush = 2h;
       }},
      // The environment fills what the command line leaves out; the command line wins.
      {{},
       {{"APP_VERBOSE", "1"},
        {"APP_FLUSH_INTERVAL", "10m"},
        {"APP_BACKEND_TYPE", "tollan"},
        {"APP_CONCURRENCY", "3"},
        {"AUTH_PRIVATE_KEY", "k"}},
       [](Config& c) {
         c.verbose = true;
         c.flush = 10min;
         c.backend = "tollan";
         c.concurrency = 3;
         c.secret = "k";
       }},
      {{"--flush-interval=1m", "-verbose=false"},
       {{"APP_VERBOSE", "true"}, {"APP_FLUSH_INTERVAL", "10m"}},
       [](Config& c) { c.flush = 1min; }},
      // An option on the command line means its variable is not read at all.
      {{"--verbose"}, {{"APP_VERBOSE", "yes"}}, [](Config& c) { c.verbose = true; }},
      // An empty variable counts as unset.
      {{}, {{"APP_VERBOSE", ""}, {"APP_LISTEN_ADDRESS", ""}}, [](Config&) {}},
  };
  for (const auto& c : cases) {
    Config got, want;
    c.want(want);
    auto outcome = Parse(MakeApp(got), c.args, WithEnv(c.env));
    ASSERT_TRUE(outcome.has_value())
        << testing::PrintToString(c.args) << ": " << outcome.error().Text();
    EXPECT_EQ(*outcome, Outcome::kRun);
    EXPECT_EQ(got, want) << testing::PrintToString(c.args);
  }
}

TEST(Parse, RefusedCommandLinesWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string text;
    bool command_line = true;  // the command line, not the environment, is at fault
  };
  const Case cases[] = {
      {{"--verbose=yes"},
       {},
       R"(invalid value "yes" for option --verbose: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {{"--verbose="},
       {},
       R"(invalid value "" for option --verbose: strconv.ParseBool: parsing "": invalid syntax)"},
      {{"--verbose", "false"}, {}, R"(unexpected argument "false")"},
      {{"--backend-type=x", "--flush-interval", "5"},
       {},
       R"(invalid value "5" for option --flush-interval: time: missing unit in duration "5")"},
      {{"--flush-interval=1e3s"},
       {},
       R"(invalid value "1e3s" for option --flush-interval: time: unknown unit "e" in duration "1e3s")"},
      {{"--verbose", "--flush-interval"}, {}, "option --flush-interval needs a value"},
      {{"-backend-type"}, {}, "option -backend-type needs a value"},
      {{"--bogus"}, {}, "unknown option --bogus"},
      {{"-verbose", "-bogus=1"}, {}, "unknown option -bogus=1"},
      {{"verbose"}, {}, R"(unexpected argument "verbose")"},
      {{"--", "--verbose"}, {}, R"(unexpected argument "--verbose")"},
      {{"--concurrency=abc"},
       {},
       R"(invalid value "abc" for option --concurrency: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--concurrency=+-1"},
       {},
       R"(invalid value "+-1" for option --concurrency: strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {{"--concurrency= 1"},
       {},
       R"(invalid value " 1" for option --concurrency: strconv.ParseInt: parsing " 1": invalid syntax)"},
      {{"--concurrency=2147483648"},
       {},
       R"(invalid value "2147483648" for option --concurrency: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {{"--max-bytes=9223372036854775808"},
       {},
       R"(invalid value "9223372036854775808" for option --max-bytes: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"--verbose"},
       {{"APP_FLUSH_INTERVAL", "soon"}},
       R"(invalid value "soon" in environment variable APP_FLUSH_INTERVAL for option --flush-interval: time: invalid duration "soon")",
       false},
      {{},
       {{"APP_VERBOSE", "on"}},
       R"(invalid value "on" in environment variable APP_VERBOSE for option --verbose: strconv.ParseBool: parsing "on": invalid syntax)",
       false},
  };
  for (const auto& c : cases) {
    Config got;
    auto outcome = Parse(MakeApp(got), c.args, WithEnv(c.env));
    ASSERT_FALSE(outcome.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(outcome.error().Text(), c.text);
    EXPECT_TRUE(outcome.error().Is(base::ErrorKind::kInvalidArgument));
    EXPECT_EQ(outcome.error().As<CommandLineError>() != nullptr, c.command_line) << c.text;
    EXPECT_EQ(got, Config{}) << c.text;
  }
}

TEST(Parse, HelpAndVersionWinAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  };
  const Case cases[] = {
      {{"--help"}, Outcome::kHelp},
      {{"-help"}, Outcome::kHelp},
      {{"--verbose", "--bogus", "x", "--help"}, Outcome::kHelp},
      {{"--version"}, Outcome::kVersion},
      {{"-version", "--flush-interval=5"}, Outcome::kVersion},
      {{"--help=false", "--verbose"}, Outcome::kRun},
  };
  for (const auto& c : cases) {
    Config got;
    auto outcome = Parse(MakeApp(got), c.args, WithEnv({{"APP_BACKEND_TYPE", "debug"}}));
    ASSERT_TRUE(outcome.has_value())
        << testing::PrintToString(c.args) << ": " << outcome.error().Text();
    EXPECT_EQ(*outcome, c.want) << testing::PrintToString(c.args);
    if (c.want != Outcome::kRun) {
      EXPECT_EQ(got, Config{});
    }
  }
}

TEST(Parse, RefusesAnOptionTableWithRepeatedOrReservedNames) {
  bool a = false, b = false;
  for (auto flags :
       {std::vector<Flag>{Bool("x", "", "", &a), Bool("x", "", "", &b)},
        std::vector<Flag>{Bool("help", "", "", &a)}, std::vector<Flag>{Bool("", "", "", &a)}}) {
    App app{.name = "p", .usage = "", .version = "", .description = "", .flags = flags};
    auto outcome = Parse(app, {});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().Is(base::ErrorKind::kInvalidArgument));
  }
}

// Arbitrary words never throw or crash; each parse either succeeds or gives an error text.
TEST(Parse, ArbitraryWordsGiveAValueOrAnError) {
  const std::vector<std::string> parts = {"-",
                                          "--",
                                          "---",
                                          "=",
                                          "verbose",
                                          "flush-interval",
                                          "backend-type",
                                          "concurrency",
                                          "help",
                                          "1",
                                          "5s",
                                          "x",
                                          "",
                                          " ",
                                          "\xff",
                                          "\n",
                                          "-1",
                                          "true",
                                          "version",
                                          "@f",
                                          "/x",
                                          "{}"};
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> args(rng() % 5);
    for (auto& a : args) {
      for (int n = static_cast<int>(rng() % 4); n >= 0; --n) a += parts[rng() % parts.size()];
    }
    Config got;
    auto outcome = Parse(MakeApp(got), args, WithEnv({}));
    if (!outcome) {
      EXPECT_FALSE(outcome.error().Text().empty()) << testing::PrintToString(args);
      // Every refusal is one of the adapter's own texts, not the underlying parser's.
      EXPECT_EQ(outcome.error().Text().find("invalid command line"), std::string::npos)
          << outcome.error().Text();
      EXPECT_EQ(got, Config{}) << testing::PrintToString(args);
    }
  }
}

constexpr char kHelp[] =
    "NAME:\n"
    "   tsy-test - Tessary test service\n"
    "\n"
    "USAGE:\n"
    "   tsy-test [options]\n"
    "\n"
    "VERSION:\n"
    "   1.3.4\n"
    "\n"
    "DESCRIPTION:\n"
    "   Service which tests things,\n"
    "   including option parsing.\n"
    "\n"
    "   BUILD DATE:\n"
    "      2024-05-06T07:08:09Z\n"
    "\n"
    "   BUILD USER:\n"
    "      builder\n"
    "\n"
    "   BUILD VERSION:\n"
    "      v1-2-gabc\n"
    "\n"
    "OPTIONS:\n"
    "   --verbose               enable verbose logging (default: false) [$APP_VERBOSE]\n"
    "   --flush-interval value  interval between flushes (default: 5s) [$APP_FLUSH_INTERVAL]\n"
    "   --backend-type value    backend type [$APP_BACKEND_TYPE]\n"
    "   --listen-address value  [ADDRESS]:PORT to serve http (default: \":80\") "
    "[$APP_LISTEN_ADDRESS]\n"
    "   --private-key value     private key [$AUTH_PRIVATE_KEY]\n"
    "   --concurrency value     maximum number of concurrent scans (default: 256) "
    "[$APP_CONCURRENCY]\n"
    "   --max-bytes value       max bytes (default: 16777215)\n"
    "   --help                  show help\n"
    "   --version               print the version\n";

TEST(Run, HelpAndVersionArePrintedWithoutRunning) {
  struct Case {
    std::vector<const char*> argv;
    std::string out;
  };
  const Case cases[] = {
      {{"tsy-test", "--help"}, kHelp},
      {{"tsy-test", "-version"}, "tsy-test version 1.3.4\n"},
  };
  for (const auto& c : cases) {
    Config cfg;
    App app = MakeApp(cfg);
    std::ostringstream out, err;
    Io io = WithEnv({{"AUTH_PRIVATE_KEY", "hunter2"}, {"APP_CONCURRENCY", "9"}});
    io.out = &out;
    io.err = &err;
    bool ran = false;
    auto st = optutil::Run(
        app, static_cast<int>(c.argv.size()), c.argv.data(),
        [&] {
          ran = true;
          return base::Ok();
        },
        io);
    EXPECT_TRUE(st.has_value());
    EXPECT_FALSE(ran);
    EXPECT_EQ(out.str(), c.out);  // defaults, never values from the environment
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Run, RefusedCommandLinePrintsUsageAndReturnsTheError) {
  Config cfg;
  App app = MakeApp(cfg);
  std::ostringstream out, err;
  Io io = WithEnv({});
  io.out = &out;
  io.err = &err;
  bool ran = false;
  const char* argv[] = {"tsy-test", "--flush-interval", "5"};
  auto st = optutil::Run(
      app, 3, argv,
      [&] {
        ran = true;
        return base::Ok();
      },
      io);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            R"(invalid value "5" for option --flush-interval: time: missing unit in duration "5")");
  EXPECT_FALSE(ran);
  EXPECT_EQ(err.str(), kHelp);
  EXPECT_EQ(out.str(), "");

  // A bad environment value is not the command line's fault: no usage.
  err.str("");
  io.getenv = WithEnv({{"APP_VERBOSE", "yes"}}).getenv;
  const char* none[] = {"tsy-test"};
  st = optutil::Run(
      app, 1, none, [&] { return base::Ok(); }, io);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(err.str(), "");
}

TEST(Run, RunsTheActionWithTheParsedSettings) {
  Config cfg;
  App app = MakeApp(cfg);
  const char* argv[] = {"tsy-test", "-backend-type=debug"};
  auto st = optutil::Run(
      app, 2, argv,
      [&]() -> base::Status {
        if (cfg.backend != "debug") return base::Err("not parsed before the action");
        return base::Err("no corvath host");
      },
      WithEnv({}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no corvath host");
}

TEST(Stamped, HasEveryBuildEntry) {
  EXPECT_FALSE(Stamped().date.empty());
  EXPECT_FALSE(Stamped().user.empty());
  EXPECT_FALSE(Stamped().version.empty());
}

}  // namespace
}  // namespace optutil

namespace optutil {
namespace {

TEST(ParseSubcommand, StopsAtTheFirstWordThatIsNoOption) {
  struct Case {
    std::vector<std::string> args;
    std::string s, d;               // the values after a successful parse
    std::vector<std::string> rest;  // the words left
    std::string err;                // or the error
  } cases[] = {
      {{"-s", "S", "--d=x"}, "S", "x", {}, ""},
      {{"--s", "S", "-d", "", "tail", "-d", "y"}, "S", "", {"tail", "-d", "y"}, ""},
      {{"-s=", "-d", "x", "--", "-s"}, "", "x", {"-s"}, ""},
      {{"-", "-s", "S"}, "", "", {"-", "-s", "S"}, ""},
      {{"-x", "1"}, "", "", {}, "flag provided but not defined: -x"},
      {{"-s"}, "", "", {}, "flag needs an argument: -s"},
      {{"---s", "S"}, "", "", {}, "bad flag syntax: ---s"},
  };
  for (const Case& c : cases) {
    std::string s = "keep", d = "keep";
    std::vector<Flag> flags = {String("s", "", "session", &s), String("d", "", "device", &d)};
    auto rest = ParseSubcommand(flags, c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(rest.has_value()) << c.err;
      EXPECT_EQ(rest.error().Text(), c.err);
      EXPECT_NE(rest.error().As<CommandLineError>(), nullptr);
      EXPECT_EQ(s, "keep");  // nothing written on failure
      continue;
    }
    ASSERT_TRUE(rest.has_value()) << rest.error().Text();
    EXPECT_EQ(*rest, c.rest);
    if (c.args.front() != "-") {
      EXPECT_EQ(s, c.s);
      EXPECT_EQ(d, c.d);
    }
  }
  std::string s, d;
  std::vector<Flag> flags = {String("s", "", "session", &s), String("d", "", "device", &d)};
  EXPECT_EQ(SubcommandUsage("cli add", flags),
            "Usage of cli add:\n  -d string\n    \tdevice\n  -s string\n    \tsession\n");
}

// The settings that programs read from the environment alone: an empty value is no value,
// as for option fallbacks; without a lookup the process's environment is read.
TEST(EnvValue, EmptyIsUnsetAndTheProcessEnvironmentIsTheDefault) {
  const EnvLookup lookup = WithEnv({{"SET", "v"}, {"EMPTY", ""}}).getenv;
  EXPECT_EQ(EnvValue("SET", lookup), "v");
  EXPECT_EQ(EnvValue("EMPTY", lookup), std::nullopt);
  EXPECT_EQ(EnvValue("UNSET", lookup), std::nullopt);

  ASSERT_EQ(::setenv("OPTUTIL_TEST_VALUE", "from-process", 1), 0);
  ASSERT_EQ(::setenv("OPTUTIL_TEST_EMPTY", "", 1), 0);
  EXPECT_EQ(EnvValue("OPTUTIL_TEST_VALUE"), "from-process");
  EXPECT_EQ(EnvValue("OPTUTIL_TEST_VALUE", lookup), std::nullopt);
  EXPECT_EQ(EnvValue("OPTUTIL_TEST_EMPTY"), std::nullopt);
  ::unsetenv("OPTUTIL_TEST_VALUE");
  ::unsetenv("OPTUTIL_TEST_EMPTY");
}

}  // namespace
}  // namespace optutil
