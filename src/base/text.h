// Text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivane {

// Removes Unicode white space from both ends.
std::string trimSpace(std::string_view s);

// Purely lexical cleaning of a slash-separated path: runs of slashes become
// one, "." elements go, ".." removes the element before it (or goes, right
// after the root), and a trailing slash goes unless the path is "/". An empty
// path cleans to ".".
std::string cleanPath(std::string_view path);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Text in double quotes, with Go-style escapes for quotes, backslashes,
// control characters and invalid UTF-8 ("%q").
std::string quote(std::string_view s);

}  // namespace kivane
