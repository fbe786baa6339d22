#pragma once

#include "common/error.hpp"

#include <functional>
#include <memory>
#include <string>

namespace ovra::shell {

// Hands a URL, unchanged, to the user's default handler for its scheme (the browser for web
// links) through the desktop's own mechanism, never a shell. Registered as an application
// state; tests register a recording one.
class ExternalOpener {
public:
    virtual ~ExternalOpener() = default;
    // Returns at once; `on_done` runs on the main thread with the outcome (the system's short
    // description on failure). Any thread.
    virtual void open(std::string url, std::function<void(Result<void>)> on_done) = 0;
};

// GIO's default handlers (x-scheme-handler/* of the desktop's MIME associations).
std::shared_ptr<ExternalOpener> make_gio_opener();

}  // namespace ovra::shell
