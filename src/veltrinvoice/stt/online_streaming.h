#pragma once
// The online half of the word-by-word cadence: capture blocks stream to a provider's live
// speech interface over a WebSocket while the user speaks, and the provider's interim and
// final events become a caption after every change and one committed segment per utterance,
// the same shape as the local streaming session. It keeps the LiveSession contract, so the
// recorder's close-out applies unchanged; a stream that fails at any point leaves `fallback_ok`
// true and the recorder uploads the whole take to the same provider instead.
//
// Two providers are spoken:
//  - Deepgram's live `/listen`: 16-bit linear PCM at the session's rate in binary frames;
//    `Results` events (`is_final` ends a chunk, `speech_final` an utterance); `CloseStream`
//    flushes the last results, then the server closes.
//  - OpenAI's realtime interface in transcription mode: 16-bit PCM at 24 kHz (resampled here),
//    base64 inside JSON; transcription `delta` events stream a turn, `completed` commits it.
//
// Threads: the worker "OnlineStreaming" connects, sends, runs the flush window and commits the
// tail; the reader "OnlineStreamingReader" handles the provider's events and calls `on_partial`.
// The API key travels in the upgrade request only; it never reaches the log or an error text.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/net/ws_client.h"
#include "veltrinvoice/stt/online_base_urls.h"
#include "veltrinvoice/stt/live_session.h"

namespace vv::stt {

namespace online_streaming {

inline constexpr double FINISH_TIMEOUT_SEC = 10.0;  // longest wait for the last results after the audio
inline constexpr double FINISH_QUIET_SEC = 1.2;     // OpenAI: quiet time that ends that wait early
inline constexpr int OPENAI_RATE = 24000;
inline constexpr std::size_t MAX_BIAS_TERMS = 100;
// The caption's pending text is held to this many characters; what a server sends beyond it
// (a runaway interim transcript) is dropped rather than buffered without limit.
inline constexpr std::size_t MAX_PENDING_CHARS = 100000;
// OpenAI models for which the online engine offers streaming.
inline const std::vector<std::string> OPENAI_REALTIME_MODELS = {"gpt-transcribe", "gpt-realtime-whisper"};
// The model every OpenAI live session requests.
inline constexpr std::string_view OPENAI_LIVE_MODEL = "gpt-realtime-whisper";

// Each sample clipped to -1..1 (NaN as silence), times 32767, truncated toward zero, as
// signed 16-bit little-endian.
std::string pcm16(std::span<const float> samples);
// Linear resampling of one block without state: the output has round-half-even(n * dst / src)
// samples (at least 1); sample k lies at input position k * (n - 1) / (m - 1). Equal rates or
// an empty block come back unchanged.
std::vector<float> resample(std::span<const float> samples, int src_rate, int dst_rate);
// The WebSocket form of a base URL: trimmed, trailing slashes removed, "https://" -> "wss://",
// "http://" -> "ws://" (case-blind); anything else unchanged.
std::string ws_url(std::string_view base_url);

}  // namespace online_streaming

// What the session needs of its connection. The default is a `ws_client::WebSocket`; tests
// can put something between the session and the wire. `recv` with a time-out throws
// `ws_client::TimeoutError` when it passes, and returns none once the connection closed.
class StreamSocket {
 public:
  virtual ~StreamSocket();
  virtual void send_text(std::string_view text) = 0;
  virtual void send_binary(std::string_view data) = 0;
  virtual std::optional<ws_client::Message> recv(std::optional<double> timeout_s) = 0;
  virtual void close() noexcept = 0;
};

// Opens the provider's socket: the URL and the headers of the upgrade request. Throws what
// the WebSocket client throws.
using StreamOpener =
    std::function<std::shared_ptr<StreamSocket>(const std::string& url, const ws_client::Headers& headers)>;

// `ws_client::connect` with its defaults (10 s time-out, 8 MiB cap); `ca_file` replaces the
// system's trust anchors when given (as in ws_client::ConnectOptions).
StreamOpener websocket_opener(std::string ca_file = {});

struct OnlineStreamingOptions {
  std::string provider;  // "deepgram" or "openai" (trimmed, case-blind); others fail to connect
  std::string model;     // Deepgram: empty means "nova-3"; OpenAI always runs OPENAI_LIVE_MODEL
  std::string api_key;
  std::string base_url;  // empty: the provider's default
  std::string language;  // empty: auto-detect
  int endpoint_ms = 700;  // the live pause length (Deepgram's `endpointing`)
  std::vector<std::string> bias_terms;  // vocabulary; blank ones dropped, the first 100 kept
  TextCallback on_partial;              // the whole caption text, each time it changes
  int sample_rate = DEFAULT_SAMPLE_RATE;  // of the fed blocks

  // Seams for tests: the connection, the clock and the waits.
  StreamOpener opener;           // empty: websocket_opener()
  std::function<double()> clock;  // monotonic seconds; empty: the steady clock
  double finish_timeout_s = online_streaming::FINISH_TIMEOUT_SEC;
  double finish_quiet_s = online_streaming::FINISH_QUIET_SEC;
  double poll_interval_s = 0.05;  // the flush window's check
  double reader_wait_s = 0.4;     // one receive wait of the reader
  double reader_join_s = 2.0;     // how long the end of the take waits for the reader
};

class OnlineStreamingSession : public LiveSession {
 public:
  // Starts the worker at once; connecting happens there (a failure to connect fails the
  // session, it never throws here).
  explicit OnlineStreamingSession(OnlineStreamingOptions options);
  ~OnlineStreamingSession() override;
};

}  // namespace vv::stt
