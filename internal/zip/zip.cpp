#include "internal/zip/zip.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "internal/quote/quote.h"

namespace volmar::zip {
namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;

constexpr std::size_t kLocalHeaderLen = 30;
constexpr std::size_t kCentralHeaderLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kEnd64LocatorLen = 20;
constexpr std::size_t kEnd64Len = 56;

// Reader texts.
constexpr const char* kNotZip = "zip: not a valid zip file";
constexpr const char* kDamagedDirectory = "zip: damaged central directory";

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

// True when [offset, offset+len) lies within a buffer of `size` bytes.
bool Fits(std::uint64_t offset, std::uint64_t len, std::uint64_t size) {
  return offset <= size && len <= size - offset;
}

Error EntryError(const std::string& name, const char* what) {
  return Error::make("zip: " + Quote(name) + ": " + what);
}

// Looks for the end-of-central-directory record from the back, within the
// reach of the longest possible comment. The nearest signature to the end
// decides: its comment must fit in the archive (bytes after the comment are
// tolerated, as common readers do).
bool FindEnd(std::span<const std::uint8_t> a, std::size_t& at) {
  if (a.size() < kEndLen) return false;
  const std::size_t lowest = a.size() > kEndLen + 0xffff ? a.size() - kEndLen - 0xffff : 0;
  for (std::size_t i = a.size() - kEndLen + 1; i-- > lowest;) {
    if (Le32(&a[i]) != kEndSig) continue;
    const std::size_t commentLen = Le16(&a[i + 20]);
    if (i + kEndLen + commentLen > a.size()) return false;
    at = i;
    return true;
  }
  return false;
}

// Fills the ZIP64 values that the 32-bit fields mark as present in the
// extended-information extra field, in the fixed order of that field.
Error ApplyZip64Extra(Entry& e, std::span<const std::uint8_t> extra, bool needU, bool needC, bool needOffset) {
  bool found = false;
  while (extra.size() >= 4) {
    const std::uint16_t id = Le16(&extra[0]);
    const std::uint16_t len = Le16(&extra[2]);
    if (len > extra.size() - 4) break;
    auto field = extra.subspan(4, len);
    extra = extra.subspan(4 + len);
    if (id != kZip64ExtraId || found) continue;
    found = true;
    auto take = [&](std::uint64_t& v) {
      if (field.size() < 8) return false;
      v = Le64(field.data());
      field = field.subspan(8);
      return true;
    };
    if (needU && !take(e.uncompressedSize)) return Error::make(kDamagedDirectory);
    if (needC && !take(e.compressedSize)) return Error::make(kDamagedDirectory);
    if (needOffset && !take(e.localHeaderOffset)) return Error::make(kDamagedDirectory);
    needU = needC = needOffset = false;
  }
  // An uncompressed size of exactly 4 GiB - 1 may be genuine in a plain
  // archive; a compressed size or an offset marked for ZIP64 without the
  // field is not.
  if (needC || needOffset) return Error::make(kDamagedDirectory);
  return {};
}

// zlib counts in 32-bit units, and so does the fast inflater: neither is
// handed more than 1 GiB at a time.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// What the bytes that zlib reads but does not hand out are read into.
constexpr std::size_t kScratch = std::size_t{64} << 10;

}  // namespace

// ---------------------------------------------------------------------------
// Entry stream

#if defined(__x86_64__)
namespace {
// ISA-L's CRC-32 on a processor with AVX-512 returns with the upper halves of
// the vector registers still in use. Until something clears them, every
// instruction of the older SSE encoding on that thread waits on those halves
// as if it read them, and SHA-256 over the bytes just checked is of that
// encoding: 40 MiB took 0.173 s against 0.116 s in Wine's bcrypt, and 0.022 s
// against 0.019 s with OpenSSL's SHA instructions. Clearing them costs a few
// cycles; only a processor with AVX has the instruction.
__attribute__((target("avx"))) void ClearUpperVectorHalves() { __builtin_ia32_vzeroupper(); }
bool HasAvx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}
const bool kHasAvx = HasAvx();
}  // namespace
#endif

std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  const std::uint32_t result = crc32_gzip_refl(crc, bytes.data(), bytes.size());
#if defined(__x86_64__)
  if (kHasAvx) ClearUpperVectorHalves();
#endif
  return result;
}

// Deflated data is read by ISA-L's inflater, several times as fast as
// zlib's, for as long as every answer is a clean one: bytes, or an end at
// which the length and the CRC-32 agree. Anything else (damaged data, an
// early or late end, a CRC-32 that differs) is zlib's to judge: the entry is
// read again by zlib from its first byte, through the same sequence of reads,
// and from then on zlib reads it. A damaged entry therefore fails with the
// same words as it always has, and at the same read wherever ISA-L refuses
// what zlib refuses. Up to the point where they disagree, both inflaters hand
// out the same bytes, since a sound stream decodes only one way.
//
// ISA-L is the more lenient in one respect: it reads Huffman codes that leave
// codes unused, which zlib refuses at the block's header. No encoder writes
// one, but a single flipped bit in a header can make one. Such a stream is
// taken when its bytes agree with the recorded CRC-32 and length (the
// caller's SHA-256 of every byte still decides whether those are the bytes it
// wants); otherwise it fails in zlib's words, but only at the read (or the
// CheckCrc) where ISA-L's answer stopped being clean, after the bytes that
// ISA-L handed out before.
struct EntryStream::Impl {
  std::string name;
  std::span<const std::uint8_t> data;    // the entry's compressed bytes
  std::span<const std::uint8_t> after;   // what follows them (data descriptor)
  std::uint16_t method = 0;
  bool hasDescriptor = false;
  std::uint32_t wantCrc = 0;
  std::uint64_t declared = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool callerCrc = false;  // the caller computes the CRC-32 and hands it to CheckCrc
  std::size_t storedPos = 0;
  bool ended = false;   // the data has reached its end and the checks passed
  Error failure;        // sticky: once a stream fails it keeps failing
  // Memory ran out in the middle of a read or a check, when the inflaters
  // may have gone on without the stream's counts: from then on every call
  // throws std::bad_alloc again, rather than hand out bytes from the wrong
  // place.
  bool outOfMemory = false;

  std::unique_ptr<inflate_state> fast;  // while ISA-L reads the entry
  std::vector<std::size_t> fastReads;   // the size of every read that it answered
  bool inflating = false;               // zlib's state is set up
  z_stream z{};
  std::unique_ptr<std::uint8_t[]> scratch;  // what zlib reads again goes here

  ~Impl() {
    if (inflating) inflateEnd(&z);
  }

  Error Finish() const {
    if (produced != declared) return EntryError(name, "data is shorter than its declared size");
    return callerCrc ? Error{} : FinishCrc(crc);
  }

  // The checks that need the CRC-32 of all the data.
  Error FinishCrc(std::uint32_t crcOfAll) const {
    if (wantCrc != 0 && crcOfAll != wantCrc) return EntryError(name, "checksum error");
    if (hasDescriptor) {
      // The descriptor's signature is optional; its CRC-32 must agree with
      // the central directory.
      auto d = after;
      if (d.size() >= 4 && Le32(d.data()) == kDataDescriptorSig) d = d.subspan(4);
      if (d.size() < 4) return EntryError(name, "missing data descriptor");
      if (Le32(d.data()) != wantCrc) return EntryError(name, "checksum error");
    }
    return {};
  }

  // The next stretch of compressed input for an inflater that has used up
  // what it was given, up to `next`.
  std::size_t InputFrom(const std::uint8_t* next) const {
    return std::min(data.size() - static_cast<std::size_t>(next - data.data()), kMaxChunk);
  }

  // What every read does once its bytes are counted: the data may not run
  // past its declared size, and at its end the remaining checks are made.
  Error Counted(std::size_t n, bool end) {
    produced += n;
    if (!failure && produced > declared) failure = EntryError(name, "data is longer than its declared size");
    if (!failure && end) {
      failure = Finish();
      ended = !failure;
    }
    return failure;
  }

  void StartFast() {
    fast.reset(new inflate_state);  // set up by isal_inflate_init; zeroing its 87 KiB first would be wasted
    isal_inflate_init(fast.get());
    fast->crc_flag = ISAL_DEFLATE;  // raw deflate, no wrapper
    fast->next_in = const_cast<std::uint8_t*>(data.data());
    fast->avail_in = 0;
  }

  Error StartZlib() {
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = 0;
    const int rc = inflateInit2(&z, -MAX_WBITS);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) return failure = EntryError(name, "cannot start decompression");
    inflating = true;
    return {};
  }

  // Fills `out` with ISA-L, or fewer bytes when the data ends (`end`).
  // False when the data is damaged or runs out before its end.
  bool FastInflate(std::span<std::uint8_t> out, std::size_t& n, bool& end) {
    inflate_state& st = *fast;
    st.next_out = out.data();
    st.avail_out = static_cast<std::uint32_t>(out.size());
    end = false;
    while (st.avail_out > 0) {
      if (st.avail_in == 0) st.avail_in = static_cast<std::uint32_t>(InputFrom(st.next_in));
      const std::uint32_t inBefore = st.avail_in;
      const std::uint32_t outBefore = st.avail_out;
      if (isal_inflate(&st) < 0) return false;
      if (st.block_state == ISAL_BLOCK_FINISH) {
        end = true;
        break;
      }
      if (st.avail_in == inBefore && st.avail_out == outBefore) return false;
    }
    n = out.size() - st.avail_out;
    return true;
  }

  // One read of `want` bytes by zlib, with every check that a read makes,
  // into `out`, or into scratch space when `out` is null (bytes that were
  // handed out before). The bytes it gives are counted in `n`, also when it
  // fails.
  Error ZlibRead(std::uint8_t* out, std::size_t want, std::size_t& n) {
    n = 0;
    if (!out && !scratch) scratch.reset(new std::uint8_t[kScratch]);
    bool end = false;
    while (n < want && !end && !failure) {
      std::uint8_t* at = out ? out + n : scratch.get();
      const std::size_t room = out ? want - n : std::min(want - n, kScratch);
      z.next_out = at;
      z.avail_out = static_cast<uInt>(room);
      while (z.avail_out > 0) {
        if (z.avail_in == 0) z.avail_in = static_cast<uInt>(InputFrom(z.next_in));
        const uInt inBefore = z.avail_in;
        const uInt outBefore = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          end = true;
          break;
        }
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && inBefore == 0 && z.avail_out == outBefore)) {
          // No progress possible: the compressed data ran out before its end.
          failure = EntryError(name, "compressed data ends unexpectedly");
          break;
        }
        // The inflater takes its window at the first output: a sound entry
        // is not to be called damaged because memory ran out.
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) {
          std::string what = "damaged compressed data";
          if (z.msg) what += std::string(" (") + z.msg + ")";
          failure = Error::make("zip: " + Quote(name) + ": " + what);
          break;
        }
      }
      const std::size_t got = room - z.avail_out;
      if (!callerCrc) crc = Crc32(crc, std::span<const std::uint8_t>(at, got));
      n += got;
    }
    return Counted(n, end);
  }

  // Leaves ISA-L for zlib: zlib reads again, into scratch space, what ISA-L
  // read, one read for each of its reads, and fails where it fails. With
  // `past`, zlib then goes on reading as a caller would while zlib sees more
  // data than ISA-L did. Afterwards the stream is where zlib alone would have
  // left it.
  Error SwitchToZlib(bool past) {
    const std::vector<std::size_t> reads = std::move(fastReads);
    fast.reset();
    fastReads.clear();
    produced = 0;
    crc = 0;
    ended = false;
    if (Error err = StartZlib()) return err;
    std::size_t n = 0;
    for (const std::size_t want : reads)
      if (Error err = ZlibRead(nullptr, want, n)) return err;
    if (past && !reads.empty())
      while (!ended)
        if (Error err = ZlibRead(nullptr, reads.back(), n)) return err;
    return {};
  }
};

EntryStream::EntryStream() = default;
EntryStream::~EntryStream() = default;
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;

std::uint64_t EntryStream::declaredSize() const { return impl_ ? impl_->declared : 0; }

bool EntryStream::ended() const { return impl_ && impl_->ended; }

void EntryStream::LeaveCrcToCaller() {
  if (impl_ && impl_->produced == 0) impl_->callerCrc = true;
}

void EntryStream::ReadWithZlibOnly() {
  if (!impl_ || !impl_->fast || impl_->produced != 0) return;
  impl_->fast.reset();
  // A failure to start sticks, and is what Read reports.
  static_cast<void>(impl_->StartZlib());
}

Error EntryStream::CheckCrc(std::uint32_t crc) {
  if (!impl_) return Error::make("zip: entry stream is not open");
  Impl& s = *impl_;
  if (s.outOfMemory) throw std::bad_alloc();
  if (s.failure) return s.failure;
  if (!s.ended) return EntryError(s.name, "CRC-32 checked before the end of the data");
  if (!s.callerCrc) return {};
  if (s.FinishCrc(crc) && s.fast) {
    // The verdict on data that ISA-L read is zlib's.
    try {
      if (Error err = s.SwitchToZlib(true)) return err;
    } catch (const std::bad_alloc&) {
      s.outOfMemory = true;
      throw;
    }
  }
  // The verdict (whose words take memory) before the stream takes it as
  // given: checked once, it sticks.
  Error verdict = s.FinishCrc(crc);
  s.callerCrc = false;
  s.failure = std::move(verdict);
  s.ended = !s.failure;
  return s.failure;
}

Error EntryStream::Read(std::span<std::uint8_t> buf, std::size_t& n) {
  n = 0;
  if (!impl_) return Error::make("zip: entry stream is not open");
  Impl& s = *impl_;
  if (s.outOfMemory) throw std::bad_alloc();
  if (s.failure) return s.failure;
  if (s.ended || buf.empty()) return {};
  const std::size_t want = std::min(buf.size(), kMaxChunk);

  if (s.method == kMethodStore) {
    const std::size_t left = s.data.size() - s.storedPos;
    n = std::min(left, want);
    std::memcpy(buf.data(), s.data.data() + s.storedPos, n);
    s.storedPos += n;
    if (!s.callerCrc) s.crc = Crc32(s.crc, buf.first(n));
    return s.Counted(n, s.storedPos == s.data.size());
  }

  try {
    if (s.fast) {
      // Taken only when zlib would give the same answer: bytes, or an end at
      // which every check passes.
      std::size_t got = 0;
      bool end = false;
      if (s.FastInflate(buf.first(want), got, end)) {
        const std::uint32_t crc = s.callerCrc ? s.crc : Crc32(s.crc, buf.first(got));
        const std::uint64_t produced = s.produced + got;
        const bool clean = produced <= s.declared &&
                           (!end || (produced == s.declared && (s.callerCrc || !s.FinishCrc(crc))));
        if (clean) {
          s.fastReads.push_back(want);
          s.crc = crc;
          s.produced = produced;
          s.ended = end;
          n = got;
          return {};
        }
      }
      if (Error err = s.SwitchToZlib(false)) return err;
    }
    return s.ZlibRead(buf.data(), want, n);
  } catch (const std::bad_alloc&) {
    s.outOfMemory = true;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Reader

Error Reader::Open(std::span<const std::uint8_t> a, Reader& out) {
  out = Reader{};
  std::size_t endAt = 0;
  if (!FindEnd(a, endAt)) return Error::make(kNotZip);
  const std::uint8_t* e = &a[endAt];
  std::uint64_t count = Le16(e + 10);
  std::uint64_t dirSize = Le32(e + 12);
  std::uint64_t dirOffset = Le32(e + 16);
  std::uint64_t dirEnd = endAt;  // the directory must end where its end record starts

  // A ZIP64 end record, when present, sits between the directory and the
  // locator; its values replace the 32-bit ones that are saturated.
  if (endAt >= kEnd64LocatorLen && Le32(&a[endAt - kEnd64LocatorLen]) == kEnd64LocatorSig) {
    const std::uint64_t at = Le64(&a[endAt - kEnd64LocatorLen + 8]);
    if (!Fits(at, kEnd64Len, endAt - kEnd64LocatorLen) || Le32(&a[at]) != kEnd64Sig) return Error::make(kNotZip);
    if (count == 0xffff) count = Le64(&a[at + 32]);
    if (dirSize == 0xffffffff) dirSize = Le64(&a[at + 40]);
    if (dirOffset == 0xffffffff) dirOffset = Le64(&a[at + 48]);
    dirEnd = at;
  }
  if (!Fits(dirOffset, dirSize, dirEnd) || dirOffset + dirSize != dirEnd) return Error::make(kNotZip);
  if (count > dirSize / kCentralHeaderLen) return Error::make(kDamagedDirectory);

  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::uint64_t pos = dirOffset;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!Fits(pos, kCentralHeaderLen, dirEnd) || Le32(&a[pos]) != kCentralHeaderSig)
      return Error::make(kDamagedDirectory);
    const std::uint8_t* h = &a[pos];
    Entry en;
    en.versionMadeBy = Le16(h + 4);
    en.flags = Le16(h + 8);
    en.method = Le16(h + 10);
    en.crc32 = Le32(h + 16);
    en.compressedSize = Le32(h + 20);
    en.uncompressedSize = Le32(h + 24);
    const std::size_t nameLen = Le16(h + 28);
    const std::size_t extraLen = Le16(h + 30);
    const std::size_t commentLen = Le16(h + 32);
    en.externalAttributes = Le32(h + 38);
    en.localHeaderOffset = Le32(h + 42);
    const std::uint64_t varLen = nameLen + extraLen + commentLen;
    if (!Fits(pos + kCentralHeaderLen, varLen, dirEnd)) return Error::make(kDamagedDirectory);
    const std::uint8_t* name = h + kCentralHeaderLen;
    en.name.assign(reinterpret_cast<const char*>(name), nameLen);
    const bool needU = en.uncompressedSize == 0xffffffff;
    const bool needC = en.compressedSize == 0xffffffff;
    const bool needOffset = en.localHeaderOffset == 0xffffffff;
    if (needU || needC || needOffset) {
      if (Error err = ApplyZip64Extra(en, std::span(name + nameLen, extraLen), needU, needC, needOffset)) return err;
    }
    entries.push_back(std::move(en));
    pos += kCentralHeaderLen + varLen;
  }
  if (pos != dirEnd) return Error::make(kDamagedDirectory);
  out.archive_ = a;
  out.entries_ = std::move(entries);
  return {};
}

Error Reader::Locate(const Entry& en, std::uint64_t& body) const {
  const auto& a = archive_;
  if (en.method != kMethodStore && en.method != kMethodDeflate)
    return EntryError(en.name, "unsupported compression method");
  if (!Fits(en.localHeaderOffset, kLocalHeaderLen, a.size()) || Le32(&a[en.localHeaderOffset]) != kLocalHeaderSig)
    return EntryError(en.name, "damaged local header");
  const std::uint8_t* h = &a[en.localHeaderOffset];
  const std::size_t nameLen = Le16(h + 26);
  body = en.localHeaderOffset + kLocalHeaderLen + nameLen + Le16(h + 28);
  if (!Fits(body, en.compressedSize, a.size())) return EntryError(en.name, "data runs past the end of the archive");
  // The local header tells of the same file as the directory, byte for byte,
  // and both agree whether it is encrypted: a reader that goes by the local
  // headers must not see another archive than this one. (The name lies
  // before `body`, so it is within the archive.)
  const std::string_view localName(reinterpret_cast<const char*>(h + kLocalHeaderLen), nameLen);
  if (localName != en.name) return EntryError(en.name, "local header names another file");
  if ((Le16(h + 6) & kFlagEncrypted) != (en.flags & kFlagEncrypted))
    return EntryError(en.name, "local header disagrees on encryption");
  return {};
}

Error Reader::CheckEntry(const Entry& en) const {
  std::uint64_t body = 0;
  return Locate(en, body);
}

Error Reader::CheckEntry(const Entry& en, std::span<const std::uint8_t>& data) const {
  std::uint64_t body = 0;
  if (Error err = Locate(en, body)) return err;
  data = archive_.subspan(body, en.compressedSize);
  return {};
}

Error Reader::OpenEntry(const Entry& en, EntryStream& out) const {
  out = EntryStream{};
  const auto& a = archive_;
  std::uint64_t body = 0;
  if (Error err = Locate(en, body)) return err;

  auto s = std::make_unique<EntryStream::Impl>();
  s->name = en.name;
  s->data = a.subspan(body, en.compressedSize);
  s->after = a.subspan(body + en.compressedSize);
  s->method = en.method;
  s->hasDescriptor = (en.flags & kFlagDataDescriptor) != 0;
  s->wantCrc = en.crc32;
  s->declared = en.uncompressedSize;
  if (en.method == kMethodDeflate) s->StartFast();
  out.impl_ = std::move(s);
  return {};
}

Error ReadAll(EntryStream& stream, std::size_t limit, Buffer& out,
              const std::function<void(std::span<const std::uint8_t>)>& onChunk) {
  // Sized from the declared length (plus one byte to see an overrun), and
  // never beyond the limit, so a lying header cannot make us allocate more.
  const std::uint64_t declared = stream.declaredSize();
  std::size_t size = limit;
  if (declared < limit) size = static_cast<std::size_t>(declared) + 1;
  if (out.capacity() < size) {
    // Let the old buffer go before the new one is taken, so that two large
    // entries never sit in memory together.
    Buffer().swap(out);
    out.reserve(size);
  }
  out.resize(size);
  // Small steps keep each piece in the cache while the CRC and the caller's
  // hash run over it.
  constexpr std::size_t kStep = 256 * 1024;
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have >= limit) break;
      out.resize(std::min(limit, have + std::max<std::size_t>(have / 2, 64 * 1024)));
    }
    std::size_t n = 0;
    Error err = stream.Read(std::span(out).subspan(have, std::min(kStep, out.size() - have)), n);
    if (onChunk && n > 0 && !err) onChunk(std::span<const std::uint8_t>(out.data() + have, n));
    have += n;
    if (err) {
      out.resize(have);
      return err;
    }
    if (n == 0) break;
  }
  out.resize(have);
  return {};
}

}  // namespace volmar::zip
