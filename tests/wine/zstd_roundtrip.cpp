// volmar-zstd-roundtrip.exe: the Windows build's zstd library makes and reads
// a patch as delta payloads carry them: a frame made with a reference (the
// base file) and long-distance matching, read back with the same reference.
// Prints the patch's size; exit status 0 when the output is the target.
#include <cstdint>
#include <cstdio>
#include <vector>

#include <zstd.h>

int main() {
  // A base of 1 MiB that does not compress, and a target that differs from
  // it in 1 KiB.
  std::vector<unsigned char> base(1 << 20);
  std::uint32_t x = 2463534242u;
  for (auto& b : base) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  std::vector<unsigned char> target = base;
  for (std::size_t i = 0; i < 1024; ++i) target[500000 + i] = static_cast<unsigned char>(i * 7);

  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 22);
  ZSTD_CCtx_refPrefix(c, base.data(), base.size());
  std::vector<unsigned char> patch(ZSTD_compressBound(target.size()));
  const std::size_t made = ZSTD_compress2(c, patch.data(), patch.size(), target.data(), target.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(made)) {
    std::printf("compress: %s\n", ZSTD_getErrorName(made));
    return 1;
  }

  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 22);
  ZSTD_DCtx_refPrefix(d, base.data(), base.size());
  std::vector<unsigned char> out(target.size());
  const std::size_t got = ZSTD_decompressDCtx(d, out.data(), out.size(), patch.data(), made);
  ZSTD_freeDCtx(d);
  if (ZSTD_isError(got) || got != target.size() || out != target) {
    std::printf("decompress: %s\n", ZSTD_isError(got) ? ZSTD_getErrorName(got) : "other bytes");
    return 1;
  }
  std::printf("zstd %s patch %zu bytes\n", ZSTD_versionString(), made);
  return 0;
}
