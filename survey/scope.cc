#include "survey/scope.h"

namespace corvane {
namespace survey {

// Placeholders until scope resolution lands.
HRESULT ResolveScope(LPCWSTR, Scope*) { return E_NOTIMPL; }

VolumeMap::~VolumeMap() {}
bool VolumeMap::Build(const Scope&) { return false; }
VolumeMap::Match VolumeMap::Place(const wchar_t*, std::size_t, WideString*, bool* outOfMemory) const {
  if (outOfMemory != nullptr) *outOfMemory = false;
  return kUnknown;
}
bool VolumeMap::IsScopeVolume(const wchar_t*, std::size_t) const { return false; }

}  // namespace survey
}  // namespace corvane
