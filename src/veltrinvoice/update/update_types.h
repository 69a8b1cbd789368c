#pragma once
// The records the updater and the in-place update share.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "veltrinvoice/util/json_text.h"

namespace vv::updater {

// Where updates come from: the manifest URL, the public key that signs it (base64 of 32 bytes),
// the only host assets may come from (empty: any HTTPS host) and extra trust anchors (a PEM
// file; empty: the system's).
struct UpdateFeed {
  std::string manifest_url;
  std::string public_key;
  std::string asset_host;
  std::string ca_file;
};

// The failures of the updater's own checks. Network and HTTP failures come as the client's
// own errors (util::TransportError, util::HttpError); every one is a std::runtime_error.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A newer build with its asset chosen.
struct UpdateInfo {
  std::string version;  // as the manifest writes it
  std::string notes;
  std::string pub_date;
  std::string asset_url;
  std::string asset_sha256;  // as written; empty when absent
  std::int64_t asset_size = 0;
  std::string asset_kind;
  util::Json manifest = util::Json::object();  // the whole verified manifest
};

// (received, total) after each piece of a download; total is 0 when the server announced no
// length. A callback that throws cancels the download.
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

}  // namespace vv::updater
