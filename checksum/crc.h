// The checksum engine: the one 32-bit checksum of the whole system (the
// standard CRC-32 with its 32 bits in reverse order), computed table-driven
// over byte ranges of open files in blocks of 64000 bytes.
//
// ValidateFP and FileCRC are the engine of the run: they step the spinner
// once per block and end the run through FatalError on a failed read or
// positioning. RangeCRC is the silent form the integrity checks use: no
// spinner, no report, a failed read is its result.
#pragma once

#include <cstdint>

#include "checksum/crc_register.h"
#include "platform/file.h"

// A block from the small-block allocator; FatalError when refused.
void* CRCMem(uint32_t size);
uint32_t ValidateFP(File* stream, int32_t start, int32_t length);
// ValidateFP's result for a range of `length` bytes whose register is known
// already: the spinner steps as it does over the range's blocks, nothing is
// read.
uint32_t ValidateKnown(int32_t length, uint32_t crcRegister);
// The spinner's steps of ValidateFP over `length` bytes, one per block.
int64_t ValidateSteps(int64_t length);
// ValidateFP's end when the block at `offset` of its range could not be
// read: the spinner steps as it would have up to that block, after
// `stepsBefore` steps for what came before, then "File Read Error!".
[[noreturn]] void ValidateReadFailed(int64_t stepsBefore, int64_t offset);
uint32_t FileCRC(const char* name);
// FileCRC for the verification pass, which must tell a target that is not
// there from one that is there but cannot be read. True with the checksum
// FileCRC gives (0 when no file of that name exists in any case, or the
// name is no regular file); false, with 0, when the target is there but its
// lookup, the folder's listing, its open or its length fails.
bool TargetCRC(const char* name, uint32_t* checksum);
int SelfVerify(const char* name);

// Silent checksum of `length` bytes at `start`: false when a read comes back
// short or fails. The file's position afterwards is unspecified.
bool RangeCRC(File* file, int64_t start, int64_t length, uint32_t* checksum);
