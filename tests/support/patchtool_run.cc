/*
 * Helpers that run the patch tool on scratch folders and take its results apart. Installations
 * writes a stub and a manifest and builds from them, and ArchiveBuild and DemoBuild are built on
 * such runs. ParsePatch reads a patch from its end backwards, and a small JSON reader turns text
 * into a tree that can be indexed without checks. Malformed input shows up as a failed
 * expectation, with whatever was read until then returned.
 */
#include "tests/support/patchtool_run.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "format/archive_format.h"

namespace fs = std::filesystem;

namespace testsupport {

// The trailer is the last kTrailerSize bytes, the seal lies right before it, and the trailer says
// where the directory starts. `entries` stays empty when the patch is too short, the magic differs
// or the directory would run past the end, so check its size before indexing.
ParsedPatch ParsePatch(const std::string& bytes) {
  ParsedPatch p;
  p.bytes = bytes;
  EXPECT_GE(bytes.size(), kTrailerSize + kSealSize);
  if (bytes.size() < kTrailerSize + kSealSize) return p;
  DecodeTrailer(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - kTrailerSize), &p.trailer);
  DecodeSeal(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - kTrailerSize - kSealSize), &p.seal);
  EXPECT_EQ(p.trailer.magic, PATCH_MAGIC);
  // Summed in 64 bits: in 32, an offset of 0xFFFFFFF0 plus one entry of 36 would wrap to 20 and
  // pass.
  if (p.trailer.magic != PATCH_MAGIC || (uint64_t)p.trailer.dirOffset + p.trailer.entryCount * 36ull > bytes.size())
    return p;
  p.entries.resize(p.trailer.entryCount);
  memcpy(p.entries.data(), bytes.data() + p.trailer.dirOffset, p.trailer.entryCount * kEntrySize);
  DecodeEntries(p.entries.data(), p.trailer.entryCount);
  return p;
}

// substr throws when dataOffset lies past the end, and gives a shorter block when only the size
// reaches beyond it.
std::string Block(const ParsedPatch& p, const PatchEntry& e) { return p.bytes.substr(e.dataOffset, e.size); }

// A name that fills the whole field has no terminating zero, hence the bound.
std::string EntryNameOf(const PatchEntry& e) { return std::string(e.name, strnlen(e.name, kNameField)); }

bool EndsWithPatchMagic(const std::string& bytes) {
  if (bytes.size() < kTrailerSize) return false;
  PatchTrailer t;
  DecodeTrailer(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - kTrailerSize), &t);
  return t.magic == PATCH_MAGIC;
}

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// An absent key gives a shared default value, so a chain such as j["a"]["b"] needs no checks on
// the way. It is static so that the reference outlives the call.
const Json& Json::operator[](const std::string& key) const {
  static const Json missing;
  auto it = members.find(key);
  return it == members.end() ? missing : it->second;
}

const Json& Json::operator[](size_t i) const {
  static const Json missing;
  return i < items.size() ? items[i] : missing;
}

namespace {

// Recursive descent over one position that moves forward only: a function that returns false
// leaves pos_ where it stopped, and the whole read fails.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}
  // False when the text is no single JSON value.
  bool Read(Json* out) {
    bool ok = Value(out);
    Skip();
    // Text left over is a failure, which is also how "1.5" is refused: the number ends at the
    // point.
    return ok && pos_ == s_.size();
  }

 private:
  void Skip() {
    while (pos_ < s_.size() && isspace((unsigned char)s_[pos_])) ++pos_;
  }
  // Skips white space even when the character then does not match, so callers need not do so
  // between tokens.
  bool Eat(char c) {
    Skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        char e = s_[pos_++];
        if (e == 'u') {
          if (pos_ + 4 > s_.size()) return false;
          *out += (char)std::stoi(s_.substr(pos_, 4), nullptr, 16);
          pos_ += 4;
        } else {
          *out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
      } else {
        *out += c;
      }
    }
    // The loop also stops at the end of the text; an unclosed string fails here.
    return Eat('"');
  }
  bool Value(Json* v) {
    Skip();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      v->type = Json::OBJECT;
      if (Eat('}')) return true;
      do {
        std::string key;
        if (!String(&key) || !Eat(':') || !Value(&v->members[key])) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++pos_;
      v->type = Json::ARRAY;
      // The empty array is taken first because the loop wants a value each time round. That also
      // refuses "[1,]", where the value after the comma is missing.
      if (Eat(']')) return true;
      do {
        v->items.emplace_back();
        // The pointer to the new item stays good during the call: nested values are added to that
        // item's own lists, not to this one.
        if (!Value(&v->items.back())) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      v->type = Json::STRING;
      return String(&v->text);
    }
    for (const char* word : {"true", "false", "null"}) {
      if (s_.compare(pos_, strlen(word), word) == 0) {
        pos_ += strlen(word);
        v->type = word[0] == 'n' ? Json::NUL : Json::BOOL;
        v->boolean = word[0] == 't';
        return true;
      }
    }
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_])) ++pos_;
    if (pos_ == start) return false;
    v->type = Json::NUMBER;
    v->number = std::stoll(s_.substr(start, pos_ - start));
    return true;
  }
  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace

Json ParseJson(const std::string& text) {
  Json v;
  EXPECT_TRUE(JsonReader(text).Read(&v)) << text;
  return v;
}

const std::string kStub = "MZ-stub-of-the-updater-" + std::string(300, 'S');

Installations::Installations() {
  fs::create_directory(oldDir);
  fs::create_directory(newDir);
  WriteFile(stub, kStub);
}

// Rewrites the manifest each time, so one object can build repeatedly. The extra arguments come
// last, after --classic.
ProcessResult Installations::Build(const std::string& manifestText, const std::vector<std::string>& extra) {
  WriteFile(manifest, manifestText);
  std::vector<std::string> args{"build", "--stub", stub, "--old", oldDir, "--new", newDir, "--manifest", manifest,
                                "-o", out};
  if (classic) args.push_back("--classic");
  args.insert(args.end(), extra.begin(), extra.end());
  return Tool(args);
}

// A build that fails: status 1, one line on standard error containing
// `message`, and no patch written.
void ExpectRefused(const ProcessResult& r, const std::string& message, const std::string& out) {
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  // ASSERT leaves the function here, so lines[0] is read only when there is a line.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0];
  EXPECT_FALSE(FileExists(out));
  EXPECT_FALSE(FileExists(out + ".partial~"));
}

// A temporary file of the build left anywhere under `dir`.
std::string LeftoverPartial(const std::string& dir) {
  // With the error code a folder that is missing or cannot be read ends the walk instead of
  // throwing, and the result is the empty string.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // ".partial~" has 9 characters; the size test comes first so that the subtraction cannot wrap
    // for shorter names.
    if (name.size() >= 9 && name.compare(name.size() - 9, 9, ".partial~") == 0) return it->path().string();
  }
  return "";
}

// `names` under `dir` as the tool joins paths (with the host's separator).
std::string Under(const std::string& dir, const std::vector<std::string>& names) {
  fs::path path = dir;
  for (const std::string& name : names) path /= name;
  return path.string();
}

ProcessResult ArchiveBuild::Run(const std::vector<Resource>& oldArchive, const std::vector<Resource>& newArchive,
                                const std::string& flags) {
  in.Old("orvex.dat", BuildArchive(oldArchive));
  in.New("orvex.dat", BuildArchive(newArchive, kArchiveStamp));  // stamped, as the updater leaves it
  return in.Build("orvex.dat " + flags + "\n");
}

DemoBuild::DemoBuild() {
  run = Tool({"demo", dir.path()});
  // Parsed only after a successful run; otherwise `patch` keeps its initial state and `run` tells
  // why.
  if (run.status == 0) patch = ParsePatch(ReadFile(dir / kDemoPatch));
}

}  // namespace testsupport
