/*
 * Runs the live captions of one take over a WebSocket. The work object connects and starts a
 * reader thread, sends each audio chunk, tells the provider when the audio is over, waits a
 * limited time for the last text, then closes the socket and commits what is left. Meanwhile the
 * reader turns provider events into partial captions and committed segments. Text state, the
 * socket pointer and the reader's running flag each have their own mutex, because worker and
 * reader touch them at once. The first failure marks the session as failed, and its leftover text
 * is then not committed.
 */
#include "veltrinvoice/stt/online_streaming.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/net/http.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/rounding.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {

namespace online_streaming {

std::string pcm16(std::span<const float> samples) {
  // Sized up front and filled by index: each sample takes exactly two bytes.
  std::string out(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    float x = samples[i];
    // Replaced before the clamp, which would return NaN unchanged and leave the integer conversion
    // undefined.
    if (std::isnan(x)) x = 0.0f;
    x = std::clamp(x, -1.0f, 1.0f);
    auto v = static_cast<std::int16_t>(static_cast<double>(x) * 32767.0);  // truncates toward zero
    auto u = static_cast<std::uint16_t>(v);
    // Low byte first: -1.0 becomes -32767, which is 0x8001 and is stored as 01 80.
    out[2 * i] = static_cast<char>(u & 0xff);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

// Linear interpolation that puts the first and last output samples exactly on the first and last
// input samples.
std::vector<float> resample(std::span<const float> samples, int src_rate, int dst_rate) {
  const size_t n = samples.size();
  // Equal rates, an empty chunk or a rate that is not positive give the samples back unchanged.
  if (src_rate == dst_rate || n == 0 || src_rate <= 0 || dst_rate <= 0) return {samples.begin(), samples.end()};
  // 160 samples from 16000 to 24000 Hz become 240. The minimum of 1 keeps a very short chunk from
  // vanishing.
  const auto m = static_cast<size_t>(
      std::max<std::int64_t>(1, util::round_half_even(static_cast<double>(n) * dst_rate / src_rate)));
  std::vector<float> out(m);
  for (size_t k = 0; k < m; ++k) {
    // A single output sample would make the divisor zero, so it takes position 0. With 160 in and
    // 240 out, k = 1 lies at 159/239, about 0.67.
    double pos = m == 1 ? 0.0 : static_cast<double>(k) * static_cast<double>(n - 1) / static_cast<double>(m - 1);
    auto i = static_cast<size_t>(pos);
    // Covers the last position and a one-sample input; the interpolation below reads samples[i +
    // 1] and would run past the end.
    if (i >= n - 1) {
      out[k] = samples[n - 1];
      continue;
    }
    double frac = pos - static_cast<double>(i);
    out[k] = static_cast<float>(samples[i] + (static_cast<double>(samples[i + 1]) - samples[i]) * frac);
  }
  return out;
}

std::string ws_url(std::string_view base_url) {
  std::string url = util::trim(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && util::iequals(std::string_view(url).substr(0, prefix.size()), prefix);
  };
  if (starts("https://")) return "wss://" + url.substr(8);
  if (starts("http://")) return "ws://" + url.substr(7);
  return url;
}

}  // namespace online_streaming

namespace os = online_streaming;

StreamSocket::~StreamSocket() = default;

namespace {

// Adapts the WebSocket client to the StreamSocket interface and owns the connection, so the stream
// code does not depend on how its opener made the socket.
class WebSocketStream : public StreamSocket {
 public:
  explicit WebSocketStream(std::unique_ptr<ws_client::WebSocket> ws) : ws_(std::move(ws)) {}
  void send_text(std::string_view text) override { ws_->send_text(text); }
  void send_binary(std::string_view data) override { ws_->send_binary(data); }
  std::optional<ws_client::Message> recv(std::optional<double> timeout_s) override { return ws_->recv(timeout_s); }
  void close() noexcept override { ws_->close(); }

 private:
  std::unique_ptr<ws_client::WebSocket> ws_;
};

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the terminating zero
  // EVP_EncodeBlock writes: 480 bytes need 640 + 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // Drops that terminating zero; a negative result becomes an empty string.
  out.resize(static_cast<size_t>(std::max(len, 0)));
  return out;
}

// Leading white space removed, by the same notion of white space as util::trim.
std::string lstrip(const std::string& s) {
  const auto first = static_cast<unsigned char>(s.empty() ? 'x' : s[0]);
  if (first < 0x80 && !util::is_space(first)) return s;  // the usual case: nothing to strip
  std::u32string cps = util::utf8_decode(s);
  size_t a = 0;
  while (a < cps.size() && util::is_space(cps[a])) ++a;
  return util::utf8_encode(std::u32string_view(cps).substr(a));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    // Skipping empty items avoids doubled blanks: "a", "", "b" gives "a b".
    if (s.empty()) continue;
    if (!out.empty()) out += ' ';
    out += s;
  }
  return util::trim(out);
}

// A JSON boolean `true`, and nothing else: a wrong-typed flag ("false" as a string) never
// turns an interim result into a final one.
bool flag(const util::Json& event, std::string_view key) {
  const util::Json& v = util::field(event, key);
  return v.is_boolean() && v.get<bool>();
}

// A missing or wrong-typed value reads as empty text, so the event handlers need no type checks of
// their own.
std::string text_field(const util::Json& obj, std::string_view key) {
  const util::Json& v = util::field(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

StreamOpener websocket_opener(std::string ca_file) {
  // The path is captured by value because the opener is stored and called later, after the
  // argument is gone.
  return [ca_file = std::move(ca_file)](const std::string& url,
                                        const ws_client::Headers& headers) -> std::shared_ptr<StreamSocket> {
    ws_client::ConnectOptions opts;
    opts.headers = headers;
    opts.ca_file = ca_file;
    return std::make_shared<WebSocketStream>(ws_client::connect(url, opts));
  };
}

namespace {

// Everything one take's stream owns. Shared by the worker (which may outlive the session after a
// timed-out finish) and reached by the reader through a plain pointer: the reader thread is a
// member and is joined before the rest goes away.
class OnlineStream : public LiveSession::Work {
 public:
  explicit OnlineStream(OnlineStreamingOptions o) : opt_(std::move(o)) {
    provider_ = util::to_lower(util::trim(opt_.provider));
    language_ = util::trim(opt_.language);
    std::string base = opt_.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    opt_.base_url = base;
    std::vector<std::string> terms;
    for (const auto& t : opt_.bias_terms) {
      // Blank terms are skipped before counting, so they use up none of the allowed number.
      if (util::is_blank(t)) continue;
      terms.push_back(t);
      if (terms.size() == os::MAX_BIAS_TERMS) break;
    }
    opt_.bias_terms = std::move(terms);
    if (opt_.sample_rate <= 0) opt_.sample_rate = DEFAULT_SAMPLE_RATE;
    if (!opt_.opener) opt_.opener = websocket_opener();
    // The default clock is steady and counts seconds, so a change of the system time cannot
    // stretch or shorten the finish deadline.
    if (!opt_.clock) {
      opt_.clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      };
    }
    // Needs the clock chosen just above. Until the first event arrives, quiet time is measured
    // from construction.
    last_event_ = opt_.clock();
  }

  ~OnlineStream() override {
    // The reader is normally gone already; a reader held up in a caption callback is waited for.
    if (reader_.joinable()) reader_.request_stop();
    // Closing lets a reader that is still waiting in recv leave its loop; the join itself happens
    // when the reader_ member is destroyed.
    if (auto s = socket()) s->close();
  }

  // ---- worker --------------------------------------------------------------------------------

  void begin(LiveSessionState& state) override {
    if (state.failed()) return;  // aborted before it started: nothing to connect for
    std::shared_ptr<StreamSocket> sock;
    try {
      // If this throws, no reader is started and sock_ stays null, which the later steps check
      // for.
      sock = open();
    } catch (const std::exception& e) {
      fail(state, "connect", e.what());
      return;
    }
    {
      std::lock_guard lock(sock_mu_);
      sock_ = sock;
    }
    {
      std::lock_guard lock(reader_mu_);
      // Set before the thread starts. Set afterwards, it could overwrite the false of a reader
      // that ended at once, and waits on this flag would then run to their limit.
      reader_running_ = true;
    }
    // The reader holds its own reference to the socket, so the socket stays alive while it is
    // receiving.
    reader_ = util::NamedThread("OnlineStreamingReader", [this, state, sock](std::stop_token stop) mutable {
      read_loop(stop, state, sock);
    });
  }

  void ingest(std::vector<float> samples, LiveSessionState& state) override {
    if (samples.empty()) return;
    // A send error marks the session as failed here instead of escaping to the caller.
    try {
      send_audio(samples);
    } catch (const std::exception& e) {
      fail(state, "send", e.what());
    }
  }

  void flush_tail(LiveSessionState& state) override { finish_stream(state); }

  void end(LiveSessionState& state) noexcept override {
    // Must come before the close, which can make the reader's recv throw; with the flag set, that
    // error is not recorded as a failure.
    finishing_ = true;
    if (reader_.joinable()) reader_.request_stop();
    if (auto s = socket()) s->close();
    bool reader_gone = true;
    {
      std::unique_lock lock(reader_mu_);
      // A plain join has no time limit, so the flag is awaited first. A reader that is still busy
      // after reader_join_s is left to the destructor.
      reader_gone = reader_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, opt_.reader_join_s)),
                                        [&] { return !reader_running_; });
    }
    if (reader_gone && reader_.joinable()) reader_.join();
    // Runs after the wait so that the reader's last events are included. A failed session keeps
    // its leftovers uncommitted.
    if (!state.failed()) commit_tail(state);
  }

  std::string ingest_failure_prefix() const override { return failure_prefix("send"); }
  std::string flush_failure_prefix() const override { return failure_prefix("session"); }

 private:
  std::string failure_prefix(const std::string& where) const {
    return "Online streaming (" + provider_ + ") " + where + " failed — batch fallback at stop";
  }

  // The API key never leaves through a log line or an error text, even when a server echoes it.
  std::string scrub(std::string text) const {
    const std::string& key = opt_.api_key;
    // Leaves very short keys alone, as they would blank out ordinary text; an empty key would
    // match without end.
    if (key.size() < 4) return text;
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos))
      text.replace(pos, key.size(), "<api key>");
    return text;
  }

  void fail(LiveSessionState& state, const std::string& where, const std::string& error) {
    // Worker and reader can fail at the same moment; the lock makes the check and the marking one
    // step, so a single cause is stored and logged.
    std::lock_guard lock(fail_mu_);
    if (state.failed()) return;  // only the first failure counts
    std::string clean = scrub(error);
    state.fail(clean);
    log(failure_prefix(where) + ": " + clean, "warning");
  }

  std::shared_ptr<StreamSocket> socket() {
    // The lock covers just the pointer copy. The caller's copy keeps the socket alive while it
    // sends or closes without the lock.
    std::lock_guard lock(sock_mu_);
    return sock_;
  }

  std::string model_or(std::string_view fallback) const {
    std::string m = util::trim(opt_.model);
    return m.empty() ? std::string(fallback) : m;
  }

  // The configured model plays no part here: live captions use OPENAI_LIVE_MODEL. The minimal form
  // leaves out delay and language and is sent after the provider's first error.
  util::Json session_update(bool minimal) const {
    util::Json transcription = {{"model", std::string(os::OPENAI_LIVE_MODEL)}};
    if (!minimal) {
      transcription["delay"] = "low";
      if (!language_.empty()) transcription["language"] = language_;
    }
    util::Json format = {{"type", "audio/pcm"}, {"rate", os::OPENAI_RATE}};
    util::Json input = {{"format", format}, {"transcription", transcription}};
    util::Json audio = {{"input", input}};
    util::Json session = {{"type", "transcription"}, {"audio", audio}};
    return util::Json{{"type", "session.update"}, {"session", session}};
  }

  std::shared_ptr<StreamSocket> open() {
    if (provider_ == "deepgram") {
      std::string model = model_or("nova-3");
      std::string base = os::ws_url(opt_.base_url.empty() ? DEEPGRAM_DEFAULT_BASE_URL : opt_.base_url);
      // The declared sample rate must be that of the incoming samples, because send_audio passes
      // them to Deepgram without resampling.
      std::string url = base + "/listen?model=" + util::url_quote(model, true) +
                        "&encoding=linear16&sample_rate=" + std::to_string(opt_.sample_rate) +
                        "&channels=1&interim_results=true&smart_format=true&endpointing=" +
                        std::to_string(opt_.endpoint_ms);
      if (!language_.empty()) url += "&language=" + util::url_quote(language_, true);
      // The same rule as for whole-clip requests: models starting with "nova-3" take keyterm,
      // others keywords.
      const char* term_key = model.rfind("nova-3", 0) == 0 ? "keyterm" : "keywords";
      for (const auto& term : opt_.bias_terms) url += std::string("&") + term_key + "=" + util::url_quote(term, true);
      return opt_.opener(url, {{"Authorization", "Token " + opt_.api_key}});
    }
    if (provider_ == "openai") {
      std::string base = os::ws_url(opt_.base_url.empty() ? OPENAI_DEFAULT_BASE_URL : opt_.base_url);
      std::string model = model_or("gpt-transcribe");
      if (model != os::OPENAI_LIVE_MODEL)
        log("OpenAI live captions run " + std::string(os::OPENAI_LIVE_MODEL) + " (word-by-word); '" + model +
                "' still handles whole-clip decodes",
            "info");
      auto sock = opt_.opener(base + "/realtime?intent=transcription", {{"Authorization", "Bearer " + opt_.api_key}});
      try {
        sock->send_text(util::dump_json(session_update(false)));
      } catch (...) {
        // The socket is not yet stored in sock_, so no other code could close it if this first
        // message fails.
        sock->close();
        throw;
      }
      return sock;
    }
    // Any other provider, such as "groq", ends here; begin catches it and records a connect
    // failure.
    throw std::runtime_error("online streaming: unsupported provider '" + provider_ + "'");
  }

  void send_audio(const std::vector<float>& samples) {
    auto sock = socket();
    if (!sock) throw std::runtime_error("not connected");
    if (provider_ == "deepgram") {
      sock->send_binary(os::pcm16(samples));
    } else {
      // The rate must match the one announced in session_update. JSON cannot hold raw bytes, hence
      // the base64 text.
      std::vector<float> at_24k = os::resample(samples, opt_.sample_rate, os::OPENAI_RATE);
      util::Json msg = {{"type", "input_audio_buffer.append"}, {"audio", base64(os::pcm16(at_24k))}};
      sock->send_text(util::dump_json(msg));
    }
  }

  bool reader_ended() {
    std::lock_guard lock(reader_mu_);
    return !reader_running_;
  }

  void finish_stream(LiveSessionState& state) {
    // Set before the closing message goes out: a quick "completed" event must find it true, or
    // flushed_ would stay false and the loop below would miss that signal.
    finishing_ = true;
    const double deadline = opt_.clock() + opt_.finish_timeout_s;
    try {
      auto sock = socket();
      // Without a connection there is nothing to flush.
      if (!sock) return;
      if (provider_ == "deepgram")
        sock->send_text(R"({"type": "CloseStream"})");
      else
        sock->send_text(R"({"type": "input_audio_buffer.commit"})");
    } catch (const std::exception& e) {
      // Logged and not recorded as a failure, so the text received so far can still be committed.
      log("online streaming finish message failed: " + scrub(e.what()), "warning");
      return;
    }
    // Silence counts as the end for OpenAI only; for Deepgram the end of the reader is the signal.
    const bool quiet_ends = provider_ == "openai";
    while (opt_.clock() < deadline) {
      if (state.aborted()) return;
      {
        std::lock_guard lock(ev_mu_);
        if (flushed_) return;
        // A pending partial means the provider still owes its completed text, so silence alone
        // does not end the wait then.
        if (quiet_ends && partial_.empty() && opt_.clock() - last_event_ > opt_.finish_quiet_s) return;
      }
      // Taken after ev_mu_ is released, so the two locks are not held together here. The minimum
      // wait of 1 ms keeps a zero interval from spinning.
      std::unique_lock lock(reader_mu_);
      // Wakes early when the reader ends (Deepgram's server closes once it has flushed).
      if (reader_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.001, opt_.poll_interval_s)),
                              [&] { return !reader_running_; }))
        return;
    }
    log("online streaming: provider flush timed out — keeping what arrived", "warning");
  }

  // ---- events (reader) ------------------------------------------------------------------------

  void read_loop(std::stop_token stop, LiveSessionState state, std::shared_ptr<StreamSocket> sock) {
    for (;;) {
      if (stop.stop_requested()) break;
      std::optional<ws_client::Message> msg;
      try {
        // The limited wait brings the loop back regularly to look at the stop request.
        msg = sock->recv(opt_.reader_wait_s);
      } catch (const ws_client::TimeoutError&) {
        // A quiet connection is normal. This handler stands before the general one, which would
        // treat the time-out as a read failure.
        continue;
      } catch (const std::exception& e) {
        // An error after finishing began or a stop was requested is the expected effect of closing
        // the socket.
        if (!finishing_ && !stop.stop_requested()) fail(state, "read", e.what());
        break;
      }
      if (!msg) break;                // the connection closed
      if (!msg->is_text()) continue;  // neither provider sends binary events
      try {
        // A malformed event costs only itself: it is logged and the loop goes on with the next
        // message.
        handle_event(msg->data, state);
      } catch (const std::exception& e) {
        log("online streaming event ignored (" + scrub(e.what()) + ")", "warning");
      }
    }
    // Changed under the mutex the waiters use, so none can check the flag and then miss the
    // notification.
    std::lock_guard lock(reader_mu_);
    reader_running_ = false;
    reader_cv_.notify_all();
  }

  void handle_event(const std::string& raw, LiveSessionState& state) {
    std::string error;
    std::optional<util::Json> parsed = util::parse_json(raw, &error);
    if (!parsed) throw std::runtime_error(error.empty() ? "not JSON" : error);
    if (!parsed->is_object()) throw std::runtime_error("not a JSON object");
    const util::Json& event = *parsed;
    // A unique_lock because the error branch has to release it before it touches the network.
    std::unique_lock lock(ev_mu_);
    // Any well-formed JSON object counts as activity, including types ignored below, and restarts
    // the quiet period.
    last_event_ = opt_.clock();
    const std::string type = text_field(event, "type");
    if (provider_ == "deepgram") {
      if (type != "Results") return;
      std::string transcript;
      const util::Json& alternatives = util::field(util::field(event, "channel"), "alternatives");
      if (alternatives.is_array() && !alternatives.empty()) transcript = text_field(alternatives[0], "transcript");
      transcript = util::trim(transcript);
      if (!flag(event, "is_final")) {
        // An interim result restates the whole current piece, so it replaces the previous one:
        // "hel" is followed by "hello wor", not added to it.
        partial_ = util::cp_cut(transcript, os::MAX_PENDING_CHARS);
      } else {
        // A final piece that would push the waiting text beyond MAX_PENDING_CHARS is left out,
        // which bounds memory when no speech_final arrives.
        if (!transcript.empty() && pending_chars() + util::cp_length(transcript) <= os::MAX_PENDING_CHARS)
          parts_.push_back(transcript);
        partial_.clear();
        // Final pieces wait for the pause that ends the utterance: "good morning" and then
        // "everyone" with speech_final become the one segment "good morning everyone".
        if (flag(event, "speech_final") && !parts_.empty()) {
          commit(state, join(parts_));
          parts_.clear();
        }
      }
      emit_partial(state);
      return;
    }
    // OpenAI
    if (type == "conversation.item.input_audio_transcription.delta") {
      // Deltas are fragments and are appended. Only leading space is stripped, since a trailing
      // blank may separate this word from the next delta.
      partial_ = util::cp_cut(lstrip(partial_ + text_field(event, "delta")), os::MAX_PENDING_CHARS);
      emit_partial(state);
    } else if (type == "conversation.item.input_audio_transcription.completed") {
      // The completed transcript replaces the deltas; keeping them would show the same words
      // twice.
      partial_.clear();
      std::string transcript = util::trim(text_field(event, "transcript"));
      if (!transcript.empty()) commit(state, transcript);
      // Set even for an empty transcript, so that finish_stream stops waiting when the last item
      // held no speech.
      if (finishing_) flushed_ = true;
      emit_partial(state);
    } else if (type == "error") {
      // The handler may send over the socket, and finish_stream needs this lock for its polling.
      lock.unlock();
      on_provider_error(event, state);
    }
  }

  void on_provider_error(const util::Json& event, LiveSessionState& state) {
    const util::Json& err = util::field(event, "error");
    std::string message;
    if (err.is_object() && util::field(err, "message").is_string())
      message = util::field(err, "message").get<std::string>();
    else
      message = util::printed_form(err);
    message = scrub(message);
    // At this stage an error does not fail the session, so text already received is kept.
    if (finishing_) {
      log("online streaming: provider notice at finish: " + message, "warning");
      return;
    }
    // The exchange lets exactly one error lead to a retry; the next one before the finish fails
    // the session.
    if (!minimal_retry_.exchange(true)) {
      log("openai realtime rejected a session option — retrying with a minimal config: " + message, "warning");
      try {
        if (auto sock = socket()) sock->send_text(util::dump_json(session_update(true)));
      } catch (const std::exception& e) {
        fail(state, "session re-config", e.what());
      }
      return;
    }
    fail(state, "session", "openai realtime error: " + message);
  }

  // ---- text state (ev_mu_ held) ----------------------------------------------------------------

  size_t pending_chars() const {
    // Counts the waiting final pieces without the blanks join will put between them.
    size_t n = 0;
    for (const auto& p : parts_) n += util::cp_length(p);
    return n;
  }

  void commit(LiveSessionState& state, const std::string& text) {
    // When the state does not accept the text, nothing is logged.
    if (!state.commit(text)) return;
    log("Online streaming segment " + std::to_string(state.segment_count()) + ": " + redact(text), "info");
  }

  void emit_partial(LiveSessionState& state) {
    if (!opt_.on_partial || state.aborted()) return;
    // A caption holds the whole take so far: committed segments, then waiting final pieces, then
    // the current partial.
    std::vector<std::string> pieces = state.segments();
    pieces.insert(pieces.end(), parts_.begin(), parts_.end());
    pieces.push_back(partial_);
    std::string text = join(pieces);
    // Unchanged captions are not repeated, and an empty one is not sent before any text has
    // appeared.
    if (text == last_emitted_.value_or("")) return;
    last_emitted_ = text;
    // Runs on the calling thread with ev_mu_ held, so a slow callback delays both the next event
    // and the finish loop.
    call_safely(opt_.on_partial, text, "online streaming on_partial callback failed");
  }

  void commit_tail(LiveSessionState& state) {
    // Needed although the session is ending: the reader may still be running after the timed-out
    // wait in end.
    std::lock_guard lock(ev_mu_);
    std::vector<std::string> pieces = parts_;
    pieces.push_back(partial_);
    std::string tail = join(pieces);
    if (!tail.empty()) commit(state, tail);
    // Cleared before the caption is built, because the tail is now among the committed segments
    // and would appear twice.
    parts_.clear();
    partial_.clear();
    emit_partial(state);
  }

  OnlineStreamingOptions opt_;
  std::string provider_;
  std::string language_;

  // Atomic because the worker sets it while the reader reads it without a lock.
  std::atomic<bool> finishing_{false};
  std::atomic<bool> minimal_retry_{false};
  std::mutex fail_mu_;

  std::mutex sock_mu_;
  std::shared_ptr<StreamSocket> sock_;

  std::mutex ev_mu_;
  std::vector<std::string> parts_;
  std::string partial_;
  std::optional<std::string> last_emitted_;
  bool flushed_ = false;
  // In seconds on the scale of opt_.clock, so it can be compared only with values from that clock.
  double last_event_ = 0.0;

  std::mutex reader_mu_;
  std::condition_variable reader_cv_;
  bool reader_running_ = false;
  util::NamedThread reader_;  // last: joined before anything it uses goes away
};

}  // namespace

OnlineStreamingSession::OnlineStreamingSession(OnlineStreamingOptions options)
    : LiveSession(Options{"OnlineStreaming", "Online streaming session did not finish in time", true}) {
  // The work is held by a shared pointer because a worker that misses the finish time can outlast
  // this object.
  start(std::make_shared<OnlineStream>(std::move(options)));
}

OnlineStreamingSession::~OnlineStreamingSession() = default;

}  // namespace vv::stt
