#pragma once
// The progress line a model download shows on the button, its hover hint and the settings
// window, and the catalog's size text read as megabytes.
#include <string>
#include <string_view>

namespace vv::app {

// "~0.6 GB" -> 600.0, "~500 MB" -> 500.0; anything unreadable (or not finite) -> 0.0.
double _parse_size_mb(std::string_view size_text);

// "Downloading {name}…  {mb} / ~{total} MB  ·  {pct}%" with a known total (the percentage stops
// at 99), else "Downloading {name}…  {mb} MB"; sizes in whole megabytes, the name "model"
// when empty.
std::string _fmt_download(std::string_view name, double mb, double total_mb);

}  // namespace vv::app
