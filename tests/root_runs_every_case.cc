// Linked into every test binary: where it runs as root, which is granted
// all that any case needs, a case that skipped fails. Only an unprivileged
// user skips, through NETROSTER_REQUIRE (require.h), which already fails for
// root; this also catches a GTEST_SKIP of any other kind.
#include <gtest/gtest.h>
#include <unistd.h>

namespace netroster {
namespace {

class RootRunsEveryCase : public testing::EmptyTestEventListener {
  // Called while the case is still the current one, so the failure is its
  // own; it runs before the printer's, which then reports it failed.
  void OnTestEnd(const testing::TestInfo& info) override {
    if (::geteuid() == 0 && info.result()->Skipped()) {
      ADD_FAILURE() << "skipped as root: every case runs as root";
    }
  }
};

// Before main: the listeners are gtest's own object, made on first use.
[[maybe_unused]] const bool kListening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new RootRunsEveryCase);
  return true;
}();

}  // namespace
}  // namespace netroster
