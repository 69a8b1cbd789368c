/*
 * Produces speech models and WAV files with outside programs and caches them in test-data under
 * the binary folder. Each name carries a hash of what the result depends on: the script's text for
 * models, the spoken text for audio. New results are built under a name private to the process and
 * then renamed, so test processes running side by side do not pick up a half-written one.
 */
#include "support/speech_fixtures.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sherpa-onnx/c-api/c-api.h"
#include "support/test_env.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::test {

namespace fs = std::filesystem;

namespace {

// 64-bit FNV-1a. The value goes into file names that other processes look up, so it has to be the
// same in every run, which std::hash does not promise.
std::uint64_t fnv1a(const std::string& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  std::ostringstream os;
  os << std::hex << v;
  return os.str();
}

std::string python() {
  // Debian's interpreter carries python3-onnx; a python3 earlier on PATH may not.
  if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return "python3";
}

fs::path data_dir() {
  fs::path dir = binary_dir() / "test-data";
  fs::create_directories(dir);
  return dir;
}

// Stays in the folder of the final path, so the rename does not cross file systems; the process id
// keeps parallel builders apart.
fs::path private_tmp(const fs::path& final_path) {
  return final_path.parent_path() / (final_path.filename().string() + ".tmp-" + std::to_string(::getpid()));
}

// Publishes a finished folder or file under its final name; when another process got there
// first, its copy wins and ours is dropped.
void publish(const fs::path& tmp, const fs::path& final_path) {
  std::error_code ec;
  // A folder cannot be renamed onto a non-empty one, which is how a lost race shows. The
  // error-code overload reports that without throwing.
  fs::rename(tmp, final_path, ec);
  if (ec) fs::remove_all(tmp, ec);
}

void run_or_throw(const std::vector<std::string>& argv) {
  util::RunOptions opts;
  opts.timeout_s = 120.0;
  util::RunResult r = util::run(argv, opts);
  if (!r.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    // The command and its output go into the message, since a failing test shows little else about
    // the cause.
    throw std::runtime_error("test fixture command failed: " + cmd + "\n" + r.error + r.out + r.err);
  }
}

}  // namespace

fs::path test_models_dir() {
  fs::path script = fs::path(VV_TEST_SCRIPTS_DIR) / "make_test_models.py";
  std::string text = read_text(script);
  if (text.empty()) throw std::runtime_error("missing " + script.string());
  // Editing the script changes the hash, so models made by an older script are not reused.
  fs::path final_path = data_dir() / ("models-" + hex(fnv1a(text)));
  // This one file stands for the complete set; if the script stops writing it, the models are
  // generated again on each call.
  if (fs::exists(final_path / "broken" / "streaming-no-T" / "tokens.txt")) return final_path;
  fs::path tmp = private_tmp(final_path);
  // A crashed run with the same process id may have left its folder behind.
  fs::remove_all(tmp);
  run_or_throw({python(), script.string(), tmp.string(), "--word", TEST_MODEL_WORD});
  publish(tmp, final_path);
  return final_path;
}

fs::path word_ctc_model() { return test_models_dir() / "word-ctc"; }
fs::path word_transducer_model() { return test_models_dir() / "word-transducer"; }
fs::path generated_model(const std::string& name) { return test_models_dir() / name; }
fs::path word_streaming_model() { return test_models_dir() / "word-streaming"; }
fs::path broken_streaming_model(const std::string& name) { return test_models_dir() / "broken" / name; }

fs::path spoken_wav(const std::string& text) {
  fs::path dir = data_dir() / "speech";
  fs::create_directories(dir);
  fs::path final_path = dir / ("speech-" + hex(fnv1a(text)) + ".wav");
  if (fs::exists(final_path)) return final_path;
  fs::path raw = private_tmp(dir / "raw.wav");
  fs::path tmp = private_tmp(final_path);
  // The "--" ends the options, so text that begins with a dash is still spoken.
  run_or_throw({"espeak-ng", "-w", raw.string(), "--", text});
  // The temporary name ends in ".tmp-" and the process id, from which sox cannot tell the format,
  // so "-t wav" states it.
  run_or_throw({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-t", "wav", tmp.string()});
  fs::remove(raw);
  publish(tmp, final_path);
  return final_path;
}

std::vector<float> read_wav(const fs::path& path) {
  const SherpaOnnxWave* wave = SherpaOnnxReadWave(path.c_str());
  if (!wave) throw std::runtime_error("unreadable WAV file " + path.string());
  // The samples belong to the wave object, so they are copied before it is freed.
  std::vector<float> out(wave->samples, wave->samples + wave->num_samples);
  SherpaOnnxFreeWave(wave);
  return out;
}

std::vector<float> spoken(const std::string& text) { return read_wav(spoken_wav(text)); }

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  // Files already in `to` are overwritten when `from` has them too; others there are left alone.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace vv::test
