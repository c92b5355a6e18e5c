// The updater's texts of its passes and their failures, in one table: the
// run prints them and `patchtool check` reports them as the run would. A
// text with `%s` takes a name (shown as a name, never obeyed).
#pragma once

#include <cinttypes>

inline constexpr char kCannotWrite[] = "Cannot open %s for writing!";
inline constexpr char kCannotRead[] = "Cannot open %s for reading!";
inline constexpr char kMissingOrChanged[] = "Error: File %s is missing or has changed!";
inline constexpr char kCannotUpdate[] = "Error: File %s cannot be updated by this patch (%s).";
inline constexpr char kNoFreeSpaceFigure[] = "Cannot get free disk space!";
inline constexpr char kSpaceRequired[] = "%" PRIu64 " bytes of free disk space is required.";
