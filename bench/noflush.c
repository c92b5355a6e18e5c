/* The upgrade benchmark's measure of what durability costs: preloaded into
   the dynamically linked updater, every flush to the drive returns at once,
   as if done. Nothing else of the run changes. */
#include <unistd.h>

int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
