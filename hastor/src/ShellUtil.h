// Small helpers of the agent service's desktop work: an outside program run
// through the command runner, and text clean-ups for names and paths.
// (StringHash lives with the start of a resource, StartSession.h.)
#pragma once

#include <string>
#include <vector>

// Runs the program (argument vector, no shell). With out, the first line of
// its output (without the line feed) is copied into out, cut to size - 1
// characters and terminated; no output leaves out as it was. 0 when the
// program could be started, -1 otherwise; its exit status is not looked at.
int ExecShellCmd(const std::vector<std::string>& argv, char* out, int size);
// Removes leading and trailing blanks, tabs, CR and LF.
std::string& TrimBlanks(std::string& text);
// False for a null path or one that holds "../".
bool SafePath(const char* path);
// Replaces every occurrence from left to right, going on after each replacement.
std::string& ReplaceAll(std::string& text, const std::string& what, const std::string& by);
