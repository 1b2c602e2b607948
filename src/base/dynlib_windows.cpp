// Opening libraries with the Windows loader.
#ifdef _WIN32

#include <windows.h>

#include <iterator>
#include <string>

#include "base/dynlib.h"

namespace base {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, int len) {
  if (len <= 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for a Windows error code, in English where the system
// has it, as Go's syscall.Errno prints it: trailing line breaks dropped.
std::string systemText(DWORD code) {
  wchar_t buf[512];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return narrow(buf, static_cast<int>(n));
}

Error lastError() {
  DWORD code = GetLastError();
  return Error::WithCode(systemText(code), static_cast<long>(code));
}

}  // namespace

Result<void*> OpenLibrary(const std::string& file, bool /*export_symbols*/) {
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the loader look for a library's own
  // dependencies (ONNX Runtime's providers, the C++ runtime) in the
  // library's directory first. It applies only to a path; a bare name is
  // searched for the standard way.
  const bool has_dir = file.find_first_of("\\/") != std::string::npos;
  HMODULE lib = LoadLibraryExW(widen(file).c_str(), nullptr, has_dir ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (lib == nullptr) return lastError();
  return reinterpret_cast<void*>(lib);
}

Result<void*> LookupSymbol(void* lib, const char* symbol) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(lib), symbol);
  if (address == nullptr) return lastError();
  return reinterpret_cast<void*>(address);
}

}  // namespace base

#endif  // _WIN32
