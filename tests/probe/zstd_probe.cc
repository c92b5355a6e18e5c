// A test program built as the updater is (its compile options, its C
// library, its static link) around the zstd decoder the updater links:
//
//   zstd_probe FRAME OUT
//
// decodes the zstd frames in FRAME into OUT through fixed buffers, as a
// stream, and ends 0; a damaged or cut frame ends 1 with zstd's reason on
// standard error, a file that cannot be read or written 2.
#include <stdio.h>
#include <zstd.h>

namespace {

unsigned char g_in[1 << 16];
unsigned char g_out[1 << 17];

int Decode(FILE* in, FILE* out) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return 2;
  size_t pending = 0;  // what the decoder still wants of the frame: 0 between frames
  int status = 0;
  size_t got;
  while (status == 0 && (got = fread(g_in, 1, sizeof g_in, in)) > 0) {
    ZSTD_inBuffer input = {g_in, got, 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output = {g_out, sizeof g_out, 0};
      pending = ZSTD_decompressStream(stream, &output, &input);
      if (ZSTD_isError(pending)) {
        fprintf(stderr, "zstd_probe: %s\n", ZSTD_getErrorName(pending));
        status = 1;
        break;
      }
      if (fwrite(g_out, 1, output.pos, out) != output.pos) status = 2;
    }
  }
  // Output the decoder holds back once the input is all given.
  while (status == 0 && pending != 0) {
    ZSTD_inBuffer input = {g_in, 0, 0};
    ZSTD_outBuffer output = {g_out, sizeof g_out, 0};
    pending = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(pending)) {
      fprintf(stderr, "zstd_probe: %s\n", ZSTD_getErrorName(pending));
      status = 1;
    } else if (output.pos == 0 && pending != 0) {
      fprintf(stderr, "zstd_probe: the frame is cut short\n");
      status = 1;
    } else if (fwrite(g_out, 1, output.pos, out) != output.pos) {
      status = 2;
    }
  }
  if (status == 0 && ferror(in)) status = 2;
  ZSTD_freeDStream(stream);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zstd_probe FRAME OUT\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  FILE* out = fopen(argv[2], "wb");
  int status = in != nullptr && out != nullptr ? Decode(in, out) : 2;
  if (in != nullptr) fclose(in);
  if (out != nullptr && fclose(out) != 0 && status == 0) status = 2;
  return status;
}
