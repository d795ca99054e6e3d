#include "survey/handle_survey.h"

namespace corvane {
namespace survey {

// Placeholder until the engine lands: fails, so that nothing reads as free.
HRESULT SurveyHandles(const Scope&, const VolumeMap&, const SurveySettings&, Progress*,
                      ResultBuilder*) {
  return E_NOTIMPL;
}

}  // namespace survey
}  // namespace corvane
