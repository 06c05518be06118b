/*
 * Shows a blocking GTK error dialog for messages that have no application window to appear in. A
 * named display and gtk_init_check decide whether anything is shown; the dialog then gets one
 * closing button, runs modally and is destroyed.
 */
#include "platform/message_dialog.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "build_settings.hpp"
#include "platform/diagnostics.hpp"

namespace mx {

namespace {

bool display_named() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

bool run_message_dialog(const std::string& title, const std::string& text, const std::string& button) {
    // The environment is checked first, so toolkit initialisation is not attempted when neither an
    // X11 nor a Wayland display is named.
    if (!display_named() || !gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The single button answers GTK_RESPONSE_CLOSE and is both the default and focused, so Enter
    // closes the dialog.
    GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_widget_grab_focus(close);
    gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE);
    // In test builds the title, text and button label also go to the debug log.
    if (build::test_build) log_debug_line("diálogo: " + title + " | " + text + " | " + button);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the display take the dialog away before the process goes on.
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace mx
