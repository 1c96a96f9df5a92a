#pragma once
// The common support functions, in one include.

#include "Shared/FileAttributes.h"
#include "Shared/LoginItem.h"
#include "Shared/ProcessQueries.h"
#include "Shared/TaskRunner.h"
#include "Shared/VersionCheck.h"
