#pragma once

#include <string>

#include <json/value.h>

// Renders a document in the settings file's layout: members in byte order of
// their keys, three-space indent, " : " between key and value, short arrays
// on one line, CR LF line breaks and a final line break. Strings keep their
// bytes as they are (the file is 8-bit text, not necessarily UTF-8); only the
// characters JSON cannot hold raw are escaped.
std::string RenderStyledJson(const Json::Value &root);
