// The GenAI loader on Windows: the runtime comes from the folder of ONNX Runtime through
// LoadLibraryExW, its entry points through GetProcAddress, and it leaves the process with the
// last hold. The DLL is the test build's stand-in (stand_ins/genai_stand_in.cpp); ONNX Runtime
// is played by this program, which defines the one function the loader takes the address of.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "veltrinvoice/text/genai_runtime.h"

#define ORT_API_MANUAL_INIT
#include "onnxruntime_c_api.h"

extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION { return nullptr; }

namespace vv::genai {
namespace {

std::filesystem::path beside_this_program(const wchar_t* name) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / name;
}

std::string utf8(const std::filesystem::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

TEST(WinGenAiLoader, LoadsTheRuntimeBesideOnnxRuntimeAndLetsItGo) {
  ASSERT_TRUE(std::filesystem::exists(beside_this_program(L"onnxruntime-genai.dll")));
  EXPECT_FALSE(library_mapped());
  {
    const auto runtime = acquire();
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(library_mapped());
    EXPECT_EQ(acquire(), runtime);  // one runtime while a hold lives
    // A call through the bound entry points reaches the DLL, and its error comes back as ours.
    OgaModel* model = nullptr;
    try {
      runtime->check(runtime->api().CreateModel("C:\\models\\phi", &model));
      ADD_FAILURE() << "the stand-in made a model";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "stand-in runtime: no model at C:\\models\\phi");
    }
    EXPECT_EQ(model, nullptr);
  }
  EXPECT_FALSE(library_mapped());  // FreeLibrary with the last hold
  EXPECT_TRUE(library_loadable(utf8(beside_this_program(L"onnxruntime-genai.dll"))));
}

TEST(WinGenAiLoader, SaysWhyWhenTheRuntimeIsMissingOrIncomplete) {
  EXPECT_FALSE(library_loadable(utf8(beside_this_program(L"genai-without-shutdown.dll"))));
  EXPECT_FALSE(library_loadable("C:\\nowhere\\onnxruntime-genai.dll"));

  // The runtime moved away from the folder of ONNX Runtime (and none on the search path).
  const auto dll = beside_this_program(L"onnxruntime-genai.dll");
  const auto away = beside_this_program(L"onnxruntime-genai.dll.away");
  ASSERT_TRUE(::MoveFileExW(dll.c_str(), away.c_str(), MOVEFILE_REPLACE_EXISTING));
  std::string message;
  try {
    (void)acquire();
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  ASSERT_TRUE(::MoveFileExW(away.c_str(), dll.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(message, "ONNX Runtime GenAI could not be loaded: onnxruntime-genai.dll: error 126");
  EXPECT_FALSE(library_mapped());
}

}  // namespace
}  // namespace vv::genai
