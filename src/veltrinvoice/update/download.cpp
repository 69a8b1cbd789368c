// The verified asset download: refuse before the first byte what cannot be verified afterwards,
// hash while streaming to disk, and leave nothing behind on any failure.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "veltrinvoice/net/net_guard.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/hex.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::updater {

namespace fs = std::filesystem;

namespace {

// Stands in when the URL yields no usable file name.
constexpr std::string_view FALLBACK_NAME = "VeltrinVoice-update";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes A to Z only and does not depend on the locale.
std::string to_lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A whole decimal number, or nothing.
std::optional<std::uint64_t> content_length(const util::HttpResponse& resp) {
  auto value = resp.headers().get("content-length");
  // A missing or blank header gives 0, meaning unknown length; the running count in download_asset
  // then enforces the cap alone.
  if (!value) return 0;
  const std::string text = util::trim(*value);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Beyond this bound the next digit could overflow, so the result sticks at the maximum, which
    // exceeds any smaller cap instead of wrapping to a small number.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The output file, opened for writing without following a link that took its place.
class OutFile {
 public:
  explicit OutFile(const fs::path& path) {
#ifdef _WIN32
    // Binary, or the C runtime would turn every "\n" of the download into "\r\n".
    fd_ = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
#ifdef O_NOFOLLOW
    // Makes the open fail if the last part of the path is a symbolic link.
    flags |= O_NOFOLLOW;
#endif
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    // A newly created file is readable and writable by its owner only.
    fd_ = ::open(path.c_str(), flags, 0600);
#endif
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "could not write " + path.string());
  }
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One call may write only part of the data, so the loop drops what was written and goes on; an
  // interrupted call is repeated.
  void write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "could not write the update");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the descriptor a second time when
    // this throws.
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "could not write the update");
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Cuts the query and fragment, then keeps what follows the last slash, with backslashes counted as
// slashes: "a/b/setup.exe?x=1" gives "setup.exe". Empty names, dot names, drive prefixes such as
// "C:" and embedded NULs give the fallback name.
std::string _safe_asset_name(std::string_view url) {
  std::string s(url.substr(0, url.find('?')));
  s = s.substr(0, s.find('#'));
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string name = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (name.empty() || name == "." || name == ".." || drive || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return std::string(FALLBACK_NAME);
  return name;
}

bool _is_sha256(std::string_view text) {
  const std::string t = util::trim(text);
  return t.size() == 64 && std::all_of(t.begin(), t.end(), is_hex);
}

// Checks the URL, digest format and target path before the request, then streams each piece to
// disk and into the hash. The path is returned only after the file has closed without error and
// any expected digest has matched.
fs::path download_asset(const std::string& url, const fs::path& dest_dir, const DownloadOptions& options) {
  const UpdateFeed feed = options.feed ? *options.feed : build_feed();
  if (options.enforce_host && !asset_url_ok(url, feed.asset_host))
    throw UpdateError("refusing to download non-allowlisted asset URL: '" + url + "'");
  if (options.require_checksum && !_is_sha256(options.expected_sha256))
    throw UpdateError("refusing to download update without a valid sha256");

  // Must come first, because canonical below throws for a directory that does not exist.
  fs::create_directories(dest_dir);
  const fs::path out = dest_dir / _safe_asset_name(url);
  // Links are resolved here, so an existing link under that name that leads to another directory
  // is refused too.
  if (fs::weakly_canonical(out).parent_path() != fs::canonical(dest_dir))
    throw UpdateError("refusing unsafe download path outside the destination");

  try {
    util::HttpRequest req;
    req.url = url;
    req.method = "GET";
    req.headers.set("User-Agent", _user_agent());
    req.ca_file = feed.ca_file;
    req.stop = options.stop;
    net_guard::UrlOk hop_ok;
    if (options.enforce_host) {
      const std::string host = feed.asset_host;
      // Applies the same host rule to each URL the callback is given; the host is captured by
      // value.
      hop_ok = [host](const std::string& hop) { return asset_url_ok(hop, host); };
    }
    auto resp = net_guard::urlopen(req, options.timeout_s, hop_ok);

    OutFile file(out);
    const auto total = content_length(*resp);
    if (!total) throw util::TransportError("invalid Content-Length in the update response");
    if (*total > 0 && *total > options.max_bytes) throw UpdateError("update asset exceeds size cap (Content-Length)");

    // A result of 1 means already initialised, so only negative values are failures.
    if (sodium_init() < 0) throw UpdateError("libsodium failed to initialise");
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::uint64_t received = 0;
    for (;;) {
      std::string piece = resp->read(READ_PIECE);
      if (piece.empty()) break;
      received += piece.size();
      // Checked before the write, so the file never grows past the cap, whatever length the header
      // announced.
      if (received > options.max_bytes) throw UpdateError("update asset exceeds size cap");
      file.write(piece);
      crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      // The total is 0 when the length is unknown, so callbacks must not divide by it unchecked.
      if (options.progress) options.progress(received, *total);
    }
    // Closing can report a late write error, so it comes before the file is accepted.
    file.close();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    // An empty digest skips the comparison, which the check at the top allows only when
    // require_checksum is off.
    if (!options.expected_sha256.empty() &&
        util::to_hex(digest, sizeof digest) != to_lower_ascii(options.expected_sha256))
      throw UpdateError("downloaded update failed sha256 verification");
    return out;
  } catch (...) {
    // Unwinding has already closed the file by now. The error code overload keeps a failed removal
    // from replacing the original exception.
    std::error_code ec;
    fs::remove(out, ec);
    throw;
  }
}

}  // namespace vv::updater
