#pragma once
// What the agent does before anything else: it refuses to run traced, and it keeps Qt and the
// loader from taking code from anywhere but the system's own folders. The service checks the
// same facts for itself; these keep the agent from getting that far in the wrong state.

#include <sys/types.h>

namespace sentrel {

// The process tracing this one (TracerPid of /proc/self/status); 0 when none. An unreadable
// status counts as traced (-1), so a check that cannot be made does not pass.
pid_t tracerOfThisProcess();

// Unsets QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH and every LD_* variable.
void clearCodeLoadingEnvironment();

// Removes Qt's -platformpluginpath option (both spellings, with its value) from the command
// line, in place.
void dropPluginPathArguments(int& argc, char** argv);

// Qt looks for plugins only in its own installed plugin folder.
void restrictPluginFolders();

}  // namespace sentrel
