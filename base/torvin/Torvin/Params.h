// The parameters of one request to the local agent's control endpoint,
// taken from its query string (op=...&token=...&arg1=...&arg2=...).
#pragma once

#include <string>
#include <vector>

class Params {
public:
    // Fills the fields from the query string (without the "?"): the values are
    // URL-decoded, op is trimmed, token upper-cased, and every key beginning
    // with "arg" adds its value to args in the order of the query. 0 when an
    // operation name was found, else -1; a value that does not decode (see
    // DecodeURLComponent) refuses the whole query with -1, leaving the fields
    // filled so far. Fields are not cleared first.
    int ParseQuery(std::string& query);
    // True when the client type is exactly "EC".
    bool ReqClientType();

    std::string op;
    std::string token;
    std::string type;
    std::vector<std::string> args;
    std::string callback;
};
