/*
 * Plays the server's side of two live transcription services over a loopback WebSocket.
 * LiveStandIn::serve handles a connection: it refuses or accepts the handshake, sends the opening
 * actions, joins frames into messages and passes each to on_message of the service's class, whose
 * returned actions run() carries out. Messages, the client's close code and the ended flag are
 * shared with the test under mu_. The scripted answers are read without that lock, so set them
 * before the client connects.
 */
#include "support/ws_stand_ins.h"

#include <openssl/evp.h>

#include <thread>

namespace vv::test {

namespace {

// EVP_DecodeBlock returns three bytes for every four characters and counts padding as zero bytes,
// so one byte is taken off for each '='. "TWE=" decodes to 3 bytes, of which "Ma" remains.
// Malformed text gives an empty result.
std::string decode_base64(const std::string& text) {
  if (text.empty()) return {};
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (text.size() >= 1 && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Returns an empty text for anything but an object with a string "type", so callers can compare
// the result with an event name without checking the JSON first.
std::string type_of(const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) return {};
  return (*parsed)["type"].get<std::string>();
}

}  // namespace

StandInAction StandInAction::binary(std::string bytes) {
  StandInAction a;
  a.kind = Kind::binary;
  a.data = std::move(bytes);
  return a;
}
// These bytes leave through send_raw, which serve() also uses for a plain HTTP reply, so a test
// can send something that is not a proper frame.
StandInAction StandInAction::raw(std::string bytes) {
  StandInAction a;
  a.kind = Kind::raw;
  a.data = std::move(bytes);
  return a;
}
StandInAction StandInAction::close(int code) {
  StandInAction a;
  a.kind = Kind::close;
  a.code = code;
  return a;
}
StandInAction StandInAction::drop() {
  StandInAction a;
  a.kind = Kind::drop;
  return a;
}
StandInAction StandInAction::pause(double seconds) {
  StandInAction a;
  a.kind = Kind::pause;
  a.seconds = seconds;
  return a;
}

// ---- the common part ------------------------------------------------------------------------

LiveStandIn::LiveStandIn(std::optional<TlsFiles> tls)
    : server_(std::make_unique<LoopbackWsServer>([this](WsPeer& p) { serve(p); }, std::move(tls))) {}

// The derived part is already gone when this runs, yet serve() calls on_open and on_message of
// that part. A subclass that may still be serving needs stop() in its own destructor.
LiveStandIn::~LiveStandIn() { stop(); }

// server_ is null afterwards, so base_url(), requests() and connection_count() must not be called
// any more. The recorded messages and the close code stay readable, and a second stop() does
// nothing.
void LiveStandIn::stop() { server_.reset(); }

std::string LiveStandIn::base_url(std::string_view host) const { return server_->http_url("/v1", host); }

// serve() looks at this once, at its start, so it affects later connections and not one already
// accepted.
void LiveStandIn::refuse_handshake(int status, std::string body) {
  std::lock_guard lock(mu_);
  refusal_ = std::make_pair(status, std::move(body));
}

std::vector<SeenRequest> LiveStandIn::requests() const { return server_->requests(); }

std::vector<StandInMessage> LiveStandIn::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// messages() hands over a copy made under the lock, so the loop runs without holding up the
// connection.
std::vector<std::string> LiveStandIn::texts() const {
  std::vector<std::string> out;
  for (const auto& m : messages())
    if (m.text) out.push_back(m.data);
  return out;
}

std::vector<std::string> LiveStandIn::binaries() const {
  std::vector<std::string> out;
  for (const auto& m : messages())
    if (!m.text) out.push_back(m.data);
  return out;
}

std::optional<int> LiveStandIn::client_close_code() const {
  std::lock_guard lock(mu_);
  return client_close_;
}

size_t LiveStandIn::connection_count() const { return server_->connection_count(); }

bool LiveStandIn::connection_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// Returns false only after a drop, when the connection is gone and the remaining actions are
// skipped. A close does not end the list: actions after it are still sent, and close_sent tells
// serve() that our close frame is out.
bool LiveStandIn::run(WsPeer& peer, const StandInActions& actions, bool& close_sent) {
  for (const auto& a : actions) {
    switch (a.kind) {
      case StandInAction::Kind::text: peer.send_text(a.data); break;
      case StandInAction::Kind::binary: peer.send_binary(a.data); break;
      case StandInAction::Kind::raw: peer.send_raw(a.data); break;
      case StandInAction::Kind::close:
        peer.send_close(a.code);
        close_sent = true;
        break;
      case StandInAction::Kind::drop: peer.drop(); return false;
      // The pause blocks serve() itself, so nothing from the client is read until it is over.
      case StandInAction::Kind::pause: std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds)); break;
    }
  }
  return true;
}

void LiveStandIn::serve(WsPeer& peer) {
  // Copied under the lock, so that mu_ is free while the reply is being sent.
  std::optional<std::pair<int, std::string>> refusal;
  {
    std::lock_guard lock(mu_);
    refusal = refusal_;
  }
  auto finish = [&] {
    std::lock_guard lock(mu_);
    ended_ = true;
  };
  if (refusal) {
    // This answers in place of the upgrade, so no WebSocket is ever opened and the client sees an
    // ordinary HTTP status and body.
    peer.send_raw("HTTP/1.1 " + std::to_string(refusal->first) + " Refused\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + std::to_string(refusal->second.size()) + "\r\n\r\n" + refusal->second);
    finish();
    return;
  }
  peer.accept();
  bool close_sent = false;
  if (!run(peer, on_open(), close_sent)) return finish();
  std::string fragments;
  bool fragments_text = false;
  while (!peer.stopping()) {
    // The short time-out lets the loop notice stopping() about ten times a second. No frame can
    // mean silence or a closed connection; ended() tells them apart.
    auto f = peer.recv_frame(0.1);
    if (!f) {
      if (peer.ended()) break;
      continue;
    }
    if (f->opcode == 0x8) {
      {
        std::lock_guard lock(mu_);
        // A close frame starts with its code, high byte first: 0x03 0xE8 is 3 * 256 + 232 = 1000.
        if (f->payload.size() >= 2)
          client_close_ = (static_cast<unsigned char>(f->payload[0]) << 8) | static_cast<unsigned char>(f->payload[1]);
        else
          client_close_ = 1005;  // no status in the frame
      }
      // Each side sends one close frame, so the client's is answered only when ours has not gone
      // out yet.
      if (!close_sent) peer.send_close(client_close_.value_or(1000));
      break;
    }
    // Pings and pongs may arrive between the fragments of a message. They are dealt with before
    // the joining code, so they leave the collected part alone.
    if (f->opcode == 0x9) {
      peer.send_frame(0xA, f->payload);
      continue;
    }
    if (f->opcode == 0xA) continue;
    // A text or binary frame starts a message and fixes its type; a continuation frame is
    // appended. A text frame "ab" without fin, then a continuation "cd" with fin, give one text
    // message "abcd".
    if (f->opcode == 0x1 || f->opcode == 0x2) {
      fragments = f->payload;
      fragments_text = f->opcode == 0x1;
    } else {
      fragments += f->payload;
    }
    if (!f->fin) continue;
    StandInMessage m{fragments_text, std::move(fragments), std::chrono::steady_clock::now()};
    fragments.clear();
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a test that has seen the reply also finds the
      // message. The lock ends with this block because on_message may use helpers such as texts(),
      // which take mu_ themselves.
      messages_.push_back(m);
    }
    if (close_sent) continue;  // after our close frame only the client's answer matters
    if (!run(peer, on_message(m), close_sent)) break;
  }
  finish();
}

// ---- Deepgram -------------------------------------------------------------------------------

std::string DeepgramStandIn::results(const std::string& transcript, bool is_final, bool speech_final) {
  util::Json alt = {{"transcript", transcript}, {"confidence", 0.98}, {"words", util::Json::array()}};
  util::Json event = {{"type", "Results"},
                      {"channel_index", {0, 1}},
                      {"duration", 1.02},
                      {"start", 0.0},
                      {"is_final", is_final},
                      {"speech_final", speech_final},
                      {"channel", {{"alternatives", {alt}}}},
                      {"metadata", {{"request_id", "0f1e2d3c-test"}, {"model_uuid", "test-model"}}},
                      {"from_finalize", false}};
  return util::dump_json(event);
}

std::string DeepgramStandIn::metadata() {
  return util::dump_json(util::Json{{"type", "Metadata"},
                                    {"transaction_key", "deprecated"},
                                    {"request_id", "0f1e2d3c-test"},
                                    {"duration", 1.5},
                                    {"channels", 1}});
}

StandInActions DeepgramStandIn::on_message(const StandInMessage& m) {
  if (!m.text) {
    // Binary messages count as audio and are numbered from 0, so after_audio[0] answers the first
    // one. The count moves on even when no answer is set for that number.
    auto it = after_audio.find(audio_seen_++);
    return it == after_audio.end() ? StandInActions{} : it->second;
  }
  // With never_flush the closing request goes unanswered and the client has to rely on its own
  // time-out.
  if (type_of(m.data) != "CloseStream" || never_flush) return {};
  StandInActions out = on_close_stream;
  // The scripted results come first, then the metadata, then the close with 1000. Without
  // close_after_flush the connection stays open after the results.
  if (close_after_flush) {
    out.push_back(metadata());
    out.push_back(StandInAction::close(1000));
  }
  return out;
}

// ---- OpenAI ---------------------------------------------------------------------------------

std::string OpenAiStandIn::event(const std::string& type) {
  util::Json e = {{"type", type}, {"event_id", "event_test"}};
  if (type == "session.created" || type == "session.updated")
    e["session"] = {{"type", "transcription"}, {"id", "sess_test"}};
  if (type == "input_audio_buffer.committed") e["item_id"] = "item_test";
  return util::dump_json(e);
}

std::string OpenAiStandIn::delta(const std::string& text) {
  return util::dump_json(util::Json{{"type", "conversation.item.input_audio_transcription.delta"},
                                    {"event_id", "event_test"},
                                    {"item_id", "item_test"},
                                    {"content_index", 0},
                                    {"delta", text}});
}

std::string OpenAiStandIn::completed(const std::string& transcript) {
  return util::dump_json(util::Json{{"type", "conversation.item.input_audio_transcription.completed"},
                                    {"event_id", "event_test"},
                                    {"item_id", "item_test"},
                                    {"content_index", 0},
                                    {"transcript", transcript}});
}

std::string OpenAiStandIn::error(const std::string& message) {
  return util::dump_json(util::Json{
      {"type", "error"},
      {"event_id", "event_test"},
      {"error", {{"type", "invalid_request_error"}, {"code", "invalid_value"}, {"message", message}, {"param", nullptr}}}});
}

std::vector<std::string> OpenAiStandIn::updates() const {
  std::vector<std::string> out;
  for (const auto& t : texts())
    if (type_of(t) == "session.update") out.push_back(t);
  return out;
}

// Each piece carries its own base64 padding, so the pieces are decoded one by one and the bytes
// joined in order of arrival; joining the texts first would put padding in the middle.
std::string OpenAiStandIn::appended_audio() const {
  std::string out;
  for (const auto& t : texts()) {
    auto parsed = util::parse_json(t);
    if (parsed && parsed->is_object() && (*parsed).value("type", "") == "input_audio_buffer.append")
      out += decode_base64((*parsed).value("audio", ""));
  }
  return out;
}

int OpenAiStandIn::append_count() const {
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& t : texts()) n += type_of(t) == "input_audio_buffer.append";
  return n;
}

int OpenAiStandIn::commit_count() const {
  int n = 0;
  for (const auto& t : texts()) n += type_of(t) == "input_audio_buffer.commit";
  return n;
}

StandInActions OpenAiStandIn::on_message(const StandInMessage& m) {
  if (!m.text) return {};
  const std::string type = type_of(m.data);
  if (type == "session.update") {
    auto it = after_update.find(updates_seen_++);
    return it == after_update.end() ? StandInActions{event("session.updated")} : it->second;
  }
  if (type == "input_audio_buffer.append") {
    // Appended audio gets no answer unless one is set for its number, again counted from 0.
    auto it = after_append.find(appends_seen_++);
    return it == after_append.end() ? StandInActions{} : it->second;
  }
  if (type == "input_audio_buffer.commit") {
    // Unlike after_update, on_commit adds to the usual answer: the committed event goes first,
    // then the scripted actions.
    StandInActions out = {event("input_audio_buffer.committed")};
    out.insert(out.end(), on_commit.begin(), on_commit.end());
    return out;
  }
  // Other events get no reply, but serve() has already recorded them, so a test can still find
  // them in messages().
  return {};
}

}  // namespace vv::test
