#include "logutil/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logutil/adapter.h"
#include "logutil/chain.h"
#include "logutil/test_capture.h"
#include "logutil/writer.h"

namespace logutil {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(LevelTest, Names) {
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0, "panic"}, {1, "fatal"}, {2, "error"},   {3, "warning"},          {4, "info"},
      {5, "debug"}, {6, "trace"}, {7, "unknown"}, {0xFFFFFFFF, "unknown"},
  };
  for (auto [level, name] : cases) EXPECT_EQ(String(static_cast<Level>(level)), name) << level;
}

TEST(WriterTest, TextLineBytes) {
  struct Case {
    const char* name;
    std::string msg;
    Fields fields;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "started", {}, "level=info msg=started\n"},
      {"allowed characters stay bare",
       "a-b.c/d^e_f+g@h09",
       {},
       "level=info msg=a-b.c/d^e_f+g@h09\n"},
      {"blank and colon quoted",
       "listening on :9047",
       {},
       "level=info msg=\"listening on :9047\"\n"},
      {"escapes", "a\"b\\c\nd\te\x01", {}, "level=info msg=\"a\\\"b\\\\c\\nd\\te\\x01\"\n"},
      {"utf-8 kept inside quotes", "caf\xc3\xa9", {}, "level=info msg=\"caf\xc3\xa9\"\n"},
      {"invalid utf-8", "\xff", {}, "level=info msg=\"\\xff\"\n"},
      {"empty message and value", "", {{"k", ""}}, "level=info msg=\"\" k=\"\"\n"},
      {"fields in key order",
       "m",
       {{"zeta", 1}, {"alpha", true}, {"Mid", -2.5}, {"beta", "two words"}},
       "level=info msg=m Mid=-2.5 alpha=true beta=\"two words\" zeta=1\n"},
      {"error sorts with the fields",
       "m",
       {{"error", base::Error("dial tcp: refused")}, {"a", 1}, {"z", 2}},
       "level=info msg=m a=1 error=\"dial tcp: refused\" z=2\n"},
      {"durations, nil and text values",
       "m",
       {{"d", 1500ms}, {"n", nullptr}, {"t", base::Value::Text("x=y")}},
       "level=info msg=m d=1.5s n=\"<nil>\" t=\"x=y\"\n"},
      {"a field cannot pose as the message",
       "m",
       {{"msg", "fake"}, {"level", "panic"}},
       "level=info msg=m fields.level=panic fields.msg=fake\n"},
  };
  Writer w([](std::string_view) {});
  for (const Case& c : cases) EXPECT_EQ(w.Format(Level::kInfo, c.msg, c.fields), c.want) << c.name;
}

TEST(WriterTest, BareEmptyValues) {
  Writer w([](std::string_view) {});
  w.SetBareEmpty(true);
  EXPECT_EQ(w.Format(Level::kWarning, "", {{"a", ""}, {"b", "x y"}}),
            "level=warning msg= a= b=\"x y\"\n");
}

TEST(WriterTest, JSONLine) {
  setenv("TZ", "UTC", 1);
  tzset();
  Captured c;
  c.writer->SetLayout(Layout::kJSON);
  c.log
      ->WithFields({{"count", 3},
                    {"ok", false},
                    {"ratio", 0.5},
                    {"nan", std::nan("")},
                    {"time", "clash"},
                    {"note", "say \"hi\"\n"}})
      ->WithError(base::Error("boom"))
      ->Warn("disk ", 90, "% full");
  EXPECT_THAT(c.Take(),
              ElementsAre("{\"count\":3,\"error\":\"boom\",\"fields.time\":\"clash\","
                          "\"level\":\"warning\",\"msg\":\"disk 90% full\",\"nan\":\"NaN\","
                          "\"note\":\"say \\\"hi\\\"\\n\",\"ok\":false,\"ratio\":0.5,"
                          "\"time\":\"2023-11-14T22:13:20Z\"}\n"));
  unsetenv("TZ");
  tzset();
}

TEST(WriterTest, JSONDurationsAreNanoseconds) {
  Captured c;
  c.writer->SetLayout(Layout::kJSON);
  c.log->WithField("duration", std::chrono::milliseconds(1500))->Info("done");
  auto lines = c.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"duration\":1500000000,"), std::string::npos) << lines[0];
  c.writer->SetLayout(Layout::kText);
  c.log->WithField("duration", std::chrono::milliseconds(1500))->Info("done");
  EXPECT_THAT(c.Take(), ElementsAre("level=info msg=done duration=1.5s\n"));
}

TEST(WriterTest, ColourLine) {
  Writer w([](std::string_view) {});
  w.SetLayout(Layout::kColor);
  EXPECT_EQ(w.Format(Level::kError, "lost\nnode", {{"id", "n 1"}}),
            "\x1b[31mERROR  \x1b[0m \"lost\\nnode\"  \x1b[31mid\x1b[0m=\"n 1\"\n");
}

// Whether two long lines are equal; when they are not, where they first differ.
::testing::AssertionResult SameLine(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const size_t from = i < 40 ? 0 : i - 40;
  return ::testing::AssertionFailure()
         << "lengths " << got.size() << " and " << want.size() << ", first difference at " << i
         << ":\n got: " << got.substr(from, 100) << "\nwant: " << want.substr(from, 100);
}

// A value whose written form is longer than the bound keeps its start and end around the mark
// of what was left out, in the message and in every field (an error's too), in every layout,
// counted as the layout writes it (escapes included); a value within the bound is written as it
// is. (The cut itself: cut_test.cc.)
TEST(WriterTest, LongValuesAreCut) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto a = [](size_t n) { return std::string(n, 'a'); };
  const auto rep = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const auto mark = [](size_t n) { return "...[cut " + std::to_string(n) + " bytes]"; };
  const std::string reason = "lstat /r/" + rep("a/", 3000) + "a: file name too long";
  struct Case {
    const char* name;
    std::string value;
    std::string text;  // as the text layout writes it
    std::string json;  // as the JSON layout writes it
  };
  const Case cases[] = {
      {"just below", a(4095), a(4095), '"' + a(4095) + '"'},
      {"at the bound", a(4096), a(4096), '"' + a(4096) + '"'},
      {"one above", a(4097), '"' + a(2038) + mark(20) + a(2039) + '"',
       '"' + a(2038) + mark(20) + a(2039) + '"'},
      {"far above", a(800000), '"' + a(2037) + mark(795925) + a(2038) + '"',
       '"' + a(2037) + mark(795925) + a(2038) + '"'},
      {"an error's reason at its end", reason,
       "\"lstat /r/" + rep("a/", 1014) + "a" + mark(1953) + rep("a/", 1009) +
           "a: file name too long\"",
       "\"lstat /r/" + rep("a/", 1014) + "a" + mark(1953) + rep("a/", 1009) +
           "a: file name too long\""},
      {"escapes that fit quoted but not in JSON", rep("\x01", 1024), '"' + rep("\\x01", 1024) + '"',
       '"' + rep("\\u0001", 339) + mark(345) + rep("\\u0001", 340) + '"'},
      {"escapes past the bound in both", rep("\x01", 2000),
       '"' + rep("\\x01", 509) + mark(981) + rep("\\x01", 510) + '"',
       '"' + rep("\\u0001", 339) + mark(1321) + rep("\\u0001", 340) + '"'},
      {"bytes that are not UTF-8", a(4094) + std::string(6, '\x80'),
       '"' + a(2038) + mark(41) + a(2015) + rep("\\x80", 6) + '"',
       '"' + a(2038) + mark(53) + a(2003) + rep("\\ufffd", 6) + '"'},
  };
  Captured c;
  for (const Case& k : cases) {
    FieldLoggerPtr log =
        c.log->WithFields({{"key", k.value}, {"n", 7}})->WithError(base::Error(k.value));
    c.writer->SetLayout(Layout::kText);
    log->Warn(k.value);
    c.writer->SetBareEmpty(true);  // dellwyn-remote's layout
    log->Warn(k.value);
    c.writer->SetBareEmpty(false);
    c.writer->SetLayout(Layout::kJSON);
    log->Warn(k.value);
    const std::vector<std::string> lines = c.Take();
    ASSERT_EQ(lines.size(), 3u) << k.name;
    const std::string text =
        "level=warning msg=" + k.text + " error=" + k.text + " key=" + k.text + " n=7\n";
    EXPECT_TRUE(SameLine(lines[0], text)) << k.name;
    EXPECT_TRUE(SameLine(lines[1], text)) << k.name;
    EXPECT_TRUE(SameLine(lines[2], "{\"error\":" + k.json + ",\"key\":" + k.json +
                                       ",\"level\":\"warning\",\"msg\":" + k.json +
                                       ",\"n\":7,\"time\":\"2023-11-14T22:13:20Z\"}\n"))
        << k.name;
  }
  // The colour layout cuts alike: a message as it is, or quoted when it holds a control byte.
  Writer w([](std::string_view) {});
  w.SetLayout(Layout::kColor);
  EXPECT_TRUE(SameLine(w.Format(Level::kInfo, a(5000), {{"k", a(5000)}}),
                       "\x1b[36mINFO   \x1b[0m " + a(2038) + mark(923) + a(2039) +
                           "  \x1b[36mk\x1b[0m=\"" + a(2038) + mark(923) + a(2039) + "\"\n"));
  EXPECT_TRUE(SameLine(
      w.Format(Level::kInfo, rep("\x01", 2000), {}),
      "\x1b[36mINFO   \x1b[0m \"" + rep("\\x01", 509) + mark(981) + rep("\\x01", 510) + "\"\n"));
  unsetenv("TZ");
  tzset();
}

TEST(AdapterTest, ThresholdAndOperations) {
  Captured c;
  c.log->Debug("hidden");
  c.log->Print("p");
  c.log->Warning("w");
  c.log->Error("e");
  c.log->Info();
  EXPECT_THAT(c.Take(), ElementsAre("level=info msg=p\n", "level=warning msg=w\n",
                                    "level=error msg=e\n", "level=info msg=\"\"\n"));
  // The level set after the adapter was made applies to it.
  c.writer->SetLevel(Level::kDebug);
  c.log->Debug("shown ", 1, 2);
  EXPECT_THAT(c.Take(), ElementsAre("level=debug msg=\"shown 1 2\"\n"));
  c.writer->SetLevel(Level::kError);
  c.log->Warn("hidden");
  EXPECT_THAT(c.Take(), ElementsAre());
}

TEST(AdapterTest, LogLevelsSixAndSevenWriteInfo) {
  Captured c;
  c.writer->SetLevel(Level::kTrace);
  Log(*c.log, Level::kTrace, "six");
  Log(*c.log, static_cast<Level>(7), "seven");
  Log(*c.log, Level::kDebug, "five");
  Log(*c.log, Level::kWarning, "three");
  EXPECT_THAT(c.Take(), ElementsAre("level=info msg=six\n", "level=info msg=seven\n",
                                    "level=debug msg=five\n", "level=warning msg=three\n"));
}

TEST(AdapterTest, DerivedLoggersLeaveParentsUntouched) {
  Captured c;
  FieldLoggerPtr a = c.log->WithField("k", 1);
  FieldLoggerPtr b = a->WithFields({{"k", 2}, {"j", "x"}});
  FieldLoggerPtr e = a->WithError(base::Error("bad"));
  c.log->Info("root");
  a->Info("a");
  b->Info("b");
  e->Info("e");
  EXPECT_THAT(c.Take(),
              ElementsAre("level=info msg=root\n", "level=info msg=a k=1\n",
                          "level=info msg=b j=x k=2\n", "level=info msg=e error=bad k=1\n"));
}

TEST(AdapterTest, ConcurrentLinesNeverInterleave) {
  char path[] = "/tmp/logutil_lines_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto writer = std::make_shared<Writer>(fd);
  FieldLoggerPtr log = NewAdapter(writer);
  const std::string payload(3000, 'x');
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log->WithField("t", t)->Info(payload);
      });
    }
  }
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  const size_t want_size = 15 + payload.size() + 4;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), want_size) << line.substr(0, 80);
    ASSERT_EQ(line.substr(0, 15 + payload.size()), "level=info msg=" + payload);
    ASSERT_THAT(line.substr(15 + payload.size()), ::testing::MatchesRegex(" t=[0-7]"));
  }
  unlink(path);
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(AdapterDeathTest, FatalWritesThenExitsOne) {
  EXPECT_EXIT(
      {
        auto w = std::make_shared<Writer>(2);
        NewAdapter(w)->WithField("k", "v")->Fatal("cannot ", "start");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"cannot start\" k=v\n");
}

TEST(AdapterDeathTest, PanicWritesThenExitsTwo) {
  EXPECT_EXIT(NewAdapter(std::make_shared<Writer>(2))->Panic("broken"),
              ::testing::ExitedWithCode(2), "level=panic msg=broken\n");
  // Both lines carry a long message cut, its start and its end.
  const std::string cut = std::string(2038, 'x') + "...[cut 5924 bytes]" + std::string(2038, 'x');
  EXPECT_EXIT(NewAdapter(std::make_shared<Writer>(2))->Panic(std::string(10000, 'x')),
              ::testing::ExitedWithCode(2),
              ::testing::AllOf(::testing::HasSubstr("level=panic msg=\"" + cut + "\"\n"),
                               ::testing::HasSubstr("\npanic: " + cut + "\n"),
                               ::testing::Not(::testing::HasSubstr(std::string(4097, 'x')))));
}

TEST(DiscardTest, FatalAndPanicReturn) {
  FieldLoggerPtr d = std::make_shared<Discard>()->WithField("k", 1)->WithError(base::Error("x"));
  d->Fatal("still here");
  d->Panic("still here");
  SUCCEED();
}

// A link that records what it is offered and takes the messages that `takes` picks.
class RecordingLink final : public ChainLogger {
 public:
  RecordingLink(std::shared_ptr<std::vector<std::string>> seen, std::string name,
                std::function<bool(Level)> takes)
      : seen_(std::move(seen)), name_(std::move(name)), takes_(std::move(takes)) {}

  bool Log(Level level, std::source_location, Values values) const override {
    seen_->push_back(name_ + " " + std::string(String(level)) + " " + base::Sprint(values));
    return takes_(level);
  }
  ChainLoggerPtr WithError(base::Error) const override { return Derived("+error"); }
  ChainLoggerPtr WithField(std::string key, base::Value) const override {
    return Derived("+" + key);
  }
  ChainLoggerPtr WithFields(Fields) const override { return Derived("+fields"); }

 private:
  ChainLoggerPtr Derived(const std::string& how) const {
    return std::make_shared<RecordingLink>(seen_, name_ + how, takes_);
  }
  std::shared_ptr<std::vector<std::string>> seen_;
  std::string name_;
  std::function<bool(Level)> takes_;
};

bool TakesNothing(Level) { return false; }

TEST(ChainTest, NoLinksWritesThroughBase) {
  Captured c;
  Chain chain(c.log, {});
  chain.Info("i");
  chain.Print("p");
  chain.Warning("w");
  chain.Error("e");
  EXPECT_THAT(c.Take(), ElementsAre("level=info msg=i\n", "level=info msg=p\n",
                                    "level=warning msg=w\n", "level=error msg=e\n"));
}

TEST(ChainTest, OperationsOfferTheirLevels) {
  Captured c;
  c.writer->SetLevel(Level::kDebug);
  auto seen = std::make_shared<std::vector<std::string>>();
  Chain chain(c.log, {std::make_shared<RecordingLink>(seen, "L", TakesNothing)});
  chain.Debug("d");
  chain.Info("i");
  chain.Print("p");
  chain.Warn("w");
  chain.Warning("w2");
  chain.Error("e");
  Log(chain, Level::kTrace, "t");
  EXPECT_THAT(*seen, ElementsAre("L debug d", "L info i", "L info p", "L warning w", "L warning w2",
                                 "L error e", "L info t"));
  EXPECT_EQ(c.Take().size(), 7u);
}

TEST(ChainTest, TakenMessageReachesNeitherLaterLinksNorBase) {
  Captured c;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto takes_fatal_and_warning = [](Level l) { return l == Level::kFatal || l == Level::kWarning; };
  Chain chain(c.log, {std::make_shared<RecordingLink>(seen, "first", TakesNothing),
                      std::make_shared<RecordingLink>(seen, "second", takes_fatal_and_warning),
                      std::make_shared<RecordingLink>(seen, "third", TakesNothing)});
  chain.Warn("w");
  chain.Fatal("taken, so the process goes on");
  chain.Info("i");
  EXPECT_THAT(*seen, ElementsAre("first warning w", "second warning w",
                                 "first fatal taken, so the process goes on",
                                 "second fatal taken, so the process goes on", "first info i",
                                 "second info i", "third info i"));
  EXPECT_THAT(c.Take(), ElementsAre("level=info msg=i\n"));
}

TEST(ChainTest, DerivedChainLeavesOriginalUntouched) {
  Captured c;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto takes_error = [](Level l) { return l == Level::kError; };
  auto chain = std::make_shared<Chain>(
      c.log, std::vector<ChainLoggerPtr>{std::make_shared<RecordingLink>(seen, "L", takes_error)});
  FieldLoggerPtr derived = chain->WithField("k", 1)->WithError(base::Error("x"));
  derived->Info("derived");
  chain->Info("original");
  derived->Error("taken by the derived link");
  EXPECT_THAT(*seen, ElementsAre("L+k+error info derived", "L info original",
                                 "L+k+error error taken by the derived link"));
  EXPECT_THAT(c.Take(),
              ElementsAre("level=info msg=derived error=x k=1\n", "level=info msg=original\n"));
  EXPECT_EQ(chain->Links().size(), 1u);
}

}  // namespace
}  // namespace logutil
