// The progress rules of a survey, on a clock the test moves: the host's
// routine hears after each further 1% and, while the run waits, once 80 ms
// went by since its last call; its done count never decreases; once it
// answered FALSE it is never called again.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "survey/progress.h"

namespace corvane_test {
namespace {

using corvane::survey::Progress;

ULONGLONG g_now = 0;
ULONGLONG WINAPI TestClock() { return g_now; }

struct Calls {
  std::vector<std::pair<ULONG, ULONG>> seen;  // (done, total) of each call
  size_t cancelAt = static_cast<size_t>(-1);  // the call that answers FALSE
};

BOOL CALLBACK Record(ULONG done, ULONG total, PVOID context) {
  Calls* calls = static_cast<Calls*>(context);
  calls->seen.push_back({done, total});
  return calls->seen.size() - 1 == calls->cancelAt ? FALSE : TRUE;
}

class ProgressRules : public ::testing::Test {
 protected:
  void SetUp() override { g_now = 1000000; }
  Calls calls_;
};

TEST_F(ProgressRules, OneCallForEachFurtherPercent) {
  Progress progress(&Record, &calls_, &TestClock);
  progress.AddWork(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(progress.Advance(1));
  ASSERT_EQ(calls_.seen.size(), 100u);
  for (size_t i = 0; i < calls_.seen.size(); ++i) {
    EXPECT_EQ(calls_.seen[i].first, (i + 1) * 10) << i;
    EXPECT_EQ(calls_.seen[i].second, 1000u) << i;
  }
  progress.Finish();
  ASSERT_EQ(calls_.seen.size(), 101u);
  EXPECT_EQ(calls_.seen.back(), std::make_pair(1000ul, 1000ul));
}

TEST_F(ProgressRules, WorkAddedLaterNeverMakesDoneGoBack) {
  Progress progress(&Record, &calls_, &TestClock);
  progress.AddWork(10);
  ASSERT_TRUE(progress.Advance(5));
  progress.AddWork(10);
  ASSERT_TRUE(progress.Advance(20));  // more than is left: done stops at the total
  g_now += 80;
  ASSERT_TRUE(progress.Tick());
  progress.Finish();
  ULONG last = 0;
  for (const auto& call : calls_.seen) {
    EXPECT_GE(call.first, last);
    EXPECT_LE(call.first, call.second);
    EXPECT_GE(call.second, 1u);
    last = call.first;
  }
  EXPECT_EQ(calls_.seen.back(), std::make_pair(20ul, 20ul));
}

TEST_F(ProgressRules, WaitsHearEvery80Milliseconds) {
  Progress progress(&Record, &calls_, &TestClock);
  progress.AddWork(1000);
  EXPECT_EQ(progress.NextTickIn(), 80u);
  g_now += 30;
  EXPECT_EQ(progress.NextTickIn(), 50u);
  ASSERT_TRUE(progress.Tick());
  EXPECT_TRUE(calls_.seen.empty()) << "called before 80 ms";
  g_now += 49;
  ASSERT_TRUE(progress.Tick());
  EXPECT_TRUE(calls_.seen.empty());
  g_now += 1;
  EXPECT_EQ(progress.NextTickIn(), 0u);
  ASSERT_TRUE(progress.Tick());
  ASSERT_EQ(calls_.seen.size(), 1u);
  EXPECT_EQ(calls_.seen[0], std::make_pair(0ul, 1000ul));
  // The call starts the next 80 ms.
  EXPECT_EQ(progress.NextTickIn(), 80u);
  ASSERT_TRUE(progress.Tick());
  EXPECT_EQ(calls_.seen.size(), 1u);
  // An advance below the next percent is a tick as well.
  g_now += 80;
  ASSERT_TRUE(progress.Advance(1));
  ASSERT_EQ(calls_.seen.size(), 2u);
  EXPECT_EQ(calls_.seen[1], std::make_pair(1ul, 1000ul));
  // A clock far ahead is one call, not one per 80 ms missed.
  g_now += 10000;
  ASSERT_TRUE(progress.Tick());
  EXPECT_EQ(calls_.seen.size(), 3u);
}

TEST_F(ProgressRules, NoWorkIsReportedAsOneUnit) {
  Progress progress(&Record, &calls_, &TestClock);
  progress.Finish();
  ASSERT_EQ(calls_.seen.size(), 1u);
  EXPECT_EQ(calls_.seen[0], std::make_pair(0ul, 1ul));
}

TEST_F(ProgressRules, TotalSaturatesInsteadOfWrapping) {
  Progress progress(&Record, &calls_, &TestClock);
  progress.AddWork(0xFFFFFFF0u);
  progress.AddWork(0x100u);
  progress.Finish();
  ASSERT_EQ(calls_.seen.size(), 1u);
  EXPECT_EQ(calls_.seen[0], std::make_pair(0xFFFFFFFFul, 0xFFFFFFFFul));
}

TEST_F(ProgressRules, CancelledOnceTheRoutineAnswersFalse) {
  calls_.cancelAt = 1;
  Progress progress(&Record, &calls_, &TestClock);
  progress.AddWork(100);
  EXPECT_TRUE(progress.Advance(1));
  EXPECT_FALSE(progress.Advance(1));
  EXPECT_TRUE(progress.cancelled());
  g_now += 1000;
  EXPECT_FALSE(progress.Advance(50));
  EXPECT_FALSE(progress.Tick());
  progress.Finish();
  EXPECT_EQ(calls_.seen.size(), 2u) << "called after it answered FALSE";
}

TEST_F(ProgressRules, WithoutARoutineNothingIsCalledAndNothingCancels) {
  Progress progress(nullptr, nullptr, &TestClock);
  progress.AddWork(10);
  EXPECT_TRUE(progress.Advance(10));
  g_now += 100;
  EXPECT_TRUE(progress.Tick());
  progress.Finish();
  EXPECT_FALSE(progress.cancelled());
}

struct HookLog {
  std::vector<char> events;
};
HookLog* g_log = nullptr;

BOOL CALLBACK LogCall(ULONG, ULONG, PVOID) {
  g_log->events.push_back('r');
  return TRUE;
}

TEST_F(ProgressRules, HooksWrapEachCallOfTheRoutine) {
  HookLog log;
  g_log = &log;
  const Progress::HostCallHooks hooks = {
      [](void* p) { static_cast<HookLog*>(p)->events.push_back('('); },
      [](void* p) { static_cast<HookLog*>(p)->events.push_back(')'); }, &log};
  Progress progress(&LogCall, nullptr, &TestClock);
  progress.AddWork(2);
  progress.SetHostCallHooks(&hooks);
  ASSERT_TRUE(progress.Advance(1));
  progress.SetHostCallHooks(nullptr);
  progress.Finish();
  g_log = nullptr;
  EXPECT_EQ(std::string(log.events.begin(), log.events.end()), "(r)r");
}

}  // namespace
}  // namespace corvane_test
