#pragma once
// A modal message dialog of the window toolkit, for what must be told to the
// user when there is no window of the application to tell it in.
#include <string>

namespace mx {

// Shows a modal error dialog titled `title` with `text` and one button
// labelled `button`, and returns once it is closed (the button, Enter, Escape
// or the window's close). Without a display the toolkit cannot start: nothing
// is shown and it returns false at once.
bool run_message_dialog(const std::string& title, const std::string& text, const std::string& button);

}  // namespace mx
