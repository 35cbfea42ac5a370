// Reading a file's access list back in Windows tests, where the system keeps one.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

namespace korvitane::test {

// The file's DACL as SDDL text; empty when it cannot be read.
inline std::wstring access_list_of(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return L"";
    LPWSTR text = nullptr;
    std::wstring sddl;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
        sddl = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return sddl;
}

// Wine keeps no access lists on files; Windows does.
inline bool access_lists_are_kept(const std::filesystem::path& probe) {
    std::filesystem::create_directories(probe);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool kept = false;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor,
                                                               nullptr)) {
        kept = ::SetFileSecurityW(probe.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  descriptor) &&
               access_list_of(probe) == L"D:P(A;;FA;;;BA)";
        ::LocalFree(descriptor);
    }
    std::filesystem::remove_all(probe);
    return kept;
}

}  // namespace korvitane::test
