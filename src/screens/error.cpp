#include "screens/error.hpp"

#include "screens/components.hpp"
#include "screens/styles.hpp"

namespace screens::error {

Action unavailable(toolkit::Ui& ui) {
  Action out = action::None{};
  styles::screen(ui, [&] {
    styles::intro(ui, "Authentication unavailable",
                  "Provider configuration could not be loaded.\nContact your administrator, or try again.");
    ui.space(styles::kComponentGap);
    if (components::button(ui, "Retry", true).clicked) out = action::RetryProviders{};
  });
  return out;
}

}  // namespace screens::error
