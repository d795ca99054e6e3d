// A test setting held for one scope: a global that a scripted replacement
// reads (a delay, a failing drive, the patch it passes calls on to).
#ifndef CORVANE_TESTS_SUPPORT_SCOPED_SETTING_H_
#define CORVANE_TESTS_SUPPORT_SCOPED_SETTING_H_

namespace corvane_test {

// Sets `*slot` to `value` and puts the earlier value back when it goes, also
// when a failed ASSERT leaves the test early.
template <typename T>
class ScopedSetting {
 public:
  ScopedSetting(T* slot, T value) : slot_(slot), saved_(*slot) { *slot_ = value; }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;
  ~ScopedSetting() { *slot_ = saved_; }

 private:
  T* slot_;
  T saved_;
};

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_SCOPED_SETTING_H_
