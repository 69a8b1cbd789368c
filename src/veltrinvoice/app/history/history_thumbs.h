#pragma once
// The thumbnails of the history's capture previews. Pixels are never decoded on the GUI thread:
// the preview reads only a file's header there, and one background worker ("history-thumbs")
// decodes each image straight at the size it is shown, into a plain in-memory image that comes
// back by a queued signal. The thumbnails stay in memory (the 28 used last), never on disk.
#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSize>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;

namespace vv::app::detail {

// One thumbnail: the file (normalised absolute path, modification time in nanoseconds, size in
// bytes) and the box it is shown in (device pixels, device-pixel ratio in thousandths). A file
// rewritten under the same path has another key, so it never shows its predecessor's pixels.
struct ThumbKey {
  std::string path;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  int width = 0;
  int height = 0;
  int dpr_milli = 1000;
  auto operator<=>(const ThumbKey&) const = default;
};

struct ThumbResult {
  ThumbKey key;
  QImage image;
};

// The most a decode may allocate: a file whose header claims an absurd size is refused
// instead of exhausting memory.
inline constexpr int THUMB_ALLOCATION_LIMIT_MB = 256;

// Decodes `path` fitted into width x height (never larger than the image itself), under the
// allocation limit; an empty image on any failure. Safe off the GUI thread.
QImage decode_thumbnail(const std::string& path, int width, int height);

class HistoryThumbLoader : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t CACHE_MAX = 28;

  explicit HistoryThumbLoader(QObject* parent = nullptr);
  ~HistoryThumbLoader() override;

  // Delivers the thumbnail of `path` fitted to `box` (device pixels, already of the image's
  // aspect ratio) at ratio `dpr` to `label`: now when cached, else when the worker has it.
  // A file whose status cannot be read is left alone (the placeholder stays).
  void request(const std::string& path, const QSize& box, double dpr, QLabel* label);
  // Drops every cached thumbnail and every waiting list of `path`.
  void forget(const std::string& path);

  // For tests: what is cached and waited for, and what the worker decoded (the path and the
  // name of the thread it ran on, in order). `before_decode` runs on the worker before each
  // decode, so a test can hold it.
  std::size_t cached() const { return _cache.size(); }
  bool is_cached(const std::string& path) const;
  std::size_t waiting() const { return _waiters.size(); }
  std::vector<std::pair<std::string, std::string>> decodes() const;
  void set_before_decode(std::function<void(const std::string& path)> hook);
  bool worker_alive() const;

 signals:
  void _delivered(const vv::app::detail::ThumbResult& result);

 private:
  struct Shared;
  void _ensure_worker();
  void _on_delivered(const ThumbResult& result);
  void _cache_put(const ThumbKey& key, const QPixmap& pm);

  // Least recently used first.
  std::list<std::pair<ThumbKey, QPixmap>> _cache;
  std::map<ThumbKey, std::vector<QPointer<QLabel>>> _waiters;
  std::shared_ptr<Shared> _shared;
};

}  // namespace vv::app::detail

Q_DECLARE_METATYPE(vv::app::detail::ThumbResult)
