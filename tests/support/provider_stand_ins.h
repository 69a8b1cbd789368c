#pragma once
// Stand-ins for the online providers' HTTP APIs on the loopback server, answering in each
// provider's own shape so the real client code runs against them:
//   POST .../audio/transcriptions   OpenAI-compatible speech: multipart form -> {"text": ...}
//   POST .../listen                 Deepgram: raw WAV body -> results.channels[0]
//                                   .alternatives[0].transcript
//   POST .../chat/completions       OpenAI-compatible chat -> choices[0].message.content
//   POST .../v1/messages            Anthropic Messages -> content[] text blocks, stop_reason
// What they receive is parsed here on its own terms (the form split by the boundary named in
// its Content-Type, the WAV header walked chunk by chunk, JSON bodies parsed), never with the
// client's builders, and a malformed request gets the provider's 400 answer.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http.h"

namespace vv::test {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a multipart/form-data body by the boundary of `content_type`; nothing (and the reason
// in `error`) when the body does not follow the format.
std::optional<std::vector<FormPart>> parse_multipart(const std::string& content_type, const std::string& body,
                                                     std::string* error = nullptr);

struct WavInfo {
  int format = 0;  // 1: PCM
  int channels = 0;
  int sample_rate = 0;
  int byte_rate = 0;
  int block_align = 0;
  int bits = 0;
  std::vector<int16_t> samples;
};

// Reads a RIFF/WAVE file; nothing (and the reason) when the header is inconsistent.
std::optional<WavInfo> parse_wav(const std::string& bytes, std::string* error = nullptr);

// The query's name/value pairs in order, percent-decoded ("+" is kept as it is).
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& query);
std::string percent_decode(const std::string& text);

// One request as a provider stand-in understood it.
struct ProviderCall {
  enum class Kind { Transcription, Listen, Chat, Messages, Other };
  Kind kind = Kind::Other;
  SeenRequest request;
  std::vector<FormPart> form;                          // Transcription
  std::map<std::string, std::string> fields;           // Transcription: the text parts by name
  std::vector<std::string> field_order;                // Transcription: part names in order
  std::optional<WavInfo> wav;                          // Transcription (file part), Listen (body)
  std::vector<std::pair<std::string, std::string>> query;  // Listen
  nlohmann::ordered_json json;                         // Chat, Messages
  std::string problem;                                 // why the request was refused, if it was
};

class ProviderStandIn {
 public:
  explicit ProviderStandIn(std::optional<TlsFiles> tls = std::nullopt);
  ~ProviderStandIn() { server_.reset(); }
  ProviderStandIn(const ProviderStandIn&) = delete;
  ProviderStandIn& operator=(const ProviderStandIn&) = delete;

  // scheme://127.0.0.1:port followed by `prefix` (the providers' own "/v1" by default).
  std::string base_url(const std::string& prefix = "/v1") const { return server_->url(prefix); }
  LoopbackServer& server() { return *server_; }

  // The key every request must carry in its provider's header (Bearer, Token, x-api-key);
  // empty: no key is checked (Ollama, local servers).
  void require_key(std::string key);
  // What the providers answer.
  void set_transcript(std::string text);
  void set_completion(std::string text);
  // Any request for which `fault` returns a reply gets that reply instead (after it was
  // recorded and parsed).
  void set_fault(std::function<std::optional<Reply>(const ProviderCall&)> fault);

  std::vector<ProviderCall> calls() const;
  ProviderCall last_call() const;  // an empty record when there was none
  size_t call_count() const;

 private:
  Reply handle(const SeenRequest& req);

  std::unique_ptr<LoopbackServer> server_;
  mutable std::mutex mu_;
  std::vector<ProviderCall> calls_;
  std::string key_;
  std::string transcript_ = "hello from the stand-in";
  std::string completion_ = "Polished text.";
  std::function<std::optional<Reply>(const ProviderCall&)> fault_;
};

}  // namespace vv::test
