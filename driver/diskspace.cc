/*
 * Compares the current drive's free bytes with the caller's requirement and prints the outcome; a
 * shortfall or an unreadable count goes to PatchError, which ends the run.
 */
#include "driver/diskspace.h"

#include <cinttypes>

#include "driver/messages.h"
#include "platform/file.h"
#include "platform/system.h"

void CheckDiskSpace(uint64_t required) {
  int drive = CurrentDrive();
  uint64_t free = 0;
  if (!g_fileSystem->FreeSpace(&free)) PatchError("Cannot get free disk space!");
  PrintMessage("   - %c: %" PRIu64 " bytes ", 'A' + drive, free);
  if (free >= required) {
    PrintMessage("-> OK!\n");
    return;
  }
  PrintMessage("-> FAILED!\n");
  PatchError("%" PRIu64 " bytes of free disk space is required.", required);
}
