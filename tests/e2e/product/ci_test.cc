// CI's own script: a stage whose script is missing or has lost its run bit
// fails the run before anything is built, rather than being skipped while
// CI stays green. Each case runs a copy of .ci/ with one stage broken.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

enum class Break { kNothing, kRunBit, kScript };

struct StageCase {
  const char* name;
  Break broken;
  const char* stage;
  const char* argument;  // "--stages" checks only; "" is the whole run
  int status;
  const char* err;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class CiStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(CiStages, MissingOrNotRunnableStageFailsTheRun) {
  const StageCase& c = GetParam();
  TempDir work;
  fs::copy(std::string(ORVEX_SOURCE_DIR) + "/.ci", work / ".ci", fs::copy_options::recursive);
  const std::string script = work / (std::string(".ci/") + c.stage + ".sh");
  ASSERT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none) << "the copy keeps the run bits";
  if (c.broken == Break::kRunBit)
    fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
  if (c.broken == Break::kScript) fs::remove(script);
  std::vector<std::string> argv = {work / ".ci/run"};
  if (*c.argument) argv.push_back(c.argument);
  RunOptions options;
  options.deadlineSeconds = 30;
  ProcessResult r = RunProgram(argv, "", work.path(), options);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "") << "nothing else ran";
}

INSTANTIATE_TEST_SUITE_P(
    OneStageBroken, CiStages,
    ::testing::Values(
        StageCase{"Intact", Break::kNothing, "windows", "--stages", 0, ""},
        StageCase{"RunBitLost", Break::kRunBit, "windows", "--stages", 1,
                  "ci: the windows stage's script .ci/windows.sh is not executable\n"},
        StageCase{"ScriptMissing", Break::kScript, "fuzz", "--stages", 1,
                  "ci: the fuzz stage's script .ci/fuzz.sh is missing\n"},
        StageCase{"WholeRunRunBitLost", Break::kRunBit, "package", "", 1,
                  "ci: the package stage's script .ci/package.sh is not executable\n"}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

#endif  // _WIN32

}  // namespace
