// Actions that the framework itself provides: the process-wide global actions that run
// before argument parsing for every request, and the trusted-network guard.
#pragma once

#include <vector>

#include "ziv/handler/handler.h"
#include "ziv/ipnet.h"

namespace ziv {

// A copy of the global action list, taken under its read lock.
std::vector<handler::Action> GlobalActions();
// Appends to the global action list. Meant for start-up; this service adds none.
void AddGlobalAction(handler::Action a);

// An action that lets the chain go on for requests from trusted networks (loopback or
// inside range, see NetRange::IsTrustedRequest) and answers every other request with
// 404 "Not Found", as if the endpoint did not exist, logging
// "ziv.AllowRemoteFrom: bloked access from <remote address>". A null range trusts
// loopback only.
handler::Action AllowRemoteFrom(NetRangePtr range, Forwarded fwd);

}  // namespace ziv
