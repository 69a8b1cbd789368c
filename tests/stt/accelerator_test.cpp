/*
 * Checks how runtime provider names become short ids, how one id is chosen from a preference, a
 * host system and the available ids, and how an id is spelled for display. Only the first test
 * queries the real runtime; the others feed in literal tables, so GPU cases need no GPU.
 */
#include "veltrinvoice/stt/accelerator.h"

#include <gtest/gtest.h>

namespace vv {
namespace {

using List = std::vector<std::string>;

TEST(Accelerator, RealRuntimeOffersCpu) {
  // The bundled runtime is a CPU build: the real query must come back with exactly "cpu".
  EXPECT_EQ(available_providers(), List{"cpu"});
  EXPECT_EQ(best_provider("auto"), "cpu");
  EXPECT_EQ(best_provider("gpu"), "cpu");
}

TEST(Accelerator, MapsRuntimeNamesKeepingOrder) {
  struct Case {
    List ort;
    List expected;
  };
  // Unknown names are dropped and "cpu" is appended only when missing, so a listed CPU keeps its
  // place. Matching needs the full runtime name: the short "cuda" is discarded, leaving {"cpu"}.
  const Case cases[] = {
      {{"TensorrtExecutionProvider", "CUDAExecutionProvider"}, {"cuda", "cpu"}},
      {{"DmlExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"}, {"directml", "cuda", "cpu"}},
      {{"CPUExecutionProvider", "CoreMLExecutionProvider"}, {"cpu", "coreml"}},
      {{}, {"cpu"}},
      {{"OpenVINOExecutionProvider", "cuda"}, {"cpu"}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_providers(c.ort), c.expected);
}

TEST(Accelerator, BestProviderPerSystem) {
  struct Case {
    std::string pref;
    HostOs os;
    List available;
    std::string expected;
  };
  // Preferences ignore case and outer spaces. The system's ranking beats list order: Windows
  // "auto" picks "directml" from {"cuda", "directml", "cpu"}.
  const Case cases[] = {
      {" CPU ", HostOs::Windows, {"directml", "cuda", "cpu"}, "cpu"},
      {"auto", HostOs::Windows, {"cuda", "directml", "cpu"}, "directml"},
      {"gpu", HostOs::Windows, {"cuda", "cpu"}, "cuda"},
      {"", HostOs::Windows, {"cpu"}, "cpu"},
      {"cuda", HostOs::Linux, {"cuda", "cpu"}, "cuda"},
      {"auto", HostOs::Linux, {"directml", "coreml", "cpu"}, "cpu"},
      {"gpu", HostOs::MacOS, {"cpu"}, "cpu"},
      {"Auto", HostOs::MacOS, {"coreml", "cpu"}, "coreml"},
      {"whatever", HostOs::Other, {"cuda", "directml", "coreml", "cpu"}, "cpu"},
      {"cpu", HostOs::Linux, {"cuda", "cpu"}, "cpu"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(best_provider(c.pref, c.os, c.available), c.expected) << "'" << c.pref << "'";
}

TEST(Accelerator, Describe) {
  // An id without its own spelling is upper-cased, and an empty one reads as CPU.
  const std::pair<std::string, std::string> cases[] = {
      {"cuda", "CUDA"}, {"directml", "DirectML"}, {"coreml", "CoreML"}, {"cpu", "CPU"}, {"", "CPU"}, {"rocm", "ROCM"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(describe(in), out);
}

}  // namespace
}  // namespace vv
