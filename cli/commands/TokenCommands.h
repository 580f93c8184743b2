#pragma once

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"
#include "cli/commands/CommandTable.h"

namespace zelk {

// "token": list, create, update, rotate, revoke, disable and enable scoped access tokens. The
// group has no default subcommand: on its own it prints its help.
CommandSpec tokenCommand();

// The answer of "/api/tokens" as the framed token table, "No scoped tokens." for none, or
// "❌ Failed to load tokens: " with the transport error ("unknown error" for any answer that
// holds no list of tokens). The HTTP status is not looked at.
void printTokenTable(const TransportResult& result, Output& output);

}  // namespace zelk
