#pragma once
// The key/value metadata of an ONNX model file, read straight from its protobuf encoding
// without loading the graph: sherpa-onnx ends the whole process when a key it needs is
// missing, so model folders are checked with this before they are handed to it.
#include <filesystem>
#include <map>
#include <string>

namespace vv::stt {

// The model's `metadata_props` (a later duplicate key wins). Throws EngineError when the file
// can't be read or is not a well-formed ONNX model encoding.
std::map<std::string, std::string> read_onnx_metadata(const std::filesystem::path& path);

}  // namespace vv::stt
