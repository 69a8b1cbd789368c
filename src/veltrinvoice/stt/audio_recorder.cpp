/*
 * Records speech from the microphone into takes and turns a finished take into text, either live
 * while it is spoken or by decoding the whole clip at the end. Blocks travel from the audio
 * callback through a take's queue to its record thread, which stores them and feeds the live
 * session; stopping starts a worker that waits for that thread, then collects the text. The
 * workers share a reference-counted core instead of the QObject, and their signals pass through
 * one guarded owner pointer that the destructor clears. A model must have been loaded before a
 * take can start, and a new take is refused while one is being recorded, transcribed or discarded.
 * The flag `is_recording` is closed by compare-and-exchange, so that one party alone ends a take.
 */
#include "veltrinvoice/stt/audio_recorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/accelerator.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/factory.h"
#include "veltrinvoice/stt/live_segmenter.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {

namespace {

std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

// A one-shot "this work has ended" mark that other threads can wait on with a bound.
class Latch {
 public:
  void set() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // Returns whether the mark was set in time. A negative bound counts as zero, which makes the
  // call a plain check; a mark set before the call is seen at once, as the predicate is tested
  // before sleeping.
  bool wait_for(double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return done_; });
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Blocks handed from the audio callback to the record thread; one queue per take.
class BlockQueue {
 public:
  // Called on the audio thread, so it holds the lock only for the append and never waits for the
  // reader. The queue has no cap: while the record thread is busy in a live session, blocks pile
  // up here instead of being lost.
  void push(std::vector<float> block) {
    {
      std::lock_guard lock(mu_);
      blocks_.push_back(std::move(block));
    }
    cv_.notify_one();
  }
  // Gives the oldest block, or nullopt once the wait runs out with nothing queued. A block already
  // waiting is returned without sleeping, which is why try_pop can use a wait of zero.
  std::optional<std::vector<float>> pop_for(double seconds) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !blocks_.empty(); }))
      return std::nullopt;
    auto b = std::move(blocks_.front());
    blocks_.pop_front();
    return b;
  }
  std::optional<std::vector<float>> try_pop() { return pop_for(0.0); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<float>> blocks_;
};

}  // namespace

namespace detail {

// One take: its blocks, its queue, its live session and its record thread. A record thread
// that outlives a bounded wait keeps writing to its own take only, never to the next one.
struct Take {
  // Guards `blocks`, `stored_samples`, `limit_reported` and `live`; the queue, the overflow
  // counter and the latch do their own synchronising.
  std::mutex mu;
  std::vector<std::vector<float>> blocks;
  std::size_t stored_samples = 0;
  bool limit_reported = false;
  std::shared_ptr<LiveSession> live;
  BlockQueue queue;
  std::atomic<int> overflow_count{0};
  Latch record_done;

  // Swaps the audio out instead of copying it, so the lock is held briefly even for a long take. A
  // second call gets an empty list unless more blocks have arrived since.
  std::vector<std::vector<float>> take_blocks() {
    std::lock_guard lock(mu);
    std::vector<std::vector<float>> out;
    out.swap(blocks);
    stored_samples = 0;
    return out;
  }
  // Hands the session to one caller and leaves nullptr behind, so it is finished or aborted by a
  // single party even if two try to close the take.
  std::shared_ptr<LiveSession> take_live() {
    std::lock_guard lock(mu);
    return std::exchange(live, nullptr);
  }
};

struct RecorderCore {
  explicit RecorderCore(RecorderSettings s) : settings(std::move(s)) {}

  RecorderSettings settings;

  // Emission goes through here so a worker that outlived the recorder emits nothing.
  std::recursive_mutex emit_mu;
  // Guarded by `emit_mu` and nullptr once the recorder is being destroyed. The lock is held while
  // the signal is emitted, so the destructor can't pass that point in the middle of an emission;
  // it is recursive because a directly connected slot may cause another emission on the same
  // thread.
  AudioRecorder* owner = nullptr;
  template <typename F>
  void emit_to_owner(F&& f) {
    std::lock_guard lock(emit_mu);
    if (owner) f(owner);
  }

  std::atomic<float> level{0.0f};
  std::atomic<bool> is_recording{false};
  std::atomic<bool> transcribing{false};
  std::atomic<bool> live_fell_back{false};

  mutable std::mutex mu;  // guards everything below
  // `engine` is what the current settings ask for and may not be loaded; `model` is the engine
  // that finished loading and decodes the takes. They differ between a settings change and the
  // next successful load_model.
  EnginePtr engine;
  EnginePtr model;
  std::string model_name;
  std::string load_error;
  std::string speech_model;
  util::Json stt_online = util::Json::object();
  std::vector<std::string> bias_terms;
  std::string device_override;
  std::string last_language;
  std::optional<winsys::AppIdentity> capture_ctx;
  // Stays set after the take has ended, until the next start replaces it.
  std::shared_ptr<Take> take;

  // The download poller of the load in progress.
  std::mutex poll_mu;
  std::condition_variable poll_cv;
  // True whenever no poller should run; guarded by `poll_mu`.
  bool poll_stop = true;
  util::NamedThread poller;

  // Take workers (record, transcription, discard), joined when they have ended (at the next
  // start of one) and at destruction.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    util::NamedThread thread;
  };
  std::mutex threads_mu;
  std::vector<Worker> threads;

  // The settings hooks are code from outside, so an exception is turned into a usable default
  // here. An empty language means the engine detects it.
  std::string language() const {
    try {
      return settings.language ? util::trim(settings.language()) : std::string();
    } catch (...) {
      return {};
    }
  }
  util::Json live_block() const {
    try {
      return settings.live ? settings.live() : util::Json::object();
    } catch (...) {
      return util::Json::object();
    }
  }
  // Locks `mu`, which isn't recursive, so it must not be called by code that already holds it.
  std::string device_pref() const {
    std::lock_guard lock(mu);
    if (device_override == "cpu") return "cpu";
    if (device_override == "gpu") return "gpu";
    return "auto";
  }
  std::string provider_for(const std::string& pref) const {
    try {
      return settings.best_provider ? settings.best_provider(pref) : std::string("cpu");
    } catch (...) {
      return "cpu";
    }
  }

  // Starts a worker and clears away those that have ended. A worker is listed as soon as it
  // exists, so the destructor finds it there and waits for it.
  void spawn(const std::string& name, std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Declared before the lock, so it is destroyed after the lock is released: the joins happen
    // without holding `threads_mu`.
    std::vector<Worker> ended;
    std::lock_guard lock(threads_mu);
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(*it));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    threads.push_back(Worker{done, util::NamedThread(name, [done, fn = std::move(fn)] {
                               // A destructor sets the mark, so it happens however `fn` returns.
                               // The flag is shared with the list entry, which lets it outlive
                               // whichever side goes first.
                               struct Mark {
                                 std::atomic<bool>& d;
                                 ~Mark() { d = true; }
                               } mark{*done};
                               fn();
                             })});
    // `ended` goes out of scope here: joining a thread that has finished returns at once.
  }

  void start_poller(const EnginePtr& eng);
  void stop_poller();
  void download_and_load(const EnginePtr& eng);
};

void RecorderCore::start_poller(const EnginePtr& eng) {
  // An earlier poller has to be gone before `poll_stop` is lowered again below; otherwise it could
  // miss the stop and run on beside the new one.
  stop_poller();
  std::string folder;
  try {
    folder = eng->cache_dir();
  } catch (...) {
    folder.clear();
  }
  {
    std::lock_guard lock(poll_mu);
    poll_stop = false;
  }
  const double interval = settings.download_poll_s;
  poller = util::NamedThread("DownloadPoller", [this, folder, interval] {
    std::unique_lock lock(poll_mu);
    // The wait ends with true when a stop is asked for and with false when the interval has
    // passed, so the first progress report comes one interval after the start. An unknown folder
    // is reported as 0 MB.
    while (!poll_cv.wait_for(lock, std::chrono::duration<double>(interval), [&] { return poll_stop; })) {
      // Walking a large folder and running slots can take a while; with the mutex released,
      // stop_poller can set its flag meanwhile and the next wait sees it at once.
      lock.unlock();
      const double mb = folder.empty() ? 0.0 : folder_megabytes(folder);
      emit_to_owner([mb](AudioRecorder* r) { emit r->download_progress(mb); });
      lock.lock();
    }
  });
}

// Can be called when no poller runs, and more than once. It joins the poller, which may be waiting
// for `emit_mu`, so a caller must not hold that lock.
void RecorderCore::stop_poller() {
  {
    std::lock_guard lock(poll_mu);
    poll_stop = true;
  }
  poll_cv.notify_all();
  if (poller.joinable()) poller.join();
}

void RecorderCore::download_and_load(const EnginePtr& eng) {
  // A failed engine build arrives here as a null pointer; throwing sends it down the same fallback
  // path in load_model as a failed load.
  if (!eng) throw EngineError("no engine was built");
  if (!eng->is_cached()) {
    log("Model not cached — downloading '" + eng->display_name() + "' (first run only)…");
    emit_to_owner([](AudioRecorder* r) { emit r->model_downloading(true); });
    start_poller(eng);
    try {
      eng->download();
    } catch (...) {
      // The poller is joined before the "no longer downloading" signal, here and on success, so no
      // progress report can follow it. The exception then goes on to load_model, which decides on
      // the fallback.
      stop_poller();
      emit_to_owner([](AudioRecorder* r) { emit r->model_downloading(false); });
      throw;
    }
    stop_poller();
    emit_to_owner([](AudioRecorder* r) { emit r->model_downloading(false); });
    log("Model download complete");
  }
  eng->load();
}

}  // namespace detail

using detail::RecorderCore;
using detail::Take;

std::string take_limit_message(double max_take_seconds) {
  // Rounded to whole minutes, halves away from zero: 600 s gives 10, and 90 s gives 1.5 and so 2.
  const long minutes = std::lround(max_take_seconds / 60.0);
  return "Recording reached the " + std::to_string(minutes) +
         "-minute limit — later audio isn't kept. Stop to transcribe what was captured.";
}

RecorderSettings default_recorder_settings() {
  RecorderSettings s;
  s.speech_model = catalog::DEFAULT_MODEL_ID;
  // Only stores the question: the probe's answer is fetched by the first start_recording, so
  // building the settings never waits for the sound libraries.
  s.await_audio = [] { return probe_audio_backend(); };
  s.builders.make_engine = [](const std::string& model_id, const std::string& provider, const util::Json& online,
                              const std::vector<std::string>& bias, const std::string& language, int endpoint_ms) {
    return make_engine(model_id, provider, online, bias, language, endpoint_ms);
  };
  s.builders.default_engine = [](const std::string& provider, const std::string& language) {
    return default_engine(provider, language);
  };
  s.builders.engine_repo = [](const TranscriptionEngine& e) { return engine_repo(e); };
  s.best_provider = [](const std::string& pref) { return vv::best_provider(pref); };
  // hardware_concurrency may return 0 when the count is unknown; the model choice then sees one
  // core.
  s.cpu_count = [] { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); };
  return s;
}

std::unique_ptr<LiveSession> make_pause_segmenter(EnginePtr engine, const std::string& language, int endpoint_ms,
                                                  TextCallback on_segment, int sample_rate) {
  return std::make_unique<LiveSegmenter>(std::move(engine), language, endpoint_ms, std::move(on_segment), sample_rate);
}

float next_level(float previous, std::span<const float> block) {
  if (block.empty()) return previous;
  double sum = 0.0;
  for (float x : block) sum += static_cast<double>(x) * static_cast<double>(x);
  const double rms = std::sqrt(sum / static_cast<double>(block.size()));
  double target = (rms - 0.005) * 18.0;
  // A NaN or infinite sample would otherwise stick, as each level is built from the one before.
  if (!std::isfinite(target)) return previous;
  target = std::clamp(target, 0.0, 1.0);
  return static_cast<float>(0.4 * previous + 0.6 * target);
}

// Sums the regular files below the folder in decimal megabytes, so 2,500,000 bytes give 2.5. A
// missing or unreadable folder gives 0 instead of an error, since the poller may ask before the
// download has created it.
double folder_megabytes(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return 0.0;
  std::uintmax_t total = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    std::error_code sec;
    // The status of the link itself, not of its target: a cache that links to its stored files
    // would otherwise have them counted twice.
    const auto st = it->symlink_status(sec);
    if (!sec && fs::is_regular_file(st)) {
      const auto size = it->file_size(sec);
      if (!sec) total += size;
    }
    it.increment(ec);
    if (ec) {
      // A folder that vanished mid-walk (the downloader renames as it goes): keep what we have.
      break;
    }
  }
  return static_cast<double>(total) / 1'000'000.0;
}

// ---------------------------------------------------------------------------------------------

AudioRecorder::AudioRecorder(RecorderSettings settings, QObject* parent)
    : QObject(parent), core_(std::make_shared<RecorderCore>(std::move(settings))) {
  core_->owner = this;
  {
    std::lock_guard lock(core_->mu);
    core_->speech_model = core_->settings.speech_model.empty() ? std::string(catalog::DEFAULT_MODEL_ID)
                                                              : core_->settings.speech_model;
    core_->stt_online = core_->settings.stt_online.is_object() ? core_->settings.stt_online : util::Json::object();
    core_->bias_terms = core_->settings.bias_terms;
  }
  // Builds the engine without loading it. `model` stays empty until load_model succeeds, and
  // start_recording refuses until then.
  _rebuild_engine();
  EnginePtr eng = engine();
  std::string id = "none";
  bool gpu = false;
  if (eng) {
    id = eng->engine_id();
    try {
      gpu = eng->is_gpu();
    } catch (...) {
      gpu = false;
    }
  }
  log("AudioRecorder init — engine=" + id + "  model=" + model_name() + "  gpu=" + (gpu ? "True" : "False"));
}

AudioRecorder::~AudioRecorder() {
  auto core = core_;
  core->is_recording = false;
  // The poller emits under `emit_mu`, so it is joined before that lock is taken below; joining it
  // while holding the lock could wait forever.
  core->stop_poller();
  // From here on no worker reaches this QObject; they hold the shared state they use.
  {
    std::lock_guard lock(core->emit_mu);
    core->owner = nullptr;
  }
  // The list is moved out first, so the joins happen without `threads_mu`. The local `core` keeps
  // the shared state alive until the last of these workers has ended.
  std::vector<RecorderCore::Worker> threads;
  {
    std::lock_guard lock(core->threads_mu);
    threads.swap(core->threads);
  }
  // Every worker's wait is bounded (the record loop sees the cleared flag within one queue
  // wait, the close-out waits are capped), except a decode already under way, which is let
  // finish rather than abandoned mid-call.
  threads.clear();
}

// Builds an engine from the current settings and makes it the configured one, leaving the loaded
// `model` alone: takes go on with the old model until load_model runs. Hooks and the build run
// outside `mu`; the settings are copied under it first. If the build fails, the engine becomes
// null and the model name empty.
void AudioRecorder::_rebuild_engine() {
  auto& c = *core_;
  const std::string provider = c.provider_for(c.device_pref());
  std::string model_id, language = c.language();
  util::Json online;
  std::vector<std::string> bias;
  {
    std::lock_guard lock(c.mu);
    model_id = c.speech_model;
    online = c.stt_online;
    bias = c.bias_terms;
  }
  const util::Json live = c.live_block();
  const std::string cadence = util::trimmed_lower(live.is_object() ? live.value("cadence", util::Json("")) : util::Json(""));
  int endpoint_ms = 0;
  if (live.is_object())
    if (auto it = live.find("endpoint_ms"); it != live.end())
      endpoint_ms = static_cast<int>(util::to_integer(*it).value_or(0));

  // The streaming cadence may replace the model for this engine only; `speech_model` keeps the
  // user's choice, so leaving the cadence brings it back at the next rebuild. Without a streaming
  // model for the language, the chosen one stays in place.
  if (cadence == "streaming") {
    std::optional<int> cores;
    if (c.settings.cpu_count) cores = c.settings.cpu_count();
    const auto forced = catalog::streaming_model_for(model_id, language, cores);
    if (!forced) {
      log("Streaming dictation: no streaming model supports language '" + (language.empty() ? "auto" : language) +
              "' — dictation falls back to batch",
          "warning");
    } else if (*forced != model_id) {
      log("Streaming dictation forces a streaming-capable model — using '" + *forced + "' instead of '" + model_id +
          "' while the streaming cadence is on");
      model_id = *forced;
    }
  }

  EnginePtr eng;
  try {
    if (c.settings.builders.make_engine)
      eng = c.settings.builders.make_engine(model_id, provider, online, bias, language, endpoint_ms);
  } catch (const std::exception& e) {
    log(std::string("Engine build failed: ") + e.what(), "error");
  }
  std::lock_guard lock(c.mu);
  c.engine = eng;
  c.model_name = eng ? eng->display_name() : std::string();
}

// Tries the configured engine, then the default model. Listeners get one model_loaded signal per
// call: true if either loaded, false if neither did. `model` is replaced only after a successful
// load, so a failure leaves an earlier one in place.
void AudioRecorder::load_model() {
  auto core = core_;
  auto& c = *core;
  EnginePtr eng = engine();
  try {
    c.download_and_load(eng);
    {
      std::lock_guard lock(c.mu);
      c.model = eng;
      c.model_name = eng->display_name();
      c.load_error.clear();
    }
    log("Model loaded successfully");
#if defined(__GLIBC__)
    // Reading and optimising the model graph takes memory the runtime frees again once the
    // session is built; glibc keeps it in the loading thread's arena, resident for as long as
    // the program then waits for a take. Its free pages go back to the system here.
    malloc_trim(0);
#endif
    c.emit_to_owner([](AudioRecorder* r) { emit r->model_loaded(true); });
    return;
  } catch (const std::exception& e) {
    log("Model loading failed (engine=" + (eng ? eng->engine_id() : std::string("none")) + "): " + e.what(), "error");
    // The user's own model's reason is the one worth telling, also when the fallback fails too.
    std::lock_guard lock(c.mu);
    c.load_error = e.what();
  } catch (...) {
    log("Model loading failed (engine=" + (eng ? eng->engine_id() : std::string("none")) + "): unknown error",
        "error");
    std::lock_guard lock(c.mu);
    c.load_error = "unknown error";
  }
  c.stop_poller();

  // From here `load_error` holds the first failure's reason. Only a fallback that loads clears it;
  // one that fails is just logged.
  EnginePtr recovery;
  try {
    if (c.settings.builders.default_engine)
      recovery = c.settings.builders.default_engine(c.provider_for(c.device_pref()), c.language());
  } catch (const std::exception& e) {
    log(std::string("Default-model fallback also failed: ") + e.what(), "error");
  }
  auto repo_of = [&](const EnginePtr& e) {
    try {
      return e && c.settings.builders.engine_repo ? c.settings.builders.engine_repo(*e) : std::string();
    } catch (...) {
      return std::string();
    }
  };
  // Loading the default again would fail the same way when it comes from the same repository as
  // the engine that just failed, so that case ends with model_loaded(false) at once.
  const bool same_model = eng && recovery && eng->engine_id() == "sherpa" && repo_of(eng) == repo_of(recovery);
  if (!recovery || same_model) {
    c.emit_to_owner([](AudioRecorder* r) { emit r->model_loaded(false); });
    return;
  }

  log("Falling back to the default model after load failure", "warning");
  {
    std::lock_guard lock(c.mu);
    c.engine = recovery;  // the stored `speech_model` stays the user's choice
    c.model_name = recovery->display_name();
  }
  try {
    c.download_and_load(recovery);
    {
      std::lock_guard lock(c.mu);
      c.model = recovery;
      c.model_name = recovery->display_name();
      c.load_error.clear();
    }
    c.emit_to_owner([](AudioRecorder* r) { emit r->model_loaded(true); });
  } catch (const std::exception& e) {
    c.stop_poller();
    log(std::string("Default-model fallback also failed: ") + e.what(), "error");
    c.emit_to_owner([](AudioRecorder* r) { emit r->model_loaded(false); });
  } catch (...) {
    c.stop_poller();
    log("Default-model fallback also failed: unknown error", "error");
    c.emit_to_owner([](AudioRecorder* r) { emit r->model_loaded(false); });
  }
}

// Trims and lowercases the choice, so " GPU " is taken as "gpu"; a word other than "cpu" or "gpu"
// means automatic. Returns false only when "gpu" was asked for but the provider lookup answers
// "cpu"; the override is then cleared as well. The new engine still has to be loaded with
// load_model.
bool AudioRecorder::set_device(const std::string& override_choice) {
  std::string choice = util::to_lower(util::trim(override_choice));
  if (choice != "cpu" && choice != "gpu") choice.clear();
  bool ok = true;
  if (choice == "gpu" && core_->provider_for("gpu") == "cpu") {
    ok = false;
    choice.clear();
  }
  {
    std::lock_guard lock(core_->mu);
    core_->device_override = choice;
  }
  _rebuild_engine();
  return ok;
}

void AudioRecorder::set_model(const std::string& model_id) {
  {
    std::lock_guard lock(core_->mu);
    core_->speech_model = model_id;
  }
  _rebuild_engine();
}

// Only stored: unlike set_model, this builds no engine, so the block takes effect at the next
// rebuild.
void AudioRecorder::set_stt_online(const util::Json& block) {
  std::lock_guard lock(core_->mu);
  core_->stt_online = block.is_object() ? block : util::Json::object();
}

// Stored for later builds and also passed to the current engine, so no rebuild is needed. The
// engine is called outside `mu`, and a failure there is only logged.
void AudioRecorder::set_bias_terms(const std::vector<std::string>& terms) {
  EnginePtr eng;
  {
    std::lock_guard lock(core_->mu);
    core_->bias_terms = terms;
    eng = core_->engine;
  }
  if (!eng) return;
  try {
    eng->set_bias_terms(terms);
  } catch (const std::exception& e) {
    log(std::string("set_bias_terms failed: ") + e.what(), "warning");
  } catch (...) {
    log("set_bias_terms failed: unknown error", "warning");
  }
}

bool AudioRecorder::is_gpu() {
  EnginePtr eng = engine();
  if (!eng) return false;
  try {
    return eng->is_gpu();
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Takes

namespace {

// No input could be opened, so nothing will ever be captured: rather than leave the take (and
// the button's recording look) open until the user clicks again, end it here the way a take
// with no audio ends, with the reason. A stop or cancel that got there first closes the take
// itself.
void end_take_without_microphone(const std::shared_ptr<RecorderCore>& core, const std::shared_ptr<Take>& take) {
  auto& c = *core;
  {
    // A record thread whose open hung past the close-out waits must not end the next take:
    // while the lock is held the current take can't change, and a new take is marked as
    // recording only after it has become the current one.
    std::lock_guard lock(c.mu);
    bool expected = true;
    if (c.take != take || !c.is_recording.compare_exchange_strong(expected, false)) return;
  }
  // `mu` has been released by now. A directly connected slot runs on this thread and may call
  // getters such as model_name, which lock it again.
  c.level = 0.0f;
  if (auto live = take->take_live()) {
    try {
      live->abort();
    } catch (const std::exception& e) {
      log(std::string("Live session abort failed (ignored): ") + e.what(), "warning");
    } catch (...) {
      log("Live session abort failed (ignored): unknown error", "warning");
    }
  }
  log("No microphone could be opened — the take ends without audio", "warning");
  c.emit_to_owner([](AudioRecorder* r) {
    emit r->capture_issue(QString::fromUtf8(MSG_NO_MICROPHONE));
    emit r->transcription_ready(QString());
  });
}

// The body of a take's record thread: opens the microphone, moves blocks from the queue into the
// take until the flag is cleared, closes the stream and stores the tail. Every path that returns
// sets `record_done`, which the stop and cancel workers wait for.
void record_main(std::shared_ptr<RecorderCore> core, std::shared_ptr<Take> take) {
  auto& c = *core;
  // The limit is counted in samples: at 16 kHz, 600 s allow 9,600,000. A limit of zero or less
  // becomes the largest size_t, which means no limit.
  const std::size_t max_samples =
      c.settings.max_take_seconds > 0
          ? static_cast<std::size_t>(c.settings.max_take_seconds * AudioRecorder::SAMPLE_RATE)
          : static_cast<std::size_t>(-1);

  // Only this thread appends to the take, so the room check and the append can't race.
  auto store = [&](std::vector<float> block) {
    std::shared_ptr<LiveSession> live;
    bool keep = false, report_limit = false;
    {
      std::lock_guard lock(take->mu);
      // A block that doesn't fit is dropped whole, never cut. The notice is given once per take,
      // and recording goes on until it is stopped.
      keep = take->stored_samples + block.size() <= max_samples;
      report_limit = !keep && !take->limit_reported;
      if (report_limit) take->limit_reported = true;
      live = take->live;
    }
    if (keep) {
      // Fed without the lock, since a session may take its time; the local shared_ptr keeps it
      // alive meanwhile. The audio is also stored during live takes, because a failed session may
      // need the whole clip for a batch decode.
      if (live) live->feed(block);
      std::lock_guard lock(take->mu);
      take->stored_samples += block.size();
      take->blocks.push_back(std::move(block));
    }
    if (report_limit) {
      const std::string msg = take_limit_message(c.settings.max_take_seconds);
      log("Take reached its length limit — later audio is dropped", "warning");
      c.emit_to_owner([msg](AudioRecorder* r) { emit r->capture_issue(QString::fromStdString(msg)); });
    }
  };

  std::unique_ptr<AudioInputStream> stream;
  try {
    if (!c.settings.audio.backend) throw AudioInputError("no audio backend");
    InputFormat fmt;
    fmt.sample_rate = AudioRecorder::SAMPLE_RATE;
    fmt.channels = 1;
    fmt.frames_per_block = AudioRecorder::BLOCK_FRAMES;
    fmt.high_latency = true;
    // The callback holds the take and the shared state, never the recorder object.
    stream = c.settings.audio.backend->open_default_input(
        fmt, [core, take](std::span<const float> samples, const std::string& status) {
          if (!status.empty()) {
            // Counted here and reported once by the transcription worker, so a run of overflows
            // doesn't bring a message for each block.
            ++take->overflow_count;
            log("Audio status: " + status, "warning");
          }
          try {
            core->level = next_level(core->level.load(), samples);
          } catch (...) {
          }
          take->queue.push(std::vector<float>(samples.begin(), samples.end()));
        });
  } catch (const std::exception& e) {
    log(std::string("Recording error: ") + e.what(), "error");
    end_take_without_microphone(core, take);
    take->record_done.set();
    return;
  }
  try {
    while (c.is_recording) {
      // The timeout bounds how long a cleared flag goes unnoticed. The stream's failure is asked
      // for only when the queue is empty, so audio captured before a lost device is stored first.
      if (auto block = take->queue.pop_for(c.settings.queue_wait_s)) {
        store(std::move(*block));
      } else if (std::string why = stream->failure(); !why.empty()) {
        throw AudioInputError(why);
      }
    }
  } catch (const std::exception& e) {
    log(std::string("Recording error: ") + e.what(), "error");
    // A lost input doesn't close the take: the flag stays set, and a later stop transcribes what
    // was captured. If the user has already stopped, no notice is needed.
    if (c.is_recording)
      c.emit_to_owner([](AudioRecorder* r) { emit r->capture_issue(QString::fromUtf8(MSG_INPUT_FAILED)); });
  }
  stream.reset();  // closes the stream: no callback after this
  // The tail captured just before the stop is never lost.
  while (auto block = take->queue.try_pop()) store(std::move(*block));
  // Set last, after the tail is stored, as a waiting worker takes the blocks as soon as it sees
  // the mark.
  take->record_done.set();
}

}  // namespace

// Returns false when the take can't begin: only a missing backend also raises a signal, the other
// refusals are just logged. Live mode depends on `live_endpoint_ms` alone, so `live_streaming`
// with an endpoint of 0 still records a plain take.
bool AudioRecorder::start_recording(int live_endpoint_ms, bool live_streaming) {
  auto core = core_;
  auto& c = *core;
  // Settled here, on the GUI thread, before any record thread of this recorder reads it.
  if (c.settings.await_audio && !c.settings.audio.available() && c.settings.audio.error.empty()) {
    c.settings.audio = c.settings.await_audio();
    // Asked once; the answer is kept, including the reason when there is no backend.
    c.settings.await_audio = nullptr;
  }
  if (!c.settings.audio.available()) {
    log("Audio backend unavailable — cannot record (" + c.settings.audio.error + ")", "error");
    emit capture_issue(QString::fromUtf8(MSG_BACKEND_UNAVAILABLE));
    return false;
  }
  std::string reason;
  if (!model()) reason = "no model loaded";
  else if (c.is_recording) reason = "already recording";
  else if (c.transcribing) reason = "a transcription is still running";
  if (!reason.empty()) {
    log("Recording start refused — " + reason, "warning");
    return false;
  }
  const bool live = live_endpoint_ms > 0;
  log(std::string("Recording started") + (live ? " (live)" : ""));

  // Read once at the start and kept for the whole take. If the hook throws, the take goes on
  // without it.
  std::optional<winsys::AppIdentity> ctx;
  try {
    if (c.settings.capture_profile_ctx) ctx = c.settings.capture_profile_ctx();
  } catch (...) {
    ctx.reset();
  }
  auto take = std::make_shared<Take>();
  {
    std::lock_guard lock(c.mu);
    c.capture_ctx = ctx;
    c.take = take;
  }
  c.level = 0.0f;
  // Set after the new take has become the current one; end_take_without_microphone relies on this
  // order to tell an old take from the new one.
  c.is_recording = true;

  if (live) {
    const std::string language = c.language();
    EnginePtr eng = model();
    // Tries word-by-word streaming first, then a segmenter that cuts at pauses, and otherwise
    // records a whole take. An exception from either attempt moves on to the next choice instead
    // of ending the take.
    std::shared_ptr<LiveSession> session;
    bool streams = false;
    try {
      streams = live_streaming && eng && eng->supports_streaming();
    } catch (...) {
      streams = false;
    }
    if (streams) {
      try {
        // The core holds the take, the take holds the session and the session holds this callback;
        // a strong pointer here would close that circle and keep them all alive.
        std::weak_ptr<RecorderCore> weak = core;
        session = eng->create_streaming_session(
            [weak](const std::string& text) {
              if (auto k = weak.lock())
                k->emit_to_owner([&](AudioRecorder* r) { emit r->live_partial(QString::fromStdString(text)); });
            },
            SAMPLE_RATE, language);
        log("Streaming session started (word-by-word captions)");
      } catch (const std::exception& e) {
        log(std::string("Streaming session failed to start — falling back to per-pause live: ") + e.what(),
            "warning");
        session.reset();
      }
    }
    if (!session) {
      if (c.settings.make_live_segmenter) {
        try {
          std::weak_ptr<RecorderCore> weak = core;
          session = c.settings.make_live_segmenter(
              eng, language, live_endpoint_ms,
              [weak](const std::string& text) {
                if (auto k = weak.lock())
                  k->emit_to_owner([&](AudioRecorder* r) { emit r->live_segment(QString::fromStdString(text)); });
              },
              SAMPLE_RATE);
        } catch (const std::exception& e) {
          log(std::string("Live segmentation failed to start — recording a whole take: ") + e.what(), "warning");
        }
      } else {
        log("Live segmentation is not available — recording a whole take", "warning");
      }
    }
    std::lock_guard lock(take->mu);
    take->live = std::move(session);
  }

  // Started last, with `live` already in place, so the session gets the take from its first block.
  core->spawn("AudioRecord", [core, take] { record_main(core, take); });
  return true;
}

void AudioRecorder::stop_recording() {
  auto core = core_;
  bool expected = true;
  // Only the caller that turns the flag from true to false goes on, so a second stop, or one that
  // comes after a cancel or a failed microphone, does nothing.
  if (!core->is_recording.compare_exchange_strong(expected, false)) return;
  log("Recording stopped — transcribing…");
  // Set before the worker starts and cleared as its last step, after the result has been emitted;
  // start_recording refuses in between.
  core->transcribing = true;
  std::shared_ptr<Take> take;
  {
    std::lock_guard lock(core->mu);
    take = core->take;
  }
  core->spawn("Transcribe", [core, take] {
    auto& c = *core;
    auto emit_ready = [&](const std::string& text) {
      c.emit_to_owner([&](AudioRecorder* r) { emit r->transcription_ready(QString::fromStdString(text)); });
    };
    try {
      // Waits in two bounded steps for the record thread to store the tail. If both run out, the
      // audio that has arrived so far is used.
      if (!take->record_done.wait_for(c.settings.record_join_s)) {
        log("Record thread still finishing — waiting for the audio tail", "warning");
        take->record_done.wait_for(c.settings.record_join_extra_s);
      }
      auto blocks = take->take_blocks();
      const int overflows = take->overflow_count.load();
      if (overflows > 0) {
        log("Capture had " + std::to_string(overflows) + " overflow event(s) — the clip may have gaps", "warning");
        c.emit_to_owner([](AudioRecorder* r) { emit r->capture_issue(QString::fromUtf8(MSG_GLITCHED)); });
      }

      auto session = take->take_live();
      c.live_fell_back = false;
      if (session) {
        // A healthy session's segments are the result, and the stored blocks are dropped without a
        // second decode.
        std::vector<std::string> segs = session->finish(c.settings.live_finish_timeout_s);
        if (!session->failed()) {
          const std::string text = join_segments(segs);
          std::size_t count = 0;
          for (const auto& s : segs)
            if (!util::trim(s).empty()) ++count;
          log("Live transcription: " + std::to_string(count) + " segment(s) — " + redact(text));
          emit_ready(text);
          c.transcribing = false;
          return;
        }
        c.live_fell_back = true;
        // The session itself says whether a batch decode may follow. If not, the text it has so
        // far ends the take.
        if (!session->fallback_ok()) {
          log("Live session hung — emitting its partial text", "warning");
          emit_ready(session->joined_text());
          c.transcribing = false;
          return;
        }
        log("Live session failed — falling back to batch decode", "warning");
      }

      if (blocks.empty()) {
        log("No audio captured", "warning");
        emit_ready("");
        c.transcribing = false;
        return;
      }
      // Counting first lets the clip be allocated once. The blocks are freed before decoding, so a
      // long take isn't held in memory twice during it; 48,000 samples at 16 kHz are logged as
      // 3.00s.
      std::size_t total = 0;
      for (const auto& b : blocks) total += b.size();
      std::vector<float> audio;
      audio.reserve(total);
      for (const auto& b : blocks) audio.insert(audio.end(), b.begin(), b.end());
      blocks.clear();
      blocks.shrink_to_fit();
      log("Transcribing " + format_seconds(static_cast<double>(total) / SAMPLE_RATE) + "s of audio…");

      EnginePtr eng;
      {
        std::lock_guard lock(c.mu);
        // This reference keeps the engine alive through the decode, even if clear_model or a new
        // load replaces `model` meanwhile.
        eng = c.model;
      }
      if (!eng) throw EngineError("no model loaded");
      const std::string language = c.language();
      TranscriptionResult result = eng->transcribe(audio, language);
      // A configured language wins over the one the engine reports.
      std::string last = !language.empty() ? language : result.language;
      {
        std::lock_guard lock(c.mu);
        c.last_language = last;
      }
      if (language.empty() && !result.language.empty()) {
        // A probability of 0.934 is logged as 93%; a missing or non-finite one as 0%.
        const double p = result.language_probability.value_or(0.0) * 100.0;
        log("Detected language: " + result.language + " (" +
            std::to_string(static_cast<long>(std::nearbyint(std::isfinite(p) ? p : 0.0))) + "%)");
      }
      const std::string text = util::trim(result.text);
      log("Transcription: " + redact(text));
      emit_ready(text);
    } catch (const std::exception& e) {
      const std::string err = e.what();
      logger.exception("Transcription error: " + err, std::current_exception());
      // Both signals go out under one hold of the emit lock: the failure first, then the empty
      // text that ends the take for listeners waiting on transcription_ready.
      c.emit_to_owner([&](AudioRecorder* r) {
        emit r->transcribe_failed(QString::fromStdString(err));
        emit r->transcription_ready(QString());
      });
    } catch (...) {
      logger.exception("Transcription error: unknown error", std::current_exception());
      c.emit_to_owner([&](AudioRecorder* r) {
        emit r->transcribe_failed(QStringLiteral("unknown error"));
        emit r->transcription_ready(QString());
      });
    }
    c.transcribing = false;
  });
}

// Returns true only if this call ended the take. No transcription_ready follows, so the caller
// must act on the result itself.
bool AudioRecorder::cancel_recording() {
  auto core = core_;
  bool expected = true;
  if (!core->is_recording.compare_exchange_strong(expected, false)) return false;
  log("Recording cancelled — discarding the take");
  core->level = 0.0f;
  core->transcribing = true;
  std::shared_ptr<Take> take;
  {
    std::lock_guard lock(core->mu);
    take = core->take;
  }
  core->spawn("DiscardTake", [core, take] {
    // Waits so that the record thread's last blocks are discarded too. If the wait runs out, late
    // blocks still land in this old take and can't reach the next one.
    take->record_done.wait_for(core->settings.discard_join_s);
    take->take_blocks();
    if (auto session = take->take_live()) {
      try {
        session->abort();
      } catch (const std::exception& e) {
        log(std::string("Live session abort failed (ignored): ") + e.what(), "warning");
      } catch (...) {
        log("Live session abort failed (ignored): unknown error", "warning");
      }
    }
    core->transcribing = false;
  });
  return true;
}

// Only lowers the flag: the record thread ends, but no text, signal or discard follows, and a
// later stop or cancel finds nothing to close.
void AudioRecorder::clear_recording() { core_->is_recording = false; }

float AudioRecorder::level() const { return core_->level.load(); }
bool AudioRecorder::is_recording() const { return core_->is_recording.load(); }
bool AudioRecorder::_transcribing() const { return core_->transcribing.load(); }

EnginePtr AudioRecorder::engine() const {
  std::lock_guard lock(core_->mu);
  return core_->engine;
}
EnginePtr AudioRecorder::model() const {
  std::lock_guard lock(core_->mu);
  return core_->model;
}
// Drops the recorder's reference and makes start_recording refuse until the next load. A decode or
// live session under way keeps its own.
void AudioRecorder::clear_model() {
  std::lock_guard lock(core_->mu);
  core_->model.reset();
}
// Names the configured engine, which may not be loaded yet; empty when its build failed.
std::string AudioRecorder::model_name() const {
  std::lock_guard lock(core_->mu);
  return core_->model_name;
}
std::string AudioRecorder::load_error() const {
  std::lock_guard lock(core_->mu);
  return core_->load_error;
}
std::string AudioRecorder::speech_model() const {
  std::lock_guard lock(core_->mu);
  return core_->speech_model;
}
std::string AudioRecorder::device_override() const {
  std::lock_guard lock(core_->mu);
  return core_->device_override;
}
// Written by batch decodes only; a take finished by its live session leaves the earlier value in
// place.
std::string AudioRecorder::last_language() const {
  std::lock_guard lock(core_->mu);
  return core_->last_language;
}
// Reset when a stopped take reaches its live session, not at the start of recording, so until then
// it tells about an earlier take.
bool AudioRecorder::live_fell_back() const { return core_->live_fell_back.load(); }
// Belongs to the most recently started take and is still there after it ends, until the next
// start.
std::optional<winsys::AppIdentity> AudioRecorder::_capture_ctx() const {
  std::lock_guard lock(core_->mu);
  return core_->capture_ctx;
}

}  // namespace vv::stt
