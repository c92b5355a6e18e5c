// The failure cleanups of the reporting channel: what a failure runs, under
// a trap and at the end of the process, and the temporary file of a
// replacement that a failure must never leave behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/report.h"
#include "platform/system.h"
#include "tests/support/run_fixture.h"
#include "tests/support/support.h"
#include "update/replace.h"

using namespace testsupport;

namespace {

// A cleanup that notes its name in a shared log when it runs.
struct Noted {
  FailureCleanup cleanup;
  const char* name;
  std::vector<std::string>* log;
};

void Note(FailureCleanup* cleanup) {
  Noted* noted = reinterpret_cast<Noted*>(cleanup);
  noted->log->push_back(noted->name);
}

struct Scene {
  std::vector<std::string> log;
  Noted outer{{}, "outer", &log};
  Noted inner{{}, "inner", &log};
  Noted done{{}, "done", &log};
  Noted later{{}, "later", &log};
};

TEST(FailureCleanup, ATrapRunsOnlyWhatItsBodyRegisteredNewestFirst) {
  Scene scene;
  RegisterCleanup(&scene.outer.cleanup, Note);
  FailureTrap trap;
  bool returned = RunTrapped(
      &trap,
      [](void* context) {
        Scene* s = static_cast<Scene*>(context);
        RegisterCleanup(&s->done.cleanup, Note);
        UnregisterCleanup(&s->done.cleanup);  // let go before the failure: not run
        RegisterCleanup(&s->inner.cleanup, Note);
        RegisterCleanup(&s->later.cleanup, Note);
        PatchError("Error reading target file.");
      },
      &scene);
  EXPECT_FALSE(returned);
  EXPECT_EQ(scene.log, (std::vector<std::string>{"later", "inner"}));
  scene.log.clear();
  RunCleanups();  // the end of the process: what was registered outside the trap
  EXPECT_EQ(scene.log, (std::vector<std::string>{"outer"}));
  scene.log.clear();
  RunCleanups();
  EXPECT_TRUE(scene.log.empty()) << "a cleanup runs once";
}

TEST(FailureCleanup, WhatACompletedBodyStillHoldsIsTheOuterTrapsToCleanUp) {
  Scene scene;
  FailureTrap outer;
  RunTrapped(
      &outer,
      [](void* context) {
        Scene* s = static_cast<Scene*>(context);
        FailureTrap inner;
        EXPECT_TRUE(RunTrapped(
            &inner, [](void* c) { RegisterCleanup(&static_cast<Scene*>(c)->inner.cleanup, Note); }, s));
        EXPECT_TRUE(s->log.empty());
        PatchError("Out of Memory.");
      },
      &scene);
  EXPECT_EQ(scene.log, (std::vector<std::string>{"inner"}));
}

// The readiness check's probe of the temporary file and the update pass
// both create it; a failure caught before its rename (as the tool catches
// every failure) must remove it, else the tool leaves it in the folder.
class PendingTempTest : public RunStateTest {
 protected:
  TempDir dir_;
};

TEST_F(PendingTempTest, ACaughtFailureRemovesIt) {
  std::string temp = dir_ / "~orvexupd-temp~a";
  FailureTrap trap;
  struct Context {
    const char* temp;
  } context = {temp.c_str()};
  bool returned = RunTrapped(
      &trap,
      [](void* c) {
        PendingTemp pending;
        File* file = CreatePendingTemp(static_cast<Context*>(c)->temp, &pending);
        if (file == nullptr) return;
        FileClose(file);
        PatchError("Error appending target file.");
      },
      &context);
  EXPECT_FALSE(returned);
  EXPECT_STREQ(trap.message, "Error appending target file.");
  EXPECT_FALSE(FileExists(temp)) << "the temporary file was left behind";
}

TEST_F(PendingTempTest, ForgottenAfterTheRenameAndKeptByTheTarget) {
  std::string temp = dir_ / "~orvexupd-temp~a";
  PendingTemp pending;
  File* file = CreatePendingTemp(temp.c_str(), &pending);
  ASSERT_NE(file, nullptr);
  FileClose(file);
  ForgetPendingTemp(&pending);
  RunCleanups();
  EXPECT_TRUE(FileExists(temp)) << "a forgotten temporary file is no longer the failure's to remove";
}

}  // namespace
