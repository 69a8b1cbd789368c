/*
 * Turns a model repository id or a folder path into generated text by way of the ONNX GenAI
 * runtime. The free functions choose one build folder, size the download and judge whether a
 * cached copy is whole, without calling the runtime. Work that needs the model goes through
 * ensure_loaded, which tries a local folder, then the cache, then a download, and hands out a
 * shared pointer that keeps the runtime objects alive for the caller. lock_ guards the loaded
 * model and plan_lock_ the download plan; a load that downloads takes plan_lock_ while it holds
 * lock_, so code under plan_lock_ must not start a load.
 */
#include "veltrinvoice/text/local_llm.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "veltrinvoice/text/genai_runtime.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::local_llm {

namespace fs = std::filesystem;

namespace {

// Changes the bytes A to Z alone, whatever the locale, so UTF-8 sequences pass through intact and
// the length stays the same.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Looks anywhere in the path, so a parent folder named "CPU_and_mobile" marks the builds below it
// as well.
bool preferred_build(std::string_view path) {
  const std::string low = ascii_lower(path);
  return low.find("cpu") != std::string::npos || low.find("mobile") != std::string::npos;
}

// "a/b/genai_config.json" gives "a/b". A name without a slash gives an empty string, which
// plan_from_listing reads as the repository root.
std::string parent_of(std::string_view repo_path) {
  const size_t slash = repo_path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(repo_path.substr(0, slash));
}

std::string file_name_of(std::string_view repo_path) {
  const size_t slash = repo_path.rfind('/');
  return std::string(slash == std::string_view::npos ? repo_path : repo_path.substr(slash + 1));
}

// Every folder at or below `root` that holds the marker file (links followed; cycles and
// unreadable folders skipped).
std::vector<fs::path> marker_folders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The iterator below yields entries under the root but never the root itself, so the root is
  // tested on its own.
  if (fs::is_regular_file(root / MARKER_FILE, ec)) out.push_back(root);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // An error while opening or advancing ends the walk, and the folders found so far are still
  // returned.
  for (; !ec && it != end; it.increment(ec)) {
    // Entries directly under the root have depth 0. Anything deeper than 16 is neither examined
    // nor entered, which bounds the walk.
    if (it.depth() > 16) {
      it.disable_recursion_pending();
      continue;
    }
    // A separate error code keeps one failed file check from ending the loop, which tests `ec`.
    std::error_code e2;
    if (it->path().filename() == MARKER_FILE && it->is_regular_file(e2)) out.push_back(it->path().parent_path());
  }
  // Directory order is unspecified, and std::unique drops adjacent equals only, so the sort has to
  // come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool is_skipped_variant(std::string_view repo_path) {
  // The patterns are written in lower case, so the path is folded to match: "GPU/model.onnx" is
  // compared as "gpu/model.onnx".
  const std::string low = ascii_lower(repo_path);
  for (std::string_view pattern : SKIP_VARIANTS)
    if (hub::matches_pattern(low, pattern)) return true;
  return false;
}

// Sorts its own copy and takes the front. From "fp16", "cpu_and_mobile/int4" and "cpu/a" the
// winner is "cpu/a": the two cpu paths beat the shorter "fp16", then length decides between them.
std::optional<std::string> best_build_folder(std::vector<std::string> folders) {
  if (folders.empty()) return std::nullopt;
  std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    const bool pa = preferred_build(a), pb = preferred_build(b);
    if (pa != pb) return pa;
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;  // a fixed choice between equals
  });
  return folders.front();
}

// Leaves `files` unset unless several folders hold a marker and the best of them is not the root.
// An unset list makes fetch hand the skip patterns to the hub instead.
DownloadPlan plan_from_listing(const std::vector<hub::RepoFile>& listing) {
  // These pointers refer into `listing`, which stays unchanged and outlives them.
  std::vector<const hub::RepoFile*> kept;
  std::vector<std::string> candidates;
  for (const auto& f : listing) {
    if (is_skipped_variant(f.path)) continue;
    kept.push_back(&f);
    if (file_name_of(f.path) == MARKER_FILE) candidates.push_back(parent_of(f.path));
  }
  DownloadPlan plan;
  const auto best = best_build_folder(candidates);
  // One candidate leaves nothing to choose between, and an empty best folder means the build sits
  // at the root, where a folder prefix can't select its files.
  if (candidates.size() > 1 && best && !best->empty()) {
    // The closing slash keeps "cpu" from also taking the files of "cpu-int4/".
    const std::string prefix = *best + "/";
    std::vector<std::string> files;
    for (const auto* f : kept) {
      // Files at the top of the repository are kept beside the chosen build; those of the other
      // builds drop out of both the list and the total.
      if (f->path.find('/') == std::string::npos || f->path.compare(0, prefix.size(), prefix) == 0) {
        files.push_back(f->path);
        plan.total_bytes += f->size;
      }
    }
    plan.files = std::move(files);
    return plan;
  }
  for (const auto* f : kept) plan.total_bytes += f->size;
  return plan;
}

// A prompt of 100 tokens gets room for 612 more, so 712 in all. With 3000 tokens the sum is 6512,
// which a context of 4096 cuts to 4096.
int token_budget(int prompt_tokens, int context_length) {
  // The prompt counts twice in the sum, so the arithmetic runs in long long and narrows to int
  // after the cap. A negative count is taken as 0.
  const long long p = std::max(0, prompt_tokens);
  const long long room = std::max<long long>(MIN_NEW_TOKENS, p + NEW_TOKEN_SLACK);
  return static_cast<int>(std::min<long long>(p + room, context_length));
}

std::string strip_reasoning(std::string_view text) {
  std::string out = util::trim(text);
  static constexpr std::string_view close = "</think>", open = "<think>";
  // Searching from the back drops all reasoning blocks at once, together with any text between
  // them.
  if (const size_t at = out.rfind(close); at != std::string::npos) out = out.substr(at + close.size());
  // An opening tag with no closing tag loses just the tag: "<think>plan" becomes "plan". The
  // search resumes at the same position because the erase moved the following text there.
  for (size_t at = out.find(open); at != std::string::npos; at = out.find(open, at)) out.erase(at, open.size());
  return util::trim(out);
}

// Ends with an opened assistant turn, so the model's continuation is the answer itself. Both texts
// are inserted as given.
std::string chatml_prompt(std::string_view system, std::string_view user) {
  std::string p = "<|im_start|>system\n";
  p.append(system).append("<|im_end|>\n<|im_start|>user\n");
  p.append(user).append("<|im_end|>\n<|im_start|>assistant\n");
  return p;
}

int read_context_length(const fs::path& genai_config) {
  std::ifstream in(genai_config, std::ios::binary);
  if (!in) return DEFAULT_CONTEXT;
  std::stringstream buf;
  buf << in.rdbuf();
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into the default.
  const auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return DEFAULT_CONTEXT;
  const auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return DEFAULT_CONTEXT;
  const auto ctx = model->find("context_length");
  // A fractional number or a quoted one such as "4096" is no integer here and gives the default.
  if (ctx == model->end() || !ctx->is_number_integer()) return DEFAULT_CONTEXT;
  const auto v = ctx->get<long long>();
  if (v <= 0) return DEFAULT_CONTEXT;
  // The cap keeps the cast within the range of int, however large the stored number is.
  return static_cast<int>(std::min<long long>(v, 1LL << 30));
}

// Ranks full paths by the same ordering that plan_from_listing applies to repository paths.
fs::path model_folder(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& f : marker_folders(root)) found.push_back(f.string());
  const auto best = best_build_folder(found);
  return best ? fs::path(*best) : root;
}

// "~/models/x" is looked up below the home folder and other text is used as a path as it stands.
// An id like "owner/name" is therefore first tried relative to the working directory, and a folder
// found there wins over the hub.
std::optional<fs::path> local_folder(const std::string& repo) {
  if (repo.empty()) return std::nullopt;
  fs::path p;
  if (repo == "~")
    p = util::home_dir();
  else if (repo.rfind("~/", 0) == 0)
    p = fs::path(util::home_dir()) / repo.substr(2);
  else
    p = repo;
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  return std::nullopt;
}

namespace {

// Walks the protobuf framing of an ONNX file front to back; payloads (weights kept inside the
// file) are skipped by seeking, never read.
class ProtoReader {
 public:
  // Thrown when the framing does not fit its window or the stream runs dry. onnx_external_data
  // catches it and reports no external weights.
  struct Damaged {};
  // The window runs from `pos` up to but not including `end`, both counted from the start of the
  // stream. Nested readers share one stream, so while an inner one is at work the outer one must
  // not read until it has jumped to a new position.
  ProtoReader(std::istream& in, std::uint64_t pos, std::uint64_t end) : in_(in), pos_(pos), end_(end) {
    in_.seekg(static_cast<std::streamoff>(pos_));
  }

  std::uint64_t end() const { return end_; }
  std::uint64_t pos() const { return pos_; }

  // False means the window ended cleanly between two fields. The tag packs the field number above
  // three bits of wire type: 58 is field 7 with wire type 2. The caller must then consume the
  // payload by reading or skipping it, or the next tag is read from the wrong place.
  bool field(std::uint32_t& number, int& wire) {
    if (pos_ >= end_) return false;
    const std::uint64_t tag = varint();
    number = static_cast<std::uint32_t>(tag >> 3);
    wire = static_cast<int>(tag & 7);
    if (number == 0) throw Damaged{};
    return true;
  }
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow: the
  // bytes AC 02 give 44 + 256 = 300. A number that has not ended after ten bytes is damaged.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= end_) throw Damaged{};
      const int c = in_.get();
      if (c == std::char_traits<char>::eof()) throw Damaged{};
      ++pos_;
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return v;
    }
    throw Damaged{};
  }
  std::uint64_t length() {
    const std::uint64_t n = varint();
    // Compares with the space left rather than adding to pos_, since a huge length could wrap the
    // sum. pos_ never exceeds end_, so the subtraction can't wrap.
    if (n > end_ - pos_) throw Damaged{};
    return n;
  }
  std::string bytes(std::uint64_t n) {
    // The size limit stops a damaged length from asking for a huge buffer. It suits the short
    // external-data entries this is used for; larger payloads are skipped.
    if (n > end_ - pos_ || n > 65536) throw Damaged{};
    std::string out(n, '\0');
    in_.read(out.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::uint64_t>(in_.gcount()) != n) throw Damaged{};
    pos_ += n;
    return out;
  }
  // Landing exactly on the end is allowed and makes the next field() call return false.
  void jump_to(std::uint64_t pos) {
    if (pos > end_) throw Damaged{};
    pos_ = pos;
    in_.seekg(static_cast<std::streamoff>(pos_));
  }
  void skip(int wire) {
    switch (wire) {
      case 0: varint(); return;
      case 1: jump_to(pos_ + 8); return;
      case 2: {
        const std::uint64_t n = length();
        jump_to(pos_ + n);
        return;
      }
      case 5: jump_to(pos_ + 4); return;
      // Wire types 3 and 4, the old group markers, count as damage like any unknown type.
      default: throw Damaged{};
    }
  }

 private:
  std::istream& in_;
  // pos_ mirrors the stream's own position: each read advances both and jump_to sets both.
  std::uint64_t pos_, end_;
};

// Field numbers of onnx.proto: ModelProto.graph, GraphProto.initializer, TensorProto's
// external_data and data_location, StringStringEntryProto's key and value.
constexpr std::uint32_t MODEL_GRAPH = 7, GRAPH_INITIALIZER = 5, TENSOR_EXTERNAL_DATA = 13, TENSOR_DATA_LOCATION = 14;
constexpr std::uint32_t ENTRY_KEY = 1, ENTRY_VALUE = 2;

std::optional<std::uint64_t> decimal(const std::string& text) {
  // Nineteen digits fit in 64 unsigned bits whatever they are, so the sum below can't overflow.
  // Signs and blanks are refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// One tensor: where its external bytes lie, if it keeps them outside.
void read_tensor(ProtoReader& r, std::map<std::string, std::uint64_t>& out) {
  // Fields may arrive in any order, so the values are gathered first and judged after the loop.
  std::string location;
  std::uint64_t offset = 0, length = 0;
  bool external = false;
  std::uint32_t number;
  int wire;
  while (r.field(number, wire)) {
    if (number == TENSOR_DATA_LOCATION && wire == 0) {
      // The value 1 is ONNX's EXTERNAL; any other means the tensor's bytes lie inside the model
      // file.
      external = r.varint() == 1;
    } else if (number == TENSOR_EXTERNAL_DATA && wire == 2) {
      // The entry is copied out and parsed by a reader of its own that starts at 0, which leaves
      // `r` just behind the entry whatever happens inside.
      const std::string entry = r.bytes(r.length());
      std::istringstream mem(entry);
      ProtoReader e(mem, 0, entry.size());
      std::string key, value;
      std::uint32_t n2;
      int w2;
      while (e.field(n2, w2)) {
        if (n2 == ENTRY_KEY && w2 == 2) {
          key = e.bytes(e.length());
        } else if (n2 == ENTRY_VALUE && w2 == 2) {
          value = e.bytes(e.length());
        } else {
          e.skip(w2);
        }
      }
      // Compared after the whole entry is read, because the value may come before its key.
      if (key == "location") location = value;
      // An unreadable number counts as 0, which can only lower the size asked for.
      if (key == "offset") offset = decimal(value).value_or(0);
      if (key == "length") length = decimal(value).value_or(0);
    } else {
      r.skip(wire);
    }
  }
  if (!external || location.empty()) return;
  // A sum too large for 64 bits becomes the maximum instead of wrapping to a small number that any
  // file would satisfy.
  const std::uint64_t need = offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
  std::uint64_t& have = out[location];
  // Tensors share weight files, so the furthest end counts: one at 0 with 4096 bytes and one at
  // 4096 with 1000 bytes need 5096.
  have = std::max(have, need);
}

// Runs `each` over the window of every length-delimited field `number` inside `r`.
template <typename F>
void each_message(ProtoReader& r, std::istream& in, std::uint32_t number, F each) {
  // `in` must be the stream that `r` reads from.
  std::uint32_t n;
  int wire;
  while (r.field(n, wire)) {
    if (n == number && wire == 2) {
      const std::uint64_t len = r.length();
      const std::uint64_t end = r.pos() + len;
      ProtoReader inner(in, r.pos(), end);
      each(inner);
      // The inner reader moved the stream but not the position held by `r`. The jump brings the
      // two together again, even when `each` stopped before the end of its message.
      r.jump_to(end);
    } else {
      r.skip(wire);
    }
  }
}

bool ends_with_onnx(std::string_view name) {
  const std::string low = ascii_lower(name);
  // A file named just ".onnx" does not count, and the ending may be in any case.
  return low.size() > 5 && low.compare(low.size() - 5, 5, ".onnx") == 0;
}

// Every "filename" the model section of a genai_config.json names (decoder, embeddings,
// vision and speech parts alike).
void collect_filenames(const nlohmann::json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      // A "filename" that holds something other than text is searched like any other value.
      // Repeated names are kept here and dropped by required_model_files.
      if (it.key() == "filename" && it.value().is_string())
        out.push_back(it.value().get<std::string>());
      else
        collect_filenames(it.value(), out);
    }
  } else if (node.is_array()) {
    for (const auto& item : node) collect_filenames(item, out);
  }
}

}  // namespace

std::map<std::string, std::uint64_t> onnx_external_data(const fs::path& onnx) {
  std::map<std::string, std::uint64_t> out;
  try {
    std::ifstream in(onnx, std::ios::binary);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(onnx, ec);
    if (!in || ec) return {};
    ProtoReader model(in, 0, size);
    // Three windows nest over one stream: the file, its graph, then one initializer at a time.
    each_message(model, in, MODEL_GRAPH, [&](ProtoReader& graph) {
      each_message(graph, in, GRAPH_INITIALIZER, [&](ProtoReader& tensor) { read_tensor(tensor, out); });
    });
  } catch (...) {
    // Drops what was gathered before the damage, so callers never see a partial map.
    return {};
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::uint64_t>>> required_model_files(const fs::path& folder) {
  std::error_code ec;
  const fs::path marker = folder / MARKER_FILE;
  if (!fs::is_regular_file(marker, ec)) return std::nullopt;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  const auto config = nlohmann::json::parse(buf.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;

  std::vector<std::string> models;
  if (auto model = config.find("model"); model != config.end()) collect_filenames(*model, models);
  // Reached when the config names no file; the .onnx files lying directly in the folder then stand
  // in.
  if (models.empty()) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code e2;
      if (ends_with_onnx(name) && it->is_regular_file(e2)) models.push_back(name);
    }
    std::sort(models.begin(), models.end());
  }
  if (models.empty()) return std::nullopt;

  // A size of 0 asks that the file exist without setting a least size.
  std::vector<std::pair<std::string, std::uint64_t>> out{{MARKER_FILE, 0}};
  for (const std::string& name : models) {
    if (!hub::safe_repo_path(name)) return std::nullopt;
    out.emplace_back(name, 0);
    // A named model that is absent stays in the list without its weights, so the size check in
    // cached_model_root still fails on it.
    if (!ends_with_onnx(name) || !fs::is_regular_file(folder / name, ec)) continue;
    // Locations are relative to the model file: "onnx/model.onnx" naming "model.onnx.data" needs
    // "onnx/model.onnx.data".
    const fs::path beside = fs::path(name).parent_path();
    for (const auto& [location, size] : onnx_external_data(folder / name)) {
      const std::string path = (beside / location).lexically_normal().generic_string();
      // The runtime refuses weights outside the model's folder; so does this check.
      if (!hub::safe_repo_path(path)) return std::nullopt;
      out.emplace_back(path, size);
    }
  }
  std::sort(out.begin(), out.end());
  // Drops equal pairs of path and size. A path listed with two different sizes keeps both, and the
  // larger one then decides.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<fs::path> cached_model_root(const std::string& repo_id, const fs::path& cache_root) {
  try {
    const auto repo = hub::scan_repo(repo_id, cache_root);
    if (!repo) return std::nullopt;
    hub::HubOptions where;
    where.cache_dir = cache_root;
    for (const auto& rev : repo->revisions) {
      const fs::path folder = model_folder(rev.snapshot_path);
      const auto needed = required_model_files(folder);
      if (!needed) continue;
      // The hub's rule for a usable snapshot, narrowed to what this build reads: each file
      // resolves (a file another client was still fetching has no link yet) and no link dangles.
      const fs::path inside = folder.lexically_relative(rev.snapshot_path);
      hub::SnapshotRequest request;
      // Naming the commit ties the check to this very revision.
      request.revision = rev.commit;
      std::vector<std::string> files;
      // Names relative to the build become relative to the snapshot: "cpu/int4" and "model.onnx"
      // give "cpu/int4/model.onnx", and a build at the snapshot root gives plain "model.onnx".
      for (const auto& [name, size] : *needed) files.push_back((inside / name).lexically_normal().generic_string());
      request.files = std::move(files);
      if (!hub::cached_snapshot(repo_id, request, where)) continue;
      // And large enough: weights cut short hold fewer bytes than the graph says.
      const bool whole = std::all_of(needed->begin(), needed->end(), [&](const auto& need) {
        std::error_code e;
        const auto size = fs::file_size(folder / need.first, e);
        // On failure file_size returns the largest possible number, which would pass the
        // comparison, so the error is tested first.
        return !e && size >= need.second;
      });
      // Returns the snapshot rather than the build folder; ensure_loaded runs model_folder on it
      // again.
      if (whole) return rev.snapshot_path;
    }
  } catch (...) {
  }
  return std::nullopt;
}

// ---- Provider --------------------------------------------------------------------------

namespace {

// Owns one object the runtime made, and frees it through the runtime's own function.
template <typename T>
class Owned {
 public:
  using Free = void (*)(T*);
  Owned() = default;
  Owned(T* object, Free free) : object_(object), free_(free) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // The source is left empty, so the object is freed once, by its new owner.
  Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)), free_(other.free_) {}
  Owned& operator=(Owned&& other) noexcept {
    // Without this test a self-move would free the object and lose it.
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      free_ = other.free_;
    }
    return *this;
  }
  ~Owned() { reset(); }
  void reset() {
    if (object_ != nullptr) free_(object_);
    object_ = nullptr;
  }
  T* get() const { return object_; }

 private:
  T* object_ = nullptr;
  Free free_ = nullptr;
};

// A text the runtime returned, copied out and freed.
std::string take_string(const genai::Runtime& rt, const char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) rt.api().DestroyString(text);
  return out;
}

}  // namespace

// The runtime objects of one load; a generation holds them until it returns, so an unload
// during a generation frees them only afterwards. The runtime itself is held longest (it is
// declared first): the last load to go releases it.
struct OnnxGenaiProvider::Loaded {
  std::shared_ptr<const genai::Runtime> runtime;
  Owned<OgaModel> model;
  Owned<OgaTokenizer> tokenizer;
  int context_length = DEFAULT_CONTEXT;
  // The tokenizer was made from the model and goes first. Both must go while the runtime is still
  // held, since their free functions come from it.
  ~Loaded() {
    tokenizer.reset();
    model.reset();
  }
};

OnnxGenaiProvider::OnnxGenaiProvider(std::string model_repo, hub::HubOptions hub)
    : model_repo_(std::move(model_repo)), hub_(std::move(hub)) {}

OnnxGenaiProvider::~OnnxGenaiProvider() = default;

bool OnnxGenaiProvider::available() {
  // The runtime is loaded with the first model; whether it can be is asked once up front, so
  // a machine without it never shows a local mode as ready only to fail every run.
  return !model_repo_.empty() && genai::library_available();
}

DownloadPlan OnnxGenaiProvider::download_plan() {
  // Held while the hub is asked, so callers arriving together wait for one listing and share its
  // result.
  std::lock_guard lk(plan_lock_);
  if (!plan_) {
    try {
      plan_ = plan_from_listing(hub::list_repo_files(model_repo_, hub::DEFAULT_REVISION, hub_));
    } catch (...) {
      plan_ = DownloadPlan{};  // offline or not a hub repository: never asked again
    }
  }
  return *plan_;
}

// Looks at the disk alone and asks no hub.
bool OnnxGenaiProvider::is_cached() {
  try {
    if (local_folder(model_repo_)) return true;
    return cached_model_root(model_repo_, hub_.resolved_cache_dir()).has_value();
  } catch (...) {
    return false;
  }
}

fs::path OnnxGenaiProvider::fetch() {
  if (auto local = local_folder(model_repo_)) return *local;
  const DownloadPlan plan = download_plan();
  hub::SnapshotRequest req;
  // An explicit list already leaves out the skipped variants; without one the hub gets the
  // patterns that sized the plan.
  if (plan.files) {
    req.files = plan.files;
  } else {
    req.ignore_patterns.assign(std::begin(SKIP_VARIANTS), std::end(SKIP_VARIANTS));
  }
  return hub::snapshot_download(model_repo_, req, hub_);
}

void OnnxGenaiProvider::download() {
  if (local_folder(model_repo_)) return;
  fetch();
}

double OnnxGenaiProvider::download_total_mb() {
  try {
    if (local_folder(model_repo_)) return 0.0;
    // Decimal megabytes: 2,500,000,000 bytes give 2500. A plan that could not be resolved also
    // gives 0.
    return static_cast<double>(download_plan().total_bytes) / 1'000'000.0;
  } catch (...) {
    return 0.0;
  }
}

std::shared_ptr<OnnxGenaiProvider::Loaded> OnnxGenaiProvider::ensure_loaded() {
  // Held through the download and the load, so a second caller waits and then receives the same
  // model. If a step throws, loaded_ stays empty and the next call starts afresh.
  std::lock_guard lk(lock_);
  if (loaded_) return loaded_;
  fs::path root;
  if (auto local = local_folder(model_repo_)) {
    root = *local;
  } else if (auto cached = cached_model_root(model_repo_, hub_.resolved_cache_dir())) {
    root = *cached;
  } else {
    root = fetch();
  }
  const fs::path folder = model_folder(root);
  // Built in a local and published at the end, so loaded_ never refers to a half-loaded model.
  auto loaded = std::make_shared<Loaded>();
  loaded->context_length = read_context_length(folder / MARKER_FILE);
  loaded->runtime = genai::acquire();
  const genai::Runtime& rt = *loaded->runtime;
  OgaModel* model = nullptr;
  rt.check(rt.api().CreateModel(folder.string().c_str(), &model));
  // Takes ownership before the tokenizer is made, so a failure there still frees the model.
  loaded->model = Owned<OgaModel>(model, rt.api().DestroyModel);
  OgaTokenizer* tokenizer = nullptr;
  rt.check(rt.api().CreateTokenizer(model, &tokenizer));
  loaded->tokenizer = Owned<OgaTokenizer>(tokenizer, rt.api().DestroyTokenizer);
  // Kept after an unload, unlike loaded_ and is_loaded_.
  context_length_ = loaded->context_length;
  loaded_ = std::move(loaded);
  is_loaded_ = true;
  return loaded_;
}

void OnnxGenaiProvider::prepare() { ensure_loaded(); }

// Reads the atomic flag without lock_, so the answer does not wait for a load in progress.
bool OnnxGenaiProvider::is_loaded() { return is_loaded_.load(); }

void OnnxGenaiProvider::unload() {
  // Declared outside the inner block so that it outlives the lock guard.
  std::shared_ptr<Loaded> dropped;
  {
    std::lock_guard lk(lock_);
    dropped = std::move(loaded_);
    loaded_.reset();
    is_loaded_ = false;
  }
  // Freed here, outside the lock, unless a generation still holds it.
}

namespace {

std::string apply_template(const genai::Runtime& rt, const OgaTokenizer* tok, const std::string& messages) {
  const char* out = nullptr;
  // The `true` asks for the opening of the assistant's turn at the end of the prompt.
  rt.check(rt.api().TokenizerApplyChatTemplate(tok, "", messages.c_str(), nullptr, true, &out));
  return take_string(rt, out);
}

// Tries the tokenizer's template with both roles, then with the system text folded into the user
// message for templates that refuse a system role, and last writes ChatML by hand. An exception
// moves on to the next form.
std::pair<std::string, PromptForm> build_prompt(const genai::Runtime& rt, const OgaTokenizer* tok,
                                                const std::string& system, const std::string& user) {
  using J = nlohmann::json;
  const J both = J::array({J{{"role", "system"}, {"content", system}}, J{{"role", "user"}, {"content", user}}});
  try {
    // The replace handler swaps invalid UTF-8 for U+FFFD, where the default one would throw and so
    // change the prompt form.
    const std::string messages = both.dump(-1, ' ', false, J::error_handler_t::replace);
    return {apply_template(rt, tok, messages), PromptForm::ChatTemplate};
  } catch (const std::exception&) {
  }
  try {
    const J one = J::array({J{{"role", "user"}, {"content", system + "\n\n" + user}}});
    const std::string messages = one.dump(-1, ' ', false, J::error_handler_t::replace);
    return {apply_template(rt, tok, messages), PromptForm::UserOnlyTemplate};
  } catch (const std::exception&) {
  }
  return {chatml_prompt(system, user), PromptForm::ChatML};
}

std::vector<int32_t> encode(const genai::Runtime& rt, const OgaTokenizer* tok, const std::string& text) {
  OgaSequences* raw = nullptr;
  rt.check(rt.api().CreateSequences(&raw));
  const Owned<OgaSequences> seqs(raw, rt.api().DestroySequences);
  rt.check(rt.api().TokenizerEncode(tok, text.c_str(), raw));
  if (rt.api().SequencesCount(raw) == 0) return {};
  const int32_t* data = rt.api().SequencesGetSequenceData(raw, 0);
  const size_t count = rt.api().SequencesGetSequenceCount(raw, 0);
  // The data belongs to the sequences object, so it is copied into the result before that object
  // is freed.
  return {data, data + count};
}

}  // namespace

std::pair<std::string, PromptForm> OnnxGenaiProvider::prompt_text(const std::string& system, const std::string& user) {
  const auto held = ensure_loaded();
  return build_prompt(*held->runtime, held->tokenizer.get(), system, user);
}

// Follows the steps generate takes before it creates its generator, so the two must be changed
// together.
int OnnxGenaiProvider::token_budget_for(const std::string& system, const std::string& user) {
  const auto held = ensure_loaded();
  const genai::Runtime& rt = *held->runtime;
  const auto tokens = encode(rt, held->tokenizer.get(), build_prompt(rt, held->tokenizer.get(), system, user).first);
  return token_budget(static_cast<int>(tokens.size()), held->context_length);
}

std::string OnnxGenaiProvider::generate(const std::string& system, const std::string& user) {
  // Holding this pointer, not lock_, keeps the model alive, so an unload can return at once during
  // a long generation.
  const std::shared_ptr<Loaded> held = ensure_loaded();
  const genai::Runtime& rt = *held->runtime;
  const genai::Api& api = rt.api();
  const OgaTokenizer* tok = held->tokenizer.get();
  const std::vector<int32_t> prompt = encode(rt, tok, build_prompt(rt, tok, system, user).first);
  const int budget = token_budget(static_cast<int>(prompt.size()), held->context_length);

  OgaGeneratorParams* raw_params = nullptr;
  rt.check(api.CreateGeneratorParams(held->model.get(), &raw_params));
  const Owned<OgaGeneratorParams> params(raw_params, api.DestroyGeneratorParams);
  // max_length covers prompt and answer together, which is why token_budget includes the prompt.
  rt.check(api.GeneratorParamsSetSearchNumber(raw_params, "max_length", budget));
  // Sampling off means greedy choice: the likeliest token is taken at each step.
  rt.check(api.GeneratorParamsSetSearchBool(raw_params, "do_sample", false));
  OgaGenerator* raw_generator = nullptr;
  rt.check(api.CreateGenerator(held->model.get(), raw_params, &raw_generator));
  const Owned<OgaGenerator> generator(raw_generator, api.DestroyGenerator);
  rt.check(api.GeneratorAppendTokens(raw_generator, prompt.data(), prompt.size()));
  std::vector<int32_t> answer;
  while (!api.GeneratorIsDone(raw_generator)) {
    rt.check(api.GeneratorGenerateNextToken(raw_generator));
    const int32_t* next = nullptr;
    size_t count = 0;
    rt.check(api.GeneratorGetNextTokens(raw_generator, &next, &count));
    if (count == 0) break;
    // A single prompt is run, so the first entry is the new token. It is copied because the array
    // is the runtime's.
    answer.push_back(next[0]);
  }
  const char* decoded = nullptr;
  // Decoded in one go, since one character may be spread over several tokens.
  rt.check(api.TokenizerDecode(tok, answer.data(), answer.size(), &decoded));
  return strip_reasoning(take_string(rt, decoded));
}

}  // namespace vv::local_llm
