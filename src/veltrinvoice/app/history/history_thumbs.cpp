// Capture previews on history cards and the loader of their thumbnails; opening a capture in
// the desktop's viewer. The preview reads only the image's header on the GUI thread and shows a
// transparent placeholder of exactly the final size; the worker's pixels replace it when they
// arrive, so a panel full of captures opens at once and never re-lays out.
#include "veltrinvoice/app/history/history_thumbs.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QTransform>
#include <QUrl>
#include <QVBoxLayout>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/history/history_widgets.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/veltrin/storage.h"

namespace vv::app {

namespace fs = std::filesystem;

namespace detail {

// ---- Decoding --------------------------------------------------------------------------------

QImage decode_thumbnail(const std::string& path, int width, int height) {
  // Any exception ends as a null image, the same result as a failed read, so the worker has one
  // kind of failure to pass on and its loop goes on.
  try {
    QImageReader reader(QString::fromStdString(path));
    reader.setAllocationLimit(THUMB_ALLOCATION_LIMIT_MB);
    const QSize native = reader.size();
    // The scaled size must be set before read(), which then delivers that size. 1920x1080 into
    // 297x171 becomes 297x167, the width being the tighter side. An image that already fits keeps
    // its own size, as does one whose header gives none.
    if (native.isValid() && width > 0 && height > 0 && (native.width() > width || native.height() > height))
      reader.setScaledSize(native.scaled(width, height, Qt::KeepAspectRatio));
    QImage image;
    if (!reader.read(&image)) return {};
    return image;
  } catch (...) {
    return {};
  }
}

// ---- Loader ----------------------------------------------------------------------------------

namespace {
struct Job {
  ThumbKey key;
  std::string path;
  int width = 0;
  int height = 0;
};
}  // namespace

// What the loader and its worker share. The worker holds it for its whole life, so it never
// touches the loader itself except to emit, under the lock, while the loader still exists.
struct HistoryThumbLoader::Shared {
  // Guards the data below. The cache and the waiting lists need no lock: the worker never touches
  // them.
  std::mutex mutex;
  // The _any variant is needed for the wait that takes a stop token, so a stop request wakes an
  // idle worker.
  std::condition_variable_any cv;
  std::deque<Job> jobs;
  HistoryThumbLoader* loader = nullptr;
  bool running = false;
  // True from taking a job until its decode has ended, hook included; the destructor reads it to
  // choose between waiting and detaching.
  bool busy = false;
  std::function<void(const std::string&)> before_decode;
  std::vector<std::pair<std::string, std::string>> decodes;
  // The handle sits in the block its own worker keeps alive, so the destructor has to move it out;
  // left here, the two would hold on to each other.
  std::unique_ptr<util::NamedThread> thread;
};

HistoryThumbLoader::HistoryThumbLoader(QObject* parent) : QObject(parent), _shared(std::make_shared<Shared>()) {
  // A queued connection copies its arguments into an event, which needs the type to be registered
  // before the first emit.
  qRegisterMetaType<ThumbResult>();
  _shared->loader = this;
  // Queued, so an emit from the worker runs _on_delivered() later on the loader's own thread,
  // where pixmaps, labels and cache may be touched.
  connect(this, &HistoryThumbLoader::_delivered, this, &HistoryThumbLoader::_on_delivered, Qt::QueuedConnection);
}

HistoryThumbLoader::~HistoryThumbLoader() {
  bool busy = false;
  std::unique_ptr<util::NamedThread> thread;
  {
    // One lock for all of this settles the race with the worker: with the queue empty an idle
    // worker cannot start another decode, and with the loader null a busy one cannot emit.
    std::lock_guard lock(_shared->mutex);
    _shared->loader = nullptr;
    _shared->jobs.clear();
    busy = _shared->busy;
    thread = std::move(_shared->thread);
  }
  if (!thread) return;
  thread->request_stop();
  _shared->cv.notify_all();
  // A decode in progress is not waited for: the worker holds only the shared block and ends
  // after it, reporting to no one.
  if (busy) thread->detach();
}

bool HistoryThumbLoader::worker_alive() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->running;
}

bool HistoryThumbLoader::is_cached(const std::string& path) const {
  // Keys hold normalised paths, so the argument is normalised before comparing. A thumbnail of any
  // size or ratio counts.
  const std::string norm = history_store::_normalised(path);
  for (const auto& [key, pm] : _cache)
    if (key.path == norm) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> HistoryThumbLoader::decodes() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->decodes;
}

void HistoryThumbLoader::set_before_decode(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(_shared->mutex);
  _shared->before_decode = std::move(hook);
}

void HistoryThumbLoader::_ensure_worker() {
  std::unique_ptr<util::NamedThread> ended;
  {
    std::lock_guard lock(_shared->mutex);
    // Both tests matter: running is set before the thread exists, so a start that threw leaves
    // thread null and the next request tries again.
    if (_shared->thread && _shared->running) return;
    ended = std::move(_shared->thread);
    _shared->running = true;
  }
  // A worker that ended has nothing left to wait for; joined outside the lock it last took.
  ended.reset();
  // The lambda captures the shared block and not `this`, which may be gone while a detached worker
  // is still decoding.
  std::shared_ptr<Shared> shared = _shared;
  auto thread = std::make_unique<util::NamedThread>("history-thumbs", [shared](std::stop_token stop) {
    for (;;) {
      Job job;
      std::function<void(const std::string&)> hook;
      {
        std::unique_lock lock(shared->mutex);
        // The predicate is checked before sleeping, so a job queued before this thread started is
        // found without a notification.
        shared->cv.wait(lock, stop, [&] { return !shared->jobs.empty(); });
        if (stop.stop_requested() || shared->jobs.empty()) break;
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        shared->busy = true;
        hook = shared->before_decode;
      }
      // Hook and decode run without the lock, so the GUI thread can go on queueing jobs meanwhile.
      if (hook) hook(job.path);
      QImage image = decode_thumbnail(job.path, job.width, job.height);
      std::lock_guard lock(shared->mutex);
      shared->busy = false;
      shared->decodes.emplace_back(job.path, util::current_thread_name());
      // Leaving the loop releases this lock, which the second locking after the loop depends on.
      if (!shared->loader) break;
      // The lock stays held across the emit: the destructor needs it to clear the loader pointer,
      // so the loader cannot vanish midway. The slot is queued and does not run under the lock.
      emit shared->loader->_delivered(ThumbResult{job.key, std::move(image)});
    }
    std::lock_guard lock(shared->mutex);
    shared->running = false;
  });
  std::lock_guard lock(_shared->mutex);
  _shared->thread = std::move(thread);
}

void HistoryThumbLoader::request(const std::string& path, const QSize& box, double dpr, QLabel* label) {
  std::error_code ec;
  const fs::path p(path);
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) return;
  const auto size = fs::file_size(p, ec);
  if (ec) return;
  ThumbKey key;
  key.path = history_store::_normalised(p);
  key.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  key.size = static_cast<std::uint64_t>(size);
  key.width = box.width();
  key.height = box.height();
  // An integer keeps the ratio exactly comparable within the key; 1.25 becomes 1250, and
  // _on_delivered() divides it back.
  key.dpr_milli = static_cast<int>(util::round_half_even(dpr * 1000.0));

  // An older version of the file, another box or another ratio is of no use any more.
  for (auto it = _cache.begin(); it != _cache.end();) {
    if (it->first.path == key.path && it->first != key) it = _cache.erase(it);
    else ++it;
  }
  for (auto it = _cache.begin(); it != _cache.end(); ++it) {
    if (it->first != key) continue;
    _cache.splice(_cache.end(), _cache, it);  // now the most recently used
    if (label) label->setPixmap(_cache.back().second);
    return;
  }
  // A new key starts with an empty list. Only the first label in it queues a job; later ones for
  // the same key join the list and share that decode.
  auto& waiting = _waiters[key];
  const bool first = waiting.empty();
  waiting.emplace_back(label);
  if (!first) return;
  {
    // Queued before _ensure_worker(), so a worker started there finds the job on its first check,
    // while one already waiting is woken by the notification.
    std::lock_guard lock(_shared->mutex);
    _shared->jobs.push_back(Job{key, path, box.width(), box.height()});
  }
  _shared->cv.notify_all();
  _ensure_worker();
}

// A decode already queued or running is not cancelled; its result finds no waiting list in
// _on_delivered() and is dropped.
void HistoryThumbLoader::forget(const std::string& path) {
  if (path.empty()) return;
  const std::string norm = history_store::_normalised(path);
  for (auto it = _cache.begin(); it != _cache.end();) {
    if (it->first.path == norm) it = _cache.erase(it);
    else ++it;
  }
  for (auto it = _waiters.begin(); it != _waiters.end();) {
    if (it->first.path == norm) it = _waiters.erase(it);
    else ++it;
  }
}

// The list does not enforce unique keys, so an equal entry is taken out first. The new one goes to
// the back, and with 28 kept, a 29th pushes out the front one.
void HistoryThumbLoader::_cache_put(const ThumbKey& key, const QPixmap& pm) {
  for (auto it = _cache.begin(); it != _cache.end(); ++it)
    if (it->first == key) {
      _cache.erase(it);
      break;
    }
  _cache.emplace_back(key, pm);
  while (_cache.size() > CACHE_MAX) _cache.pop_front();
}

void HistoryThumbLoader::_on_delivered(const ThumbResult& result) {
  const auto it = _waiters.find(result.key);
  if (it == _waiters.end()) return;  // forgotten meanwhile
  // Taken out before the image is looked at, so a failed decode clears its list too and a later
  // request for the key queues a new attempt.
  std::vector<QPointer<QLabel>> labels = std::move(it->second);
  _waiters.erase(it);
  if (result.image.isNull()) return;
  QPixmap pm = QPixmap::fromImage(result.image);
  // Tells Qt how many image pixels make one logical pixel: 594 pixels at a ratio of 2.0 take up
  // 297.
  pm.setDevicePixelRatio(result.key.dpr_milli / 1000.0);
  _cache_put(result.key, pm);
  for (const QPointer<QLabel>& label : labels)
    if (label) label->setPixmap(pm);
}

}  // namespace detail

// ---- The button's side -------------------------------------------------------------------

namespace {

using ui::q;

// Logical pixels; multiplied by the pixel ratio they give the decode box, 594x342 at a ratio of 2.
constexpr int PREVIEW_BOX_W = 297;  // _hs(330)
constexpr int PREVIEW_BOX_H = 171;  // _hs(190)

bool thumb_is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

}  // namespace

// Created on first use, so the worker thread does not exist until some preview asks for pixels.
detail::HistoryThumbLoader& FloatingButton::_history_thumbs() {
  if (!_history_thumb_loader) _history_thumb_loader = std::make_unique<detail::HistoryThumbLoader>();
  return *_history_thumb_loader;
}

void FloatingButton::_history_thumbs_forget(const std::string& path) {
  if (_history_thumb_loader) _history_thumb_loader->forget(path);
}

// The widget comes back without a parent, so the caller has to place or delete it. The callbacks
// hold copies of the entry's data and QPointers to the child widgets, because either may be gone
// when they fire.
QWidget* FloatingButton::_build_history_preview(const HistoryEntry& entry) {
  const std::string path = entry.image_path.value_or("");
  if (!thumb_is_regular_file(path)) {
    _history_thumbs_forget(path);
    auto* note = new QLabel(QStringLiteral("\u292C image unavailable"));
    note->setObjectName(QStringLiteral("historyPreviewMissing"));
    return note;
  }
  const auto& tm = theme::manager();
  const double dpr = _widget_dpr(this);
  const QSize box(static_cast<int>(util::round_half_even(PREVIEW_BOX_W * dpr)),
                  static_cast<int>(util::round_half_even(PREVIEW_BOX_H * dpr)));
  // The header only: the pixels are the worker's.
  const QSize native = QImageReader(q(path)).size();
  // In device pixels: 2560x1440 at a ratio of 2 gives 594x334, shown as 297x167. A smaller capture
  // is not enlarged. Without a readable header it stays invalid, and there is neither placeholder
  // nor decode.
  QSize target;
  if (native.isValid() && !native.isEmpty())
    target = (native.width() <= box.width() && native.height() <= box.height()) ? native
                                                                                 : native.scaled(box, Qt::KeepAspectRatio);

  auto* preview = new QWidget();
  preview->setObjectName(QStringLiteral("historyPreview"));
  // Lets a plain QWidget paint the background and border of its style sheet rule; the margins of 1
  // keep the children off that border.
  preview->setAttribute(Qt::WA_StyledBackground);
  auto* v = new QVBoxLayout(preview);
  v->setContentsMargins(1, 1, 1, 1);
  v->setSpacing(0);

  auto* head = new QWidget(preview);
  head->setObjectName(QStringLiteral("historyPreviewHead"));
  auto* row = new QHBoxLayout(head);
  row->setContentsMargins(7, 5, 5, 5);
  row->setSpacing(7);
  auto* fold = new QPushButton(head);
  fold->setObjectName(QStringLiteral("historyFoldBtn"));
  fold->setFlat(true);
  fold->setCursor(Qt::PointingHandCursor);
  fold->setFixedSize(18, 18);
  fold->setIconSize(QSize(12, 12));
  row->addWidget(fold);
  auto* mark = new QLabel(head);
  mark->setObjectName(QStringLiteral("historyPreviewMark"));
  mark->setPixmap(assets::icon_pixmap("image", tm.color("text_muted"), 13, dpr));
  row->addWidget(mark);
  auto* title = new QLabel(head);
  title->setObjectName(QStringLiteral("historyPreviewTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setText(native.isValid() && !native.isEmpty()
                     ? QStringLiteral("Screen capture \u00B7 %1\u00D7%2").arg(native.width()).arg(native.height())
                     : QStringLiteral("Screen capture"));
  row->addWidget(title, 1);
  auto* open = new QPushButton(head);
  open->setObjectName(QStringLiteral("historyThumbOpen"));
  open->setCursor(Qt::PointingHandCursor);
  open->setToolTip(QStringLiteral("Open full image"));
  open->setIcon(assets::icon("expand", tm.color("toolbar_icon"), 12));
  open->setIconSize(QSize(12, 12));
  open->setFixedSize(22, 22);
  connect(open, &QPushButton::clicked, this, [this, path] { _open_image(path); });
  row->addWidget(open);
  v->addWidget(head);

  auto* sep = new QWidget(preview);
  sep->setObjectName(QStringLiteral("historyPreviewSep"));
  sep->setAttribute(Qt::WA_StyledBackground);
  sep->setFixedHeight(1);
  v->addWidget(sep);

  const HistoryEntry copy = entry;
  auto* image = new detail::DraggableThumb(
      [this, copy](QMouseEvent* e) { _on_history_text_click(copy, e); }, nullptr, preview);
  QPointer<detail::DraggableThumb> image_ref = image;
  image->set_on_drag([this, copy, image_ref] {
    if (image_ref) _drag_history_image(image_ref, copy);
  });
  image->setObjectName(QStringLiteral("historyThumb"));
  image->setAlignment(Qt::AlignCenter);
  image->setCursor(Qt::PointingHandCursor);
  image->setToolTip((util::is_blank(entry.text) ? QStringLiteral("Click to paste image")
                                                : QStringLiteral("Click to paste text + image")) +
                    QStringLiteral(" \u2014 or drag it into another app"));
  if (target.isValid()) {
    QPixmap placeholder(target);
    placeholder.fill(Qt::transparent);
    placeholder.setDevicePixelRatio(dpr);
    image->setPixmap(placeholder);
  }
  v->addWidget(image);

  // Folding, remembered by entry id; a folded preview costs no decode until it is opened.
  const QPixmap down = assets::icon_pixmap("chevron", tm.color("text_muted"), 12, dpr);
  QPixmap right = down.transformed(QTransform().rotate(-90), Qt::SmoothTransformation);
  right.setDevicePixelRatio(down.devicePixelRatio());
  // Shared because set_folded is copied into the click handler: a flag held by value would be
  // separate in each copy, and the image could be requested twice.
  auto queued = std::make_shared<bool>(false);
  QPointer<QPushButton> fold_ref = fold;
  QPointer<QWidget> sep_ref = sep;
  const std::string id = entry.id;
  auto set_folded = [this, fold_ref, sep_ref, image_ref, queued, down, right, id, path, target, dpr](bool folded) {
    if (folded) _history_collapsed.insert(id);
    else _history_collapsed.erase(id);
    if (sep_ref) sep_ref->setVisible(!folded);
    if (image_ref) image_ref->setVisible(!folded);
    if (fold_ref) {
      fold_ref->setIcon(QIcon(folded ? right : down));
      fold_ref->setToolTip(folded ? QStringLiteral("Expand preview") : QStringLiteral("Collapse preview"));
      fold_ref->setProperty("folded", folded);
    }
    // At most one request for each built preview, made the first time it is open; folding and
    // unfolding does not ask again, even after a failed decode.
    if (!folded && !*queued && target.isValid() && image_ref) {
      *queued = true;
      _history_thumbs().request(path, target, dpr, image_ref);
    }
  };
  connect(fold, &QPushButton::clicked, this, [set_folded, fold_ref] {
    if (fold_ref) set_folded(!fold_ref->property("folded").toBool());
  });
  // Applies the remembered state and, if the preview is open, starts the decode. It comes last
  // because it acts on the widgets made above.
  set_folded(_history_collapsed.count(id) > 0);
  return preview;
}

void FloatingButton::_open_image(const std::string& path) {
  // Reached from the agent bridge too: the desktop's handler runs whatever a path names, so
  // only the app's own captures go (the one path check, links resolved, images only), and the
  // file opened is the one that was checked.
  const std::optional<std::string> real = path.empty() ? std::nullopt : _bridge_capture_path(path);
  // An empty path is turned away without a log line; either way the tooltip tells the user.
  if (!real) {
    if (!path.empty())
      log("Refused to open a file outside the captures folders or not an image: " + fs::path(path).filename().string(),
          "warning");
    setToolTip(QStringLiteral("Image no longer available"));
    return;
  }
  const fs::path p(*real);
  const QUrl url = QUrl::fromLocalFile(q(*real));
  const bool opened = _open_url ? _open_url(url) : QDesktopServices::openUrl(url);
  if (opened) log("Opened veltrin image: " + path);
  else log("Could not open veltrin image: " + p.filename().string(), "warning");
}

}  // namespace vv::app
