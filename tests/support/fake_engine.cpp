/*
 * Two scripted sources of text for code that calls a speech engine. FakeEngine decodes through a
 * replaceable function; one mutex and condition variable serve both the test waiting for a decode
 * to begin and the decode waiting to be let go. ReleasedSessions gives out live sessions that
 * ignore their audio and keeps a Channel to the newest, through which the test commits, reports or
 * fails. The Channel is shared with its session and can outlive it, so the session's destructor
 * marks it closed to stop further texts.
 */
#include "support/fake_engine.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace vv::test {

FakeEngine::FakeEngine(std::string word) : stt::TranscriptionEngine("Fake") {
  decoder_ = [word](std::span<const float> audio) {
    // The comparison is strict and on the absolute value: tone()'s default amplitude of 0.5 yields
    // the word, while a tone of amplitude 0.05 yields an empty string.
    for (float s : audio)
      if (std::fabs(s) > 0.1f) return word;
    return std::string();
  };
}

stt::TranscriptionResult FakeEngine::transcribe(std::span<const float> audio, const std::string& language) {
  std::function<std::string(std::span<const float>)> decoder;
  {
    std::unique_lock lock(mu_);
    // Counted and announced before the wait, so a test can call hold(), start a decode and learn
    // from wait_calls(1) that it is inside. The failure message and the decoder are read after the
    // wait, so changes made while the decode is held apply to it.
    ++calls_;
    languages_.push_back(language);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    if (!fail_message_.empty()) throw stt::EngineError(fail_message_);
    decoder = decoder_;
  }
  // Runs on a copy with the mutex released, so a slow decoder does not block the other methods and
  // may itself call them.
  return stt::TranscriptionResult{decoder(audio), language, std::nullopt};
}

void FakeEngine::set_decoder(std::function<std::string(std::span<const float>)> decoder) {
  std::lock_guard lock(mu_);
  decoder_ = std::move(decoder);
}

void FakeEngine::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeEngine::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakeEngine::fail_with(const std::string& message) {
  std::lock_guard lock(mu_);
  fail_message_ = message;
}

int FakeEngine::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeEngine::wait_calls(int n, double timeout_s) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return calls_ >= n; });
}

std::vector<std::string> FakeEngine::languages() const {
  std::lock_guard lock(mu_);
  return languages_;
}

std::vector<float> tone(double seconds, float amplitude) {
  // The cast drops a fractional sample: 0.5 s gives 0.5 * 16000 = 8000 samples.
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
  return out;
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }

// ---- Released live sessions -----------------------------------------------------------------

struct ReleasedSessions::Channel {
  explicit Channel(stt::LiveSessionState st, stt::TextCallback cb) : state(std::move(st)), on_text(std::move(cb)) {}
  std::mutex mu;
  stt::LiveSessionState state;
  stt::TextCallback on_text;
  bool closed = false;
};

namespace {

class ReleasedSession : public stt::LiveSession {
 public:
  ReleasedSession() : LiveSession(Options{"ReleasedSession", "Released session did not finish in time", false}) {
    start(std::make_shared<Idle>());
  }
  ~ReleasedSession() override {
    if (channel) {
      // Taking the channel's lock waits for a text being delivered, so on_text does not run once
      // this destructor has returned. For the same reason on_text must not destroy its own
      // session: the lock is held during the callback.
      std::lock_guard lock(channel->mu);
      channel->closed = true;
    }
  }
  stt::LiveSessionState shared_state() const { return state(); }
  std::shared_ptr<ReleasedSessions::Channel> channel;

 private:
  // The audio is heard but decides nothing: the test releases the texts.
  struct Idle : Work {
    void ingest(std::vector<float>, stt::LiveSessionState&) override {}
    void flush_tail(stt::LiveSessionState&) override {}
    std::string ingest_failure_prefix() const override { return "Released session ingest failed"; }
    std::string flush_failure_prefix() const override { return "Released session flush failed"; }
  };
};

}  // namespace

std::unique_ptr<stt::LiveSession> ReleasedSessions::make(stt::TextCallback on_text) {
  auto session = std::make_unique<ReleasedSession>();
  session->channel = std::make_shared<Channel>(session->shared_state(), std::move(on_text));
  std::lock_guard lock(mu_);
  // Just the newest channel is kept, so making a session puts earlier ones out of the test's
  // reach, even if they are still open.
  newest_ = session->channel;
  ++made_;
  return session;
}

std::shared_ptr<ReleasedSessions::Channel> ReleasedSessions::newest() const {
  // mu_ is released before the caller locks the channel, so a text callback, which runs under the
  // channel's lock, can still call make() or made().
  std::lock_guard lock(mu_);
  return newest_;
}

int ReleasedSessions::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

bool ReleasedSessions::open() const {
  auto ch = newest();
  if (!ch) return false;
  std::lock_guard lock(ch->mu);
  return !ch->closed && !ch->state.aborted();
}

bool ReleasedSessions::segment(const std::string& text) {
  auto ch = newest();
  if (!ch) return false;
  std::lock_guard lock(ch->mu);
  // The state must accept the text before it is reported; after a refused commit on_text is not
  // called.
  if (ch->closed || !ch->state.commit(text)) return false;
  stt::call_safely(ch->on_text, text, "released segment callback failed");
  return true;
}

bool ReleasedSessions::partial(const std::string& text) {
  auto ch = newest();
  if (!ch) return false;
  std::lock_guard lock(ch->mu);
  if (ch->closed || ch->state.aborted()) return false;
  stt::call_safely(ch->on_text, text, "released partial callback failed");
  return true;
}

bool ReleasedSessions::commit(const std::string& text) {
  auto ch = newest();
  if (!ch) return false;
  std::lock_guard lock(ch->mu);
  return !ch->closed && ch->state.commit(text);
}

bool ReleasedSessions::fail(const std::string& error) {
  auto ch = newest();
  if (!ch) return false;
  std::lock_guard lock(ch->mu);
  if (ch->closed) return false;
  ch->state.fail(error);
  return true;
}

std::unique_ptr<stt::LiveSession> StreamingFakeEngine::create_streaming_session(stt::TextCallback on_partial, int,
                                                                               const std::string&) {
  if (!open_error.empty()) throw stt::EngineError(open_error);
  return sessions->make(std::move(on_partial));
}

}  // namespace vv::test
