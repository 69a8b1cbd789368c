#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte: digests, fingerprints, tokens.
#include <cstddef>
#include <string>

namespace vv::util {

std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace vv::util
