#pragma once
// Language models that ONNX Runtime GenAI really loads and runs, generated on demand by
// scripts/make_test_models.py from the GenAI project's tiny random GPT-2 in the shared test
// material, and shared by every test process of a build tree. Random weights: the output is
// deterministic but meaningless. A test without the shared material skips with the reason.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vv::test {

// The folder holding chatml/, no-system/ and plain/; nothing (and `why_not` set) when the
// shared source model is absent. Throws when generation fails.
std::optional<std::filesystem::path> genai_models_dir(std::string* why_not = nullptr);

// A hub repository with several builds: cpu/ (the real ChatML model), cuda/ and directml/
// (small stand-ins that must never be fetched) and files at the root.
std::map<std::string, std::string> genai_hub_repo(const std::filesystem::path& model);

}  // namespace vv::test

// Skips the current test when the generated language models are not available.
#define VV_REQUIRE_GENAI_MODELS(dir_var)                                   \
  std::filesystem::path dir_var;                                           \
  do {                                                                     \
    std::string why_;                                                      \
    auto got_ = ::vv::test::genai_models_dir(&why_);                       \
    if (!got_) GTEST_SKIP() << why_;                                       \
    dir_var = *got_;                                                       \
  } while (0)
