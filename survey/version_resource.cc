#include "survey/version_resource.h"

#include <cstring>

namespace corvane {
namespace survey {
namespace {

constexpr WORD kRtVersion = 16;
constexpr ULONG kMostEntries = 4096;

WORD Word(const BYTE* at) {
  WORD value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

DWORD Dword(const BYTE* at) {
  DWORD value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

ULONG Align4(ULONG offset) { return (offset + 3) & ~3u; }

// One block of a version resource: wLength, wValueLength, wType, the key,
// the value and the children, each part aligned to 4 bytes.
struct Block {
  ULONG start = 0;
  ULONG end = 0;  // start + wLength, within the data
  const wchar_t* key = nullptr;
  ULONG keyUnits = 0;
  ULONG valueAt = 0;
  ULONG valueBytes = 0;
  ULONG childrenAt = 0;
};

bool ReadBlock(const BYTE* data, ULONG limit, ULONG at, Block* block) {
  if (at + 6 > limit) return false;
  const ULONG length = Word(data + at);
  if (length < 6 || at + length > limit) return false;
  block->start = at;
  block->end = at + length;
  const WORD valueLength = Word(data + at + 2);
  const WORD type = Word(data + at + 4);
  ULONG key = at + 6;
  ULONG units = 0;
  while (key + 2 * (units + 1) <= block->end && Word(data + key + 2 * units) != 0) ++units;
  if (key + 2 * (units + 1) > block->end) return false;
  block->key = reinterpret_cast<const wchar_t*>(data + key);
  block->keyUnits = units;
  block->valueAt = Align4(key + 2 * (units + 1));
  // Text values count units, binary ones bytes.
  block->valueBytes = type == 1 ? valueLength * 2u : valueLength;
  if (block->valueAt > block->end) block->valueAt = block->end;
  if (block->valueAt + block->valueBytes > block->end)
    block->valueBytes = block->end - block->valueAt;
  block->childrenAt = Align4(block->valueAt + block->valueBytes);
  return true;
}

bool KeyIs(const Block& block, const wchar_t* text) {
  const ULONG n = static_cast<ULONG>(wcslen(text));
  if (block.keyUnits != n) return false;
  for (ULONG i = 0; i < n; ++i) {
    wchar_t a = block.key[i], b = text[i];
    if (a >= L'a' && a <= L'z') a = static_cast<wchar_t>(a - 32);
    if (b >= L'a' && b <= L'z') b = static_cast<wchar_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The language of a string table named like "040904B0".
LANGID TableLanguage(const Block& table) {
  if (table.keyUnits != 8) return 0;
  unsigned value = 0;
  for (ULONG i = 0; i < 4; ++i) {
    const wchar_t c = table.key[i];
    unsigned digit;
    if (c >= L'0' && c <= L'9')
      digit = c - L'0';
    else if (c >= L'a' && c <= L'f')
      digit = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
      digit = c - L'A' + 10;
    else
      return 0;
    value = value * 16 + digit;
  }
  return static_cast<LANGID>(value);
}

bool DescriptionIn(const BYTE* data, const Block& table, wchar_t* description) {
  Block string;
  for (ULONG at = table.childrenAt; at < table.end && ReadBlock(data, table.end, at, &string);
       at = Align4(string.end)) {
    if (!KeyIs(string, L"FileDescription")) continue;
    const wchar_t* text = reinterpret_cast<const wchar_t*>(data + string.valueAt);
    ULONG units = string.valueBytes / 2;
    ULONG first = 0;
    while (first < units && text[first] != 0 && (text[first] == L' ' || text[first] == L'\t'))
      ++first;
    ULONG last = first;
    while (last < units && text[last] != 0) ++last;
    while (last > first && (text[last - 1] == L' ' || text[last - 1] == L'\t')) --last;
    if (last == first) return false;
    if (last - first > kDescriptionUnits - 1) last = first + kDescriptionUnits - 1;
    for (ULONG i = first; i < last; ++i) {
      const wchar_t c = text[i];
      description[i - first] = c < 0x20 ? L' ' : c;
    }
    description[last - first] = 0;
    return true;
  }
  return false;
}

// Reads `bytes` at `offset` of the job's file into `to`, as one query.
bool ReadAt(WorkerGate* gate, HANDLE file, ULONG offset, void* to, ULONG bytes) {
  OVERLAPPED at = {};
  at.Offset = offset;
  DWORD read = 0;
  if (!gate->EnterQuery()) return false;
  const BOOL ok = ReadFile(file, to, bytes, &read, &at);
  gate->LeaveQuery();
  return ok && read == bytes;
}

// Where an RVA of the image lies in its file, by its section table (`count`
// entries at `sections` of `headers`); false when no section holds it.
bool FileOffset(const BYTE* headers, ULONG headerBytes, ULONG sections, ULONG count, ULONG rva,
                ULONG* offset) {
  for (ULONG i = 0; i < count; ++i) {
    const ULONG at = sections + i * 40;
    if (at + 40 > headerBytes) return false;
    const ULONG virtualSize = Dword(headers + at + 8);
    const ULONG virtualAddress = Dword(headers + at + 12);
    const ULONG rawSize = Dword(headers + at + 16);
    const ULONG rawAt = Dword(headers + at + 20);
    const ULONG size = virtualSize > rawSize ? virtualSize : rawSize;
    if (rva >= virtualAddress && rva - virtualAddress < size) {
      *offset = rawAt + (rva - virtualAddress);
      return true;
    }
  }
  return false;
}

// The data of the first entry of a resource directory at `dir` (file offset)
// with id `id` (any when 0), or of the first entry: in *next the offset of
// its subdirectory or data entry, relative to the resource section's start.
bool FindEntry(WorkerGate* gate, HANDLE file, ULONG base, ULONG dir, WORD id, BYTE* buffer,
               ULONG* next, bool* isDirectory) {
  BYTE head[16];
  if (!ReadAt(gate, file, base + dir, head, sizeof head)) return false;
  ULONG count = static_cast<ULONG>(Word(head + 12)) + Word(head + 14);
  if (count == 0) return false;
  if (count > kMostEntries) count = kMostEntries;
  if (!ReadAt(gate, file, base + dir + 16, buffer, count * 8)) return false;
  for (ULONG i = 0; i < count; ++i) {
    const DWORD name = Dword(buffer + i * 8);
    const DWORD target = Dword(buffer + i * 8 + 4);
    if (id != 0 && ((name & 0x80000000u) != 0 || (name & 0xFFFF) != id)) continue;
    *next = target & 0x7FFFFFFFu;
    *isDirectory = (target & 0x80000000u) != 0;
    return true;
  }
  return false;
}

// The version resource's bytes into job->data; their count, or 0.
ULONG ReadVersionData(WorkerGate* gate, VersionJob* job) {
  HANDLE file = job->file;
  BYTE* buffer = job->data;
  // The headers: the DOS header's pointer to the PE header, then the file
  // header, the optional header and the section table.
  const ULONG headerBytes = 4096;
  if (!ReadAt(gate, file, 0, buffer, headerBytes)) return 0;
  if (Word(buffer) != 0x5A4D) return 0;  // "MZ"
  const ULONG pe = Dword(buffer + 0x3C);
  if (pe > headerBytes - 24 || Dword(buffer + pe) != 0x00004550) return 0;  // "PE\0\0"
  const ULONG sectionCount = Word(buffer + pe + 6);
  const ULONG optionalBytes = Word(buffer + pe + 20);
  const ULONG optional = pe + 24;
  if (optional + 70 > headerBytes) return 0;
  const WORD magic = Word(buffer + optional);
  job->subsystem = Word(buffer + optional + 68);
  ULONG directories;
  ULONG directoryCount;
  if (magic == 0x10b) {
    directoryCount = optional + 96 <= headerBytes ? Dword(buffer + optional + 92) : 0;
    directories = optional + 96;
  } else if (magic == 0x20b) {
    directoryCount = optional + 112 <= headerBytes ? Dword(buffer + optional + 108) : 0;
    directories = optional + 112;
  } else {
    return 0;
  }
  if (directoryCount < 3 || directories + 3 * 8 > headerBytes) return 0;
  const ULONG resourceRva = Dword(buffer + directories + 2 * 8);
  if (resourceRva == 0) return 0;
  ULONG base = 0;
  if (!FileOffset(buffer, headerBytes, optional + optionalBytes, sectionCount, resourceRva,
                  &base)) {
    return 0;
  }
  // The section table is read now; the buffer serves the directories.
  BYTE* entries = buffer;
  ULONG next = 0;
  bool directory = false;
  if (!FindEntry(gate, file, base, 0, kRtVersion, entries, &next, &directory) || !directory)
    return 0;
  if (!FindEntry(gate, file, base, next, 0, entries, &next, &directory) || !directory) return 0;
  if (!FindEntry(gate, file, base, next, 0, entries, &next, &directory) || directory) return 0;
  BYTE entry[16];
  if (!ReadAt(gate, file, base + next, entry, sizeof entry)) return 0;
  const ULONG dataRva = Dword(entry);
  ULONG size = Dword(entry + 4);
  if (size > kVersionDataBytes) size = kVersionDataBytes;
  // The data entry holds an RVA: back through the resource section.
  ULONG dataAt = base + (dataRva - resourceRva);
  if (dataRva < resourceRva || size == 0) return 0;
  if (!ReadAt(gate, file, dataAt, job->data, size)) return 0;
  return size;
}

}  // namespace

bool FindFileDescription(const BYTE* data, ULONG bytes, LANGID language, wchar_t* description) {
  Block root;
  if (!ReadBlock(data, bytes, 0, &root) || !KeyIs(root, L"VS_VERSION_INFO")) return false;
  Block child;
  for (ULONG at = root.childrenAt; at < root.end && ReadBlock(data, root.end, at, &child);
       at = Align4(child.end)) {
    if (!KeyIs(child, L"StringFileInfo")) continue;
    // The user's language, then US English, then the first table.
    const LANGID wanted[] = {language, 0x0409, 0};
    for (LANGID want : wanted) {
      Block table;
      for (ULONG t = child.childrenAt; t < child.end && ReadBlock(data, child.end, t, &table);
           t = Align4(table.end)) {
        if (want != 0 && TableLanguage(table) != want) continue;
        if (DescriptionIn(data, table, description)) return true;
      }
    }
  }
  return false;
}

void ReadFileDescription(WorkerGate* gate, void* area) {
  VersionJob* job = static_cast<VersionJob*>(area);
  job->description[0] = 0;
  job->subsystem = 0;
  // No "insert a disk" box for an image on removable media.
  DWORD errorMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &errorMode);
  if (!gate->EnterQuery()) return;
  HANDLE file =
      CreateFileW(job->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  job->file = file == INVALID_HANDLE_VALUE ? nullptr : file;
  gate->LeaveQuery();
  if (job->file == nullptr) return;
  const ULONG bytes = ReadVersionData(gate, job);
  if (bytes != 0) FindFileDescription(job->data, bytes, job->language, job->description);
  if (!gate->EnterQuery()) return;  // the caller closes the file
  CloseHandle(job->file);
  job->file = nullptr;
  gate->LeaveQuery();
}

}  // namespace survey
}  // namespace corvane
