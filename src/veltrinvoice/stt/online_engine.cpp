/*
 * Turns one take of float samples into text with a single blocking POST. The samples become a
 * 16-bit WAV, the bias terms are taken as a snapshot, and the provider name picks the request
 * shape: raw WAV with query options for Deepgram, a multipart form for other names. Both shapes
 * share one request helper, which turns refused, oversized, blank or unparsable answers into
 * EngineError and masks the key wherever foreign text enters a message. The bias list is guarded
 * by a mutex and may be replaced during an upload; the time-out and opener setters take no lock.
 */
#include "veltrinvoice/stt/online_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/net/http.h"
#include "veltrinvoice/net/net_errors.h"
#include "veltrinvoice/net/net_guard.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {

namespace {

// WAV numbers are little-endian, so the low byte goes first whatever the host's byte order is.
void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

// Low byte first as well: 16000 is 0x3E80 and is written as 80 3E 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Every line break (ASCII and Unicode) as one blank: a term or form value stays on one line.
std::string blank_line_breaks(std::string_view text) {
  // Compared as code points, since U+0085, U+2028 and U+2029 take several bytes in UTF-8 and a
  // byte-wise test would miss them. A CR LF pair becomes two blanks.
  std::u32string cps = util::utf8_decode(text);
  bool changed = false;
  for (char32_t& c : cps) {
    if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
        c == 0x2028 || c == 0x2029) {
      c = U' ';
      changed = true;
    }
  }
  // Text without a line break still passes through the UTF-8 repair, so both paths hand on
  // encodable text.
  return changed ? util::utf8_encode(cps) : util::utf8_repair(text);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The parser's reason without the library's "[json.exception...]" tag, at most one line.
std::string parser_reason(const std::string& error) {
  std::string_view r = error;
  // The tag is cut only when its closing "] " is found; otherwise the text is kept whole.
  if (!r.empty() && r.front() == '[') {
    size_t close = r.find("] ");
    if (close != std::string_view::npos) r.remove_prefix(close + 2);
  }
  return net_errors::_clip(r);
}

}  // namespace

std::string _wav_bytes(std::span<const float> audio) {
  // Two bytes per sample: one second at 16000 Hz gives 32000 data bytes and a file of 32044.
  const uint32_t data_size = static_cast<uint32_t>(audio.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  // The RIFF size leaves out the 8 bytes of "RIFF" and the size itself, so 36 of the 44 header
  // bytes count.
  put_u32(out, 36 + data_size);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, OnlineTranscribeEngine::SAMPLE_RATE);
  put_u32(out, OnlineTranscribeEngine::SAMPLE_RATE * 2);  // byte rate
  put_u16(out, 2);                                          // block alignment
  put_u16(out, 16);                                         // bits per sample
  out += "data";
  put_u32(out, data_size);
  for (float s : audio) {
    // NaN is tested first because clamp would let it through, and converting NaN to an integer is
    // undefined.
    double x = std::isnan(s) ? 0.0 : std::clamp(static_cast<double>(s), -1.0, 1.0);
    // 0.5 gives 16383.5 and is stored as 16383; -1.0 gives -32767, so -32768 does not occur.
    auto v = static_cast<int16_t>(std::trunc(x * 32767.0));
    put_u16(out, static_cast<uint16_t>(v));
  }
  return out;
}

std::string _multipart(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view wav) {
  // The Content-Type header set in _openai_compatible must announce this same boundary, or the
  // server cannot split the body.
  const std::string boundary = detail::BOUNDARY;
  std::string out;
  // The extra 512 bytes are only a guess at the size of the text parts; longer fields just make
  // the string grow.
  out.reserve(wav.size() + 512);
  for (const auto& [name, value] : fields) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + blank_line_breaks(name) + "\"\r\n\r\n";
    out += blank_line_breaks(value) + "\r\n";
  }
  out += "--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
  out += "Content-Type: audio/wav\r\n\r\n";
  out += wav;
  // The leading CRLF belongs to the delimiter and not to the audio; the two dashes after the
  // boundary close the whole form.
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

OnlineTranscribeEngine::OnlineTranscribeEngine(std::string_view provider, std::string model, std::string api_key,
                                               std::string_view base_url, std::string display_name,
                                               const util::Json& streaming_endpoint_ms)
    : provider_(util::to_lower(util::trim(provider))),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(without_trailing_slashes(util::trim(base_url))),
      bias_terms_(std::make_shared<const std::vector<std::string>>()) {
  // Has to come before the display name, whose fallback is built from the provider: an empty
  // provider gives "openai (online)".
  if (provider_.empty()) provider_ = "openai";
  display_name_ = display_name.empty() ? provider_ + " (online)" : std::move(display_name);
  // The range is checked on the wide value, so narrowing to int cannot change it. Anything outside
  // the range or not convertible leaves the default in place.
  if (auto ms = util::to_integer(streaming_endpoint_ms);
      ms && *ms >= std::numeric_limits<int>::min() && *ms <= std::numeric_limits<int>::max())
    streaming_endpoint_ms_ = static_cast<int>(*ms);
}

bool OnlineTranscribeEngine::is_available() { return !api_key_.empty() && !model_.empty(); }

void OnlineTranscribeEngine::load() {
  if (!is_available()) throw EngineError("Online STT (" + provider_ + ") needs an API key");
}

// The provider was lower-cased at construction, but the model is compared exactly as stored.
bool OnlineTranscribeEngine::supports_streaming() {
  if (provider_ == "deepgram") return true;
  if (provider_ == "openai")
    return std::ranges::find(online_streaming::OPENAI_REALTIME_MODELS, model_) !=
           online_streaming::OPENAI_REALTIME_MODELS.end();
  return false;
}

void OnlineTranscribeEngine::set_bias_terms(const std::vector<std::string>& terms) {
  // The new list is built without the lock, which then covers just the pointer swap. An upload
  // that already took the old pointer keeps the old list alive until it ends.
  auto fresh = std::make_shared<std::vector<std::string>>();
  for (const auto& term : terms) {
    std::string t = blank_line_breaks(term);
    if (!util::is_blank(t)) fresh->push_back(std::move(t));
  }
  std::lock_guard lock(bias_mu_);
  bias_terms_ = std::move(fresh);
}

std::vector<std::string> OnlineTranscribeEngine::bias_terms() const {
  std::lock_guard lock(bias_mu_);
  return *bias_terms_;
}

std::string OnlineTranscribeEngine::effective_base_url() const {
  if (!base_url_.empty()) return base_url_;
  return provider_ == "deepgram" ? DEEPGRAM_DEFAULT_BASE_URL : OPENAI_DEFAULT_BASE_URL;
}

std::unique_ptr<LiveSession> OnlineTranscribeEngine::create_streaming_session(TextCallback on_partial,
                                                                              int sample_rate,
                                                                              const std::string& language) {
  if (!is_available()) throw EngineError("Online STT (" + provider_ + ") needs an API key");
  OnlineStreamingOptions options;
  options.provider = provider_;
  options.model = model_;
  options.api_key = api_key_;
  // Passed as configured, possibly empty: the stream picks its own default and rewrites the scheme
  // for WebSocket.
  options.base_url = base_url_;
  options.language = language;
  options.endpoint_ms = streaming_endpoint_ms_;
  // A copy, so later calls to set_bias_terms do not reach a session that is already running.
  options.bias_terms = bias_terms();
  options.on_partial = std::move(on_partial);
  options.sample_rate = sample_rate > 0 ? sample_rate : DEFAULT_SAMPLE_RATE;
  options.opener = stream_opener_;
  return std::make_unique<OnlineStreamingSession>(std::move(options));
}

TranscriptionResult OnlineTranscribeEngine::transcribe(std::span<const float> audio, const std::string& language) {
  // A language of blanks alone becomes empty, and both request builders then leave the parameter
  // out.
  const std::string lang = util::trim(language);
  std::shared_ptr<const std::vector<std::string>> terms;
  {
    // Held just long enough to copy the pointer; holding it through the upload would block
    // set_bias_terms until the server answers.
    std::lock_guard lock(bias_mu_);
    terms = bias_terms_;
  }
  const std::string wav = _wav_bytes(audio);
  char seconds[32];
  // Divided as doubles to keep the fraction: 24000 samples are logged as 1.5 s.
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(audio.size()) / SAMPLE_RATE);
  log(std::string("Online STT: sending ") + seconds + " s of audio to " + net_errors::provider_label(provider_));
  std::string text = provider_ == "deepgram" ? _deepgram(wav, lang, *terms) : _openai_compatible(wav, lang, *terms);
  return TranscriptionResult{util::trim(text), lang, std::nullopt};
}

std::string OnlineTranscribeEngine::_openai_compatible(const std::string& wav, const std::string& language,
                                                       const std::vector<std::string>& terms) {
  std::vector<std::pair<std::string, std::string>> fields = {{"model", model_}, {"response_format", "json"}};
  if (!language.empty()) fields.emplace_back("language", language);
  std::string bias;
  // The term count is limited first and the joined length afterwards. A hundred terms of 10
  // characters make 1198 with their separators and are then cut to 900, possibly inside a term.
  for (size_t i = 0; i < terms.size() && i < detail::MAX_BIAS_TERMS; ++i) {
    if (i) bias += ", ";
    bias += terms[i];
  }
  bias = util::cp_cut(bias, detail::MAX_BIAS_CHARS);
  if (!bias.empty()) fields.emplace_back("prompt", bias);

  util::Json answer = _http(effective_base_url() + "/audio/transcriptions",
                            {{"Authorization", "Bearer " + api_key_},
                             {"Content-Type", std::string("multipart/form-data; boundary=") + detail::BOUNDARY}},
                            _multipart(fields, wav), provider_);
  if (!answer.is_object())
    throw EngineError(net_errors::provider_label(provider_) +
                      " returned an unexpected response: the answer is not a JSON object");
  auto it = answer.find("text");
  // A missing or null text means nothing was recognised and gives an empty transcript; a value of
  // another type is reported as an error.
  if (it == answer.end() || it->is_null()) return {};
  if (!it->is_string())
    throw EngineError(net_errors::provider_label(provider_) +
                      " returned an unexpected response: its \"text\" is not a string");
  return it->get<std::string>();
}

std::string OnlineTranscribeEngine::_deepgram(const std::string& wav, const std::string& language,
                                              const std::vector<std::string>& terms) {
  const std::string model = model_.empty() ? "nova-3" : model_;
  // The model and the language are settings, but a value holding "&" or "#" must not be able
  // to add parameters or cut the query: they are encoded like the terms.
  std::string url = effective_base_url() + "/listen?model=" + util::url_quote(model, true) + "&smart_format=true";
  if (!language.empty()) url += "&language=" + util::url_quote(language, true);
  // The name of the term parameter depends on the model family: "nova-3-general" uses keyterm,
  // "nova-2" uses keywords.
  const std::string param = model.starts_with("nova-3") ? "keyterm" : "keywords";
  for (size_t i = 0; i < terms.size() && i < detail::MAX_BIAS_TERMS; ++i)
    url += "&" + param + "=" + util::url_quote(terms[i], true);

  util::Json answer =
      _http(url, {{"Authorization", "Token " + api_key_}, {"Content-Type", "audio/wav"}}, wav, "deepgram");
  // results.channels[0].alternatives[0].transcript; any broken step is an empty transcript.
  const util::Json* node = &answer;
  // Once a step fails, node stays null and the later steps do nothing, so the chain below needs
  // one check at its end.
  auto step_key = [&](const char* key) {
    if (!node || !node->is_object()) {
      node = nullptr;
      return;
    }
    auto it = node->find(key);
    node = it == node->end() ? nullptr : &*it;
  };
  auto step_first = [&] { node = node && node->is_array() && !node->empty() ? &(*node)[0] : nullptr; };
  step_key("results");
  step_key("channels");
  step_first();
  step_key("alternatives");
  step_first();
  step_key("transcript");
  if (!node || !node->is_string()) return {};
  return node->get<std::string>();
}

util::Json OnlineTranscribeEngine::_http(const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const std::string& body, const std::string& label) {
  util::HttpRequest req;
  req.url = url;
  req.method = "POST";
  for (const auto& [k, v] : headers) req.headers.add(k, v);
  req.body = body;

  std::unique_ptr<util::HttpResponse> resp;
  try {
    resp = net_guard::urlopen(req, timeout_s_);
  } catch (const util::HttpError& e) {
    // The error body is read up to a cap, which may split a character, hence the lossy decoding.
    const std::string detail = net_errors::utf8_lossy(e.read_body(detail::MAX_ERROR_BYTES));
    throw EngineError(scrubbed(net_errors::api_error_message(label, e.status(), detail)));
  } catch (const util::TransportError& e) {
    throw EngineError(scrubbed(net_errors::transport_error_message(label, e.reason(), e.request_sent())));
  }

  const std::string unexpected = net_errors::provider_label(label) + " returned an unexpected response: ";
  std::string raw;
  try {
    raw = net_guard::read_capped(*resp, detail::MAX_RESPONSE_BYTES);
  } catch (const net_guard::SizeLimitError& e) {
    throw EngineError(unexpected + e.what());
  }
  // A TransportError while reading (a stalled or dropped answer) is the client's own failure
  // and goes to the caller as it is.
  if (!util::utf8_valid(raw)) throw EngineError(unexpected + "the answer is not valid UTF-8");
  if (util::is_blank(raw)) throw EngineError(unexpected + "the answer is empty");
  std::string why;
  auto parsed = util::parse_json(raw, &why);
  // The parser's reason can quote part of the answer, so it is scrubbed like the provider's own
  // error text.
  if (!parsed) throw EngineError(scrubbed(unexpected + parser_reason(why)));
  return std::move(*parsed);
}

std::string OnlineTranscribeEngine::scrubbed(std::string message) const {
  // A very short key would also match ordinary words, and an empty one would match at each
  // position without end.
  if (api_key_.size() < 4) return message;
  // The search goes on behind the three inserted stars, so the mask itself is not searched again.
  for (size_t at = message.find(api_key_); at != std::string::npos; at = message.find(api_key_, at + 3))
    message.replace(at, api_key_.size(), "***");
  return message;
}

}  // namespace vv::stt
