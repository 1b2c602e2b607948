// Opening the libraries with the Windows loader.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "sherpa/loader.h"

namespace sherpa::detail {

const char* const kRuntimeLib = "onnxruntime.dll";
const char* const kApiLib = "sherpa-onnx-c-api.dll";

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

base::Error lastError() {
  DWORD code = GetLastError();
  return base::Error::WithCode(systemText(code), static_cast<long>(code));
}

}  // namespace

base::Result<void*> openLib(const std::string& path, bool /*export_symbols*/) {
  // A relative name would be looked for along the DLL search path rather
  // than taken from the runtime directory.
  std::string file = path;
  bool absolute = (file.size() >= 3 && file[1] == ':' && file[2] == '\\') ||
                  (file.size() >= 2 && file[0] == '\\' && file[1] == '\\');
  if (!absolute && file.find('\\') == std::string::npos) file = ".\\" + file;
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the loader look for the library's
  // own dependencies (ONNX Runtime's providers, the C++ runtime) in the
  // library's directory first.
  HMODULE lib = LoadLibraryExW(widen(file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (lib == nullptr) return lastError();
  return reinterpret_cast<void*>(lib);
}

base::Result<void*> lookupSymbol(void* lib, const char* symbol) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(lib), symbol);
  if (address == nullptr) return lastError();
  return reinterpret_cast<void*>(address);
}

}  // namespace sherpa::detail

#endif  // _WIN32
