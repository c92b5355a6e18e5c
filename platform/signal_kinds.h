// The POSIX signals sorted by what their default action does to the process,
// for the two places that change how signals act: the update pass, which
// holds off every signal that would end or stop the run, and the prompt,
// which gives the terminal back before such a signal takes effect. Only the
// platform's POSIX files include this header.
#pragma once

#ifndef _WIN32

#include <signal.h>

// Room for every signal a host numbers (Linux: 64, real-time ones included).
constexpr int kMaxSignals = 128;

// Fills `out` with every catchable signal whose default action ends the
// process, real-time signals included, and returns their count. With
// `ownFaults` false, the signals that report a fault of the program's own
// code (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) are left
// out: holding those off would hide a fault, not an outside request.
int EndingSignals(int* out, bool ownFaults);

// sigaction() for every signal EndingSignals names. On Linux the real-time
// signals a program may catch begin at 34 (glibc's SIGRTMIN); musl keeps 34
// for its own threads as well (its SIGRTMIN is 35) and refuses it to
// sigaction. The updater has no threads, so nothing of the C library needs
// that signal, and its action is set through the kernel's own call.
int SetSignalAction(int signal, const struct sigaction* action, struct sigaction* previous);

// The catchable signals whose default action stops the process.
constexpr int kStoppingSignalCount = 3;
extern const int kStoppingSignals[kStoppingSignalCount];

#endif  // _WIN32
