#include "survey/result_builder.h"

namespace corvane {
namespace survey {

// Placeholders until the result block lands.
struct ResultBuilder::Impl {};
ResultBuilder::ResultBuilder() : impl_(nullptr) {}
ResultBuilder::~ResultBuilder() {}
bool ResultBuilder::AddUse(DWORD, const wchar_t*, std::size_t, DWORD) { return false; }
bool ResultBuilder::SetImagePath(DWORD, const wchar_t*, std::size_t) { return false; }
bool ResultBuilder::AddUnseen(DWORD, DWORD) { return false; }
bool ResultBuilder::AddFolder(const wchar_t*, std::size_t) { return false; }
CORVANE_RESULT* ResultBuilder::Finish() { return nullptr; }
void FreeResultBlock(CORVANE_RESULT*) {}

}  // namespace survey
}  // namespace corvane
