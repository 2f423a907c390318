#include "window.hpp"

#include <windows.h>

#include <cstdio>
#include <string>

namespace glix::cli {

namespace {

// The command line as given, without the program's own name.
std::wstring arguments_after_program()
{
    const wchar_t* line = ::GetCommandLineW();
    // The first argument ends at the closing quote or the first space or tab
    // (CommandLineToArgvW's rule for it: no escapes).
    bool quoted = false;
    for (; *line != L'\0'; ++line) {
        if (*line == L'"')
            quoted = !quoted;
        else if (!quoted && (*line == L' ' || *line == L'\t'))
            break;
    }
    return line;
}

} // namespace

// glix-killer.com, the console companion that cmd and PowerShell find before
// glix-killer.exe: the command-line modes run here, in the console, which
// waits for them and gets their exit status; the window is the window
// program's beside it, started with the same arguments, and the console is
// given back at once.
int open_window(int& /*argc*/, char** /*argv*/, const Invocation& /*invocation*/)
{
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (size == 0)
            return 2;
        if (size < self.size()) {
            self.resize(size);
            break;
        }
        self.resize(self.size() * 2);
    }
    const std::size_t dot = self.find_last_of(L".\\/");
    const std::wstring program
        = (dot != std::wstring::npos && self[dot] == L'.' ? self.substr(0, dot) : self) + L".exe";
    std::wstring line = L"\"" + program + L"\"" + arguments_after_program();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &started)) {
        std::fprintf(stderr, "glix-killer: the window program could not be started (error %lu).\n",
                     static_cast<unsigned long>(::GetLastError()));
        return 2;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return 0;
}

} // namespace glix::cli
