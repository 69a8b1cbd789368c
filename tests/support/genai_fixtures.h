#pragma once
// Language models that ONNX Runtime GenAI really loads and runs, generated on demand by
// scripts/make_test_models.py from the GenAI project's tiny random GPT-2 kept with the test
// fixtures (support/fixtures/genai), and shared by every test process of a build tree. Random
// weights: the output is deterministic but meaningless.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vv::test {

// A model of the fixtures as copied from the GenAI project: "tiny-random-gpt2-fp32" or
// "dummy-decoder".
std::filesystem::path genai_fixture_model(const std::string& name);

// The folder holding chatml/, no-system/ and plain/; nothing (and `why_not` set) when the
// source model is missing from the checkout. Throws when generation fails.
std::optional<std::filesystem::path> genai_models_dir(std::string* why_not = nullptr);

// A hub repository with several builds: cpu/ (the real ChatML model), cuda/ and directml/
// (small stand-ins that must never be fetched) and files at the root.
std::map<std::string, std::string> genai_hub_repo(const std::filesystem::path& model);

}  // namespace vv::test

// Fails the current test when the generated language models are not available.
#define VV_REQUIRE_GENAI_MODELS(dir_var)                                   \
  std::filesystem::path dir_var;                                           \
  do {                                                                     \
    std::string why_;                                                      \
    auto got_ = ::vv::test::genai_models_dir(&why_);                       \
    if (!got_) FAIL() << why_;                                             \
    dir_var = *got_;                                                       \
  } while (0)
