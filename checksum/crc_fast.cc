// Fast register updates for the checksum. The reference in crc.cc takes one
// table lookup per byte; these paths give the same register faster:
// slicing-by-8 on any host, and carry-less-multiplication folding on x86-64
// CPUs that have it, 128 bits at a time or, with VPCLMULQDQ and AVX2, 256.
// The tables and folding constants are derived here at compile time from the
// polynomial, so nothing is built at run time and the reference's CRCTable is
// left to the reference.
#include "checksum/crc_fast.h"

#include <array>
#include <cstring>

#include "checksum/crc_register.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#include <wmmintrin.h>
#endif

namespace {

// 0x04C11DB7 with its 32 bits reversed: the register shifts right, so the
// polynomial's x^0 term sits in bit 31.
constexpr uint32_t kReflectedPoly = 0xEDB88320u;

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

// Entry [k][b]: the register contribution of byte b followed by k zero bytes.
// Row 0 is the ordinary byte table; each further row runs one more zero byte.
constexpr SliceTables MakeSliceTables() {
  SliceTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t v = b;
    for (int bit = 0; bit < 8; ++bit) v = (v >> 1) ^ (kReflectedPoly & (0u - (v & 1)));
    t[0][b] = v;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr SliceTables kSlice = MakeSliceTables();

static_assert(kSlice[0][1] == 0x77073096u && kSlice[0][128] == 0xEDB88320u && kSlice[0][255] == 0x2D02EF8Du,
              "byte table differs from the reference's");

// Explicit little-endian assembly: right on any host, and a plain load on x86.
inline uint32_t Load32LE(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

uint32_t CRCUpdateSlice8(const void* data, uint64_t count, uint32_t crcRegister) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (; count >= 8; count -= 8, p += 8) {
    uint32_t lo = Load32LE(p) ^ crcRegister;
    uint32_t hi = Load32LE(p + 4);
    crcRegister = kSlice[7][lo & 0xFF] ^ kSlice[6][(lo >> 8) & 0xFF] ^ kSlice[5][(lo >> 16) & 0xFF] ^
                  kSlice[4][lo >> 24] ^ kSlice[3][hi & 0xFF] ^ kSlice[2][(hi >> 8) & 0xFF] ^
                  kSlice[1][(hi >> 16) & 0xFF] ^ kSlice[0][hi >> 24];
  }
  for (; count > 0; --count, ++p) crcRegister = kSlice[0][(crcRegister ^ *p) & 0xFF] ^ (crcRegister >> 8);
  return crcRegister;
}

#if defined(__x86_64__)

namespace {

// How folding works here. Sixteen message bytes loaded little-endian form a
// 128-bit value whose bit i is the coefficient of x^(127-i): the first bit of
// the message is the highest power, as the reflected register sees it. Such
// a block X lying D bits before the end of a stretch can be moved D bits
// later as any value congruent to X * x^D mod P, and XORed into the block
// found there. Its low half (the high powers) times x^(D+64) mod P plus its
// high half times x^D mod P is such a value, and is two 64x32-bit carry-less
// products. Multiplying two reflected operands yields the product one bit
// short of the 128-bit frame, i.e. times x, so each constant carries one
// power of x less.

// x^e mod P as an ordinary polynomial: bit d is the coefficient of x^d.
constexpr uint32_t PowerModP(int e) {
  uint64_t r = 1;
  for (int i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= 0x104C11DB7ull;
  }
  return (uint32_t)r;
}

// x^e mod P placed in a 64-bit lane as a reflected operand: bit 63-d holds
// the coefficient of x^d.
constexpr uint64_t ReflectedLane(int e) {
  uint32_t k = PowerModP(e);
  uint64_t lane = 0;
  for (int d = 0; d < 32; ++d)
    if (k & (1u << d)) lane |= 1ull << (63 - d);
  return lane;
}

struct FoldConstant {
  uint64_t low;   // multiplies the block's low half (its high powers)
  uint64_t high;  // multiplies the block's high half
};

// The constants that carry a block `bits` bits later.
constexpr FoldConstant FoldBy(int bits) { return {ReflectedLane(bits + 63), ReflectedLane(bits - 1)}; }

constexpr int kLanes = 8;  // independent accumulators: enough to hide the multiply's latency
constexpr int kStride = 16 * kLanes;
// Below this many bytes the tables are quicker: the crossover measured on a
// recent x86-64 is near 32.
constexpr uint64_t kClmulMinimum = 32;

constexpr FoldConstant kFold16 = FoldBy(128);
constexpr FoldConstant kFoldStride = FoldBy(8 * kStride);
// Accumulator i ends (kLanes - 1 - i) blocks before the last one.
constexpr std::array<FoldConstant, kLanes - 1> MakeMergeConstants() {
  std::array<FoldConstant, kLanes - 1> k{};
  for (int i = 0; i < kLanes - 1; ++i) k[i] = FoldBy(128 * (kLanes - 1 - i));
  return k;
}
constexpr std::array<FoldConstant, kLanes - 1> kMerge = MakeMergeConstants();

#define CRC_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CRC_CLMUL_TARGET inline __m128i Constant(FoldConstant k) { return _mm_set_epi64x((long long)k.high, (long long)k.low); }

CRC_CLMUL_TARGET inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// A value congruent to `x` moved by the distance `k` was made for.
CRC_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// `acc` stands for the 16 bytes before `p`; the register from 0 over those
// 16 and the `count` bytes at `p` is the answer. Whole blocks are folded in;
// the tables take the last 0..15 bytes as quickly as a reduction by
// multiplication would.
CRC_CLMUL_TARGET inline uint32_t FinishFolded(__m128i acc, const uint8_t* p, uint64_t count) {
  const __m128i fold16 = Constant(kFold16);
  for (; count >= 16; count -= 16, p += 16) acc = _mm_xor_si128(Fold(acc, fold16), Load(p));
  alignas(16) uint8_t rest[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), acc);
  memcpy(rest + 16, p, (size_t)count);
  return CRCUpdateSlice8(rest, 16 + count, 0);
}


// The wide path: the same folding with two blocks to a 256-bit register, so
// one instruction makes the products of both. Register j of a stride holds
// blocks 2j and 2j+1, and both halves of a wide constant are the same pair,
// since both blocks move the same distance.

constexpr int kWideLanes = 8;  // 256-bit accumulators: 16 blocks in flight
constexpr int kWideStride = 32 * kWideLanes;

constexpr FoldConstant kFold32 = FoldBy(256);
constexpr FoldConstant kWideFoldStride = FoldBy(8 * kWideStride);
// Accumulator i ends (kWideLanes - 1 - i) block pairs before the last one.
constexpr std::array<FoldConstant, kWideLanes - 1> MakeWideMergeConstants() {
  std::array<FoldConstant, kWideLanes - 1> k{};
  for (int i = 0; i < kWideLanes - 1; ++i) k[i] = FoldBy(256 * (kWideLanes - 1 - i));
  return k;
}
constexpr std::array<FoldConstant, kWideLanes - 1> kWideMerge = MakeWideMergeConstants();

#define CRC_VPCLMUL_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

CRC_VPCLMUL_TARGET inline __m256i WideConstant(FoldConstant k) {
  return _mm256_set_epi64x((long long)k.high, (long long)k.low, (long long)k.high, (long long)k.low);
}

CRC_VPCLMUL_TARGET inline __m256i WideLoad(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

CRC_VPCLMUL_TARGET inline __m256i WideFold(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}

}  // namespace

CRC_CLMUL_TARGET uint32_t CRCUpdateClmul(const void* data, uint64_t count, uint32_t crcRegister) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (count < kClmulMinimum) return CRCUpdateSlice8(p, count, crcRegister);

  // Starting from register r is the same as starting from 0 with r XORed
  // into the first four bytes; from there on only the bytes matter.
  const __m128i start = _mm_cvtsi32_si128((int)crcRegister);
  __m128i acc;
  if (count >= (uint64_t)kStride) {
    __m128i lane[kLanes];
#pragma GCC unroll 8
    for (int i = 0; i < kLanes; ++i) lane[i] = Load(p + 16 * i);
    lane[0] = _mm_xor_si128(lane[0], start);
    p += kStride;
    count -= kStride;
    const __m128i foldStride = Constant(kFoldStride);
    for (; count >= (uint64_t)kStride; count -= kStride, p += kStride) {
#pragma GCC unroll 8
      for (int i = 0; i < kLanes; ++i) lane[i] = _mm_xor_si128(Fold(lane[i], foldStride), Load(p + 16 * i));
    }
    // The merges are independent of each other, so they overlap.
    acc = lane[kLanes - 1];
#pragma GCC unroll 8
    for (int i = 0; i < kLanes - 1; ++i) acc = _mm_xor_si128(acc, Fold(lane[i], Constant(kMerge[i])));
  } else {
    acc = _mm_xor_si128(Load(p), start);
    p += 16;
    count -= 16;
  }
  return FinishFolded(acc, p, count);
}

CRC_VPCLMUL_TARGET uint32_t CRCUpdateVpclmul(const void* data, uint64_t count, uint32_t crcRegister) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Short of one stride the wide registers would only be merged again at once.
  if (count < (uint64_t)kWideStride) return CRCUpdateClmul(p, count, crcRegister);

  __m256i lane[kWideLanes];
#pragma GCC unroll 8
  for (int i = 0; i < kWideLanes; ++i) lane[i] = WideLoad(p + 32 * i);
  lane[0] = _mm256_xor_si256(lane[0], _mm256_setr_epi32((int)crcRegister, 0, 0, 0, 0, 0, 0, 0));
  p += kWideStride;
  count -= kWideStride;
  const __m256i foldStride = WideConstant(kWideFoldStride);
  for (; count >= (uint64_t)kWideStride; count -= kWideStride, p += kWideStride) {
#pragma GCC unroll 8
    for (int i = 0; i < kWideLanes; ++i)
      lane[i] = _mm256_xor_si256(WideFold(lane[i], foldStride), WideLoad(p + 32 * i));
  }
  __m256i acc = lane[kWideLanes - 1];
#pragma GCC unroll 8
  for (int i = 0; i < kWideLanes - 1; ++i) acc = _mm256_xor_si256(acc, WideFold(lane[i], WideConstant(kWideMerge[i])));
  const __m256i fold32 = WideConstant(kFold32);
  for (; count >= 32; count -= 32, p += 32) acc = _mm256_xor_si256(WideFold(acc, fold32), WideLoad(p));

  // The pair's first block moves one block on onto the second.
  const __m128i first = _mm256_castsi256_si128(acc);
  const __m128i second = _mm256_extracti128_si256(acc, 1);
  return FinishFolded(_mm_xor_si128(Fold(first, Constant(kFold16)), second), p, count);
}

#endif  // __x86_64__

bool CRCClmulAvailable() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

#if defined(__x86_64__)
namespace {

// True when the operating system saves and restores the XMM and YMM state
// (XCR0 bits 1 and 2); without that the CPU's AVX2 must not be used. The
// compiler's feature test does check this for AVX2, but the path must not
// rest on a library detail, and the test is two instructions.
bool YmmStateEnabled() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6) == 0x6;
}

}  // namespace
#endif

bool CRCVpclmulAvailable() {
#if defined(__x86_64__)
  return CRCClmulAvailable() && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
         YmmStateEnabled();
#else
  return false;
#endif
}

namespace {

using UpdatePath = uint32_t (*)(const void*, uint64_t, uint32_t);

UpdatePath ChoosePath() {
#if defined(__x86_64__)
  if (CRCVpclmulAvailable()) return CRCUpdateVpclmul;
  if (CRCClmulAvailable()) return CRCUpdateClmul;
#endif
  return CRCUpdateSlice8;
}

// Chosen on first use; the CPU does not change under a running process.
UpdatePath ChosenPath() {
  static const UpdatePath path = ChoosePath();
  return path;
}

}  // namespace

uint32_t CRCUpdateFast(const void* data, uint64_t count, uint32_t crcRegister) {
  return ChosenPath()(data, count, crcRegister);
}

const char* CRCFastPathName() {
#if defined(__x86_64__)
  if (ChosenPath() == CRCUpdateVpclmul) return "vpclmul";
  if (ChosenPath() == CRCUpdateClmul) return "pclmul";
#endif
  return "slice8";
}
