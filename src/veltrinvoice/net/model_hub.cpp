#include "veltrinvoice/net/model_hub.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/net/http.h"
#include "veltrinvoice/net/net_errors.h"
#include "veltrinvoice/net/net_guard.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/hex.h"
#include "veltrinvoice/util/glob.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::hub {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Marks a snapshot whose download was started but has not finished. It lives beside the
// hub's own folders (which other hub tools ignore) and is removed only once every selected
// file is in place, so an interrupted download never counts as a complete snapshot.
// How the user knows the hub in failure texts.
constexpr const char* HUB_LABEL = "Hugging Face";
constexpr const char* INCOMPLETE_DIR = ".incomplete-snapshots";
// The full file list of each commit this client has listed, one repository path a line. With
// it a lookup can tell exactly which files a snapshot still lacks, whoever fetched the rest.
constexpr const char* FILES_DIR = ".snapshot-files";
constexpr size_t LISTING_CAP = 64u << 20;
constexpr int MAX_LISTING_PAGES = 10000;
constexpr int MAX_RELATIVE_HOPS = 5;

bool is_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_commit_hash(std::string_view s) { return s.size() == 40 && is_hex(s); }

// One path segment that is safe as a file name of ours (commit ids, etags, ref names).
bool safe_segment(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 255) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// A blob file name: the etag, which the hub makes of hex digits. No dots, so it can never
// collide with a partial file or name a folder.
bool safe_blob_name(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// A branch or tag name as a relative path below refs/ ("main", "refs/pr/1").
bool safe_ref(std::string_view ref) {
  if (ref.empty() || ref.size() > 255) return false;
  size_t start = 0;
  while (start <= ref.size()) {
    size_t slash = ref.find('/', start);
    std::string_view seg = ref.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!safe_segment(seg)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The etag as the hub sends it, without the weak marker and the quotes.
std::string normalize_etag(std::string etag) {
  etag = util::trim(etag);
  if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

bool env_truthy(const char* name) {
  auto v = util::getenv_opt(name);
  if (!v) return false;
  std::string s = util::to_lower(util::trim(*v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

std::string describe_http(const util::HttpError& e, const std::string& what) {
  const int st = e.status();
  std::string text;
  if (st == 401 || st == 403)
    text = "the model hub refused access to " + what + " (HTTP " + std::to_string(st) +
           "); it may be private or gated";
  else if (st == 404)
    text = what + " was not found on the model hub (HTTP 404)";
  else
    text = "the model hub answered HTTP " + std::to_string(st) + " for " + what;
  return text;
}

struct Hub {
  std::string endpoint;
  std::string token;
  fs::path root;
  double timeout_s;
  std::string ca_file;
  std::string endpoint_host;

  explicit Hub(const HubOptions& o)
      : endpoint(o.resolved_endpoint()),
        token(o.resolved_token()),
        root(o.resolved_cache_dir()),
        timeout_s(o.timeout_s > 0 ? o.timeout_s : 30.0),
        ca_file(o.ca_file) {
    if (auto p = util::parse_url(endpoint)) endpoint_host = p->host;
  }

  util::HttpRequest request(const std::string& url, const std::string& method = "GET",
                            std::stop_token stop = {}) const {
    util::HttpRequest r;
    r.url = url;
    r.method = method;
    r.ca_file = ca_file;
    r.stop = stop;
    r.headers.set("Accept-Encoding", "identity");
    // The token is for the hub itself; signed storage addresses elsewhere never see it.
    auto p = util::parse_url(url);
    if (!token.empty() && p && util::iequals(p->host, endpoint_host)) r.headers.set("Authorization", "Bearer " + token);
    return r;
  }

  // GET of a JSON document from the hub; returns the body and the response headers.
  json get_json(const std::string& url, const std::string& what, util::HttpHeaders* headers_out = nullptr) const {
    util::HttpRequest r = request(url);
    r.headers.set("Accept", "application/json");
    std::string body;
    try {
      auto resp = net_guard::urlopen(r, timeout_s, [this](const std::string& u) { return same_host(u); });
      if (headers_out) *headers_out = resp->headers();
      body = net_guard::read_capped(*resp, LISTING_CAP);
    } catch (const util::HttpError& e) {
      throw HubError(describe_http(e, what));
    } catch (const util::TransportError& e) {
      throw unreachable(e.reason());
    } catch (const net_guard::SizeLimitError& e) {
      throw HubError(std::string("the model hub's answer was too large: ") + e.what());
    }
    auto parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) throw HubError("the model hub sent an unreadable answer for " + what);
    return parsed;
  }

  bool same_host(const std::string& url) const {
    auto p = util::parse_url(url);
    return p && util::iequals(p->host, endpoint_host);
  }
};

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// Reads refs/<ref> of a repository folder; empty when missing or unreadable.
std::string read_ref(const fs::path& repo_dir, const std::string& ref) {
  if (!safe_ref(ref)) return {};
  std::ifstream f(repo_dir / "refs" / ref);
  std::string line;
  if (!f || !std::getline(f, line)) return {};
  line = util::trim(line);
  return safe_segment(line) ? line : std::string();
}

// Every entry of the snapshot resolves to a regular file, and there is at least one.
bool snapshot_intact(const fs::path& snap) {
  std::error_code ec;
  if (!fs::is_directory(snap, ec)) return false;
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(snap, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ec2;
    auto st = it->symlink_status(ec2);
    if (ec2) return false;
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(it->path(), ec2)) return false;  // dangling link or odd entry
    ++files;
  }
  return !ec && files > 0;
}

// The file of `snap` resolves to a regular file (a link into blobs/ whose blob is there).
bool resolves(const fs::path& snap, const std::string& rel) {
  std::error_code ec;
  return fs::is_regular_file(snap / rel, ec);
}

// The recorded file list of a commit; nothing when it was never recorded or can't be trusted.
std::optional<std::vector<std::string>> read_file_list(const fs::path& repo_dir, const std::string& commit) {
  std::ifstream f(repo_dir / FILES_DIR / commit, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    if (!safe_repo_path(line)) return std::nullopt;
    out.push_back(line);
  }
  if (f.bad() || out.empty()) return std::nullopt;
  return out;
}

bool write_file_list(const fs::path& repo_dir, const std::string& commit, const std::vector<std::string>& listed) {
  std::string body;
  for (const auto& p : listed) body += p + "\n";
  std::error_code ec;
  fs::create_directories(repo_dir / FILES_DIR, ec);
  if (ec) return false;
  return util::write_file_atomic(repo_dir / FILES_DIR / commit, body, 0644, ec);
}

bool selected_by(const std::string& f, const SnapshotRequest& req) {
  bool allowed = req.allow_patterns.empty() ||
                 std::any_of(req.allow_patterns.begin(), req.allow_patterns.end(),
                             [&](const std::string& p) { return matches_pattern(f, p); });
  bool ignored = std::any_of(req.ignore_patterns.begin(), req.ignore_patterns.end(),
                             [&](const std::string& p) { return matches_pattern(f, p); });
  return allowed && !ignored;
}

// Every regular file the snapshot holds, as repository paths; nothing when an entry doesn't
// resolve or the folder can't be read.
std::optional<std::vector<std::string>> resolved_files(const fs::path& snap) {
  if (!snapshot_intact(snap)) return std::nullopt;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(snap, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ec2;
    if (fs::is_directory(it->symlink_status(ec2))) continue;
    out.push_back(it->path().lexically_relative(snap).generic_string());
  }
  if (ec) return std::nullopt;
  return out;
}

bool matches_required(const std::vector<std::string>& files, const std::string& pattern) {
  std::string p = pattern;
  if (!p.empty() && p.back() == '/') p += '*';
  return std::any_of(files.begin(), files.end(), [&](const std::string& f) {
    return util::glob_match(p, f, true);
  });
}

// The completeness rule of a snapshot (see cached_snapshot). Removes our marker of an
// interrupted download once the snapshot is complete without it.
bool snapshot_complete(const fs::path& repo_dir, const std::string& commit, const SnapshotRequest& req) {
  const fs::path snap = repo_dir / "snapshots" / commit;
  const fs::path marker = repo_dir / INCOMPLETE_DIR / commit;
  std::error_code ec;
  if (!fs::is_directory(snap, ec)) return false;
  bool complete = false;
  if (auto listed = read_file_list(repo_dir, commit)) {
    std::vector<std::string> wanted;
    if (req.files) {
      std::set<std::string> have(listed->begin(), listed->end());
      for (const auto& f : *req.files) {
        if (!have.count(f)) return false;
        wanted.push_back(f);
      }
    } else {
      for (const auto& f : *listed)
        if (selected_by(f, req)) wanted.push_back(f);
    }
    complete = !wanted.empty() &&
               std::all_of(wanted.begin(), wanted.end(), [&](const std::string& f) { return resolves(snap, f); });
    if (complete) {
      auto files = resolved_files(snap);
      complete = files && std::all_of(req.required.begin(), req.required.end(),
                                      [&](const std::string& p) { return matches_required(*files, p); });
    }
  } else {
    auto files = resolved_files(snap);
    if (!files || files->empty()) return false;
    if (req.files)
      for (const auto& f : *req.files)
        if (!resolves(snap, f)) return false;
    for (const auto& p : req.required)
      if (!matches_required(*files, p)) return false;
    // Without a file list, only what the caller requires can tell a finished snapshot from
    // one our own interrupted download left behind.
    const bool vouched = !req.required.empty() || req.files.has_value();
    if (fs::exists(marker, ec) || ec) {
      if (!vouched) return false;
    }
    complete = true;
  }
  if (complete) fs::remove(marker, ec);
  return complete;
}

// A partial file of this blob: ours ("<etag>.incomplete") or another hub tool's
// ("<etag>.<anything>.incomplete").
bool is_partial_of(const std::string& name, const std::string& etag) {
  const std::string suffix = ".incomplete";
  if (name.size() < etag.size() + suffix.size() || name.rfind(etag + ".", 0) != 0) return false;
  return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<fs::path> partials_of(const fs::path& blobs_dir, const std::string& etag) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(blobs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_partial_of(it->path().filename().string(), etag)) out.push_back(it->path());
  return out;
}

// The cache's files through descriptors: kept from child processes, binary on Windows; the
// blob lock is flock(2), or LockFileEx on Windows.
#ifdef _WIN32
int open_cache_file(const fs::path& path, int flags) {
  return ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
bool try_lock_exclusive(int fd) {
  OVERLAPPED at{};
  return ::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                      0, 1, 0, &at) != 0;
}
void flush_to_disk(int fd) { (void)::_commit(fd); }
#else
int open_cache_file(const fs::path& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0644); }
bool try_lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
void flush_to_disk(int fd) { ::fsync(fd); }
#endif

// Holds an exclusive lock on one blob while it is written, so two downloads (threads or
// processes, ours or other hub tools') never write the same file at once.
class BlobLock {
 public:
  BlobLock(const fs::path& path, const std::stop_token& stop) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fd_ = open_cache_file(path, O_RDWR | O_CREAT);
    if (fd_ < 0) return;  // an unwritable lock folder must not stop the download
    while (!try_lock_exclusive(fd_)) {
      if (stop.stop_requested()) throw HubError("download cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~BlobLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  BlobLock(const BlobLock&) = delete;
  BlobLock& operator=(const BlobLock&) = delete;

 private:
  int fd_ = -1;
};

std::string sha256_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (f.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return util::to_hex(md, len);
}

struct FileMeta {
  std::string path;
  std::string etag;
  std::string location;
  std::optional<std::uint64_t> size;
};

std::optional<std::uint64_t> parse_size(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string s = util::trim(*v);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  try {
    return std::stoull(s);
  } catch (...) {
    return std::nullopt;
  }
}

// HEAD of the file's resolve address: its etag, size and where its bytes are served from.
// Relative redirects (a renamed repository) are followed; an absolute one names the storage
// address and is not followed here.
FileMeta file_metadata(const Hub& hub, const std::string& repo_id, const std::string& commit, const std::string& path,
                       const std::stop_token& stop) {
  std::string url = hub.endpoint + "/" + repo_id + "/resolve/" + commit + "/" + util::url_quote(path, true);
  const std::string what = in_quotes(path) + " of " + in_quotes(repo_id);
  for (int hop = 0;; ++hop) {
    std::unique_ptr<util::HttpResponse> resp;
    try {
      resp = util::http_open(hub.request(url, "HEAD", stop), hub.timeout_s);
    } catch (const util::TransportError& e) {
      if (stop.stop_requested()) throw HubError("download cancelled");
      throw unreachable(e.reason());
    }
    const int st = resp->status();
    const auto& h = resp->headers();
    if (st >= 300 && st < 400) {
      auto loc = h.get("location");
      if (!loc) throw HubError("the model hub sent a redirect without a target for " + what);
      const std::string l = util::trim(*loc);
      const bool relative = l.find("://") == std::string::npos && l.rfind("//", 0) != 0;
      auto target = util::resolve_url(url, l);
      if (!target) throw HubError("the model hub sent an unusable redirect for " + what);
      if (relative) {
        if (hop >= MAX_RELATIVE_HOPS) throw HubError("the model hub redirected too often for " + what);
        url = *target;
        continue;
      }
      // The storage address is opened as a first URL, so the downgrade rule is applied here.
      auto from = util::parse_url(url);
      auto to = util::parse_url(*target);
      if (!to || (to->scheme != "https" && to->scheme != "http") ||
          (from && from->scheme == "https" && to->scheme != "https"))
        throw HubError("the model hub sent an insecure download address for " + what);
      FileMeta m{path, normalize_etag(h.get("x-linked-etag").value_or(h.get("etag").value_or(""))), *target,
                 parse_size(h.get("x-linked-size"))};
      if (!m.size) m.size = parse_size(h.get("content-length"));
      return m;
    }
    if (st < 200 || st >= 300) {
      std::shared_ptr<util::HttpResponse> shared(std::move(resp));
      throw HubError(describe_http(util::HttpError(shared, ""), what));
    }
    FileMeta m{path, normalize_etag(h.get("x-linked-etag").value_or(h.get("etag").value_or(""))), url,
               parse_size(h.get("x-linked-size"))};
    if (!m.size) m.size = parse_size(h.get("content-length"));
    return m;
  }
}

void count_bytes(DownloadProgress* p, std::uint64_t n) {
  if (p) p->bytes_done.fetch_add(n);
}

// Fetches one blob into blobs/<etag>, resuming an earlier partial file when the server
// allows ranges. The partial file stays in place on failure so a later call can resume.
void fetch_blob(const Hub& hub, const FileMeta& meta, const fs::path& blob, const std::string& what,
                DownloadProgress* progress, const std::stop_token& stop) {
  const fs::path partial = blob.string() + ".incomplete";
  std::error_code ec;
  std::uint64_t have = 0;
  if (fs::exists(partial, ec)) {
    have = fs::file_size(partial, ec);
    if (ec || !meta.size || have > *meta.size) {
      fs::remove(partial, ec);
      have = 0;
    }
  }

  count_bytes(progress, have);  // what an earlier, interrupted call already fetched
  if (!(meta.size && have == *meta.size)) {
    util::HttpRequest req = hub.request(meta.location, "GET", stop);
    if (have > 0) req.headers.set("Range", "bytes=" + std::to_string(have) + "-");
    std::unique_ptr<util::HttpResponse> resp;
    try {
      resp = net_guard::urlopen(req, hub.timeout_s);
    } catch (const util::HttpError& e) {
      if (e.status() == 416 && have > 0) {
        fs::remove(partial, ec);  // the partial file is unusable; the next call starts over
        throw HubError("the download of " + what + " has to start over; try again");
      }
      throw HubError(describe_http(e, what));
    } catch (const util::TransportError& e) {
      if (stop.stop_requested()) throw HubError("download cancelled");
      throw unreachable(e.reason());
    }
    bool append = false;
    if (have > 0 && resp->status() == 206) {
      auto range = resp->headers().get("content-range").value_or("");
      append = range.find("bytes " + std::to_string(have) + "-") == 0;
      if (!append) throw HubError("the model hub sent the wrong part of " + what);
    }
    if (!append) {
      if (progress && have > 0) progress->bytes_done.fetch_sub(have);
      have = 0;
    }
    int fd = open_cache_file(partial, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (fd < 0) throw HubError("can't write the model cache (" + partial.string() + ")");
    std::uint64_t written = have;
    try {
      for (;;) {
        std::string chunk = resp->read(1 << 16);
        if (chunk.empty()) break;
        if (meta.size && written + chunk.size() > *meta.size) {
          ::close(fd);
          fd = -1;
          fs::remove(partial, ec);
          throw HubError("the model hub sent more data than announced for " + what);
        }
        size_t off = 0;
        while (off < chunk.size()) {
          ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
          if (n < 0) {
            if (errno == EINTR) continue;
            throw HubError("can't write the model cache (" + partial.string() + "): " + std::strerror(errno));
          }
          off += static_cast<size_t>(n);
        }
        written += chunk.size();
        count_bytes(progress, chunk.size());
        if (stop.stop_requested()) throw HubError("download cancelled");
      }
    } catch (const util::TransportError& e) {
      if (fd >= 0) ::close(fd);
      if (stop.stop_requested()) throw HubError("download cancelled");
      throw HubError("the download of " + what + " was interrupted: " + e.reason());
    } catch (...) {
      if (fd >= 0) ::close(fd);
      throw;
    }
    flush_to_disk(fd);
    ::close(fd);
    if (meta.size && written != *meta.size)
      throw HubError("the download of " + what + " ended early (" + std::to_string(written) + " of " +
                     std::to_string(*meta.size) + " bytes)");
  }

  // Large-file etags are the content's SHA-256: check before the blob becomes visible.
  if (meta.etag.size() == 64 && is_hex(meta.etag)) {
    if (sha256_file(partial) != util::to_lower(meta.etag)) {
      fs::remove(partial, ec);
      throw HubError("the download of " + what + " is corrupt (checksum mismatch)");
    }
  }
  fs::rename(partial, blob, ec);
  if (ec) throw HubError("can't write the model cache (" + blob.string() + "): " + ec.message());
}

// Points snapshots/<commit>/<path> at the blob by a relative link, as the hub's layout has it;
// where links are not possible the blob is copied instead.
void link_pointer(const fs::path& blob, const fs::path& pointer) {
  std::error_code ec;
  fs::create_directories(pointer.parent_path(), ec);
  if (ec) throw HubError("can't write the model cache (" + pointer.parent_path().string() + "): " + ec.message());
  fs::remove(pointer, ec);
  fs::path target = fs::relative(blob, pointer.parent_path(), ec);
  if (!ec) {
    fs::create_symlink(target, pointer, ec);
    if (!ec) return;
  }
  ec.clear();
  fs::copy_file(blob, pointer, fs::copy_options::overwrite_existing, ec);
  if (ec) throw HubError("can't write the model cache (" + pointer.string() + "): " + ec.message());
}

void write_ref(const fs::path& repo_dir, const std::string& ref, const std::string& commit) {
  std::error_code ec;
  fs::path p = repo_dir / "refs" / ref;
  fs::create_directories(p.parent_path(), ec);
  if (ec) throw HubError("can't write the model cache (" + p.string() + "): " + ec.message());
  if (!util::write_file_atomic(p, commit, 0644, ec))
    throw HubError("can't write the model cache (" + p.string() + "): " + ec.message());
}

std::vector<std::string> select_files(const std::vector<std::string>& listed, const SnapshotRequest& req,
                                      const std::string& repo_id) {
  std::vector<std::string> out;
  if (req.files) {
    std::set<std::string> have(listed.begin(), listed.end());
    for (const auto& f : *req.files) {
      if (!have.count(f)) throw HubError(in_quotes(f) + " is not a file of " + in_quotes(repo_id) + " on the model hub");
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
    return out;
  }
  for (const auto& f : listed)
    if (selected_by(f, req)) out.push_back(f);
  return out;
}

}  // namespace

// ---- Layout -----------------------------------------------------------------------------

HubUnreachableError unreachable(const std::string& reason) {
  return HubUnreachableError(net_errors::network_error_message(HUB_LABEL, reason));
}

fs::path cache_root(const util::Environ& env, const fs::path& home) {
  auto expand = [&](const std::string& v) -> fs::path {
    if (v == "~") return home;
    if (v.rfind("~/", 0) == 0) return home / v.substr(2);
    return fs::path(v);
  };
  auto get = [&](const char* name) -> std::string {
    auto v = util::env_get(env, name);
    return v ? util::trim(*v) : std::string();
  };
  if (auto v = get("HF_HUB_CACHE"); !v.empty()) return expand(v);
  if (auto v = get("HUGGINGFACE_HUB_CACHE"); !v.empty()) return expand(v);
  if (auto v = get("HF_HOME"); !v.empty()) return expand(v) / "hub";
  if (auto v = get("XDG_CACHE_HOME"); !v.empty()) return expand(v) / "huggingface" / "hub";
  return home / ".cache" / "huggingface" / "hub";
}

fs::path cache_root() { return cache_root(util::current_environ(), util::home_dir()); }

std::string repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') out += "--";
    else out += c;
  }
  return out;
}

fs::path repo_cache_dir(std::string_view repo_id, const fs::path& root) { return root / repo_folder_name(repo_id); }
fs::path repo_cache_dir(std::string_view repo_id) { return repo_cache_dir(repo_id, cache_root()); }

bool valid_repo_id(std::string_view repo_id) {
  if (repo_id.empty() || repo_id.size() > 96 + 1 + 96) return false;
  if (repo_id.find("--") != std::string_view::npos || repo_id.find("..") != std::string_view::npos) return false;
  size_t slash = repo_id.find('/');
  if (slash != std::string_view::npos && repo_id.find('/', slash + 1) != std::string_view::npos) return false;
  auto segment_ok = [](std::string_view s) {
    if (s.empty() || s.size() > 96) return false;
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (!word(s.front()) || !word(s.back())) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return word(c) || c == '-' || c == '.'; });
  };
  if (slash == std::string_view::npos) return segment_ok(repo_id);
  return segment_ok(repo_id.substr(0, slash)) && segment_ok(repo_id.substr(slash + 1));
}

bool safe_repo_path(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  if (path.front() == '/') return false;
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool matches_pattern(std::string_view path, std::string_view pattern) {
  std::string p(pattern);
  if (!p.empty() && p.back() == '/') p += '*';
  return util::glob_match(p, path);
}

// ---- Options ----------------------------------------------------------------------------

std::string HubOptions::resolved_endpoint() const {
  std::string e = endpoint;
  if (e.empty()) e = util::getenv_opt("HF_ENDPOINT").value_or("");
  e = util::trim(e);
  if (e.empty()) e = DEFAULT_ENDPOINT;
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

fs::path HubOptions::resolved_cache_dir() const { return cache_dir.empty() ? cache_root() : cache_dir; }

std::string HubOptions::resolved_token() const {
  if (!token.empty()) return token;
  return util::trim(util::getenv_opt("HF_TOKEN").value_or(""));
}

double DownloadProgress::fraction() const {
  std::uint64_t total = bytes_total.load();
  if (total == 0) return 0.0;
  return std::min(1.0, static_cast<double>(bytes_done.load()) / static_cast<double>(total));
}

// ---- Listing ----------------------------------------------------------------------------

std::vector<RepoFile> list_repo_files(const std::string& repo_id, const std::string& revision,
                                      const HubOptions& options) {
  if (!valid_repo_id(repo_id)) throw HubError("not a model hub repository id: " + in_quotes(repo_id));
  Hub hub(options);
  std::string url = hub.endpoint + "/api/models/" + repo_id + "/tree/" + util::url_quote(revision) +
                    "?recursive=true&expand=false";
  std::vector<RepoFile> files;
  for (int page = 0; page < MAX_LISTING_PAGES && !url.empty(); ++page) {
    util::HttpHeaders headers;
    json data = hub.get_json(url, in_quotes(repo_id), &headers);
    if (!data.is_array()) throw HubError("the model hub sent an unreadable file list for " + in_quotes(repo_id));
    for (const auto& entry : data) {
      if (!entry.is_object()) continue;
      if (entry.value("type", std::string()) != "file") continue;
      auto p = entry.find("path");
      if (p == entry.end() || !p->is_string()) continue;
      RepoFile f;
      f.path = p->get<std::string>();
      if (!safe_repo_path(f.path)) throw HubError("the model hub listed an unsafe file path: " + in_quotes(f.path));
      if (auto s = entry.find("size"); s != entry.end() && s->is_number_unsigned()) f.size = s->get<std::uint64_t>();
      if (auto o = entry.find("oid"); o != entry.end() && o->is_string()) f.oid = o->get<std::string>();
      if (auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
        if (auto s = lfs->find("size"); s != lfs->end() && s->is_number_unsigned()) f.size = s->get<std::uint64_t>();
        if (auto o = lfs->find("oid"); o != lfs->end() && o->is_string()) f.lfs_sha256 = o->get<std::string>();
      }
      files.push_back(std::move(f));
    }
    // Further pages are announced in a Link header: <url>; rel="next".
    url.clear();
    if (auto link = headers.get("link")) {
      const std::string& l = *link;
      size_t pos = 0;
      while (pos < l.size()) {
        size_t lt = l.find('<', pos), gt = l.find('>', lt == std::string::npos ? pos : lt);
        if (lt == std::string::npos || gt == std::string::npos) break;
        size_t end = l.find(',', gt);
        std::string params = l.substr(gt + 1, end == std::string::npos ? std::string::npos : end - gt - 1);
        if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos) {
          auto next = util::resolve_url(hub.endpoint + "/", l.substr(lt + 1, gt - lt - 1));
          if (next && hub.same_host(*next)) url = *next;
          break;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
      }
    }
  }
  return files;
}

// ---- Local lookup -----------------------------------------------------------------------

std::optional<fs::path> cached_snapshot(const std::string& repo_id, const SnapshotRequest& request,
                                        const HubOptions& options) {
  try {
    if (!valid_repo_id(repo_id)) return std::nullopt;
    const fs::path repo_dir = repo_cache_dir(repo_id, options.resolved_cache_dir());
    const std::string& revision = request.revision;
    std::string commit = is_commit_hash(revision) ? revision : read_ref(repo_dir, revision);
    if (commit.empty() || !safe_segment(commit)) return std::nullopt;
    if (!snapshot_complete(repo_dir, commit, request)) return std::nullopt;
    return repo_dir / "snapshots" / commit;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<fs::path> cached_snapshot(const std::string& repo_id, const std::string& revision,
                                        const HubOptions& options) {
  SnapshotRequest request;
  request.revision = revision;
  return cached_snapshot(repo_id, request, options);
}

bool is_cached(const std::string& repo_id, const std::string& revision, const HubOptions& options) {
  return cached_snapshot(repo_id, revision, options).has_value();
}

// ---- Snapshot download ------------------------------------------------------------------

namespace {

struct ProgressFinish {
  DownloadProgress* p;
  ~ProgressFinish() {
    if (p) p->finished.store(true);
  }
};

}  // namespace

fs::path snapshot_download(const std::string& repo_id, const SnapshotRequest& request, const HubOptions& options) {
  ProgressFinish finish{request.progress};
  if (!valid_repo_id(repo_id)) throw HubError("not a model hub repository id: " + in_quotes(repo_id));
  if (!is_commit_hash(request.revision) && !safe_ref(request.revision))
    throw HubError("not a usable revision name: " + in_quotes(request.revision));
  // A look in the cache needs nothing of the network: the hub's address is read only past it.
  if (request.local_only || env_truthy("HF_HUB_OFFLINE")) {
    if (auto snap = cached_snapshot(repo_id, request, options)) return *snap;
    throw NotCachedError(in_quotes(repo_id) + " is not in the model cache (" +
                         repo_cache_dir(repo_id, options.resolved_cache_dir()).string() + ")");
  }
  Hub hub(options);
  const fs::path repo_dir = repo_cache_dir(repo_id, hub.root);

  // 1. Which commit the revision names and which files it has.
  const std::string info_url =
      hub.endpoint + "/api/models/" + repo_id + "/revision/" + util::url_quote(request.revision);
  json info;
  try {
    info = hub.get_json(info_url, in_quotes(repo_id));
  } catch (const HubError&) {
    // Offline with the model already here: use what the cache has, like other hub tools do.
    if (auto snap = cached_snapshot(repo_id, request, options)) return *snap;
    throw;
  }
  if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string())
    throw HubError("the model hub sent an unreadable answer for " + in_quotes(repo_id));
  const std::string commit = info["sha"].get<std::string>();
  if (!safe_segment(commit)) throw HubError("the model hub sent an unusable revision id for " + in_quotes(repo_id));
  std::vector<std::string> listed;
  if (auto sib = info.find("siblings"); sib != info.end()) {
    if (!sib->is_array()) throw HubError("the model hub sent an unreadable file list for " + in_quotes(repo_id));
    for (const auto& s : *sib) {
      if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string())
        throw HubError("the model hub sent an unreadable file list for " + in_quotes(repo_id));
      listed.push_back(s["rfilename"].get<std::string>());
    }
  }
  // 2. Every listed path is checked before anything is written.
  for (const auto& p : listed)
    if (!safe_repo_path(p)) throw HubError("the model hub listed an unsafe file path: " + in_quotes(p));

  const std::vector<std::string> wanted = select_files(listed, request, repo_id);
  if (wanted.empty()) throw HubError("no file of " + in_quotes(repo_id) + " matches what was asked for");
  const fs::path snap = repo_dir / "snapshots" / commit;
  const fs::path marker = repo_dir / INCOMPLETE_DIR / commit;
  std::error_code ec;

  // 3. The commit's file list, so later lookups know what a whole snapshot holds.
  if (!listed.empty() && !read_file_list(repo_dir, commit) && !write_file_list(repo_dir, commit, listed))
    throw HubError("can't write the model cache (" + (repo_dir / FILES_DIR).string() + ")");

  // 4. What is missing from the snapshot.
  std::vector<std::string> missing;
  for (const auto& f : wanted) {
    if (!resolves(snap, f)) missing.push_back(f);  // follows the link into blobs/
  }

  if (!missing.empty()) {
    fs::create_directories(marker.parent_path(), ec);
    if (ec) throw HubError("can't write the model cache (" + repo_dir.string() + "): " + ec.message());
    if (!util::write_file_atomic(marker, commit, 0644, ec))
      throw HubError("can't write the model cache (" + marker.string() + "): " + ec.message());

    // 5. Metadata first, so the total is known before the first byte.
    std::vector<FileMeta> metas;
    std::uint64_t total = 0;
    for (const auto& f : missing) {
      if (request.stop.stop_requested()) throw HubError("download cancelled");
      FileMeta m = file_metadata(hub, repo_id, commit, f, request.stop);
      if (!safe_blob_name(m.etag))
        throw HubError("the model hub sent no usable etag for " + in_quotes(f) + " of " + in_quotes(repo_id));
      if (!fs::exists(repo_dir / "blobs" / m.etag, ec) && m.size) total += *m.size;
      metas.push_back(std::move(m));
    }
    if (request.progress) {
      request.progress->bytes_total.store(total);
      request.progress->files_total.store(static_cast<int>(metas.size()));
    }

    // 6. Every blob, then the snapshot's links to them: another hub tool that looks a commit
    // up by its folder must never find a snapshot folder before all of it is there.
    const fs::path blobs = repo_dir / "blobs";
    fs::create_directories(blobs, ec);
    if (ec) throw HubError("can't write the model cache (" + repo_dir.string() + "): " + ec.message());
    auto blob_done = [&](const FileMeta& m) {
      std::error_code e;
      const fs::path blob = blobs / m.etag;
      return fs::is_regular_file(blob, e) && (!m.size || fs::file_size(blob, e) == *m.size);
    };
    for (const auto& m : metas) {
      if (request.stop.stop_requested()) throw HubError("download cancelled");
      const fs::path blob = blobs / m.etag;
      const std::string what = in_quotes(m.path) + " of " + in_quotes(repo_id);
      if (blob_done(m) && partials_of(blobs, m.etag).empty()) {
        if (request.progress) request.progress->files_done.fetch_add(1);
        continue;
      }
      BlobLock lock(hub.root / ".locks" / repo_folder_name(repo_id) / (m.etag + ".lock"), request.stop);
      if (!blob_done(m)) fetch_blob(hub, m, blob, what, request.progress, request.stop);
      for (const auto& partial : partials_of(blobs, m.etag)) fs::remove(partial, ec);
      if (request.progress) request.progress->files_done.fetch_add(1);
    }
    for (const auto& m : metas) link_pointer(blobs / m.etag, snap / m.path);
  }

  // Partial files beside a whole blob are left over from a download that died: another tool
  // finished the blob, or named its partial file differently. Each is removed under the blob's
  // lock, so a download still writing one is never disturbed.
  for (const auto& f : wanted) {
    std::error_code e;
    const fs::path target = fs::read_symlink(snap / f, e);
    if (e || !resolves(snap, f)) continue;
    const std::string etag = target.filename().string();
    const fs::path blobs = repo_dir / "blobs";
    if (!safe_blob_name(etag) || partials_of(blobs, etag).empty()) continue;
    BlobLock lock(hub.root / ".locks" / repo_folder_name(repo_id) / (etag + ".lock"), request.stop);
    for (const auto& partial : partials_of(blobs, etag)) fs::remove(partial, e);
  }

  // 7. The branch or tag now names this commit; the snapshot is complete.
  if (request.revision != commit) write_ref(repo_dir, request.revision, commit);
  fs::remove(marker, ec);
  return snap;
}

// ---- Cache scan -------------------------------------------------------------------------

std::optional<CachedRepo> scan_repo(const std::string& repo_id, const fs::path& root) {
  for (auto& r : scan_cache(root))
    if (r.repo_id == repo_id) return r;
  return std::nullopt;
}

std::vector<CachedRepo> scan_cache(const fs::path& root) {
  std::vector<CachedRepo> repos;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return repos;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("models--", 0) != 0) continue;
    std::error_code ec2;
    if (!it->is_directory(ec2) || it->is_symlink(ec2)) continue;
    CachedRepo repo;
    repo.repo_path = it->path();
    std::string rest = name.substr(8);
    for (size_t pos; (pos = rest.find("--")) != std::string::npos;) rest.replace(pos, 2, "/");
    repo.repo_id = rest;

    std::map<std::string, std::vector<std::string>> refs_by_commit;
    const fs::path refs = repo.repo_path / "refs";
    if (fs::is_directory(refs, ec2)) {
      for (auto r = fs::recursive_directory_iterator(refs, ec2); !ec2 && r != fs::recursive_directory_iterator();
           r.increment(ec2)) {
        std::error_code ec3;
        if (!r->is_regular_file(ec3)) continue;
        std::string ref = fs::relative(r->path(), refs, ec3).generic_string();
        std::string commit = read_ref(repo.repo_path, ref);
        if (!commit.empty()) refs_by_commit[commit].push_back(ref);
      }
    }
    ec2.clear();
    const fs::path snaps = repo.repo_path / "snapshots";
    if (fs::is_directory(snaps, ec2)) {
      for (auto s = fs::directory_iterator(snaps, ec2); !ec2 && s != fs::directory_iterator(); s.increment(ec2)) {
        std::error_code ec3;
        if (!s->is_directory(ec3)) continue;
        CachedRevision rev;
        rev.commit = s->path().filename().string();
        rev.snapshot_path = s->path();
        rev.refs = refs_by_commit[rev.commit];
        rev.complete = !fs::exists(repo.repo_path / INCOMPLETE_DIR / rev.commit, ec3) && snapshot_intact(s->path());
        repo.revisions.push_back(std::move(rev));
      }
    }
    std::sort(repo.revisions.begin(), repo.revisions.end(),
              [](const CachedRevision& a, const CachedRevision& b) { return a.commit < b.commit; });
    ec2.clear();
    // Finished blobs only: partial files may belong to a download still running, and the
    // snapshot's links and our own records take no real space.
    const fs::path blobs = repo.repo_path / "blobs";
    for (auto f = fs::directory_iterator(blobs, ec2); !ec2 && f != fs::directory_iterator(); f.increment(ec2)) {
      std::error_code ec3;
      auto st = f->symlink_status(ec3);
      if (ec3 || !fs::is_regular_file(st) || !safe_blob_name(f->path().filename().string())) continue;
      auto sz = f->file_size(ec3);
      if (!ec3) repo.size_on_disk += sz;
    }
    repos.push_back(std::move(repo));
  }
  std::sort(repos.begin(), repos.end(), [](const CachedRepo& a, const CachedRepo& b) { return a.repo_id < b.repo_id; });
  return repos;
}

}  // namespace vv::hub
