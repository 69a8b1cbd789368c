#pragma once
// Stand-ins for the providers' live speech interfaces on the loopback WebSocket server: they
// speak Deepgram's live `/listen` and OpenAI's realtime transcription events in the providers'
// own shapes, record everything the client sent, and answer by script (events after the n-th
// audio frame, on the end-of-audio message, a close, a cut connection, a refused upgrade).
//
// Set the script before the client connects; read the records any time.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_ws.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::test {

// One step of a scripted answer. A plain string is a text event.
struct StandInAction {
  enum class Kind { text, binary, raw, close, drop, pause };
  Kind kind = Kind::text;
  std::string data;
  int code = 1000;
  double seconds = 0;

  StandInAction(std::string text_event) : data(std::move(text_event)) {}  // NOLINT: an event is text
  StandInAction(const char* text_event) : data(text_event) {}              // NOLINT
  static StandInAction binary(std::string bytes);
  static StandInAction raw(std::string bytes);  // written as they are (a broken frame, a cut)
  static StandInAction close(int code = 1000);  // a close frame; then the client's answer is awaited
  static StandInAction drop();                  // the connection ends at once, no close frame
  static StandInAction pause(double seconds);

 private:
  StandInAction() = default;
};
using StandInActions = std::vector<StandInAction>;

struct StandInMessage {
  bool text = false;
  std::string data;
  std::chrono::steady_clock::time_point at;  // when the whole frame had arrived
};

class LiveStandIn {
 public:
  virtual ~LiveStandIn();
  LiveStandIn(const LiveStandIn&) = delete;
  LiveStandIn& operator=(const LiveStandIn&) = delete;

  // The provider's base URL as configured: http(s)://host:port/v1.
  std::string base_url(std::string_view host = "127.0.0.1") const;
  // Answers the upgrade with this status and body instead of 101.
  void refuse_handshake(int status, std::string body = {});

  std::vector<SeenRequest> requests() const;
  std::vector<StandInMessage> messages() const;
  std::vector<std::string> texts() const;
  std::vector<std::string> binaries() const;
  // The status of the close frame the client sent, once it sent one.
  std::optional<int> client_close_code() const;
  size_t connection_count() const;
  // The connection has ended (either side).
  bool connection_ended() const;

 protected:
  explicit LiveStandIn(std::optional<TlsFiles> tls);
  // Stops the server; every derived destructor calls it first, so no connection thread runs
  // the derived script while it is being destroyed.
  void stop();
  virtual StandInActions on_open() { return {}; }
  virtual StandInActions on_message(const StandInMessage& message) = 0;

 private:
  void serve(WsPeer& peer);
  // False when the connection ended (drop, or the client went away after a close).
  bool run(WsPeer& peer, const StandInActions& actions, bool& close_sent);

  mutable std::mutex mu_;
  std::vector<StandInMessage> messages_;
  std::optional<int> client_close_;
  std::optional<std::pair<int, std::string>> refusal_;
  bool ended_ = false;
  std::unique_ptr<LoopbackWsServer> server_;
};

// Deepgram's live `/listen`: binary PCM16 frames in, `Results` events out, `CloseStream`
// flushes the last results and the server closes.
class DeepgramStandIn : public LiveStandIn {
 public:
  explicit DeepgramStandIn(std::optional<TlsFiles> tls = std::nullopt) : LiveStandIn(std::move(tls)) {}
  ~DeepgramStandIn() override { stop(); }

  // Sent after the n-th audio frame (from 0).
  std::map<int, StandInActions> after_audio;
  // Sent when `CloseStream` arrives, followed by a `Metadata` event and a close frame.
  StandInActions on_close_stream;
  bool close_after_flush = true;
  bool never_flush = false;  // `CloseStream` is ignored

  static std::string results(const std::string& transcript, bool is_final, bool speech_final);
  static std::string metadata();

 protected:
  StandInActions on_open() override {
    audio_seen_ = 0;  // each connection follows the script from its start
    return {};
  }
  StandInActions on_message(const StandInMessage& message) override;

 private:
  int audio_seen_ = 0;
};

// OpenAI's realtime interface in transcription mode: JSON events both ways, base64 PCM16 at
// 24 kHz in `input_audio_buffer.append`.
class OpenAiStandIn : public LiveStandIn {
 public:
  explicit OpenAiStandIn(std::optional<TlsFiles> tls = std::nullopt) : LiveStandIn(std::move(tls)) {}
  ~OpenAiStandIn() override { stop(); }

  // Sent right after the upgrade.
  StandInActions on_connect = {event("session.created")};
  // Sent after the n-th `session.update` (from 0); default: "session.updated".
  std::map<int, StandInActions> after_update;
  // Sent after the n-th append (from 0).
  std::map<int, StandInActions> after_append;
  // Sent on `input_audio_buffer.commit`, after "input_audio_buffer.committed".
  StandInActions on_commit;

  static std::string event(const std::string& type);
  static std::string delta(const std::string& text);
  static std::string completed(const std::string& transcript);
  static std::string error(const std::string& message);

  // The `session.update` messages as sent (text), the decoded audio of every append joined.
  std::vector<std::string> updates() const;
  std::string appended_audio() const;
  int append_count() const;
  int commit_count() const;

 protected:
  StandInActions on_open() override {
    updates_seen_ = appends_seen_ = 0;  // each connection follows the script from its start
    return on_connect;
  }
  StandInActions on_message(const StandInMessage& message) override;

 private:
  int updates_seen_ = 0;
  int appends_seen_ = 0;
};

}  // namespace vv::test
