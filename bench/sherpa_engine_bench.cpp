// Speed of the local batch engine: the real-time factor of `transcribe` on a 10 s clip of
// spoken audio with the generated test models, next to sherpa-onnx's own decode of the same
// clip through its C API on the same recognizer, taken in turns in one run; and the cost of
// cutting 5 minutes of audio at its pauses. Run it from the build folder.
// Target: `transcribe` takes at most 1.15 times the raw decode (medians), for every model.
// Exit code 1 when a model misses it.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <algorithm>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "sherpa-onnx/c-api/c-api.h"
#include "veltrinvoice/stt/sherpa_engine.h"
#include "veltrinvoice/util/subprocess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool run(const std::vector<std::string>& argv) {
  vv::util::RunOptions o;
  o.timeout_s = 120;
  vv::util::RunResult r = vv::util::run(argv, o);
  if (!r.ok()) std::fprintf(stderr, "failed: %s %s%s\n", argv[0].c_str(), r.err.c_str(), r.error.c_str());
  return r.ok();
}

std::vector<float> read_wav(const fs::path& path) {
  const SherpaOnnxWave* w = SherpaOnnxReadWave(path.c_str());
  if (!w) return {};
  std::vector<float> out(w->samples, w->samples + w->num_samples);
  SherpaOnnxFreeWave(w);
  return out;
}

// Speech with natural pauses, cut or padded to exactly `seconds`.
std::vector<float> spoken_clip(const fs::path& work, double seconds) {
  const std::string text =
      "Hello there. This is a short dictation to measure how fast the local engine decodes. "
      "It keeps talking for a while, with pauses between the sentences, like a real take.";
  fs::path raw = work / "raw.wav", wav = work / "speech.wav";
  if (!run({"espeak-ng", "-w", raw.string(), "--", text})) return {};
  if (!run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()})) return {};
  std::vector<float> once = read_wav(wav);
  if (once.empty()) return {};
  std::vector<float> clip;
  const size_t want = static_cast<size_t>(seconds * 16000);
  while (clip.size() < want) {
    clip.insert(clip.end(), once.begin(), once.end());
    clip.insert(clip.end(), 8000, 0.0f);
  }
  clip.resize(want);
  return clip;
}

// 5 minutes of tone bursts separated by pauses of varying length.
std::vector<float> long_audio(double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i) / 16000.0;
    bool voiced = std::fmod(t, 7.3) < 6.5;
    out[i] = voiced ? 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 180.0 * t)) : 0.0f;
  }
  return out;
}

// The recognizer's own decode, as a program using the C API directly would write it.
std::string raw_decode(const SherpaOnnxOfflineRecognizer* recognizer, const std::vector<float>& clip) {
  const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
  SherpaOnnxAcceptWaveformOffline(stream, 16000, clip.data(), static_cast<int32_t>(clip.size()));
  SherpaOnnxDecodeOfflineStream(recognizer, stream);
  const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
  std::string text = result && result->text ? result->text : "";
  SherpaOnnxDestroyOfflineRecognizerResult(result);
  SherpaOnnxDestroyOfflineStream(stream);
  return text;
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vv-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path work = tmpl;
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const fs::path script = fs::path(VV_SOURCE_DIR) / "scripts" / "make_test_models.py";
  if (!run({python, script.string(), (work / "models").string()})) return 1;

  std::vector<float> clip = spoken_clip(work, 10.0);
  if (clip.empty()) return 1;

  constexpr double kTarget = 1.15;
  constexpr int kRounds = 21;
  const double clip_seconds = static_cast<double>(clip.size()) / 16000.0;
  bool ok = true;
  std::printf("10 s spoken clip; medians of %d turns each, raw C-API decode and transcribe taken in turns\n", kRounds);
  std::printf("%-12s %14s %12s %14s %12s %8s\n", "model", "raw s", "raw RTF", "transcribe s", "RTF", "ratio");
  for (const char* kind : {"omnilingual", "transducer"}) {
    vv::stt::SherpaEngineOptions o;
    o.model_type = kind;
    vv::stt::SherpaOnnxEngine engine("bench/model", o);
    engine.load_from(work / "models" / (std::string(kind) == "omnilingual" ? "word-ctc" : "word-transducer"));
    const auto recognizer = engine.recognizer();
    std::string ours_text, raw_text;
    for (int i = 0; i < 3; ++i) {  // warm-up
      ours_text = engine.transcribe(clip, "").text;
      raw_text = raw_decode(recognizer.get(), clip);
    }
    std::vector<double> raw, ours;
    for (int i = 0; i < kRounds; ++i) {
      // Alternate which goes first, so neither always meets the caches the other left.
      const auto run_raw = [&] { raw.push_back(seconds_of([&] { raw_decode(recognizer.get(), clip); })); };
      const auto run_ours = [&] { ours.push_back(seconds_of([&] { engine.transcribe(clip, ""); })); };
      if (i % 2 == 0) {
        run_raw();
        run_ours();
      } else {
        run_ours();
        run_raw();
      }
    }
    const double r = median(raw), t = median(ours), ratio = t / r;
    ok = ok && ratio <= kTarget;
    std::printf("%-12s %14.6f %12.7f %14.6f %12.7f %7.3fx%s\n", kind, r, r / clip_seconds, t, t / clip_seconds, ratio,
                ours_text == raw_text ? "" : "  (texts differ!)");
  }
  std::printf("target: transcribe within %.2fx of the raw decode: %s\n\n", kTarget, ok ? "PASS" : "FAIL");

  std::vector<float> audio = long_audio(300.0);
  size_t pieces = 0;
  double t = best_of(10, [&] { pieces = vv::stt::_split_long_audio(audio, 16000).size(); });
  std::printf("%-44s %12.4f %9.0fx RT\n", ("_split_long_audio 5 min -> " + std::to_string(pieces) + " pieces").c_str(), t,
              300.0 / t);

  std::error_code ec;
  fs::remove_all(work, ec);
  return ok ? 0 : 1;
}
