#pragma once

#include <string>
#include <vector>

// The group strings of a settings file that the JSON reader refused, read
// as far as they go: the strings of the list after "groups" (within
// "multicast" when the file names it), each decoded as JSON writes it. A
// string the text cuts off, and anything after the first thing in the list
// that is no string, is left out. Nothing else of the file is looked at.
std::vector<std::string> RecoverGroups(const std::string &text);
