/*
 * Pins down two conversions: free-form size text to a number of megabytes, and megabyte counts to
 * the progress line of a download.
 */
#include "veltrinvoice/app/button/download_text.h"

#include <gtest/gtest.h>

#include <limits>

using vv::app::_fmt_download;
using vv::app::_parse_size_mb;

TEST(DownloadText, SizeTextAsMegabytes) {
  // A gigabyte counts as 1000 MB, so "~0.6 GB" gives 600. A missing unit, text after the unit or a
  // non-finite number yields 0, yet "-3 MB" keeps its sign.
  const std::pair<const char*, double> cases[] = {
      {"~0.6 GB", 600.0}, {"~500 MB", 500.0}, {"1.2gb", 1200.0}, {"  ~ 80 Mb ", 80.0}, {"~2 GB ~", 2000.0},
      {"", 0.0},          {"~1.2 GB (int8)", 0.0}, {"600", 0.0}, {"big GB", 0.0},    {"~nan MB", 0.0},
      {"~inf GB", 0.0},   {"-3 MB", -3.0},
  };
  for (const auto& [text, mb] : cases) EXPECT_DOUBLE_EQ(_parse_size_mb(text), mb) << text;
}

TEST(DownloadText, ProgressLine) {
  const char* dots = "\xE2\x80\xA6";
  const char* mid = "\xC2\xB7";
  struct Case {
    const char* name;
    double mb, total;
    std::string line;
  };
  // Megabytes are rounded, but the percentage is truncated and capped at 99: 299.7 of 600 is
  // 49.95%, shown as 300 MB and 49%. A total of 0 drops the total and the percentage, and a NaN
  // count shows as 0.
  const Case cases[] = {
      {"Parakeet", 0.0, 600.0, std::string("Downloading Parakeet") + dots + "  0 / ~600 MB  " + mid + "  0%"},
      {"Parakeet", 299.7, 600.0, std::string("Downloading Parakeet") + dots + "  300 / ~600 MB  " + mid + "  49%"},
      {"Parakeet", 600.0, 600.0, std::string("Downloading Parakeet") + dots + "  600 / ~600 MB  " + mid + "  99%"},
      {"Parakeet", 650.0, 600.0, std::string("Downloading Parakeet") + dots + "  650 / ~600 MB  " + mid + "  99%"},
      {"Parakeet", 599.9, 600.0, std::string("Downloading Parakeet") + dots + "  600 / ~600 MB  " + mid + "  99%"},
      {"", 12.5, 0.0, std::string("Downloading model") + dots + "  12 MB"},  // half to even
      {"Whisper", 13.5, 0.0, std::string("Downloading Whisper") + dots + "  14 MB"},
      {"X", std::numeric_limits<double>::quiet_NaN(), 10.0, std::string("Downloading X") + dots + "  0 / ~10 MB  " + mid + "  0%"},
  };
  for (const auto& c : cases) EXPECT_EQ(_fmt_download(c.name, c.mb, c.total), c.line) << c.mb;
}
