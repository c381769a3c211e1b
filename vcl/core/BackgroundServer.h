#pragma once
// A server that outlives the command that starts it, as the usual clipboard tools run theirs.
#include <functional>
#include <string>

namespace vcl {

// Forks a detached process (a session of its own, none of this process's streams or descriptors,
// the root folder as its folder) that runs `serve` and then ends; `serve` never returns into the
// program. `serve` calls ReportServing(ready) once it serves. Returns then, with the server's
// process id; throws Exception(`failure`) when the server ended without serving.
//
// The window program (--select) calls it with Qt's threads running: the child touches none of
// their state, only what `serve` holds and connections of its own.
int RunInBackground(const std::function<void(int ready)>& serve, const std::string& failure);
void ReportServing(int ready);

}  // namespace vcl
