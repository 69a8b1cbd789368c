#pragma once
// Reads what sherpa-onnx will look for in an ONNX model file (its custom metadata, the graph's
// inputs and outputs with their shapes) without loading it. sherpa-onnx ends the whole process
// when a metadata key it needs is missing or a shape is not what it expects, so the engines ask
// here first. Only the protobuf framing is walked; weights are skipped, never read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vv::stt {

struct OnnxTensorInfo {
  std::string name;
  int elem_type = 0;          // ONNX TensorProto.DataType (1 float, 6 int32, 7 int64)
  bool has_shape = false;
  std::vector<std::int64_t> dims;  // -1 for a named or unknown dimension
};

struct OnnxModelInfo {
  std::map<std::string, std::string> metadata;
  std::vector<OnnxTensorInfo> inputs;   // graph inputs that are not weights
  std::vector<OnnxTensorInfo> outputs;

  // The metadata value, or nothing when the key is missing or its value empty (sherpa-onnx
  // treats both alike).
  std::optional<std::string> meta(const std::string& key) const;
};

// Throws EngineError naming the file when it can't be read or is not an ONNX model (empty,
// truncated, not protobuf, no graph).
OnnxModelInfo read_onnx_info(const std::filesystem::path& path);

}  // namespace vv::stt
