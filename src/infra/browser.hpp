// Opens a URL in the user's default browser without waiting for it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace infra::browser {

// Starts the platform's opener with the URL as one argument (no shell) and
// returns once it has started; the error is the operating system's text.
// Linux: /usr/bin/xdg-open, which honours the desktop's default https handler
// and then $BROWSER.
std::expected<void, std::string> open(std::string_view url);

}  // namespace infra::browser
