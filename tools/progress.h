// The progress line of long work on standard error, and the counting of
// reads made inside the updater's code that lets such work advance it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tool {

// A progress line on standard error, drawn only when standard error is a
// terminal; erased when done or destroyed. With a total it shows the share
// done, never more than 100%; a total of 0, for work whose length is not
// known, shows the label and a spinner that turns as the work reads, never
// a count. The label is shown with its control bytes escaped
// (tools/wording.h).
class Progress {
 public:
  Progress(std::string label, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Advance(uint64_t n);
  void Done();
  std::function<void(uint64_t)> Callback() {
    return [this](uint64_t n) { Advance(n); };
  }

 private:
  void Draw();
  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  int64_t shown_ = -1;  // the percentage or the spinner's step on the line
  size_t width_ = 0;    // the longest line drawn, blanked at the end
  bool active_;
};

// Long work that the tool hands to the updater's code (loading and checking
// a payload, the readiness check, applying a delta) reads through the file
// layer, out of the tool's sight. InstallReadCounting puts a layer over the
// file layer in force that counts what is read through every file opened
// after it; main calls it once, first. While a CountReads lives, those
// reads advance its progress line (the innermost one's, when they nest).
void InstallReadCounting();
class CountReads {
 public:
  explicit CountReads(Progress* progress);
  ~CountReads();
  CountReads(const CountReads&) = delete;
  CountReads& operator=(const CountReads&) = delete;

 private:
  Progress* outer_;
};

}  // namespace tool
