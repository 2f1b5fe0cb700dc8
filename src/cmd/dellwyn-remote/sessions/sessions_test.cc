#include "cmd/dellwyn-remote/sessions/sessions.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace dellwynremote::sessions {
namespace {

using pellix::dellwyn::remote::Session;

Session Make(const std::string& id, const std::string& mac) {
  Session s;
  s.set_id(id);
  s.mutable_config()->set_user_mac(mac);
  return s;
}

TEST(SessionMap, CopiesInAndOut) {
  SessionMap m;
  Session s = Make("a", "aa:bb:cc:dd:ee:ff");
  s.clear_state();
  m.Store(s);
  s.mutable_config()->set_user_mac("changed");  // the caller's record is not the store's

  auto loaded = m.Load("a");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config().user_mac(), "aa:bb:cc:dd:ee:ff");
  EXPECT_TRUE(loaded->has_state());  // an absent state comes back empty
  loaded->mutable_state()->set_connected(true);
  EXPECT_FALSE(m.Load("a")->state().connected());

  m.Range([](Session r) {
    r.mutable_state()->set_disabled(true);
    return true;
  });
  EXPECT_FALSE(m.Load("a")->state().disabled());

  EXPECT_FALSE(m.Load("b"));
  m.Delete("b");  // not stored: nothing happens
  m.Delete("a");
  EXPECT_FALSE(m.Load("a"));
}

TEST(SessionMap, RangeStopsAndAllowsStores) {
  SessionMap m;
  for (const char* id : {"a", "b", "c"}) m.Store(Make(id, ""));
  int seen = 0;
  m.Range([&](Session) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);

  std::set<std::string> ids;
  m.Range([&](Session s) {
    ids.insert(s.id());
    s.mutable_state()->set_confirmed(true);
    m.Store(s);  // the store may be changed from inside Range
    return true;
  });
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(m.Load("b")->state().confirmed());
}

TEST(SessionMap, ConcurrentUse) {
  SessionMap m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 200; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i % 10);
        m.Store(Make(id, id));
        (void)m.Load(id);
        m.Range([](Session) { return true; });
        if (i % 3 == 0) m.Delete(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  m.Range([](Session s) {
    EXPECT_EQ(s.config().user_mac(), s.id());
    return true;
  });
}

TEST(SessionMapDeathTest, BrokenInvariants) {
  SessionMap m;
  EXPECT_EXIT(m.Store(Make("", "")), testing::ExitedWithCode(2), "sessions: empty session id");
  EXPECT_EXIT(CloneSession("x", Make("y", "")), testing::ExitedWithCode(2),
              "sessions: invalid session \"x\": id: \"y\"");
}

}  // namespace
}  // namespace dellwynremote::sessions
