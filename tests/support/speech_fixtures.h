#pragma once
// Real inputs for speech tests, generated on demand and shared by every test process of a
// build tree: small sherpa-onnx models made by scripts/make_test_models.py (python3-onnx)
// and spoken audio from espeak-ng + sox (16 kHz mono).
//
// The models hear loudness, not language: each stretch of speech separated by a pause
// decodes to the one word TEST_MODEL_WORD, silence to nothing.
#include <filesystem>
#include <string>
#include <vector>

namespace vv::test {

inline constexpr const char* TEST_MODEL_WORD = "hello";

// The folder holding word-ctc/ (Omnilingual-form CTC), word-transducer/ (icefall-form
// transducer with bpe.vocab), word-streaming/ (online transducer in sherpa-onnx's "lstm" form,
// all-capitals vocabulary) and broken/. Throws std::runtime_error when generation fails.
std::filesystem::path test_models_dir();
std::filesystem::path word_ctc_model();
std::filesystem::path word_transducer_model();
// Any folder the script generates, by name ("word-nemo-tdt", …).
std::filesystem::path generated_model(const std::string& name);
std::filesystem::path word_streaming_model();
// Copies of word-streaming/ that sherpa-onnx would end the process on: "streaming-no-type"
// (encoder without model_type) and "streaming-no-T" (encoder without T).
std::filesystem::path broken_streaming_model(const std::string& name);

// A WAV file of `text` spoken by espeak-ng, 16 kHz mono 16-bit; cached by text.
std::filesystem::path spoken_wav(const std::string& text);
// The same as samples in -1..1.
std::vector<float> spoken(const std::string& text);
// Samples of a 16-bit PCM WAV file (any rate is returned as-is); throws when unreadable.
std::vector<float> read_wav(const std::filesystem::path& path);

// Copies a folder tree (used to make a model folder that tests may break).
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vv::test
