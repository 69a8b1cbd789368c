#pragma once
// Shortcut records made from key presses, and the HotkeyCombo grammar every reader of shortcuts
// shares: tokens joined by "+" without spaces; modifiers "<ctrl>", "<alt>", "<shift>", "<cmd>";
// named keys ("<space>", "<enter>", "<f1>".."<f35>", "<esc>", ...) or one character; at most
// one non-modifier token. A combo made here holds the modifiers in the order ctrl, alt, shift,
// cmd, then exactly one key. The empty string means no shortcut.
#include <QKeySequence>
#include <QString>
#include <Qt>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/paths.h"

class QKeyEvent;

namespace vv {

// The recorder's conversion of one key press (key code, modifier flags and typed text); null
// for a lone modifier or a key that names nothing.
std::optional<HotkeyBinding> _hotkey_from_qt_event(const QKeyEvent& event);

// The first chord of a key sequence, without typed text; null when it is empty or its key is
// outside the fixed tables.
std::optional<HotkeyBinding> hotkey_from_key_sequence(const QKeySequence& sequence);

// The common mapper. The Meta modifier is labelled "Cmd" on macOS and "Win" elsewhere.
std::optional<HotkeyBinding> _combo_from_key(int key, Qt::KeyboardModifiers modifiers, const QString& text = {},
                                             OsKind os = current_os());

// True for "<ctrl>", "<alt>", "<shift>" and "<cmd>".
bool is_modifier_token(std::string_view token);

// The tokens of a combo in written order. Throws std::invalid_argument for an empty combo or
// token (a "+" key cannot be told from the separator), a name outside the grammar, a token of
// more than one character, or a second non-modifier key. Letters are accepted in either case.
std::vector<std::string> combo_tokens(std::string_view combo);

}  // namespace vv
