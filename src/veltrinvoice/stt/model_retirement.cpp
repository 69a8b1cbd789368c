/*
 * Rewrites a configuration that still names retired speech or language models, and records what it
 * did so that no change or notice is repeated. sweep() copies the document, lets a Run make four
 * passes over it, then stores the new ledger keys and notes and hands the copy back. The passes
 * look models up in retirement tables held behind a mutex-guarded shared pointer, which
 * ScopedRegistries can swap for a while. Whether a local model is still in the download cache
 * decides between keeping and replacing it. pending_note() and clear_note() later read and empty
 * the stored notes, leaving the ledger alone.
 */
#include "veltrinvoice/stt/model_retirement.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/net/net_errors.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt::model_retirement {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Fills just the online transcription table, so with these tables the speech_model, enhance and
// voice_modes passes depend on entries supplied through ScopedRegistries.
Registries build_registries() {
  Registries r;
  // OpenAI withdrew these transcription models; its current one is the preset's default.
  r.stt_online[{"openai", "gpt-4o-transcribe"}] = {"OpenAI GPT-4o Transcribe", "", "gpt-transcribe"};
  r.stt_online[{"openai", "gpt-4o-mini-transcribe"}] = {"OpenAI GPT-4o mini Transcribe", "", "gpt-transcribe"};
  r.stt_online[{"openai", "whisper-1"}] = {"OpenAI Whisper-1", "", "gpt-transcribe"};
  return r;
}

// Guards the pointer in active_slot(), not the tables: those are const and can be read without the
// lock once a shared_ptr to them is held.
std::mutex g_mu;
// The slot is a function-local static so that it is built on first use, whatever the order of
// static initialisation elsewhere. Callers hold g_mu while they read or replace it.
std::shared_ptr<const Registries>& active_slot() {
  static std::shared_ptr<const Registries> slot = std::make_shared<const Registries>(builtin_registries());
  return slot;
}

bool is_online(const catalog::ModelSpec& spec) { return spec.online || spec.engine == "online"; }

// Returns null when the key is absent or map is not an object. A key that holds JSON null still
// gives a non-null pointer. The pointer leads into map, so it must not be kept across a change to
// map.
const Json* member(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// A value of the wrong type counts as absent. The result is a copy, so a caller can overwrite the
// setting and still quote the old text in its note.
std::optional<std::string> string_member(const Json& map, const char* key) {
  const Json* v = member(map, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string default_text(const Json& defaults, const char* block, const char* key) {
  const Json* b = member(defaults, block);
  if (!b) return {};
  return string_member(*b, key).value_or("");
}

// Makes two spellings of one server compare equal: " host/v1// " becomes "host/v1". Letter case is
// kept, so the comparison stays case-sensitive.
std::string strip_url(std::string_view url) {
  std::string s = util::trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The ledger of a block: its `done` strings (anything else in it does not count).
std::set<std::string> read_ledger(const Json& block) {
  std::set<std::string> out;
  const Json* done = member(block, "done");
  if (done && done->is_array())
    for (const auto& v : *done)
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

// Keeps the stored order and skips empty strings and other types, so a damaged list yields fewer
// notes and not an error.
std::vector<std::string> read_notes(const Json& block) {
  std::vector<std::string> out;
  const Json* note = member(block, "note");
  if (note && note->is_array())
    for (const auto& v : *note)
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  return out;
}

// A mode's id as it appears in ledger keys: text as is, a number in its usual decimal form,
// nothing for any other value.
std::string mode_id_text(const Json& mode) {
  const Json* id = member(mode, "id");
  if (!id) return {};
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number()) return util::printed_form(*id);
  return {};
}

// Falls back from title to id to the word "mode", so a note has a name to show. A title of blanks
// with the id "mail" gives "mail".
std::string mode_title(const Json& mode) {
  if (auto t = string_member(mode, "title")) {
    std::string s = util::trim(*t);
    if (!s.empty()) return s;
  }
  std::string id = util::trim(mode_id_text(mode));
  return id.empty() ? std::string("mode") : id;
}

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// One run of the sweep over a working copy of the configuration.
class Run {
 public:
  // Keeps references to all four arguments, so they must outlive the Run; in sweep() they do.
  Run(const Registries& reg, const Defaults& defaults, const fs::path& root, const std::set<std::string>& ledger)
      : reg_(reg), defaults_(defaults), root_(root), ledger_(ledger) {}

  // A retired model that runs on this device and is still in the cache stays selected and earns
  // one notice. Any other retired selection is replaced.
  void speech_model(Json& cfg) {
    auto id = string_member(cfg, "speech_model");
    if (!id) return;
    auto it = reg_.stt_models.find(*id);
    if (it == reg_.stt_models.end()) return;
    const catalog::ModelSpec& old = it->second.spec;
    // The replacement is optional, and its id may be one the catalog does not know. Either case
    // leaves repl null, and the catalog's default model takes over.
    const catalog::ModelSpec* repl = it->second.replacement ? catalog::get(*it->second.replacement) : nullptr;
    if (!repl) repl = &catalog::default_();
    const std::string name = old.short_name();
    if (!is_online(old) && is_downloaded(old.repo, root_)) {
      // The "kept:stt:" key differs from the "stt:" key below on purpose: after this notice,
      // deleting the model's files must still let a later sweep switch the selection.
      if (!seen("kept:stt:" + *id))
        mark("kept:stt:" + *id, "Speech model: " + name +
                                     " was discontinued. It keeps working on this device, but it won't receive "
                                     "updates and can't be downloaded again once deleted. We suggest switching to " +
                                     repl->short_name() + " in Settings \u2192 Speech model.");
      return;
    }
    // Once a switch is in the ledger it is not made again, so a user who puts the old id back
    // keeps it.
    if (seen("stt:" + *id)) return;
    cfg["speech_model"] = repl->id;
    changed_ = true;
    if (is_online(old)) {
      mark("stt:" + *id, "Speech model: " + name + " is no longer offered. Your selection changed to " +
                             repl->short_name() + ", which runs on this device." + speech_download(*repl) +
                             " Your " + net_errors::provider_label(old.provider) +
                             " API key was kept \u2014 remove it in Settings if you no longer use it.");
    } else {
      mark("stt:" + *id, "Speech model: " + name +
                             " was discontinued and is no longer available. Your selection changed to " +
                             repl->short_name() + "." + speech_download(*repl));
    }
  }

  // Handles the local model first, then the cloud model of each provider. All edits go straight
  // into the block inside cfg through references.
  void enhance(Json& cfg) {
    auto eit = cfg.find("enhance");
    if (eit == cfg.end() || !eit->is_object()) return;
    Json& enh = *eit;
    if (auto repo = string_member(enh, "local_model")) {
      auto it = reg_.local_llms.find(*repo);
      if (it != reg_.local_llms.end()) {
        const Retired& r = it->second;
        // The default local model stands in when the table entry names no replacement, both for
        // the suggestion and for the actual switch.
        const std::string fallback = default_local_model();
        if (is_downloaded(*repo, root_)) {
          if (!seen("kept:local:" + *repo))
            mark("kept:local:" + *repo, "AI enhancement: the local model " + r.label +
                                            " was discontinued. It keeps working on this device, but can't be "
                                            "downloaded again once deleted. We suggest switching to " +
                                            _llm_display(r.replacement.value_or(fallback)) + ".");
        } else if (!seen("local:" + *repo)) {
          const std::string now = r.replacement.value_or(fallback);
          enh["local_model"] = now;
          changed_ = true;
          mark("local:" + *repo, "AI enhancement: the local model " + r.label +
                                     " was discontinued. The local model is now " +
                                     _llm_display(now) + "." +
                                     (is_downloaded(now, root_) ? " It is already downloaded."
                                                                : " It downloads the first time an AI mode runs."));
        }
      }
    }
    for (const char* provider : {"openai", "claude"}) {
      auto pit = enh.find(provider);
      if (pit == enh.end() || !pit->is_object()) continue;
      Json& block = *pit;
      // With a custom server, a model of the same name may be something else entirely, so it is
      // left alone. The claude block has no such test.
      if (std::string(provider) == "openai" && !official_enhance_openai(block)) continue;
      auto model = string_member(block, "model");
      if (!model) continue;
      auto it = reg_.cloud_enhance.find({provider, *model});
      // For example "cloud:claude:m1". The provider is part of the key, so the same model name
      // under two providers is recorded separately.
      const std::string key = std::string("cloud:") + provider + ":" + *model;
      if (it == reg_.cloud_enhance.end() || seen(key)) continue;
      const std::string now = it->second.replacement.value_or(default_text(defaults_.enhance, provider, "model"));
      block["model"] = now;
      changed_ = true;
      mark(key, "AI enhancement: the " + net_errors::provider_label(provider) + " model " + in_quotes(*model) +
                    " was retired. Your setting changed to " + in_quotes(now) + ".");
    }
  }

  // Goes through the modes that pin their own model. A mode without a model text is skipped, since
  // it has no pin to retire.
  void voice_modes(Json& cfg) {
    auto lit = cfg.find("voice_modes");
    if (lit == cfg.end() || !lit->is_array()) return;
    // Pins to OpenAI follow the enhancement block's server: a custom one is left alone.
    bool openai_official = true;
    if (const Json* enh = member(cfg, "enhance"))
      if (const Json* oa = member(*enh, "openai"); oa && oa->is_object())
        openai_official = official_enhance_openai(*oa);
    for (Json& mode : *lit) {
      if (!mode.is_object()) continue;
      auto raw = string_member(mode, "model");
      if (!raw) continue;
      // The trimmed text is used for lookup and key, so " m1 " matches the table entry "m1". Case
      // is kept here, while the provider reference below is also lowercased: " OpenAI " is read as
      // "openai".
      const std::string model = util::trim(*raw);
      if (model.empty()) continue;
      const std::string ref = util::trim(util::to_lower(string_member(mode, "provider_ref").value_or("")));
      const std::string id = mode_id_text(mode);
      const std::string title = mode_title(mode);
      if (ref == "local") {
        auto it = reg_.local_llms.find(model);
        if (it == reg_.local_llms.end()) continue;
        const Retired& r = it->second;
        if (is_downloaded(model, root_)) {
          // The mode's id is in the key, so two modes with different ids pinned to one model each
          // get their own entry, such as "kept:pin:a:m1" and "kept:pin:b:m1". Modes without an id
          // share one key.
          const std::string key = "kept:pin:" + id + ":" + model;
          if (!seen(key))
            mark(key, "AI enhancement: the " + in_quotes(title) + " voice mode uses the discontinued local model " +
                          r.label + ". It keeps working on this device, but can't be downloaded again once deleted.");
        } else {
          const std::string key = "pin:" + id + ":local:" + model;
          if (seen(key)) continue;
          // Without a replacement the pin is emptied, not filled from the defaults as enhance()
          // does. now_text() words the note to match.
          mode["model"] = r.replacement.value_or("");
          changed_ = true;
          mark(key, "AI enhancement: the " + in_quotes(title) + " voice mode used the discontinued local model " +
                        r.label + "; it now uses " + now_text(r) + ".");
        }
      } else if ((ref == "openai" && openai_official) || ref == "claude") {
        // The normalised reference doubles as the table's provider name, which is why it had to be
        // lowercased first.
        auto it = reg_.cloud_enhance.find({ref, model});
        const std::string key = "pin:" + id + ":" + ref + ":" + model;
        if (it == reg_.cloud_enhance.end() || seen(key)) continue;
        mode["model"] = it->second.replacement.value_or("");
        changed_ = true;
        mark(key, "AI enhancement: the " + in_quotes(title) + " voice mode used the retired " +
                      net_errors::provider_label(ref) + " model " + in_quotes(model) + "; it now uses " +
                      now_text(it->second) + ".");
      }
    }
  }

  // Same scheme as the cloud part of enhance(), but with its own table, defaults and key prefix.
  void stt_online(Json& cfg) {
    auto sit = cfg.find("stt_online");
    if (sit == cfg.end() || !sit->is_object()) return;
    // The custom endpoint is always the user's own server.
    for (const char* provider : {"openai", "groq", "deepgram"}) {
      auto pit = sit->find(provider);
      if (pit == sit->end() || !pit->is_object()) continue;
      Json& block = *pit;
      const Json* base = member(block, "base_url");
      const std::string default_url = default_text(defaults_.stt_online, provider, "base_url");
      // A missing base_url is passed as JSON null, which counts as the official server. A block
      // pointing elsewhere is skipped before its model is looked at.
      if (!_official_base_url(base ? *base : Json(), default_url)) continue;
      auto model = string_member(block, "model");
      if (!model) continue;
      auto it = reg_.stt_online.find({provider, *model});
      // The model "whisper-1" in the openai block gives "stt_online:openai:whisper-1". Once that
      // key is in the ledger, choosing the model again is respected.
      const std::string key = std::string("stt_online:") + provider + ":" + *model;
      if (it == reg_.stt_online.end() || seen(key)) continue;
      const std::string now = it->second.replacement.value_or(default_text(defaults_.stt_online, provider, "model"));
      block["model"] = now;
      changed_ = true;
      mark(key, "Online transcription: the " + net_errors::provider_label(provider) + " model " + in_quotes(*model) +
                    " was retired. Your setting changed to " + in_quotes(now) + ".");
    }
  }

  bool changed() const { return changed_; }
  const std::set<std::string>& new_keys() const { return new_keys_; }
  const std::vector<std::string>& new_notes() const { return new_notes_; }

 private:
  // Looks at the ledger as it was before this run, not at new_keys_. Two modes with the same id
  // and model are therefore both updated in one sweep, although they share a key.
  bool seen(const std::string& key) const { return ledger_.count(key) != 0; }

  // Keys and notes are deduplicated separately: two modes with the same title but different ids
  // add two keys, yet an identical note is shown once. Notes keep the order in which the passes
  // made them.
  void mark(const std::string& key, const std::string& note) {
    new_keys_.insert(key);
    if (std::find(new_notes_.begin(), new_notes_.end(), note) == new_notes_.end()) new_notes_.push_back(note);
  }

  // Starts with a space because it is appended to a finished sentence. An online replacement has
  // nothing to download and gives an empty text.
  std::string speech_download(const catalog::ModelSpec& repl) const {
    if (is_online(repl)) return {};
    if (is_downloaded(repl.repo, root_)) return " It is already downloaded, so nothing else is needed.";
    return " It downloads automatically (" + repl.size + ") \u2014 the floating button shows the progress.";
  }

  std::string default_local_model() const { return string_member(defaults_.enhance, "local_model").value_or(""); }

  // The official address comes from the defaults, so a stored address equal to the default also
  // counts as official.
  bool official_enhance_openai(const Json& block) const {
    const Json* base = member(block, "base_url");
    return _official_base_url(base ? *base : Json(), default_text(defaults_.enhance, "openai", "base_url"));
  }

  static std::string now_text(const Retired& r) {
    return r.replacement ? in_quotes(*r.replacement) : std::string("the provider's configured model");
  }

  const Registries& reg_;
  const Defaults& defaults_;
  const fs::path& root_;
  const std::set<std::string>& ledger_;
  std::set<std::string> new_keys_;
  std::vector<std::string> new_notes_;
  // Set when a setting is rewritten, not when a notice about a kept model is added.
  bool changed_ = false;
};

}  // namespace

bool Registries::empty() const {
  return stt_models.empty() && stt_online.empty() && local_llms.empty() && cloud_enhance.empty();
}

const Registries& builtin_registries() {
  static const Registries tables = build_registries();
  return tables;
}

// The returned pointer keeps these tables alive even if they are swapped out while the caller is
// still using them.
std::shared_ptr<const Registries> registries() {
  std::lock_guard lock(g_mu);
  return active_slot();
}

// The tables are built before the lock is taken, so the lock covers just the pointer swap. Nested
// instances must end in reverse order, because each one restores what was active when it began.
ScopedRegistries::ScopedRegistries(Registries tables) {
  auto next = std::make_shared<const Registries>(std::move(tables));
  std::lock_guard lock(g_mu);
  previous_ = std::exchange(active_slot(), std::move(next));
}

ScopedRegistries::~ScopedRegistries() {
  std::lock_guard lock(g_mu);
  active_slot() = std::move(previous_);
}

// ---- Cache probe --------------------------------------------------------------------------------

fs::path default_cache_root() {
  // If the hub library can't name its cache folder, the conventional one under the home directory
  // is used, so callers get a path to probe.
  try {
    return hub::cache_root();
  } catch (...) {
    return fs::path(util::home_dir()) / ".cache" / "huggingface" / "hub";
  }
}

fs::path repo_cache_dir(const std::string& repo_id, const fs::path& cache_root) {
  return cache_root / hub::repo_folder_name(repo_id);
}

fs::path repo_cache_dir(const std::string& repo_id) { return repo_cache_dir(repo_id, default_cache_root()); }

// Counts a model as downloaded when its "snapshots" folder has at least one entry; the files
// inside are not examined. Any error or exception gives false.
bool is_downloaded(const std::string& repo_id, const fs::path& cache_root) {
  try {
    // An embedded NUL would end the path early at the operating system call and probe a different
    // folder.
    if (repo_id.empty() || repo_id.find('\0') != std::string::npos) return false;
    std::error_code ec;
    const fs::path snapshots = repo_cache_dir(repo_id, cache_root) / "snapshots";
    if (!fs::is_directory(snapshots, ec) || ec) return false;
    fs::directory_iterator it(snapshots, ec);
    return !ec && it != fs::directory_iterator();
  } catch (...) {
    return false;
  }
}

bool is_downloaded(const std::string& repo_id) { return is_downloaded(repo_id, default_cache_root()); }

// ---- Sweep --------------------------------------------------------------------------------------

SweepResult sweep(Json& configuration, const Defaults& defaults, const fs::path& cache_root) {
  SweepResult result;
  // Anything but an object, or a set of empty tables, returns with the document untouched.
  if (!configuration.is_object()) return result;
  // Held until the end of the sweep because the Run refers into these tables. All four passes thus
  // see the same set, even if another thread swaps it.
  const std::shared_ptr<const Registries> reg = registries();
  if (reg->empty()) return result;

  // Work on a copy: the caller's document changes only once every step went through.
  Json cfg = configuration;
  // This pointer leads into cfg, which the passes edit, so the block is copied out first. A block
  // that is not an object is treated as empty.
  const Json* old_block_ptr = member(cfg, BLOCK_KEY);
  const Json old_block = old_block_ptr && old_block_ptr->is_object() ? *old_block_ptr : Json::object();
  const std::set<std::string> ledger = read_ledger(old_block);

  Run run(*reg, defaults, cache_root, ledger);
  run.speech_model(cfg);
  run.enhance(cfg);
  run.voice_modes(cfg);
  run.stt_online(cfg);

  // A notice about a kept model changes no setting but still has to be saved; otherwise it would
  // return on every sweep.
  if (!run.new_keys().empty() || !run.new_notes().empty()) {
    std::set<std::string> done = ledger;  // std::set orders by byte, which is code-point order in UTF-8
    done.insert(run.new_keys().begin(), run.new_keys().end());
    // Notes not yet cleared stay ahead of the new ones, and a text already waiting is not added
    // twice.
    std::vector<std::string> notes = read_notes(old_block);
    for (const auto& n : run.new_notes())
      if (std::find(notes.begin(), notes.end(), n) == notes.end()) notes.push_back(n);
    // Starting from the old block preserves members other than "done" and "note".
    Json block = old_block;
    block["done"] = Json(std::vector<std::string>(done.begin(), done.end()));
    block["note"] = Json(notes);
    cfg[BLOCK_KEY] = std::move(block);
    result.changed = true;
    // Returns just this run's notes, while the stored list may also hold earlier ones.
    result.notes = run.new_notes();
  }
  result.changed = result.changed || run.changed();
  // The one write to the caller's document. An exception in any earlier step leaves it as it was.
  if (result.changed) configuration = std::move(cfg);
  return result;
}

SweepResult sweep(Json& configuration, const Defaults& defaults) {
  return sweep(configuration, defaults, default_cache_root());
}

std::vector<std::string> pending_note(const Json& configuration) {
  const Json* block = member(configuration, BLOCK_KEY);
  return block ? read_notes(*block) : std::vector<std::string>{};
}

bool clear_note(Json& configuration) {
  // Besides avoiding a needless change, this proves that the block exists and is an object, so the
  // lookups below don't insert anything.
  if (pending_note(configuration).empty()) return false;
  Json block = configuration[BLOCK_KEY];
  // Only the notes are emptied. The "done" list must stay, or the next sweep would repeat its
  // notices and changes.
  block["note"] = Json::array();
  configuration[BLOCK_KEY] = std::move(block);
  return true;
}

// ---- Lookups ------------------------------------------------------------------------------------

std::optional<catalog::ModelSpec> retired_stt_spec(const std::string& model_id) {
  const auto reg = registries();
  auto it = reg->stt_models.find(model_id);
  if (it == reg->stt_models.end()) return std::nullopt;
  // Returned by value, so the result stays valid after the tables are swapped.
  return it->second.spec;
}

// Lists retired models that are still on disk. Online ones have no files here and are left out.
std::vector<catalog::ModelSpec> discontinued_stt_specs(const fs::path& cache_root) {
  std::vector<catalog::ModelSpec> out;
  const auto reg = registries();
  for (const auto& [id, r] : reg->stt_models)
    if (!is_online(r.spec) && is_downloaded(r.spec.repo, cache_root)) out.push_back(r.spec);
  return out;
}

std::vector<catalog::ModelSpec> discontinued_stt_specs() { return discontinued_stt_specs(default_cache_root()); }

// Here the table's key is itself the repository id, so it is probed directly and returned beside a
// copy of its entry.
std::vector<std::pair<std::string, Retired>> discontinued_llm_repos(const fs::path& cache_root) {
  std::vector<std::pair<std::string, Retired>> out;
  const auto reg = registries();
  for (const auto& [repo, r] : reg->local_llms)
    if (is_downloaded(repo, cache_root)) out.emplace_back(repo, r);
  return out;
}

std::vector<std::pair<std::string, Retired>> discontinued_llm_repos() {
  return discontinued_llm_repos(default_cache_root());
}

// Null, blank text, or the default address with different trailing slashes counts as official:
// with the default "host/v1", a stored "host/v1/" matches. A value of any other type does not.
bool _official_base_url(const Json& stored, const std::string& default_url) {
  if (stored.is_null()) return true;
  if (!stored.is_string()) return false;
  const std::string s = strip_url(stored.get_ref<const std::string&>());
  return s.empty() || s == strip_url(default_url);
}

// Shows the part after the last slash: "org/model-7b/" becomes "model-7b". Text made of slashes
// alone would leave nothing, so it is returned unchanged.
std::string _llm_display(const std::string& repo_id) {
  std::string id = repo_id;
  while (!id.empty() && id.back() == '/') id.pop_back();
  auto pos = id.rfind('/');
  std::string last = pos == std::string::npos ? id : id.substr(pos + 1);
  return last.empty() ? repo_id : last;
}

}  // namespace vv::stt::model_retirement
