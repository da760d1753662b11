#include "cmd/volmar-release/delta.h"
#include "internal/payload/delta.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cmd/volmar-release/files.h"
#include "cmd/volmar-release/setup_program.h"
#include "cmd/volmar-release/zip_writer.h"
#include "internal/crypto/sha256.h"
#include "internal/payload/payload.h"
#include "internal/zip/zip.h"

namespace volmar::release {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// An input: a payload archive (110 MiB at most), or a setup program with one in it.
constexpr std::uint64_t kMaxInput = 142 * kMiB;

constexpr int kPatchLevel = 19;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One release as given: its file, its proven payload, the payload's manifest
// (decoded and as bytes) and the bytes of every file it lists.
struct Release {
  std::string file;
  std::span<const std::uint8_t> archive;
  payload::Manifest manifest;
  std::string manifestBytes;
  std::map<std::string, zip::Buffer> files;
};

Error Load(const std::string& path, Release& r) {
  if (Error e = ReadWholeFile(path, kMaxInput, "larger than any setup program or payload archive", r.file)) return e;
  const auto all = Bytes(r.file);
  // A setup program starts as every Windows program does; anything else is
  // taken for the payload archive itself.
  if (r.file.compare(0, 2, "MZ") == 0) {
    if (Error e = FindEmbeddedPayload(all, r.archive)) return Error::make(path + ": " + e.text());
  } else {
    r.archive = all;
  }
  // Every check of the setup program itself: a delta is made only from
  // releases that would install. A delta payload is no full release, so it
  // is refused here: deltas never chain.
  if (Error e = payload::Validate(r.archive, r.manifest)) return Error::make(path + ": the payload is refused: " + e.text());

  zip::Reader reader;
  if (Error e = zip::Reader::Open(r.archive, reader)) return Error::make(path + ": " + e.text());
  for (const zip::Entry& entry : reader.entries()) {
    const bool isManifest = entry.name == payload::kManifestName;
    if (!isManifest && !r.manifest.Files.contains(entry.name)) continue;
    zip::EntryStream stream;
    zip::Buffer bytes;
    Error e = reader.OpenEntry(entry, stream);
    if (!e) e = zip::ReadAll(stream, static_cast<std::size_t>(entry.uncompressedSize), bytes);
    if (e) return Error::make(path + ": " + entry.name + ": " + e.text());
    if (isManifest)
      r.manifestBytes.assign(bytes.begin(), bytes.end());
    else
      r.files.emplace(entry.name, std::move(bytes));
  }
  return {};
}

std::string Identity(const Release& r) { return Sha256Hex(Bytes(r.manifestBytes)); }

std::string_view FileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A zstd frame that makes `target` from `reference`, as `zstd --patch-from`
// makes one: long-distance matching, and a window that reaches back over the
// whole reference from the target's last byte.
Error Patch(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> target, std::string& out) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!c) return Error::make("zstd: no memory");
  const std::uint64_t reach = static_cast<std::uint64_t>(reference.size()) + target.size();
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
  const int windowLog = std::clamp(static_cast<int>(std::bit_width(reach - 1)), bounds.lowerBound,
                                   std::min(bounds.upperBound, payload::kPatchWindowLogMax));
  std::size_t r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kPatchLevel);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, windowLog);
  // One worker, as the zstd tool runs by default: compressed in the calling
  // thread at this level, a large file changed a little finds its reference
  // only in part (an 80 MiB file came out at more than half its size), while
  // a worker's output is the small patch. The output is the same for any
  // number of workers, so the delta stays deterministic.
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_nbWorkers, 1);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_refPrefix(c.get(), reference.data(), reference.size());
  if (ZSTD_isError(r)) return Error::make(std::string("zstd: ") + ZSTD_getErrorName(r));
  out.assign(ZSTD_compressBound(target.size()), '\0');
  r = ZSTD_compress2(c.get(), out.data(), out.size(), target.data(), target.size());
  if (ZSTD_isError(r)) return Error::make(std::string("zstd: ") + ZSTD_getErrorName(r));
  out.resize(r);
  return {};
}

// How one target file is made.
struct Way {
  std::string copy;                // a base path, or empty
  std::string from;                // a patch's base path
  std::string patch;               // a patch's bytes
  bool whole() const { return copy.empty() && from.empty(); }
};

Error ChooseWay(const Release& base, const std::string& path, const payload::Spec& spec,
                std::span<const std::uint8_t> bytes, Way& way) {
  // The same bytes in the base: at the same path, else anywhere (moved or
  // renamed), the first such path in the manifest's order.
  const auto same = [&](const std::string& p) {
    const auto it = base.manifest.Files.find(p);
    return it != base.manifest.Files.end() && it->second.SHA256 == spec.SHA256 && it->second.Size == spec.Size;
  };
  if (same(path)) {
    way.copy = path;
    return {};
  }
  for (const auto& [p, s] : base.manifest.Files) {
    if (same(p)) {
      way.copy = p;
      return {};
    }
  }

  // A patch against the most similar base file: the one at the same path,
  // else those of the same name elsewhere (a file moved and changed). It is
  // kept only when it is smaller than the file carried whole.
  std::vector<std::string> references;
  if (base.files.contains(path)) {
    references.push_back(path);
  } else {
    for (const auto& [p, b] : base.files)
      if (FileName(p) == FileName(path)) references.push_back(p);
  }
  if (bytes.empty()) return {};
  std::string deflated;
  if (Error e = Deflate(bytes, deflated)) return e;
  std::size_t best = deflated.size();
  for (const std::string& p : references) {
    const zip::Buffer& reference = base.files.at(p);
    if (reference.empty()) continue;
    std::string patch;
    if (Error e = Patch(reference, bytes, patch)) return Error::make(path + ": " + e.text());
    if (patch.size() < best) {
      best = patch.size();
      way.from = p;
      way.patch = std::move(patch);
    }
  }
  return {};
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The recipe, laid out as docs/delta-payload.md shows it.
std::string Recipe(const Release& base, const Release& target, const std::map<std::string, Way>& ways,
                   const std::map<std::string, std::string>& patchNames) {
  std::string s = "{\n  \"schema\": 1,\n  \"project\": \"VOLMAR\",\n  \"kind\": \"delta\",\n";
  s += "  \"base\": {\"identity\": \"" + Identity(base) + "\", \"sequence\": " +
       std::to_string(base.manifest.Sequence) + "},\n";
  s += "  \"target\": {\"identity\": \"" + Identity(target) + "\", \"sequence\": " +
       std::to_string(target.manifest.Sequence) + "},\n";
  s += "  \"files\": {\n";
  bool first = true;
  for (const auto& [path, way] : ways) {
    // The base file of the same path, unchanged, goes without saying.
    if (way.copy == path) continue;
    if (!first) s += ",\n";
    first = false;
    s += "    " + Quoted(path) + ": ";
    if (!way.copy.empty())
      s += "{\"copy\": " + Quoted(way.copy) + "}";
    else if (!way.from.empty())
      s += "{\"patch\": " + Quoted(patchNames.at(path)) + ", \"from\": " + Quoted(way.from) + "}";
    else
      s += "{\"whole\": " + Quoted(path) + "}";
  }
  s += "\n  }\n}\n";
  return s;
}

}  // namespace

Error MakeDelta(const std::string& fromPath, const std::string& toPath, std::string& archive, DeltaSizes& sizes) {
  Release base, target;
  if (Error e = Load(fromPath, base)) return e;
  if (Error e = Load(toPath, target)) return e;
  if (base.manifest.Project != target.manifest.Project || base.manifest.Schema != target.manifest.Schema) {
    return Error::make(fromPath + " and " + toPath + " are releases of different projects (" +
                       base.manifest.Project + " schema " + std::to_string(base.manifest.Schema) + ", " +
                       target.manifest.Project + " schema " + std::to_string(target.manifest.Schema) + ")");
  }
  if (target.manifest.Sequence <= base.manifest.Sequence) {
    return Error::make(toPath + ": its sequence " + std::to_string(target.manifest.Sequence) +
                       " is not above the sequence " + std::to_string(base.manifest.Sequence) + " of " + fromPath);
  }
  // The delta's own names, in any letter case (Windows tells none apart).
  for (const auto& [path, spec] : target.manifest.Files) {
    if (payload::IsReservedDeltaPath(path)) {
      return Error::make(toPath + ": the release has a file \"" + path +
                         "\", a name that a delta payload keeps for itself");
    }
  }

  std::map<std::string, Way> ways;
  for (const auto& [path, spec] : target.manifest.Files) {
    if (Error e = ChooseWay(base, path, spec, target.files.at(path), ways[path])) return e;
  }
  std::map<std::string, std::string> patchNames;
  std::size_t patches = 0;
  for (const auto& [path, way] : ways)
    if (!way.from.empty()) patchNames[path] = payload::DeltaPatchEntryName(++patches);
  const std::string recipe = Recipe(base, target, ways, patchNames);

  std::vector<ZipInput> entries;
  entries.push_back({std::string(payload::kManifestName), Bytes(target.manifestBytes), true});
  entries.push_back({std::string(payload::kDeltaRecipeName), Bytes(recipe), true});
  for (const auto& [path, way] : ways) {
    if (!way.from.empty())
      entries.push_back({patchNames.at(path), Bytes(way.patch), false});
    else if (way.whole())
      entries.push_back({path, target.files.at(path), true});
  }
  std::sort(entries.begin(), entries.end(), [](const ZipInput& a, const ZipInput& b) { return a.name < b.name; });
  std::string made;
  if (Error e = WriteZip(entries, made)) return e;
  // What the setup program will do with it, short of the installation: the
  // payload rules, the target manifest and the recipe, checked by the very
  // code that rebuilds it.
  payload::DeltaSummary summary;
  if (Error e = payload::ValidateDelta(Bytes(made), summary)) {
    return Error::make("the delta made would be refused: " + e.text());
  }

  sizes.baseSequence = base.manifest.Sequence;
  sizes.targetSequence = target.manifest.Sequence;
  sizes.delta = made.size();
  sizes.full = target.file.size();
  if (sizes.delta * 100 > sizes.full * kMaxDeltaPercent) {
    return Error::make("the delta (" + std::to_string(sizes.delta) + " bytes) is larger than 60 % of the full setup program (" +
                       std::to_string(sizes.full) + " bytes): a delta that saves little is a risk for nothing");
  }
  archive = std::move(made);
  return {};
}

Error WriteDelta(const DeltaRequest& request, std::ostream& out) {
  std::string archive;
  DeltaSizes sizes;
  if (Error e = MakeDelta(request.fromPath, request.toPath, archive, sizes)) return e;
  if (Error e = PlaceFile(request.outPath, archive, true)) return e;
  const std::uint64_t permille = sizes.full ? (sizes.delta * 1000 + sizes.full / 2) / sizes.full : 0;
  out << "from sequence " << sizes.baseSequence << " to " << sizes.targetSequence << '\n'
      << "delta: " << sizes.delta << " bytes\n"
      << "full setup program: " << sizes.full << " bytes\n"
      << "ratio: " << permille / 10 << '.' << permille % 10 << " %\n";
  return {};
}

}  // namespace volmar::release
