/*
 * Checks a recognizer's files before sherpa-onnx loads them, so that a mismatch which could end
 * the process or yield empty text becomes an EngineError naming the file. `check_offline_model`
 * looks at the token table first and then picks one check by model type, which reads the metadata,
 * tensor lists or tokenizer files that kind needs. A breach throws at once, so the first one found
 * is the one reported. The Whisper check alone may change the settings and return warnings.
 */
#include "veltrinvoice/stt/model_checks.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <map>
#include <set>
#include <sstream>

#include "veltrinvoice/stt/onnx_meta.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {

namespace fs = std::filesystem;

namespace {

// Marked noreturn, so callers can use an optional right after `if (!v) refuse(...)` without
// another branch.
[[noreturn]] void refuse(const std::string& file, const std::string& what) {
  throw EngineError("sherpa-onnx: the model file " + file + " " + what);
}

// An integer key as sherpa-onnx reads it: missing or empty is fatal, the value is taken by
// atoi (so junk reads as 0), and a negative value is fatal.
int meta_int(const OnnxModelInfo& m, const std::string& file, const std::string& key) {
  auto v = m.meta(key);
  if (!v) refuse(file, "lacks the metadata key '" + key + "'");
  // "24abc" reads as 24, and "-1" is refused by the next line. Many callers drop the result,
  // because they want the refusal and not the number.
  int n = std::atoi(v->c_str());
  if (n < 0) refuse(file, "has an invalid value for '" + key + "' (" + *v + ")");
  return n;
}

// Optional covers absence alone: a key that is present with a negative value is still refused.
int meta_int_or(const OnnxModelInfo& m, const std::string& file, const std::string& key, int fallback) {
  if (!m.meta(key)) return fallback;
  return meta_int(m, file, key);
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  // Empty pieces vanish, so "1,,2," gives two; blanks stay, so " en" does not equal "en".
  while (std::getline(in, cur, ','))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

// A comma-separated list of numbers; every piece must be a whole number (or, with `real`, a
// number) and the list must not be empty.
std::vector<double> meta_numbers(const OnnxModelInfo& m, const std::string& file, const std::string& key, bool real) {
  auto v = m.meta(key);
  if (!v) refuse(file, "lacks the metadata key '" + key + "'");
  std::vector<double> out;
  for (const auto& piece : split_commas(*v)) {
    std::istringstream in(util::trim(piece));
    // Keeps "0.5" readable under a global locale that expects a decimal comma.
    in.imbue(std::locale::classic());
    double d = 0;
    long long i = 0;
    bool ok = real ? static_cast<bool>(in >> d) : static_cast<bool>(in >> i);
    if (!real) d = static_cast<double>(i);
    // Leftover text refuses the piece: read as a whole number, "3.5" stops after 3 and leaves
    // ".5".
    if (!ok || !(in >> std::ws).eof()) refuse(file, "has an invalid value for '" + key + "'");
    out.push_back(d);
  }
  if (out.empty()) refuse(file, "has an empty value for '" + key + "'");
  return out;
}

OnnxModelInfo model(const std::string& file) { return read_onnx_info(file); }

void io_counts(const OnnxModelInfo& m, const std::string& file, size_t inputs, size_t outputs) {
  if (m.inputs.size() != inputs || m.outputs.size() != outputs)
    refuse(file, "has " + std::to_string(m.inputs.size()) + " inputs and " + std::to_string(m.outputs.size()) +
                     " outputs where " + std::to_string(inputs) + " and " + std::to_string(outputs) +
                     " are expected");
}

// The token table as sherpa-onnx builds it (its line format was checked when it was found): a
// symbol per line with its id, the first of two equal symbols kept; a line with one field is
// the id of the blank " ".
std::map<std::string, int> read_tokens(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::map<std::string, int> table;
  std::string line;
  while (std::getline(in, line)) {
    // Trimmed first, because the test for a lone field needs the symbol to end the line: with a
    // blank after it, `eof` would not be set yet. "hello 5" maps hello to 5, while "5" maps the
    // blank to 5.
    std::istringstream iss(util::trim(line));
    iss.imbue(std::locale::classic());
    std::string sym;
    int id = -1;
    iss >> sym;
    if (iss.eof()) {
      id = std::atoi(sym.c_str());
      sym = " ";
    } else {
      iss >> id;
    }
    table.emplace(sym, id);
  }
  return table;
}

void check_tokens_present(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  // On an error `file_size` returns its largest value and not 0, so `ec` has to be asked as well.
  // A file that can't be opened reads as an empty table.
  if (fs::file_size(path, ec) == 0 || ec || read_tokens(path).empty())
    throw EngineError("sherpa-onnx: the token table " + path + " is empty");
}

// Compares three sizes that must agree. With `vocab_size` 1024, `vocab` is 1025: a plain joiner
// must give exactly 1025 outputs and a TDT joiner more than that, as it also scores durations; the
// token table needs 1025 different symbols, with <blk> at id 1024.
void check_nemo_transducer(const RecognizerSettings& s) {
  const OnnxModelInfo enc = model(s.transducer_encoder);
  model(s.transducer_decoder);
  const OnnxModelInfo join = model(s.transducer_joiner);
  const int vocab = meta_int(enc, s.transducer_encoder, "vocab_size") + 1;  // NeMo leaves out the blank
  meta_int(enc, s.transducer_encoder, "subsampling_factor");
  meta_int(enc, s.transducer_encoder, "pred_rnn_layers");
  meta_int(enc, s.transducer_encoder, "pred_hidden");
  meta_int_or(enc, s.transducer_encoder, "is_giga_am", 0);
  meta_int_or(enc, s.transducer_encoder, "feat_dim", 0);
  // The kind is told from the `url` metadata, matched in lower case; without "tdt" there, the
  // joiner is held to the plain rule.
  const bool tdt = enc.meta("url").value_or("").find("tdt") != std::string::npos;
  // Read at the first decode, where any other value ends the process.
  const std::string norm = enc.meta("normalize_type").value_or("");
  if (norm != "" && norm != "NA" && norm != "per_feature")
    refuse(s.transducer_encoder, "asks for a feature normalisation sherpa-onnx doesn't have ('" + norm + "')");

  if (join.outputs.empty() || !join.outputs[0].has_shape || join.outputs[0].dims.empty())
    refuse(s.transducer_joiner, "has no output of a known size");
  const std::int64_t out = join.outputs[0].dims.back();
  if (tdt && out <= vocab)
    refuse(s.transducer_joiner, "is not a TDT joiner (" + std::to_string(out) + " outputs for a vocabulary of " +
                                    std::to_string(vocab) + ")");
  if (!tdt && out != vocab)
    refuse(s.transducer_joiner, "has " + std::to_string(out) + " outputs for a vocabulary of " + std::to_string(vocab));

  const auto tokens = read_tokens(s.tokens);
  auto blank = tokens.find("<blk>");
  std::string why;
  // The order matters: the id of <blk> can be read only once the symbol is known to exist. Equal
  // symbols count once in the table, so a duplicate line shows up in the last test as a missing
  // token.
  if (blank == tokens.end())
    why = "it has no blank token <blk>";
  else if (blank->second != vocab - 1)
    why = "<blk> is not its last token";
  else if (static_cast<int>(tokens.size()) != vocab)
    why = "it has " + std::to_string(tokens.size()) + " tokens for a vocabulary of " + std::to_string(vocab);
  if (!why.empty()) throw EngineError("sherpa-onnx: the token table " + s.tokens + " does not fit the model (" + why + ")");
}

void check_icefall_transducer(const RecognizerSettings& s) {
  model(s.transducer_encoder);
  const OnnxModelInfo dec = model(s.transducer_decoder);
  model(s.transducer_joiner);
  // For this kind the two keys are looked up in the decoder, not in the encoder as for NeMo.
  meta_int(dec, s.transducer_decoder, "vocab_size");
  meta_int(dec, s.transducer_decoder, "context_size");
}

// Takes the settings by non-const reference because it may clear the language, so the recognizer
// has to be built from them after this call. The metadata is taken from the encoder; the decoder
// is merely read.
std::vector<std::string> check_whisper(RecognizerSettings& s) {
  const OnnxModelInfo enc = model(s.whisper_encoder);
  model(s.whisper_decoder);
  const std::string& f = s.whisper_encoder;
  for (const char* key : {"n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot", "eot", "blank_id",
                          "translate", "transcribe", "no_timestamps", "no_speech"})
    meta_int(enc, f, key);
  const bool multilingual = meta_int(enc, f, "is_multilingual") != 0;
  meta_numbers(enc, f, "sot_sequence", false);
  meta_int_or(enc, f, "n_alignment_heads", 0);
  std::vector<std::string> warnings;
  // A model with `is_multilingual` 0 is not asked for language lists, and the language setting
  // stays as it is.
  if (!multilingual) return warnings;
  const size_t ids = meta_numbers(enc, f, "all_language_tokens", false).size();
  const auto codes = split_commas(enc.meta("all_language_codes").value_or(""));
  if (codes.empty()) refuse(f, "lacks the metadata key 'all_language_codes'");
  // Each code belongs to one language token, so lists of different lengths can't be paired.
  if (codes.size() != ids) refuse(f, "has " + std::to_string(ids) + " language tokens for " +
                                         std::to_string(codes.size()) + " language codes");
  // A language the model doesn't list would end the process at the first decode.
  if (!s.whisper_language.empty() && std::find(codes.begin(), codes.end(), s.whisper_language) == codes.end()) {
    warnings.push_back("Whisper model has no language '" + s.whisper_language + "' — detecting the language instead");
    s.whisper_language.clear();
  }
  return warnings;
}

void check_sense_voice(const RecognizerSettings& s) {
  const OnnxModelInfo m = model(s.sense_voice_model);
  const std::string& f = s.sense_voice_model;
  meta_int(m, f, "vocab_size");
  meta_int_or(m, f, "blank_id", 0);
  const int window = meta_int(m, f, "lfr_window_size");
  meta_int(m, f, "lfr_window_shift");
  meta_int(m, f, "normalize_samples");
  // A model whose comment contains "Nano" is done here: the language ids and normalisation vectors
  // below are not asked of it.
  if (m.meta("comment").value_or("").find("Nano") != std::string::npos) return;
  for (const char* key : {"with_itn", "without_itn", "lang_auto", "lang_zh", "lang_en", "lang_ja", "lang_ko", "lang_yue"})
    meta_int(m, f, key);
  const size_t mean = meta_numbers(m, f, "neg_mean", true).size();
  const size_t stddev = meta_numbers(m, f, "inv_stddev", true).size();
  // One value per feature for each frame in the window: a `feature_dim` of 80 and a window of 7
  // want 560 values in both vectors.
  const size_t want = static_cast<size_t>(s.feature_dim) * static_cast<size_t>(window);
  if (mean != want || stddev != want)
    refuse(f, "has normalisation vectors of " + std::to_string(mean) + " and " + std::to_string(stddev) +
                  " values where " + std::to_string(want) + " are expected");
}

void check_moonshine(const RecognizerSettings& s) {
  io_counts(model(s.moonshine_preprocessor), s.moonshine_preprocessor, 1, 1);
  io_counts(model(s.moonshine_encoder), s.moonshine_encoder, 2, 1);
  // The uncached decoder's cache outputs are handed back to the cached decoder as they are,
  // and its outputs again on every step; a mismatch fails each decode, which sherpa-onnx only
  // logs before returning an empty text.
  const OnnxModelInfo first = model(s.moonshine_uncached_decoder);
  const OnnxModelInfo next = model(s.moonshine_cached_decoder);
  // The first output is not a cache tensor. With 33 outputs there are 32 cache tensors, so the
  // cached decoder must take 3 + 32 = 35 inputs and give 33 outputs. No outputs at all would wrap
  // the unsigned subtraction, hence the 0; the next test then refuses the file.
  const size_t states = first.outputs.empty() ? 0 : first.outputs.size() - 1;
  if (first.inputs.size() != 3 || first.outputs.empty())
    refuse(s.moonshine_uncached_decoder, "is not a decoder of tokens, encoder output and length");
  if (next.inputs.size() != 3 + states || next.outputs.size() != 1 + states)
    refuse(s.moonshine_cached_decoder, "does not take and give back the " + std::to_string(states) +
                                           " cache tensors of the uncached decoder");
}

// A tokenizer file parsed as JSON; anything but an object is refused.
util::Json tokenizer_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: broken JSON, or the empty text of an unreadable file,
  // gives a discarded value that is refused below.
  util::Json j = util::Json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw EngineError("sherpa-onnx: the tokenizer file " + p.string() + " is not a JSON object");
  return j;
}

void check_qwen3(const RecognizerSettings& s) {
  io_counts(model(s.qwen3_conv_frontend), s.qwen3_conv_frontend, 1, 1);
  io_counts(model(s.qwen3_encoder), s.qwen3_encoder, 2, 1);
  const OnnxModelInfo dec = model(s.qwen3_decoder);
  const size_t outs = dec.outputs.size();
  // 57 outputs mean 28 layers, and so 4 + 56 = 60 inputs on the next line. `outs < 1` is tested
  // first because `outs - 1` would wrap at zero.
  if (outs < 1 || (outs - 1) % 2 != 0) refuse(s.qwen3_decoder, "does not have one output plus a key and a value per layer");
  // Has to come before the loop, which reads inputs 4 and 5: with at least one layer, this count
  // proves that they exist.
  io_counts(dec, s.qwen3_decoder, 4 + (outs - 1), outs);
  // The first layer's cache inputs shape the empty cache: [batch, length, heads, head size]
  // with the last two known, in a float type.
  for (size_t i = 4; i < 6 && outs > 1; ++i) {
    const OnnxTensorInfo& kv = dec.inputs[i];
    if (kv.elem_type != 1 && kv.elem_type != 10 && kv.elem_type != 4)
      refuse(s.qwen3_decoder, "has a key/value cache input '" + kv.name + "' that is not float");
    if (!kv.has_shape || kv.dims.size() < 4 || kv.dims[2] <= 0 || kv.dims[3] <= 0)
      refuse(s.qwen3_decoder, "has a key/value cache input '" + kv.name + "' of no usable shape");
  }
  for (const char* name : {"vocab.json", "merges.txt", "tokenizer_config.json"}) {
    std::error_code ec;
    const fs::path p = fs::path(s.qwen3_tokenizer) / name;
    // For merges.txt this is the whole check; the two JSON files are also parsed below.
    if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) == 0)
      throw EngineError("sherpa-onnx: the tokenizer file " + p.string() + " is missing or empty");
  }
  // The vocabulary must parse and, with the added tokens, hold the marker the answer's text
  // starts after.
  const fs::path dir(s.qwen3_tokenizer);
  const util::Json vocab = tokenizer_json(dir / "vocab.json");
  // An empty object, or one without integer ids, parses well but holds no vocabulary.
  bool any_id = false;
  for (const auto& [token, id] : vocab.items())
    if (id.is_number_integer()) any_id = true;
  if (!any_id) throw EngineError("sherpa-onnx: the tokenizer file " + (dir / "vocab.json").string() + " has no tokens");
  // The marker may stand in vocab.json itself or in the config's `added_tokens_decoder`, which
  // maps ids to objects whose `content` is the token's text; either place is enough.
  bool marker = vocab.contains("<asr_text>");
  const util::Json config = tokenizer_json(dir / "tokenizer_config.json");
  if (auto added = config.find("added_tokens_decoder"); added != config.end() && added->is_object())
    for (const auto& [id, token] : added->items())
      if (token.is_object() && token.value("content", std::string()) == "<asr_text>") marker = true;
  if (!marker)
    throw EngineError("sherpa-onnx: the tokenizer in " + dir.string() + " has no <asr_text> token");
}

// Reads the file and compares no metadata key or tensor count.
void check_ctc(const RecognizerSettings& s) { model(s.omnilingual_model); }

}  // namespace

std::vector<std::string> check_offline_model(RecognizerSettings& s) {
  check_tokens_present(s.tokens);
  const std::string& t = s.model_type;
  if (t == "transducer") {
    // The match is exact: a transducer with another or an empty `transducer_model_type` gets the
    // icefall check.
    if (s.transducer_model_type == "nemo_transducer") {
      check_nemo_transducer(s);
    } else {
      check_icefall_transducer(s);
    }
  } else if (t == "whisper") {
    return check_whisper(s);
  } else if (t == "moonshine") {
    check_moonshine(s);
  } else if (t == "sense_voice") {
    check_sense_voice(s);
  } else if (t == "qwen3_asr") {
    check_qwen3(s);
  } else if (t == "omnilingual") {
    check_ctc(s);
  }
  // Reached by the kinds that have no warnings to give, and by a `model_type` not named above, for
  // which the token table was the one thing checked.
  return {};
}

}  // namespace vv::stt
