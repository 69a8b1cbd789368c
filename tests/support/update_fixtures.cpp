/*
 * Makes what an updater downloads and serves it over loopback HTTPS. A test creates a SigningKey,
 * writes an archive, publishes its bytes and a signed manifest on an UpdateHost, and hands the
 * result of feed() to the code under test. The served replies live in a map that the test changes
 * while the server's handler reads it, so each access to that map holds the mutex.
 */
#include "support/update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vv::test {

namespace fs = std::filesystem;

SigningKey::SigningKey() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and several keys can be made in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, secret_);
  public_b64_ = base64(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
}

// Signs the exact bytes given. The 64 raw signature bytes become 88 base64 characters.
std::string SigningKey::sign_b64(std::string_view bytes) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret_);
  return base64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

std::string base64(std::string_view bytes) {
  // The encoded length includes the closing NUL: 3 bytes need 5 places, 4 of them text. The resize
  // below cuts the string at that NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, so 0xa7 is written as "a7".
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Writes the entries in the given order and hands paths and link targets to libarchive unchanged,
// so a test can describe odd archives as well as good ones. Throws when the file cannot be opened
// or a header is refused.
void write_archive(const fs::path& path, ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  if (format == ArchiveFormat::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    // Tar and TarGz share one format and differ in this filter alone. Format and filter have to be
    // set before the archive is opened.
    if (format == ArchiveFormat::TarGz) archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("test archive: ") + archive_error_string(a));
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the entries from depending on when the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs to the header and must be known before the data is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::Hardlink:
        // A hard link is a regular entry that names another entry; its content is not repeated.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case ArchiveEntry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // libarchive's error codes are negative and grow worse downwards, so a mere warning passes and
    // anything below it throws.
    if (archive_write_header(a, entry) < ARCHIVE_WARN)
      throw std::runtime_error(std::string("test archive: ") + archive_error_string(a));
    if (e.kind == ArchiveEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The handler uses mu_ and files_ through `this`. server_ is declared after them, so they exist
// before the first request and are still there while the server is being destroyed.
UpdateHost::UpdateHost(const fs::path& dir)
    : ca_(dir),
      server_(
          [this](const SeenRequest& req) {
            std::lock_guard lock(mu_);
            auto it = files_.find(req.path);
            return it == files_.end() ? Reply::text(404, "not here") : it->second;
          },
          ca_.server) {}

void UpdateHost::put(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(reply);
}

// put() takes the lock itself, so mu_ must not be held here. Body and signature go in as two
// steps; publish both before the updater asks for them. The signature covers the body alone, not
// the newline that ends the .sig text.
void UpdateHost::put_signed(const std::string& path, const std::string& body, const SigningKey& key) {
  put(path, Reply::json(200, body));
  put(path + ".sig", Reply::text(200, key.sign_b64(body) + "\n"));
}

void UpdateHost::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(path);
}

updater::UpdateFeed UpdateHost::feed(const SigningKey& key, const std::string& manifest_path) const {
  return {server_.url(manifest_path), key.public_b64(), "127.0.0.1", ca_.ca_file.string()};
}

std::vector<std::string> UpdateHost::requested() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.path);
  return out;
}

}  // namespace vv::test
