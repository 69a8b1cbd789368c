#pragma once
// What the updater's tests stand on: a signing key made at test time, archives written with the
// archive library (good ones and every kind of bad one), and an update host on loopback HTTPS.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http.h"
#include "veltrinvoice/update/update_types.h"

namespace vv::test {

// An Ed25519 key pair, signing as the release tooling does: base64 of the detached signature.
class SigningKey {
 public:
  SigningKey();
  const std::string& public_b64() const { return public_b64_; }
  std::string sign_b64(std::string_view bytes) const;

 private:
  std::string public_b64_;
  unsigned char secret_[64];
};

std::string base64(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = File;
  std::string data;  // a file's content, or a link's target
  unsigned mode = 0644;
};
enum class ArchiveFormat { Zip, TarGz, Tar };
void write_archive(const std::filesystem::path& path, ArchiveFormat format, const std::vector<ArchiveEntry>& entries);
std::string read_bytes(const std::filesystem::path& path);

// A maker's update host: paths served as given; everything else is 404.
class UpdateHost {
 public:
  explicit UpdateHost(const std::filesystem::path& dir);
  void put(const std::string& path, Reply reply);
  void put(const std::string& path, const std::string& body) { put(path, Reply::text(200, body, "application/octet-stream")); }
  // The body and its ".sig".
  void put_signed(const std::string& path, const std::string& body, const SigningKey& key);
  void remove(const std::string& path);
  std::string url(const std::string& path, std::string_view host = "127.0.0.1") const { return server_.url(path, host); }
  // Manifest at /feed/latest.json, this key, assets only from 127.0.0.1, the test CA.
  updater::UpdateFeed feed(const SigningKey& key, const std::string& manifest_path = "/feed/latest.json") const;
  const std::filesystem::path& ca_file() const { return ca_.ca_file; }
  std::vector<std::string> requested() const;  // paths, in order
  LoopbackServer& server() { return server_; }

 private:
  TestCa ca_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> files_;
  LoopbackServer server_;
};

}  // namespace vv::test
