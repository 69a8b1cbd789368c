#pragma once
// The Connect AI apps (MCP) page's own state: its bridge switches, token and connections,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct ConnectAiPage {};

}  // namespace vv::app::settings_pages
