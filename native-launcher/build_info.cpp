#include "build_info_values.h"
#include "native-launcher/signed_update.h"
#include "internal/release/text.h"

namespace volmar::launcher {

UpdateTrust BuildInfo() {
  UpdateTrust trust;
  trust.Origin = build::kOrigin;
  trust.KeyId = build::kKeyId;
  // The build refuses a key that does not parse or is shorter than 3072 bits.
  trust.Modulus = ParseHex(build::kModulusHex).value_or(std::vector<std::uint8_t>{});
  trust.Exponent = ParseHex(build::kExponentHex).value_or(std::vector<std::uint8_t>{});
  if (build::kBackupKeyId[0] != '\0') {
    // The build holds the backup key to the primary's rules, and refuses its
    // key id when it is the primary's.
    trust.Backup = SigningKey{build::kBackupKeyId,
                              ParseHex(build::kBackupModulusHex).value_or(std::vector<std::uint8_t>{}),
                              ParseHex(build::kBackupExponentHex).value_or(std::vector<std::uint8_t>{})};
  }
  trust.Channel = build::kChannel;
  trust.Sequence = build::kSequence;
  trust.Version = build::kVersion;
  trust.BuiltAt = build::kBuiltAt;
  return trust;
}

}  // namespace volmar::launcher
