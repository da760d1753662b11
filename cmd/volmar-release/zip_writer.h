#pragma once
// A deterministic ZIP writer for the archives that volmar-release makes: the
// same entries give the same bytes. It writes what the payload's own packer
// (tools/payload_zip.py) writes: a fixed MS-DOS timestamp (1980-01-01
// 00:00:00), host MS-DOS with only the archive attribute, no extra fields,
// data descriptors, folders or comment, deflate at level 9 (raw, zlib's
// defaults otherwise). No ZIP64: the payload limits keep far below 4 GiB.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace volmar::release {

struct ZipInput {
  std::string name;
  std::span<const std::uint8_t> data;
  bool deflate = true;  // false: stored
};

// The archive of `entries` in the order given (the caller sorts them).
Error WriteZip(const std::vector<ZipInput>& entries, std::string& archive);

// The raw deflate stream of `data` exactly as WriteZip stores a deflated entry.
Error Deflate(std::span<const std::uint8_t> data, std::string& out);

}  // namespace volmar::release
