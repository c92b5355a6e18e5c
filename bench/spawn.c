/* The upgrade benchmark's launcher: runs one program and prints what it
 * cost, on one line:
 *
 *   seconds user system maxrss_kb rchar wchar syscr syscw read_bytes write_bytes
 *
 * A small static program of its own, because the kernel counts the peak
 * memory of the process that forked the child into the child's own (a
 * launcher written in a scripting language would add its megabytes to the
 * updater's). The counters of /proc/PID/io are read while the child is a
 * zombie, before it is reaped.
 *
 *   spawn [-C DIR] [-i TEXT] [-o FILE] -- PROGRAM [ARG...]
 *
 * -i TEXT is written into a pipe that becomes the program's standard input;
 * standard output goes to FILE (default /dev/null), standard error is kept.
 * The exit status is the program's; the line is printed only when it is 0.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static long long IoField(const char* text, const char* key) {
  const char* at = strstr(text, key);
  return at ? atoll(at + strlen(key)) : -1;
}

int main(int argc, char** argv) {
  const char* dir = NULL;
  const char* input = "";
  const char* output = "/dev/null";
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (i + 1 >= argc) break;
    if (strcmp(argv[i], "-C") == 0) dir = argv[++i];
    else if (strcmp(argv[i], "-i") == 0) input = argv[++i];
    else if (strcmp(argv[i], "-o") == 0) output = argv[++i];
    else break;
  }
  if (i >= argc) {
    fputs("usage: spawn [-C DIR] [-i TEXT] [-o FILE] -- PROGRAM [ARG...]\n", stderr);
    return 2;
  }

  int in[2];
  if (pipe(in) != 0) return perror("pipe"), 2;
  size_t length = strlen(input);
  if (write(in[1], input, length) != (ssize_t)length) return perror("write"), 2;
  close(in[1]);
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return perror(output), 2;

  double start = Now();
  pid_t pid = fork();
  if (pid < 0) return perror("fork"), 2;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out, 1);
    close(in[0]);
    close(out);
    if (dir != NULL && chdir(dir) != 0) _exit(126);
    execvp(argv[i], argv + i);
    perror(argv[i]);
    _exit(127);
  }
  siginfo_t info;
  if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) return perror("waitid"), 2;
  double elapsed = Now() - start;

  char path[64], io[1024] = "";
  snprintf(path, sizeof path, "/proc/%d/io", (int)pid);
  int fd = open(path, O_RDONLY);
  if (fd >= 0) {
    ssize_t n = read(fd, io, sizeof io - 1);
    io[n > 0 ? n : 0] = '\0';
    close(fd);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return perror("wait4"), 2;
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  printf("%.6f %.6f %.6f %ld %lld %lld %lld %lld %lld %lld\n", elapsed,
         (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec * 1e-6,
         (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec * 1e-6, usage.ru_maxrss,
         IoField(io, "rchar: "), IoField(io, "wchar: "), IoField(io, "syscr: "), IoField(io, "syscw: "),
         IoField(io, "read_bytes: "), IoField(io, "write_bytes: "));
  return 0;
}
