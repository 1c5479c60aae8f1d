// Command-line and folder helpers shared by the classifier's rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veq::classify {

// The COM class id a dllhost.exe command line names after "/Processid:", upper case; "" when none.
std::string surrogateHosts(std::string_view commandLine);

// Whether the file name is dllhost.exe, ignoring case.
bool Surrogate(std::string_view path);

// The script a Python interpreter was told to run, from the arguments after the interpreter;
// "" when it runs code, a module, standard input or nothing.
std::string pythonScript(const std::vector<std::string>& args);

// The words for the kind of the person's folder a path lies in.
std::string userFolder(std::string_view path);

}  // namespace veq::classify
