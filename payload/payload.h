// The patch payload behind the updater's program image, as the updater reads
// it: the seal's check and the payload check. The records themselves are
// the payload format's (format/payload_format.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/coded_format.h"
#include "codec/decode.h"  // SharedContent
#include "format/payload_format.h"
#include "platform/file.h"

// The seal of a file of `fileLength` bytes: SEAL_NONE when there is none
// (IsSeal), else whether the checksum of the covered bytes and the trailer
// matches. SEAL_UNREADABLE when a read of the patch file fails. `buffer` is
// 64000 bytes; *seal gets the decoded seal whenever its 12 bytes were read.
enum SealVerdict { SEAL_NONE, SEAL_MATCHES, SEAL_BROKEN, SEAL_UNREADABLE };
SealVerdict CheckSeal(File* patch, int64_t fileLength, uint8_t* buffer, PatchSeal* seal);

// The payload check, run right after the directory is loaded and before any
// target is examined. It reads the patch file silently (no output, no
// spinner). The seal is its first test; the tests of the parts follow (the
// directory offset, then every entry in order: its name, its flags, its block
// inside the file, the checksum of a whole file or the delta archive read
// whole). PAYLOAD_DAMAGED comes with a short reason in `reason`: the first
// part whose own test fails ("orvex.exe: checksum", "entry 3: name"), and
// "seal" only when the seal does not match and every part passes its own
// test (damage to the program, or to bytes no part covers). PAYLOAD_UNREADABLE
// means a read of the patch file failed inside the file's bounds (an I/O
// error, not damage). `copyBuffer` is the run's 64000-byte buffer.
// The shared block (the first entry, when it carries PF_SHARED) is decoded
// and checked before the blocks that join it; when `shared` is given and
// the payload is sound, *shared receives its content (the caller frees it
// with FreeSharedContent; bytes null when there is no shared block).
PayloadVerdict CheckPayload(File* patch, int64_t fileLength, const PatchTrailer& trailer, const PatchEntry* entries,
                            uint8_t* copyBuffer, char* reason, size_t reasonSize, SharedContent* shared = nullptr);

// The same check for a caller that wants every fault, not only the first
// (patchtool verify): each one found is handed to `found` with its verdict
// (PAYLOAD_DAMAGED, or PAYLOAD_UNREADABLE with "NAME: unreadable") and its
// reason, in the order the check meets them, and the check goes on while
// `found` returns true. After a fault of an entry's name or block the rest
// of that entry is skipped; a delta archive gives its first fault. "seal"
// comes last, and only when nothing else was found. Returns the verdict of
// the first fault, PAYLOAD_SOUND when there is none; a seal that cannot be
// read ends the check at once with PAYLOAD_UNREADABLE.
typedef bool (*PayloadFaultSink)(void* context, PayloadVerdict verdict, const char* reason);
PayloadVerdict CheckPayloadFaults(File* patch, int64_t fileLength, const PatchTrailer& trailer,
                                  const PatchEntry* entries, uint8_t* copyBuffer, PayloadFaultSink found,
                                  void* context, SharedContent* shared = nullptr);
// Frees what CheckPayload handed over.
void FreeSharedContent(SharedContent* shared);
