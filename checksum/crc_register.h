// The checksum's register arithmetic, below the engine and its helpers: the
// one 32-bit checksum of the whole system (the standard CRC-32 with its 32
// bits in reverse order), its table, the register update over bytes in
// memory and the finished value. The engine (crc.h), the fast paths, the
// combination rules and the parallel reads all build on it.
#pragma once

#include <cstdint>

// The engine reads files in blocks of this many bytes.
constexpr uint32_t kCRCBlock = 64000;

extern uint32_t CRCTable[256];
extern uint16_t CRCTableReady;

uint32_t ReverseBits(uint32_t value, int width);
void BuildCRCTable(uint32_t* table);
// Builds CRCTable on first use.
void EnsureCRCTable();
// The register after `count` bytes, one table lookup per byte (the reference).
uint32_t CRCUpdate(const void* data, uint32_t count, uint32_t crcRegister);
// The same register update, as fast as the CPU allows; identical results.
uint32_t CRCUpdateFast(const void* data, uint64_t count, uint32_t crcRegister);
// The finished checksum of a register: bits reversed, complemented.
inline uint32_t CRCFinish(uint32_t crcRegister) { return ReverseBits(crcRegister, 32) ^ 0xFFFFFFFFu; }

uint32_t BufferCRC(const void* data, uint32_t length);
