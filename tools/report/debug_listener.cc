#include "tools/report/debug_listener.h"

#include <cstring>

namespace corvane_report {
namespace {

// The shared block: the writer's process id, then its zero-terminated text.
constexpr DWORD kBufferBytes = 4096;
constexpr size_t kTextBytes = kBufferBytes - sizeof(DWORD);

}  // namespace

bool DebugListener::Start(DWORD pid, LineHandler handler, std::string* error) {
  SetLastError(ERROR_SUCCESS);
  corvane::UniqueHandle bufferReady(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY"));
  const bool taken = GetLastError() == ERROR_ALREADY_EXISTS;
  if (!bufferReady || taken) {
    *error = taken ? "another program (a debugger or a debug-output viewer) is already reading "
                     "the debug output"
                   : "the debug-output channel cannot be created (error " +
                         std::to_string(GetLastError()) + ")";
    return false;
  }
  corvane::UniqueHandle dataReady(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY"));
  corvane::UniqueHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                   kBufferBytes, L"DBWIN_BUFFER"));
  corvane::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  void* view = mapping ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, kBufferBytes) : nullptr;
  if (!dataReady || !mapping || !stop || view == nullptr) {
    *error =
        "the debug-output channel cannot be created (error " + std::to_string(GetLastError()) + ")";
    if (view != nullptr) UnmapViewOfFile(view);
    return false;
  }
  bufferReady_.reset(bufferReady.release());
  dataReady_.reset(dataReady.release());
  mapping_.reset(mapping.release());
  stop_.reset(stop.release());
  view_ = view;
  pid_ = pid;
  handler_ = std::move(handler);
  thread_ = std::thread(&DebugListener::Run, this);
  return true;
}

void DebugListener::Run() {
  const auto* block = static_cast<const char*>(view_);
  const auto deliver = [&] {
    DWORD writer = 0;
    std::memcpy(&writer, block, sizeof writer);
    if (writer == pid_) {
      const char* text = block + sizeof(DWORD);
      handler_(std::string(text, strnlen(text, kTextBytes)).c_str());
    }
  };
  SetEvent(bufferReady_.get());
  const HANDLE waits[2] = {stop_.get(), dataReady_.get()};
  for (;;) {
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      deliver();
      SetEvent(bufferReady_.get());
      continue;
    }
    // A writer fills the buffer only after it has taken DBWIN_BUFFER_READY,
    // so at most one line is waiting: the last one written before Stop.
    if (WaitForSingleObject(dataReady_.get(), 0) == WAIT_OBJECT_0) deliver();
    // Lets a writer of another process that waits for the buffer go on at
    // once instead of waiting for its time-out.
    SetEvent(bufferReady_.get());
    return;
  }
}

void DebugListener::Stop() {
  if (!thread_.joinable()) return;
  SetEvent(stop_.get());
  thread_.join();
  UnmapViewOfFile(view_);
  view_ = nullptr;
  mapping_.reset();
  dataReady_.reset();
  bufferReady_.reset();
  stop_.reset();
}

}  // namespace corvane_report
