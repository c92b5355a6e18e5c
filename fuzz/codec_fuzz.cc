// Fuzzing the decoder of coded blocks: any bytes as a base and a coded
// block. The input is a 4-byte base length n (little-endian, taken modulo
// what is there), n bytes of base, then the block. The block is decoded as a
// whole file's delta from the base and as a delta archive whose pieces all
// find that base (the whole of it, since an archive's header gives no base
// length; by name, or by an index below 8), with every read failing
// nowhere; the base is also the shared block's content that a joining block
// takes its slices from.
//
// Beyond not crashing, leaking, hanging or tripping a sanitizer, the decoder
// must keep its promise: DECODE_DONE only with exactly the header's length of
// content whose checksum is the header's, and never more bytes than the
// header's length handed to the sink.
//
// With ORVEX_FUZZ_TRACE set, each input's outcome goes to standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checksum/crc.h"
#include "codec/decode.h"
#include "tools/memory_file.h"

namespace {

using tool::MemoryFile;

struct Output {
  uint64_t length;
  uint32_t crcRegister;
  uint32_t limit;
};

bool Take(void* context, const uint8_t* data, uint32_t n) {
  Output* out = static_cast<Output*>(context);
  out->length += n;
  out->crcRegister = CRCUpdate(data, n, out->crcRegister);
  if (out->length > out->limit) abort();  // more than the header promised
  return true;
}

struct Base {
  File* file;
  int64_t length;
};

bool FindAny(void* context, const char*, DecodeBase* base) {
  const Base* b = static_cast<const Base*>(context);
  *base = {b->file, 0, b->length};
  return true;
}

bool FindAnyAt(void* context, uint32_t index, DecodeBase* base, char* name) {
  memset(name, 0, kPieceNameField);
  memcpy(name, "BASE", 4);
  return index < 8 && FindAny(context, name, base);  // a directory of eight entries, all the base
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t n = (data[0] | (size_t)data[1] << 8 | (size_t)data[2] << 16 | (size_t)data[3] << 24) % (size - 3);
  MemoryFile base(std::string(reinterpret_cast<const char*>(data + 4), n));
  MemoryFile coded(std::string(reinterpret_cast<const char*>(data + 4 + n), size - 4 - n));
  CodedHeader header;
  if (ReadCodedHeader(coded.file(), 0, (uint32_t)(size - 4 - n), &header) != DECODE_DONE) return 0;
  // The base length the header names, where the base is long enough.
  const bool archive = header.coding == CODING_ARCHIVE;
  Base b = {base.file(), !archive && header.baseLength <= n ? (int64_t)header.baseLength : (int64_t)n};
  DecodeBases bases = {{base.file(), 0, b.length}, FindAny, &b, {data + 4, (uint32_t)n}, FindAnyAt};
  Output out = {0, 0xFFFFFFFFu, header.decodedLength};
  DecodeStatus status = DecodeBlock(coded.file(), 0, header, bases, Take, &out);
  if (getenv("ORVEX_FUZZ_TRACE") != nullptr)
    fprintf(stderr, "decoded: %s\n", status == DECODE_DONE ? "done" : "refused");
  // A block that omits its decoded checksum is held to its length alone.
  if (status == DECODE_DONE && (out.length != header.decodedLength ||
                                (header.checkDecoded && CRCFinish(out.crcRegister) != header.decodedCRC)))
    abort();
  if (status == DECODE_CODED_UNREADABLE || status == DECODE_BASE_UNREADABLE) abort();  // no read fails here
  return 0;
}
