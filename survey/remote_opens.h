// Other machines' opens: the files of the scope that clients hold open
// through this machine's server, read once per run.
#ifndef CORVANE_SURVEY_REMOTE_OPENS_H_
#define CORVANE_SURVEY_REMOTE_OPENS_H_

#include <windows.h>

#include "survey/disk_table.h"
#include "survey/result_builder.h"
#include "survey/scope.h"
#include "survey/volume_map.h"

namespace corvane {
namespace survey {

// Lists the clients (NetSessionEnum, level 10), then for each one its opens
// under the scope (NetFileEnum, level 3, with the scope's local path as the
// base path, or for whole disks each of their lettered volumes' roots, and
// \\client as the user name, which Windows 7 and later take as the client),
// and files each open that `volumes` places in the scope with
// AddRemoteOpen. No server running (NERR_ServerNotStarted, or no server
// service to ask) is no gap. Access denied (an account that is not an
// administrator) sets CORVANE_INCOMPLETE_REMOTE for a scope on a fixed
// volume, because while the server runs every fixed drive's root is an
// administrative share, and on other volumes when NetShareCheck does not
// rule out a share at or above the scope (or on its drive). Returns S_OK or
// E_OUTOFMEMORY.
HRESULT ListRemoteOpens(const Scope& scope, const DiskTable& disks, const VolumeMap& volumes,
                        ResultBuilder* results);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_REMOTE_OPENS_H_
