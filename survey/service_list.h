// The services that processes host, from the service manager, read once
// per run.
#ifndef CORVANE_SURVEY_SERVICE_LIST_H_
#define CORVANE_SURVEY_SERVICE_LIST_H_

#include <cstddef>

#include "survey/process_details.h"

namespace corvane {
namespace survey {

// Appends to each of `items` (sorted by pid) the names and display names of
// the running Win32 services that its process hosts, in the manager's order
// (EnumServicesStatusExW, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
// SERVICE_ACTIVE). A manager that cannot be asked leaves them empty. False
// only when memory ran out.
bool ReadServices(ProcessDetail* items, std::size_t count);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_SERVICE_LIST_H_
