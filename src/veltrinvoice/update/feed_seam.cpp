// Lets the environment aim the update feed at a test server: VELTRINVOICE_TEST_UPDATE_URL, _KEY,
// _ASSET_HOST and _CA_FILE. This object is never part of the library: only test programs and
// the source-run program link it, so nothing an install ships can be pointed at another feed
// or trust another signing key.
//
// The key is swapped, never dropped: an empty key still verifies nothing. Assets keep coming
// from the built-in host unless a host is named.
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/env.h"

namespace vv::updater {
namespace {

UpdateFeed feed_from_environment(UpdateFeed feed) {
  const auto url = util::getenv_opt("VELTRINVOICE_TEST_UPDATE_URL");
  if (!url) return feed;
  feed.manifest_url = *url;
  feed.public_key = util::getenv_opt("VELTRINVOICE_TEST_UPDATE_KEY").value_or("");
  if (auto host = util::getenv_opt("VELTRINVOICE_TEST_UPDATE_ASSET_HOST"); host && !host->empty())
    feed.asset_host = *host;
  feed.ca_file = util::getenv_opt("VELTRINVOICE_TEST_UPDATE_CA_FILE").value_or("");
  log("update feed taken from the test environment: " + feed.manifest_url, "warning");
  return feed;
}

[[maybe_unused]] const bool installed = (set_feed_source(&feed_from_environment), true);

}  // namespace
}  // namespace vv::updater
