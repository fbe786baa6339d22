#pragma once

#include "shell/event_hub.hpp"
#include "shell/ipc.hpp"

namespace ovra::shell {

// The shell's own page commands ("plugin:event|listen", "plugin:event|unlisten",
// "plugin:log|log"; see page_api.hpp). Runs after the permission check. Takes the responder
// and answers when the name is one of them; leaves it untouched and returns false otherwise.
bool handle_shell_command(EventHub& events, const IpcCall& call, Responder& responder);

}  // namespace ovra::shell
