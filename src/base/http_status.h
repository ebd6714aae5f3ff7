// The standard reason phrases of HTTP status codes, shared by the server (status lines) and the client
// (error texts). Thread-safe: a constant table.
#pragma once

#include <string_view>

namespace tarvik {

// The reason phrase of `code` ("OK" for 200, "Not Found" for 404), or empty text for an unknown code.
std::string_view StandardReason(int code);

}  // namespace tarvik
