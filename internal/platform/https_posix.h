#pragma once
// The Linux client can be told an extra certificate authority file, so that the
// development build's tests can run against a local server with a test CA.

#include <memory>
#include <string>

#include "internal/platform/https.h"

namespace volmar::platform {

std::unique_ptr<HttpsClient> MakeCurlHttpsClient(std::string caFile);

}  // namespace volmar::platform
