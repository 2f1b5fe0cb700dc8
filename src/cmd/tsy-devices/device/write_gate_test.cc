#include "cmd/tsy-devices/device/write_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_time.h"

namespace tsydevices::device {
namespace {

using namespace std::chrono_literals;

// Writes through a gate on a manual clock; each write that goes is noted as "<n>" or "<n>
// probe" in the order it went.
struct Fixture {
  explicit Fixture(base::Duration longest) : gate(WriteGate::New(&time, longest)) {}
  void Write(int n) {
    gate->Enter(
        [this, n](bool probe) { went.push_back(std::to_string(n) + (probe ? " probe" : "")); });
  }
  std::vector<std::string> Went() { return std::exchange(went, {}); }

  base::ManualTime time;
  std::shared_ptr<WriteGate> gate;
  std::vector<std::string> went;
};

using Went = std::vector<std::string>;

TEST(WriteGate, AfterAFailureOneProbeThenTheRest) {
  Fixture f(5s);
  f.Write(1);
  EXPECT_EQ(f.Went(), Went{"1"});  // open: at once
  f.gate->Outcome(false, false);
  for (int n = 2; n <= 4; ++n) f.Write(n);
  f.time.Advance(1s - 1ns);
  EXPECT_EQ(f.Went(), Went{});
  f.time.Advance(1ns);
  EXPECT_EQ(f.Went(), Went{"2 probe"});
  // A write that was under way when the pause began fails too: no longer pause for that.
  f.gate->Outcome(false, false);
  f.gate->Outcome(true, true);
  EXPECT_EQ(f.Went(), (Went{"3", "4"}));
  f.Write(5);
  EXPECT_EQ(f.Went(), Went{"5"});
  EXPECT_EQ(f.time.Pending(), 0u);
}

TEST(WriteGate, FailedProbesDoubleThePauseUpToTheLongest) {
  Fixture f(5s);
  f.gate->Outcome(false, false);
  int n = 0;
  for (base::Duration pause : {1s, 2s, 4s, 5s, 5s}) {
    SCOPED_TRACE(pause.count());
    f.Write(++n);
    f.time.Advance(pause - 1ns);
    EXPECT_EQ(f.Went(), Went{});
    f.time.Advance(1ns);
    EXPECT_EQ(f.Went(), Went{std::to_string(n) + " probe"});
    f.gate->Outcome(true, false);
  }
  // A pause that passes with no write waiting lets the next one probe at once; a probe whose
  // outcome never comes is followed by the next write after another pause.
  f.time.Advance(5s);
  f.Write(++n);
  EXPECT_EQ(f.Went(), Went{std::to_string(n) + " probe"});
  f.Write(++n);
  f.time.Advance(5s);
  EXPECT_EQ(f.Went(), Went{std::to_string(n) + " probe"});
  // A success starts the next pause afresh.
  f.gate->Outcome(true, true);
  f.gate->Outcome(false, false);
  f.Write(++n);
  f.time.Advance(1s);
  EXPECT_EQ(f.Went(), Went{std::to_string(n) + " probe"});
}

TEST(WriteGate, TheLongestPauseIsAtLeastTheFirst) {
  Fixture f(0s);  // an interval of zero: a pause of a second all the same
  f.gate->Outcome(false, false);
  for (int n = 1; n <= 3; ++n) {
    f.Write(n);
    f.time.Advance(1s - 1ns);
    EXPECT_EQ(f.Went(), Went{});
    f.time.Advance(1ns);
    EXPECT_EQ(f.Went(), Went{std::to_string(n) + " probe"});
    f.gate->Outcome(true, false);
  }
}

}  // namespace
}  // namespace tsydevices::device
