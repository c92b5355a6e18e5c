// Whole-file replacement: a target rewritten from its entry's data block.
// The new content goes to a temporary file beside the target
// ("~orvexupd-temp~" and the target's name), is checked against newCRC and
// renamed onto the target, so a target is always either old or new. Where a
// rename would change more than the content (a symbolic link, a file with
// other hard links, a folder that refuses the temporary file) the target is
// written in place instead.
#pragma once

#include "payload/payload.h"
#include "platform/file.h"

// The temporary file of a target is this prefix and the target's name: at
// least 16 bytes, so no target of a payload can have it.
inline constexpr char kTempPrefix[] = "~orvexupd-temp~";

void ReplaceFile(const PatchEntry& entry);
// Copies the entry's block from the patch file to `target` at its position.
void CopyFromPayload(File* target, const PatchEntry& entry);

// Removes the temporary file of a replacement in progress, if any; the
// process end calls it on every failure path.
void DiscardPendingTemp();
