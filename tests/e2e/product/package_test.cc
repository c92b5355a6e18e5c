// What is handed out: the version, from the project's one version, printed by
// the tool and carried as text in the updater's image, where `patchtool info`
// finds it in a patch; and the installation, which works wherever it is put
// (patchtool builds on the orvexupd beside it).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {


// The project's version, as CMakeLists.txt declares it.
std::string ProjectVersion() {
  std::string cmake = ReadFile(std::string(ORVEX_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  if (!std::regex_search(cmake, m, std::regex("project\\(orvexupd VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)"))) return "";
  return m[1];
}

size_t Occurrences(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

TEST(Version, ToolPrintsTheProjectVersion) {
  std::string version = ProjectVersion();
  ASSERT_FALSE(version.empty()) << "no project(orvexupd VERSION x.y.z) in CMakeLists.txt";
  ProcessResult r = Tool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(StreamAsText(r.out), "patchtool " + version + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Version, UpdaterCarriesTheVersionAsTextInItsImage) {
  std::string image = ReadFile(ORVEXUPD_PATH);
  ASSERT_FALSE(image.empty());
  // Once, whole and ended by its NUL: linked in, not dropped by the
  // linker's garbage collection or by stripping, and not written twice.
  EXPECT_EQ(Occurrences(image, std::string("orvexupd-version: ") + ProjectVersion() + '\0'), 1u);
  EXPECT_EQ(Occurrences(image, "orvexupd-version: "), 1u);
}

// ---- the stub's version in `patchtool info` ----------------------------------------

std::string Marker(const std::string& version) { return "orvexupd-version: " + version + std::string(1, '\0'); }

struct StubCase {
  const char* what;
  std::string stub;
  std::string payload;  // the one target's new content
  std::string version;  // what info reports
};

std::vector<StubCase> StubCases() {
  const std::string filler = "MZ" + RandomBytes(4000, 3);
  const size_t piece = 1 << 20;  // the tool reads the stub in pieces of this size
  std::string straddling = RandomBytes(piece + 100, 5);
  straddling.replace(piece - 8, Marker("4.5.6").size(), Marker("4.5.6"));
  std::string afterFirstPiece = RandomBytes(piece + 200, 6);
  afterFirstPiece.replace(piece + 50, Marker("7.7.7").size(), Marker("7.7.7"));
  return {
      {"the marker in the stub", filler + Marker("9.8.7") + filler, "data", "9.8.7"},
      {"no marker", filler, "data", "unknown"},
      {"the marker only in the payload", filler, Marker("6.6.6"), "unknown"},
      {"a marker without a version", filler + Marker("") + filler, "data", "unknown"},
      {"a marker that runs to the stub's end", filler + "orvexupd-version: 1.2.3", "data", "unknown"},
      {"a marker across two pieces", straddling, "data", "4.5.6"},
      {"a marker behind the first piece", afterFirstPiece, "data", "7.7.7"},
  };
}

TEST(Version, InfoShowsTheVersionOfThePatchsUpdater) {
  for (const StubCase& c : StubCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "old");
    fs::create_directory(dir / "new");
    WriteFile(dir / "new/a.txt", c.payload);
    WriteFile(dir / "stub", c.stub);
    WriteFile(dir / "manifest", "a.txt nocheck\n");
    ProcessResult b = Tool({"build", "--stub", dir / "stub", "--old", dir / "old", "--new", dir / "new",
                            "--manifest", dir / "manifest", "-o", dir / "patch"});
    ASSERT_EQ(b.status, 0) << b.err;
    ProcessResult text = Tool({"info", dir / "patch"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::string line = "updater: " + std::to_string(c.stub.size()) + " bytes, version " + c.version + "\n";
    EXPECT_NE(StreamAsText(text.out).find(line), std::string::npos) << text.out;
    ProcessResult json = Tool({"info", "--json", dir / "patch"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"stubLength\": " + std::to_string(c.stub.size()) + ","), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"stubVersion\": \"" + c.version + "\""), std::string::npos) << json.out;
  }
}

TEST(Version, DemoPatchNamesTheBuiltUpdatersVersion) {
  TempDir dir;
  ProcessResult d = Tool({"demo", dir.path()});
  ASSERT_EQ(d.status, 0) << d.err;
  ProcessResult r = Tool({"info", dir / testsupport::kDemoPatch});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string line = "updater: " + std::to_string(fs::file_size(ORVEXUPD_PATH)) + " bytes, version " +
                     ProjectVersion() + "\n";
  EXPECT_NE(StreamAsText(r.out).find(line), std::string::npos) << r.out;
}

// ---- installation ------------------------------------------------------------------

#if !defined(_WIN32) && defined(ORVEX_CMAKE_COMMAND) && defined(ORVEX_BINARY_DIR)
// An installed or unpacked copy of the tool, run with `args` in `cwd`.
ProcessResult InstalledTool(const std::string& tool, const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "", cwd);
}

// `cmake --install` of this build into a prefix, then the prefix moved
// elsewhere: the programs and manuals are there, and patchtool builds on the
// orvexupd beside it, so the demo patch updates an installation.
TEST(Install, InstalledProgramsWorkWhereverTheyAreMoved) {
  TempDir dir;
  ProcessResult install =
      RunProgram({ORVEX_CMAKE_COMMAND, "--install", ORVEX_BINARY_DIR, "--prefix", dir / "prefix"}, "", "");
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  fs::rename(dir / "prefix", dir / "moved");
  const std::string bin = dir / "moved/bin";
  for (const char* program : {"patchtool", "orvexupd"}) {
    SCOPED_TRACE(program);
    fs::file_status st = fs::status(bin + "/" + program);
    EXPECT_TRUE(fs::is_regular_file(st));
    EXPECT_NE(st.permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  EXPECT_EQ(ReadFile(bin + "/orvexupd").size(), fs::file_size(ORVEXUPD_PATH));
  // The licence where a Debian system looks for it.
  EXPECT_EQ(ReadFile(dir / "moved/share/doc/orvexupd/copyright"), ReadFile(std::string(ORVEX_SOURCE_DIR) + "/LICENSE"));
  // What the README lists is what is installed (manuals compressed where
  // gzip is found).
  std::set<std::string> installed, listed;
  for (const auto& f : fs::recursive_directory_iterator(dir / "moved"))
    if (f.is_regular_file()) installed.insert(fs::relative(f.path(), dir / "moved").generic_string());
  const std::string readme = ReadFile(std::string(ORVEX_SOURCE_DIR) + "/README.md");
  size_t block = readme.find("```text\n", readme.find("\n## Installing and packages\n"));
  ASSERT_NE(block, std::string::npos);
  for (const std::string& line : Lines(readme.substr(block + 8, readme.find("```", block + 8) - block - 8)))
    listed.insert(FileExists(dir / ("moved/" + line)) || line.size() < 3 || line.substr(line.size() - 3) != ".gz"
                      ? line
                      : line.substr(0, line.size() - 3));
  EXPECT_EQ(installed, listed);
  for (const char* page : {"patchtool.1", "orvexupd.1"}) {
    SCOPED_TRACE(page);
    std::string plain = dir / ("moved/share/man/man1/" + std::string(page));
    if (FileExists(plain + ".gz"))
      EXPECT_EQ(ReadFile(plain + ".gz").substr(0, 2), "\x1f\x8b");  // gzip
    else
      EXPECT_EQ(ReadFile(plain), ReadFile(std::string(ORVEX_SOURCE_DIR) + "/man/" + page));
  }

  const std::string tool = bin + "/patchtool";
  ProcessResult version = InstalledTool(tool, {"--version"});
  EXPECT_EQ(version.out, "patchtool " + ProjectVersion() + "\n");
  ProcessResult demo = InstalledTool(tool, {"demo", dir / "demo"});
  ASSERT_EQ(demo.status, 0) << demo.err;
  std::string patch = ReadFile(dir / ("demo/" + testsupport::kDemoPatch));
  std::string stub = ReadFile(bin + "/orvexupd");
  EXPECT_EQ(patch.substr(0, stub.size()), stub);

  // build without --stub takes the same updater, so gives the same patch
  // (the demo's is classic).
  ProcessResult build = InstalledTool(tool, {"build", "--classic", "--old", dir / "demo/old", "--new", dir / "demo/new", "--manifest",
                                    dir / "demo/manifest", "-o", dir / "again"});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(ReadFile(dir / "again"), patch);

  fs::copy(dir / "demo/old", dir / "game", fs::copy_options::recursive);
  ProcessResult run = RunProgram({dir / ("demo/" + testsupport::kDemoPatch)}, "y", dir / "game");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFolder(dir / "game"), ReadFolder(dir / "demo/new"));
}
#endif

}  // namespace
