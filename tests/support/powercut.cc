// The drive after a power cut, rebuilt from the fault layer's log (see
// powercut.h).
#include "tests/support/powercut.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace testsupport {

// The binary search needs steps that never decrease, which ParseCutLog checks. Records at `step`
// itself are left out: steps 1, 2, 2, 3 and a cut at 2 give 1.
size_t RecordsBeforeStep(const std::vector<CutRecord>& records, long step) {
  return (size_t)(std::lower_bound(records.begin(), records.end(), step,
                                   [](const CutRecord& r, long s) { return r.step < s; }) -
                  records.begin());
}

// Each record is a header line followed by exactly as many bytes as its last number says, with no
// separator, so the bytes may hold newlines. In "W 3 1 0 5\nhello" the newline is at 9, the bytes
// start at 10 and the next record would start at 15. An empty log is valid and gives no records;
// on false, the records read before the bad one stay in the vector.
bool ParseCutLog(const std::string& log, std::vector<CutRecord>* records) {
  records->clear();
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) return false;
    CutRecord r;
    long long number = 0;
    size_t length = 0;
    if (sscanf(log.substr(at, end - at).c_str(), "%c %ld %ld %lld %zu", &r.kind, &r.step, &r.file, &number, &length) !=
        5)
      return false;
    if (std::string("OWRTFNXD").find(r.kind) == std::string::npos || end + 1 + length > log.size()) return false;
    r.number = number;
    r.bytes = std::string_view(log).substr(end + 1, length);
    if (!records->empty() && r.step < records->back().step) return false;
    records->push_back(r);
    at = end + 1 + length;
  }
  return true;
}

namespace {

// A change of a file's bytes not yet flushed: a write of `bytes` at `at`, a
// length reserved (at least `at`), or a cut to length `at`.
struct Pending {
  enum { kWrite, kReserve, kCut } kind;
  int64_t at;
  std::string_view bytes;
};

// Files are known by their index in one vector that only grows, so a name or an entry keeps
// pointing at the right file through renames and removals. `pending` holds the changes in log
// order.
struct Inode {
  std::string durable;
  std::vector<Pending> pending;
};

// A change of the folder not yet flushed: `name` now names `inode`
// (created there or renamed to it; `from` the name it left), or no longer
// names it (removed).
struct Entry {
  bool removal;
  std::string name, from;
  int inode;
};

void Apply(std::string* content, const Pending& p) {
  if (p.kind == Pending::kCut) {
    content->resize((size_t)p.at, '\0');
  } else if (p.kind == Pending::kReserve) {
    // A reservation only lengthens: 4096 pads a 10-byte file with zeros but leaves one of 8192
    // bytes alone, where a cut would shorten it.
    if ((int64_t)content->size() < p.at) content->resize((size_t)p.at, '\0');
  } else {
    size_t end = (size_t)p.at + p.bytes.size();
    // A gap before the write reads as zeros. It arises when an earlier page was lost: in an empty
    // file, keeping only the page at 4096 puts 4096 zeros in front of it.
    if (content->size() < end) content->resize(end, '\0');
    content->replace((size_t)p.at, p.bytes.size(), p.bytes);
  }
}

void Apply(std::map<std::string, int>* names, const Entry& e) {
  if (e.removal) {
    auto it = names->find(e.name);
    // The name may still point at another file when an earlier entry was not kept. If the rename
    // of a new file onto "a" was lost, the later removal of that new file must leave the old "a"
    // in place.
    if (it != names->end() && it->second == e.inode) names->erase(it);
    return;
  }
  (*names)[e.name] = e.inode;
  // The new name was set without asking for the old one, so a rename can survive although the
  // create before it was lost. A create has an empty `from` and removes nothing.
  auto it = names->find(e.from);
  if (!e.from.empty() && it != names->end() && it->second == e.inode) names->erase(it);
}

// A write's pages, each of which the host may have written on its own.
std::vector<Pending> Pages(const Pending& p) {
  const int64_t kPage = 4096;
  if (p.kind != Pending::kWrite) return {p};
  std::vector<Pending> pages;
  for (int64_t at = p.at, end = p.at + (int64_t)p.bytes.size(); at < end;) {
    // Pages end at multiples of 4096 in the file, not in the write: 5000 bytes written at 4000
    // become pieces of 96, 4096 and 808 bytes.
    int64_t next = std::min(end, (at / kPage + 1) * kPage);
    pages.push_back({Pending::kWrite, at, p.bytes.substr((size_t)(at - p.at), (size_t)(next - at))});
    at = next;
  }
  return pages;
}

// The same seed and count always give the same choices, so a failing case can be repeated, while
// one seed still draws differently at different cut points.
std::mt19937 Draw(uint32_t seed, size_t count) { return std::mt19937(seed * 2654435761u + (uint32_t)count); }

}  // namespace

// The records are replayed once, splitting the state into what is flushed and what is pending.
// Each drive then starts from copies of the flushed state and applies its own selection of the
// pending changes in log order, so the drives do not affect one another and the results come in
// the order of `drives`.
std::vector<std::map<std::string, std::string>> FoldersAfterCut(const std::map<std::string, std::string>& before,
                                                                 const std::vector<CutRecord>& records, size_t count,
                                                                 const std::vector<CutDrive>& drives) {
  std::vector<Inode> inodes;
  std::map<std::string, int> durableNames, liveNames;  // on the drive; as the run saw them
  std::vector<Entry> entries;                          // the folder's changes not yet flushed
  std::map<long, int> opened;                          // the log's file numbers
  for (const auto& [name, content] : before) {
    durableNames[name] = liveNames[name] = (int)inodes.size();
    inodes.push_back({content, {}});
  }
  auto newInode = [&](const std::string& name) {
    int inode = (int)inodes.size();
    inodes.push_back({"", {}});
    entries.push_back({false, name, "", inode});
    liveNames[name] = inode;
    return inode;
  };
  for (size_t i = 0; i < count && i < records.size(); ++i) {
    const CutRecord& r = records[i];
    // Records for a file number that no open has mapped get -1 and are passed over.
    auto inodeOf = [&](long file) { return opened.count(file) ? opened[file] : -1; };
    switch (r.kind) {
      case 'O': {
        std::string name(r.bytes);
        auto it = liveNames.find(name);
        bool exists = it != liveNames.end();
        // 'n' makes a new file even when the name exists, so the old file stays reachable through
        // the flushed names. 'c' on an existing name keeps the file and only queues a cut to zero,
        // so its old bytes may survive the power cut.
        if (r.number == 'n' || (r.number == 'c' && !exists)) {
          opened[r.file] = newInode(name);
        } else if (exists) {
          opened[r.file] = it->second;
          if (r.number == 'c') inodes[it->second].pending.push_back({Pending::kCut, 0, {}});
        }
        break;
      }
      case 'W':
      case 'R':
      case 'T':
        if (int inode = inodeOf(r.file); inode >= 0) {
          if (r.kind != 'W') {
            inodes[inode].pending.push_back({r.kind == 'R' ? Pending::kReserve : Pending::kCut, r.number, {}});
          } else {
            for (const Pending& page : Pages({Pending::kWrite, r.number, r.bytes})) inodes[inode].pending.push_back(page);
          }
        }
        break;
      case 'F':
        if (int inode = inodeOf(r.file); inode >= 0) {
          // This makes the bytes durable but not the name: a created file that was flushed can
          // still be missing until a 'D' record flushes its entry.
          for (const Pending& p : inodes[inode].pending) Apply(&inodes[inode].durable, p);
          inodes[inode].pending.clear();
        }
        break;
      case 'N': {
        // The bytes are the old name, a NUL and the new name, with or without a closing NUL:
        // "a\0b\0" gives "a" and "b".
        std::string from(r.bytes.substr(0, r.bytes.find('\0')));
        std::string to(r.bytes.substr(from.size() + 1));
        if (!to.empty() && to.back() == '\0') to.pop_back();
        auto it = liveNames.find(from);
        if (it == liveNames.end()) break;
        int inode = it->second;
        liveNames.erase(it);
        liveNames[to] = inode;
        entries.push_back({false, to, from, inode});
        break;
      }
      case 'X': {
        auto it = liveNames.find(std::string(r.bytes));
        if (it == liveNames.end()) break;
        entries.push_back({true, std::string(r.bytes), "", it->second});
        liveNames.erase(it);
        break;
      }
      case 'D':
        for (const Entry& e : entries) Apply(&durableNames, e);
        entries.clear();
        break;
    }
  }

  std::vector<std::map<std::string, std::string>> folders;
  for (const CutDrive& drive : drives) {
    // The draws are taken for the entries first, then for the pending changes of each surviving
    // name in name order. Changing that order would change what a given seed produces.
    std::mt19937 draw = Draw(drive.seed, count);
    auto kept = [&](bool isEntry) {
      switch (drive.keeps) {
        case CutKeeps::kFlushedOnly: return false;
        case CutKeeps::kEverything: return true;
        case CutKeeps::kEntriesWithoutData: return isEntry;
        case CutKeeps::kSeededPart: return (draw() & 1) != 0;
      }
      return false;
    };
    std::map<std::string, int> names = durableNames;
    for (const Entry& e : entries)
      if (kept(true)) Apply(&names, e);
    std::map<std::string, std::string>& after = folders.emplace_back();
    for (const auto& [name, inode] : names) {
      std::string content = inodes[(size_t)inode].durable;
      // A surviving name whose writes were all lost shows the file's flushed bytes, which for a
      // newly created file that was not flushed is an empty string.
      for (const Pending& p : inodes[(size_t)inode].pending)
        if (kept(false)) Apply(&content, p);
      after[name] = std::move(content);
    }
  }
  return folders;
}

}  // namespace testsupport
