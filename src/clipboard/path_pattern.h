// Does a clipboard text look like it names a local path?
//
// MatchesPathPattern finds, ignoring letter case, at the start of the text
// or after white space (tab, line feed, form feed, carriage return, space)
// or one of  " ' ( < , ; =  any of: a drive letter, ":" and a slash or back
// slash; two back slashes; "file:" and a slash or back slash; "content://";
// "~", "." or ".." followed by a slash or back slash. A phone's live
// clipboard pull refuses to serve such a text.
//
// It is a single forward scan (no regular expression engine): constant
// stack and linear time whatever the text's length.
//
//   MatchesPathPattern("see C:\\Users");   // true
//   MatchesPathPattern("ratio 3:1");        // false
#pragma once

#include <string_view>

namespace murvane::clipboard {

[[nodiscard]] bool MatchesPathPattern(std::string_view text);

}  // namespace murvane::clipboard
