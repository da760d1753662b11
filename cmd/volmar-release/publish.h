#pragma once
// Lays out a static release service: the setup program at the path that its
// release document names, then the document itself as the current release.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/errors/error.h"

namespace volmar::release {

struct PublishRequest {
  std::string envelopePath;
  std::string setupPath;
  std::string root;
  std::string publicKeyPath;  // the key the launchers trust
  // Called at the last moment before the document is put in place: lets a
  // test start another publish just then.
  std::function<void()> beforeDocumentPlaced = nullptr;
};

// The service path of the current release document, under the root.
std::string CurrentDocumentPath(const std::string& root);

// Refuses a setup URL `path` that is the release document's, lies under it,
// or names a folder on the way to it: the service cannot serve both.
Error CheckSetupUrlPath(const std::string& path, const std::string& url);

// Publishes; on a refusal the service is left as it was. `now` is the Unix
// time at which the document must still be valid.
Error Publish(const PublishRequest& request, std::int64_t now);

}  // namespace volmar::release
