#include "tests/support/DaemonLog.h"

#include <fstream>

std::vector<nlohmann::json> ReadLogLines(const std::string& Path)
{
    std::vector<nlohmann::json> Lines;
    std::ifstream In(Path);
    for (std::string Line; std::getline(In, Line);) {
        if (In.eof()) {
            break;
        }
        Lines.push_back(nlohmann::json::parse(Line));
    }
    return Lines;
}

std::vector<TLoggedRequest> ReadRequests(const std::string& Path)
{
    constexpr int PROBE = 128;
    std::vector<TLoggedRequest> Requests;
    for (const auto& Line : ReadLogLines(Path)) {
        if (Line.value("dir", "") != "in" || Line["fid"] == PROBE) {
            continue;
        }
        Requests.push_back({Line["client"], Line["uid_num"], Line["len"], Line["fid"], Line["seq"],
                            Line["response_expected"], Line["err"], Line["payload"], Line["t_us"]});
    }
    return Requests;
}
