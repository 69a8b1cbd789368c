#pragma once
// A scriptable speech engine for tests of the engine's callers (live sessions, the recorder):
// it "decodes" by a rule the test picks and can be held mid-decode or made to fail, so
// time-outs, aborts and failures can be produced on purpose.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "veltrinvoice/stt/engine.h"
#include "veltrinvoice/stt/live_session.h"

namespace vv::test {

class FakeEngine : public stt::TranscriptionEngine {
 public:
  // Decodes any audio with a sample louder than 0.1 as `word`, anything else as "".
  explicit FakeEngine(std::string word = "hello");

  std::string engine_id() const override { return "fake"; }
  bool is_available() override { return true; }
  bool is_gpu() override { return false; }
  bool is_cached() override { return true; }
  std::string cache_dir() override { return {}; }
  void download() override {}
  void load() override { loaded = true; }
  void unload() override { loaded = false; }
  stt::TranscriptionResult transcribe(std::span<const float> audio, const std::string& language) override;

  // Replaces the decoding rule.
  void set_decoder(std::function<std::string(std::span<const float>)> decoder);
  // From now on every decode waits (after counting itself) until `release()`.
  void hold();
  void release();
  // From now on every decode throws EngineError(message).
  void fail_with(const std::string& message);
  // Decodes started so far.
  int calls() const;
  // Waits until at least `n` decodes have started.
  bool wait_calls(int n, double timeout_s) const;
  // Languages the decodes were asked for, in order.
  std::vector<std::string> languages() const;

  bool loaded = false;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<std::string(std::span<const float>)> decoder_;
  bool held_ = false;
  std::string fail_message_;
  int calls_ = 0;
  std::vector<std::string> languages_;
};

// Live sessions whose texts the test hands out: a segment is committed and reported as the
// pause segmenter reports it, a partial is only reported (a streaming session's caption), and
// a failure marks the session failed so the recorder falls back to the whole take. Texts go to
// the newest session; the callback runs on the calling thread.
class ReleasedSessions {
 public:
  // A new session reporting through `on_text` (what a segmenter factory or a streaming engine
  // returns).
  std::unique_ptr<stt::LiveSession> make(stt::TextCallback on_text);
  // False when no session is open (never made, finished or aborted).
  bool segment(const std::string& text);
  bool partial(const std::string& text);
  // Committed without a report (a streaming session's utterance at a pause).
  bool commit(const std::string& text);
  bool fail(const std::string& error);
  int made() const;
  // The newest session is open: made and neither finished nor aborted.
  bool open() const;

  struct Channel;

 private:
  std::shared_ptr<Channel> newest() const;
  mutable std::mutex mu_;
  std::shared_ptr<Channel> newest_;
  int made_ = 0;
};

// A FakeEngine that streams: its word-by-word sessions come from `sessions`, or opening one
// throws EngineError(open_error) while that is set.
class StreamingFakeEngine : public FakeEngine {
 public:
  using FakeEngine::FakeEngine;
  bool supports_streaming() override { return true; }
  std::unique_ptr<stt::LiveSession> create_streaming_session(stt::TextCallback on_partial, int sample_rate,
                                                            const std::string& language) override;
  std::shared_ptr<ReleasedSessions> sessions = std::make_shared<ReleasedSessions>();
  std::string open_error;
};

// `seconds` of a loud 220 Hz tone (what FakeEngine hears as speech) at 16 kHz.
std::vector<float> tone(double seconds, float amplitude = 0.5f);
// `seconds` of digital silence at 16 kHz.
std::vector<float> silence(double seconds);

}  // namespace vv::test
