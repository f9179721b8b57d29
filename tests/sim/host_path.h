// A path of the build machine as the Windows side sees it: under Wine a Unix path lives on Z:.
#pragma once
#include <string>

inline std::string HostPath(const std::string& path) {
    std::string out = path[0] == '/' ? "Z:" + path : path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}
