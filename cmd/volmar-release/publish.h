#pragma once
// Lays out a static release service: the setup program at the path that its
// release document names, then the document itself as the current release.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmd/volmar-release/keys.h"
#include "internal/errors/error.h"
#include "internal/release/release.h"

namespace volmar::release {

struct PublishRequest {
  std::string envelopePath;
  std::string setupPath;
  std::string root;
  std::string publicKeyPath;  // the key the launchers trust
  // The delta setup programs, one for each that the document offers, in any order.
  std::vector<std::string> deltaPaths = {};
  // Called at the last moment before the document is put in place: lets a
  // test start another publish just then.
  std::function<void()> beforeDocumentPlaced = nullptr;
  // Called after each setup program is put in place: lets a test put
  // something in the way of the next one.
  std::function<void(const std::string& placed)> afterSetupPlaced = nullptr;
};

// The service path of the current release document, under the root.
std::string CurrentDocumentPath(const std::string& root);

// The trust values of a launcher that runs the release `installed` (on its
// origin and channel, at its sequence and version) and trusts `publicKey`
// under `keyId`: how it judges the next document that it reads.
UpdateTrust TrustOnRelease(const ReleaseDocument& installed, const std::string& keyId, EVP_PKEY* publicKey);

// Refuses a setup URL `path` that is the release document's, lies under it,
// or names a folder on the way to it: the service cannot serve both. `what`
// names the URL in the message ("setup URL", "delta URL").
Error CheckSetupUrlPath(const std::string& path, const std::string& url, const std::string& what = "setup URL");

// The file under `root` that a web server serves for `url`'s path. Only plain
// segments: no escapes that a server would decode, no "." or "..", no query,
// nothing that could name a place outside the root or the document.
Error ServedPath(const std::string& root, const std::string& url, std::string& out,
                 const std::string& what = "setup URL");

// Publishes; on a refusal the service is left as it was. `now` is the Unix
// time at which the document must still be valid.
Error Publish(const PublishRequest& request, std::int64_t now);

}  // namespace volmar::release
