/*
 * Builds the generated language models once and lets later calls reuse them. The folder is named
 * after a hash of the generator script's text, so an edited script gets a fresh folder. Generation
 * writes to a temporary folder that is renamed into place only after the script succeeded.
 */
#include "support/genai_fixtures.h"

#include <unistd.h>

#include <stdexcept>

#include "support/test_env.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::test {

namespace fs = std::filesystem;

namespace {

// XORs in each byte, then multiplies, wrapping modulo 2^64; the same text gives the same folder
// name in every process.
std::uint64_t fnv1a(const std::string& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

fs::path genai_fixture_model(const std::string& name) { return fs::path(VV_TEST_FIXTURES_DIR) / "genai" / name; }

std::optional<fs::path> genai_models_dir(std::string* why_not) {
  const fs::path source = genai_fixture_model("tiny-random-gpt2-fp32");
  if (!fs::exists(source / "past.onnx")) {
    if (why_not) *why_not = "the test language model is missing from this checkout: " + source.string();
    return std::nullopt;
  }
  const fs::path script = fs::path(VV_TEST_SCRIPTS_DIR) / "make_test_models.py";
  const std::string text = read_text(script);
  if (text.empty()) throw std::runtime_error("missing " + script.string());
  const fs::path final_path = binary_dir() / "test-data" / ("genai-" + std::to_string(fnv1a(text)));
  if (fs::exists(final_path / "plain" / "tokenizer_config.json")) return final_path;
  fs::create_directories(final_path.parent_path());
  // The process id keeps concurrent generators apart, and a sibling of the final folder can be
  // renamed without crossing file systems. A leftover under the same id is removed before the run.
  const fs::path tmp = final_path.parent_path() / (final_path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  util::RunOptions opts;
  opts.timeout_s = 180.0;
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const auto r = util::run({python, script.string(), tmp.string(), "--genai-from", source.string()}, opts);
  if (!r.ok()) throw std::runtime_error("generating the language models failed: " + r.error + r.out + r.err);
  std::error_code ec;
  // Renaming onto a folder that already has files fails; the error code form lets the slower
  // process carry on instead of throwing.
  fs::rename(tmp, final_path, ec);
  if (ec) fs::remove_all(tmp, ec);  // another process published it first
  return final_path;
}

std::map<std::string, std::string> genai_hub_repo(const fs::path& model) {
  std::map<std::string, std::string> files;
  for (const char* name : {"genai_config.json", "past.onnx", "tokenizer.json", "tokenizer_config.json", "vocab.json"})
    files[std::string("cpu/") + name] = read_text(model / name);
  const std::string fake_weights(4096, 'w');
  for (const char* gpu : {"cuda", "directml"}) {
    files[std::string(gpu) + "/genai_config.json"] = files["cpu/genai_config.json"];
    files[std::string(gpu) + "/model.onnx"] = fake_weights;
  }
  files["README.md"] = "A tiny model for tests.\n";
  files["LICENSE"] = "MIT\n";
  return files;
}

}  // namespace vv::test
