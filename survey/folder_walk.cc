#include "survey/folder_walk.h"

namespace corvane {
namespace survey {

// Placeholders until the walk lands.
struct FolderWalk::Shared {};
FolderWalk::~FolderWalk() {}
bool FolderWalk::Start() { return false; }
bool FolderWalk::Wait(DWORD) { return false; }
const WideArray* FolderWalk::folders() const { return nullptr; }
bool FolderWalk::failed() const { return true; }

}  // namespace survey
}  // namespace corvane
