/*
 * Answers model-hub requests from repositories held in memory, so a test can run a hub client
 * against this process. `handle` is called by the loopback server and sorts requests by path into
 * storage, model API and file resolve; the routes that deliver file bytes end in `serve_bytes`,
 * which also applies the faults a test has switched on. A file of LFS_THRESHOLD bytes or more
 * takes two requests: resolve answers with a redirect, and the storage path then finds the bytes
 * by SHA-256 in `blobs_`. `handle` holds `mu_` for its whole run, so the setters here that take
 * the same lock change state between requests.
 */
#include "support/hub_stand_in.h"

#include <openssl/evp.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vv::test {

namespace {

// `len` is set by the digest, so SHA-1 gives 40 characters and SHA-256 gives 64. The high half of
// a byte comes first: 0xAB picks hex[10] and hex[11], "ab".
std::string digest_hex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure that two characters follow the percent sign; a "%" nearer the end is
    // copied as it stands. "a%2Fb" becomes "a/b".
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Gives an empty string both for a missing parameter and for one without a value, so callers
// cannot tell the two apart. From "recursive=true&cursor=4", the name "cursor" gives "4".
std::string query_param(const std::string& query, const std::string& name) {
  std::istringstream in(query);
  std::string part;
  while (std::getline(in, part, '&')) {
    size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string::npos ? "" : url_decode(part.substr(eq + 1));
  }
  return {};
}

// The exact bytes matter: the tree listing and the resolve reply both hash this text, and the
// listing also reports its length. Changing a space or newline in one place only would make their
// ids disagree.
std::string lfs_pointer(const std::string& sha, size_t size) {
  return "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha + "\nsize " + std::to_string(size) + "\n";
}

// The reason goes into headers as well as the body because the answer to a HEAD request carries no
// body.
Reply not_found(const std::string& code, const std::string& message) {
  Reply r = Reply::json(404, nlohmann::json{{"error", message}}.dump());
  r.header("X-Error-Code", code).header("X-Error-Message", message);
  return r;
}

}  // namespace

std::string HubStandIn::sha256_hex(const std::string& data) { return digest_hex(EVP_sha256(), data); }

// Git hashes a short header in front of the content: "hello" is hashed as "blob 5", a zero byte,
// then "hello". The zero byte is pushed on its own, since text appended as a C string would end
// before it.
std::string HubStandIn::git_blob_id(const std::string& data) {
  std::string framed = "blob " + std::to_string(data.size());
  framed.push_back('\0');
  framed += data;
  return digest_hex(EVP_sha1(), framed);
}

HubStandIn::HubStandIn(std::optional<TlsFiles> tls) {
  server_ = std::make_unique<LoopbackServer>([this](const SeenRequest& r) { return handle(r); }, tls);
}

std::string HubStandIn::add_repo(const std::string& repo_id, const std::map<std::string, std::string>& files,
                                 const std::string& revision) {
  // The commit id is derived from the repository name, the paths and the content hashes, so the
  // same input gives the same id in each run. The revision name is not part of it.
  std::string seed = repo_id;
  for (const auto& [p, c] : files) seed += "\n" + p + "\n" + sha256_hex(c);
  Repo repo;
  repo.commit = digest_hex(EVP_sha1(), seed);
  repo.revision = revision;
  repo.files = files;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [p, c] : files)
    if (c.size() >= LFS_THRESHOLD) blobs_[sha256_hex(c)] = c;
  // This replaces the whole entry, including paths added by add_listed_path, so those have to be
  // added after the repository. Large contents of the replaced entry stay in `blobs_`.
  repos_[repo_id] = repo;
  return repo.commit;
}

std::string HubStandIn::add_repo_from_dir(const std::string& repo_id, const std::filesystem::path& dir,
                                          const std::string& revision) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // Keys use forward slashes and are relative to `dir`, the form in which resolve looks them up.
    files[std::filesystem::relative(e.path(), dir).generic_string()] = ss.str();
  }
  return add_repo(repo_id, files, revision);
}

void HubStandIn::add_listed_path(const std::string& repo_id, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  repos_[repo_id].extra_listed.push_back(path);
}

void HubStandIn::cut_downloads_after(size_t bytes, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_bytes_ = bytes;
  cut_times_ = times;
}

void HubStandIn::hang_downloads(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  hang_ = on;
}

void HubStandIn::stall_downloads_after(std::optional<size_t> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  stall_after_ = bytes;
}

void HubStandIn::delay_downloads(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_s_ = seconds;
}

void HubStandIn::corrupt_blob(const std::string& sha256, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  corrupt_[sha256] = bytes;
}

size_t HubStandIn::file_requests() const { return file_requests_.load(); }
size_t HubStandIn::download_requests() const { return download_requests_.load(); }
void HubStandIn::reset_counts() {
  file_requests_ = 0;
  download_requests_ = 0;
}

// Must run with `mu_` held, since it reads the fault settings and counts `cut_times_` down. For a
// HEAD request the body is still filled in, so that the server can announce its length, but faults
// and the download count are left alone.
Reply HubStandIn::serve_bytes(const SeenRequest& req, const std::string& content,
                              std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  r.headers = std::move(headers);
  r.header("Accept-Ranges", "bytes").header("Content-Type", "application/octet-stream");
  size_t start = 0;
  if (auto range = req.header("range"); range && range->rfind("bytes=", 0) == 0) {
    // Parsing stops at the dash, so just the start offset counts and the reply runs to the end of
    // the content. For 1000 bytes, "bytes=100-" gives status 206, "bytes 100-999/1000" and a body
    // of 900 bytes; a start of 1000 gives 416.
    start = std::stoul(range->substr(6));
    if (start >= content.size()) {
      Reply bad;
      bad.status = 416;
      bad.header("Content-Range", "bytes */" + std::to_string(content.size()));
      return bad;
    }
    r.status = 206;
    r.header("Content-Range",
             "bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));
  }
  r.body = content.substr(start);
  if (req.method == "GET") {
    ++download_requests_;
    if (hang_) r.hang = true;
    r.delay_s = delay_s_;
    // The flag is shared, not copied, so releasing the hold also reaches replies that are already
    // waiting in the server.
    r.held = held_;
    if (stall_after_) {
      r.stall_body = true;
      r.cut_after = *stall_after_;
    }
    // The length compared is what remains after the range. With 1000 bytes and a cut at 300, a
    // resume from 300 still has 700 to send and uses up another cut if one is left; a remainder of
    // 300 or less passes whole and uses none.
    if (cut_times_ > 0 && r.body.size() > cut_bytes_) {
      --cut_times_;
      r.cut_after = cut_bytes_;
    }
  }
  return r;
}

Reply HubStandIn::handle(const SeenRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& path = req.path;

  // Storage host.
  if (path.rfind("/lfs-storage/", 0) == 0) {
    ++file_requests_;
    std::string sha = path.substr(13);
    auto it = blobs_.find(sha);
    if (it == blobs_.end()) return Reply::text(404, "NoSuchKey", "application/xml");
    // The ETag still names the requested hash when other bytes are served, so it does not give the
    // swap away.
    auto bad = corrupt_.find(sha);
    return serve_bytes(req, bad != corrupt_.end() ? bad->second : it->second, {{"ETag", "\"" + sha + "\""}});
  }

  // Hub API.
  if (path.rfind("/api/models/", 0) == 0) {
    std::string rest = path.substr(12);
    bool tree = false;
    // `cut` ends the repository id. In "owner/name/tree/main" the id is "owner/name", and the
    // revision starts 6 characters further on, the length of "/tree/" (10 for "/revision/").
    size_t cut = rest.find("/revision/");
    if (cut == std::string::npos) {
      cut = rest.find("/tree/");
      tree = cut != std::string::npos;
    }
    if (cut == std::string::npos) return not_found("EntryNotFound", "unknown endpoint");
    std::string repo_id = rest.substr(0, cut);
    std::string rev = url_decode(rest.substr(cut + (tree ? 6 : 10)));
    if (tree) rev = rev.substr(0, rev.find('/'));
    auto it = repos_.find(repo_id);
    if (it == repos_.end() || (it->second.commit.empty())) return not_found("RepoNotFound", "Repository not found");
    const Repo& repo = it->second;
    if (rev != repo.revision && rev != repo.commit) return not_found("RevisionNotFound", "Invalid rev id: " + rev);

    std::vector<std::string> listed;
    for (const auto& [p, c] : repo.files) listed.push_back(p);
    for (const auto& p : repo.extra_listed) listed.push_back(p);

    if (!tree) {
      nlohmann::ordered_json siblings = nlohmann::ordered_json::array();
      for (const auto& p : listed) siblings.push_back({{"rfilename", p}});
      nlohmann::ordered_json info = {{"_id", repo.commit.substr(0, 24)}, {"id", repo_id},     {"modelId", repo_id},
                                     {"private", false},                 {"sha", repo.commit}, {"siblings", siblings}};
      return Reply::json(200, info.dump());
    }

    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    std::set<std::string> dirs;
    for (const auto& p : listed) {
      // Adds each parent folder of a path: "a/b/c.txt" gives "a" and "a/b". The set keeps a folder
      // shared by several files from being listed twice.
      for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1)) dirs.insert(p.substr(0, s));
    }
    for (const auto& d : dirs) entries.push_back({{"type", "directory"}, {"oid", git_blob_id(d)}, {"size", 0}, {"path", d}});
    for (const auto& p : listed) {
      // A path from `extra_listed` that has no stored file is described as an empty file of size
      // 0.
      auto f = repo.files.find(p);
      std::string content = f == repo.files.end() ? std::string() : f->second;
      nlohmann::ordered_json e = {{"type", "file"}, {"oid", git_blob_id(content)}, {"size", content.size()}, {"path", p}};
      if (content.size() >= LFS_THRESHOLD) {
        std::string sha = sha256_hex(content);
        // For a large file the outer id belongs to the pointer text, while the hash of the real
        // content goes under "lfs".
        e["oid"] = git_blob_id(lfs_pointer(sha, content.size()));
        e["lfs"] = {{"oid", sha}, {"size", content.size()}, {"pointerSize", lfs_pointer(sha, content.size()).size()}};
      }
      if (omit_sizes_) {
        e.erase("size");
        if (e.contains("lfs")) e["lfs"].erase("size");
      }
      entries.push_back(e);
    }
    size_t start = 0;
    // The cursor is an index into `entries`, which is rebuilt for each request, so paging relies
    // on the order staying the same. With 5 entries and pages of 2, the pages start at 0, 2 and 4;
    // the last has no Link because 4 + 2 is not below 5.
    if (auto c = query_param(req.query, "cursor"); !c.empty()) start = std::stoul(c);
    size_t count = page_size_ ? page_size_ : entries.size();
    nlohmann::ordered_json page = nlohmann::ordered_json::array();
    for (size_t i = start; i < entries.size() && i < start + count; ++i) page.push_back(entries[i]);
    Reply r = Reply::json(200, page.dump());
    if (start + count < entries.size()) {
      std::string next = server_->url("/api/models/" + repo_id + "/tree/" + rev +
                                      "?recursive=true&expand=false&cursor=" + std::to_string(start + count));
      r.header("Link", "<" + next + ">; rel=\"next\"");
    }
    return r;
  }

  // File resolve: /{repo}/resolve/{rev}/{path}
  size_t cut = path.find("/resolve/");
  if (cut == std::string::npos || cut == 0) return Reply::text(404, "Not Found");
  // Counted before the lookups, so failed requests count too. Fetching a large file through this
  // server adds two here, one for resolve and one for storage, but one download.
  ++file_requests_;
  std::string repo_id = path.substr(1, cut - 1);
  std::string rest = path.substr(cut + 9);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return not_found("EntryNotFound", "Entry not found");
  // The split at the slash comes before decoding, so a revision written as "refs%2Fpr%2F1" stays
  // in one piece.
  std::string rev = url_decode(rest.substr(0, slash));
  std::string file = url_decode(rest.substr(slash + 1));
  auto it = repos_.find(repo_id);
  if (it == repos_.end()) return not_found("RepoNotFound", "Repository not found");
  const Repo& repo = it->second;
  if (rev != repo.revision && rev != repo.commit) return not_found("RevisionNotFound", "Invalid rev id: " + rev);
  auto f = repo.files.find(file);
  if (f == repo.files.end()) return not_found("EntryNotFound", "Entry not found");
  const std::string& content = f->second;
  if (content.size() >= LFS_THRESHOLD) {
    std::string sha = sha256_hex(content);
    // The server splits the query off the path, so the storage lookup sees just the hash.
    const std::string where = "/lfs-storage/" + sha + "?X-Amz-Signature=stand-in";
    Reply r = Reply::redirect(302, storage_base_.empty() ? server_->url(where, "localhost") : storage_base_ + where);
    // Hash and size travel on the redirect itself, so a client that does not follow it still
    // learns them.
    r.header("X-Repo-Commit", repo.commit)
        .header("X-Linked-Etag", "\"" + sha + "\"")
        .header("X-Linked-Size", std::to_string(content.size()))
        .header("ETag", "\"" + git_blob_id(lfs_pointer(sha, content.size())) + "\"");
    return r;
  }
  return serve_bytes(req, content, {{"ETag", "\"" + git_blob_id(content) + "\""}, {"X-Repo-Commit", repo.commit}});
}

}  // namespace vv::test
