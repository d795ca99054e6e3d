/*
 * Starts a thread that owns a reference to its own module: the reference is held locally until
 * CreateThread succeeds, then left to the thread.
 */
#include "base/module_thread.h"

namespace corvane {

HRESULT FromCreationError(DWORD error) {
  // ERROR_SUCCESS would otherwise convert to S_OK and report the failure as a success.
  if (error == ERROR_SUCCESS || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) {
    return E_OUTOFMEMORY;
  }
  return HRESULT_FROM_WIN32(error);
}

HRESULT StartModuleThread(LPTHREAD_START_ROUTINE routine, void* parameter, SIZE_T stackReserve,
                          HMODULE* module, UniqueHandle* thread) {
  thread->reset();
  *module = nullptr;
  UniqueModule pin;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(routine), pin.put())) {
    return FromCreationError(GetLastError());
  }
  *module = pin.get();
  // `*module` is already set, as the new thread may read it before CreateThread returns.
  thread->reset(CreateThread(nullptr, stackReserve, routine, parameter,
                             stackReserve != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr));
  if (!*thread) {
    const DWORD error = GetLastError();
    *module = nullptr;
    pin.reset();  // keeps the error
    return FromCreationError(error);
  }
  pin.release();  // the thread's now
  return S_OK;
}

}  // namespace corvane
