// The services that processes host, and stopping one, for STOP_SERVICES.
#ifndef CORVANE_RELEASE_SERVICES_H_
#define CORVANE_RELEASE_SERVICES_H_

#include <windows.h>

#include "base/wide_text.h"
#include "release/pod_array.h"

namespace corvane {
namespace release {

// The running Win32 services and their processes, read once
// (EnumServicesStatusExW, SERVICE_WIN32, SERVICE_ACTIVE). An empty list when
// the service manager cannot be asked.
class ServiceList {
 public:
  ServiceList() = default;
  ServiceList(const ServiceList&) = delete;
  ServiceList& operator=(const ServiceList&) = delete;

  // False when memory ran out.
  bool Read();
  // The number of services process `pid` hosts; the first one's name in
  // `*name` (may be null).
  ULONG Count(DWORD pid, const WideString** name) const;
  // The process of service `name` (compared without regard to case); 0 when
  // it does not run.
  DWORD ProcessOf(const wchar_t* name) const;

 private:
  TextList names_;
  PodArray<DWORD> pids_;
};

// Stops service `name`: ERROR_SUCCESS once asked (ControlServiceExW,
// SERVICE_CONTROL_STOP with a planned stop reason); ERROR_NOT_SUPPORTED when
// it does not accept stop now; else the Win32 error of opening or asking it.
DWORD StopService(const wchar_t* name);

// Whether service `name` has stopped (or is gone).
bool ServiceStopped(const wchar_t* name);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_SERVICES_H_
