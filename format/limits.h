// The limits every stored format shares. The archive counts in signed 32
// bits and the payload's records in unsigned 32 bits; both keep positions
// and sizes below 2^31, so any sum of two stays inside 32 bits unsigned and
// 64 bits signed. And the run's one transfer unit: the copy buffer holds one
// checksum block, so a check that reads checksum blocks can read them into it.
#pragma once

#include <cstdint>

#include "checksum/crc.h"

// Positions and sizes stay below this.
constexpr uint32_t kPositionLimit = 0x80000000u;

// A position or size the formats can hold: 0 to 2^31 - 1.
inline bool IsPosition(int64_t value) { return value >= 0 && value < (int64_t)kPositionLimit; }

// The run's copy buffer: one block of the checksum engine, 64000 bytes.
constexpr uint32_t kCopyBufferSize = kCRCBlock;
