#pragma once
// A model-hub stand-in on 127.0.0.1 that serves the hub's own URL layout, so the real hub
// client code runs against it:
//   GET  /api/models/{owner}/{name}/revision/{rev}        commit id and file list ("siblings")
//   GET  /api/models/{owner}/{name}/tree/{rev}?recursive=  files with sizes (paged by Link)
//   HEAD/GET /{owner}/{name}/resolve/{rev}/{path}           small files: 200 with ETag (git
//        blob id) and X-Repo-Commit; large files: 302 to the storage host ("localhost", so a
//        different host) with X-Linked-Etag (SHA-256) and X-Linked-Size
//   GET  /lfs-storage/{sha256}                               the bytes, with Range support
// Point a hub client at `endpoint()` (HubOptions::endpoint, or HF_ENDPOINT for a child
// process). Faults can be switched on to test interruptions and hostile listings.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace vv::test {

class HubStandIn {
 public:
  // Files at least this large are served like large-file storage (redirect + SHA-256 etag).
  static constexpr size_t LFS_THRESHOLD = 1024;

  explicit HubStandIn(std::optional<TlsFiles> tls = std::nullopt);
  ~HubStandIn() { server_.reset(); }  // stop serving before the state it reads goes away
  HubStandIn(const HubStandIn&) = delete;
  HubStandIn& operator=(const HubStandIn&) = delete;

  std::string endpoint() const { return server_->url(""); }
  LoopbackServer& server() { return *server_; }

  // Adds (or replaces) a repository; returns its commit id (40 hex digits). `revision` is the
  // branch name that resolves to it.
  std::string add_repo(const std::string& repo_id, const std::map<std::string, std::string>& files,
                       const std::string& revision = "main");
  // Adds every regular file below `dir` (paths relative to it).
  std::string add_repo_from_dir(const std::string& repo_id, const std::filesystem::path& dir,
                                const std::string& revision = "main");
  // Makes the listings of the repository name these paths as well (hostile entries).
  void add_listed_path(const std::string& repo_id, const std::string& path);

  // Faults: the next `times` downloads longer than `bytes` stop after `bytes` bytes and close.
  void cut_downloads_after(size_t bytes, int times = 1);
  // Downloads never answer (until switched off).
  void hang_downloads(bool on);
  // Downloads send this many bytes and then stall (nothing: off).
  void stall_downloads_after(std::optional<size_t> bytes);
  // Downloads wait this long before they answer (0: off), as a slow first download does.
  void delay_downloads(double seconds);
  // Downloads wait until released (hold false), as a slow first download does, for as long as
  // the test needs it on its way.
  void hold_downloads(bool on) { held_->store(on); }
  // The storage serves these bytes instead of the real content for that SHA-256.
  void corrupt_blob(const std::string& sha256, const std::string& bytes);
  // Large files redirect to this base address instead of this server's "localhost" name
  // (another server's url("") serves them, or nothing does).
  void set_storage_base(const std::string& base) { storage_base_ = base; }
  // Tree listings leave out every file's size (older hub answers do).
  void omit_sizes(bool on) { omit_sizes_ = on; }
  // Tree listings come in pages of this many entries (0: one page).
  void set_page_size(size_t n) { page_size_ = n; }

  // Requests that fetch file bytes or file metadata (resolve and storage), since the start or
  // the last reset.
  size_t file_requests() const;
  size_t download_requests() const;  // GETs that carry file bytes
  void reset_counts();

  static std::string sha256_hex(const std::string& data);
  static std::string git_blob_id(const std::string& data);

 private:
  struct Repo {
    std::string commit;
    std::string revision;
    std::map<std::string, std::string> files;
    std::vector<std::string> extra_listed;
  };
  Reply handle(const SeenRequest& req);
  Reply serve_bytes(const SeenRequest& req, const std::string& content, std::vector<std::pair<std::string, std::string>> headers);

  std::unique_ptr<LoopbackServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, Repo> repos_;
  std::map<std::string, std::string> blobs_;        // sha256 -> content
  std::map<std::string, std::string> corrupt_;      // sha256 -> served bytes
  size_t cut_bytes_ = 0;
  int cut_times_ = 0;
  bool hang_ = false;
  std::optional<size_t> stall_after_;
  double delay_s_ = 0;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
  size_t page_size_ = 0;
  std::atomic<bool> omit_sizes_{false};
  std::string storage_base_;
  std::atomic<size_t> file_requests_{0};
  std::atomic<size_t> download_requests_{0};
};

}  // namespace vv::test
