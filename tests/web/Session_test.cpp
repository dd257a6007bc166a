/*
 * Tests the session store at two levels. The first is TSessionList, a hashed table with bucket
 * chains, a creation-order listing and lookups that return copies. The second is TSession, which
 * keeps per-id "name=value;" text, drops sessions idle over twenty minutes, hooks its sweep to an
 * outside timer and counts time in days. TStartGate releases several threads at once so the
 * concurrency tests overlap their calls on one TSession.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Time.h"
#include "web/Vantoril.h"

namespace castavel {
namespace {

// LastAccess and Now are counted in days, so one minute is 1/1440 of a day.
constexpr double kMinute = 1.0 / 1440;

// Lets a fixed number of threads start together. Not std::latch: its atomic wait in
// mingw-w64's GCC 12 library can miss the last arrival and block for good.
class TStartGate {
 public:
  explicit TStartGate(int count) : left_(count) {}
  // The last thread to arrive opens the gate. The others wait on a predicate, which also covers
  // spurious wakeups. The count is never reset, so a gate works only once.
  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) {
      opened_.notify_all();
      return;
    }
    opened_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int left_;
};

TEST(SessionList, HashAndBucketOfAbc) {
  // The expected bucket is the hash modulo kBuckets, and an empty id hashes to 0.
  EXPECT_EQ(TSessionList::HashOf("abc"), 2043u);
  EXPECT_EQ(TSessionList::HashOf("abc") % TSessionList::kBuckets, 251u);
  EXPECT_EQ(TSessionList::HashOf(""), 0u);
}

TEST(SessionList, IdsSharingABucketAreAllStoredAndFound) {
  const char* ids[] = {"abc", "aao", "acg"};  // all in bucket 251
  // 2043 mod 256 = 251. The assert makes sure the three ids really share one bucket, so the
  // chain-walking code is exercised.
  for (const char* id : ids) ASSERT_EQ(TSessionList::HashOf(id) % 256, 251u) << id;

  TSessionList table;
  for (const char* id : ids) table.Add(id, std::string("v=") + id + ";", 1.0);
  ASSERT_EQ(table.Count(), 3);
  for (const char* id : ids) {
    ASSERT_NE(table.Find(id), nullptr) << id;
    EXPECT_EQ(table.Get(id).Values, std::string("v=") + id + ";") << id;
  }
  EXPECT_EQ(table.Find("ABC"), nullptr);  // ids compare case-sensitively
  EXPECT_EQ(table.Find("abd"), nullptr);

  // Unlink from the middle, the head and the tail of the chain.
  std::vector<std::string> left = {"abc", "acg"};
  for (const char* gone : {"aao", "acg", "abc"}) {
    table.Remove(gone);
    EXPECT_EQ(table.Find(gone), nullptr) << gone;
    std::erase(left, gone);
    for (const auto& id : left) {
      ASSERT_NE(table.Find(id), nullptr) << id << " lost after removing " << gone;
      EXPECT_EQ(table.Get(id).Id, id);
    }
  }
  EXPECT_EQ(table.Count(), 0);
}

// Add ignores an empty id. ItemAt follows creation order and closes the gap left by a removal. An
// out-of-range index, or Get on an unknown id, returns an empty item. Update, Touch and Remove on
// an unknown id change nothing. Clear leaves the table usable for new Adds.
TEST(SessionList, KeepsCreationOrderAndHandsOutCopies) {
  TSessionList table;
  table.Add("one", "a=1;", 1.0);
  table.Add("two", "a=2;", 2.0);
  table.Add("", "ignored", 3.0);
  table.Add("three", "a=3;", 3.0);
  ASSERT_EQ(table.Count(), 3);
  table.Remove("two");
  ASSERT_EQ(table.Count(), 2);
  EXPECT_EQ(table.ItemAt(0).Id, "one");
  EXPECT_EQ(table.ItemAt(1).Id, "three");
  EXPECT_EQ(table.ItemAt(1).LastAccess, 3.0);
  EXPECT_EQ(table.ItemAt(2).Id, "");
  EXPECT_EQ(table.ItemAt(-1).Id, "");

  TSessionItem missing = table.Get("two");
  EXPECT_EQ(missing.Id, "");
  EXPECT_EQ(missing.Values, "");

  table.Update("one", "b=1;", 5.0);
  table.Touch("three", 6.0);
  table.Update("nobody", "x=1;", 7.0);
  table.Touch("nobody", 7.0);
  table.Remove("nobody");
  EXPECT_EQ(table.Get("one").Values, "b=1;");
  EXPECT_EQ(table.Get("one").LastAccess, 5.0);
  EXPECT_EQ(table.Get("three").Values, "a=3;");
  EXPECT_EQ(table.Get("three").LastAccess, 6.0);
  EXPECT_EQ(table.Count(), 2);

  table.Clear();
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Find("one"), nullptr);
  table.Add("one", "", 8.0);
  EXPECT_EQ(table.Count(), 1);
}

// Because Add does not check for an existing id, duplicates pile up. Find, Get and Remove act on
// the newest one, so removing it brings the older entry back into view.
TEST(SessionList, AddDoesNotLookForAnExistingIdAndFindPrefersTheNewest) {
  TSessionList table;
  table.Add("dup", "old=1;", 1.0);
  table.Add("dup", "new=1;", 2.0);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(table.Get("dup").Values, "new=1;");
  table.Remove("dup");
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.Get("dup").Values, "old=1;");
}

// The first SetValue creates the session. A name matching an existing one ignoring case, such as
// "USER" for "user", replaces that pair in place with the new spelling. An empty value removes the
// pair, and removing an absent name is a no-op.
TEST(Session, SetValueBuildsTheValuesText) {
  const std::string id = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF";
  TSession session;
  struct Step {
    const char* name;
    const char* value;
    std::string values;
  } const steps[] = {
      {"tovi", id.c_str(), "tovi=" + id + ";"},
      {"user", "x", "tovi=" + id + ";user=x;"},
      {"USER", "y z", "tovi=" + id + ";USER=y z;"},
      {"user", "", "tovi=" + id + ";"},
      {"absent", "", "tovi=" + id + ";"},
  };
  for (const auto& step : steps) {
    session.SetValue(id, step.name, step.value);
    TSessionItem item = session.Get(id);
    EXPECT_EQ(item.Id, id) << step.name << "=" << step.value;
    EXPECT_EQ(item.Values, step.values) << step.name << "=" << step.value;
  }
  EXPECT_EQ(session.Count(), 1);
}

// The value is trimmed of spaces, tabs and CR/LF before it is stored. Ids, unlike value names,
// compare case-sensitively, so "abc" and "ABC" are two sessions, and an empty id creates none.
TEST(Session, NewSessionValueIsTrimmedAndEmptyIdIsNeverStored) {
  TSession session;
  session.SetValue("s1", "a", " \t v \r\n");
  EXPECT_EQ(session.Get("s1").Values, "a=v;");
  session.SetValue("", "a", "1");
  EXPECT_EQ(session.Count(), 1);
  session.SetValue("abc", "a", "1");
  session.SetValue("ABC", "a", "2");
  EXPECT_EQ(session.Count(), 3);
  EXPECT_EQ(session.Get("abc").Values, "a=1;");
  EXPECT_EQ(session.Get("ABC").Values, "a=2;");
  session.Remove("abc");
  EXPECT_EQ(session.Get("abc").Id, "");
  session.Clear();
  EXPECT_EQ(session.Count(), 0);
}

// Sweep removes a session only when the given time exceeds its LastAccess by more than twenty
// minutes. So 19.99 survives, 20.01 goes, and a negative idle time survives. The three sessions
// are created almost together, so they share the outcome, giving a count of 3 or 0.
TEST(Session, SweepDropsOnlySessionsIdleMoreThanTwentyMinutes) {
  struct Case {
    double idle_minutes;
    bool survives;
  } const cases[] = {{0, true}, {19, true}, {19.99, true}, {20.01, false}, {21, false}, {-5, true}};
  for (const auto& c : cases) {
    TSession session;
    session.SetValue("other", "a", "1");
    session.SetValue("id", "a", "1");
    session.SetValue("third", "a", "1");
    const double last = session.Get("id").LastAccess;
    session.Sweep(last + c.idle_minutes * kMinute);
    EXPECT_EQ(session.Get("id").Id.empty(), !c.survives) << c.idle_minutes << " minutes";
    EXPECT_EQ(session.Count(), c.survives ? 3 : 0) << c.idle_minutes << " minutes";
  }
}

// Touch resets LastAccess to the current time and ignores unknown ids. Nineteen minutes after the
// touch, the session is still kept.
TEST(Session, TouchRestartsTheIdleTime) {
  TSession session;
  session.SetValue("id", "a", "1");
  const double created = session.Get("id").LastAccess;
  session.Touch("id");
  session.Touch("missing");
  const double touched = session.Get("id").LastAccess;
  EXPECT_GE(touched, created);
  session.Sweep(touched + 19 * kMinute);
  EXPECT_EQ(session.Count(), 1);
}

TEST(Session, NowIsTheLocalDateTimeInDays) {
  const std::time_t before = std::time(nullptr);
  const double now = TSession::Now();
  struct tm local {};
  ASSERT_TRUE(LocalTime(before, local));
  // Days from 1899-12-30 to the local calendar date.
  using namespace std::chrono;
  const year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                            day{static_cast<unsigned>(local.tm_mday)}};
  // sys_days counts from 1970-01-01, and adding 25569 moves the count to start at 1899-12-30.
  const long days = static_cast<long>(sys_days{date}.time_since_epoch().count()) + 25569;
  const double seconds_of_day = local.tm_hour * 3600.0 + local.tm_min * 60 + local.tm_sec;
  const double expected = static_cast<double>(days) + seconds_of_day / 86400;
  EXPECT_NEAR(now, expected, 5.0 / 86400);  // a date change between the calls is possible but rare
}

// AttachTimer calls the add function once, with 60000 ms and the sweep callback, and keeps the id
// it returns. Only the destructor passes that id to the remove function. Running the callback
// right away sweeps at the current time, so a fresh session survives.
TEST(Session, AttachTimerRegistersTheSweepAndTheDestructorRemovesIt) {
  int added_interval = 0;
  std::function<void()> callback;
  std::vector<int> removed;
  {
    TSession session;
    session.AttachTimer(
        [&](int interval_ms, std::function<void()> on_timer) {
          added_interval = interval_ms;
          callback = std::move(on_timer);
          return 42;
        },
        [&](int timer_id) { removed.push_back(timer_id); });
    EXPECT_EQ(added_interval, TSession::kSweepIntervalMs);
    EXPECT_EQ(added_interval, 60000);
    ASSERT_TRUE(callback);
    session.SetValue("id", "a", "1");
    callback();
    EXPECT_EQ(session.Count(), 1);
    EXPECT_TRUE(removed.empty());
  }
  EXPECT_EQ(removed, std::vector<int>{42});
}

// Eight threads race to create the same new id in each round. The count must grow by exactly one
// per round. The "tovi" pair must lead the values text, and every thread's own pair must be
// present.
TEST(Session, ConcurrentSetValueOfOneNewIdMakesOneSession) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  TSession session;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "ID" + std::to_string(round);
    TStartGate start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Everything is captured by reference except t, which is copied so each thread writes its
      // own key.
      threads.emplace_back([&, t] {
        start.ArriveAndWait();
        session.SetValue(id, "tovi", id);
        session.SetValue(id, "k" + std::to_string(t), "v");
        session.Touch(id);
        (void)session.Get(id);
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(session.Count(), round + 1) << id;
    const std::string values = session.Get(id).Values;
    EXPECT_EQ(values.rfind("tovi=" + id + ";", 0), 0u) << values;
    for (int t = 0; t < kThreads; ++t)
      EXPECT_NE(values.find("k" + std::to_string(t) + "=v;"), std::string::npos) << values;
  }
}

// Sweeps and clears run in parallel with the writes. The test checks that the three threads can
// run together and finish, after which one last sweep, set twenty-one minutes ahead, must find
// every remaining session idle too long and drop it.
TEST(Session, SweepAndClearRunAlongsideRequests) {
  TSession session;
  TStartGate start(3);
  std::thread sweeper([&] {
    start.ArriveAndWait();
    for (int i = 0; i < 200; ++i) session.Sweep(TSession::Now() + 21 * kMinute);
  });
  std::thread clearer([&] {
    start.ArriveAndWait();
    for (int i = 0; i < 200; ++i) session.Clear();
  });
  start.ArriveAndWait();
  for (int i = 0; i < 500; ++i) {
    const std::string id = "id" + std::to_string(i % 7);
    session.SetValue(id, "a", std::to_string(i));
    session.Touch(id);
    if (i % 3 == 0) session.Remove(id);
    (void)session.ItemAt(0);
  }
  sweeper.join();
  clearer.join();
  session.Sweep(TSession::Now() + 21 * kMinute);
  EXPECT_EQ(session.Count(), 0);
}

}  // namespace
}  // namespace castavel
