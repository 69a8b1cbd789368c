#pragma once
// Client for the model hub: downloads repository snapshots into the hub's per-user cache in
// the hub's own layout, so models fetched here are shared with every other hub tool:
//
//   <cache root>/models--<owner>--<name>/blobs/<etag>           file contents
//                                       /refs/<revision>        commit id of a branch or tag
//                                       /snapshots/<commit>/…   the repository's files, as
//                                                               relative links into blobs/
//
// Every call blocks; run it on a worker thread. Network access goes through the guarded HTTP
// client (TLS verified, credentials never handed to another host).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/util/env.h"

namespace vv::hub {

inline constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";
inline constexpr const char* DEFAULT_REVISION = "main";

// Any failure of the hub: no network, a missing repository, a refused listing, disk errors,
// a cancelled download. `what()` is one readable sentence.
class HubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The hub could not be reached at all (no network, refused connection, a time-out before any
// answer). `what()` is the sentence every online failure shows: "Couldn't reach Hugging Face:
// {reason}. Check your internet connection."
class HubUnreachableError : public HubError {
 public:
  using HubError::HubError;
};
HubUnreachableError unreachable(const std::string& reason);

// A local-only request found no complete snapshot in the cache.
class NotCachedError : public HubError {
 public:
  using HubError::HubError;
};

// ---- Cache location and layout (no network, nothing created) ---------------------------

// The cache root: HF_HUB_CACHE, else the legacy HUGGINGFACE_HUB_CACHE, else HF_HOME/hub, else
// XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub ("~" expanded everywhere). A
// variable that is empty or blank counts as unset.
std::filesystem::path cache_root(const util::Environ& env, const std::filesystem::path& home);
std::filesystem::path cache_root();

// "models--" followed by the repository id with every "/" replaced by "--".
std::string repo_folder_name(std::string_view repo_id);
// The repository's folder in the cache; it need not exist.
std::filesystem::path repo_cache_dir(std::string_view repo_id, const std::filesystem::path& root);
std::filesystem::path repo_cache_dir(std::string_view repo_id);

// A repository id the hub could serve: "name" or "owner/name" of letters, digits, ".", "_"
// and "-", no ".." or "--", at most 96 characters.
bool valid_repo_id(std::string_view repo_id);

// A repository-relative file path that is safe to create under a snapshot folder: not empty,
// not absolute, no drive or UNC prefix, no backslash, no "." or ".." segment, no empty
// segment, no control character.
bool safe_repo_path(std::string_view path);

// Glob match as the hub's own clients do it ("*" also crosses "/"; a pattern ending in "/"
// matches everything below that folder).
bool matches_pattern(std::string_view path, std::string_view pattern);

// ---- Settings --------------------------------------------------------------------------

struct HubOptions {
  // Base address of the hub; empty: HF_ENDPOINT when set, else DEFAULT_ENDPOINT.
  std::string endpoint;
  // Cache root; empty: cache_root().
  std::filesystem::path cache_dir;
  // Access token for gated or private repositories; empty: HF_TOKEN when set. Sent to the hub
  // only; never logged.
  std::string token;
  // Connection and stall time-out of each request, seconds.
  double timeout_s = 30.0;
  // Extra trust anchors (PEM) for the hub's TLS certificate; empty: SSL_CERT_FILE or system.
  std::string ca_file;

  std::string resolved_endpoint() const;
  std::filesystem::path resolved_cache_dir() const;
  std::string resolved_token() const;
};

// ---- Listing ---------------------------------------------------------------------------

struct RepoFile {
  std::string path;          // repository-relative, "/" separated
  std::uint64_t size = 0;    // bytes (the real file size for large-file storage), 0 when unknown
  std::string oid;           // the file's id in the repository, may be empty
  std::string lfs_sha256;    // for files in large-file storage, the content's SHA-256
};

// The repository's files (no folders) at `revision`, with sizes. Network; throws HubError
// (also when an entry's path is unsafe).
std::vector<RepoFile> list_repo_files(const std::string& repo_id, const std::string& revision = DEFAULT_REVISION,
                                      const HubOptions& options = {});

// ---- Snapshot download -----------------------------------------------------------------

// Progress of one download; written by the downloading thread, read by any poller.
struct DownloadProgress {
  std::atomic<std::uint64_t> bytes_done{0};   // bytes written so far in this call
  std::atomic<std::uint64_t> bytes_total{0};  // bytes this call will fetch, once known
  std::atomic<int> files_done{0};
  std::atomic<int> files_total{0};            // files this call will fetch, once known
  std::atomic<bool> finished{false};          // the call has returned (successfully or not)
  // 0..1; 0 while the total is unknown.
  double fraction() const;
};

struct SnapshotRequest {
  std::string revision = DEFAULT_REVISION;
  std::vector<std::string> allow_patterns;   // empty: every file
  std::vector<std::string> ignore_patterns;  // files matching any are skipped
  // When set: exactly these repository paths (patterns are then not used).
  std::optional<std::vector<std::string>> files;
  // Files a usable snapshot must hold, as glob patterns matched without regard to case: each
  // must match at least one file of the snapshot that resolves. This is what tells a snapshot
  // another hub tool left half done (it writes refs/ first and links files one by one) from a
  // complete one when the commit's file list was never recorded here.
  std::vector<std::string> required;
  // Never touch the network: succeed only when the cache holds a complete snapshot.
  bool local_only = false;
  DownloadProgress* progress = nullptr;      // optional; must outlive the call
  std::stop_token stop;                      // cancels the download (HubError "download cancelled")
};

// Downloads the files of the repository that the request selects into the cache and returns
// the snapshot folder (snapshots/<commit>). Files already in the cache are not fetched again;
// a file interrupted earlier resumes where it stopped when the server allows, else restarts.
// Every listed path is checked before anything is written; one unsafe path refuses the whole
// snapshot. The commit's file list is recorded beside the hub's folders, and the snapshot's
// links are made only once every selected blob is in place, so neither this client nor another
// hub tool ever takes a half download for a whole one.
// With `local_only` (or HF_HUB_OFFLINE=1) throws NotCachedError unless a complete snapshot is
// cached. Throws HubError.
std::filesystem::path snapshot_download(const std::string& repo_id, const SnapshotRequest& request = {},
                                        const HubOptions& options = {});

// Local-only lookup: the folder of the complete cached snapshot of the request's revision (a
// branch, tag or commit id), or nothing. Never touches the network and never throws.
// Complete means: when the commit's file list is recorded, every file of it the request selects
// resolves; otherwise every entry of the snapshot resolves, each `required` pattern finds its
// file, and no download of ours was left unfinished (a finished snapshot outlives our marker of
// an interrupted download: another hub tool may have completed it). Only the request's
// revision, patterns, files and required are read.
std::optional<std::filesystem::path> cached_snapshot(const std::string& repo_id, const SnapshotRequest& request,
                                                     const HubOptions& options = {});
std::optional<std::filesystem::path> cached_snapshot(const std::string& repo_id,
                                                     const std::string& revision = DEFAULT_REVISION,
                                                     const HubOptions& options = {});
bool is_cached(const std::string& repo_id, const std::string& revision = DEFAULT_REVISION,
               const HubOptions& options = {});

// ---- Cache scan ------------------------------------------------------------------------

struct CachedRevision {
  std::string commit;
  std::filesystem::path snapshot_path;
  std::vector<std::string> refs;   // branch and tag names that point at this commit
  bool complete = false;           // every entry resolves and no download of it was left unfinished
};

struct CachedRepo {
  std::string repo_id;             // as far as the folder name tells it ("owner/name")
  std::filesystem::path repo_path;
  std::uint64_t size_on_disk = 0;  // bytes of finished blobs (not partial files, links or markers)
  std::vector<CachedRevision> revisions;
};

// Every model repository in the cache root; an unreadable or missing root gives none.
std::vector<CachedRepo> scan_cache(const std::filesystem::path& root);
// The one repository with exactly this id, or nothing.
std::optional<CachedRepo> scan_repo(const std::string& repo_id, const std::filesystem::path& root);

}  // namespace vv::hub
