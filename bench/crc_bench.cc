// Throughput of the checksum's register updates: the reference, the path
// CRCUpdateFast picks (named in the label), each fast path on its own, and
// zlib's and libdeflate's CRC-32 when they were found at configure time.
// Sizes: one 64000-byte block as the engine reads them, and 16 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "checksum/crc.h"
#include "checksum/crc_fast.h"

#if defined(ORVEX_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(ORVEX_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace {

// One random buffer per size, made once and shared by all benchmarks.
const std::vector<uint8_t>& Data(size_t n) {
  static std::map<size_t, std::vector<uint8_t>> buffers;
  std::vector<uint8_t>& data = buffers[n];
  if (data.size() != n) {
    std::mt19937 rng((uint32_t)n);
    data.resize(n);
    for (auto& b : data) b = (uint8_t)rng();
  }
  return data;
}

// Runs `update(data, n, register)` over the state's buffer, chaining the
// register so no call can be skipped.
template <typename Update>
void Run(benchmark::State& state, Update update) {
  const size_t n = (size_t)state.range(0);
  const std::vector<uint8_t>& data = Data(n);
  uint32_t crcRegister = 0xFFFFFFFFu;
  for (auto _ : state) {
    crcRegister = update(data.data(), n, crcRegister);
    benchmark::DoNotOptimize(crcRegister);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_Reference(benchmark::State& state) {
  Run(state, [](const uint8_t* p, size_t n, uint32_t r) { return CRCUpdate(p, (uint32_t)n, r); });
}

void BM_Fast(benchmark::State& state) {
  state.SetLabel(CRCFastPathName());
  Run(state, [](const uint8_t* p, size_t n, uint32_t r) { return CRCUpdateFast(p, n, r); });
}

void BM_Slice8(benchmark::State& state) {
  Run(state, [](const uint8_t* p, size_t n, uint32_t r) { return CRCUpdateSlice8(p, n, r); });
}

#if defined(__x86_64__)
void BM_Clmul(benchmark::State& state) {
  if (!CRCClmulAvailable()) {
    state.SkipWithError("no carry-less multiply on this CPU");
    return;
  }
  Run(state, [](const uint8_t* p, size_t n, uint32_t r) { return CRCUpdateClmul(p, n, r); });
}

void BM_Vpclmul(benchmark::State& state) {
  if (!CRCVpclmulAvailable()) {
    state.SkipWithError("no 256-bit carry-less multiply on this CPU");
    return;
  }
  Run(state, [](const uint8_t* p, size_t n, uint32_t r) { return CRCUpdateVpclmul(p, n, r); });
}
#endif

// zlib and libdeflate take and return the finished CRC-32, which is the
// complement of the register.
#if defined(ORVEX_HAVE_ZLIB)
void BM_Zlib(benchmark::State& state) {
  Run(state, [](const uint8_t* p, size_t n, uint32_t r) { return (uint32_t)crc32(r, p, (uInt)n); });
}
#endif

#if defined(ORVEX_HAVE_LIBDEFLATE)
void BM_Libdeflate(benchmark::State& state) {
  Run(state, [](const uint8_t* p, size_t n, uint32_t r) { return libdeflate_crc32(r, p, n); });
}
#endif

constexpr int64_t kBlock = kCRCBlock;
constexpr int64_t kLarge = 16 << 20;

}  // namespace

BENCHMARK(BM_Reference)->Arg(kBlock)->Arg(kLarge);
BENCHMARK(BM_Fast)->Arg(kBlock)->Arg(kLarge);
BENCHMARK(BM_Slice8)->Arg(kBlock)->Arg(kLarge);
#if defined(__x86_64__)
BENCHMARK(BM_Clmul)->Arg(kBlock)->Arg(kLarge);
BENCHMARK(BM_Vpclmul)->Arg(kBlock)->Arg(kLarge);
#endif
#if defined(ORVEX_HAVE_ZLIB)
BENCHMARK(BM_Zlib)->Arg(kBlock)->Arg(kLarge);
#endif
#if defined(ORVEX_HAVE_LIBDEFLATE)
BENCHMARK(BM_Libdeflate)->Arg(kBlock)->Arg(kLarge);
#endif

BENCHMARK_MAIN();
