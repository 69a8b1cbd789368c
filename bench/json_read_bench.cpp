// Reading the files the app owns when one object in them holds very many keys: a config.json
// with extra top-level keys, a secrets.vault with extra header keys and a history.json whose one
// row has extra keys, each with 1,000, 10,000 and 100,000 keys, in a fresh per-user folder.
// Two figures per file and size:
//   reader: the JSON reader alone on the file's text (no limits), which must stay linear;
//   load:   what the app does with the file at start (load_config with its vault reconcile; the
//           vault's status, backend label and every secret read; the history load and the
//           row's decoding), which must stay linear or refuse the file early.
// For comparison, the JSON library's own reader (which looks every key up one by one while
// building an ordered object) is timed once per size up to a limit, as "library".
// Targets: from 10,000 to 100,000 keys each figure grows less than 20 times (linear growth is
// 10 times, a quadratic one 100 times), and no load of 100,000 keys takes more than 500 ms.
// Exit code 1 when a target is missed.
//
//   json_read_bench [largest key count] [runs] [largest for the library's reader]
//                   (defaults 100000, 5 and 10000; the median is shown)
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "veltrinvoice/app/history/history_store.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/json_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using vv::util::Json;
namespace fs = std::filesystem;
namespace ss = vv::secret_store;

constexpr double kMaxGrowth = 20.0;
constexpr double kLoadTargetMs = 500.0;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%07d", i);
  return buf;
}

// `head` (an object's text without its closing brace) followed by `n` keys and the brace.
std::string with_keys(std::string head, int n) {
  std::string out = std::move(head);
  out.reserve(out.size() + static_cast<std::size_t>(n) * 16);
  for (int i = 0; i < n; ++i) {
    out += ", \"";
    out += key_of(i);
    out += "\": 1";
  }
  out += "}";
  return out;
}

void write(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (!vv::util::write_file_atomic(p, text, 0600, ec)) {
    std::fprintf(stderr, "cannot write %s: %s\n", p.c_str(), ec.message().c_str());
    std::exit(2);
  }
}

struct Kind {
  const char* name;
  std::function<std::string(int)> text;  // the file's text with n keys
  fs::path file;
  std::function<std::string()> load;     // the app's reading; gives its verdict
};

struct Row {
  double library_ms = -1;
  double reader_ms = 0;
  double load_ms = 0;
  std::string verdict;
};

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int library_largest = argc > 3 ? std::atoi(argv[3]) : 10000;

  QTemporaryDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().toUtf8().constData(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the machine key, never a desktop keyring
  const fs::path dir = vv::_user_app_dir();
  fs::create_directories(dir);

  // A real vault first: its header is what the hostile copies extend.
  ss::detail::reset_state();
  if (!ss::set("mcp.token", "bench-token")) {
    std::fprintf(stderr, "no vault could be sealed\n");
    return 2;
  }
  std::string vault_text;
  std::error_code ec;
  vv::util::read_file(ss::vault_path(), vault_text, ec);
  const std::string vault_head = vault_text.substr(0, vault_text.rfind('}'));

  std::vector<Kind> kinds = {
      {"config", [](int n) { return with_keys("{\"language\": \"en\", \"theme\": \"dark\"", n); }, dir / "config.json",
       [] {
         const Json doc = vv::load_config();
         return std::string(doc.contains("language") ? "read" : "refused");
       }},
      {"vault", [&](int n) { return with_keys(vault_head, n); }, ss::vault_path(),
       [] {
         ss::detail::reset_state();  // a new run: nothing cached
         Json doc = Json::object();
         (void)ss::reconcile(doc);
         const std::string status = ss::vault_status();
         (void)ss::backend_label();
         return std::string(status == "ok" ? "read" : "refused (" + status + ")");
       }},
      {"history row",
       [](int n) {
         return "[" + with_keys("{\"id\": \"1\", \"ts\": \"12:00\", \"text\": \"hello\", \"kind\": \"voice\"", n) + "]";
       },
       vv::history_store::store_path(),
       [] {
         const auto rows = vv::history_store::load();
         return std::string(rows.size() == 1 && vv::history_entry_from_dict(rows[0]) ? "read" : "refused");
       }},
  };

  std::vector<int> sizes;
  for (int n = 1000; n <= largest; n *= 10) sizes.push_back(n);

  bool pass = true;
  for (auto& kind : kinds) {
    std::vector<Row> rows;
    for (int n : sizes) {
      const std::string text = kind.text(n);
      std::vector<double> reader, load;
      Row row;
      for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        auto parsed = vv::util::parse_json(text);
        reader.push_back(ms_since(t0));
        if (!parsed) {
          std::fprintf(stderr, "%s with %d keys does not parse\n", kind.name, n);
          return 2;
        }
        write(kind.file, text);
        t0 = Clock::now();
        row.verdict = kind.load();
        load.push_back(ms_since(t0));
        // A refused file is moved aside: keep the folder small for the next run.
        for (const auto& e : fs::directory_iterator(dir))
          if (e.path().filename().string().find(".unreadable-") != std::string::npos ||
              e.path().filename().string().find(".old-") != std::string::npos)
            fs::remove_all(e.path());
      }
      row.reader_ms = median(reader);
      row.load_ms = median(load);
      std::string library = "";
      if (n <= library_largest) {
        const auto t0 = Clock::now();
        const Json library_doc = Json::parse(text);
        if (library_doc.is_null()) return 2;
        row.library_ms = ms_since(t0);
        char buf[48];
        std::snprintf(buf, sizeof buf, ", library %9.2f ms", row.library_ms);
        library = buf;
      }
      std::printf("%-12s %7d keys (%6.2f MB): reader %9.2f ms, load %9.2f ms%s  [%s]\n", kind.name, n,
                  static_cast<double>(text.size()) / 1e6, row.reader_ms, row.load_ms, library.c_str(),
                  row.verdict.c_str());
      rows.push_back(row);
    }
    if (rows.size() >= 3) {
      const Row& a = rows[rows.size() - 2];
      const Row& b = rows.back();
      const double g_reader = b.reader_ms / std::max(a.reader_ms, 0.01);
      const double g_load = b.load_ms / std::max(a.load_ms, 0.01);
      const bool ok = g_reader < kMaxGrowth && g_load < kMaxGrowth && b.load_ms < kLoadTargetMs;
      pass = pass && ok;
      std::printf("%-12s growth 10k->100k: reader x%.1f, load x%.1f (target < x%.0f); load at 100k %.1f ms "
                  "(target < %.0f ms): %s\n",
                  kind.name, g_reader, g_load, kMaxGrowth, b.load_ms, kLoadTargetMs, ok ? "PASS" : "FAIL");
    }
  }
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
