/*
 * Waits on the running app's local HTTP event stream and reports what arrives as single JSON
 * lines, ending with an exit code a calling agent can act on. main() takes over the output,
 * installs the interrupt handler and the update watcher, and then calls run(), which blocks until
 * there is a result. run() parses the arguments, looks up the bridge, opens the stream and hands
 * it to _iter_sse, whose callback prints each event and decides when to stop. Output from run()
 * and from the watcher passes through one locked emit function.
 */
#include "veltrinvoice/bridge/mcp_await.h"

#include <signal.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "veltrinvoice/bridge/mcp_http.h"
#include "veltrinvoice/bridge/mcp_loopback.h"
#include "veltrinvoice/bridge/mcp_protocol.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/bridge/mcp_stdio.h"
#include "veltrinvoice/net/http.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_await {

namespace {
using json = nlohmann::ordered_json;

const char* APP_DOWN =
    "VeltrinVoice isn't running \u2014 start it and try again. (The agent bridge also needs to be enabled in "
    "Settings \u2192 Connect AI apps (MCP).)";
const char* AUTH_REFUSED =
    "The running VeltrinVoice refused this access token \u2014 it may have just been regenerated; try again.";
const char* STREAM_LOST = "The capture stream ended before VeltrinVoice sent a result \u2014 the app may have stopped.";
const char* UPDATING = "VeltrinVoice is updating itself \u2014 run --await-capture again once it has restarted.";
const char* APP_QUIT = "VeltrinVoice was closed \u2014 start it and run --await-capture again.";
const char* WAITING_MESSAGE =
    "Waiting for the user's next VeltrinVoice capture \u2014 they will be told an app is waiting.";

// No indentation keeps the value on one line, as dump() escapes line breaks inside strings. The
// replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
std::string line_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string refusal(const std::string& reason, const std::string& message) {
  return line_of(json{{"ok", false}, {"reason", reason}, {"message", message}});
}

// Unset and empty variables are treated alike.
std::string env_value(const util::Environ& env, const char* name) {
  return util::env_get(env, name).value_or("");
}

// ASCII letters only, so the result does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

bool _iter_sse(mcp_bridge::LoopbackResponse& response,
               const std::function<bool(const std::string&, const util::Json&)>& on_event) {
  // Lines fill `name` and `data` until a blank line closes the event and delivers it. If the
  // stream ends before that blank line, the unfinished event is not delivered.
  std::string name = "message", data;
  bool have_data = false;
  try {
    while (auto line = response.read_line()) {
      if (line->empty()) {
        if (have_data) {
          std::optional<json> payload = util::parse_json(data);
          // The event name is copied and the state cleared before the callback runs, so the next
          // event starts afresh.
          const std::string event = name;
          name = "message";
          data.clear();
          have_data = false;
          // A stop asked for by the callback returns true, just like an orderly end; the caller
          // has to remember for itself why it stopped.
          if (payload && !on_event(event, *payload)) return true;
        }
        continue;
      }
      // A line starting with a colon is a comment in the event-stream format and carries no event.
      if ((*line)[0] == ':') continue;
      if (line->rfind("event: ", 0) == 0) name = line->substr(7);
      else if (line->rfind("data: ", 0) == 0) {
        data += line->substr(6);
        have_data = true;
      }
    }
  } catch (const mcp_bridge::LoopbackError&) {
    return false;
  }
  return true;
}

// The mode flag is dropped wherever it stands. Parsing stops at the first error, and when an
// option is repeated the last value wins.
ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::vector<std::string> rest;
  for (const auto& a : args)
    if (a != "--await-capture") rest.push_back(a);
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--follow") {
      p.follow = true;
    } else if (a == "--timeout" || a == "--client") {
      if (i + 1 >= rest.size()) {
        p.error = a + " needs a value";
        return p;
      }
      // The next argument is taken as the value whatever it looks like: "--timeout --follow" makes
      // "--follow" the time-out, which the number check below then refuses.
      if (a == "--timeout") p.timeout = rest[++i];
      else {
        p.client = rest[++i];
        p.client_given = true;
      }
    } else if (a.rfind("--timeout=", 0) == 0) {
      p.timeout = a.substr(10);
    } else if (a.rfind("--client=", 0) == 0) {
      p.client = a.substr(9);
      p.client_given = true;
    } else {
      p.error = "unknown argument: " + a;
      return p;
    }
  }
  if (p.timeout) {
    const std::string& t = *p.timeout;
    char* end = nullptr;
    const char* s = t.c_str();
    std::strtod(s, &end);
    // Requires at least one character read as a number and nothing but white space after it: "30"
    // and "30 " pass, "30s" and an empty value do not. The text itself is kept and later sent, not
    // the parsed number.
    const bool ok = end != s && util::is_blank(end);
    if (!ok) p.error = "--timeout needs a number of seconds, not '" + t + "'";
  }
  return p;
}

std::string detect_client(const util::Environ& env) {
  std::string name;
  // A set VELTRINVOICE_CLIENT ends the search even if cleaning leaves nothing of it; the fallback
  // name is used then, not the tests below. Order matters among those too: CURSOR_TRACE_ID
  // together with TERM_PROGRAM=vscode takes the earlier branch.
  if (const std::string own = env_value(env, "VELTRINVOICE_CLIENT"); !own.empty()) name = mcp_bridge::_clean_client_name(json(own));
  else if (!env_value(env, "CLAUDECODE").empty()) name = "Claude Code";
  else if (!env_value(env, "CURSOR_TRACE_ID").empty() || !env_value(env, "CURSOR_AGENT").empty()) name = "Cursor";
  else if (lower_ascii(env_value(env, "TERM_PROGRAM")) == "vscode") name = "VS Code";
  return name.empty() ? mcp_bridge::AI_APP_CLIENT : name;
}

int run(const std::vector<std::string>& args, const Emit& emit, const util::Environ& env) {
  ParsedArgs p = parse_args(args);
  if (!p.error.empty()) {
    emit(refusal("usage", p.error + ". Usage: " + USAGE));
    return EXIT_UNAVAILABLE;
  }
  // An explicit name wins even when it cleans to nothing; the environment is not consulted then.
  std::string client = p.client_given ? mcp_bridge::_clean_client_name(json(p.client)) : detect_client(env);
  if (client.empty()) client = mcp_bridge::AI_APP_CLIENT;

  const mcp_stdio::BridgeLookup lookup = mcp_stdio::_find_bridge();
  const std::optional<json>& state = lookup.record;
  if (!state) {
    // A listener that cannot be checked gets no token, and the agent is told why.
    if (!lookup.unverified.empty()) emit(refusal("unverified", mcp_stdio::_unverified_message(lookup.unverified)));
    else emit(refusal("app_down", APP_DOWN));
    return EXIT_UNAVAILABLE;
  }
  std::string query;
  if (p.follow) query = "follow=1";
  // Quoted because the number check lets through characters with a meaning in a query, such as the
  // plus sign in "+30". With --follow and 30 the query is "follow=1&timeout=30".
  if (p.timeout) query += std::string(query.empty() ? "" : "&") + "timeout=" + util::url_quote(*p.timeout);
  mcp_bridge::LoopbackRequest req;
  req.path = "/captures/stream" + (query.empty() ? std::string() : "?" + query);
  req.headers = {{"Authorization", "Bearer " + state->at("token").get<std::string>()},
                 {"X-VeltrinVoice-Client", client}};
  std::unique_ptr<mcp_bridge::LoopbackResponse> response;
  try {
    // Any failure to open the connection is reported as the app being down, even though a bridge
    // record was found.
    response = mcp_bridge::loopback_open(state->at("port").get<std::int64_t>(), req, READ_TIMEOUT_S);
  } catch (const std::exception&) {
    emit(refusal("app_down", APP_DOWN));
    return EXIT_UNAVAILABLE;
  }
  // Tested ahead of the content type so that a refused token gets its own reason instead of the
  // general handling below.
  if (response->status() == 401) {
    emit(refusal("auth", AUTH_REFUSED));
    return EXIT_UNAVAILABLE;
  }
  const std::string type = lower_ascii(response->header("Content-Type").value_or(""));
  // Compared as a prefix in lower case, so "text/event-stream; charset=utf-8" is accepted too.
  if (type.rfind("text/event-stream", 0) != 0) {
    std::string body;
    try {
      body = response->read_body(256 * 1024);
    } catch (const std::exception&) {
    }
    // A failed read leaves the body empty or unparsable, which leads to the plain HTTP status
    // message. A JSON object is passed on with its own fields, but "ok" is forced to false.
    std::optional<json> parsed = util::parse_json(body);
    if (parsed && parsed->is_object()) {
      (*parsed)["ok"] = false;
      emit(line_of(*parsed));
    } else {
      const std::string status = std::to_string(response->status());
      emit(refusal("http_" + status, "The VeltrinVoice bridge answered HTTP " + status + " unexpectedly."));
    }
    return EXIT_UNAVAILABLE;
  }
  int captures = 0;
  // Stays empty until an event settles the outcome, and a set value is what ends the reading.
  std::optional<int> code;
  _iter_sse(*response, [&](const std::string& name, const json& payload) {
    if (name == "parked") {
      json waiting{{"ok", true},
                   {"status", "waiting"},
                   {"client", payload.contains("client") ? payload["client"] : json(client)},
                   {"follow", p.follow},
                   {"timeout_s", payload.contains("timeout_s") ? payload["timeout_s"] : json()},
                   {"message", WAITING_MESSAGE}};
      emit(line_of(waiting));
    } else if (name == "capture") {
      ++captures;
      emit(line_of(payload));
      // With --follow a capture leaves the code unset, so reading goes on until a time-out, an end
      // or a lost stream.
      if (!p.follow) code = EXIT_CAPTURED;
    } else if (name == "timeout") {
      emit(line_of(payload));
      // Captures already delivered make the run a success: a time-out after two captures exits
      // with 0, one after none with 1.
      code = captures ? EXIT_CAPTURED : EXIT_TIMEOUT;
    } else if (name == "end") {
      emit(line_of(payload));
      code = captures ? EXIT_CAPTURED : EXIT_ENDED;
    }
    return !code.has_value();
  });
  // Without a code, the stream stopped before any closing event. A broken connection and an
  // orderly close are treated the same here, so the result of _iter_sse is not needed.
  if (code) return *code;
  emit(refusal("stream_lost", STREAM_LOST));
  return captures ? EXIT_CAPTURED : EXIT_UNAVAILABLE;
}

int main(const std::vector<std::string>& args) {
  const int proto = mcp_stdio::_claim_protocol_stdout();
  // Shared ownership, because the lambdas below are copied into the watcher's callbacks and all
  // copies must use the same mutex.
  auto lock = std::make_shared<std::mutex>();
  auto emit = [proto, lock](const std::string& line) {
    const std::string text = line + "\n";
    std::lock_guard guard(*lock);
    std::size_t done = 0;
    // write() may take only part of the text, so the loop continues from `done`, and an
    // interrupted call is retried. On any other error the rest of the line is given up without a
    // report.
    while (done < text.size()) {
      const ssize_t n = ::write(proto, text.data() + done, text.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else return;
    }
  };
  // Ctrl+C from the terminal: ended before any capture, with no clean-up to wait for.
#ifdef _WIN32
  std::signal(SIGINT, [](int) { ::_exit(EXIT_ENDED); });
#else
  struct sigaction sa {};
  // The handler does nothing but call _exit, which is allowed inside a signal handler, unlike
  // writing through emit and its mutex.
  sa.sa_handler = [](int) { ::_exit(EXIT_ENDED); };
  ::sigaction(SIGINT, &sa, nullptr);
#endif
  // The last line goes out under the lock and the process ends holding it, so nothing follows.
  auto leave = [emit, lock](const std::string& line, int code) {
    emit(line);
    lock->lock();
    ::_exit(code);
  };
  // Started before run(), which blocks. An update ends the process with the unavailable code, a
  // closed app with the ended code, each after one last line.
  mcp_stdio::_watch_for_update([leave] { leave(refusal("updating", UPDATING), EXIT_UNAVAILABLE); },
                               mcp_stdio::_UPDATE_POLL_S, {},
                               [leave] { leave(refusal("stopped", APP_QUIT), EXIT_ENDED); });
  // _exit ends the process at once, without exit handlers or static destructors and without
  // waiting for other threads.
  const int rc = run(args, emit, util::current_environ());
  ::_exit(rc);
}

}  // namespace vv::mcp_await
