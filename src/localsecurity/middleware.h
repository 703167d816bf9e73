// Local security checks of the HTTP chain: the loopback Host guard, the CORS
// check and the session-secret check.
//
// The session secret is read once from HALCYRA_SESSION_SECRET before serving
// and never changes; it is never logged or echoed. Everything here is
// read-only after start-up and safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request_context.h"

namespace halcyra::localsecurity {

// The secret read from the environment at first use ("" when unset).
const std::string& SessionSecret();
// For tests: replaces the secret the middleware compares against.
void SetSessionSecretForTesting(std::string secret);

// Refuses (403, empty body) a request whose Host header names neither a
// loopback name nor a loopback address, so that a web page reached through
// DNS rebinding cannot talk to a loopback listener. `enabled` is asked per
// request: it is false when the listener was bound to a non-loopback address
// on purpose.
http::HandlerFunc LoopbackHostGuard(std::function<bool()> enabled);
bool IsLoopbackHost(std::string_view host_header);

// The CORS check: same-origin and origin-less requests pass untouched;
// allowed origins get the allow headers (preflights answered 204); others 403.
http::HandlerFunc CORS();
// Empty, the application schemes ("app://", "capacitor://"), the plain-HTTP
// loopback name with a port, and, only while FileOriginsAllowed(), "null"
// and "file://".
bool IsAllowedOrigin(std::string_view origin);
// Whether the origins of pages loaded from files ("null", "file://") pass
// the CORS check and the channel's upgrade: only while a session secret is
// configured (the desktop shell that loads its pages from files always sets
// one, and then the secret guards every route). Without a secret any web
// page could send "null" from a sandboxed frame.
bool FileOriginsAllowed();

// The session check: passes when no secret is set or the request carries it
// (header X-Session-Secret, else query parameter session_secret); otherwise
// 403 with X-Session-Refresh-Required: true.
http::HandlerFunc SessionSecretMiddleware();

// Compares in time that does not depend on where the two values differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace halcyra::localsecurity
