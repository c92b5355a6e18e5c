// What the tests of the maker's tool share: its patches read back with the
// payload module's decoders (never through the tool), a small JSON reader
// for its JSON output, and the installations, archives and demo it builds
// from, each run as the maker runs the program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tests/support/archive_builder.h"
#include "tests/support/support.h"

namespace testsupport {

// ---- Reading a built patch with the payload module -------------------------

struct ParsedPatch {
  std::string bytes;
  PatchTrailer trailer{};
  std::vector<PatchEntry> entries;
  PatchSeal seal{};
};

ParsedPatch ParsePatch(const std::string& bytes);
std::string Block(const ParsedPatch& p, const PatchEntry& e);
std::string EntryNameOf(const PatchEntry& e);
bool EndsWithPatchMagic(const std::string& bytes);
// A checksum as the tool prints it.
std::string Hex(uint32_t value);

// ---- A small JSON reader, enough to check the tool's JSON output -----------

struct Json {
  enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
  bool boolean = false;
  int64_t number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json& operator[](const std::string& key) const;
  const Json& operator[](size_t i) const;
};

// The value of `text`; a text that is no single JSON value fails the test.
Json ParseJson(const std::string& text);

// ---- Installations for build ----------------------------------------------

extern const std::string kStub;

struct Installations {
  TempDir dir;
  std::string oldDir = dir / "old";
  std::string newDir = dir / "new";
  std::string stub = dir / "stub";
  std::string manifest = dir / "manifest";
  std::string out = dir / "patch";
  Installations();
  void Old(const std::string& name, const std::string& bytes) { WriteFile(oldDir + "/" + name, bytes); }
  void New(const std::string& name, const std::string& bytes) { WriteFile(newDir + "/" + name, bytes); }
  // The tests here read the classic layout; the compact form has its own
  // (coded_test.cc).
  bool classic = true;
  // Builds to `out`, with `extra` options after the others.
  ProcessResult Build(const std::string& manifestText, const std::vector<std::string>& extra = {});
};

// A build that fails: status 1, one line on standard error containing
// `message`, and no patch written.
void ExpectRefused(const ProcessResult& r, const std::string& message, const std::string& out);

// A temporary file of the build left anywhere under `dir`.
std::string LeftoverPartial(const std::string& dir);
// `names` under `dir` as the tool joins paths (with the host's separator).
std::string Under(const std::string& dir, const std::vector<std::string>& names);

// A patch of one archive target, built from two archives.
struct ArchiveBuild {
  Installations in;
  ProcessResult Run(const std::vector<Resource>& oldArchive, const std::vector<Resource>& newArchive,
                    const std::string& flags = "archive");
};

// `patchtool demo` run in a folder of its own, and its patch read back.
struct DemoBuild {
  TempDir dir;
  ProcessResult run;
  ParsedPatch patch;
  DemoBuild();
};

}  // namespace testsupport
