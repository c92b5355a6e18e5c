// The fast forms of the checksum's register update behind CRCUpdateFast: a
// portable slicing-by-8 path and, on x86-64 CPUs with carry-less multiply,
// folding paths 128 and 256 bits wide. Every path gives the register CRCUpdate gives, for every
// length, alignment and starting register; the choice between them is made
// once per process from the CPU's features. The paths are public so that the
// tests and the benchmark can hold each of them against the reference.
#pragma once

#include <cstdint>

// The register after `count` bytes, eight bytes per step through eight tables
// of its own; runs on any host.
uint32_t CRCUpdateSlice8(const void* data, uint64_t count, uint32_t crcRegister);

// True when this CPU can run CRCUpdateClmul (always false off x86-64).
bool CRCClmulAvailable();

// True when this CPU can run CRCUpdateVpclmul: 256-bit carry-less multiply,
// AVX2, and an operating system that keeps the YMM registers (always false
// off x86-64). Implies CRCClmulAvailable().
bool CRCVpclmulAvailable();

#if defined(__x86_64__)
// The register after `count` bytes, folded 128 bytes per step with carry-less
// multiplication. Only callable when CRCClmulAvailable().
uint32_t CRCUpdateClmul(const void* data, uint64_t count, uint32_t crcRegister);

// The same folding with two blocks to a 256-bit register, 256 bytes per step;
// short ranges go to CRCUpdateClmul. Only callable when CRCVpclmulAvailable().
uint32_t CRCUpdateVpclmul(const void* data, uint64_t count, uint32_t crcRegister);
#endif

// The path CRCUpdateFast uses in this process, the widest the CPU can run:
// "vpclmul", "pclmul" or "slice8".
const char* CRCFastPathName();
