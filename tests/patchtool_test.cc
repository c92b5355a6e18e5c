// The maker's tool, run as a program: building patches from manifests and
// installations (and what it refuses), info, verify, check, the archive
// commands, the delta builder's rules, and the demo installation with the
// figures of the shipped patch. Patches are read back with the payload
// module's decoders and the archive records, never through the tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "payload/payload.h"
#include "tests/archive_builder.h"
#include "tests/payload_builder.h"
#include "tests/support.h"
#include "update/archive_format.h"

using namespace testsupport;
namespace fs = std::filesystem;

// Fields of the packed on-disk records are passed to the assertions by value
// (unary +): the assertions bind their arguments by reference.

namespace {

// ---- Reading a built patch with the payload module -------------------------

struct ParsedPatch {
  // The whole file is kept because the offsets in the directory count from the file's first byte,
  // stub included; Block cuts its pieces straight out of this string.
  std::string bytes;
  PatchTrailer trailer{};
  std::vector<PatchEntry> entries;
  PatchSeal seal{};
};

// Works from the end of the file: the trailer is the last kTrailerSize bytes, the seal lies
// directly in front of it, and the trailer says where the directory starts. Whatever does not fit
// is recorded as a test failure and the result comes back without entries, so callers assert on
// entries.size() before they index into it.
ParsedPatch ParsePatch(const std::string& bytes) {
  ParsedPatch p;
  p.bytes = bytes;
  EXPECT_GE(bytes.size(), kTrailerSize + kSealSize);
  // An EXPECT records the failure but lets the function go on, so the same condition has to stop
  // it here. With a shorter string the subtractions below would point in front of the buffer.
  if (bytes.size() < kTrailerSize + kSealSize) return p;
  DecodeTrailer(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - kTrailerSize), &p.trailer);
  DecodeSeal(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - kTrailerSize - kSealSize), &p.seal);
  EXPECT_EQ(p.trailer.magic, PATCH_MAGIC);
  // The end of the directory is computed in 64 bits, at 36 bytes an entry. In 32 bits a senseless
  // count could wrap round to a small sum and pass: 0x10000000 entries already need 0x240000000
  // bytes. A directory that does not fit leaves entries empty, and nothing is copied.
  if (p.trailer.magic != PATCH_MAGIC || (uint64_t)p.trailer.dirOffset + p.trailer.entryCount * 36ull > bytes.size())
    return p;
  p.entries.resize(p.trailer.entryCount);
  // The records are copied raw first and then decoded in place, so DecodeEntries has to follow the
  // copy and run once.
  memcpy(p.entries.data(), bytes.data() + p.trailer.dirOffset, p.trailer.entryCount * kEntrySize);
  DecodeEntries(p.entries.data(), p.trailer.entryCount);
  return p;
}

// Cuts the entry's data by its absolute file offset. substr throws when the offset lies past the
// end of the file and returns a shorter string when just the size reaches past it, so a wrong size
// shows up as a failed comparison.
std::string Block(const ParsedPatch& p, const PatchEntry& e) { return p.bytes.substr(e.dataOffset, e.size); }

// strnlen stops at the end of the field, so a name that fills it without a terminating NUL is
// still read within its bounds.
std::string EntryNameOf(const PatchEntry& e) { return std::string(e.name, strnlen(e.name, kNameField)); }

// ---- A small JSON reader, enough to check the tool's JSON output -----------

struct Json {
  enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
  bool boolean = false;
  // 64 bits signed, so that the unsigned 32-bit checksums and offsets in the tool's output compare
  // as positive numbers; 0xFFFFFFFF would not fit a 32-bit int.
  int64_t number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // A key that is absent gives one shared NUL value instead of an exception, which lets lookups be
  // chained, as in j["seal"]["covered"]. The price is that a missing field reads as 0, false or
  // empty text; where that matters a test has to look at the type as well.
  const Json& operator[](const std::string& key) const {
    static const Json missing;
    auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
  // Same rule as for keys: an index past the end, or any index into a value that is no array,
  // gives the shared NUL value. Tests assert the item count first to tell the two apart.
  const Json& operator[](size_t i) const {
    static const Json missing;
    return i < items.size() ? items[i] : missing;
  }
};

// A recursive descent reader: Value looks at the first character to choose the kind, and calls
// itself for the members of objects and arrays. The methods return false at the first mismatch and
// do not go back, since one character is enough to decide. It takes just what these tests need:
// integers without fraction or exponent, and strings as bytes.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}
  // False when the text is no single JSON value.
  bool Read(Json* out) {
    // White space after the value is allowed, such as a final line end. Anything else behind it
    // leaves pos_ short of the end and makes the read fail, so two values in a row are not
    // accepted.
    bool ok = Value(out);
    Skip();
    return ok && pos_ == s_.size();
  }

 private:
  // The cast matters because isspace takes no negative values but EOF, and a byte from 0x80 up is
  // negative where plain char is signed.
  void Skip() {
    while (pos_ < s_.size() && isspace((unsigned char)s_[pos_])) ++pos_;
  }
  // Consumes the character on a match and otherwise moves past blanks at most. That makes it
  // usable both for a required character and as a question, as in the loops that go on while a
  // comma follows.
  bool Eat(char c) {
    Skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Eat skips blanks in front of the opening quote, where they mean nothing. Inside the string the
  // characters are taken one by one without Eat, so blanks in a name are kept. The closing Eat
  // finds pos_ on the quote or at the end of the text and skips nothing.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        // The letter behind the backslash decides: u takes four hex digits, n, t and r become
        // their control characters, and a quote, backslash or slash stands for itself.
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
    return Eat('"');
  }
  // Fills a fresh value. The kind is set before the members are read, so after a failure *v holds
  // whatever had been read up to that point.
  bool Value(Json* v) {
    Skip();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      v->type = Json::OBJECT;
      // The empty object is handled before the loop, because the loop asks for at least one
      // member. For the same reason a comma before the closing brace fails: String finds no quote
      // there.
      if (Eat('}')) return true;
      do {
        std::string key;
        // The order of the three steps counts: the short-circuit makes sure the key is complete
        // before members[key] creates the slot the value is read into. A key given twice is read
        // into the same slot again.
        if (!String(&key) || !Eat(':') || !Value(&v->members[key])) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++pos_;
      v->type = Json::ARRAY;
      if (Eat(']')) return true;
      do {
        // The item is created first and read in place. The recursive call changes just the vectors
        // inside that item, so the reference from back() stays good until the next round appends
        // another.
        v->items.emplace_back();
        if (!Value(&v->items.back())) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      v->type = Json::STRING;
      return String(&v->text);
    }
    // compare cuts the text to what is left, so a word near the end is tested within bounds.
    // Nothing checks what follows the word: in "truex" the word is taken and the caller then fails
    // on the x.
    for (const char* word : {"true", "false", "null"}) {
      if (s_.compare(pos_, strlen(word), word) == 0) {
        pos_ += strlen(word);
        v->type = word[0] == 'n' ? Json::NUL : Json::BOOL;
        v->boolean = word[0] == 't';
        return true;
      }
    }
    // The span from here to the last digit is converted as a whole, sign included. A fraction is
    // left unread, so 1.5 stops at the point and the caller finds neither a comma nor a closing
    // bracket.
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_])) ++pos_;
    // Nothing was consumed, so the character begins no value this reader knows. This is where any
    // unexpected character ends up.
    if (pos_ == start) return false;
    v->type = Json::NUMBER;
    v->number = std::stoll(s_.substr(start, pos_ - start));
    return true;
  }
  // A reference, not a copy: the text has to outlive the reader. ParseJson keeps to this by making
  // and using the reader within a single expression.
  const std::string& s_;
  size_t pos_ = 0;
};

// On bad JSON the test fails with the whole text in the message, and the part that could be read
// is returned. Lookups of fields that were not reached then give the NUL value instead of crashing
// the test.
Json ParseJson(const std::string& text) {
  Json v;
  EXPECT_TRUE(JsonReader(text).Read(&v)) << text;
  return v;
}

// ---- Installations for build ----------------------------------------------

const std::string kStub = "MZ-stub-of-the-updater-" + std::string(300, 'S');

// A scratch folder with the inputs of one build: two installations, a stub and a manifest. The
// paths are plain members so that a test can point one elsewhere before it calls Build, as the
// cases with the same folder twice and with an output over an input do.
struct Installations {
  // Has to stay the first member: members are initialised in the order they are declared, and the
  // paths below are made from it.
  TempDir dir;
  std::string oldDir = dir / "old";
  std::string newDir = dir / "new";
  std::string stub = dir / "stub";
  std::string manifest = dir / "manifest";
  std::string out = dir / "patch";
  Installations() {
    fs::create_directory(oldDir);
    fs::create_directory(newDir);
    WriteFile(stub, kStub);
  }
  // The name may lead into a subfolder, as "docs/notes.txt" does for New, if the test has created
  // that folder first.
  void Old(const std::string& name, const std::string& bytes) { WriteFile(oldDir + "/" + name, bytes); }
  void New(const std::string& name, const std::string& bytes) { WriteFile(newDir + "/" + name, bytes); }
  // The tests here read the classic layout; the compact form has its own
  // (coded_test.cc).
  bool classic = true;
  // Builds to `out`, with `extra` options after the others.
  ProcessResult Build(const std::string& manifestText, const std::vector<std::string>& extra = {}) {
    // Writes the manifest anew on each call, so text a test has put there itself is replaced. The
    // file keeps its place, which the messages beginning with its path rely on.
    WriteFile(manifest, manifestText);
    std::vector<std::string> args{"build", "--stub", stub, "--old", oldDir, "--new", newDir, "--manifest", manifest,
                                  "-o", out};
    // Without this option the blocks need not be the files' own bytes, and tests that compare
    // Block with a file would fail.
    if (classic) args.push_back("--classic");
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
};

// A build that fails: status 1, one line on standard error containing
// `message`, and no patch written.
void ExpectRefused(const ProcessResult& r, const std::string& message, const std::string& out) {
  // The status alone would not tell a refusal from a failure half way through, so the traces are
  // checked too: a single line of message, no patch, and no ".partial~" file next to where the
  // patch would be. It expects that nothing lay at `out` before the build.
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  // The assertion guards lines[0] below. It leaves this helper, not the test that called it.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0];
  EXPECT_FALSE(FileExists(out));
  EXPECT_FALSE(FileExists(out + ".partial~"));
}

// ---- build: the manifest ----------------------------------------------------

struct ManifestCase {
  const char* what;
  std::string manifest;
  std::string message;  // with the line, as "manifest:N: ..."
};

TEST(PatchtoolBuild, RefusesBadManifestsNamingTheLine) {
  const std::vector<ManifestCase> cases = {
      {"unknown word", "a.txt nocheck bogus\n", "manifest:1: unknown word 'bogus'"},
      {"word twice", "a.txt\n\nb.txt archive nocheck nocheck\n", "manifest:3: word 'nocheck' given twice"},
      {"flags in upper case", "a.txt NOCHECK\n", "manifest:1: unknown word 'NOCHECK'"},
      {"same name in other case", "# docs\na.txt\nA.TXT nocheck\n",
       "manifest:3: target 'A.TXT' is already listed on line 2"},
      {"path", "a.txt\nsub/b.txt\n", "manifest:2: target name 'sub/b.txt' is not a plain file name"},
      {"backslash", "a\\b\n", "manifest:1: target name 'a\\b' is not a plain file name"},
      {"drive", "c:a.txt\n", "manifest:1: target name 'c:a.txt' is not a plain file name"},
      {"dot dot", "a.txt\n..\n", "manifest:2: target name '..' is not a plain file name"},
      {"device", "CON\n", "manifest:1: target name 'CON' is not a plain file name"},
      {"device with extension", "a.txt\nlpt1.doc nocheck\n", "manifest:2: target name 'lpt1.doc' is not a plain file name"},
      {"16 bytes", "abcdefghijkl.txt\n", "manifest:1: target name 'abcdefghijkl.txt' is longer than 15 bytes"},
      {"no targets", "# nothing\n\n   \n", "manifest: no targets"},
      {"missing in new", "a.txt\n# later\ngone.txt nocheck\n", "manifest:3: gone.txt: not found in the new installation"},
      {"archive missing in old", "b.txt archive\n", "manifest:1: b.txt: not found in the old installation"},
      {"quote not closed", "a.txt\n\"my notes.txt nocheck\n", "manifest:2: a quoted name is not closed"},
      {"quote closed inside a word", "\"a\".txt\n", "manifest:1: a blank must follow a quoted name"},
      {"empty quoted name", "\"\" nocheck\n", "manifest:1: target name '' is not a plain file name"},
      {"a quote inside a word", "a\"b.txt\n", "manifest:1: a '\"' inside a word"},
      {"quoted name of 16 bytes", "\"abcdefgh ijk.txt\"\n",
       "manifest:1: target name 'abcdefgh ijk.txt' is longer than 15 bytes"},
      // Saved in a code page, not UTF-8: its names would never be found.
      {"a code page's byte", "a.txt\n\xC4rger.txt\n", "manifest:2: not UTF-8 text (save the manifest as UTF-8)"},
      {"an invalid byte in a comment", "a.txt # caf\xE9\n", "manifest:1: not UTF-8 text"},
      {"a mark past the start", "a.txt\n\xEF\xBB\xBF\xFF\n", "manifest:2: not UTF-8 text"},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a folder of its own, so a patch written wrongly by one cannot upset the check
    // that the next has none. b.txt is left out of the old installation on purpose: as an archive
    // target it is refused for that, while gone.txt is in neither.
    Installations in;
    in.Old("a.txt", "old a");
    in.New("a.txt", "new a");
    in.New("b.txt", "new b");
    ExpectRefused(in.Build(c.manifest), c.message, in.out);
  }
}

// A manifest saved by an editor that puts a byte order mark first builds
// the same patch as without it, and names it holds are UTF-8.
TEST(PatchtoolBuild, AManifestWithAByteOrderMarkBuildsTheSamePatch) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a");
  in.New("b.txt", "new b");
  ProcessResult plain = in.Build("a.txt\nb.txt nocheck\n");
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The expected bytes are read before the file is removed, and it is removed so that the second
  // comparison cannot be met by the first build's output.
  std::string expected = ReadFile(in.out);
  fs::remove(in.out);
  // The mark and the name are separate literals because a hex escape takes in as many hex digits
  // as follow, and the a of a.txt is one. The lines also end in CR LF here, so the carriage return
  // must not become part of the last word or of a name.
  ProcessResult marked = in.Build("\xEF\xBB\xBF" "a.txt\r\nb.txt nocheck\r\n");
  ASSERT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(ReadFile(in.out), expected);
}

// The limit is tested from both sides with one manifest: 1821 lines, f0 to f1820, are refused on
// the line that is one too many, and with the last line cut off the same manifest builds.
TEST(PatchtoolBuild, TakesUpTo1820TargetsAndRefusesMore) {
  Installations in;
  std::string manifest;
  for (int i = 0; i < 1821; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    in.New(name, name);
    manifest += name + " nocheck\n";
  }
  ExpectRefused(in.Build(manifest), "manifest:1821: more than 1820 targets", in.out);

  // f1820 occurs once, in the last line, so this erases from there to the end and leaves the 1820
  // lines f0 to f1819.
  manifest.erase(manifest.rfind("f1820"));
  ProcessResult r = in.Build(manifest);
  ASSERT_EQ(r.status, 0) << r.err;
  ParsedPatch p = ParsePatch(ReadFile(in.out));
  ASSERT_EQ(p.entries.size(), 1820u);
  // Each file holds its own name, so the last entry's name and block together show that directory
  // and data did not drift apart over the whole length.
  EXPECT_EQ(EntryNameOf(p.entries[1819]), "f1819");
  EXPECT_EQ(Block(p, p.entries[1819]), "f1819");
}

TEST(PatchtoolBuild, RefusesFilesAndPatchesOf2GiB) {
  {
    Installations in;
    in.New("big.dat", "");
    // 0x80000000 is 2^31, the first length that is refused. The file is extended without writing
    // data to it, which on a file system with sparse files costs neither time nor space.
    fs::resize_file(in.newDir + "/big.dat", 0x80000000ull);  // sparse
    ExpectRefused(in.Build("big.dat\n"), "big.dat: 2^31 bytes or more", in.out);
  }
  {
    Installations in;
    in.Old("a.dat", "old a");
    in.New("a.dat", "");
    in.New("b.dat", "");
    // Each file has 2^30 bytes and passes the limit for a single file. Together they make 2^31, so
    // it is the size of the patch that is refused, even before stub and directory are added.
    fs::resize_file(in.newDir + "/a.dat", 0x40000000ull);
    fs::resize_file(in.newDir + "/b.dat", 0x40000000ull);
    ExpectRefused(in.Build("a.dat nocheck\nb.dat nocheck\n"), "2^31 or more", in.out);
  }
}

TEST(PatchtoolBuild, RefusesAStubThatAlreadyCarriesAPayload) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a");
  ASSERT_EQ(in.Build("a.txt\n").status, 0);
  // A finished patch becomes the stub of the next build. Moving it rather than copying it also
  // clears the output path, which ExpectRefused needs to be empty.
  fs::rename(in.out, in.stub);
  ExpectRefused(in.Build("a.txt\n"), "already carries a payload", in.out);
}

// ---- build: the layout -------------------------------------------------------

TEST(PatchtoolBuild, LaysOutStubBlocksDirectorySealAndTrailer) {
  Installations in;
  // Most of the lengths are odd, so padding or alignment between blocks would shift the offsets
  // and be noticed. The same.faq bytes are shared by both installations, which is what draws the
  // one warning below.
  const std::string newDoc = RandomBytes(70001, 1), oldDoc = RandomBytes(5000, 2);
  const std::string same = RandomBytes(999, 3), program = RandomBytes(4321, 4), oldProgram = RandomBytes(4000, 5);
  in.Old("readme.doc", oldDoc);
  in.New("readme.doc", newDoc);
  in.Old("same.faq", same);
  in.New("same.faq", same);
  in.New("fresh.txt", "only in the new version");
  in.Old("GAME.EXE", oldProgram);  // found with case folding, as the updater finds it
  in.New("game.exe", program);
  in.Old("ORDER_DE.DOC", "obsolete");
  ProcessResult r = in.Build("# work order\nreadme.doc nocheck\nsame.faq nocheck   # equal\n\nfresh.txt\ngame.exe\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared as a whole, so it also shows which things draw no warning: fresh.txt missing in the
  // old folder, being one target of four, and ORDER_DE.DOC, which is there but not listed.
  EXPECT_EQ(r.err,
            "patchtool: warning: same.faq: listed, but the same in --old and --new: the patch carries its 999 bytes "
            "for nothing (the updater finds it current)\n");

#ifndef _WIN32
  // The patch is a program the player starts, so it needs the execute bits. The mask takes in the
  // set-id and sticky bits as well, which have to be clear.
  struct stat st;
  ASSERT_EQ(stat(in.out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
#endif

  ParsedPatch p = ParsePatch(ReadFile(in.out));
  ASSERT_EQ(p.entries.size(), 4u);
  EXPECT_EQ(p.bytes.substr(0, kStub.size()), kStub);
  struct Expected {
    const char* name;
    uint32_t flags;
    // A reference member, and "only in the new version" is converted to a temporary string for it.
    // Because the array is initialised with braces as an aggregate, that temporary lives as long
    // as the array; giving Expected a constructor would end this and leave the reference dangling.
    const std::string& block;
    uint32_t oldCRC;
  };
  const Expected expected[] = {
      {"readme.doc", PF_NOCHECK, newDoc, Checksum(oldDoc)},
      {"same.faq", PF_NOCHECK, same, Checksum(same)},
      {"fresh.txt", 0, "only in the new version", 0},
      {"game.exe", 0, program, Checksum(oldProgram)},
  };
  // The blocks follow one another without gaps, in manifest order. With the stub's 323 bytes
  // readme.doc starts at 323, same.faq at 323 + 70001 = 70324, fresh.txt at 71323 and game.exe at
  // 71346, which leaves the directory at 71346 + 4321 = 75667.
  uint64_t at = kStub.size();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    const PatchEntry& e = p.entries[i];
    EXPECT_EQ(EntryNameOf(e), expected[i].name);
    // EntryNameOf stops at the first NUL and would not see stray bytes behind it, so the rest of
    // the name field is compared with zeros here.
    EXPECT_EQ(std::string(e.name + strlen(e.name), kNameField - strlen(e.name)),
              std::string(kNameField - strlen(e.name), '\0'));
    EXPECT_EQ(e.flags, expected[i].flags);
    EXPECT_EQ(e.dataOffset, at);
    EXPECT_EQ(Block(p, e), expected[i].block);
    EXPECT_EQ(e.newCRC, Checksum(expected[i].block));
    // For same.faq the old and new checksums are equal, and for fresh.txt, which has no old file,
    // the old one is 0. For game.exe it is the checksum of GAME.EXE, found under its other
    // spelling.
    EXPECT_EQ(e.oldCRC, expected[i].oldCRC);
    at += e.size;
  }
  EXPECT_EQ(p.trailer.dirOffset, at);
  EXPECT_EQ(p.trailer.entryCount, 4u);
  // Four entries of 36 bytes: 75667 + 144 = 75811. Seal and trailer follow at once, so any byte
  // too many or too few fails the size check.
  uint64_t dirEnd = at + 4 * kEntrySize;
  ASSERT_EQ(p.bytes.size(), dirEnd + kSealSize + kTrailerSize);
  // The seal covers the whole file in front of it, the updater included.
  EXPECT_EQ(p.seal.magic, SEAL_MAGIC);
  // The count ends with the directory, but the checksum runs on over the trailer that lies behind
  // the seal. Leaving out just the seal itself is what makes it possible to store the checksum
  // inside the file it covers.
  EXPECT_EQ(p.seal.covered, dirEnd);
  std::string covered = p.bytes.substr(0, dirEnd) + p.bytes.substr(p.bytes.size() - kTrailerSize);
  EXPECT_EQ(p.seal.checksum, Checksum(covered));
}

// ---- build: the output never replaces an input ----------------------------------

// Every input of a build, byte for byte: the stub, the manifest, both folders
// (and the subfolder of the new one).
std::map<std::string, std::string> InputsOf(const Installations& in) {
  // The prefixes keep files of the same name apart, such as a.txt in both folders. Two snapshots
  // compared also reveal a file that was added or removed, not just changed bytes.
  std::map<std::string, std::string> all = {{"stub", ReadFile(in.stub)}, {"manifest", ReadFile(in.manifest)}};
  for (const auto& [name, bytes] : ReadFolder(in.oldDir)) all["old/" + name] = bytes;
  for (const auto& [name, bytes] : ReadFolder(in.newDir)) all["new/" + name] = bytes;
  for (const auto& [name, bytes] : ReadFolder(in.newDir + "/docs")) all["new/docs/" + name] = bytes;
  return all;
}

// A temporary file of the build left anywhere under `dir`.
std::string LeftoverPartial(const std::string& dir) {
  // Returns the first hit or an empty string. The overloads with an error code end the walk at a
  // folder that cannot be read instead of throwing. Links to folders are not followed, which loses
  // nothing here, since the folders they lead to lie under the same root.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // ".partial~" has 9 characters, so this is a test of the ending; the length check keeps the
    // subtraction from wrapping for shorter names.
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

// Looks at the magic alone. It tells whether a patch was written there, not whether its directory
// or blocks are right.
bool EndsWithPatchMagic(const std::string& bytes) {
  if (bytes.size() < kTrailerSize) return false;
  PatchTrailer t;
  DecodeTrailer(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - kTrailerSize), &t);
  return t.magic == PATCH_MAGIC;
}

struct Clobber {
  std::string output;   // as given to -o; empty when the host cannot make the case (no links)
  std::string message;  // the one line on standard error; empty when the build succeeds
};

struct ClobberCase {
  const char* what;
  // Runs on an installation that is already filled. It may add links or files to it and returns
  // the output path together with the message expected for it, since both depend on the scratch
  // folder's name.
  std::function<Clobber(Installations&)> make;
  std::vector<std::string> extra;
};

// Refusal for an input goes by the file and not by its path: an output that reaches the input
// through a hard link, a symbolic link or a linked folder is refused as well, with a message that
// names the input it stands for. --force lifts the rule for foreign files but not the one for
// inputs.
TEST(PatchtoolBuild, NeverWritesOverAnInputAndAFileThatIsNoPatchOnlyWithForce) {
  // The cases capture this string by reference, so it has to stay alive until the loop below has
  // called them.
  const std::string never = "; an output never replaces an input";
  const std::vector<ClobberCase> cases = {
      {"the stub", [&](Installations& in) { return Clobber{in.stub, in.stub + ": is the stub" + never}; }, {}},
      {"the stub, with --force",
       [&](Installations& in) { return Clobber{in.stub, in.stub + ": is the stub" + never}; },
       {"--force"}},
      {"the manifest",
       [&](Installations& in) { return Clobber{in.manifest, in.manifest + ": is the manifest" + never}; },
       {}},
      {"a file under --old",
       [&](Installations& in) {
         return Clobber{in.oldDir + "/a.txt", in.oldDir + "/a.txt: is a file under --old" + never};
       },
       {}},
      {"a file under --new",
       [&](Installations& in) {
         return Clobber{in.newDir + "/a.txt", in.newDir + "/a.txt: is a file under --new" + never};
       },
       {}},
      {"a file in a subfolder of --new, no target",
       [&](Installations& in) {
         return Clobber{in.newDir + "/docs/notes.txt", in.newDir + "/docs/notes.txt: is a file under --new" + never};
       },
       {}},
      {"a hard link to an input",
       [&](Installations& in) {
         std::error_code ec;
         // The link has a path of its own under the scratch folder, so comparing names would not
         // find the clash. Its message gives the output as it was typed and the input as the tool
         // joined it, hence Under for the separator.
         fs::create_hard_link(in.oldDir + "/a.txt", in.dir / "hard", ec);
         if (ec) return Clobber{};
         return Clobber{in.dir / "hard",
                        in.dir / "hard" + ": is the same file as " + Under(in.oldDir, {"a.txt"}) +
                            ", a file under --old" + never};
       },
       {}},
      {"a symbolic link to an input",
       [&](Installations& in) {
         std::error_code ec;
         fs::create_symlink(in.stub, in.dir / "link", ec);
         if (ec) return Clobber{};
         return Clobber{in.dir / "link", in.dir / "link" + ": is the same file as " + in.stub + ", the stub" + never};
       },
       {}},
      {"an input through a linked folder",
       [&](Installations& in) {
         std::error_code ec;
         fs::create_directory_symlink(in.newDir, in.dir / "alias", ec);
         if (ec) return Clobber{};
         return Clobber{in.dir / "alias/a.txt", in.dir / "alias/a.txt" + ": is the same file as " +
                                                    Under(in.newDir, {"a.txt"}) + ", a file under --new" + never};
       },
       {}},
      {"an existing file that is not a patch",
       [&](Installations& in) {
         WriteFile(in.dir / "notes.txt", "my notes");
         return Clobber{in.dir / "notes.txt",
                        in.dir / "notes.txt" + ": exists and is not a patch (no trailer at its end); --force replaces it"};
       },
       {}},
      {"an existing file that is not a patch, with --force",
       [&](Installations& in) {
         WriteFile(in.dir / "notes.txt", "my notes");
         return Clobber{in.dir / "notes.txt", ""};
       },
       {"--force"}},
      {"an earlier patch",
       [&](Installations& in) {
         // The case builds once itself, so that the build under test finds a genuine patch at its
         // output and replaces it without --force. It is an EXPECT because an ASSERT returns
         // without a value, which a function returning Clobber does not allow.
         EXPECT_EQ(in.Build("a.txt\n").status, 0);
         return Clobber{in.out, ""};
       },
       {}},
      {"an output in a missing folder",
       [&](Installations& in) {
         return Clobber{in.dir / "missing/out110",
                        in.dir / "missing/out110" + ": cannot be written: the folder " + in.dir / "missing" +
                            " does not exist"};
       },
       {}},
  };
  for (const ClobberCase& c : cases) {
    SCOPED_TRACE(c.what);
    Installations in;
    in.Old("a.txt", "old a");
    in.New("a.txt", "new a, longer");
    fs::create_directory(in.newDir + "/docs");
    in.New("docs/notes.txt", "not a target");
    // Written already here, with the same text that Build writes later: the snapshot below reads
    // the manifest, and a difference there would look like a changed input.
    WriteFile(in.manifest, "a.txt\n");
    // Has to come before the snapshots, so that links and files made by the case count as part of
    // the state that must not change.
    Clobber clobber = c.make(in);
    if (clobber.output.empty()) {
      printf("[ SKIPPED  ] %s: this host cannot make the link\n", c.what);
      continue;
    }
    const auto inputs = InputsOf(in);
    const bool existed = FileExists(clobber.output);
    const std::string before = existed ? ReadFile(clobber.output) : "";
    // Build reads the member when it is called, so this is enough to send its output to the path
    // under test.
    in.out = clobber.output;
    ProcessResult r = in.Build("a.txt\n", c.extra);
    // Checked before the outcome is looked at, so it holds for the builds that succeed as well as
    // for those refused.
    EXPECT_EQ(InputsOf(in), inputs) << "an input changed";
    EXPECT_EQ(LeftoverPartial(in.dir.path()), "");
    if (clobber.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(EndsWithPatchMagic(ReadFile(clobber.output)));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "patchtool: " + clobber.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("partial~"), std::string::npos) << "the message names the temporary file";
    // In the case with the missing folder nothing was there and nothing may appear. In the other
    // refused cases the file has to be there still, with its old bytes.
    EXPECT_EQ(FileExists(clobber.output), existed);
    if (existed) {
      EXPECT_EQ(ReadFile(clobber.output), before);
    }
  }
}

// ---- build: warnings that catch a wrong folder ---------------------------------

struct WarningCase {
  const char* what;
  // Fills the folders, and may also change their paths. That is why the expected warnings are a
  // function that is called after it and not a fixed list.
  std::function<void(Installations&)> fill;
  std::string manifest;
  // The warnings, in order, with the folders as the case names them.
  std::function<std::vector<std::string>(const Installations&)> warnings;
};

// The warning about missing targets comes when more than half are absent: 2 of 3 and 1 of 1 draw
// it, 1 of 2 does not. When no target differs there is a single warning for the whole build
// instead of one for each target.
TEST(PatchtoolBuild, WarnsOfAWrongFolderAndStrictMakesItAFailure) {
  const std::string missing = " missing in --old; the patch will create them, and a checked one must then be absent";
  const std::string arch = BuildArchive({Plain("A", RandomBytes(300, 1)), Plain("B", "bee")}, kArchiveStamp);
  const std::vector<WarningCase> cases = {
      {"most targets missing in --old",
       [](Installations& in) {
         in.Old("a.txt", "old a");
         for (const char* name : {"a.txt", "b.txt", "c.txt"}) in.New(name, "new");
       },
       "a.txt\nb.txt nocheck\nc.txt\n",
       [&](const Installations& in) { return std::vector<std::string>{in.oldDir + ": 2 of 3 targets are" + missing}; }},
      {"the only target missing in --old",
       [](Installations& in) { in.New("a.txt", "new"); },
       "a.txt\n",
       [](const Installations& in) {
         return std::vector<std::string>{
             in.oldDir + ": 1 of 1 target is missing in --old; the patch will create it, and a checked one must then "
                         "be absent"};
       }},
      {"half of the targets missing: no warning",
       [](Installations& in) {
         in.Old("a.txt", "old a");
         in.New("a.txt", "new");
         in.New("b.txt", "new");
       },
       "a.txt\nb.txt\n",
       [](const Installations&) { return std::vector<std::string>{}; }},
      {"no target differs",
       [&](Installations& in) {
         for (const char* name : {"a.txt", "b.exe"}) {
           in.Old(name, std::string("same ") + name);
           in.New(name, std::string("same ") + name);
         }
         // The archive is byte for byte the same on both sides, so its target counts as unchanged
         // just like the two whole files.
         in.Old("orvex.dat", arch);
         in.New("orvex.dat", arch);
       },
       "a.txt nocheck\nb.exe\norvex.dat archive\n",
       [](const Installations& in) {
         return std::vector<std::string>{"no target differs between --old " + in.oldDir + " and --new " + in.newDir +
                                         "; the patch would change nothing"};
       }},
      {"one target of two differs, by its last byte: only the unchanged one is named",
       [](Installations& in) {
         in.Old("a.txt", "same");
         in.New("a.txt", "same");
         in.Old("b.txt", "old b");
         in.New("b.txt", "old c");
       },
       "a.txt\nb.txt\n",
       [](const Installations&) {
         return std::vector<std::string>{
             "a.txt: listed, but the same in --old and --new: the patch carries its 4 bytes for nothing (the "
             "updater finds it current)"};
       }},
      {"--old and --new the same folder, by another path",
       [](Installations& in) {
         in.Old("a.txt", "a");
         // The text of the path differs while the folder is the same, so the tool has to compare
         // the folders themselves. The message repeats the paths as they were given.
         in.newDir = in.oldDir + "/.";
       },
       "a.txt\n",
       [](const Installations& in) {
         return std::vector<std::string>{"--old " + in.oldDir + " and --new " + in.oldDir + "/. are the same folder"};
       }},
      {"two warnings",
       [](Installations& in) {
         in.New("a.txt", "new");
         in.New("ORDER_DE.DOC", "new");
       },
       "a.txt\nORDER_DE.DOC nocheck\n",
       [&](const Installations& in) {
         // The order is part of the check: the warning tied to a manifest line comes before the
         // one about the folder as a whole.
         return std::vector<std::string>{
             in.manifest + ":2: ORDER_DE.DOC: the updater deletes this file after the update",
             in.oldDir + ": 2 of 2 targets are" + missing};
       }},
  };
  for (const WarningCase& c : cases) {
    // Each case is built twice, with a fresh installation each time. With --strict the same
    // warnings are expected, all of them and not just the first, with another wording and a
    // failing status; a case without warnings must build in both rounds.
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (strict ? ", --strict" : ""));
      Installations in;
      c.fill(in);
      std::vector<std::string> warnings = c.warnings(in);
      ProcessResult r = in.Build(c.manifest, strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{});
      std::string expected;
      for (const std::string& w : warnings) expected += strict ? "patchtool: " + w + " (--strict)\n" : "patchtool: warning: " + w + "\n";
      // An exact comparison, so a warning too many fails the test too. That is what gives the case
      // with half of the targets missing its point.
      EXPECT_EQ(r.err, expected);
      if (strict && !warnings.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(FileExists(in.out));
        EXPECT_EQ(LeftoverPartial(in.dir.path()), "");
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(EndsWithPatchMagic(ReadFile(in.out)));
      }
    }
  }
}

// ---- info ----------------------------------------------------------------------

TEST(PatchtoolInfo, JsonListsTrailerSealAndEveryEntry) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a, longer");
  in.New("b.exe", RandomBytes(3000, 9));
  ASSERT_EQ(in.Build("a.txt nocheck\nb.exe\n").status, 0);
  // The patch is read with the payload module's decoders, and the tool's JSON is held against
  // that. Expected and actual values thus come by different ways.
  ParsedPatch p = ParsePatch(ReadFile(in.out));

  ProcessResult r = Tool({"info", "--json", in.out});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = ParseJson(r.out);
  EXPECT_EQ(j["trailer"]["magic"].number, (int64_t)PATCH_MAGIC);
  EXPECT_EQ(j["trailer"]["entryCount"].number, 2);
  EXPECT_EQ(j["trailer"]["dirOffset"].number, p.trailer.dirOffset);
  // The type is checked as well, so that the field is known to be a real JSON boolean and not one
  // read from an absent key.
  EXPECT_EQ(j["sealed"].type, Json::BOOL);
  EXPECT_TRUE(j["sealed"].boolean);
  ASSERT_EQ(j["entries"].items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Json& e = j["entries"][i];
    EXPECT_EQ(e["name"].text, EntryNameOf(p.entries[i]));
    EXPECT_EQ(e["flags"].number, p.entries[i].flags);
    EXPECT_EQ(e["size"].number, p.entries[i].size);
    EXPECT_EQ(e["dataOffset"].number, p.entries[i].dataOffset);
    EXPECT_EQ(e["oldCRC"].number, p.entries[i].oldCRC);
    EXPECT_EQ(e["newCRC"].number, p.entries[i].newCRC);
  }

  // Without the seal (another builder's payload) the same fields, unsealed.
  std::string unsealed = BuildPatch(kStub, {{"a.txt", 0, Checksum("x"), PF_NOCHECK, "x"}}, false);
  // Goes to a file of its own, leaving the sealed patch as it is. The entry gives its old checksum
  // as 0 and the new one as that of its block "x".
  WriteFile(in.dir / "unsealed", unsealed);
  r = Tool({"info", "--json", in.dir / "unsealed"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = ParseJson(r.out);
  EXPECT_FALSE(j["sealed"].boolean);
  EXPECT_EQ(j["entries"][0]["newCRC"].number, Checksum("x"));
}

TEST(PatchtoolInfo, RefusesAFileWithoutPatchTrailer) {
  TempDir dir;
  // The bare stub stands for an updater without a payload: a file of sensible length whose last
  // bytes do not carry the magic.
  WriteFile(dir / "plain", kStub);
  ProcessResult r = Tool({"info", dir / "plain"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(Lines(r.err).size(), 1u);
  EXPECT_NE(r.err.find(dir / "plain"), std::string::npos);
  EXPECT_NE(r.err.find(": not a patch, or cut short (no trailer at its end)"), std::string::npos) << r.err;
}

// ---- verify --------------------------------------------------------------------

struct VerifyFixture {
  // One sound patch of two blocks, 2000 and 3000 bytes long. The sizes are the same in each
  // instance, so offsets taken from one fixture can be used to damage the patch of another.
  Installations in;
  ParsedPatch p;
  VerifyFixture() {
    in.New("a.txt", RandomBytes(2000, 11));
    in.New("b.txt", RandomBytes(3000, 12));
    // A constructor cannot leave by an ASSERT, so failure is merely recorded here. An empty
    // p.entries would be the consequence.
    EXPECT_EQ(in.Build("a.txt nocheck\nb.txt nocheck\n").status, 0);
    p = ParsePatch(ReadFile(in.out));
  }
};

TEST(PatchtoolVerify, SoundPatchIsOk) {
  VerifyFixture f;
  ProcessResult r = Tool({"verify", f.in.out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
}

TEST(PatchtoolVerify, ReportsDamageToBlockDirectoryTrailerAndSeal) {
  VerifyFixture ref;
  const PatchEntry& b = ref.p.entries[1];
  const uint64_t length = ref.p.bytes.size();
  const uint64_t dir = ref.p.trailer.dirOffset;
  struct Damage {
    const char* what;
    // A byte offset from the start of the file. The masks flip single bits or a few, so the file
    // keeps its length and the rest of its structure.
    uint64_t position;
    uint8_t mask;
    std::vector<std::string> faults;  // each on a line of its own, in order
  };
  // A bit of the covered count that is set: cleared, the count is smaller
  // and the seal reads as an older build's over fewer bytes, which do not
  // match (set, it would announce more bytes than the file holds: no seal).
  const uint8_t coveredBit = (uint8_t)(ref.p.seal.covered & (0u - ref.p.seal.covered));
  // The expression value & (0 - value) keeps the lowest set bit. The seal covers 323 + 2000 + 3000
  // + 72 = 5395 bytes, 0x1513, so the bit is 0x01 and the damaged count reads 5394. Were the
  // count's low byte zero, the mask would be 0 and the case would damage nothing, which this
  // assertion rules out.
  ASSERT_NE(coveredBit, 0) << "the count's low byte has a bit set";
  // The seal does not match in every case; the fault named is the first
  // part whose own test fails, and the seal only when none does.
  const std::vector<Damage> cases = {
      {"program", 10, 0x01, {"(seal)"}},
      {"block", b.dataOffset + 1234, 0x01, {"(b.txt: checksum)"}},
      {"directory: a checksum", dir + 20, 0x01, {"(a.txt: checksum)"}},
      {"directory: a flag", dir + kEntrySize + 33, 0x01, {"(b.txt: flags)"}},
      {"directory: a name", dir + 0, 'a' ^ '/', {"(entry 0: name)"}},
      // Two entries become one: only the seal can tell.
      {"trailer: entry count", length - kTrailerSize + 4, 0x03, {"(seal)"}},
      {"trailer: no entries", length - kTrailerSize + 4, 0x02, {"announces 0 entries"}},
      {"trailer: magic", length - kTrailerSize, 0x80, {"not a patch, or cut short (no trailer at its end)"}},
      {"seal: checksum", length - kTrailerSize - 4, 0x01, {"(seal)"}},
      {"seal: covered count", length - kTrailerSize - 8, coveredBit, {"(seal)"}},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    VerifyFixture f;
    std::string bytes = f.p.bytes;
    // The exclusive or turns known values into chosen ones: 'a' ^ '/' makes a.txt into /.txt, and
    // the entry count 2 becomes 1 with the mask 0x03 and 0 with 0x02.
    bytes[d.position] ^= (char)d.mask;
    WriteFile(f.in.out, bytes);
    ProcessResult r = Tool({"verify", f.in.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = Lines(r.err);
    // The number of lines is checked too: although the seal fails along with a damaged block, the
    // seal must not be reported on a second line.
    ASSERT_EQ(lines.size(), d.faults.size()) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(f.in.out), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(d.faults[i]), std::string::npos) << lines[i];
    }
  }
}

TEST(PatchtoolVerify, NamesEveryDamagedEntryOfAnUnsealedPatch) {
  TempDir dir;
  std::vector<TestEntry> entries = {{"a.txt", 0, 0, PF_NOCHECK, RandomBytes(500, 1)},
                                    {"b.txt", 0, 0, PF_NOCHECK, RandomBytes(500, 2)},
                                    {"c.txt", 0, 0, PF_NOCHECK, RandomBytes(500, 3)}};
  // The checksums are filled in after the blocks exist, so the entries are sound until the bytes
  // are changed below.
  for (TestEntry& e : entries) e.newCRC = Checksum(e.block);
  std::string bytes = BuildPatch(kStub, entries, false);
  bytes[kStub.size() + 10] ^= 0x40;         // inside a.txt's block
  bytes[kStub.size() + 1000 + 499] ^= 0x40;  // the last byte of c.txt's block
  WriteFile(dir / "patch", bytes);
  ProcessResult r = Tool({"verify", dir / "patch"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = Lines(r.err);
  // Both damaged blocks are named in directory order and the sound b.txt between them is not. The
  // check thus goes on after its first hit.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].find("(a.txt: checksum)"), std::string::npos);
  EXPECT_NE(lines[1].find("(c.txt: checksum)"), std::string::npos);
}

// ---- info and the seal -----------------------------------------------------------

std::string Hex(uint32_t value) {
  // Ten characters and the terminator, written the way the tool prints checksums: eight digits in
  // upper case with leading zeros.
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

TEST(PatchtoolInfo, SealOverTheWholeFileIsShownAndADamagedOneFails) {
  struct Case {
    const char* what;
    int64_t position;  // -1: undamaged
    const char* fault;  // on standard error
  };
  const VerifyFixture ref;
  const Case cases[] = {
      {"sound", -1, nullptr},
      {"program", 10, "damaged (seal)"},
      {"block", ref.p.entries[1].dataOffset + 7, "damaged (b.txt: checksum)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VerifyFixture f;
    std::string bytes = f.p.bytes;
    // One bit is enough for both damaged cases: byte 10 lies in the stub, where just the seal can
    // notice it, and the other byte lies in b.txt's block, whose own checksum then names the
    // place.
    if (c.position >= 0) bytes[c.position] ^= 0x01;
    WriteFile(f.in.out, bytes);
    const std::string covered = std::to_string(bytes.size() - kTrailerSize - kSealSize);
    ProcessResult text = Tool({"info", f.in.out});
    ProcessResult json = Tool({"info", "--json", f.in.out});
    // The checksum printed is the one stored in the seal. It is taken from the undamaged parse,
    // and stays the same here because neither case touches the seal.
    std::string line = "sealed: yes (the whole file: " + covered + " bytes covered, checksum " +
                       Hex(f.p.seal.checksum) + ")" +
                       (c.fault ? ", but it does not match: the patch is damaged" : "") + "\n";
    EXPECT_NE(StreamAsText(text.out).find(line), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("updater: " + std::to_string(kStub.size()) + " bytes"), std::string::npos) << text.out;
    Json j = ParseJson(json.out);
    EXPECT_TRUE(j["sealed"].boolean);
    EXPECT_EQ(j["seal"]["covered"].number, (int64_t)(bytes.size() - kTrailerSize - kSealSize));
    EXPECT_TRUE(j["seal"]["wholeFile"].boolean);
    EXPECT_EQ(j["seal"]["matches"].boolean, c.fault == nullptr);
    // Both forms print their output in full even for a damaged patch, and the fault goes to
    // standard error with status 1. A caller that reads the JSON therefore has to look at the
    // status or at "matches" too.
    for (const ProcessResult* r : {&text, &json}) {
      if (c.fault == nullptr) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->err, "");
      } else {
        EXPECT_EQ(r->status, 1);
        ASSERT_EQ(Lines(r->err).size(), 1u) << r->err;
        EXPECT_NE(r->err.find(f.in.out), std::string::npos) << r->err;
        EXPECT_NE(r->err.find(c.fault), std::string::npos) << r->err;
      }
    }
  }
}

TEST(PatchtoolInfo, OlderBuildsSealOverThePayloadOnlyIsAcceptedAndShownAsSuch) {
  TempDir dir;
  std::vector<TestEntry> entries = {{"a.txt", 0, 0, PF_NOCHECK, RandomBytes(500, 1)}};
  entries[0].newCRC = Checksum(entries[0].block);
  std::string bytes = BuildPatchWithPayloadSeal(kStub, entries);
  WriteFile(dir / "patch", bytes);
  // Here the stub is subtracted as well: this kind of seal begins to count at the first block, so
  // damage to the updater part lies outside it.
  const std::string covered = std::to_string(bytes.size() - kTrailerSize - kSealSize - kStub.size());
  ProcessResult info = Tool({"info", dir / "patch"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("sealed: yes (the payload only, as older builds seal it: " + covered + " bytes covered"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("updater: " + std::to_string(kStub.size()) + " bytes"), std::string::npos) << info.out;
  ProcessResult verify = Tool({"verify", dir / "patch"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, "ok\n");
  // The patch is accepted with status 0 and "ok", and the remark about the narrower cover goes to
  // standard error, where it does not disturb a script that reads the output.
  EXPECT_NE(verify.err.find("over the payload only"), std::string::npos) << verify.err;
  // Its payload damaged: the part is named, by both commands.
  bytes[kStub.size() + 3] ^= 0x01;
  WriteFile(dir / "patch", bytes);
  for (const char* command : {"info", "verify"}) {
    ProcessResult r = Tool({command, dir / "patch"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("damaged (a.txt: checksum)"), std::string::npos) << command << ": " << r.err;
  }
}

// ---- archive list / verify / extract ---------------------------------------------

std::string SampleArchive() {
  // The tests go by position: index 1 is the one bitmap collection, index 2 has no content at all,
  // and index 3 is the last resource.
  return BuildArchive({Plain("Palette", RandomBytes(768, 1), 7), Bitmaps("WallBitmaps", {RandomBytes(4096, 2), RandomBytes(4096, 3)}),
                       Plain("Empty", ""), Plain("WorldData[1][1]", RandomBytes(5000, 4), 2)},
                      0x11223344, "stale tail");
}

TEST(PatchtoolArchive, ListJsonGivesHeaderAndEveryEntry) {
  TempDir dir;
  const std::string archive = SampleArchive();
  WriteFile(dir / "orvex.dat", archive);
  ArchiveView view = ParseArchive(archive);
  ProcessResult r = Tool({"archive", "list", "--json", dir / "orvex.dat"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = ParseJson(r.out);
  EXPECT_EQ(j["stamp"].number, 0x11223344);
  EXPECT_EQ(j["count"].number, 4);
  EXPECT_EQ(j["dirOffset"].number, +view.header.dirOffset);
  ASSERT_EQ(j["resources"].items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // The tool's list is compared entry by entry with ParseArchive's view of the same bytes, in
    // directory order. Only the second entry is a collection.
    const Json& e = j["resources"][i];
    const ResourceEntry& v = view.entries[i];
    EXPECT_EQ(e["name"].text, NameOf(v));
    EXPECT_EQ(e["offset"].number, +v.offset);
    EXPECT_EQ(e["size"].number, +v.size);
    EXPECT_EQ(e["aux"].number, +v.aux);
    EXPECT_EQ(e["checksum"].number, +v.checksum);
    EXPECT_EQ(e["collection"].boolean, i == 1);
  }
  EXPECT_EQ(j["resources"][1]["bitmaps"].number, 2);
}

TEST(PatchtoolArchive, VerifyRefusesTwoResourcesOfTheSameNameNamingBoth) {
  TempDir dir;
  // The names differ in letter case alone and do not stand side by side, so comparing neighbours
  // would miss the pair. The contents differ as well; the clash is in the names.
  WriteFile(dir / "twins.dat", BuildArchive({Plain("Music", "a"), Plain("B", "b"), Plain("MUSIC", "c")}));
  ProcessResult r = Tool({"archive", "verify", dir / "twins.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "patchtool: " + (dir / "twins.dat") +
                       ": resource MUSIC (entry 2) has the name of resource Music (entry 0) ignoring letter case (the "
                       "updater only ever finds the first)\n");
}

TEST(PatchtoolArchive, VerifyChecksEveryResourceAgainstItsEntry) {
  TempDir dir;
  const std::string archive = SampleArchive();
  ArchiveView view = ParseArchive(archive);
  WriteFile(dir / "sound.dat", archive);
  ProcessResult r = Tool({"archive", "verify", dir / "sound.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");  // no progress line when standard error is no terminal

  struct Damage {
    const char* what;
    uint64_t position;
    const char* resource;
  };
  const Damage cases[] = {
      {"a resource's last byte", view.entries[3].offset + view.entries[3].size - 1, "WorldData[1][1]"},
      {"a collection's table", view.entries[1].offset + view.entries[1].size - 3, "WallBitmaps"},
      {"a directory checksum", view.header.dirOffset + 0 * kResourceEntrySize + 42, "Palette"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    std::string bytes = archive;
    // The damage at +42 hits the checksum field itself, the last four bytes of a 46-byte directory
    // record. Palette's content is intact in that case and still reported, since a mismatch does
    // not say which side is wrong.
    bytes[d.position] ^= 0x10;
    WriteFile(dir / "damaged.dat", bytes);
    r = Tool({"archive", "verify", dir / "damaged.dat"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(std::string("resource ") + d.resource + ": checksum"), std::string::npos) << lines[0];
  }

  // Layout faults the patcher would refuse are reported too.
  std::string overlapping = AssembleArchive(std::string(25, '\0') + "0123456789",
                                            {Entry("A", 25, 6, 0, Checksum("012345")), Entry("B", 30, 5, 0, Checksum("56789"))});
  // A takes the bytes 25 to 30 and B the bytes 30 to 34, so they share the byte at 30. Both
  // checksums are right, which leaves the layout as the sole fault to find.
  WriteFile(dir / "overlap.dat", overlapping);
  r = Tool({"archive", "verify", dir / "overlap.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("resources A and B share bytes"), std::string::npos) << r.err;
}

TEST(PatchtoolArchive, ExtractKeepsEveryFileInsideTheFolder) {
  TempDir dir;
  const std::vector<Resource> resources = {Plain("Palette", "palette bytes"), Plain("../escape", "up"),
                                           Plain("a/b\\c", "slashes"), Plain(".hidden", "dot"), Plain("Empty", "")};
  WriteFile(dir / "orvex.dat", BuildArchive(resources));
  // Path separators and a leading dot become underscores: "../escape" turns into "_._escape",
  // where the second dot may stay because it no longer leads anywhere.
  ProcessResult r = Tool({"archive", "extract", dir / "orvex.dat", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> expected = {{"Palette", "palette bytes"}, {"_._escape", "up"},
                                                 {"a_b_c", "slashes"},         {"_hidden", "dot"},
                                                 {"Empty", ""}};
  // Beside them the listing that `archive pack` reads (tests/archive_pack_test.cc;
  // there too the names that would land on the same file).
  std::map<std::string, std::string> written = ReadFolder(dir / "out");
  // erase returns the number of entries removed, so this proves that the listing was written and
  // takes it out before the files are compared.
  EXPECT_EQ(written.erase(".listing"), 1u);
  EXPECT_EQ(written, expected);
  // This is where "../escape" would have landed if it had been joined to the output folder as it
  // is.
  EXPECT_FALSE(FileExists(dir / "escape"));
}

TEST(PatchtoolArchive, ExtractNeverWritesOverTheArchive) {
  TempDir dir;
  // The second resource bears the archive's own file name, so extracting into the archive's folder
  // would write over the file being read. Palette stands in front of it, so a check made file by
  // file would come too late and leave Palette behind.
  const std::string archive = BuildArchive({Plain("Palette", "palette bytes"), Plain("orvex.dat", "a resource")});
  WriteFile(dir / "orvex.dat", archive);
  // Into the archive's own folder, by its path and through a linked folder.
  std::vector<std::string> folders = {dir.path()};
  std::error_code ec;
  fs::create_directory_symlink(dir.path(), dir / "alias", ec);
  if (!ec) folders.push_back(dir / "alias");
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    ProcessResult r = Tool({"archive", "extract", dir / "orvex.dat", folder});
    EXPECT_EQ(r.status, 1);
    std::string target = (fs::path(folder) / "orvex.dat").string();
    // Given by its own path the archive is recognised plainly; through the linked folder the path
    // differs, and the message has to name the file it really is.
    std::string expected = folder == dir.path() ? target + ": is the archive"
                                                : target + ": is the same file as " + dir / "orvex.dat" + ", the archive";
    EXPECT_EQ(r.err, "patchtool: " + expected + "; an output never replaces an input\n");
    EXPECT_EQ(ReadFile(dir / "orvex.dat"), archive);
    EXPECT_FALSE(FileExists(dir / "Palette"));  // refused before anything is written
  }
}

// ---- the delta of an archive target ------------------------------------------------

struct ArchiveBuild {
  Installations in;
  // Writes both archives and builds a patch with that single target. The flags are a parameter
  // because their order and number are tested too; options of the build itself have to go through
  // in.Build.
  ProcessResult Run(const std::vector<Resource>& oldArchive, const std::vector<Resource>& newArchive,
                    const std::string& flags = "archive") {
    in.Old("orvex.dat", BuildArchive(oldArchive));
    in.New("orvex.dat", BuildArchive(newArchive, kArchiveStamp));  // stamped, as the updater leaves it
    return in.Build("orvex.dat " + flags + "\n");
  }
};

const std::string kA = RandomBytes(3000, 21), kB = RandomBytes(2000, 22), kB2 = RandomBytes(2100, 23);
const std::string kW1 = RandomBytes(4096, 24), kW2 = RandomBytes(4096, 25), kW3 = RandomBytes(4096, 26);

TEST(PatchtoolDelta, CarriesChangedAddedAndAppendedResourcesInNewDirectoryOrder) {
  ArchiveBuild b;
  // The new archive covers each way a resource can go: A is unchanged, WallBitmaps gains one
  // bitmap, B changes content and the case of its name, and C is new.
  ProcessResult r = b.Run({Plain("A", kA), Bitmaps("WallBitmaps", {kW1, kW2}), Plain("B", kB)},
                          {Plain("A", kA), Bitmaps("WallBitmaps", {kW1, kW2, kW3}), Plain("b", kB2), Plain("C", "new")});
  ASSERT_EQ(r.status, 0) << r.err;
  ParsedPatch p = ParsePatch(ReadFile(b.in.out));
  ASSERT_EQ(p.entries.size(), 1u);
  const PatchEntry& e = p.entries[0];
  EXPECT_EQ(e.flags, PF_ARCHIVE);
  EXPECT_EQ(e.oldCRC, Checksum(ReadFile(b.in.oldDir + "/orvex.dat")));
  std::string delta = Block(p, e);
  ArchiveView v = ParseArchive(delta);
  EXPECT_EQ(std::string(v.header.signature, 13), std::string(kArchiveSignature, 13));
  EXPECT_EQ(+v.header.stamp, kArchiveStamp);
  ASSERT_EQ(+v.header.count, 3u);
  // The directory closes the block, three records behind the last resource, and nothing follows
  // it.
  EXPECT_EQ(v.header.dirOffset + 3 * kResourceEntrySize, e.size);

  // The unchanged A is left out; the collection carries only the appended
  // bitmap, its positions counted from the delta block.
  EXPECT_EQ(NameOf(v.entries[0]), "WallBitmaps");
  EXPECT_EQ(+v.entries[0].offset, kResourceHeaderSize);
  // A collection is 6 bytes of head, a 16-bit count and the 32-bit position of its table, then the
  // bitmaps, then 40 bytes of table for each. One bitmap of 4096 bytes makes 4142, although the
  // installed collection already has two.
  EXPECT_EQ(+v.entries[0].size, 6 + 4096 + 40u);
  EXPECT_EQ(U16At(delta, 25), 1);
  EXPECT_EQ(U32At(delta, 27), 25 + 6 + 4096u);
  // A table record holds the position of its bitmap at byte 32. The first bitmap comes right after
  // the 25-byte archive header and the 6-byte head, at 31.
  EXPECT_EQ(U32At(delta, 25 + 6 + 4096 + 32), 25 + 6u);
  EXPECT_EQ(delta.substr(25 + 6, 4096), kW3);
  // The record keeps the name it has in the new archive, that of the third bitmap, though it is
  // the first one in the delta.
  EXPECT_EQ(delta.substr(25 + 6 + 4096, 3), "bm2");
  EXPECT_EQ(NameOf(v.entries[1]), "b");  // the new archive's spelling
  EXPECT_EQ(ContentOf(delta, v.entries[1]), kB2);
  // The resources lie back to back: b starts at 25 + 4142 = 4167, C at 4167 + 2100 = 6267, and the
  // directory at 6270.
  EXPECT_EQ(+v.entries[1].offset, v.entries[0].offset + v.entries[0].size);
  EXPECT_EQ(NameOf(v.entries[2]), "C");
  EXPECT_EQ(ContentOf(delta, v.entries[2]), "new");
  EXPECT_EQ(v.entries[2].offset + v.entries[2].size, +v.header.dirOffset);
  for (const ResourceEntry& d : v.entries) {
    EXPECT_EQ(+d.aux, 0);
    EXPECT_EQ(+d.checksum, Checksum(ContentOf(delta, d))) << NameOf(d);
  }
}

// For collections the rule is that the old one must be the unchanged beginning of the new one. The
// three cases break it by putting a bitmap in the middle, by dropping one, and by changing the
// names while the bitmaps stay the same.
TEST(PatchtoolDelta, RefusesWhatAnUpdateCannotDo) {
  struct Case {
    const char* what;
    std::vector<Resource> oldArchive, newArchive;
    std::string message;
  };
  std::vector<Resource> many;
  // R0 to R750 are 751 resources, one over the limit. The old archive has just R0, so it is the
  // size of the result that is refused.
  for (int i = 0; i < 751; ++i) many.push_back(Plain(std::string("R").append(std::to_string(i)), "x"));
  const std::vector<Case> cases = {
      {"bitmap replaced", {Bitmaps("WallBitmaps", {kW1, kW2})}, {Bitmaps("WallBitmaps", {kW1, kW3, kW2})},
       "bitmap collection WallBitmaps: changed other than by appending"},
      {"bitmap removed", {Bitmaps("ObjectBitmaps", {kW1, kW2})}, {Bitmaps("ObjectBitmaps", {kW1})},
       "bitmap collection ObjectBitmaps: changed other than by appending"},
      {"bitmap renamed", {Bitmaps("WallBitmaps", {kW1, kW2})}, {Bitmaps("WallBitmaps", {kW1, kW2, kW3}, "", "wall")},
       "bitmap collection WallBitmaps: changed other than by appending"},
      {"name twice", {Plain("A", kA)}, {Plain("A", kA), Plain("a", kB)}, "resource a appears twice"},
      {"751 resources", {Plain("R0", "x")}, many, "more than 750"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveBuild b;
    ExpectRefused(b.Run(c.oldArchive, c.newArchive), c.message, b.in.out);
  }
}

// A resource only the old archive has cannot be removed by an update: it
// stays, the proof names it, and --strict makes that a failure.
TEST(PatchtoolDelta, RemovedResourceStaysWithAWarning) {
  const std::string warning =
      "orvex.dat: resource Gone exists only in --old (an update cannot remove a resource; it stays)";
  {
    ArchiveBuild b;
    // A grows by more than Gone held: the archive does not shrink.
    ProcessResult r = b.Run({Plain("A", kA), Plain("Gone", kB)}, {Plain("A", kA + kB2)});
    // The sizes matter: the old resources have 3000 + 2000 bytes, while the new A has 5100, 100
    // more than both together.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{"patchtool: warning: " + warning}) << r.err;
    EXPECT_NE(r.out.find(", but for 1 difference the patch cannot carry (warned above)"), std::string::npos) << r.out;
    ParsedPatch p = ParsePatch(ReadFile(b.in.out));
    ASSERT_EQ(p.entries.size(), 1u);
    ArchiveView v = ParseArchive(Block(p, p.entries[0]));
    ASSERT_EQ(+v.header.count, 1u);  // only the changed A
    EXPECT_EQ(NameOf(v.entries[0]), "A");
  }
  {
    ArchiveBuild b;
    // The archives are written by hand because Run has no way to pass --strict on.
    b.in.Old("orvex.dat", BuildArchive({Plain("A", kA), Plain("Gone", kB)}));
    b.in.New("orvex.dat", BuildArchive({Plain("A", kA + kB2)}, kArchiveStamp));
    ExpectRefused(b.in.Build("orvex.dat archive\n", {"--strict"}), "patchtool: " + warning + " (--strict)", b.in.out);
  }
}

TEST(PatchtoolDelta, ArchiveNocheckIsBuiltWithAWarning) {
  ArchiveBuild b;
  // The new content has the same length as the old, so the change is one of bytes alone. The two
  // words are given in the other order, and the flags must come out the same.
  ProcessResult r = b.Run({Plain("A", kA)}, {Plain("A", RandomBytes(kA.size(), 27))}, "nocheck archive");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("warning"), std::string::npos);
  EXPECT_NE(lines[0].find("cannot be predicted"), std::string::npos);
  ParsedPatch p = ParsePatch(ReadFile(b.in.out));
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].flags, PF_ARCHIVE | PF_NOCHECK);
}

TEST(PatchtoolDelta, CollectionTheOldArchiveLacksGoesInWholeWithDeltaPositions) {
  ArchiveBuild b;
  // There is no old collection to extend, so both bitmaps travel: 1000 + 990 = 1990 bytes and two
  // table records. Their positions are still counted from the start of the delta and not from
  // where they lie in the new archive.
  ProcessResult r = b.Run({Plain("A", kA)}, {Plain("A", kA), Bitmaps("ObjectBitmaps", {kW1.substr(0, 1000), kW2.substr(0, 990)})});
  ASSERT_EQ(r.status, 0) << r.err;
  ParsedPatch p = ParsePatch(ReadFile(b.in.out));
  ASSERT_EQ(p.entries.size(), 1u);
  std::string delta = Block(p, p.entries[0]);
  ArchiveView v = ParseArchive(delta);
  ASSERT_EQ(+v.header.count, 1u);
  EXPECT_EQ(+v.entries[0].offset, 25u);
  EXPECT_EQ(+v.entries[0].size, 6 + 1990 + 80u);
  EXPECT_EQ(U16At(delta, 25), 2);
  EXPECT_EQ(U32At(delta, 27), 25 + 6 + 1990u);
  EXPECT_EQ(U32At(delta, 25 + 6 + 1990 + 32), 31u);
  // The second record begins 40 bytes further on, and its bitmap directly behind the first: 31 +
  // 1000 = 1031.
  EXPECT_EQ(U32At(delta, 25 + 6 + 1990 + 40 + 32), 31 + 1000u);
}

#ifndef _WIN32

TEST(PatchtoolProgress, LongWorkShowsAProgressLineOnATerminal) {
  TempDir dir;
  std::vector<Resource> resources;
  // 40 resources of 100000 bytes give about 4 MB, enough work for the progress line to run through
  // from beginning to end.
  for (int i = 0; i < 40; ++i) resources.push_back(Plain(std::string("R").append(std::to_string(i)), RandomBytes(100000, i)));
  WriteFile(dir / "big.dat", BuildArchive(resources));
  std::string err = StandardErrorOnTerminal({"archive", "verify", dir / "big.dat"});
  // The carriage return brings the cursor back so that each state writes over the one before. The
  // percentage is padded to three places, which is why 0 is looked for with two blanks in front.
  std::string label = std::string("\r").append(dir / "big.dat").append(": verifying: ");
  EXPECT_NE(err.find(label + "  0%"), std::string::npos) << err;
  EXPECT_NE(err.find(label + "100%"), std::string::npos) << err;
  // The line is blanked at the end, so nothing of it stays on the screen.
  EXPECT_EQ(err.substr(err.rfind('\r', err.size() - 2)).find_first_not_of("\r "), std::string::npos) << err;
}
#endif

// ---- demo ------------------------------------------------------------------------------

struct Demo {
  // Each instance runs the tool and writes a whole demo into a folder of its own, so tests that
  // need just one create just one.
  TempDir dir;
  ProcessResult run;
  ParsedPatch patch;
  Demo() {
    run = Tool({"demo", dir.path()});
    // The patch is parsed if the run succeeded; otherwise it stays empty. Tests therefore assert
    // on run.status before they touch the entries.
    if (run.status == 0) patch = ParsePatch(ReadFile(dir / kDemoPatch));
  }
};

TEST(PatchtoolDemo, PatchHasTheShippedDirectory) {
  Demo d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const ParsedPatch& p = d.patch;
  struct Target {
    const char* name;
    uint32_t flags;
    uint32_t size;
  };
  const Target targets[] = {
      {"file_id.diz", PF_NOCHECK, 668},   {"manual.doc", PF_NOCHECK, 32566}, {"helpme.doc", PF_NOCHECK, 28344},
      {"license.doc", PF_NOCHECK, 15681}, {"orvex40.faq", PF_NOCHECK, 23864}, {"helpme.exe", PF_NOCHECK, 15372},
      {"setup.exe", PF_NOCHECK, 47104},   {"orvex.exe", 0, 475769},          {"orvex.dat", PF_ARCHIVE, 1548496},
  };
  ASSERT_EQ(p.entries.size(), 9u);
  const uint64_t stubLength = fs::file_size(ORVEXUPD_PATH);
  EXPECT_EQ(p.bytes.substr(0, stubLength), ReadFile(ORVEXUPD_PATH));
  // Adds up the sizes from the end of the stub on. Comparing each dataOffset with it shows that
  // the blocks lie in directory order without a gap.
  uint64_t at = stubLength;
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(targets[i].name);
    const PatchEntry& e = p.entries[i];
    EXPECT_EQ(EntryNameOf(e), targets[i].name);
    EXPECT_EQ(e.flags, targets[i].flags);
    EXPECT_EQ(e.size, targets[i].size);
    EXPECT_EQ(e.dataOffset, at);
    at += e.size;
    std::string oldFile = ReadFile(d.dir / ("old/" + std::string(targets[i].name)));
    std::string newFile = ReadFile(d.dir / ("new/" + std::string(targets[i].name)));
    EXPECT_EQ(e.oldCRC, Checksum(oldFile));
    EXPECT_EQ(e.newCRC, Checksum(newFile));
    // The archive's block is a delta and not the new file, so it cannot be compared with
    // orvex.dat. Of the whole files, orvex40.faq at index 4 is the one that is the same in both
    // installations.
    if (!(e.flags & PF_ARCHIVE)) {
      EXPECT_EQ(Block(p, e), newFile);
      EXPECT_EQ(oldFile == newFile, i == 4);
    }
  }
  EXPECT_EQ(at - stubLength, 2187864u);  // the shipped blocks' total
  EXPECT_EQ(p.entries[4].oldCRC, p.entries[4].newCRC);
  EXPECT_NE(p.entries[7].oldCRC, p.entries[7].newCRC);
  EXPECT_NE(p.entries[8].oldCRC, p.entries[8].newCRC);
  EXPECT_EQ(p.seal.magic, SEAL_MAGIC);

  // The old installation also holds the document the update deletes.
  auto names = [](const std::string& folder) {
    std::vector<std::string> list;
    for (const auto& [name, content] : ReadFolder(folder)) list.push_back(name);
    return list;
  };
  std::vector<std::string> installed;
  for (const Target& t : targets) installed.push_back(t.name);
  // ReadFolder gives the names in the order of a map, so the list of targets, which stands in work
  // order, is sorted the same way.
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(names(d.dir / "new"), installed);
  // Putting it in front keeps the list sorted, since strings compare by byte and capitals come
  // before small letters.
  installed.insert(installed.begin(), "ORDER_DE.DOC");
  EXPECT_EQ(names(d.dir / "old"), installed);

  ProcessResult v = Tool({"verify", d.dir / kDemoPatch});
  EXPECT_EQ(v.status, 0) << v.err;
}

// The bitmap lengths of a collection, from the positions in its table.
std::vector<uint32_t> BitmapLengths(const std::string& archive, const ResourceEntry& e) {
  // The table stores positions but no lengths, so a length is the distance to the next bitmap.
  // This holds for collections whose bitmaps lie back to back in table order, with the table right
  // behind the last one.
  uint16_t count = U16At(archive, e.offset);
  uint32_t table = U32At(archive, e.offset + 2);
  std::vector<uint32_t> lengths;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t start = U32At(archive, table + 40 * i + 32);
    // The last bitmap ends where the table begins. In the demo's delta WallBitmaps starts at
    // 1451821, so its bitmaps are at 1451827 and 1455923 and the table at 1460019: 4096 bytes
    // each.
    uint32_t end = i + 1 < count ? U32At(archive, table + 40 * (i + 1) + 32) : table;
    lengths.push_back(end - start);
  }
  return lengths;
}

TEST(PatchtoolDemo, DeltaHasTheShippedFigures) {
  Demo d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  ASSERT_EQ(d.patch.entries.size(), 9u);
  const std::string delta = Block(d.patch, d.patch.entries[8]);
  ArchiveView v = ParseArchive(delta);
  ASSERT_EQ(+v.header.count, 43u);
  EXPECT_EQ(+v.header.dirOffset, 1546518u);
  // 43 records of 46 bytes are 1978, and 1546518 + 1978 = 1548496, the size the directory test
  // expects for this block.
  EXPECT_EQ(v.header.dirOffset + 43 * kResourceEntrySize, delta.size());
  EXPECT_EQ(+v.header.stamp, kArchiveStamp);

  EXPECT_EQ(NameOf(v.entries[0]), "EngineTables");
  EXPECT_EQ(+v.entries[0].offset, 25u);
  EXPECT_EQ(+v.entries[0].size, 51008u);
  EXPECT_EQ(NameOf(v.entries[42]), "SndSplash");
  EXPECT_EQ(+v.entries[42].size, 20604u);
  uint32_t at = 25;
  std::map<std::string, ResourceEntry> byName;
  for (const ResourceEntry& e : v.entries) {
    EXPECT_EQ(+e.offset, at) << NameOf(e);  // back to back, in directory order
    EXPECT_EQ(+e.aux, 0) << NameOf(e);
    EXPECT_EQ(+e.checksum, Checksum(ContentOf(delta, e))) << NameOf(e);
    at += e.size;
    // Filled by copy, so the lookups below do not depend on the order. Looking up a name that is
    // missing would create an empty record, whose figures then fail the comparisons.
    byName[NameOf(e)] = e;
  }
  EXPECT_TRUE(byName.count("WorldData[1][1]"));
  EXPECT_TRUE(byName.count("DemoData[10]"));

  const ResourceEntry& objects = byName["ObjectBitmaps"];
  EXPECT_EQ(+objects.offset, 393590u);
  EXPECT_EQ(+objects.size, 9316u);
  EXPECT_EQ(U16At(delta, objects.offset), 9);
  // The table takes up the last 9 * 40 = 360 bytes of the collection: 393590 + 9316 - 360 =
  // 402546.
  EXPECT_EQ(U32At(delta, objects.offset + 2), objects.offset + objects.size - 9 * 40);
  int shorter = 0;
  for (int i = 0; i < 9; ++i) {
    uint32_t entry = objects.offset + objects.size - 9 * 40 + 40 * i;
    uint16_t first = U16At(delta, entry + 36), second = U16At(delta, entry + 38);
    EXPECT_TRUE(first == 34 || first == 33);
    // Counts the bitmaps whose first number is 33; exactly one of the nine has to be the odd one
    // out.
    shorter += first == 33;
    EXPECT_EQ(second, 110);
  }
  EXPECT_EQ(shorter, 1);
  for (uint32_t length : BitmapLengths(delta, objects)) {
    EXPECT_GE(length, 948u);
    EXPECT_LE(length, 1048u);
  }

  const ResourceEntry& walls = byName["WallBitmaps"];
  EXPECT_EQ(+walls.offset, 1451821u);
  EXPECT_EQ(+walls.size, 8278u);
  EXPECT_EQ(U16At(delta, walls.offset), 2);
  EXPECT_EQ(U32At(delta, walls.offset + 2), 1460019u);
  EXPECT_EQ(BitmapLengths(delta, walls), (std::vector<uint32_t>{4096, 4096}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(U16At(delta, 1460019 + 40 * i + 36), 64);
    EXPECT_EQ(U16At(delta, 1460019 + 40 * i + 38), 64);
  }
}

TEST(PatchtoolDemo, InstalledArchivesHaveTheDescribedShape) {
  Demo d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const std::string oldArchive = ReadFile(d.dir / "old/orvex.dat");
  const std::string newArchive = ReadFile(d.dir / "new/orvex.dat");
  ArchiveView oldView = ParseArchive(oldArchive), newView = ParseArchive(newArchive);
  EXPECT_GE(+oldView.header.count, 200u);
  // Leaves room for the five resources the update adds, so that the new archive stays within the
  // limit of 750.
  EXPECT_LE(oldView.header.count + 5, 750u);
  EXPECT_EQ(+newView.header.count, oldView.header.count + 5);  // five added by the delta
  EXPECT_EQ(+newView.header.stamp, kArchiveStamp);

  // The old file's order differs from its directory's somewhere.
  bool outOfOrder = false;
  for (size_t i = 1; i < oldView.entries.size(); ++i)
    outOfOrder |= oldView.entries[i].offset < oldView.entries[i - 1].offset;
  // Such an archive is wanted in the demo: code that takes the directory's order for the order in
  // the file would pass on a tidy one and fail here.
  EXPECT_TRUE(outOfOrder);

  // Returns a copy. For a name that is not there it records a failure and gives back a zeroed
  // record, since the lambda has to return something.
  auto find = [](const ArchiveView& v, const char* name) {
    for (const ResourceEntry& e : v.entries)
      if (NameOf(e) == name) return e;
    ADD_FAILURE() << name;
    return ResourceEntry{};
  };
  // The installed collections, and the new ones extended by appending.
  EXPECT_EQ(BitmapLengths(oldArchive, find(oldView, "WallBitmaps")).size(), 20u);
  EXPECT_EQ(BitmapLengths(oldArchive, find(oldView, "ObjectBitmaps")).size(), 30u);
  // The counts fit the delta's figures: 20 installed wall bitmaps and 2 appended make 22, and 30
  // object bitmaps and 9 appended make 39.
  EXPECT_EQ(BitmapLengths(newArchive, find(newView, "WallBitmaps")).size(), 22u);
  EXPECT_EQ(BitmapLengths(newArchive, find(newView, "ObjectBitmaps")).size(), 39u);
  // Every resource's checksum in the patched directory is right.
  for (const ResourceEntry& e : newView.entries) EXPECT_EQ(+e.checksum, Checksum(ContentOf(newArchive, e))) << NameOf(e);
}

TEST(PatchtoolDemo, TwoRunsWriteTheSameBytes) {
  // Two independent runs in different folders. Anything taken from the clock, the folder's name or
  // chance would make them differ.
  Demo first, second;
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  ASSERT_EQ(second.run.status, 0) << second.run.err;
  EXPECT_EQ(ReadFolder(first.dir.path()), ReadFolder(second.dir.path()));
  EXPECT_EQ(ReadFolder(first.dir / "old"), ReadFolder(second.dir / "old"));
  EXPECT_EQ(ReadFolder(first.dir / "new"), ReadFolder(second.dir / "new"));
  // And the same again over its own output.
  ProcessResult again = Tool({"demo", first.dir.path()});
  // The third run writes over an installation that exists already. It succeeds without --force
  // because the file at the patch's place is itself a patch.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFolder(first.dir / "new"), ReadFolder(second.dir / "new"));
  EXPECT_EQ(ReadFile(first.dir / kDemoPatch), ReadFile(second.dir / kDemoPatch));
}

TEST(PatchtoolDemo, NeverWritesOverItsStub) {
  struct Case {
    const char* what;
    // The path is given in parts so that Under can join it with the host's separator, as it
    // appears in the message.
    std::vector<std::string> stubAt;  // under DIR, or the scratch folder's "stub"
    std::vector<std::string> linkAt;  // a hard link to the stub under DIR, or none
  };
  const Case cases[] = {
      {"the stub at the patch's place", {kDemoPatch}, {}},
      {"the stub as the old orvex.exe", {"old", "orvex.exe"}, {}},
      {"a hard link in the new installation", {}, {"new", "setup.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string demo = dir / "demo";
    // The folders are made beforehand because the stub or its link has to lie at a path the demo
    // would write to.
    fs::create_directories(dir / "demo/old");
    fs::create_directories(dir / "demo/new");
    const std::string stub = c.stubAt.empty() ? dir / "stub" : Under(demo, c.stubAt);
    fs::copy_file(ORVEXUPD_PATH, stub);
    if (!c.linkAt.empty()) {
      std::error_code ec;
      fs::create_hard_link(stub, Under(demo, c.linkAt), ec);
      if (ec) continue;  // no hard links on this host
    }
    const std::string bytes = ReadFile(stub);
    ProcessResult r = Tool({"demo", "--stub", stub, demo});
    EXPECT_EQ(r.status, 1);
    std::string message = c.linkAt.empty() ? stub + ": is the stub"
                                           : Under(demo, c.linkAt) + ": is the same file as " + stub + ", the stub";
    EXPECT_EQ(r.err, "patchtool: " + message + "; an output never replaces an input\n");
    EXPECT_EQ(ReadFile(stub), bytes);
    // The manifest is one of the demo's own outputs, so its absence shows that the clash was found
    // before the writing began.
    EXPECT_FALSE(FileExists(dir / "demo/manifest"));  // refused before anything is written
  }

  // An orvex110 that is not a patch is replaced only with --force.
  TempDir dir;
  fs::create_directory(dir / "demo");
  WriteFile(dir / "demo/" + kDemoPatch, "not a patch");
  ProcessResult r = Tool({"demo", dir / "demo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "patchtool: " + Under(dir / "demo", {kDemoPatch}) +
                       ": exists and is not a patch (no trailer at its end); --force replaces it\n");
  EXPECT_EQ(ReadFile(dir / "demo/" + kDemoPatch), "not a patch");
  r = Tool({"demo", "--force", dir / "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(EndsWithPatchMagic(ReadFile(dir / "demo/" + kDemoPatch)));
}

// On a Windows updater (an "MZ" header leading to a "PE" one) the demo's
// patch is orvex110.exe, and a build whose output has no .exe is warned of
// (a failure with --strict): Windows starts a double-clicked file by its
// extension. On any other updater neither happens.
TEST(PatchtoolDemo, AWindowsUpdatersPatchIsNamedAsAProgram) {
  TempDir dir;
  std::string updater = ReadFile(ORVEXUPD_PATH);
  const bool hostIsWindows = updater.compare(0, 2, "MZ") == 0;
  // The host's updater given a Windows program's first headers, or left as
  // it is when it already has them: the tool never runs its stub.
  std::string windows = updater;
  // A Windows program starts with "MZ" and has at 0x3C the position of its "PE" header. Here that
  // position is 0x40, so 0x44 = 68 bytes hold both. They replace the first 68 bytes of the host's
  // updater, which keeps its length.
  if (!hostIsWindows) {
    std::string headers(0x44, '\0');
    headers[0] = 'M';
    headers[1] = 'Z';
    headers[0x3C] = 0x40;
    // The length is given because the signature ends in two NUL bytes, at which a plain literal
    // would be cut.
    headers.replace(0x40, 4, std::string("PE\0\0", 4));
    windows = headers + updater.substr(headers.size());
  }
  std::string plain = updater;
  // With the first letter changed the file no longer begins with "MZ", which is enough to make it
  // count as some other system's program.
  if (hostIsWindows) plain[0] = 'X';
  WriteFile(dir / "windows-stub", windows);
  WriteFile(dir / "plain-stub", plain);
  const struct {
    const char* stub;
    const char* patch;
    const char* otherName;
  } cases[] = {{"windows-stub", "orvex110.exe", "orvex110"}, {"plain-stub", "orvex110", "orvex110.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stub);
    const std::string demo = dir / (std::string(c.stub) + "-demo");
    ProcessResult r = Tool({"demo", "--stub", dir / c.stub, demo});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(EndsWithPatchMagic(ReadFile(demo + "/" + c.patch)));
    EXPECT_FALSE(FileExists(demo + "/" + c.otherName));

    const bool warns = std::string(c.stub) == "windows-stub";
    // The demo's manifest lists a target that is already current, which
    // draws a warning of its own: the builds here leave it out.
    std::string manifest;
    std::istringstream lines(ReadFile(demo + "/manifest"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("orvex40.faq", 0) != 0) manifest += line + "\n";
    // Goes into a file of its own, since the demo's manifest is left as the tool wrote it. Without
    // the current target, standard error can be compared exactly.
    WriteFile(demo + "/manifest-changed", manifest);
    // The second name has its extension in capitals, which has to be accepted like .exe.
    for (const char* out : {"patch", "patch.EXE"}) {
      SCOPED_TRACE(out);
      const std::string output = dir / (std::string(c.stub) + "-" + out);
      for (bool strict : {false, true}) {
        std::vector<std::string> args = {"build", "--stub", dir / c.stub, "--old", demo + "/old", "--new",
                                         demo + "/new", "--manifest", demo + "/manifest-changed", "-o", output};
        if (strict) args.push_back("--strict");
        ProcessResult b = Tool(args);
        // The one combination that warns: a Windows stub and a name without the extension. The
        // other three must build in silence, with --strict too.
        const bool warned = warns && std::string(out) == "patch";
        const std::string warning =
            output + ": a patch on a Windows updater is started as a .exe; the name has no .exe";
        EXPECT_EQ(b.status, warned && strict ? 1 : 0) << b.err;
        EXPECT_EQ(b.err, !warned ? "" : strict ? "patchtool: " + warning + " (--strict)\n"
                                               : "patchtool: warning: " + warning + "\n");
        std::error_code ec;
        // The successful rounds leave a patch here; removing it lets the next build start without
        // an output.
        fs::remove(output, ec);
      }
    }
  }
}

// ---- check ----------------------------------------------------------------------------

TEST(PatchtoolCheck, ReportsWhatTheUpdaterWouldDoAndChangesNothing) {
  Demo d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const std::string patch = d.dir / kDemoPatch;

  auto before = ReadFolder(d.dir / "old");
  ProcessResult r = Tool({"check", "--dir", d.dir / "old", patch});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFolder(d.dir / "old"), before);
  std::vector<std::string> lines = Lines(r.out);
  // The first nine lines belong to the targets in work order if nothing is listed between them;
  // the resource lines of the archive follow its own line, which is the ninth.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "file_id.diz: update");
  EXPECT_EQ(lines[4], "orvex40.faq: current");
  EXPECT_EQ(lines[7], "orvex.exe: update");
  EXPECT_EQ(lines[8], "orvex.dat: update");
  // Holds `lines` by reference, so after the vector is filled again from the last run it searches
  // the new output.
  auto has = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("    replace EngineTables"));
  EXPECT_TRUE(has("    merge ObjectBitmaps"));
  EXPECT_TRUE(has("    merge WallBitmaps"));
  EXPECT_TRUE(has("    add SndSplash"));

  r = Tool({"check", "--dir", d.dir / "new", patch});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "nothing to do: every target is current");

  // A changed program and a damaged archive fail the verification.
  fs::copy(d.dir / "old", d.dir / "changed");
  // Just the two checked targets are changed, one by other content and one by a missing last byte.
  // The remaining files are nocheck and cannot make the check fail.
  WriteFile(d.dir / "changed/orvex.exe", "another program");
  std::string archive = ReadFile(d.dir / "changed/orvex.dat");
  WriteFile(d.dir / "changed/orvex.dat", archive.substr(0, archive.size() - 1));
  before = ReadFolder(d.dir / "changed");
  r = Tool({"check", "--dir", d.dir / "changed", patch});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFolder(d.dir / "changed"), before);
  lines = Lines(r.out);
  EXPECT_TRUE(has("orvex.exe: fail (Error: File orvex.exe is missing or has changed!)")) << r.out;
  EXPECT_TRUE(has("orvex.dat: fail (Error: File orvex.dat is missing or has changed!)")) << r.out;
  EXPECT_EQ(lines.back(), "the update would fail");
}

TEST(PatchtoolCheck, NamesEachResourceOfAnArchiveThatIsNotWhatThePatchExpects) {
  Installations in;
  const std::string w1 = RandomBytes(300, 61), w2 = RandomBytes(300, 62);
  const std::vector<Resource> old = {Plain("Palette", RandomBytes(500, 63)), Bitmaps("WallBitmaps", {w1, w2}),
                                     Plain("Music", RandomBytes(200, 64), 1), Plain("Gone", "g")};
  in.Old("orvex.dat", BuildArchive(old));
  std::vector<Resource> updated = old;
  // The patch has to change something: Music gets new bytes of the same length. The cases below
  // vary the installed archive, not the patch.
  updated[2].bytes = RandomBytes(200, 66);
  in.New("orvex.dat", BuildArchive(updated, kArchiveStamp));
  // An installation the patch does not expect.
  std::vector<Resource> changed = old;
  // Palette shrinks by 100 bytes, so the collection behind it and the bitmap positions it stores
  // all move down by 100. A plain comparison of its bytes would differ, yet no line may mention
  // it.
  changed[0].bytes = RandomBytes(400, 65);  // moves the collection behind it: not a change of it
  changed[2].aux = 7;                       // the aux is no part of a resource's checksum
  // Takes off Gone, the last one, and Extra takes its place. The archive thus has one resource
  // changed, one missing and one added, and the count alone gives nothing away.
  changed.pop_back();
  changed.push_back(Plain("Extra", "e"));
  ProcessResult r = in.Build("orvex.dat archive\n");
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    const char* what;
    std::string installed;
    std::vector<std::string> lines;  // under the target's line
  };
  const std::vector<Case> cases = {
      {"a changed resource, one missing, one added", BuildArchive(changed),
       {"    changed: Palette: checksum " + Hex(Checksum(changed[0].bytes)) + " (400 bytes), the patch expects " +
            Hex(Checksum(old[0].bytes)) + " (500 bytes)",
        "    missing: Gone", "    added: Extra (not in the archive the patch expects)"}},
      {"only the header differs", BuildArchive(old, 0x0BADF00D),
       {"    every resource is as the patch expects; the header, the directory or bytes no resource holds differ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string game = in.dir / "game";
    // Made anew for each case and holding the archive alone, which is the patch's only target.
    fs::remove_all(game);
    fs::create_directory(game);
    WriteFile(game + "/orvex.dat", c.installed);
    ProcessResult check = Tool({"check", "--dir", game, in.out});
    EXPECT_EQ(check.status, 1) << check.err;
    std::vector<std::string> lines = Lines(check.out);
    ASSERT_GE(lines.size(), 1 + c.lines.size()) << check.out;
    EXPECT_EQ(lines[0], "orvex.dat: fail (Error: File orvex.dat is missing or has changed!)");
    // Compares the lines right below the target's, in order. What follows them, such as the
    // verdict, is left out, and the assertion above makes sure the range lies within the vector.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + (long)c.lines.size()), c.lines);
  }
}

TEST(PatchtoolCheck, AdvisesWhenMostCheckedTargetsFail) {
  Demo d;
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const std::string patch = d.dir / kDemoPatch;
  const std::string advice = "this folder does not look like the 1.00.S installation";
  // Gives the whole line that begins with the advice, so that the counts behind it can be checked,
  // or an empty string when there is none.
  auto advised = [&](const std::string& folder) {
    ProcessResult r = Tool({"check", "--dir", folder, patch});
    std::vector<std::string> lines = Lines(r.out);
    for (const std::string& line : lines)
      if (line.compare(0, advice.size(), advice) == 0) return line;
    return std::string();
  };
  // An empty folder: the nocheck targets would be created, the two checked
  // ones (orvex.exe, orvex.dat) fail.
  fs::create_directory(d.dir / "empty");
  EXPECT_EQ(advised(d.dir / "empty"), advice + " (2 of 2 targets that the patch checks fail)");
  // The right folder, and one checked target of two changed: no advice.
  EXPECT_EQ(advised(d.dir / "old"), "");
  fs::copy(d.dir / "old", d.dir / "one");
  WriteFile(d.dir / "one/orvex.exe", "another program");
  // One failure of two checked targets is half and not most, so the advice stays away. The nocheck
  // targets do not count, or 1 of 9 and 2 of 9 would look alike.
  EXPECT_EQ(advised(d.dir / "one"), "");
  // The advice comes before the verdict, which stays the last line.
  ProcessResult r = Tool({"check", "--dir", d.dir / "empty", patch});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].compare(0, advice.size(), advice), 0);
  EXPECT_EQ(lines.back(), "the update would fail");
}

// ---- texts -------------------------------------------------------------------------------

TEST(PatchtoolTexts, AFileCutShortOrForeignIsNotAPatch) {
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a");
  ASSERT_EQ(in.Build("a.txt\n").status, 0);
  const std::string patch = ReadFile(in.out);
  // The cases miss the trailer in different ways: cut by one byte the magic is no longer where it
  // is looked for, five bytes and none are too short to hold a trailer, and the stub has the
  // length but not the mark.
  const std::map<std::string, std::string> files = {
      {"cut short by one byte", patch.substr(0, patch.size() - 1)},
      {"cut to five bytes", patch.substr(0, 5)},
      {"the updater alone", kStub},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    WriteFile(in.dir / "file", bytes);
    // One message for the four commands, so that a user reads the same explanation whichever is
    // tried first. check gets a folder that exists, so the file is the one thing wrong.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info"}, {"info", "--json"}, {"verify"},
                                                 {"check", "--dir", in.oldDir}}) {
      SCOPED_TRACE(args.front());
      std::vector<std::string> command = args;
      command.push_back(in.dir / "file");
      ProcessResult r = Tool(command);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "patchtool: " + in.dir / "file" + ": not a patch, or cut short (no trailer at its end)\n");
    }
  }
}

TEST(PatchtoolTexts, AFileThatIsNoArchiveSaysWhy) {
  TempDir dir;
  // Sets the count at byte 17 and the directory's offset at byte 21 of a 25-byte header. The bytes
  // in front are filler, and the expected reasons rest on these two numbers alone.
  auto header = [](uint32_t count, uint32_t dirOffset) {
    std::string h(25, 'x');
    memcpy(h.data() + 17, &count, 4);
    memcpy(h.data() + 21, &dirOffset, 4);
    return h;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"shorter than a header", "# notes\n", "shorter than the 25-byte header"},
      {"a directory over the header", header(1, 3) + std::string(100, '\0'), "its directory would overlap its header"},
      {"a count that means nothing", header(16793088, 25) + RandomBytes(4000, 5),
       "its directory would reach past the end of the file"},
  };
  // The three files fail one step after the other: too short for a header, then a directory at 3,
  // inside the header though within the file, and last 16793088 records of 46 bytes, far more than
  // 4025 bytes can hold.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "file", c.bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"archive", "list", dir / "file"}, {"archive", "list", "--json", dir / "file"},
          {"archive", "verify", dir / "file"}, {"archive", "extract", dir / "file", dir / "out"}}) {
      SCOPED_TRACE(args[1]);
      ProcessResult r = Tool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "patchtool: " + dir / "file" + ": not a resource archive (" + c.reason + ")\n");
      EXPECT_EQ(r.out, "");
      // extract must recognise the file before it creates its output folder.
      EXPECT_FALSE(FileExists(dir / "out"));
    }
  }
}

TEST(PatchtoolTexts, CountsTakeTheNumberTheyNeed) {
  // Each text is seen with a count of one, where the noun has to be singular, and targets also
  // with two.
  Installations in;
  in.Old("a.txt", "old a");
  in.New("a.txt", "new a");
  ProcessResult r = in.Build("a.txt\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(in.out + ": 1 target, "), std::string::npos) << r.out;
  in.New("b.txt", "b");
  r = in.Build("a.txt\nb.txt nocheck\n");
  EXPECT_NE(r.out.find(in.out + ": 2 targets, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  b.txt           nocheck                  1 byte   old"), std::string::npos) << r.out;
  // Back to a patch with a single target, which the info and check lines below need.
  in.Build("a.txt\n");

  r = Tool({"info", in.out});
  EXPECT_NE(r.out.find(", 1 entry, directory at "), std::string::npos) << r.out;
  r = Tool({"check", "--dir", in.oldDir, in.out});
  EXPECT_EQ(Lines(r.out).back(), "the update would succeed: 1 of 1 target to write") << r.out;

  WriteFile(in.dir / "one.dat", BuildArchive({Plain("Only", "x")}));
  r = Tool({"archive", "list", in.dir / "one.dat"});
  EXPECT_NE(r.out.find(", 1 resource, directory at "), std::string::npos) << r.out;
  r = Tool({"archive", "extract", in.dir / "one.dat", in.dir / "out"});
  EXPECT_EQ(Lines(r.out).front(), "1 resource extracted to " + in.dir / "out") << r.out;
}

// True when `text` holds a control byte other than the line ends.
bool HasRawControlBytes(const std::string& text) {
  // Goes through the text as unsigned char: as plain char the bytes of UTF-8 names could be
  // negative and would count as control bytes. Tabs and carriage returns do count.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
  return false;
}

TEST(PatchtoolTexts, ControlBytesInNamesAreShownEscaped) {
  // On a terminal the first sequence would clear the screen and the last byte ring the bell, so a
  // name taken from a file must not reach it as it is.
  const std::string evil = "Evil\x1b[2J\x07", shown = "Evil\\x1b[2J\\x07";
  // An archive that holds the name, and a patch whose delta adds it.
  ArchiveBuild b;
  ProcessResult r = b.Run({Plain("A", kA)}, {Plain("A", kA), Plain(evil, "boo"), Plain("Del\x7f", "d")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string archive = b.in.newDir + "/orvex.dat", patch = b.in.out;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;  // in standard output or error
  };
  const std::vector<Case> cases = {
      {"archive list", {"archive", "list", archive}, shown},
      {"archive list, DEL", {"archive", "list", archive}, "Del\\x7f"},
      {"build", {"build", "--stub", b.in.stub, "--old", b.in.oldDir, "--new", b.in.newDir, "--manifest", b.in.manifest,
                 "-o", b.in.out}, ""},
      {"info", {"info", patch}, shown},
      {"check", {"check", "--dir", b.in.oldDir, patch}, "    add " + shown},
      {"a missing file named so", {"info", b.in.dir / evil}, b.in.dir / shown + ": cannot open for reading"},
  };
  for (const Case& c : cases) {
    // The cases run in the order given, which matters: build writes the patch again at the same
    // path, and info and check then read that one.
    SCOPED_TRACE(c.what);
    ProcessResult run = Tool(c.args);
    EXPECT_FALSE(HasRawControlBytes(run.out)) << run.out;
    EXPECT_FALSE(HasRawControlBytes(run.err)) << run.err;
    EXPECT_NE((run.out + run.err).find(c.expected), std::string::npos) << run.out << run.err;
  }

  // A damaged resource of that name, and a manifest line with one.
  std::string damaged = ReadFile(archive);
  ArchiveView view = ParseArchive(damaged);
  // Entry 1 is the resource with the control bytes, behind A. One changed byte of its content
  // makes its name appear in a checksum message.
  damaged[view.entries[1].offset] ^= 1;
  WriteFile(b.in.dir / "damaged.dat", damaged);
  r = Tool({"archive", "verify", b.in.dir / "damaged.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(HasRawControlBytes(r.err)) << r.err;
  EXPECT_NE(r.err.find("resource " + shown + ": checksum"), std::string::npos) << r.err;
  r = b.in.Build("a\x1b[31m.txt\n");
  EXPECT_EQ(r.err, "patchtool: " + b.in.manifest +
                       ":1: target name 'a\\x1b[31m.txt' is not a plain file name (the updater refuses it)\n");

  // A patch of another builder whose entry name holds one.
  std::string foreign = BuildPatch(kStub, {{"a\x1b" "b", 0, Checksum("x"), PF_NOCHECK, "x"}}, false);
  // This tool's own build refuses such a target name, as seen above, so the patch is put together
  // by the test's builder.
  WriteFile(b.in.dir / "foreign", foreign);
  r = Tool({"info", b.in.dir / "foreign"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(HasRawControlBytes(r.out)) << r.out;
  EXPECT_NE(r.out.find("  a\\x1bb  "), std::string::npos) << r.out;

  // JSON escapes them as JSON does, and reads back to the name.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"archive", "list", "--json", archive},
                                               {"info", "--json", patch}}) {
    SCOPED_TRACE(args[1]);
    r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(HasRawControlBytes(r.out)) << r.out;
    EXPECT_NE(r.out.find("\"Evil\\u001b[2J\\u0007\""), std::string::npos) << r.out;
  }
  Json listed = ParseJson(Tool({"archive", "list", "--json", archive}).out);
  EXPECT_EQ(listed["resources"][1]["name"].text, evil);

  // Names in JSON are UTF-8: a UTF-8 name as it is, a byte of no UTF-8
  // sequence as the lone surrogate U+DC00 + the byte.
  std::string named = BuildPatch(kStub, {{"\xC3\x9C" "ber.txt", 0, Checksum("x"), PF_NOCHECK, "x"},
                                         {"caf\xE9.txt", 0, Checksum("y"), PF_NOCHECK, "y"}}, false);
  WriteFile(b.in.dir / "named", named);
  r = Tool({"info", "--json", b.in.dir / "named"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"\xC3\x9C" "ber.txt\""), std::string::npos) << r.out;
  // 0xDC00 + 0xE9 = 0xDCE9. The escape keeps the output valid for a JSON parser and still lets a
  // reader recover the byte.
  EXPECT_NE(r.out.find("\"caf\\udce9.txt\""), std::string::npos) << r.out;
}

// ---- usage -------------------------------------------------------------------------------

TEST(PatchtoolUsage, BadUsageIsStatus2WithOneLine) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"build", "--stub", "s", "--old", "o", "--new", "n", "--manifest", "m"},  // no -o
      {"build", "--stub"},
      {"info"},
      {"info", "--bogus", "x"},
      {"verify", "a", "b"},
      {"check", "patch"},
      {"archive"},
      {"archive", "pack", "x"},
      {"archive", "pack", "-o", "out.dat"},
      {"archive", "pack", "x", "y", "-o", "out.dat"},
      {"archive", "extract", "--force"},
      {"archive", "extract", "only-one"},
      {"demo"},
  };
  // The joined words are there for the failure message; the first case has none, as it is the tool
  // run without arguments.
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    ProcessResult r = Tool(args);
    // Status 2 sets wrong usage apart from work that failed, which is 1. Files such as "s" and
    // "patch" need not exist: the command line has to be judged before anything is opened.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// ---- demo --archive-size ---------------------------------------------------------------

// A larger installation for measurements: the archive as long as asked, the
// same delta, and a patch that still upgrades the old installation to the new.
TEST(PatchtoolDemo, ArchiveSizeGrowsTheArchiveAndKeepsTheDelta) {
  Demo plain;
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;
  TempDir dir;
  // M stands for a million here and not for 2^20: 12M read as 12582912 would lie outside the one
  // percent allowed below, which ends at 12120000.
  const uint64_t asked = 12000000;
  ProcessResult r = Tool({"demo", "--archive-size", "12M", dir.path()});  // as the benchmark writes sizes
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string oldArchive = ReadFile(dir / "old/orvex.dat");
  EXPECT_GE(oldArchive.size(), asked - asked / 100);
  EXPECT_LE(oldArchive.size(), asked + asked / 100);
  ArchiveView oldView = ParseArchive(oldArchive);
  // The number of resources stays the same, so the archive grows by the size of its resources and
  // not by having more of them.
  EXPECT_EQ(+oldView.header.count, +ParseArchive(ReadFile(plain.dir / "old/orvex.dat")).header.count);

  ParsedPatch patch = ParsePatch(ReadFile(dir / kDemoPatch));
  ASSERT_EQ(patch.entries.size(), 9u);
  // The delta is the same byte for byte, so what a measurement shows as the archive grows comes
  // from the archive and not from more work in the patch.
  EXPECT_EQ(Block(patch, patch.entries[8]), Block(plain.patch, plain.patch.entries[8]));  // the same delta
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(Block(patch, patch.entries[i]), Block(plain.patch, plain.patch.entries[i]));

  // The patch updates the folder it is run in, so it works on a copy and the old installation
  // stays as the demo wrote it.
  fs::copy(dir / "old", dir / "game");
  ProcessResult run = RunProgram({dir / kDemoPatch}, "y", dir / "game");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFolder(dir / "game"), ReadFolder(dir / "new"));

  // Smaller than the demo's own archive, past 1 GiB, or no number: refused as usage.
  for (const std::string& bad : {std::string("1000"), std::string("4K"), std::string("12X"), std::string("12MB"),
                                 std::string("2G"), std::string("-5"), std::string("M"), std::string("")}) {
    TempDir other;
    ProcessResult refused = Tool({"demo", "--archive-size", bad, other.path()});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    // A refused size must be noticed before any file is written. Each value has a folder of its
    // own, so a file left by one could not be taken for another's.
    EXPECT_TRUE(ReadFolder(other.path()).empty()) << bad;
  }
}

}  // namespace
