#include "connection_panel.hpp"

namespace vx::app::ui {

// The account and connection panel arrives with the viewer session; until then
// its two places in the side panel stay empty.
void draw_account_form(AppState&, const Fonts&) {}

void draw_connection_panel(AppState&, const Fonts&, float) {}

}  // namespace vx::app::ui
