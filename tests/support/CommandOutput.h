#pragma once

#include <cstdio>
#include <string>

namespace brennix::test {

// What a shell command prints, its standard output and error together.
inline std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    return output;
}

// Whether a program is on the PATH.
inline bool haveProgram(const std::string& name) {
    return commandOutput("command -v " + name).find(name) != std::string::npos;
}

}  // namespace brennix::test
